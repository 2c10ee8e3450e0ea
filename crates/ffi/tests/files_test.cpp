/*
 * Checks the file helpers meant for data that must survive: flushes, exclusive renames, clones,
 * opens that do not follow links, preallocation and locks. Small tests on polling, error texts and
 * a thread setting for dataless files come at the end. Each test works on a temporary folder of
 * its own where it needs files, and mostly pairs a success with the refusals next to it. After a
 * refusal it also checks that nothing was created or changed. Some calls answer with a plain bool
 * or number, others with a result that carries the error.
 */
#include "qor_ffi/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_test_util.hpp"

namespace {

namespace os = qor_ffi::os;
using qor_ffi::testutil::read_file;
using qor_ffi::testutil::TempDir;
using qor_ffi::testutil::write_file;

// Uses lstat, so a link gives its own mode and not that of its target. The mask removes the file
// type and leaves the permission bits. If the call fails, the zeroed struct makes the answer 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DurableFiles, FlushesSucceedOnAFileAndFailOnABadDescriptor) {
  TempDir d;
  write_file(d / "f", "x");
  int fd = ::open((d / "f").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_TRUE(os::full_fsync(fd));
  EXPECT_TRUE(os::fsync(fd));
  EXPECT_TRUE(os::full_fsync_result(fd).has_value());
  EXPECT_TRUE(os::barrier_fsync(fd).has_value());
  ::close(fd);
  // The number is closed and nothing has been opened since, so the kernel rejects it. The bool
  // form only says that it failed, the result forms give the reason.
  EXPECT_FALSE(os::full_fsync(fd));
  EXPECT_TRUE(os::barrier_fsync(fd).error().is(EBADF));
  EXPECT_TRUE(os::full_fsync_result(fd).error().is(EBADF));
}

TEST(DurableFiles, RenameExclRefusesAnExistingTarget) {
  TempDir d;
  write_file(d / "a", "from");
  write_file(d / "b", "to");
  auto r = os::rename_excl(d / "a", d / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EEXIST));
  // Both files must be intact, since a rename that replaced the target would have lost "to" for
  // good.
  EXPECT_EQ(read_file(d / "a"), "from");
  EXPECT_EQ(read_file(d / "b"), "to");

  ASSERT_TRUE(os::rename_excl(d / "a", d / "c"));
  EXPECT_EQ(read_file(d / "c"), "from");
  EXPECT_FALSE(std::filesystem::exists(d / "a"));

  auto nul = os::rename_excl(std::string("x\0y", 3), d / "z");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, os::ErrorKind::InvalidInput);
}

TEST(DurableFiles, CloneCopiesContentAndMode) {
  TempDir d;
  std::string big(300000, 'q');
  // A mode given when a file is created is reduced by the umask: 077 would turn 0640 into 0600.
  // The chmod after it makes the expected mode certain.
  write_file(d / "src", big, 0640);
  ::chmod((d / "src").c_str(), 0640);
  ASSERT_TRUE(os::clonefile(d / "src", d / "dst"));
  EXPECT_EQ(read_file(d / "dst"), big);
  EXPECT_EQ(mode_of(d / "dst"), 0640u);

  auto again = os::clonefile(d / "src", d / "dst");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(EEXIST));

  auto missing = os::clonefile(d / "nope", d / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));
  // A failed clone must not leave an empty target behind, which would make a later attempt fail
  // with EEXIST.
  EXPECT_FALSE(std::filesystem::exists(d / "dst2"));

  // A link as the source is followed; an existing link as the target is refused.
  std::filesystem::create_symlink("src", d / "srclink");
  ASSERT_TRUE(os::clonefile(d / "srclink", d / "viaLink"));
  EXPECT_EQ(read_file(d / "viaLink"), big);
  std::filesystem::create_symlink("nowhere", d / "dangling");
  // The target name is taken even though its link leads nowhere. Creating the file through the
  // link would make "nowhere".
  EXPECT_TRUE(os::clonefile(d / "src", d / "dangling").error().is(EEXIST));
  EXPECT_FALSE(std::filesystem::exists(d / "nowhere"));

  EXPECT_TRUE(os::clonefile(std::string("a\0b", 3), d / "x").error().is(EINVAL));
  EXPECT_TRUE(os::clonefile(d / "src", std::string("a\0b", 3)).error().is(EINVAL));
}

// A sparse file's copy keeps its holes: copying a song whose file was grown
// by a seek must not fill the disk with its zeros.
TEST(DurableFiles, ACloneOfASparseFileKeepsItsDataAndItsHoles) {
  TempDir d;
  constexpr off_t kSize = off_t{16} << 20;
  struct Row {
    const char* what;
    std::vector<std::pair<off_t, std::string>> data;
  };
  // The rows cover the places where a copy that skips holes can go wrong. With no data at all
  // nothing gets written, yet the size must be right. Data at the head and in the middle leaves a
  // hole at the end, and data in the last 4 bytes comes after one long hole.
  const Row rows[] = {
      {"all hole", {}},
      {"data at the head and in the middle", {{0, "head"}, {kSize / 2, "middle"}}},
      {"data at the very end", {{kSize - 4, "tail"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto src = d / (std::string(row.what) + " src"), dst = d / (std::string(row.what) + " dst");
    {
      int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // Growing an empty file by ftruncate writes no data, so the 16 MiB start as a single hole
      // where the file system supports it.
      ASSERT_EQ(::ftruncate(fd, kSize), 0);
      for (const auto& [at, bytes] : row.data)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    ASSERT_TRUE(os::clonefile(src, dst));
    // Holes read as zeros, so this compares the content but cannot tell a hole from zeros that
    // were written. The block counts below do that.
    EXPECT_EQ(read_file(dst), read_file(src));
    struct stat s{}, t{};
    ASSERT_EQ(::stat(src.c_str(), &s), 0);
    ASSERT_EQ(::stat(dst.c_str(), &t), 0);
    EXPECT_EQ(t.st_size, kSize);
    // Where the folder's file system keeps the source sparse, the copy is too.
    if (s.st_blocks * 512 < kSize / 8) {
      EXPECT_LT(t.st_blocks * 512, kSize / 8) << t.st_blocks;
    }
  }
}

TEST(DurableFiles, PrivateNoFollowOpens) {
  TempDir d;
  // A symbolic link as the last component is refused and its target not created.
  std::filesystem::create_symlink(d / "target", d / "link");
  auto viaLink = os::create_private_nofollow(d / "link");
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().is(ELOOP));
  EXPECT_FALSE(std::filesystem::exists(d / "target"));
  // All three opens refuse the link, including the one that only reads.
  EXPECT_TRUE(os::open_lock_private_nofollow(d / "link").error().is(ELOOP));
  EXPECT_TRUE(os::open_read_nofollow_nonblocking(d / "link").error().is(ELOOP));

  // An existing file is emptied; a new one is private.
  write_file(d / "f", "old content");
  // The returned descriptor is dropped at once. The open alone has emptied the file.
  ASSERT_TRUE(os::create_private_nofollow(d / "f"));
  EXPECT_EQ(read_file(d / "f"), "");
  ASSERT_TRUE(os::create_private_nofollow(d / "new"));
  EXPECT_EQ(mode_of(d / "new"), 0600u);

  // A lock file keeps its content.
  write_file(d / "lock", "pid 1");
  auto lk = os::open_lock_private_nofollow(d / "lock");
  ASSERT_TRUE(lk);
  // Unlike the create call above, the lock open must not truncate: another process may hold the
  // lock, and the text in the file would be lost before the lock is even tried.
  EXPECT_EQ(read_file(d / "lock"), "pid 1");
  EXPECT_EQ(::fcntl(lk->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The plain reader follows links.
  write_file(d / "target", "t");
  // The link was dangling until "target" was written just above, so this open succeeds only by
  // following it.
  auto rd = os::open_read_nonblocking(d / "link");
  ASSERT_TRUE(rd);
  EXPECT_NE(::fcntl(rd->get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(os::clear_nonblocking(rd->get()));
  int fl = ::fcntl(rd->get(), F_GETFL);
  EXPECT_EQ(fl & O_NONBLOCK, 0);
  // Clearing one flag must leave the others as they were, and the access mode is checked for that.
  EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
}

TEST(DurableFiles, OpenDirNoFollow) {
  TempDir d;
  std::filesystem::create_directory(d / "sub");
  std::filesystem::create_directory_symlink(d / "sub", d / "sublink");
  write_file(d / "file", "");
  // Without a base folder the path stands on its own. With one, as in the next line, the name is
  // looked up inside it.
  EXPECT_TRUE(os::open_dir_nofollow(std::nullopt, d / "sub"));
  EXPECT_TRUE(os::open_dir_nofollow(d.fd(), "sub"));
  auto link = os::open_dir_nofollow(d.fd(), "sublink");
  ASSERT_FALSE(link);  // Linux says ENOTDIR for O_DIRECTORY|O_NOFOLLOW on a link
  EXPECT_TRUE(link.error().is(ELOOP) || link.error().is(ENOTDIR));
  EXPECT_TRUE(os::open_dir_nofollow(d.fd(), "file").error().is(ENOTDIR));
}

TEST(DurableFiles, OpenDirFollowsLinks) {
  TempDir d;
  std::filesystem::create_directory(d / "sub");
  std::filesystem::create_directory_symlink(d / "sub", d / "sublink");
  write_file(d / "file", "");
  EXPECT_TRUE(os::open_dir(d / "sub"));
  auto link = os::open_dir(d / "sublink");
  ASSERT_TRUE(link);
  struct stat via_link{}, direct{};
  ASSERT_EQ(::fstat(link->get(), &via_link), 0);
  ASSERT_EQ(::stat((d / "sub").c_str(), &direct), 0);
  // Equal inode numbers show that the link led to the real folder.
  EXPECT_EQ(via_link.st_ino, direct.st_ino);
  EXPECT_TRUE(os::open_dir(d / "file").error().is(ENOTDIR));
  EXPECT_TRUE(os::open_dir(d / "missing").error().is(ENOENT));
  // The length of 5 keeps the NUL in the path. Cut at the NUL it would name "/tm" and could fail
  // for another reason.
  auto nul = os::open_dir(std::string("/tm\0p", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, os::ErrorKind::InvalidInput);
}

TEST(DurableFiles, PlainFileAnswersAndLogOpens) {
  TempDir d;
  write_file(d / "one", "1");
  write_file(d / "two", "2");
  std::filesystem::create_hard_link(d / "two", d / "two-b");
  std::filesystem::create_symlink("one", d / "sym");
  std::filesystem::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    os::PlainFile plain;
    bool log_opens;
  };
  const Case cases[] = {
      {"absent", os::PlainFile::Absent, true},  // created by the open
      {"one", os::PlainFile::Plain, true},
      {"two", os::PlainFile::Other, false},  // two names
      {"sym", os::PlainFile::Other, false},  // not followed
      {"dir", os::PlainFile::Other, false},
      {"fifo", os::PlainFile::Other, false},  // must not hang either
  };
  for (const Case& c : cases) {
    // The question must come before the open, because the open creates "absent" and would turn the
    // answer into Plain.
    auto p = os::plain_file_at(d.fd(), c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.plain) << c.name;
    // Returns a bare descriptor, negative on refusal, so the test has to close it by hand.
    int fd = os::open_log_at(d.fd(), c.name);
    EXPECT_EQ(fd >= 0, c.log_opens) << c.name;
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_APPEND, O_APPEND);
      ::close(fd);
    }
  }
  EXPECT_EQ(mode_of(d / "absent") & 0777, 0600u);
  // Opening the log must not truncate a file that is already there.
  EXPECT_EQ(read_file(d / "one"), "1");
  // "one" is a file, so nothing can lie below it. Only a missing entry counts as Absent, and this
  // failure is passed on as an error.
  auto err = os::plain_file_at(d.fd(), "one/x");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ENOTDIR));
}

TEST(DurableFiles, PreallocateKeepsLength) {
  TempDir d;
  write_file(d / "f", "abc");
  int fd = ::open((d / "f").c_str(), O_RDWR | O_CLOEXEC);
  struct stat before{};
  ::fstat(fd, &before);
  auto r = os::preallocate(fd, 1 << 20);
  // Not every file system can reserve space, so this one error skips the test while others fail
  // it.
  if (!r && r.error().is(EOPNOTSUPP)) GTEST_SKIP() << "file system cannot preallocate";
  ASSERT_TRUE(r) << r.error().text();
  struct stat after{};
  ::fstat(fd, &after);
  // The space is reserved beyond the end of the file: the size stays at 3 bytes while the blocks
  // cover at least 1,048,576.
  EXPECT_EQ(after.st_size, 3);
  EXPECT_GE(after.st_blocks * 512, (1 << 20));
  // The system call itself rejects a length of 0, so the helper has to treat this as nothing to
  // do.
  EXPECT_TRUE(os::preallocate(fd, 0));
  ::close(fd);
  EXPECT_TRUE(os::preallocate(fd, 10).error().is(EBADF));
}

TEST(DurableFiles, LocksExcludeOtherOpenFiles) {
  TempDir d;
  // Two separate opens of one file stand in for two processes. The lock belongs to the open file,
  // not to the process, so they exclude each other even here.
  auto a = os::open_lock_private_nofollow(d / "core.lock");
  auto b = os::open_lock_private_nofollow(d / "core.lock");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(os::flock_exclusive_nonblocking(a->get()));
  EXPECT_FALSE(os::flock_exclusive_nonblocking(b->get()));
  EXPECT_EQ(os::flock_unlock(a->get()), 0);
  EXPECT_TRUE(os::flock_exclusive_nonblocking(b->get()));
  b->reset();  // closing releases the lock
  // b was closed without an unlock, so a can only succeed if closing gave the lock back.
  EXPECT_TRUE(os::flock_exclusive_nonblocking(a->get()));
  EXPECT_FALSE(os::flock_exclusive_nonblocking(-1));
}

TEST(DurableFiles, NocacheAndDescriptorPath) {
  TempDir d;
  write_file(d / "f", "data");
  int fd = ::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(os::set_nocache(fd, true));
  EXPECT_TRUE(os::set_nocache(fd, false));
  EXPECT_EQ(os::fd_path(fd), (d / "f").string());
  ::close(fd);
  EXPECT_FALSE(os::set_nocache(fd, true));
  EXPECT_EQ(os::fd_path(fd), std::nullopt);
}

TEST(DurableFiles, PollReadable) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(os::poll_readable(p[0], 0), false);  // empty: timeout
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_EQ(os::poll_readable(p[0], 0), true);
  ::close(p[1]);
  char c;
  // Takes the one byte out, so that the hang-up is the only reason left for the pipe to be ready.
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  EXPECT_EQ(os::poll_readable(p[0], 10000), true);  // writer gone: hang-up at once
  ::close(p[0]);
  // Answering "ready" sends the caller on to its read, which then reports the bad descriptor,
  // instead of leaving it to wait for data that cannot come.
  EXPECT_EQ(os::poll_readable(p[0], 0), true);  // invalid descriptor counts as ready
}

TEST(DurableFiles, DatalessScopeRestoresOnlyWhatItChanged) {
  using namespace os::dataless_seam;
  // The setting belongs to a thread, so a thread of its own keeps the changes away from the tests
  // that follow.
  std::thread([] {
    EXPECT_EQ(thread_policy(), kMaterialize);
    {
      auto outer = os::no_dataless_materialization_scope();
      EXPECT_TRUE(outer.active());
      EXPECT_EQ(thread_policy(), kOff);
      {
        auto inner = os::no_dataless_materialization_scope();
        EXPECT_FALSE(inner.active());  // already off: nothing to restore
      }
      // The inner scope has ended, but the setting must stay off, because the outer scope is still
      // open and is the one that changed it.
      EXPECT_EQ(thread_policy(), kOff);
    }
    EXPECT_EQ(thread_policy(), kMaterialize);

    // Makes the next change of the setting fail. The scope then has to be inactive and must not
    // restore anything when it ends.
    fail_next_set(true);
    {
      auto refused = os::no_dataless_materialization_scope();
      EXPECT_FALSE(refused.active());
      EXPECT_EQ(thread_policy(), kMaterialize);
    }
    // The call without a scope has no end that undoes it, so the setting stays off until the
    // thread is gone.
    EXPECT_TRUE(os::set_thread_no_dataless_materialization());
    EXPECT_EQ(thread_policy(), kOff);
  }).join();
  EXPECT_EQ(thread_policy(), kMaterialize);  // per thread only

  // EDEADLK is the number that marks a dataless file here. An error without a system number never
  // counts as one.
  EXPECT_TRUE(os::is_dataless_error(os::Error::os(EDEADLK)));
  EXPECT_FALSE(os::is_dataless_error(os::Error::os(EAGAIN)));
  EXPECT_FALSE(os::is_dataless_error(os::Error::other("x")));
}

TEST(OsError, TextUsesTheLinuxNumber) {
  // An error from the system gets its number appended, while one with its own text is shown
  // unchanged.
  EXPECT_EQ(os::Error::os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(os::Error::invalid_data("SCM_RIGHTS control message truncated").text(),
            "SCM_RIGHTS control message truncated");
}

}  // namespace
