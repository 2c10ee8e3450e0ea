#include "qor_ffi/machine.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "os_test_util.hpp"

namespace {

namespace os = qor_ffi::os;
using qor_ffi::testutil::TempDir;
using qor_ffi::testutil::write_file;

TEST(Mounts, MountinfoLines) {
  struct Case {
    std::string line;
    std::optional<os::MountInfo> want;
  };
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
  auto proc = os::mount_of("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_EQ(proc->fs_type, "proc");
  EXPECT_EQ(os::fs_type_name("/proc"), "proc");

  TempDir d;
  auto m = os::mount_of(d.path());
  ASSERT_TRUE(m);
  struct stat st{};
  ::stat(d.path().c_str(), &st);
  EXPECT_EQ(m->fsid, st.st_dev);
  EXPECT_TRUE(d.path().string().starts_with(m->mount_point));
  EXPECT_EQ(os::fs_type_name(d.path()), m->fs_type);
  EXPECT_TRUE(os::mount_is_current(*m));

  auto moved = *m;
  moved.fsid ^= 0x5a5a;  // another volume at the same place
  EXPECT_FALSE(os::mount_is_current(moved));
  auto not_a_mount = *m;
  not_a_mount.mount_point = d.path().string();  // same device, but no mount there
  EXPECT_FALSE(os::mount_is_current(not_a_mount));

  EXPECT_EQ(os::mount_of(d / "missing"), std::nullopt);
  EXPECT_EQ(os::mount_of(std::string("/tm\0p", 5)), std::nullopt);
  EXPECT_EQ(os::fs_type_name(d / "missing"), std::nullopt);
}

TEST(Mounts, VolumeUuidAndFreeSpace) {
  // File systems without a device have no volume UUID.
  EXPECT_EQ(os::volume_uuid("/proc"), std::nullopt);
  EXPECT_EQ(os::volume_uuid("/dev/shm"), std::nullopt);
  EXPECT_EQ(os::volume_uuid("/no/such/path"), std::nullopt);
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
  EXPECT_TRUE(os::xattr_names(d / "missing").empty());
  EXPECT_TRUE(os::xattr_names(std::string("/tm\0p", 5)).empty());
  write_file(d / "tagged", "");
  if (::setxattr((d / "tagged").c_str(), "user.com.apple.fileprovider", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  ::setxattr((d / "tagged").c_str(), "user.second", "", 0, 0);
  auto names = os::xattr_names(d / "tagged");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.fileprovider", "second"}));
  // The final link is not followed.
  std::filesystem::create_symlink("tagged", d / "link");
  EXPECT_TRUE(os::xattr_names(d / "link").empty());
}

TEST(MachineFacts, HostBootAndHome) {
  char h[256]{};
  ::gethostname(h, sizeof h);
  EXPECT_EQ(os::hostname(), h);
  EXPECT_TRUE(std::regex_match(os::boot_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << os::boot_id();
  EXPECT_EQ(os::boot_id(), os::boot_id());

  const char* old = ::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/somewhere/else", 1);
  auto home = os::real_home();
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  passwd* pw = ::getpwuid(::getuid());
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
  EXPECT_EQ(os::local_stamp(-1), "19691231T235959");
  EXPECT_EQ(os::local_stamp(INT64_MAX), "19700101T000000");  // cannot be converted
  EXPECT_EQ(os::local_stamp(253402300800), "19700101T000000");  // year 10000: no four digits
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  EXPECT_EQ(os::local_stamp(0), "19700101T020000");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
