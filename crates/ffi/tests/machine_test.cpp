/*
 * Checks the OS queries on mounts, extended attributes, host identity, memory, entropy and local
 * time against what the running Linux system reports by other means. Parsers such as
 * mount_from_mountinfo_line and pressure_level_from_psi go through tables of literal text, while
 * live answers are compared with stat, /proc or libc. Mounts are changed in a forked child with
 * its own namespace, which sends its findings back through a pipe as text, so a failed check there
 * becomes part of a report the parent judges. Tests that alter HOME or TZ put the old value back,
 * since the environment belongs to the whole process.
 */
#include "qor_ffi/machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os_test_util.hpp"

namespace {

namespace os = qor_ffi::os;
using qor_ffi::testutil::TempDir;
using qor_ffi::testutil::write_file;

// The optional fields before the lone "-" vary in number (none, one and two in these rows), so
// type and source have to be found by the dash and not by counting fields from the left.
TEST(Mounts, MountinfoLines) {
  struct Case {
    std::string line;
    // nullopt marks a line that must be refused as a whole, not returned with some fields left
    // blank.
    std::optional<os::MountInfo> want;
  };
  // Escapes in mountinfo are three octal digits: \040 is 32, a space, \134 is 92, a backslash, and
  // \012 is 10, a newline. The device "98:0" must become makedev(98, 0). Of the three flags, the
  // first is true for ext3 and tmpfs but false for cifs, fuse.rclone and nfs4, and the second
  // follows the ro option.
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       os::MountInfo{"/mnt/with space", "/dev/root", "ext3", makedev(98, 0), true, false, false}},
      {"40 27 0:45 / /media/share ro,relatime shared:5 master:2 - cifs //server/share ro",
       os::MountInfo{"/media/share", "//server/share", "cifs", makedev(0, 45), false, true, false}},
      {"41 27 0:46 / /home/u/.drive rw - fuse.rclone drive: rw",
       os::MountInfo{"/home/u/.drive", "drive:", "fuse.rclone", makedev(0, 46), false, false, false}},
      {"42 27 0:47 / /srv rw,nosuid - nfs4 host:/export rw",
       os::MountInfo{"/srv", "host:/export", "nfs4", makedev(0, 47), false, false, false}},
      {"43 27 0:48 / /weird\\134name\\012x rw - tmpfs tmpfs rw",
       os::MountInfo{"/weird\\name\nx", "tmpfs", "tmpfs", makedev(0, 48), true, false, false}},
      {"garbage", std::nullopt},
      {"44 27 0:49 / /x rw no-dash-here", std::nullopt},
      {"44 27 zz / /x rw - ext4 /dev/sda1 rw", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(os::mount_from_mountinfo_line(c.line), c.want) << c.line;
}

TEST(Mounts, SystemMountsAndTheMountOfAPath) {
  auto all = os::mounts();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& m) { return m.mount_point == "/"; }));
  // The path lies below the mount point, so the answer has to be the mount that holds it, not an
  // entry with that very name.
  auto proc = os::mount_of("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_EQ(proc->fs_type, "proc");
  EXPECT_EQ(os::fs_type_name("/proc"), "proc");

  TempDir d;
  auto m = os::mount_of(d.path());
  ASSERT_TRUE(m);
  // stat gives the device number independently of the mount table, so equality with fsid shows
  // that the right entry was picked.
  struct stat st{};
  ::stat(d.path().c_str(), &st);
  EXPECT_EQ(m->fsid, st.st_dev);
  // TempDir keeps its canonical path, so a TMPDIR that goes through a symbolic link cannot break
  // this prefix check.
  EXPECT_TRUE(d.path().string().starts_with(m->mount_point));
  EXPECT_EQ(os::fs_type_name(d.path()), m->fs_type);
  EXPECT_TRUE(os::mount_is_current(*m));

  // A remembered mount can go stale in two ways, and each copy changes one field. XOR with a
  // nonzero constant is certain to give a different fsid, whatever the old one was.
  auto moved = *m;
  moved.fsid ^= 0x5a5a;  // another volume at the same place
  EXPECT_FALSE(os::mount_is_current(moved));
  auto not_a_mount = *m;
  not_a_mount.mount_point = d.path().string();  // same device, but no mount there
  EXPECT_FALSE(os::mount_is_current(not_a_mount));

  EXPECT_EQ(os::mount_of(d / "missing"), std::nullopt);
  // The explicit length of 5 keeps the NUL and the "p" after it. Cut at the NUL, the path would
  // read "/tm"; it must give no answer instead.
  EXPECT_EQ(os::mount_of(std::string("/tm\0p", 5)), std::nullopt);
  EXPECT_EQ(os::fs_type_name(d / "missing"), std::nullopt);
}

// Runs `body` in a forked child with a mount namespace of its own, whose
// mounts reach no other process. The child's report: "" when every check
// held, "skip: ..." when no such namespace or mount can be made here.
std::string in_private_mount_namespace(const std::function<std::string()>& body) {
  int p[2];
  // This report lacks the "skip: " prefix, so the calling test fails on it instead of being
  // skipped.
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // The plain unshare needs privilege. Where it is refused, a new user namespace made in the
    // same call gives the child the capabilities it needs to mount inside it.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      out = "skip: no mount namespace can be made here";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = "skip: the mounts cannot be made private";
    else
      out = body();
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // stopped. If writing fails, the report is cut short.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t w = ::write(p[1], out.data() + at, out.size() - at);
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its write end, so the read loop ends once the child's copy is gone too.
  // Reading comes before waitpid because a report larger than the pipe's buffer would otherwise
  // leave the child stuck in write and the parent stuck waiting.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is added to whatever text arrived, so a crash after a partial report, or after none,
  // cannot pass for the empty report that means success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "the child died";
  return out;
}

// Reads the table straight from /proc, past the kept one, and puts it through the same parser, so
// the result can be compared with os::mounts() entry by entry and in order.
std::vector<os::MountInfo> parsed_now() {
  std::vector<os::MountInfo> out;
  const std::string text = qor_ffi::testutil::read_file("/proc/self/mountinfo");
  std::string_view t(text);
  while (!t.empty()) {
    std::string_view line = t.substr(0, t.find('\n'));
    // Drops the line and its newline. For "a\nb" the first step removes 2 bytes; the last line has
    // no newline, so its 1 + 1 is capped at the 1 byte left, as remove_prefix must not go past the
    // end.
    t.remove_prefix(std::min(t.size(), line.size() + 1));
    if (auto m = os::mount_from_mountinfo_line(line)) out.push_back(*m);
  }
  return out;
}

TEST(Mounts, TheKeptTableIsReadAgainOnlyAfterAMountChange) {
  TempDir d;
  std::filesystem::create_directory(d / "sub");
  const std::string sub = (d / "sub").string();
  // Kept before the fork: the child shares this open table and its change
  // flag, and must read its own namespace's table instead.
  const auto outside = os::mount_of(sub);
  ASSERT_TRUE(outside);
  // Threads may be started in the child only when it was forked from a single
  // thread (ThreadSanitizer refuses otherwise); ctest runs each test alone.
  const bool one_thread = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()) == 1;
  const std::string report = in_private_mount_namespace([&]() -> std::string {
    // Failures are gathered as text because a gtest assertion in the forked child would be
    // recorded in that process and never reach the parent.
    std::string bad;
    auto check = [&](bool ok, std::string_view what) {
      if (!ok) bad += fmt::format("{}; ", what);
    };
    const auto before = os::mount_of(sub);
    check(before == outside, "the child's first answer is not the parent's");
    // The count is taken after the child's first answer, so whatever reading that answer cost is
    // outside the sums below.
    const auto reads = os::mount_table_seam::reads();
    check(os::mount_of(sub) == before && os::fs_type_name(sub) == before->fs_type, "a repeated answer differs");
    check(os::mount_table_seam::reads() == reads, "an unchanged table was read again");

    // The child's namespace is private, so this mount stays invisible to the parent and vanishes
    // with the child.
    if (::mount("qor-test", sub.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip: tmpfs cannot be mounted here";
    const auto on = os::mount_of(sub);
    check(on && on->mount_point == sub && on->fs_type == "tmpfs" && on->source == "qor-test", "the mount is not seen");
    check(os::mount_of(d.path()) == before, "the folder above the mount changed");
    check(os::mounts() == parsed_now(), "the kept table is not what a fresh read gives");
    // Three queries ran since the mount: two mount_of calls and mounts(). The total may still rise
    // by just one, so the first must have read the table and the others must have used the kept
    // copy.
    check(os::mount_table_seam::reads() == reads + 1, "one mount did not cost exactly one read");
    if (::umount(sub.c_str()) != 0) return bad + "the test mount cannot be unmounted";
    check(os::mount_of(sub) == before, "the unmount is not seen");
    check(os::mount_table_seam::reads() == reads + 2, "one unmount did not cost exactly one read");

    if (!one_thread) return bad;
    // Readers on other threads while the table changes under them (for the
    // thread checkers: the kept table is shared). An answer given during a
    // change may mix the two states, since a path's status and the table are
    // read apart; once the changes stop, the answer is the last state.
    std::atomic<bool> stop{false};
    // The do-while counts an answer before it looks at stop, so each of the 3 readers adds at
    // least 1 even if it starts after the changes have ended. That is what makes the later check
    // for 3 hold on a slow machine.
    std::atomic<int> answers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&] {
        do {
          (void)os::mount_of(sub);
          ++answers;
        } while (!stop.load());
      });
    // A reader's lookup in flight pins the mount, so a plain unmount could
    // fail with EBUSY; a detaching one leaves the table at once all the same.
    bool cycled = true;
    // The first failure ends the loop through cycled. A completed round ends unmounted, so after
    // 30 good rounds the right answer is the one from before the first mount.
    for (int i = 0; i < 30 && cycled; ++i)
      cycled = ::mount("qor-test", sub.c_str(), "tmpfs", 0, "size=64k") == 0 && ::umount2(sub.c_str(), MNT_DETACH) == 0;
    stop = true;
    for (auto& r : readers) r.join();
    check(cycled, "the mount cycle failed");
    check(answers.load() >= 3, "a reader never answered");
    check(os::mount_of(sub) == before, "the last unmount is not seen");
    return bad;
  });
  // The prefix "skip: " is 6 characters long, and what follows it is the reason shown.
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  // The parent's own table is untouched by the child's mounts.
  EXPECT_EQ(os::mount_of(sub), outside);
}

TEST(Mounts, ThreadsShareOneTable) {
  TempDir d;
  const auto want = os::mount_of(d.path());
  ASSERT_TRUE(want);
  // Mismatches are counted in an atomic and judged after the join, which keeps 4 threads of 200
  // rounds from flooding the output.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (os::mount_of(d.path()) != want || os::mounts().empty()) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Mounts, VolumeUuidAndFreeSpace) {
  // File systems without a device have no volume UUID.
  EXPECT_EQ(os::volume_uuid("/proc"), std::nullopt);
  EXPECT_EQ(os::volume_uuid("/dev/shm"), std::nullopt);
  EXPECT_EQ(os::volume_uuid("/no/such/path"), std::nullopt);
  // The root may well have no volume UUID, for instance on an overlay in a container, so a value
  // is checked only when there is one. All zeros would mean that an unset field was passed on.
  if (auto u = os::volume_uuid("/")) {
    EXPECT_TRUE(std::any_of(u->begin(), u->end(), [](auto b) { return b != 0; }));
  }
  TempDir d;
  auto free = os::fs_free_bytes(d.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(os::fs_free_bytes(d / "missing"), std::nullopt);
  auto m = os::mount_of(d.path());
  ASSERT_TRUE(m);
  EXPECT_TRUE(os::path_of_inode(*m, 2).error().is(EOPNOTSUPP));
}

TEST(Xattrs, NamesWithoutTheUserPrefix) {
  TempDir d;
  write_file(d / "plain", "");
  EXPECT_TRUE(os::xattr_names(d / "plain").empty());
  // A missing file, a path with a NUL and a file without attributes give the same empty list, so a
  // caller cannot tell them apart by the result.
  EXPECT_TRUE(os::xattr_names(d / "missing").empty());
  EXPECT_TRUE(os::xattr_names(std::string("/tm\0p", 5)).empty());
  write_file(d / "tagged", "");
  // This call also probes for support: some file systems refuse user attributes, and then the test
  // has nothing to check.
  if (::setxattr((d / "tagged").c_str(), "user.com.apple.fileprovider", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  ::setxattr((d / "tagged").c_str(), "user.second", "", 0, 0);
  auto names = os::xattr_names(d / "tagged");
  // The order in which a file system lists attributes is not fixed, so both sides are compared
  // sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.fileprovider", "second"}));
  // The final link is not followed.
  std::filesystem::create_symlink("tagged", d / "link");
  EXPECT_TRUE(os::xattr_names(d / "link").empty());
}

TEST(Xattrs, AListLongerThanTheFirstReadIsReadWhole) {
  TempDir d;
  write_file(d / "many", "");
  std::vector<std::string> want;
  // The two-digit index makes alphabetical order equal numeric order, so want is already sorted as
  // the result will be.
  for (int i = 0; i < 30; ++i) want.push_back(fmt::format("qor.a-fairly-long-attribute-name-{:02}", i));
  if (::setxattr((d / "many").c_str(), ("user." + want[0]).c_str(), "", 0, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  // 30 names of 44 bytes: more than the first read takes.
  for (const auto& n : want) ASSERT_EQ(::setxattr((d / "many").c_str(), ("user." + n).c_str(), "", 0, 0), 0) << n;
  auto names = os::xattr_names(d / "many");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
}

TEST(MachineFacts, HostBootAndHome) {
  char h[256]{};
  ::gethostname(h, sizeof h);
  EXPECT_EQ(os::hostname(), h);
  EXPECT_TRUE(std::regex_match(os::boot_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << os::boot_id();
  EXPECT_EQ(os::boot_id(), os::boot_id());

  const char* old = ::getenv("HOME");
  // The value is copied because setenv may replace the storage that old points to; afterwards old
  // only tells whether HOME was set at all.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/somewhere/else", 1);
  // HOME points elsewhere during the call, so the right folder can only have come from the
  // password database.
  auto home = os::real_home();
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  passwd* pw = ::getpwuid(::getuid());
  // A process may run under a uid without an entry, as in some containers; then the error text
  // must name that uid.
  if (pw == nullptr) {
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error(), "no password entry for uid " + std::to_string(::getuid()));
  } else {
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(home->string(), pw->pw_dir);
  }
}

TEST(MachineFacts, Memory) {
  auto phys = os::physical_memory();
  ASSERT_TRUE(phys);
  EXPECT_GT(*phys, 16u << 20);
  auto avail = os::available_memory();
  ASSERT_TRUE(avail);
  EXPECT_GT(*avail, 0u);
  if (auto level = os::memory_pressure_level()) {
    EXPECT_TRUE(*level == 1 || *level == 2 || *level == 4);
  }

  struct Case {
    const char* psi;
    std::optional<int> level;
  };
  // The first number of each line decides. A "some" value of 5.00 gives 1, 12.50 gives 2 and 45.00
  // gives 4. A "full" value of 10.00 lifts "some" 11.00 to 4, while "full" 2.00 leaves 12.50 at 2.
  const Case cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
      {"some avg10=12.50 avg60=3.00 avg300=1.00 total=10\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=5\n", 2},
      {"some avg10=45.00 avg60=3.00 avg300=1.00 total=10\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=5\n", 4},
      {"some avg10=11.00 avg60=3.00 avg300=1.00 total=10\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=5\n", 4},
      {"some avg10=5.00 avg60=0 avg300=0 total=1\n", 1},  // older kernels have no "full" line
      {"", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(os::pressure_level_from_psi(c.psi), c.level) << c.psi;
}

TEST(MachineFacts, Entropy) {
  // getentropy takes at most 256 bytes a call, so 257 must be refused, 256 filled, and an empty
  // buffer accepted with nothing to do.
  std::vector<std::uint8_t> big(257), max(256, 0), none;
  EXPECT_TRUE(os::getentropy(big).error().is(EINVAL));
  ASSERT_TRUE(os::getentropy(max));
  EXPECT_TRUE(std::any_of(max.begin(), max.end(), [](auto b) { return b != 0; }));
  EXPECT_TRUE(os::getentropy(none));
}

TEST(MachineFacts, LocalStamp) {
  const char* old = ::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(os::local_stamp(0), "19700101T000000");
  EXPECT_EQ(os::local_stamp(1700000000), "20231114T221320");
  // One second before the epoch is a valid time, so -1 must not be taken for an error value.
  EXPECT_EQ(os::local_stamp(-1), "19691231T235959");
  EXPECT_EQ(os::local_stamp(INT64_MAX), "19700101T000000");  // cannot be converted
  EXPECT_EQ(os::local_stamp(253402300800), "19700101T000000");  // year 10000: no four digits
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // In a POSIX TZ string the sign counts westwards, so "UTC-2" lies two hours east and the epoch
  // reads 02:00 there.
  EXPECT_EQ(os::local_stamp(0), "19700101T020000");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
