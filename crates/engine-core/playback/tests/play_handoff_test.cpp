// The playback owner with a cued arrangement: the live chains' handoff
// between the decks and the arrangement (result codes, owed plugin states,
// receipts, the gate deadline), the composed graph's gates and latencies,
// the replaced document's fade, and the arrangement and render-job holds.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qor_compile/ids.hpp"
#include "one_scene_doc.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_json/write.hpp"

namespace handoff_test {
namespace {

namespace play = qor_engine_core::play;
namespace desc = qor_graph::desc;
namespace ids = qor_compile::ids;
using namespace std::chrono_literals;

// Polls about every 10 ms, some 3 s in all by default, and asks once more after the last sleep.
// `ready` may do work of its own: several tests tick the owner inside it, so it runs an unknown
// number of times.
template <class F>
bool settle(F&& ready, int tries = 300) {
  for (int i = 0; i < tries; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// A block of 512 frames at 48 kHz lasts about 10.7 ms; the deadline bounds further down are worked
// out from that.
play::AudioConfig dummy_config(std::uint64_t compose_setting = 0) {
  play::AudioConfig c;
  c.device = play::DeviceChoice{play::DeviceChoice::Dummy{}};
  c.dummy_block_frames = 512;
  c.dummy_rate_hz = 48000;
  c.compose_setting = compose_setting;
  return c;
}

using play_docs::one_scene_doc;

// A missing node gives nullopt, a node without parameters gives 0. So `EXPECT_FALSE` on a gate
// says that the graph has no such gate, while a closed gate compares equal to 0.0.
std::optional<double> param(const play::Play& p, desc::Uuid u, std::uint16_t role) {
  const auto* n = p.graph().model().node(u, desc::Role{role});
  if (!n) return std::nullopt;
  return n->params.empty() ? 0.0 : n->params[0];
}
std::optional<double> deck_gate(const play::Play& p) { return param(p, ids::kLiveMute, 38); }
std::optional<double> arr_gate(const play::Play& p) { return param(p, ids::kArrangement, 38); }

// Each entry depends only on its index, so `owing(32)` equals the first 32 entries of `owing(40)`.
// The fields are chain, generation and slot, in that order.
std::vector<play::WriteBack> owing(std::size_t n) {
  std::vector<play::WriteBack> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(play::WriteBack{100 + i, 7, static_cast<std::uint32_t>(i % 3)});
  return out;
}

class PlayHandoff : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }
  // The previous owner is destroyed before the next one starts, so there are never two at once. A
  // test calls this again when it needs another compose setting.
  void start(std::uint64_t compose_setting) {
    owner.reset();
    auto p = play::Play::start(dummy_config(compose_setting), {});
    ASSERT_TRUE(p) << p.error();
    owner = std::move(*p);
    doc = one_scene_doc();
    ASSERT_EQ(owner->recompile(doc), play::Outcome::Published);
  }
  // Takes the notices that cueing may have left, so that a later check sees only those of its own
  // steps.
  void cue() {
    ASSERT_EQ(owner->cue_arrangement(play::ArrCue{}, doc), play::Outcome::Published);
    (void)owner->take_notices();
  }
  /// An open handoff completes: at once on a stopped device, after three blocks on a running one.
  void complete() {
    // Without this check a handoff that never began would pass as completed, because the wait
    // below looks only for a closed one.
    ASSERT_TRUE(owner->handoff().open());
    ASSERT_TRUE(settle([&] {
      owner->handoff_tick();
      return !owner->handoff().open();
    }));
  }

  std::unique_ptr<play::Play> owner;
  play::Doc doc;
};

TEST_F(PlayHandoff, ResultCodesFollowTheOwnerTheOpenHandoffAndTheGates) {
  // Without a cued arrangement the graph has no gates.
  EXPECT_EQ(owner->arrangement_play(), 2);
  // A call answered with 0 or 1 stores none of the states passed to it; only one that begins a
  // hand-back fills the owed list.
  EXPECT_EQ(owner->hand_back_owing({0}, owing(2)), 0) << "the decks already own";
  EXPECT_TRUE(owner->owed().empty());
  cue();
  // Cueing alone moves nothing: the decks' gate stays open and the arrangement's closed until a
  // handoff completes.
  EXPECT_EQ(deck_gate(*owner), 1.0);
  EXPECT_EQ(arr_gate(*owner), 0.0);
  EXPECT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  EXPECT_EQ(owner->arrangement_play(), 1) << "a handoff is open";
  EXPECT_EQ(owner->hand_back_owing({0}, owing(3)), 1);
  EXPECT_TRUE(owner->owed().empty()) << "a refused hand-back owes nothing";
  complete();
  EXPECT_EQ(owner->handoff().owner(), 1);
  EXPECT_EQ(owner->arrangement_play(), 0) << "the arrangement already owns";
  // Of the 40 states passed, the list keeps the first `kOwedMax`, 32, and the hand-back begins all
  // the same.
  EXPECT_EQ(owner->hand_back_owing({0}, owing(40)), play::kHandoffBegun);
  const auto first = owing(play::kOwedMax);
  EXPECT_EQ(owner->owed(), first) << "the first 32 of 40";
  EXPECT_EQ(owner->arrangement_play(), 1) << "while a hand-back is open";
  EXPECT_EQ(owner->owed(), first);
}

TEST_F(PlayHandoff, TheGatesCloseAtTheBeginAndOpenForTheNewOwnerOnCompletion) {
  cue();
  owner->deck_play(0);
  // The deck's clock goes on counting as running with the device stopped, and a stopped device
  // lets the handoff complete without waiting for blocks.
  owner->stop_device();
  ASSERT_TRUE(owner->clock_running(0));
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  EXPECT_FALSE(owner->clock_running(0)) << "the decks' clocks stop at once";
  EXPECT_EQ(deck_gate(*owner), 0.0);
  EXPECT_EQ(arr_gate(*owner), 0.0);
  // A recompile while the handoff is open keeps both gates closed.
  const auto edited = one_scene_doc(100);
  EXPECT_LE(owner->recompile(edited), play::Outcome::Published);
  EXPECT_EQ(deck_gate(*owner), 0.0);
  EXPECT_EQ(arr_gate(*owner), 0.0);
  complete();
  EXPECT_EQ(arr_gate(*owner), 1.0);
  EXPECT_EQ(deck_gate(*owner), 0.0);
  EXPECT_TRUE(owner->clock_running(2)) << "the arrangement's clock starts on completion";
  EXPECT_TRUE(owner->device_started() || owner->start_pending()) << "a running clock brings the device up";
  // The same recompile again changes no gate.
  EXPECT_EQ(owner->recompile(edited), play::Outcome::Unchanged);
}

TEST_F(PlayHandoff, AClockStoppedWhileTheHandoffIsOpenDoesNotStartOnCompletion) {
  cue();
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  // Clock 2 is due to start when the handoff completes; stopping it before then takes it off that
  // list.
  owner->deck_stop(2);
  complete();
  EXPECT_FALSE(owner->clock_running(2));
  // A hand-back starts the clocks it was given, less those stopped meanwhile.
  ASSERT_EQ(owner->hand_back_owing({0, 1}, {}), play::kHandoffBegun);
  owner->deck_stop_and_reset(1);
  // Clock 0 was already given to the hand-back; adding it again is accepted and it starts as
  // before.
  EXPECT_TRUE(owner->handoff().add_start(0));
  complete();
  EXPECT_TRUE(owner->clock_running(0));
  EXPECT_FALSE(owner->clock_running(1));
  EXPECT_EQ(deck_gate(*owner), 1.0);
}

TEST_F(PlayHandoff, ACompletionStartsItsClocksOnlyOnceThePlanPublishedBeforeItIsInForce) {
  cue();
  owner->deck_play(0);
  // The rest of the test counts played blocks, so the device must be running with a plan and the
  // deck's clock in force first.
  ASSERT_TRUE(settle([&] {
    (void)owner->tick();
    return owner->device_started() && owner->graph().clock_in_force(0) && owner->graph().current_plan() != 0;
  }));
  // Both ways: to the arrangement (clock 2), and back to the decks (clock 0).
  struct Way {
    std::uint32_t clock;
    double tempo;
  };
  // Tempos 90 and 100 differ from each other and from the fixture's 120, so each recompile below
  // publishes a new plan.
  for (const Way& w : {Way{2, 90}, Way{0, 100}}) {
    const std::uint64_t block = owner->block_frames();
    // Read before the handoff begins, so that blocks played during the call count too. The wait
    // below ends more than four blocks past it, at 512 frames a block beyond 2048 frames, and a
    // completion needs three.
    const std::uint64_t begun = owner->graph().counters()->cursor.get();
    const std::uint8_t code = w.clock == 2 ? owner->arrangement_play() : owner->hand_back_owing({0}, {});
    ASSERT_EQ(code, play::kHandoffBegun) << w.clock;
    // Past the blocks the completion waits for, without a tick that would complete it.
    ASSERT_TRUE(settle([&] { return owner->graph().counters()->cursor.get() > begun + 4 * block; }));
    // A plan published just before the completion is not in force yet: the
    // clock must not run a block of the plan before it.
    ASSERT_EQ(owner->recompile(one_scene_doc(w.tempo)), play::Outcome::Published) << w.clock;
    // This is the plan in force, not the one just published. At the end the number must have
    // grown, which shows that the clock did not run on the old plan.
    const std::uint64_t before = owner->graph().current_plan();
    owner->handoff_tick();
    ASSERT_FALSE(owner->handoff().open()) << w.clock;
    // The completion closes the handoff but only notes the run as owed: the graph's record still
    // says stopped while `clock_running` already answers yes. A later tick starts the clock once
    // the new plan is in force.
    EXPECT_FALSE(owner->graph().clock_record(w.clock).running) << w.clock;
    EXPECT_TRUE(owner->run_owed(w.clock)) << w.clock;
    EXPECT_TRUE(owner->clock_running(w.clock)) << "the reads answer the clock as started";
    ASSERT_TRUE(settle([&] {
      (void)owner->tick();
      return owner->graph().clock_record(w.clock).running;
    })) << w.clock;
    EXPECT_GT(owner->graph().current_plan(), before) << w.clock;
    EXPECT_FALSE(owner->run_owed(w.clock));
  }
}

TEST_F(PlayHandoff, ABeginCancelsTheOwedRunOfAClockItStops) {
  cue();
  owner->deck_play(0);
  ASSERT_TRUE(settle([&] {
    (void)owner->tick();
    return owner->device_started() && owner->graph().clock_in_force(0) && owner->graph().current_plan() != 0;
  }));
  owner->deck_stop(0);
  // Publishing a plan and playing at once leaves the run owed, because the clock has to wait for
  // that plan.
  ASSERT_EQ(owner->recompile(one_scene_doc(90)), play::Outcome::Published);
  owner->deck_play(0);
  ASSERT_TRUE(owner->run_owed(0));
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  // An owed run left standing would let a later tick start the deck's clock while the arrangement
  // owns the chains.
  EXPECT_FALSE(owner->run_owed(0));
  EXPECT_FALSE(owner->clock_running(0));
  complete();
  (void)owner->tick();
  EXPECT_FALSE(owner->graph().clock_record(0).running) << "the decks' clock stays stopped under the arrangement";
}

TEST_F(PlayHandoff, ReceiptsSettleOwedStatesUpToTheirGeneration) {
  cue();
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  complete();
  // Chain 1 owes two generations, 5 and 9, for the same slot, so a receipt can settle one and
  // leave the other. The fields here are chain, generation, slot, but `state_receipt` takes chain,
  // slot, generation.
  const std::vector<play::WriteBack> owed{{1, 5, 0}, {1, 9, 0}, {1, 5, 1}, {2, 5, 0}};
  // The gate starts inside the call: bounds from either side of it hold
  // however long the call is kept off the core.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(owner->hand_back_owing({}, owed), play::kHandoffBegun);
  const auto began = std::chrono::steady_clock::now();
  // The steps build on each other, and `left` is the count after each one: 4, 3, 3, 2, 1. The
  // generation is not used when `drop` is set.
  struct Step {
    bool drop;
    std::uint64_t chain, gen;
    std::uint32_t slot;
    std::size_t left;
  };
  for (const Step& s : {Step{false, 1, 4, 0, 4},    // a lower generation settles nothing
                        Step{false, 1, 5, 0, 3},    // up to 5: the 9 of the same slot stays
                        Step{false, 3, 99, 0, 3},   // another chain
                        Step{true, 1, 0, 0, 2},     // dropped whatever its generation
                        Step{false, 1, 5, 1, 1}}) {
    if (s.drop)
      owner->drop_owed(s.chain, s.slot);
    else
      owner->state_receipt(s.chain, s.slot, s.gen);
    EXPECT_EQ(owner->owed().size(), s.left) << s.chain << "/" << s.slot << "/" << s.gen;
  }
  // Still waiting for the last receipt: the gate deadline allows for it.
  auto deadline = owner->gate_wait_deadline();
  ASSERT_TRUE(deadline);
  // With a receipt outstanding the wait fits 200 ms plus 3.5 blocks of about 10.7 ms, roughly 237
  // ms. The lower bound is measured from before the call and the upper one from after it.
  EXPECT_GE(*deadline - before, 230ms);
  EXPECT_LE(*deadline - began, 240ms);
  owner->state_receipt(2, 0, 5);
  EXPECT_TRUE(owner->owed().empty());
  // The deadline is asked for again because it depends on what is still owed: the last receipt
  // shortens it at once.
  deadline = owner->gate_wait_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - began, 101ms) << "no receipt to wait for: 100 ms (3.5 blocks are 37 ms)";
  complete();
  EXPECT_TRUE(owner->take_notices().empty()) << "the hand-back was not late";
  EXPECT_FALSE(owner->gate_wait_deadline());
}

TEST_F(PlayHandoff, ALateHandBackReportsWhatItStillOwed) {
  cue();
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  complete();
  (void)owner->take_notices();
  // The notice names the first owed state at its top level and lists all of them under "owed". A
  // hand-back that owes nothing gives no notice.
  struct Row {
    std::vector<play::WriteBack> owed;
    const char* notice;
  };
  for (const Row& r : {Row{{{11, 3, 2}, {12, 4, 0}},
                           R"({"chainKey":11,"flagged":true,"gen":3,"kind":"handbackStateLate","owed":)"
                           R"([{"chainKey":11,"gen":3,"slot":2},{"chainKey":12,"gen":4,"slot":0}],"slot":2})"},
                       Row{{}, nullptr}}) {
    // The limit is shortened so that the test need not wait out the usual one, and it is set
    // before the hand-back begins.
    owner->handoff().limit = 20ms;
    ASSERT_EQ(owner->hand_back_owing({}, r.owed), play::kHandoffBegun);
    if (!r.owed.empty()) {
      // This tick comes before the 20 ms are over and must leave the handoff open; the 25 ms sleep
      // then carries it past the limit, so the next ticks complete it without the receipts.
      owner->handoff_tick();
      EXPECT_TRUE(owner->handoff().open()) << "a receipt is awaited until the timeout";
      std::this_thread::sleep_for(25ms);
    }
    complete();
    // A hand-back that times out also clears its list, so nothing stays owed into the next round.
    EXPECT_TRUE(owner->owed().empty());
    const auto notices = owner->take_notices();
    if (r.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(qor_json::compact(notices[0]), r.notice);
      EXPECT_EQ(owner->handoff().timed_out, 1u);
    } else {
      EXPECT_TRUE(notices.empty());
    }
    // The arrangement has to own the chains again before the next row, since a hand-back is
    // answered with 0 while the decks own them.
    ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
    complete();
  }
}

TEST_F(PlayHandoff, UncueingGivesTheChainsBackToTheDecksAndDropsTheGates) {
  cue();
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  // Uncueing does not wait for the open handoff: it closes it and returns the decks as owner in
  // the same call.
  EXPECT_EQ(owner->uncue_arrangement(doc), play::Outcome::Published);
  EXPECT_FALSE(owner->handoff().open());
  EXPECT_EQ(owner->handoff().owner(), 0);
  EXPECT_EQ(owner->handoff().limit, 200ms);
  EXPECT_FALSE(deck_gate(*owner));
  EXPECT_EQ(owner->arrangement_play(), 2);
}

TEST_F(PlayHandoff, ConfiguredLatenciesAndTheArrangementLoopShapeTheComposedGraph) {
  // The setting packs two latencies in frames: the decks' in the upper 32 bits, here 480, and the
  // arrangement's in the lower 32, here 96.
  start(std::uint64_t{480} << 32 | 96);
  const desc::NodeId deck_delay{desc::Uuid{0, 0x57440000}, desc::Role{6}};
  const desc::NodeId output{ids::kMaster, qor_compile::role::kOutput};
  const auto& g = owner->graph().model();
  const auto* n = g.node(deck_delay.uuid, deck_delay.role);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::get<desc::kind::Latency>(n->kind).frames, 480u);
  for (const auto& e : g.edges)
    if (e.to == output) {
      EXPECT_EQ(e.from, deck_delay) << "only the delay feeds the output";
    }
  // The loop above would also pass with no edge into the output at all, so the delay's own edge is
  // looked for separately.
  EXPECT_NE(std::find(g.edges.begin(), g.edges.end(), desc::Edge{deck_delay, output, false}), g.edges.end());

  // With an arrangement cued only its own link is delayed.
  owner->set_arr_loop(std::pair<std::uint64_t, std::uint64_t>(96000, 480000));
  cue();
  // The cue composed another graph, so the model is read again here and the references taken above
  // are not used any more.
  const auto& c = owner->graph().model();
  EXPECT_EQ(c.node(deck_delay.uuid, deck_delay.role), nullptr);
  const auto* a = c.node(ids::kArrangement, desc::Role{6});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::get<desc::kind::Latency>(a->kind).frames, 96u);
  // The delay must sit between the arrangement's gate and the join. An edge left from the gate
  // straight to the join would mix in an undelayed copy.
  const desc::NodeId join{ids::kJoin, qor_compile::role::kSum};
  EXPECT_NE(std::find(c.edges.begin(), c.edges.end(), desc::Edge{{ids::kArrangement, desc::Role{6}}, join, false}),
            c.edges.end());
  EXPECT_EQ(std::find(c.edges.begin(), c.edges.end(), desc::Edge{{ids::kArrangement, desc::Role{38}}, join, false}),
            c.edges.end());
  EXPECT_EQ(c.clocks[2].loop_start, 96000u);
  EXPECT_EQ(c.clocks[2].loop_frames, 480000u);
}

TEST_F(PlayHandoff, AComposeFailureKeepsTheProjectPlayingAndIsToldOnce) {
  play::ArrCue bad;
  bad.plan.rate = 44100;  // the engine runs at 48 kHz
  (void)owner->take_notices();
  // The same bad cue is tried twice; the second failure is equal to the first and adds no notice.
  for (int i = 0; i < 2; ++i) {
    (void)owner->cue_arrangement(bad, doc);
    const auto notices = owner->take_notices();
    if (i == 0) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(qor_json::compact(notices[0]),
                R"x({"errorCode":"ARRANGEMENT","kind":"compileFailed","why":"Lower(RateMismatch { plan: 44100, device: 48000.0 })"})x");
    } else {
      EXPECT_TRUE(notices.empty()) << "the same failure again";
    }
  }
  // No gate means that nothing of the failed arrangement got into the graph, and the output node
  // shows that the project's own graph is still there.
  EXPECT_FALSE(deck_gate(*owner));
  EXPECT_NE(owner->graph().model().node(ids::kMaster, qor_compile::role::kOutput), nullptr);
}

TEST_F(PlayHandoff, AReplacedDocumentFadesOutThenStopsTheDeviceWithEveryClockAtZero) {
  cue();
  owner->deck_play(0);
  // The deck has to be well past frame 4096, eight blocks, or the check for position 0 at the end
  // would prove nothing.
  ASSERT_TRUE(settle([&] {
    (void)owner->tick();
    return owner->device_started() && owner->graph().counters()->clocks[0].read_position().position > 4096;
  }));
  // A handoff is left open on purpose: replacing the document has to close it and return the
  // chains to the decks, besides dropping the cue.
  ASSERT_EQ(owner->arrangement_play(), play::kHandoffBegun);
  owner->document_replaced();
  EXPECT_FALSE(owner->cue());
  EXPECT_FALSE(owner->handoff().open());
  EXPECT_EQ(owner->handoff().owner(), 0);
  EXPECT_TRUE(owner->fade_in_progress());
  EXPECT_TRUE(owner->device_started()) << "the old document fades out first";
  // The fade ends when the output reports it faded or at its own cap; how
  // soon the ticks here see that is the scheduler's, so only settle bounds it.
  ASSERT_TRUE(settle([&] {
    (void)owner->tick();
    return !owner->device_started();
  }));
  EXPECT_FALSE(owner->fade_in_progress());
  // Clocks 0 and 1 are the decks', clock 2 the arrangement's; all of them must be stopped and back
  // at the start, not only the one that played.
  for (std::uint32_t c = 0; c < 3; ++c) {
    EXPECT_FALSE(owner->clock_running(c));
    EXPECT_EQ(owner->graph().clock_record(c).position, 0u);
  }
  // A play request after the fade starts the device again.
  owner->play();
  EXPECT_TRUE(owner->device_started());
}

// ------------------------------------------------------------------ holds

play::Hash hash_of(std::uint8_t b) {
  play::Hash h{};
  h.fill(b);
  return h;
}

// Counts the holds in the owner's store for three made-up files. Only their paths exist: no audio
// is written, as the tests look at nothing but the counts.
class PlayHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = play::Play::start(dummy_config(), {});
    ASSERT_TRUE(p) << p.error();
    owner = std::move(*p);
    ASSERT_NE(owner->store(), nullptr);
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("qor-holds-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::uint8_t b : {1, 2, 3}) files[hash_of(b)] = dir / ("f" + std::to_string(b) + ".wav");
  }
  void TearDown() override {
    // The owner goes first, so that it is gone with its store before the directory is removed.
    owner.reset();
    std::filesystem::remove_all(dir);
  }
  // A file without an entry in the store counts as 0 holds, so a 0 does not tell whether the entry
  // is still there.
  std::uint32_t holds(std::uint8_t b) const {
    const auto* e = owner->store()->entry(hash_of(b));
    return e ? e->holds : 0;
  }
  std::map<play::Hash, std::filesystem::path> only(std::initializer_list<std::uint8_t> bs) {
    std::map<play::Hash, std::filesystem::path> m;
    for (auto b : bs) m[hash_of(b)] = files[hash_of(b)];
    return m;
  }

  std::unique_ptr<play::Play> owner;
  std::filesystem::path dir;
  std::map<play::Hash, std::filesystem::path> files;
};

TEST_F(PlayHolds, AnArrangementHoldsEachFileOnceAndAnInstallReleasesOnlyWhatItDropped) {
  owner->acquire_arr_files(only({1, 2}));
  owner->acquire_arr_files(only({2, 3}));  // the next plan: 2 stays held once
  EXPECT_EQ(holds(1), 1u);
  EXPECT_EQ(holds(2), 1u);
  EXPECT_EQ(holds(3), 1u);
  // The argument names what to keep: 1 is released, while 2 and 3 keep their single hold. An empty
  // map therefore releases everything.
  owner->release_arr_files_except(only({2, 3}));
  EXPECT_EQ(holds(1), 0u);
  EXPECT_EQ(holds(2), 1u);
  EXPECT_EQ(owner->arr_files().size(), 2u);
  owner->release_arr_files_except({});
  EXPECT_EQ(holds(2), 0u);
  EXPECT_EQ(holds(3), 0u);
  EXPECT_TRUE(owner->arr_files().empty());
}

TEST_F(PlayHolds, RenderJobHoldsCountPerCallAndGoTogether) {
  owner->acquire_job_files(only({1}));
  // Unlike arrangement files, job files are recorded once for each call: 1 is held twice and 2
  // once, which makes three records.
  owner->acquire_job_files(only({1, 2}));
  EXPECT_EQ(holds(1), 2u);
  EXPECT_EQ(holds(2), 1u);
  EXPECT_EQ(owner->job_files().size(), 3u);
  // One release gives back every recorded hold, so file 1 drops from 2 to 0 in a single call.
  owner->release_job_files();
  EXPECT_EQ(holds(1), 0u);
  EXPECT_EQ(holds(2), 0u);
  EXPECT_TRUE(owner->job_files().empty());
  owner->release_job_files();  // nothing left: no release reaches the store
  EXPECT_EQ(holds(1), 0u);
}

}  // namespace
}  // namespace handoff_test
