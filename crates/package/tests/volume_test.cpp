// Volume checks: refused file systems and cloud-synced folders.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "fixture.hpp"
#include "qor_guard/path.hpp"
#include "qor_package/volume.hpp"

namespace qor_package::testing {
namespace {

using cloud::cloud_synced;
// Declares every folder off limits to the walk, so only the text of the path can decide and the
// made-up paths below need not exist.
const auto kNeverWalk = [](const fs::path&) { return true; };

// Puts the finding first and the folder exactly as passed after it: "Syncthing" with /x/work gives
// "Syncthing: /x/work is a synced folder's root".
std::string synced_root(std::string_view finding, const fs::path& dir) {
  return fmt::format("{}: {} is a synced folder's root", finding, dir.string());
}

// A pattern has to match whole components that stand next to each other. Dropbox2 is therefore not
// Dropbox, and Library/Other/Mobile Documents does not count as Library/Mobile Documents. The
// finding spells the pattern in its own fixed case, whatever case the path uses.
TEST(CloudSynced, PathPatternsMatchConsecutiveComponentsInAnyCase) {
  struct Case {
    const char* path;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"/Users/a/library/mobile documents/com~apple~CloudDocs/song.qorproject",
       "iCloud Drive: the path contains Library/Mobile Documents"},
      {"/Users/a/Library/CloudStorage/GoogleDrive-a/song.qorproject",
       "a File Provider folder (Dropbox, Google Drive, OneDrive, Box): the path contains Library/CloudStorage"},
      {"/Users/a/ICLOUD DRIVE/song.qorproject", "iCloud Drive: the path contains iCloud Drive"},
      {"/home/a/Dropbox/songs/song.qorproject", "Dropbox: the path contains Dropbox"},
      {"/home/a/Dropbox2/song.qorproject", std::nullopt},
      {"/home/a/Library/Other/Mobile Documents/song.qorproject", std::nullopt},
      {"/home/a/Music/song.qorproject", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_synced(c.path, kNeverWalk), c.why) << c.path;
}

// The scratch folder is the guard's home, so only what lies below it is walked.
class SyncedRoot : public ::testing::Test {
 protected:
  // Must stay the first member: the paths and the guard below are initialised from its folder, in
  // declaration order.
  Scratch s;
  fs::path parent = s.dir() / "work";
  // SetUp creates only the parent, so unless a test makes this folder itself, the check runs on a
  // package path that does not exist yet.
  fs::path pkg = parent / "song.qorproject";
  qor_guard::path::LivePathGuard guard = qor_guard::path::LivePathGuard::for_home(s.dir());
  void SetUp() override { fs::create_directories(parent); }
  // The hook is shared by all tests and often captures a test's locals by reference, so it has to
  // be cleared before the next test could call it.
  void TearDown() override { cloud::dataless_seam::set(nullptr); }
  // Runs the check with the guard deciding which folders are off limits, unlike kNeverWalk; here
  // markers on disk can be found.
  std::optional<std::string> why() const {
    return cloud_synced(pkg, [&](const fs::path& d) { return guard.never_walked(d); });
  }
};

// Some markers count only as the right kind of entry: .dropbox and .sync/IgnoreList must not be
// folders, while .stfolder and the journals are accepted as either kind. A journal name needs the
// prefix .sync_ or ._sync_ and has to end in .db, which rules out both .sync_4f1c.db-wal and
// .sync.db.
TEST_F(SyncedRoot, MarkerEntriesAndSyncJournals) {
  struct Case {
    const char* entry;
    bool folder;
    // An empty label means the entry must produce no finding at all.
    std::optional<std::string_view> label;
  };
  const Case cases[] = {
      {".dropbox", false, "Dropbox (a relocated Dropbox folder)"},
      {".dropbox", true, std::nullopt},
      {".stfolder", true, "Syncthing"},
      {".stfolder", false, "Syncthing"},
      {".sync/IgnoreList", false, "Resilio Sync"},
      {".sync/IgnoreList", true, std::nullopt},
      {".sync_4f1c.db", false, "Nextcloud or ownCloud"},
      {"._sync_4f1c.db", true, "Nextcloud or ownCloud"},
      {".sync_4f1c.db-wal", false, std::nullopt},
      {".sync.db", false, std::nullopt},
      {".sync_\xff\xfe.db", false, "Nextcloud or ownCloud"},  // names are bytes, not text
  };
  for (const auto& c : cases) {
    const auto entry = parent / c.entry;
    // Needed for .sync/IgnoreList, whose own parent is not there yet; for the other entries this
    // folder already exists.
    fs::create_directories(entry.parent_path());
    if (c.folder) fs::create_directories(entry);
    else spit(entry, "x");
    auto r = why();
    if (c.label) EXPECT_EQ(r, synced_root(*c.label, parent)) << c.entry;
    else EXPECT_EQ(r, std::nullopt) << c.entry;
    // Takes the whole folder away, so that a marker left from one case cannot answer for the next,
    // then makes it again for the next entry.
    fs::remove_all(parent);
    fs::create_directories(parent);
  }
}

TEST_F(SyncedRoot, AJournalIsFoundAmongManyEntries) {
  // More entries than one read of the folder returns; the journal names land
  // at places of the file system's choosing, some past the first read.
  for (int i = 0; i < 800; ++i) spit(parent / fmt::format("take-{:03}-with-a-long-enough-name.wav", i), "");
  // The baseline: none of the 800 names may pass for a marker, or the findings below would prove
  // nothing.
  EXPECT_EQ(why(), std::nullopt);
  for (int i = 0; i < 8; ++i) {
    // The step of 7919 makes the names differ widely: i = 0 gives ._sync_9a0b.db and i = 1 gives
    // ._sync_b8fa.db.
    const auto journal = parent / fmt::format("._sync_{:x}.db", 0x9a0b + 7919 * i);
    spit(journal, "");
    EXPECT_EQ(why(), synced_root("Nextcloud or ownCloud", parent)) << journal;
    // Keeps one journal at a time in the folder, so each name has to be found on its own.
    fs::remove(journal);
  }
  // With the last journal gone the folder passes again, so an earlier finding does not stick.
  EXPECT_EQ(why(), std::nullopt);
}

TEST_F(SyncedRoot, AFolderGivenWithATrailingSeparatorIsNamedAsGiven) {
  fs::create_directories(pkg);
  // Built as a string to keep the final slash; the expected texts use pkg where it must be absent
  // and this path where it must remain.
  const fs::path given = pkg.string() + "/";
  // Marker paths get no doubled separator; the folder keeps the one it was given with.
  cloud::dataless_seam::set([&](const fs::path& p) { return p == pkg / ".sync" / "IgnoreList"; });
  EXPECT_EQ(cloud_synced(given, [&](const fs::path& d) { return guard.never_walked(d); }),
            synced_root(fmt::format("{}/.sync/IgnoreList is evicted to the cloud (dataless): a cloud-synced folder",
                                    pkg.string()),
                        given));
  // Ends the simulated eviction first, so that the real marker written next is the only thing left
  // to find.
  cloud::dataless_seam::set(nullptr);
  spit(pkg / ".stfolder", "");
  EXPECT_EQ(cloud_synced(given, [&](const fs::path& d) { return guard.never_walked(d); }),
            synced_root("Syncthing", given));
}

// The ignored attribute is no marker by itself, but it does not hide the attrs attribute set
// beside it either.
TEST_F(SyncedRoot, ExtendedAttributeMarkersUnlessIgnored) {
  // Doubles as the probe for support: a file system that refuses user attributes skips the test
  // here, so a failure of the second call below is a real one.
  if (::lsetxattr(parent.c_str(), "user.com.dropbox.ignored", "1", 1, 0) != 0)
    GTEST_SKIP() << "user extended attributes are not supported here";
  EXPECT_EQ(why(), std::nullopt);
  ASSERT_EQ(::lsetxattr(parent.c_str(), "user.com.dropbox.attrs", "1", 1, 0), 0);
  // The attribute is named without its "user." prefix, and this finding lacks the "is a synced
  // folder's root" ending that the marker entries get.
  EXPECT_EQ(why(), fmt::format("{} carries the extended attribute com.dropbox.attrs", parent.string()));
}

TEST_F(SyncedRoot, AnEvictedFolderIsRefusedWithoutDownloadingIt) {
  // The hook makes a path play an evicted one, so the test needs no cloud service. Here the folder
  // itself is evicted, and it appears in the text both as the evicted path and as the root.
  cloud::dataless_seam::set([&](const fs::path& p) { return p == parent; });
  EXPECT_EQ(why(), synced_root(fmt::format("{} is evicted to the cloud (dataless): a cloud-synced folder", parent.string()),
                               parent));
  // Detecting an eviction must not trigger a download, so the counter is checked after each of the
  // three scenarios.
  EXPECT_EQ(cloud::dataless_seam::downloads(), 0);
  // An evicted marker names the marker.
  cloud::dataless_seam::set([&](const fs::path& p) { return p == parent / ".stfolder"; });
  // The two paths differ here: the evicted one is the marker, while the root is still the folder
  // that holds it.
  EXPECT_EQ(why(), synced_root(fmt::format("{} is evicted to the cloud (dataless): a cloud-synced folder",
                                           (parent / ".stfolder").string()),
                               parent));
  EXPECT_EQ(cloud::dataless_seam::downloads(), 0);
  // A folder whose lookup works but whose listing gives the dataless error.
  int asked = 0;
  // Only questions about the parent are counted, because && stops before the increment for other
  // paths. The first answer is no and the second is yes, which lets the lookup succeed and the
  // listing fail.
  cloud::dataless_seam::set([&](const fs::path& p) { return p == parent && ++asked == 2; });
  EXPECT_EQ(why(), synced_root(fmt::format("{} is evicted to the cloud (dataless): a cloud-synced folder", parent.string()),
                               parent));
  // Pins the number of questions to two; with another count the simulated error would no longer
  // fall on the listing.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(cloud::dataless_seam::downloads(), 0);
}

TEST_F(SyncedRoot, NeverWalkedFoldersAreNotLookedAt) {
  // The home holds a marker and plays an evicted folder: neither is seen.
  fs::create_directories(s.dir() / ".stfolder");
  // Counts questions about the home alone. An empty result could also come from a finding that was
  // discarded, so the zero shows that the folder was not even asked about.
  int asked = 0;
  cloud::dataless_seam::set([&](const fs::path& p) {
    if (p == s.dir()) ++asked;
    return p == s.dir();
  });
  EXPECT_EQ(why(), std::nullopt);
  EXPECT_EQ(asked, 0);
}

// Both halves of the type have to fit: ext4 is refused when its flag is false, and vfat is refused
// although its flag is true. Names are compared with their case, so EXT4 is refused too.
TEST(VolumeCheck, OnlyLocalFileSystemsThatKeepTheProtocol) {
  Scratch s;
  const auto guard = qor_guard::path::LivePathGuard::for_home(s.dir());
  // None of the folders "not", "yet" or the package exists, which leaves the scratch folder as the
  // nearest one that does.
  const auto pkg = s.dir() / "not" / "yet" / "song.qorproject";
  struct Case {
    // Empty stands for a lookup that found no type; the check then refuses the volume as
    // "unknown".
    std::optional<package::VolumeType> type;
    std::optional<std::string> refused_as;
  };
  const Case cases[] = {
      {package::VolumeType{"ext4", true}, std::nullopt},
      {package::VolumeType{"apfs", true}, std::nullopt},
      {package::VolumeType{"tmpfs", true}, std::nullopt},
      {package::VolumeType{"xfs", true}, std::nullopt},
      {package::VolumeType{"vfat", true}, "vfat"},
      {package::VolumeType{"exfat", true}, "exfat"},
      {package::VolumeType{"nfs4", false}, "nfs4"},
      {package::VolumeType{"cifs", false}, "cifs"},
      {package::VolumeType{"fuse.sshfs", false}, "fuse.sshfs"},
      {package::VolumeType{"EXT4", true}, "EXT4"},
      {package::VolumeType{"ext4", false}, "ext4"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    fs::path asked;
    // Replaces the system's lookup, answering with the case's type and recording which path was
    // asked about.
    auto r = package::check_volume_at(pkg, guard, [&](const fs::path& p) {
      asked = p;
      return c.type;
    });
    // A folder that does not exist yet is judged on its nearest existing ancestor.
    EXPECT_EQ(asked, s.dir());
    // Each accepted case has a type, so reading its name in the failure text is valid; the case
    // without one is a refusal.
    if (!c.refused_as) {
      EXPECT_TRUE(r) << c.type->name;
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::FileSystem>());
    // The message names the package path that was requested, not the ancestor whose volume was
    // looked up.
    EXPECT_EQ(r.error().message(),
              fmt::format("{} is on a {} volume, which cannot keep the commit protocol (hard links, flock, F_FULLFSYNC); "
                          "work on APFS or HFS+, archive elsewhere",
                          pkg.string(), *c.refused_as));
  }
  // The machine's own scratch folder is an allowed local volume.
  EXPECT_TRUE(package::check_volume_at(pkg, guard));
  // This function judges the name alone, without the local flag.
  EXPECT_TRUE(package::fs_allowed("overlay"));
  EXPECT_FALSE(package::fs_allowed("zfs"));
}

TEST(VolumeCheck, PackagesAreNotCreatedOrOpenedForWritingInASyncedFolder) {
  Scratch s;
  // An ordinary folder with no marker in it: its name in the path is enough for the refusal.
  fs::create_directories(s.dir() / "Dropbox");
  auto r = package::Package::create(s.dir() / "Dropbox" / "song.qorproject", options(), project("a"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::CloudSynced>()) << r.error().message();
  EXPECT_EQ(r.error().message(),
            fmt::format("{} is inside a cloud-synced folder (Dropbox: the path contains Dropbox); those services "
                        "upload and evict files mid-commit: archive there, work elsewhere",
                        (s.dir() / "Dropbox" / "song.qorproject").string()));
  // A package made elsewhere and then moved under a synced root opens only as a reader.
  fs::create_directories(s.dir() / "synced");
  // Has to come before the marker is written, since create would be refused afterwards.
  ASSERT_TRUE(package::Package::create(s.dir() / "synced" / "song.qorproject", options(), project("a")));
  spit(s.dir() / "synced" / ".stfolder", "");
  auto w = package::Package::open(s.dir() / "synced" / "song.qorproject", options());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is<error::CloudSynced>()) << w.error().message();
  // Reading stays possible in a synced folder; only opening for writing is refused.
  EXPECT_TRUE(package::Package::open_reader(s.dir() / "synced" / "song.qorproject", options()));
}

// Every commit checks the volume again: what appears around an open package
// after commits passed refuses the next one, while the package's own writes
// between them keep nothing from passing.
TEST(VolumeCheck, ACommitIsRefusedOnceItsPlaceBecomesSynced) {
  struct Case {
    const char* what;
    // May be null when a case needs no preparation, so it is tested before the call; `after` is
    // set in each case.
    std::function<void(const fs::path& pkg)> before;  // ahead of the first commit
    std::function<bool(const fs::path& pkg)> after;   // false: not possible here
    std::string finding;                              // where the refusal names it, in `{}`
  };
  // The folder that holds the package, which the cases call {work}.
  const auto work = [](const fs::path& pkg) { return pkg.parent_path(); };
  const Case cases[] = {
      {"a Syncthing marker in the package's folder's parent", nullptr,
       [&](const fs::path& pkg) { return fs::create_directory(work(pkg) / ".stfolder"); },
       "Syncthing: {work} is a synced folder's root"},
      {"a Syncthing marker two folders up", nullptr,
       [&](const fs::path& pkg) { return fs::create_directory(work(pkg).parent_path() / ".stfolder"); },
       "Syncthing: {top} is a synced folder's root"},
      {"a relocated Dropbox marker in the package folder", nullptr,
       [](const fs::path& pkg) {
         // This marker lies inside the package, so the check has to cover the package folder as
         // well as the folders above it.
         spit(pkg / ".dropbox", "");
         return true;
       },
       "Dropbox (a relocated Dropbox folder): {pkg} is a synced folder's root"},
      {"a Resilio marker in a folder made after the commits", nullptr,
       [&](const fs::path& pkg) {
         // Making .sync changes the entries of the work folder itself, unlike the next case.
         fs::create_directory(work(pkg) / ".sync");
         spit(work(pkg) / ".sync" / "IgnoreList", "");
         return true;
       },
       "Resilio Sync: {work} is a synced folder's root"},
      {"a Resilio marker in a folder that was there before",
       [&](const fs::path& pkg) { fs::create_directory(work(pkg) / ".sync"); },
       [&](const fs::path& pkg) {
         // Here .sync already exists, so the new file changes only that folder and leaves the
         // entries of the work folder as they were. A check that watched the work folder alone
         // would miss it.
         spit(work(pkg) / ".sync" / "IgnoreList", "");
         return true;
       },
       "Resilio Sync: {work} is a synced folder's root"},
      {"a Nextcloud journal", nullptr,
       [&](const fs::path& pkg) {
         spit(work(pkg) / "._sync_a1.db", "");
         return true;
       },
       "Nextcloud or ownCloud: {work} is a synced folder's root"},
      {"an extended attribute of a sync client", nullptr,
       [&](const fs::path& pkg) { return ::lsetxattr(work(pkg).c_str(), "user.com.dropbox.attrs", "1", 1, 0) == 0; },
       "{work} carries the extended attribute com.dropbox.attrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scratch folder for each case, so no marker carries over.
    Scratch s;
    // The extra "top" level leaves room for a marker two folders above the package that is still
    // below the guard's home.
    const fs::path pkg = s.dir() / "top" / "work" / "song.qorproject";
    fs::create_directories(pkg.parent_path());
    if (c.before) c.before(pkg);
    auto p = Package::create(pkg, options(), project("a"));
    ASSERT_TRUE(p) << p.error().message();
    // Two commits have to pass first. The second follows the package's own writes, so it shows
    // that those are not mistaken for a change of place.
    for (const char* body : {"b", "c"}) {
      ASSERT_TRUE(p->append("intents.jsonl", line("op", 1)));
      auto r = p->try_commit_with_horizon(project(body), p->heads(), {});
      ASSERT_TRUE(r) << body;
    }
    // Goes on to the next case, because GTEST_SKIP would leave the whole test and drop the cases
    // that remain.
    if (!c.after(pkg)) {
      std::cout << "skipped here: " << c.what << "\n";
      continue;
    }
    auto r = p->try_commit_with_horizon(project("d"), p->heads(), {});
    ASSERT_FALSE(r);
    // The commit's error is a variant, so the alternative is checked before its kind is.
    const auto* e = std::get_if<PackageError>(&r.error());
    ASSERT_TRUE(e && e->is<error::CloudSynced>());
    std::string finding = c.finding;
    // The scratch path is known only at run time, so the placeholders are filled in here: "{top}"
    // becomes the scratch folder followed by /top. Each finding holds one placeholder, and keys
    // that do not occur are passed over.
    for (auto [key, at] : {std::pair{"{work}", pkg.parent_path()}, {"{top}", s.dir() / "top"}, {"{pkg}", pkg}})
      if (auto i = finding.find(key); i != std::string::npos)
        finding.replace(i, std::string_view(key).size(), at.string());
    EXPECT_EQ(e->message(),
              fmt::format("{} is inside a cloud-synced folder ({}); those services upload and evict files "
                          "mid-commit: archive there, work elsewhere",
                          pkg.string(), finding));
  }
}

}  // namespace
}  // namespace qor_package::testing
