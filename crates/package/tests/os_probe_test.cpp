// The operating system's identity probe: which mounts count as volumes,
// the lab confinement, UUID text, and its answers about real folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/identity.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using namespace qor_package::identity;
using qor_ffi::os::MountInfo;

// Moves the guard out of the result of make into shared, read-only ownership, the form
// OsProbe::guard takes. A probe needs one before it can give evidence about a folder.
std::shared_ptr<const qor_guard::path::LivePathGuard> guard() {
  auto g = qor_guard::path::LivePathGuard::make();
  EXPECT_TRUE(g);
  return std::make_shared<const qor_guard::path::LivePathGuard>(std::move(*g));
}

// Sixteen different bytes make a swapped byte or a misplaced hyphen visible. The groups are 4, 2,
// 2, 2 and 6 bytes, in upper case.
TEST(OsProbe, UuidText) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(uuid_text(b), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

// The root itself counts as inside, a trailing slash on it is ignored and letter case does not
// matter. The match ends at a whole component, so oneX is outside one, and a relative root
// confines nothing in. Paths under /private/tmp/qor-lab- are inside whatever the root is, but the
// hyphen is required.
TEST(OsProbe, InTheLab) {
  struct Case {
    fs::path path;
    std::string root;
    bool in;
  };
  for (const auto& c : std::vector<Case>{{"/labs/one", "/labs/one", true},
                                         {"/labs/one/pkg.qorproject", "/labs/one/", true},
                                         {"/LABS/One/x", "/labs/one", true},
                                         {"/labs/oneX", "/labs/one", false},
                                         {"/labs/one/../two", "/labs/one", false},
                                         {"labs/one/x", "labs/one", false},
                                         {"/private/tmp/QOR-LAB-7/x", "/labs/one", true},
                                         {"/private/tmp/qor-lab-", "/labs/one", true},
                                         {"/private/tmp/qor-lab", "/labs/one", false},
                                         {"/elsewhere", "/labs/one", false}})
    EXPECT_EQ(in_lab(c.path, c.root), c.in) << c.path << " in " << c.root;
}

TEST(OsProbe, CandidateMounts) {
  // The defaults describe a plain local, writable mount, so each row of the table spells out just
  // what sets it apart.
  auto m = [](std::string at, std::string type, bool local = true, bool ro = false, bool snap = false) {
    MountInfo i;
    i.mount_point = std::move(at);
    i.fs_type = std::move(type);
    i.local = local;
    i.read_only = ro;
    i.snapshot = snap;
    return i;
  };
  const std::vector<MountInfo> table = {m("/", "ext4"),
                                        m("/net", "nfs", false),
                                        m("/snap", "ext4", true, false, true),
                                        m("/media/cd", "ext4", true, true),
                                        m("/proc", "proc"),
                                        m("/private/tmp/qor-lab-3", "ext4"),
                                        m("/data", "xfs")};
  using Pairs = std::vector<std::pair<std::size_t, fs::path>>;
  // The first number is the position in the full table, not in the result, so it skips 1, 2 and 4:
  // the network mount, the snapshot and proc. A read-only mount is still a candidate.
  EXPECT_EQ(candidate_mounts(table, std::nullopt),
            (Pairs{{0, "/"}, {3, "/media/cd"}, {5, "/private/tmp/qor-lab-3"}, {6, "/data"}}));
  // With a lab, its own mount stays under its index 6 but is searched from the lab folder, not
  // from /data. The qor-lab- mount is kept too, even when the lab's mount is not in the table.
  EXPECT_EQ(candidate_mounts(table, Lab{"/data/lab", "/data"}), (Pairs{{5, "/private/tmp/qor-lab-3"}, {6, "/data/lab"}}));
  EXPECT_EQ(candidate_mounts(table, Lab{"/nowhere/lab", "/nonexistent-lab-mount"}), (Pairs{{5, "/private/tmp/qor-lab-3"}}));
}

TEST(OsProbe, FoldersAndProjectIds) {
  Scratch s;
  OsProbe probe;
  probe.guard = guard();
  const fs::path pkg = s.pkg();
  fs::create_directories(pkg);
  spit(pkg / "project.json", "{\"id\":\"abc\",\"name\":\"x\"}");
  EXPECT_EQ(probe.project_id(pkg).kind, IdAnswer::Missing);  // never committed: no manifest
  spit(pkg / "manifest.json", "{}");
  auto id = probe.project_id(pkg);
  EXPECT_EQ(id.kind, IdAnswer::Id);
  EXPECT_EQ(id.id, "abc");
  // An id that is not text gives Unknown, not Missing: a document is there, but it does not tell
  // which project this is.
  spit(pkg / "project.json", "{\"id\":7}");
  EXPECT_EQ(probe.project_id(pkg).kind, IdAnswer::Unknown);
  fs::remove(pkg / "project.json");
  EXPECT_EQ(probe.project_id(pkg).kind, IdAnswer::Missing);
  // The target does not exist, yet the answer is Unknown where the removed file gave Missing, so a
  // link in the document's place is not treated as absence.
  fs::create_symlink(s.dir() / "elsewhere.json", pkg / "project.json");
  EXPECT_EQ(probe.project_id(pkg).kind, IdAnswer::Unknown);

  struct stat st{};
  ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
  auto f = probe.folder(pkg);
  EXPECT_EQ(f.kind, FolderAnswer::Dir);
  EXPECT_EQ(f.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(f.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(probe.folder(s.dir() / "none").kind, FolderAnswer::Missing);
  EXPECT_EQ(probe.folder(pkg / "manifest.json").kind, FolderAnswer::Missing);

  OsProbe blind;  // no guard: nothing is evidence
  EXPECT_EQ(blind.folder(pkg).kind, FolderAnswer::Unknown);
  EXPECT_EQ(blind.project_id(pkg).kind, IdAnswer::Unknown);
  EXPECT_EQ(blind.allowed_why(pkg).error(), Refused::Guard);
}

TEST(OsProbe, ALabRootConfinesEveryLook) {
  Scratch s;
  const fs::path lab = s.dir() / "lab";
  fs::create_directories(lab / "real");
  fs::create_directories(s.dir() / "outside");
  fs::create_symlink(s.dir() / "outside", lab / "through");
  OsProbe probe;
  probe.guard = guard();
  probe.lab_root = lab.string();
  EXPECT_TRUE(probe.allowed_why(lab / "real"));
  // A path that does not exist yet is still allowed, so permission depends on where it lies and
  // not on finding something there.
  EXPECT_TRUE(probe.allowed_why(lab / "real" / "not-yet"));
  EXPECT_EQ(probe.allowed_why(s.dir() / "outside").error(), Refused::OutsideLab);
  EXPECT_EQ(probe.allowed_why(lab / ".." / "outside").error(), Refused::OutsideLab);
  // The path is inside the lab by its text but passes through a link that leads out, which has its
  // own reason. folder() then answers Unknown, since a refused look says nothing about what is
  // there.
  EXPECT_EQ(probe.allowed_why(lab / "through" / "pkg").error(), Refused::LinkInLab);
  EXPECT_EQ(probe.folder(lab / "through").kind, FolderAnswer::Unknown);
  EXPECT_EQ(probe.folder(lab / "real").kind, FolderAnswer::Dir);
}

TEST(OsProbe, TheMachinesVolumes) {
  OsProbe probe;
  probe.guard = guard();
  auto vols = probe.volumes();
  EXPECT_FALSE(probe.mounts.empty());
  std::set<std::uint64_t> devs;
  for (const auto& v : vols) {
    // 32 hex digits and four hyphens. The loop makes no demand on how many volumes the machine
    // has, so it also holds where there are none.
    EXPECT_EQ(v.uuid.size(), 36u) << v.mount;
    EXPECT_LT(v.index, probe.mounts.size());
    EXPECT_TRUE(devs.insert(v.dev).second) << "one device listed twice: " << v.mount;
    // The path of an inode is not available here: never evidence of absence.
    EXPECT_EQ(probe.path_of(v, 2).kind, PathAnswer::Unknown);
  }
  // The index lies past the end of probe.mounts. The answer has to be Unknown instead of a lookup
  // outside the table.
  Volume stale{"X", "/", 0, probe.mounts.size() + 5, true};
  EXPECT_EQ(probe.path_of(stale, 2).kind, PathAnswer::Unknown);
}

}  // namespace
}  // namespace qor_package
