// Package identity on a registry in a scratch folder, with the operating
// system played by a scripted probe: copies, moves, lost volumes, ambiguous
// volumes, recovered registries, peers, reservations and the user's answers.
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"
#include "qor_package/identity.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using namespace qor_package::identity;
using registry::Doc;
using registry::Entry;
using registry::Registry;

// Id that put() gives a folder when none is passed, so a second put() at another path is a folder
// with a duplicate id unless the test says otherwise.
const std::string kId = "11111111-1111-4111-8111-111111111111";

// Folders and volumes as a script says; everything else is Missing.
class FakeProbe : public Probe {
 public:
  // A folder belongs to a volume through dev alone: it counts as being on the Volume added with
  // the same number, whatever its path looks like. With no such volume listed, the folder exists
  // but has no known volume.
  struct Folder {
    std::uint64_t dev = 0, inode = 0;
    std::optional<std::string> id;  // none: no committed package there
  };
  std::vector<Volume> vols;
  std::map<fs::path, Folder> folders;
  std::set<fs::path> unknown;  // folders whose look fails
  // A pair that is not listed answers Gone, so a test lists only the lookups that must go
  // differently. A default PathAnswer stands for a lookup that failed, which proves nothing about
  // the inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, PathAnswer> inodes;  // (dev, inode) -> answer
  // Called at the start of each folder() call, before the answer is made, so a test can change the
  // registry while an open is still deciding.
  std::function<void()> on_folder;

  std::vector<Volume> volumes() override { return vols; }
  // The unknown set is checked before the map, so a path in both still fails to answer. The
  // default FolderAnswer returned then is not Missing: Missing is proof that nothing is there, a
  // failed look is not.
  FolderAnswer folder(const fs::path& p) override {
    if (on_folder) on_folder();
    if (unknown.contains(p)) return {};
    auto it = folders.find(p);
    if (it == folders.end()) return {FolderAnswer::Missing};
    return {FolderAnswer::Dir, it->second.dev, it->second.inode};
  }
  // The key is the volume's dev, not its uuid, so two volumes with one uuid stay apart. The
  // answers are not derived from folders: after a put() that moves an inode, this still says Gone
  // for it unless the test adds an entry to inodes.
  PathAnswer path_of(const Volume& v, std::uint64_t inode) override {
    auto it = inodes.find({v.dev, inode});
    return it == inodes.end() ? PathAnswer{PathAnswer::Gone} : it->second;
  }
  // A path with no folder and a folder without an id give the same answer, Missing.
  IdAnswer project_id(const fs::path& p) override {
    auto it = folders.find(p);
    if (it == folders.end() || !it->second.id) return {IdAnswer::Missing};
    return {IdAnswer::Id, *it->second.id};
  }
  // The mount point comes from dev, so dev 20 is mounted at /mnt/20. The fourth field is the
  // number of volumes before the push, 0 for the first, and so differs between two volumes added
  // with the same uuid.
  void add_volume(std::string uuid, std::uint64_t dev, bool allowed = true) {
    vols.push_back(Volume{std::move(uuid), "/mnt/" + std::to_string(dev), dev, vols.size(), allowed});
  }
  // Replaces what was at p. Calling it again with the same dev and inode but a new id plays the
  // part of a commit that wrote that id into the folder.
  void put(const fs::path& p, std::uint64_t dev, std::uint64_t inode, std::optional<std::string> id = kId) {
    folders[p] = Folder{dev, inode, std::move(id)};
  }
};

// Starts each test with one volume, one folder on it that carries kId, and a registry that does
// not know the id yet. Tests move folders about in the probe and then compare the answer with what
// the registry holds.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = Registry::at(s.dir() / "reg");
    // Kept short because some tests hold the registry lock on purpose, and each open against it
    // waits this long before it gives up.
    reg.lock_timeout = std::chrono::milliseconds(50);
    probe.add_volume("VOL-A", 10);
    probe.put("/a/song.qorproject", 10, 100);
  }
  // The counter lives in the fixture, not in the Ctx, so ids keep counting across contexts:
  // new-id-1, then new-id-2. The lambda holds this, so a Ctx must not outlive the fixture.
  Ctx ctx() {
    return Ctx{reg, probe, [this] { return "new-id-" + std::to_string(++minted); }};
  }
  // A variant of the wrong kind is recorded as a failure and replaced by a default value, so the
  // test reports it and goes on where std::get would throw.
  Identity ident(std::variant<Identity, Reservation> r) {
    EXPECT_TRUE(std::holds_alternative<Identity>(r)) << "a reservation where an identity was expected";
    return std::holds_alternative<Identity>(r) ? std::get<Identity>(r) : Identity{};
  }
  Reservation reservation(std::variant<Identity, Reservation> r) {
    EXPECT_TRUE(std::holds_alternative<Reservation>(r)) << "an identity where a reservation was expected";
    return std::holds_alternative<Reservation>(r) ? std::get<Reservation>(r) : Reservation{};
  }
  // Asks the registry anew at each call, so a check made after an operation sees the result of
  // that operation and not a copy taken earlier.
  Doc doc() { return *reg.read(); }
  // Registers the original at /a/song.qorproject.
  void register_original() {
    // The last argument of open() grants write access; without it the id would be looked up but
    // not entered. A failed ASSERT here leaves only this helper, and the calling test goes on.
    auto c = ctx();
    ASSERT_EQ(ident(open(c, "/a/song.qorproject", kId, true)), Identity::ok(kId));
  }
  // Declared first and therefore destroyed last, after the registry that points into its folder.
  Scratch s;
  Registry reg;
  FakeProbe probe;
  int minted = 0;
};

TEST_F(IdentityTest, AnUnknownIdIsRegisteredAndThenMatches) {
  register_original();
  const Entry e = doc().ids.at(kId);
  EXPECT_EQ(e.volume_uuid, "VOL-A");
  EXPECT_EQ(e.inode, 100u);
  EXPECT_EQ(e.path, "/a/song.qorproject");
  EXPECT_TRUE(e.verified);
  // Taken between the two opens: a second open that stored anything would move the generation on.
  const auto gen = doc().generation;
  auto c = ctx();
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, true)), Identity::ok(kId));
  EXPECT_EQ(doc().generation, gen);  // a plain match writes nothing
  EXPECT_EQ(c.attempts, 1);
}

// A reservation is the first half of a change of id: the new id is entered as pending, the caller
// then commits it into the package, and finish() is told how that went. The original is still at
// its path with inode 100, which is what makes inode 200 a copy and not a move.
TEST_F(IdentityTest, ADuplicateBesideTheOriginalGetsAFreshIdThroughAReservation) {
  register_original();
  probe.put("/a/song copy.qorproject", 10, 200);
  const std::string before = slurp(reg.dir / "documents.json");
  {
    auto c = ctx();
    // Without write access the folder keeps answering to the old id, and the reason given is the
    // missing access, not Copy.
    Identity ro = ident(open(c, "/a/song copy.qorproject", kId, false));
    EXPECT_EQ(ro, Identity::plain(kId, IdentityState::Duplicate, Why::ReadOnly));
    EXPECT_EQ(slurp(reg.dir / "documents.json"), before);  // nothing written without write access
  }
  auto c = ctx();
  Reservation r = reservation(open(c, "/a/song copy.qorproject", kId, true));
  EXPECT_EQ(r.new_id, "new-id-1");
  EXPECT_EQ(r.old_id, kId);
  EXPECT_EQ(r.loc, (registry::Loc{"VOL-A", 200}));
  // installed says that the pending entry is already in the registry before the commit; adopted
  // would say that the id came from an earlier entry instead of being minted now.
  EXPECT_TRUE(r.installed);
  EXPECT_FALSE(r.adopted);
  EXPECT_EQ(r.why, Why::Copy);
  const Entry pending = doc().ids.at("new-id-1");
  EXPECT_TRUE(pending.pending);
  EXPECT_EQ(pending.from, kId);
  EXPECT_EQ(pending.why, "copy");
  EXPECT_TRUE(doc().ids.contains(kId));  // the original keeps its entry

  Identity done = finish(c, r, Written{});
  // The origin of the id is reported on top of the ok identity when the change completes.
  Identity want = Identity::ok("new-id-1");
  want.copied_from = kId;
  want.reidentified = Why::Copy;
  EXPECT_EQ(done, want);
  EXPECT_FALSE(doc().ids.at("new-id-1").pending);
  // The copy now carries its own id and matches its own entry.
  probe.put("/a/song copy.qorproject", 10, 200, "new-id-1");
  // From here on the folder is an ordinary match: the answer is the plain ok, with no copied_from
  // or reidentified.
  EXPECT_EQ(ident(open(c, "/a/song copy.qorproject", "new-id-1", true)), Identity::ok("new-id-1"));
}

// The two bad outcomes differ in what the package may hold. After Failed it still has the old id,
// so the reservation can go. After Uncertain it may already carry the new one, and dropping the
// entry would leave the folder with an id the registry does not know.
TEST_F(IdentityTest, AFailedOrUncertainCommitOfTheNewId) {
  register_original();
  probe.put("/a/dup.qorproject", 10, 300);
  auto c = ctx();
  Reservation r = reservation(open(c, "/a/dup.qorproject", kId, true));
  // The folder falls back to the old id and stays a duplicate, and the word passed in Failed comes
  // back in errno_word.
  Identity failed = finish(c, r, Failed{"ENOSPC"});
  Identity want = Identity::plain(kId, IdentityState::Duplicate, Why::CommitFailed);
  want.errno_word = "ENOSPC";
  EXPECT_EQ(failed, want);
  EXPECT_FALSE(doc().ids.contains(r.new_id));  // withdrawn

  // Uncertain: project.json already carries the new id; the reservation stays.
  Reservation r2 = reservation(open(c, "/a/dup.qorproject", kId, true));
  Identity unsure = finish(c, r2, Uncertain{"io"});
  EXPECT_EQ(unsure.state, IdentityState::Duplicate);
  EXPECT_EQ(unsure.errno_word, "io");
  EXPECT_TRUE(doc().ids.at(r2.new_id).pending);
  // Plays the case in which the uncertain commit did land.
  probe.put("/a/dup.qorproject", 10, 300, r2.new_id);
  // The next open finds a pending entry whose id the folder carries and settles it by itself,
  // giving the same answer finish() gives after Written.
  Identity settled = ident(open(c, "/a/dup.qorproject", r2.new_id, true));
  Identity ok = Identity::ok(r2.new_id);
  ok.copied_from = kId;
  ok.reidentified = Why::Copy;
  EXPECT_EQ(settled, ok);
  EXPECT_FALSE(doc().ids.at(r2.new_id).pending);
  EXPECT_FALSE(doc().ids.at(r2.new_id).why);
}

// The id found in the folder decides what an uncertain commit came to: here it is still kId, so
// the reservation cannot have been carried out.
TEST_F(IdentityTest, AFolderThatStillCarriesTheOldIdDropsAStaleReservation) {
  register_original();
  probe.put("/a/dup.qorproject", 10, 300);
  auto c = ctx();
  Reservation r = reservation(open(c, "/a/dup.qorproject", kId, true));
  (void)finish(c, r, Uncertain{"io"});
  // The commit did not land after all: the folder still has the old id.
  Reservation again = reservation(open(c, "/a/dup.qorproject", kId, true));
  // The first reservation is replaced, not reused: new-id-1 leaves the registry and new-id-2
  // becomes the pending entry for this folder.
  EXPECT_NE(again.new_id, r.new_id);
  EXPECT_FALSE(doc().ids.contains(r.new_id));
  EXPECT_TRUE(doc().ids.at(again.new_id).pending);
}

TEST_F(IdentityTest, MovesOnTheSameVolumeAndToAnother) {
  register_original();
  // Renamed in place: same inode, new path.
  probe.folders.erase("/a/song.qorproject");
  probe.put("/a/renamed.qorproject", 10, 100);
  auto c = ctx();
  // Volume and inode identify the folder and the path is only where it was last seen, so inode 100
  // at a new path keeps its id and the entry's path is brought up to date.
  EXPECT_EQ(ident(open(c, "/a/renamed.qorproject", kId, true)), Identity::ok(kId));
  EXPECT_EQ(doc().ids.at(kId).path, "/a/renamed.qorproject");

  // Dragged to another volume: the old place is provably gone.
  probe.add_volume("VOL-B", 20);
  // Leaves the old path Missing, and inode 100 answers Gone by the fake's default. Both are needed
  // before an original on another volume counts as moved and not copied.
  probe.folders.erase("/a/renamed.qorproject");
  probe.put("/b/song.qorproject", 20, 900);
  EXPECT_EQ(ident(open(c, "/b/song.qorproject", kId, true)), Identity::ok(kId));
  const Entry e = doc().ids.at(kId);
  EXPECT_EQ(e.volume_uuid, "VOL-B");
  EXPECT_EQ(e.inode, 900u);
  EXPECT_EQ(e.path, "/b/song.qorproject");
}

// In each case the original can be neither found nor shown to be gone, so the folder must not take
// over the id. Without write access the answer already names that reason, where a plain copy
// answers ReadOnly.
TEST_F(IdentityTest, ReasonsAFolderCannotBeTheOriginal) {
  register_original();
  struct Case {
    std::string name;
    std::function<void(FakeProbe&)> setup;
    fs::path path;
    Why why;
  };
  const std::vector<Case> cases = {
      {"original's volume gone",
       [](FakeProbe& p) {
         // The original's folder stays in the probe, but no listed volume has dev 10 any more, so
         // its entry for VOL-A cannot be checked.
         p.vols.clear();
         p.add_volume("VOL-C", 30);
         p.put("/c/song.qorproject", 30, 5);
       },
       "/c/song.qorproject", Why::OriginalUnreachable},
      {"two volumes share the uuid",
       [](FakeProbe& p) {
         // Dev 11 now answers to the same uuid as dev 10, so the uuid in the entry no longer
         // points at one volume.
         p.add_volume("VOL-A", 11);
         p.put("/a2/song.qorproject", 11, 101);
       },
       "/a2/song.qorproject", Why::VolumeAmbiguous},
      {"original's place cannot be looked at",
       [](FakeProbe& p) {
         p.add_volume("VOL-B", 20);
         p.put("/b/song.qorproject", 20, 7);
         // The volume is there and the folder may be too, but looking at it fails, and that is no
         // proof that it has gone.
         p.unknown.insert("/a/song.qorproject");
       },
       "/b/song.qorproject", Why::OriginalUnreachable},
      {"inode lookup fails",
       [](FakeProbe& p) {
         p.add_volume("VOL-B", 20);
         p.put("/b/song.qorproject", 20, 7);
         p.folders.erase("/a/song.qorproject");
         // The old path is Missing, yet the inode lookup fails instead of saying Gone: the
         // original may have been renamed on its own volume and still exist.
         p.inodes[{10, 100}] = PathAnswer{};
       },
       "/b/song.qorproject", Why::OriginalUnreachable},
  };
  for (const auto& c : cases) {
    // Only the probe is put back after each case. The registry carries over, and it returns to one
    // entry because finish() with Failed withdraws the reservation.
    FakeProbe saved = probe;
    c.setup(probe);
    auto cx = ctx();
    EXPECT_EQ(ident(open(cx, c.path, kId, false)), Identity::plain(kId, IdentityState::Duplicate, c.why)) << c.name;
    Reservation r = reservation(open(cx, c.path, kId, true));
    EXPECT_EQ(r.why, c.why) << c.name;
    EXPECT_EQ(finish(cx, r, Failed{"io"}).state, IdentityState::Duplicate) << c.name;
    probe = saved;
  }
  EXPECT_EQ(doc().ids.size(), 1u);  // every withdrawn reservation is gone again
}

TEST_F(IdentityTest, AFolderWithoutAVolume) {
  // The folder itself is still there with dev 10; only the volume for that number is unknown, so
  // no location can be formed for an entry.
  probe.vols.clear();
  auto c = ctx();
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, true)),
            Identity::plain(kId, IdentityState::Unverified, Why::VolumeUnknown));
  // Keeping the id is refused because there is no volume to tie it to; the same call with false,
  // which asks for a fresh id, is accepted.
  EXPECT_EQ(resolve(c, "/a/song.qorproject", kId, IdentityState::Unverified, true).error(), ResolveRefusal::VolumeUnknown);
  auto r = resolve(c, "/a/song.qorproject", kId, IdentityState::Unverified, false);
  ASSERT_TRUE(r);
  Reservation res = reservation(*r);
  EXPECT_FALSE(res.loc);
  EXPECT_FALSE(doc().ids.contains(res.new_id));  // nothing is written before the commit
  // With no location there is no pending entry to settle, so it is finish() that first writes the
  // new id.
  EXPECT_EQ(finish(c, res, Written{}).id, res.new_id);
  const Entry e = doc().ids.at(res.new_id);
  // A fixed word takes the place of the volume uuid and marks an entry that is matched by its
  // path.
  EXPECT_EQ(e.volume_uuid, "path-only");
  EXPECT_EQ(e.from, kId);
  // A path-only entry recognises exactly its own path.
  probe.put("/a/song.qorproject", 10, 100, res.new_id);
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", res.new_id, true)), Identity::ok(res.new_id));
  EXPECT_EQ(ident(open(c, "/a/other.qorproject", res.new_id, true)).why, Why::VolumeUnknown);
}

TEST_F(IdentityTest, AfterTheRegistryLostItsContentsNewIdsAreUnverified) {
  // The registry has to exist before its contents are spoiled; otherwise the open would meet a new
  // registry, where an unknown id is registered as verified.
  ASSERT_TRUE(reg.ready());
  spit(reg.dir / "documents.json", "lost");
  auto c = ctx();
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, false)),
            Identity::plain(kId, IdentityState::Unverified, Why::RegistryRecovered));
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, true)),
            Identity::plain(kId, IdentityState::Unverified, Why::RegistryRecovered));
  // The open with write access did enter the id, but unverified, since the lost contents might
  // have named another folder as its owner.
  EXPECT_FALSE(doc().ids.at(kId).verified);
  // Opening again does not raise the entry to verified; only the user's answer does.
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, true)).why, Why::RegistryRecovered);
  // The user keeps it: verified from now on.
  auto kept = resolve(c, "/a/song.qorproject", kId, IdentityState::Unverified, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ident(*kept), Identity::ok(kId));
  EXPECT_EQ(ident(open(c, "/a/song.qorproject", kId, true)), Identity::ok(kId));
}

TEST_F(IdentityTest, AnUnverifiedOriginalElsewhereIsAConflictTheUserSettles) {
  ASSERT_TRUE(reg.ready());
  spit(reg.dir / "documents.json", "lost");
  auto c = ctx();
  (void)open(c, "/a/song.qorproject", kId, true);  // registered unverified
  probe.put("/a/twin.qorproject", 10, 555);
  // With a verified entry for inode 100 the twin would be a copy. An unverified one cannot say
  // which of the two folders is the original, so the answer is Conflict, names the other folder
  // and reserves nothing.
  Identity conflict = ident(open(c, "/a/twin.qorproject", kId, true));
  EXPECT_EQ(conflict.state, IdentityState::Conflict);
  EXPECT_EQ(conflict.why, Why::UnverifiedPeer);
  EXPECT_EQ(conflict.other_path, fs::path("/a/song.qorproject"));
  // The state passed in is the one the user was asked about; with Ok there is no question left to
  // answer.
  EXPECT_EQ(resolve(c, "/a/twin.qorproject", kId, IdentityState::Ok, true).error(), ResolveRefusal::Settled);

  // The twin is the original: the id moves here and the other folder is marked.
  auto keep = resolve(c, "/a/twin.qorproject", kId, IdentityState::Conflict, true);
  ASSERT_TRUE(keep);
  EXPECT_EQ(ident(*keep), Identity::ok(kId));
  const Entry e = doc().ids.at(kId);
  EXPECT_EQ(e.inode, 555u);
  // The entry moved from inode 100 to 555, and the place that lost is remembered so that its next
  // open is sent to a fresh id.
  EXPECT_EQ(e.must_reidentify, (std::vector<registry::Loc>{{"VOL-A", 100}}));
  Reservation other = reservation(open(c, "/a/song.qorproject", kId, true));
  EXPECT_EQ(other.why, Why::Copy);
  // The mark is used up by the reservation it led to, so the same location is not sent for a new
  // id twice.
  EXPECT_TRUE(doc().ids.at(kId).must_reidentify.empty());
}

TEST_F(IdentityTest, TheUserGivesTheConflictingFolderAFreshId) {
  ASSERT_TRUE(reg.ready());
  spit(reg.dir / "documents.json", "lost");
  auto c = ctx();
  (void)open(c, "/a/song.qorproject", kId, true);
  probe.put("/a/twin.qorproject", 10, 555);
  // The last argument false means that this folder gives up the id, which settles the question in
  // favour of the other one.
  auto fresh = resolve(c, "/a/twin.qorproject", kId, IdentityState::Conflict, false);
  ASSERT_TRUE(fresh);
  Reservation r = reservation(*fresh);
  EXPECT_TRUE(r.installed);
  EXPECT_TRUE(doc().ids.at(kId).verified);  // the other place is now trusted
  EXPECT_TRUE(doc().ids.at(r.new_id).pending);
  EXPECT_EQ(finish(c, r, Written{}).copied_from, kId);
}

TEST_F(IdentityTest, AReIdentificationWhoseCommitNeverReachedThePackageIsReapplied) {
  register_original();
  probe.put("/a/dup.qorproject", 10, 300);
  auto c = ctx();
  Reservation r = reservation(open(c, "/a/dup.qorproject", kId, true));
  (void)finish(c, r, Written{});  // the registry says so, but the package kept the old id
  Reservation again = reservation(open(c, "/a/dup.qorproject", kId, true));
  // The registry has a settled entry for inode 300 under new-id-1 while the folder still says kId.
  // That id is taken up again, so minting a second one for the same folder is avoided.
  EXPECT_EQ(again.new_id, r.new_id);
  EXPECT_TRUE(again.adopted);
  EXPECT_EQ(again.why, Why::FallbackReapplied);
  // Even without write access the folder is known by the id the registry settled on, not by the
  // one found in it.
  Identity ro = ident(open(c, "/a/dup.qorproject", kId, false));
  EXPECT_EQ(ro.id, r.new_id);
  EXPECT_EQ(ro.copied_from, kId);
}

TEST_F(IdentityTest, ABusyRegistryAndAStaleDocument) {
  register_original();
  {
    // Holds the registry lock until the end of this block, so each call below runs into the 50 ms
    // timeout.
    auto other = reg.lock_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(other);
    probe.put("/a/dup.qorproject", 10, 300);
    probe.put("/a/new.qorproject", 10, 301, "fresh");
    auto c = ctx();
    EXPECT_EQ(ident(open(c, "/a/dup.qorproject", kId, true)), Identity::busy(kId));
    EXPECT_TRUE(Identity::busy(kId).retryable);
    // A registration that cannot get the lock does not answer busy as open() and resolve() do: it
    // returns the id as unverified, with the failed write as the reason.
    EXPECT_EQ(register_(c, "/a/new.qorproject", "fresh"), Identity::plain("fresh", IdentityState::Unverified, Why::RegistryWriteFailed));
    EXPECT_EQ(ident(*resolve(c, "/a/dup.qorproject", kId, IdentityState::Conflict, true)), Identity::busy(kId));
  }
  // Another engine changes the registry between every decision and its lock.
  auto c = ctx();
  // Reinstalls the document unchanged, which is enough to make a decision based on the earlier
  // read stale. The lock is tried without waiting, so the hook does nothing when it runs while the
  // lock is already held.
  probe.on_folder = [&] {
    auto h = reg.lock_for(std::chrono::milliseconds(0));
    if (h) (void)h->install(*h->read());
  };
  EXPECT_EQ(ident(open(c, "/a/dup.qorproject", kId, true)), Identity::busy(kId));
  // Each attempt decides, takes the lock, finds the document changed and starts again; after the
  // third the answer is busy instead of a decision made on old data.
  EXPECT_EQ(c.attempts, 3);
  EXPECT_GE(c.locks_taken, 3u);
  // With the interference gone the same call and context succeed, so busy left nothing behind that
  // blocks a retry.
  probe.on_folder = {};
  EXPECT_EQ(reservation(open(c, "/a/dup.qorproject", kId, true)).why, Why::Copy);
}

// Registering has no way to hand back a reservation, so an id owned by another folder comes back
// as a conflict naming that folder, and the counter shows that no id was made.
TEST_F(IdentityTest, RegisterNeverMints) {
  register_original();
  probe.put("/a/dup.qorproject", 10, 300);
  auto c = ctx();
  Identity i = register_(c, "/a/dup.qorproject", kId);
  EXPECT_EQ(i.state, IdentityState::Conflict);
  EXPECT_EQ(i.other_path, fs::path("/a/song.qorproject"));
  EXPECT_EQ(minted, 0);
  probe.put("/a/fresh.qorproject", 10, 400, "fresh-id");
  EXPECT_EQ(register_(c, "/a/fresh.qorproject", "fresh-id"), Identity::ok("fresh-id"));
}

TEST(IdentityNames, WhyAndStateWords) {
  EXPECT_EQ(Why(Why::ReadOnly).name(), "readOnly");
  EXPECT_EQ(Why(Why::NoRegistry).name(), "noRegistry");
  EXPECT_EQ(state_name(IdentityState::Conflict), "conflict");
  // These reasons survive the trip to their stored word and back. readOnly, below, has a word for
  // output but is refused when read back.
  for (auto w : {Why::Copy, Why::VolumeAmbiguous, Why::FallbackReapplied, Why::OriginalUnreachable})
    EXPECT_EQ(Why::from_name(Why(w).name()), Why(w));
  EXPECT_EQ(Why::from_name("readOnly"), std::nullopt);
  EXPECT_EQ(Identity::unregistered("x"), Identity::plain("x", IdentityState::Unverified, Why::NoRegistry));
}

}  // namespace
}  // namespace qor_package
