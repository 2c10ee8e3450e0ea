/*
 * Checks file operations that work on a name inside an open folder, given as a descriptor. Names
 * are meant for direct entries of that folder, so a slash, "." or ".." is refused with EINVAL
 * before the file system is touched. Most calls return a result with an error in it, while
 * readlink and free_bytes return just an empty optional on failure. The tests build entries
 * through ordinary paths and then look at them through the descriptor, or the other way round.
 */
#include "qor_ffi/dirfd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "os_test_util.hpp"

namespace {

namespace dirfd = qor_ffi::dirfd;
namespace os = qor_ffi::os;
using qor_ffi::testutil::read_file;
using qor_ffi::testutil::TempDir;
using qor_ffi::testutil::write_file;

TEST(FolderOps, BadNamesAreRefusedBeforeAnyCall) {
  TempDir d;
  write_file(d / "a", "A");
  std::filesystem::create_directory(d / "sub");
  const std::string bad[] = {"a/b", "", ".", "..", "../x", "sub/"};
  // Calls with two names get the bad one in either place, because checking only the target would
  // still let a source reach outside the folder. For symlink the text of the target is checked
  // too.
  for (const std::string& n : bad) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(dirfd::rename(d.fd(), "a", n).error().is(EINVAL));
    EXPECT_TRUE(dirfd::rename(d.fd(), n, "a").error().is(EINVAL));
    EXPECT_TRUE(dirfd::rename_excl(d.fd(), "a", n).error().is(EINVAL));
    EXPECT_TRUE(dirfd::unlink(d.fd(), n).error().is(EINVAL));
    EXPECT_TRUE(dirfd::create_excl(d.fd(), n, 0600).error().is(EINVAL));
    EXPECT_TRUE(dirfd::open_append(d.fd(), n, 0600).error().is(EINVAL));
    EXPECT_TRUE(dirfd::open_read(d.fd(), n).error().is(EINVAL));
    EXPECT_TRUE(dirfd::stat(d.fd(), n).error().is(EINVAL));
    EXPECT_TRUE(dirfd::symlink(n, d.fd(), "link").error().is(EINVAL));
    EXPECT_TRUE(dirfd::symlink("a", d.fd(), n).error().is(EINVAL));
    EXPECT_EQ(dirfd::readlink(d.fd(), n), std::nullopt);
  }
  // The explicit length keeps the NUL in the name. Passed on as a C string it would end at "b",
  // and the rename would succeed under the wrong name.
  auto nul = dirfd::rename(d.fd(), "a", std::string("b\0c", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, os::ErrorKind::InvalidInput);
  // Nothing was touched.
  EXPECT_EQ(read_file(d / "a"), "A");
  // "link" is the valid name given together with the bad targets above, so it would exist if one
  // of them had been accepted.
  EXPECT_FALSE(std::filesystem::exists(d / "link"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "sub"));
}

TEST(FolderOps, CreateAppendAndRead) {
  TempDir d;
  auto c = dirfd::create_excl(d.fd(), "f", 0600);
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->get(), "one", 3), 3);
  c->reset();
  EXPECT_TRUE(dirfd::create_excl(d.fd(), "f", 0600).error().is(EEXIST));

  auto a = dirfd::open_append(d.fd(), "f", 0600);
  ASSERT_TRUE(a);
  // Masking both flags and comparing with one checks two things: append is on and non-blocking is
  // off.
  EXPECT_EQ(::fcntl(a->get(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  ASSERT_EQ(::write(a->get(), "two", 3), 3);
  a->reset();
  // The second descriptor was opened on a file with content, and its write still landed at the
  // end, so the open neither truncates nor starts at offset 0.
  EXPECT_EQ(read_file(d / "f"), "onetwo");

  auto fresh = dirfd::open_append(d.fd(), "g", 0600);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::filesystem::exists(d / "g"));

  auto r = dirfd::open_read(d.fd(), "f");
  ASSERT_TRUE(r);
  // The reader stays non-blocking, unlike the append descriptor above.
  EXPECT_NE(::fcntl(r->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(r->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FolderOps, AppendRefusesLinkedOrSpecialEntries) {
  TempDir d;
  write_file(d / "h", "keep");
  std::filesystem::create_hard_link(d / "h", d / "h2");
  // A file with a second name is refused, as appending would change it under that name as well.
  EXPECT_TRUE(dirfd::open_append(d.fd(), "h", 0600).error().is(EPERM));
  EXPECT_EQ(read_file(d / "h"), "keep");

  std::filesystem::create_symlink("h", d / "s");
  // The target "h" would itself be refused with EPERM, so ELOOP shows that the link was turned
  // down without being followed.
  EXPECT_TRUE(dirfd::open_append(d.fd(), "s", 0600).error().is(ELOOP));

  ASSERT_EQ(::mkfifo((d / "p").c_str(), 0600), 0);
  auto fifo = dirfd::open_append(d.fd(), "p", 0600);
  ASSERT_FALSE(fifo);  // no hang: ENXIO without a reader
}

TEST(FolderOps, StatAndRenames) {
  TempDir d;
  write_file(d / "a", "12345");
  std::filesystem::create_symlink("a", d / "l");
  auto absent = dirfd::stat(d.fd(), "nope");
  ASSERT_TRUE(absent);
  // A missing entry is a success that holds nothing, not an error. That is why the checks below
  // test both the result and the optional inside it.
  EXPECT_EQ(*absent, std::nullopt);
  auto st = dirfd::stat(d.fd(), "a");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, 5u);
  EXPECT_EQ((*st)->nlink, 1u);
  EXPECT_TRUE((*st)->is_file);
  EXPECT_FALSE((*st)->is_symlink);
  EXPECT_GT((*st)->mtime, 1600000000);
  auto sl = dirfd::stat(d.fd(), "l");
  ASSERT_TRUE(sl && *sl);
  // The link itself is described, not the file it points to.
  EXPECT_TRUE((*sl)->is_symlink);
  EXPECT_FALSE((*sl)->is_file);

  write_file(d / "b", "B");
  // The exclusive form leaves an existing target alone, while the plain rename below replaces it.
  EXPECT_TRUE(dirfd::rename_excl(d.fd(), "a", "b").error().is(EEXIST));
  EXPECT_EQ(read_file(d / "b"), "B");
  ASSERT_TRUE(dirfd::rename(d.fd(), "a", "b"));
  EXPECT_EQ(read_file(d / "b"), "12345");
  ASSERT_TRUE(dirfd::rename_excl(d.fd(), "b", "c"));
  ASSERT_TRUE(dirfd::unlink(d.fd(), "c"));
  EXPECT_TRUE(dirfd::unlink(d.fd(), "c").error().is(ENOENT));
}

TEST(FolderOps, ListSkipsDotsAndInvalidUtf8) {
  TempDir d;
  write_file(d / "a", "");
  write_file(d / std::string("bad\xff\xfe"), "");
  write_file(d / "ünï", "");
  auto names = dirfd::list(d.fd());
  ASSERT_TRUE(names);
  // A folder lists its entries in no fixed order, so both sides have to be sorted to be compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "ünï"}));
  // The caller's descriptor still works, and a second listing sees the same.
  auto again = dirfd::list(d.fd());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_FALSE(dirfd::list(-1));
}

// The kind each entry has in the listing: what a caller decides from it
// without looking at the name (unknown is allowed: then it must look).
TEST(FolderOps, ListEntriesGivesEachEntrysKind) {
  TempDir d;
  write_file(d / "file", "x");
  ASSERT_EQ(::mkdir((d / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  write_file(d / std::string("bad\xff"), "");
  auto entries = dirfd::list_entries(d.fd());
  ASSERT_TRUE(entries);
  std::map<std::string, unsigned char> kinds;
  for (const auto& e : *entries) kinds[e.name] = e.kind;
  const std::map<std::string, unsigned char> want = {{"fifo", DT_FIFO},
                                                     {"file", DT_REG},
                                                     {"folder", DT_DIR},
                                                     {"link", DT_LNK}};
  ASSERT_EQ(kinds.size(), want.size());  // no dots, no invalid UTF-8
  for (const auto& [name, kind] : want) {
    // This check must come first. Indexing the map with a missing name would insert 0, which is
    // DT_UNKNOWN, and the next line would accept it.
    ASSERT_TRUE(kinds.contains(name)) << name;
    EXPECT_TRUE(kinds[name] == kind || kinds[name] == DT_UNKNOWN) << name;
  }
  EXPECT_FALSE(dirfd::list_entries(-1));
}

TEST(FolderOps, AnyNameReadsRawNamesAcrossBuffersAndStopsAtTheFirstHit) {
  TempDir d;
  std::vector<std::string> want = {"a", std::string("bad\xff\xfe"), "ünï"};
  // Enough long names to need several reads of the stack buffer.
  for (int i = 0; i < 700; ++i) want.push_back(fmt::format("entry-{:04}-with-a-name-long-enough-to-fill-records", i));
  for (const auto& n : want) write_file(d / n, "");
  std::sort(want.begin(), want.end());

  // Reading a folder moves the position of its descriptor, so a used one would continue at the
  // end. Each scan therefore opens the folder anew.
  auto open_fresh = [&] { return ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  std::vector<std::string> seen;
  int fd = open_fresh();
  // A test that accepts nothing forces a full scan, which yields all 703 names and the answer
  // false.
  auto all = dirfd::any_name(fd, [&](std::string_view n) {
    seen.emplace_back(n);
    return false;
  });
  ::close(fd);
  ASSERT_TRUE(all);
  EXPECT_FALSE(*all);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);  // each name once, invalid UTF-8 kept, no dots

  // It stops at the first name the test accepts, wherever that lies.
  for (const std::string& target : {seen.front(), seen[350], seen.back()}) {
    int after_hit = 0;
    bool hit_seen = false;
    fd = open_fresh();
    auto hit = dirfd::any_name(fd, [&](std::string_view n) {
      // Counting comes before the flag is updated, so the hit itself is not counted and one more
      // call after it would be.
      if (hit_seen) ++after_hit;
      hit_seen = hit_seen || n == target;
      return n == target;
    });
    ::close(fd);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(*hit) << target;
    EXPECT_EQ(after_hit, 0) << target;
  }

  TempDir empty;
  int asked = 0;
  fd = ::open(empty.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // This test would accept whatever it is offered. An answer of false with no calls shows that "."
  // and ".." are not passed to it either.
  auto none = dirfd::any_name(fd, [&](std::string_view) { return ++asked, true; });
  ::close(fd);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(asked, 0);

  EXPECT_TRUE(dirfd::any_name(-1, [](std::string_view) { return false; }).error().is(EBADF));
  fd = ::open((d / "a").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(dirfd::any_name(fd, [](std::string_view) { return false; }).error().is(ENOTDIR));
  ::close(fd);
}

TEST(FolderOps, SymlinksToSiblingsAndReadlink) {
  TempDir d;
  // The target is stored as plain text and need not exist: no session-1.log is made here.
  ASSERT_TRUE(dirfd::symlink("session-1.log", d.fd(), "current"));
  EXPECT_EQ(dirfd::readlink(d.fd(), "current"), "session-1.log");
  EXPECT_TRUE(dirfd::symlink("x", d.fd(), "current").error().is(EEXIST));

  write_file(d / "plain", "");
  EXPECT_EQ(dirfd::readlink(d.fd(), "plain"), std::nullopt);
  EXPECT_EQ(dirfd::readlink(d.fd(), "missing"), std::nullopt);
  // Targets made by other means: too long for the buffer, or not UTF-8.
  std::string longTarget;
  while (longTarget.size() < 1100) longTarget += "abcdefgh/";
  // The text grows by 9 bytes at a time and ends at 1,107, more than readlink takes. It returns
  // nothing rather than a shortened target.
  ASSERT_EQ(::symlinkat(longTarget.c_str(), d.fd(), "long"), 0);
  EXPECT_EQ(dirfd::readlink(d.fd(), "long"), std::nullopt);
  ASSERT_EQ(::symlinkat("\xff\xfe", d.fd(), "bin"), 0);
  EXPECT_EQ(dirfd::readlink(d.fd(), "bin"), std::nullopt);
  std::string exact(1023, 'n');
  // The slashes at 200, 400 and so on keep the parts of the path at 200 bytes or fewer, below the
  // usual limit of 255 for one name. 1,023 bytes still come back whole.
  for (std::size_t i = 200; i < exact.size(); i += 200) exact[i] = '/';
  ASSERT_EQ(::symlinkat(exact.c_str(), d.fd(), "exact"), 0);
  EXPECT_EQ(dirfd::readlink(d.fd(), "exact"), exact);
}

TEST(FolderOps, FreeBytes) {
  TempDir d;
  auto f = dirfd::free_bytes(d.fd());
  ASSERT_TRUE(f);
  EXPECT_GT(*f, 0u);
  EXPECT_EQ(dirfd::free_bytes(-1), std::nullopt);
}

}  // namespace
