// What the graph control keeps for diagnostics and for the memory the
// realtime side touches: plan records of every publication, publication
// timings by phase, the realtime object's tables from the realtime arena,
// and the arena's wiring retries on quiet ticks at most once a second.

#include <chrono>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::EngineOptions;
using control::kAtOnce;
using control::PlanRecord;
using control::Published;

const PlanRecord::RetiringNode* rc_retiring(const PlanRecord& r, const desc::NodeId& id) {
  for (const auto& n : r.retiring)
    if (n.id == id) return &n;
  return nullptr;
}

TEST(PlanRecords, EveryPublicationKeepsItsDueValuesInstallsRetireesAndTheMapItLeaves) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.db = -6.0}));
  EXPECT_EQ(h.ctl->plan_records(), nullptr);  // off unless switched on
  h.ctl->set_plan_records(true);
  h.block(64);
  h.ctl->tick();

  ASSERT_TRUE(h.ctl->replace_model(strip_parts({.meter = true, .db = -6.0}), kAtOnce));
  h.block(64);
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->replace_model(strip_parts({.db = -6.0}), 5000));
  ASSERT_NE(h.ctl->plan_records(), nullptr);
  const auto& records = *h.ctl->plan_records();
  ASSERT_EQ(records.size(), 2u);

  const PlanRecord& add = records[0];
  EXPECT_EQ(add.plan, 2u);
  EXPECT_EQ(add.due, kAtOnce);
  EXPECT_EQ(add.reason, control::DiffReason::Incremental);
  ASSERT_EQ(add.installs.size(), 1u);  // the meter is the one new state
  EXPECT_EQ(add.installs[0].kind, compile::SigKind::Meter);
  EXPECT_TRUE(add.retire.empty());
  EXPECT_TRUE(add.retiring.empty());
  // The map the plan leaves holds the fader and the meter, in key order.
  std::vector<desc::NodeId> keys;
  for (const auto& [k, e] : add.map) keys.push_back(k.node);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), N(11)), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), N(10)), keys.end());
  const auto slot = h.ctl->slot_of({N(10), 0});
  ASSERT_TRUE(slot);
  ASSERT_LT(*slot, add.values.size());
  EXPECT_EQ(add.values[*slot], -6.0);

  const PlanRecord& drop = records[1];
  EXPECT_EQ(drop.plan, 3u);
  EXPECT_EQ(drop.due, 5000u);
  EXPECT_TRUE(drop.installs.empty());
  // The meter's op fades out under this plan: its state stays until the record expires.
  EXPECT_TRUE(drop.retire.empty());
  const auto* meter = rc_retiring(drop, N(11));
  ASSERT_NE(meter, nullptr);
  EXPECT_FALSE(meter->due);  // no due before the plan that fades it out is adopted
  EXPECT_EQ(meter->edges.size(), 2u);
  // The free slots offered to the next compile, and no install left cached.
  EXPECT_EQ(drop.free_slots.size(), h.ctl->free_slots());
  EXPECT_TRUE(drop.cached.empty());

  const std::string text = drop.to_text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "plan 3 due 5000");
  EXPECT_NE(text.find("\nretiring " + desc::to_text(N(11)) + "@none["), std::string::npos) << text;
  EXPECT_NE(text.find("\nreason 0\n"), std::string::npos) << text;

  EXPECT_EQ(h.ctl->take_plan_records().size(), 2u);
  EXPECT_TRUE(h.ctl->plan_records()->empty());
  h.ctl->set_plan_records(false);
  EXPECT_EQ(h.ctl->plan_records(), nullptr);
}

TEST(PlanRecords, AStagingPlanIsRecordedWithTheInstallsItHeldBack) {
  auto o = EngineOptions::make(512, 48000);
  o.max_new_states = 2;
  Harness h(o);
  h.ctl->set_plan_records(true);
  h.block(64);
  h.ctl->tick();
  auto r = h.ctl->replace_model(wide_faders(5), kAtOnce);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, Published::Kind::Staged);
  const auto& records = *h.ctl->plan_records();
  ASSERT_EQ(records.size(), 1u);
  const PlanRecord& staging = records[0];
  EXPECT_TRUE(staging.figures.staging);
  EXPECT_EQ(staging.installs.size(), 2u);
  EXPECT_EQ(staging.cached.size(), 3u);  // the other three faders wait in the cache
  EXPECT_TRUE(std::is_sorted(staging.cached.begin(), staging.cached.end()));
  // Key, mode, signature and slot: the later faders wait fresh in their own slots.
  for (std::size_t i = 0; i < staging.cached.size(); ++i) {
    const std::string key = schedule::to_text(schedule::StateKey::of_node(N(12 + i)));
    EXPECT_EQ(staging.cached[i].rfind(key + " Fresh Fader[0,0,0,0,0,0,0,0] ", 0), 0u) << staging.cached[i];
  }
}

TEST(PublishTiming, ATimedPublicationRecordsItsPhasesAndFindsItsScratchAhead) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.db = -6.0}));
  ASSERT_TRUE(h.ctl->replace_model(strip_parts({.meter = true, .db = -6.0}), kAtOnce));
  EXPECT_EQ(h.ctl->timed_publications(), 0u);  // off by default

  h.ctl->set_timing(true);
  h.block(64);
  h.ctl->tick();  // a quiet tick makes the plan's scratch ahead
  ASSERT_TRUE(h.ctl->replace_model(strip_parts({.db = -6.0}), kAtOnce));
  EXPECT_EQ(h.ctl->timed_publications(), 1u);
  const control::PublishTiming& t = h.ctl->last_timing();
  EXPECT_GT(t.total_ns, 0u);
  EXPECT_GT(t.compile_ns, 0u);
  EXPECT_EQ(t.compile_ns + t.publish_ns, t.total_ns);
  std::uint64_t phases = 0;
  for (std::uint64_t ns : t.phases.ns) phases += ns;
  EXPECT_GT(phases, 0u);  // an incremental compile, timed by phase
  EXPECT_LE(phases, t.compile_ns);
  // Block and stereo scratch were made ahead; the plan has no VCAs.
  EXPECT_EQ(t.spare_hits, 2u);
  EXPECT_EQ(t.spare_misses, 0u);
  EXPECT_EQ(t.staged, 0u);
}

TEST(RealtimeTables, ALiveGraphTakesItsTablesFromTheArenaAndAnOfflineOneFromTheHeap) {
  auto& arena = qor_ffi::arena::RtArena::global();
  arena.init();
  const std::uint64_t table = 8192 * sizeof(void*);
  for (const bool offline : {false, true}) {
    auto o = EngineOptions::make(512, 48000);
    o.offline = offline;
    const auto before = arena.stats();
    Harness h(o);
    h.block(64);
    const auto during = arena.stats();
    if (offline) {
      EXPECT_GE(during.heap_bytes, before.heap_bytes + table);
      EXPECT_EQ(h.ctl->stats().tables_unwired, 0u);
    } else {
      EXPECT_GE(during.live_bytes, before.live_bytes + table);
      EXPECT_EQ(during.heap_bytes, before.heap_bytes);
      EXPECT_LE(h.ctl->stats().tables_unwired, 3u);
    }
    h.ctl.reset();
    h.cell.reset();
    const auto after = arena.stats();
    EXPECT_EQ(after.heap_bytes, before.heap_bytes) << offline;
    EXPECT_EQ(after.live_bytes, before.live_bytes) << offline;
  }
}

TEST(RealtimeTables, AStateTableWhoseSizeOverflowsStopsTheProgram) {
  auto o = EngineOptions::make(512, 48000);
  o.state_slots = std::uint64_t{1} << 62;
  EXPECT_DEATH((void)control::Control::create(o, chain()), "ArenaSlice size overflows");
}

TEST(RealtimeTables, QuietTicksRetryWiringAtMostOnceASecond) {
  using Clock = std::chrono::steady_clock;
  // Each "at most once" is checked only when the ticks came within the
  // second, so that a stalled test thread cannot fail it.
  const auto within_second = [](Clock::time_point since) { return Clock::now() - since < std::chrono::milliseconds(900); };
  const auto made = Clock::now();
  Harness h;
  h.block(64);
  h.ctl->tick();
  h.ctl->tick();
  if (within_second(made)) {
    EXPECT_EQ(h.ctl->stats().wiring_retries, 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  h.ctl->tick();
  const auto retried = Clock::now();
  ASSERT_EQ(h.ctl->stats().wiring_retries, 1u);
  h.ctl->tick();
  // A stopped device's ticks grow and retry the same way.
  h.ctl->device_stopped();
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->holds_realtime());
  if (within_second(retried)) {
    EXPECT_EQ(h.ctl->stats().wiring_retries, 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  h.ctl->tick();
  EXPECT_GE(h.ctl->stats().wiring_retries, 2u);
}

}  // namespace
}  // namespace qor_graph::test
