// The record owner thread through its client: scans, probes' marks and
// verdicts, the repairs at taking the lock, and the reader's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "qor_engine_core/plugins/scan_record/mark.hpp"
#include "qor_engine_core/plugins/scan_record/owner.hpp"
#include "scan_fixture.hpp"

namespace scan_owner_test {

using namespace qor_engine_core::scan_record;
using namespace scan_fixture;
using owner::Decision;
using qor_bridge::codec::Scan;
using record::Family;

// Snapshots arrive from the owner's thread while the test reads, hence the mutex and the copy
// returned by last(). last() needs at least one snapshot, since back() on an empty vector is
// undefined. Reading all directly is for after stop(), when no more are added.
struct Published {
  std::mutex m;
  std::vector<index::MachineSnapshot> all;
  index::MachineSnapshot last() {
    std::lock_guard l(m);
    return all.back();
  }
};

// One record folder and what its owner publishes. d is built from f, so f comes first. The publish
// callback holds this, so a Record has to outlive the handles it spawned; tests declare it before
// them, and destruction runs the other way round.
struct Record {
  Folder f;
  dir::ScanRecordDir d{f.path / "qor-core"};
  Published pub;
  Record() { std::filesystem::create_directories(d.path); }
  owner::OwnerHandle spawn() { return spawn_in(owner::DirOrText{d}); }
  owner::OwnerHandle spawn_in(owner::DirOrText where) {
    auto h = owner::OwnerHandle::spawn(
        std::move(where), qor_package::io::Io{},
        [this](index::MachineSnapshot s) {
          std::lock_guard l(pub.m);
          pub.all.push_back(std::move(s));
        },
        1, std::nullopt);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  void write(Family fam, const record::Entries& e) {
    put(d.path / record::file_name(fam), *record::encode_family(fam, e, 1));
  }
  // Bytes that do not decode fail the test and give an empty map, so the caller's remaining checks
  // still run.
  record::Entries read(Family fam) {
    auto dec = record::decode_family(fam, get(d.path / record::file_name(fam)), 1);
    EXPECT_TRUE(std::holds_alternative<record::Decoded>(dec));
    return std::holds_alternative<record::Decoded>(dec) ? std::get<record::Decoded>(dec).entries : record::Entries{};
  }
  bool has(std::string_view name) { return std::filesystem::exists(d.path / name); }
};

Scan vst3(std::string path) { return *Scan::make(qor_bridge::codec::ScanFormat::Vst3, std::move(path)); }

// The id has to be the one given to pending() for the same probe. The stamp is always 1, 1, 1, 1,
// so a later decide() with that stamp asks about an unchanged bundle.
record::Settlement settlement_for(const Scan& s, std::string id, Verdict v) {
  record::Settlement out;
  out.path = s.path;
  out.format = s.format;
  out.pending_id = std::move(id);
  out.outcome = std::move(v);
  out.stamp = Stamp{1, 1, 1, 1};
  out.digest = std::string(64, 'd');
  out.at = 3;
  return out;
}

TEST(RecordOwner, WithoutFolderEveryScanIsRefused) {
  Record r;
  // A text in place of the folder is the reason there is none, and it comes back at the end of the
  // refusal.
  auto h = r.spawn_in(owner::DirOrText{std::string("NoHome")});
  auto c = h.client();
  auto refused = c.begin_scan_for(std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "no plugin scan record directory: NoHome");
  // stop() comes before pub.all is read without its mutex. Even with no folder one snapshot is
  // published, at the starting generation, with both families absent.
  h.stop();
  ASSERT_EQ(r.pub.all.size(), 1u);
  EXPECT_EQ(r.pub.all[0].generation, 1u);
  EXPECT_TRUE(std::holds_alternative<index::AbsentState>(r.pub.all[0].vst3));
  EXPECT_TRUE(std::holds_alternative<index::AbsentState>(r.pub.all[0].au));
  // The owner gone: the fixed answers.
  EXPECT_EQ(c.decide(vst3("/p/A.vst3"), false, {}), Decision::Struck);
  // A client outlives its owner and still gets an answer to each call. Struck, given for a bundle
  // nothing was recorded about, is an answer that does not call for a probe.
  EXPECT_EQ(c.begin_scan_for(std::nullopt)->message(),
            "the plugin scan record cannot be written: the scan record's owner thread has stopped");
  EXPECT_FALSE(c.quiesce());
}

TEST(RecordOwner, ProbeMarkVerdictAndDecisions) {
  Record r;
  auto h = r.spawn();
  auto c = h.client();
  const auto a = vst3("/p/A.vst3");
  EXPECT_EQ(c.decide(a, false, {}), Decision::NoEntry);
  // begin_scan_for and pending return an error or nothing, so ASSERT_FALSE here means success. The
  // order is begin the scan, write the mark, settle it with the same id.
  ASSERT_FALSE(c.begin_scan_for(std::string(64, 'c')));
  const auto id = mark::mint_id();
  ASSERT_FALSE(c.pending(a, id));
  auto m = mark::Mark::decode(get(r.d.path / "plugin-scan.pending.json"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, id);
  auto settled = c.settle(settlement_for(a, id, crashed_verdict()));
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, owner::Settled::Recorded);
  // The mark goes once the verdict is in the record. A mark still on disk therefore stands for a
  // probe whose end was not recorded.
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  auto entries = r.read(Family::Vst3);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(a.path).strikes, 1u);
  EXPECT_EQ(entries.at(a.path).lastPendingId, id);
  // The stamp equals the recorded one, so the bundle has not changed and its strike holds. The
  // force flag in the next call overrides the strike.
  EXPECT_EQ(c.decide(a, false, Stamp{1, 1, 1, 1}), Decision::Struck);
  EXPECT_EQ(c.decide(a, true, Stamp{1, 1, 1, 1}), Decision::Forced);
  // An end that is no verdict removes the mark and changes nothing.
  const auto b = vst3("/p/B.vst3");
  const std::string ok_id = mark::mint_id();
  ASSERT_FALSE(c.pending(b, ok_id));
  EXPECT_EQ(c.settle(settlement_for(b, ok_id, ok_verdict({}))), owner::Settled::Recorded);
  record::Settlement engine_side = settlement_for(b, mark::mint_id(), ok_verdict({}));
  engine_side.outcome = record::EngineSide{"no child"};
  ASSERT_FALSE(c.pending(b, engine_side.pending_id));
  EXPECT_EQ(c.settle(engine_side), owner::Settled::NotRecorded);
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  // A and the first probe of B make two entries. The second probe of B ended on the engine's side
  // and left no trace in the record.
  EXPECT_EQ(r.read(Family::Vst3).size(), 2u);
  // end_scan returns the generation it published, so a caller can tell when a snapshot includes
  // its scan.
  const auto gen = c.end_scan();
  EXPECT_EQ(r.pub.last().generation, gen);
  const auto* ix = r.pub.last().current();
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->blacklist(), std::vector<std::string>{a.path});
}

TEST(RecordOwner, QuiesceWithdrawsTheMark) {
  Record r;
  auto h = r.spawn();
  auto c = h.client();
  ASSERT_FALSE(c.begin_scan_for(std::nullopt));
  const auto a = vst3("/p/A.vst3");
  ASSERT_FALSE(c.pending(a, mark::mint_id()));
  EXPECT_TRUE(c.quiesce());
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  // The first call had a mark to withdraw and said so; the second finds none. Neither false nor a
  // repeated call is an error.
  EXPECT_FALSE(c.quiesce());
  // After quiesce the owner still answers but takes neither new marks nor verdicts, whatever their
  // id. Otherwise a late probe could put back the mark just withdrawn.
  EXPECT_EQ(c.pending(a, mark::mint_id()), "the core is stopping: no new probe");
  EXPECT_EQ(c.settle(settlement_for(a, "x", crashed_verdict())).error(),
            "the core is stopping: the probe's mark was withdrawn, no verdict");
}

TEST(RecordOwner, MarksLeftBehindCountAsUnsettled) {
  Record r;
  const auto a = vst3("/p/A.vst3");
  const std::string first = mark::mint_id(), second = mark::mint_id();
  // Written by hand to look like the work of a core that ended in the middle of a probe.
  put(r.d.path / "plugin-scan.pending.json", mark::Mark::make(a, first, 1).encode());
  // The repair runs when the owner takes the lock, and stop() waits for it, so the files can be
  // read straight afterwards.
  r.spawn().stop();
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  auto e = r.read(Family::Vst3).at(a.path);
  EXPECT_EQ(e.unsettled, 1u);
  EXPECT_EQ(e.probe.level, 1u);
  // The entry was made from the mark alone. A mark carries no stamp, so the entry's stays at its
  // default.
  EXPECT_EQ(e.stamp, Stamp{});
  // The same mark again (a crash between the record write and the removal) is not counted twice.
  put(r.d.path / "plugin-scan.pending.json", mark::Mark::make(a, first, 1).encode());
  r.spawn().stop();
  EXPECT_EQ(r.read(Family::Vst3).at(a.path).unsettled, 1u);
  put(r.d.path / "plugin-scan.pending.json", mark::Mark::make(a, second, 1).encode());
  auto h = r.spawn();
  // The second mark has another id, so it counts as a second unfinished probe. 1 becomes 2, and at
  // 2 the bundle is no longer probed without force.
  EXPECT_EQ(h.client().decide(a, false, {}), Decision::Unsettled);
  h.stop();
  EXPECT_EQ(r.read(Family::Vst3).at(a.path).unsettled, 2u);
  // A mark that cannot be read is removed.
  put(r.d.path / "plugin-scan.pending.json", mark::Mark::make(a, second, 1).encode() + " ");
  r.spawn().stop();
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  // The extra space makes the mark undecodable. Its removal adds nothing, so the count stays at 2.
  EXPECT_EQ(r.read(Family::Vst3).at(a.path).unsettled, 2u);
}

TEST(RecordOwner, MarkWaitsBehindACorruptRecord) {
  Record r;
  const auto a = vst3("/p/A.vst3");
  // With the record unreadable there is nowhere to count the mark, so the owner leaves both files
  // alone until a scan begins.
  put(r.d.path / "plugin-scan.json", "{ broken");
  put(r.d.path / "plugin-scan.pending.json", mark::Mark::make(a, mark::mint_id(), 1).encode());
  auto h = r.spawn();
  auto c = h.client();
  // Also serves as a wait: an answer means the owner has finished its start-up, so the checks of
  // the files that follow do not race with it.
  EXPECT_EQ(c.decide(a, false, {}), Decision::NoEntry);
  EXPECT_TRUE(r.has("plugin-scan.pending.json"));
  EXPECT_TRUE(std::holds_alternative<index::Unreadable>(r.pub.last().vst3));
  ASSERT_FALSE(c.begin_scan_for(std::nullopt));
  // Beginning a scan moves the corrupt file aside with its bytes intact, starts a fresh record,
  // and only then counts the waiting mark in it.
  EXPECT_EQ(get(r.d.path / "plugin-scan.corrupt.json"), "{ broken");
  EXPECT_FALSE(r.has("plugin-scan.pending.json"));
  EXPECT_EQ(r.read(Family::Vst3).at(a.path).unsettled, 1u);
}

TEST(RecordOwner, AuEntriesMoveToTheirOwnFile) {
  Record r;
  auto au1 = ok_entry("/p/X.component", {});
  au1.strikes = 2;
  auto au2 = ok_entry("/p/Y.component", {});
  au2.unsettled = 1;
  r.write(Family::Vst3, entries_of({ok_entry("/p/A.vst3"), au1, au2}));
  r.write(Family::Au, entries_of({ok_entry("/p/Y.component", {})}));
  r.spawn().stop();
  EXPECT_EQ(r.read(Family::Vst3).size(), 1u);
  auto au = r.read(Family::Au);
  ASSERT_EQ(au.size(), 2u);
  // ok_entry gives a component level 2 and an ok verdict. The move sets the level to 1 and drops
  // the verdict but keeps the two strikes, so the bundle has to be probed again without losing its
  // history.
  EXPECT_EQ(au.at("/p/X.component").probe.level, 1u);
  EXPECT_EQ(au.at("/p/X.component").strikes, 2u);
  EXPECT_FALSE(au.at("/p/X.component").result);
  EXPECT_EQ(au.at("/p/Y.component").unsettled, 0u);  // the AU file's copy kept
}

TEST(RecordOwner, BlacklistPruneAndAuRecord) {
  Record r;
  auto struck = ok_entry("/root/A.vst3");
  struck.strikes = 1;
  auto unsettled = ok_entry("/root/B.vst3");
  unsettled.unsettled = 1;
  r.write(Family::Vst3, entries_of({struck, unsettled, ok_entry("/root/C.vst3"), ok_entry("/top/R.vst3"),
                                    ok_entry("/other/D.vst3")}));
  auto h = r.spawn();
  auto c = h.client();
  // No scan is begun in this test. The same call is refused here and succeeds at the end, after
  // clear_blacklist and prune have written through this owner.
  EXPECT_EQ(c.ensure_au_record().error(), "no scan was begun on this owner (read-only, newer or corrupt)");
  // A counts for its strike and B for its single unsettled probe, although one alone would not
  // have put B on the blacklist.
  EXPECT_EQ(c.clear_blacklist(), 2u);
  auto entries = r.read(Family::Vst3);
  EXPECT_EQ(entries.at("/root/A.vst3").strikes, 0u);
  EXPECT_EQ(entries.at("/root/B.vst3").stamp, Stamp{});
  // A's bundle still has the stamp it was recorded with. It is Stale because clearing also reset
  // the recorded stamp, so the next scan probes it again. C, not cleared, is Fresh with the same
  // stamp.
  EXPECT_EQ(c.decide(vst3("/root/A.vst3"), false, Stamp{10, 2, 30, 40}), Decision::Stale);
  EXPECT_EQ(c.decide(vst3("/root/C.vst3"), false, Stamp{10, 2, 30, 40}), Decision::Fresh);
  // The first list holds the places searched, the second the bundles found. A and B lie under
  // /root and were not found, so they go. C was found, and D lies outside both places. R is itself
  // one of the places, not something beneath one, and stays.
  EXPECT_EQ(c.prune({"/root", "/top/R.vst3"}, {"/root/C.vst3"}), 2u);
  entries = r.read(Family::Vst3);
  EXPECT_FALSE(entries.contains("/root/A.vst3"));
  EXPECT_TRUE(entries.contains("/root/C.vst3"));
  EXPECT_TRUE(entries.contains("/top/R.vst3"));
  EXPECT_TRUE(entries.contains("/other/D.vst3"));
  // true means the empty AU file was created, false that it was already there; neither is a
  // failure.
  EXPECT_EQ(c.ensure_au_record(), true);
  EXPECT_EQ(c.ensure_au_record(), false);
  EXPECT_TRUE(r.read(Family::Au).empty());
}

TEST(RecordOwner, ReaderWritesNothing) {
  Record r;
  r.write(Family::Vst3, entries_of({ok_entry("/p/A.vst3")}));
  auto writer = r.spawn();
  // The owner takes the lock on its own thread: one answered question shows
  // it has, so that the second owner cannot take it first.
  (void)writer.client().decide(vst3("/p/A.vst3"), false, {});
  // Declared before the reader, whose callback refers to it, so that it is destroyed after it.
  Published second;
  auto reader = owner::OwnerHandle::spawn(
      owner::DirOrText{r.d}, qor_package::io::Io{},
      [&](index::MachineSnapshot s) {
        std::lock_guard l(second.m);
        second.all.push_back(std::move(s));
      },
      1, std::nullopt);
  ASSERT_TRUE(reader);
  auto refused = reader->client().begin_scan_for(std::nullopt);
  ASSERT_TRUE(refused);
  // Both owners run in this process, so the pid in the message is our own.
  EXPECT_EQ(refused->message(),
            fmt::format("another qor-core (pid {}) owns the plugin scan record; this core is read-only for it",
                        ::getpid()));
  // Without the lock the reader still loads and publishes the index; it just may not write.
  EXPECT_NE(second.last().current(), nullptr);
  // A choice made on the reader is kept for when it becomes the writer.
  EXPECT_TRUE(reader->choice_sender().choice_made(Format::Vst3, "000102030405060708090a0b0c0d0e0f", "/p/A.vst3"));
  (void)reader->client().end_scan();
  // The end_scan answered above shows that the reader has gone past the choice, so the missing
  // file is not a matter of timing.
  EXPECT_FALSE(r.has("plugin-choices.json"));
  writer.stop();
  // Stopping the writer released the lock. Beginning a scan tries for it again, so the same reader
  // becomes the writer without a restart.
  EXPECT_FALSE(reader->client().begin_scan_for(std::nullopt));
  (void)reader->client().end_scan();
  reader->stop();
  // Read after stop(), when the pending choice has been written. It was made while the other owner
  // held the lock.
  auto c = choices::MachineChoices::decode(get(r.d.path / "plugin-choices.json"));
  ASSERT_TRUE(std::holds_alternative<choices::MachineChoices>(c));
  EXPECT_EQ(std::get<choices::MachineChoices>(c).last_resolved(Format::Vst3, "000102030405060708090a0b0c0d0e0f"),
            "/p/A.vst3");
}

}  // namespace scan_owner_test
