#include <fmt/format.h>

#include <cmath>

#include "fixture.hpp"

namespace qor_graph::test {
namespace {

using compile::Plan;
using compile::SigKind;
using schedule::InstallMode;
using schedule::StateKey;
namespace st = schedule::state;

// Compiles `g` and diffs it against what runs; adopts the plan when asked.
struct Rig {
  Running run;
  compile::Lingering lingering;
  compile::RetiredMap retired;
  compile::Streams streams;
  CompileOptions options = opts();

  std::expected<Plan, compile::CompileError> step(const GraphDesc& g, bool adopt = true,
                                                  const std::vector<compile::RetireEntry>& retiring = {}) {
    Structure next = must(compile::build(g, retiring, {}, run.keys(), options));
    auto plan = compile::diff_with_streams(next, run.map, run.pool.free_slots(), run.pool.spares(), lingering, streams,
                                           retired, run.sched.get());
    if (plan && adopt) {
      auto copy = plan->schedule;
      run.adopt(std::move(next), std::move(*plan));
      Plan again;
      again.schedule = copy;
      return again;
    }
    return plan;
  }
  std::uint32_t slot_of(const StateKey& k) const { return run.map.at(k).slot; }
};

GraphDesc latency_graph(BlockFrames frames) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Latency{frames}).add(U(3), R(), kind::Output{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R());
  return g;
}

TEST(DelayLine, LengthIsTheSmallestPowerOfTwoAboveTheDelay) {
  for (auto [c, l] : std::vector<std::pair<FrameCount, FrameCount>>{{0, 2}, {1, 2}, {64, 128}, {100, 128}, {128, 256}})
    EXPECT_EQ(compile::delay_line_frames(c), l) << c;
  compile::Need n;
  n.sig = compile::Sig{SigKind::Delay, 64};
  auto cell = compile::fresh_cell(n, opts());
  EXPECT_EQ(std::get<st::Delay>(cell->kind).frames, 128u);
  EXPECT_EQ(std::get<st::Delay>(cell->kind).line.size(), 256u);
  EXPECT_EQ(compile::fresh_cell(compile::Need{}, opts()), nullptr);
}

TEST(FreshCell, KindStatesStartInTheirInitialForm) {
  auto need = [](SigKind k) {
    compile::Need n;
    n.sig = compile::Sig{k};
    return n;
  };
  EXPECT_EQ(std::get<st::Fader>(compile::fresh_cell(need(SigKind::Fader), opts())->kind).ramp_frames, 2400u);
  auto d = need(SigKind::Ducker);
  d.ducker_amount = 0.25;
  CompileOptions zero = opts();
  zero.sample_rate = 0;
  EXPECT_EQ(std::get<st::Ducker>(compile::fresh_cell(d, zero)->kind).coef, 0.022420574740847354);
  EXPECT_EQ(std::get<st::Ducker>(compile::fresh_cell(d, zero)->kind).amount, 0.25);
  EXPECT_EQ(std::get<st::Motion>(compile::fresh_cell(need(SigKind::Motion), zero)->kind).coef, 0.015003467355686029);
  EXPECT_NEAR(std::get<st::Motion>(compile::fresh_cell(need(SigKind::Motion), opts())->kind).coef,
              1 - std::exp(-1 / 72.0), 1e-15);
  EXPECT_EQ(std::get<st::LaneGain>(compile::fresh_cell(need(SigKind::LaneGain), opts())->kind).current, 1.0);
}

TEST(Diff, AnUnchangedGraphKeepsEverySlot) {
  Rig r;
  const GraphDesc g = latency_graph(100);
  ASSERT_TRUE(r.step(g));
  const auto before = r.run.map;
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->installs.empty());
  EXPECT_TRUE(plan->free_slots.empty());
  EXPECT_EQ(std::get<compile::SlotMap>(plan->map_change.change), before);
  EXPECT_EQ(plan->slots_taken, 0u);
}

TEST(Diff, DelayLinesKeepGrowOrMoveByLengthAndBudget) {
  const StateKey k = StateKey::of_node(N(2));
  {  // 100 → 120 fits the 128-frame line
    Rig r;
    ASSERT_TRUE(r.step(latency_graph(100)));
    const auto slot = r.slot_of(k);
    auto plan = r.step(latency_graph(120), false);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->installs.empty());
    const auto& m = std::get<compile::SlotMap>(plan->map_change.change);
    EXPECT_EQ(m.at(k), (compile::SlotEntry{compile::Sig{SigKind::Delay, 128}, slot, 120}));
  }
  {  // 100 → 200 grows in place
    Rig r;
    ASSERT_TRUE(r.step(latency_graph(100)));
    const auto slot = r.slot_of(k);
    auto plan = r.step(latency_graph(200), false);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->installs.size(), 1u);
    EXPECT_EQ(plan->installs[0].mode, InstallMode::GrowFrom);
    EXPECT_EQ(plan->installs[0].slot, slot);
    EXPECT_EQ(std::get<st::Delay>(plan->installs[0].cell->kind).frames, 256u);
    EXPECT_EQ(plan->grow_bytes, 1024u);
    EXPECT_EQ(plan->slots_taken, 0u);
  }
  {  // the same over a budget below 1024 bytes moves to a new slot and keeps the old line as history
    Rig r;
    r.options.rt_memory = 1000;
    ASSERT_TRUE(r.step(latency_graph(100)));
    const auto slot = r.slot_of(k);
    auto plan = r.step(latency_graph(200), false);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->grown_over_budget, 1u);
    const auto& op = op_of(*plan->schedule, N(2));
    EXPECT_NE(op.state, slot);
    EXPECT_EQ(op.arg_b, slot);
    EXPECT_EQ(plan->history, (compile::Lingering{{k, slot}}));
    EXPECT_TRUE(plan->free_slots.empty());
  }
}

TEST(Diff, ChangedSignaturesFadeInFromTheirKindsStart) {
  auto clip_graph = [](FrameCount place_start, std::uint32_t params) {
    GraphDesc g;
    kind::Clip c{source::Resident{nullptr}, {0, 100, false}, ClipPlace{place_start, 500}};
    auto link = std::make_shared<bridge::ChainLink>();
    link->instance = 4;
    link->param_count = params;
    link->block_depth = 2;
    g.add(U(1), R(), c).add(U(2), R(), kind::Bridge{link, nullptr, false});
    return g;
  };
  Rig r;
  ASSERT_TRUE(r.step(clip_graph(10, 3)));
  auto plan = r.step(clip_graph(20, 5), false);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->installs.size(), 2u);
  for (const auto& i : plan->installs) {
    EXPECT_EQ(i.cell->fade_len, 144u);
    EXPECT_EQ(i.cell->fade_start, i.key.node == N(1) ? 0u : 2u * 512);
    EXPECT_EQ(i.cell->fresh, 1);
  }
  EXPECT_EQ(plan->free_slots.size(), 2u);
}

/// A source (1) through node 2 (a chain of `latency` frames and key `key`,
/// or a stand-in of `kind`) into a fader (3) and the output (4).
GraphDesc chain_path(std::optional<Kind> stand_in, std::uint32_t latency = 16, std::uint64_t key = 9,
                     std::uint64_t at = 2) {
  GraphDesc g;
  g.add(U(1), R(), kind::Sum{}).add(U(3), R(), kind::Fader{}, {0.0, 0.0}).add(U(4), R(), kind::Output{});
  if (stand_in) {
    g.add(U(at), R(), *stand_in);
  } else {
    auto link = std::make_shared<bridge::ChainLink>();
    link->instance = key;
    link->latency = latency;
    g.add(U(at), R(), kind::Bridge{link, nullptr, true});
  }
  g.connect(U(1), R(), U(at), R()).connect(U(at), R(), U(3), R()).connect(U(3), R(), U(4), R());
  return g;
}

GraphDesc direct_path() {
  GraphDesc g;
  g.add(U(1), R(), kind::Sum{}).add(U(3), R(), kind::Fader{}, {0.0, 0.0}).add(U(4), R(), kind::Output{});
  g.connect(U(1), R(), U(3), R()).connect(U(3), R(), U(4), R());
  return g;
}

/// The install of node `n` in `plan`.
const schedule::Install* install_of(const Plan& plan, std::uint64_t n) {
  for (const auto& i : plan.installs)
    if (i.key.node == N(n)) return &i;
  return nullptr;
}

// How a fresh chain comes in depends on what its path played: its input
// (around it, or through a sum that stood in while it loaded) crosses over
// to its first real results, one block and its latency in; a silent
// stand-in fades in to them; a path the graph did not play before starts
// as the exchange gives it.
TEST(Diff, AFreshChainComesInAsItsPathPlayedBefore) {
  struct Case {
    const char* what;
    std::optional<GraphDesc> before;
    std::uint32_t start, len;
    std::uint8_t from_dry;
  };
  const Case cases[] = {
      {"inserted on a playing path", direct_path(), 512 + 16, 144, 1},
      {"after a sum that passed its input on", chain_path(kind::Sum{}), 512 + 16, 144, 1},
      {"after a silent stand-in", chain_path(kind::Silent{16}), 512 + 16, 144, 0},
      {"on a path new to the graph", std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    if (c.before) {
      ASSERT_TRUE(r.step(*c.before));
    }
    auto plan = r.step(chain_path(std::nullopt), false);
    ASSERT_TRUE(plan);
    const auto* i = install_of(*plan, 2);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->cell->fade_start, c.start);
    EXPECT_EQ(i->cell->fade_len, c.len);
    EXPECT_EQ(i->cell->fresh, 1);
    EXPECT_EQ(i->cell->from_dry, c.from_dry);
  }
}

// A chain taking over from a removed one beside it (say the run's first
// plugin went): the removed one holds its level and the new one stays
// silent until both have played out their latency, then they cross on the
// same frames.
TEST(Diff, AFreshChainBesideARemovedOneCrossesWithItOnceBothSound) {
  for (const auto& [old_latency, at] : {std::pair{64u, 512u + 64}, std::pair{0u, 512u + 16}}) {
    SCOPED_TRACE(old_latency);
    Rig r;
    const GraphDesc before = chain_path(std::nullopt, old_latency, 8);
    ASSERT_TRUE(r.step(before));
    compile::RetireEntry gone{*before.node(U(2), R()), {{N(1), N(2), false}, {N(2), N(3), false}}};
    auto plan = r.step(chain_path(std::nullopt, 16, 9, 5), false, {gone});
    ASSERT_TRUE(plan);
    const auto* i = install_of(*plan, 5);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->cell->fade_start, at);
    EXPECT_EQ(i->cell->fade_len, 144u);
    EXPECT_EQ(i->cell->from_dry, 0);
    const auto& old = op_of(*plan->schedule, N(2));
    EXPECT_EQ(old.fade, 1) << "a removed chain beside the new one does not hand its input back";
    EXPECT_EQ(old.lag, at);
  }
}

// A removed effect whose consumers now take its input directly hands that
// input back (it plays only what it adds, so that its fade crosses to the
// input); one whose consumer goes too, or takes something else, fades out
// as it is.
TEST(Diff, ARemovedEffectHandsItsInputBackToTheConsumersThatTakeIt) {
  struct Case {
    const char* what;
    GraphDesc after;
    std::uint8_t fade;
  };
  GraphDesc elsewhere;
  elsewhere.add(U(1), R(), kind::Sum{}).add(U(6), R(), kind::Sum{}).add(U(3), R(), kind::Fader{}, {0.0, 0.0});
  elsewhere.add(U(4), R(), kind::Output{}).connect(U(1), R(), U(6), R()).connect(U(6), R(), U(3), R());
  elsewhere.connect(U(3), R(), U(4), R());
  const Case cases[] = {
      {"its input goes on around it", direct_path(), 3},
      {"its consumer takes another path", elsewhere, 1},
  };
  for (const bool chain : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", chain ? "a chain" : "a sum", c.what));
      Rig r;
      const GraphDesc before = chain ? chain_path(std::nullopt) : chain_path(kind::Sum{});
      ASSERT_TRUE(r.step(before));
      compile::RetireEntry gone{*before.node(U(2), R()), {{N(1), N(2), false}, {N(2), N(3), false}}};
      auto plan = r.step(c.after, false, {gone});
      ASSERT_TRUE(plan);
      EXPECT_EQ(op_of(*plan->schedule, N(2)).fade, c.fade);
    }
}

// A chain removed and back at its place while the plan in force still
// fades its removed op out: that state ends silent, so the chain starts on
// a fresh one rather than going on from it.
TEST(Diff, AChainBackWhileItsRemovedOpFadesStartsOnAFreshState) {
  Rig r;
  const GraphDesc before = chain_path(std::nullopt);
  ASSERT_TRUE(r.step(before));
  std::optional<std::uint32_t> playing;
  for (const auto& [k, e] : r.run.map)
    if (k.node == N(2)) playing = e.slot;
  ASSERT_TRUE(playing);
  compile::RetireEntry gone{*before.node(U(2), R()), {{N(1), N(2), false}, {N(2), N(3), false}}};
  auto removed = r.step(direct_path(), true, {gone});
  ASSERT_TRUE(removed);
  ASSERT_TRUE(op_of(*removed->schedule, N(2)).fade & 1);
  auto back = r.step(before, false);
  ASSERT_TRUE(back);
  const auto* i = install_of(*back, 2);
  ASSERT_NE(i, nullptr) << "the chain goes on from the state its removed op fades out";
  EXPECT_NE(i->slot, *playing);
  EXPECT_EQ(i->cell->fresh, 1);
  // The removal's plan plays the path around it: the chain crosses over
  // from that dry input, never from silence.
  EXPECT_EQ(i->cell->from_dry, 1);
  EXPECT_EQ(i->cell->fade_len, r.options.fade_frames);
}

TEST(Diff, ARemovedNodeFreesItsSlot) {
  Rig r;
  GraphDesc g = latency_graph(10);
  g.add(U(4), R(), kind::Mute{});
  ASSERT_TRUE(r.step(g));
  const auto slot = r.slot_of(StateKey::of_node(N(4)));
  auto plan = r.step(latency_graph(10), false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->free_slots, (std::vector<std::uint32_t>{slot}));
}

TEST(Diff, ForgottenStatesRestartWithAFadeInUnlessTheOpFades) {
  Rig r;
  GraphDesc g = latency_graph(10);
  g.add(U(4), R(), kind::Mute{});
  ASSERT_TRUE(r.step(g));
  for (const auto& [k, e] : r.run.map) r.retired[k] = {0, e.slot};
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->forget_refreshes, 2u);
  EXPECT_EQ(plan->installs.size(), 2u);
  EXPECT_EQ(plan->free_slots.size(), 2u);
  EXPECT_EQ(plan->shared_states, 0u);
}

TEST(Diff, LingeringDelayKeepsPlayingItsOldLine) {
  Rig r;
  ASSERT_TRUE(r.step(latency_graph(100)));
  const StateKey k = StateKey::of_node(N(2));
  const auto slot = r.slot_of(k);
  r.lingering = {{k, slot}};
  auto plan = r.step(latency_graph(300), false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->lingering_delays_kept, 1u);
  const auto& op = op_of(*plan->schedule, N(2));
  EXPECT_EQ(op.arg_a, 100u);
  EXPECT_EQ(op.state, slot);
  EXPECT_TRUE(plan->installs.empty());
}

TEST(Diff, AFullStateTableRefusesAndUndoesEveryAllocation) {
  Rig r;
  r.run.pool = compile::StatePool(2);
  GraphDesc g;
  g.add(U(1), R(), kind::Mute{}).add(U(2), R(), kind::Mute{}).add(U(3), R(), kind::Mute{});
  auto plan = r.step(g, false);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().is<compile::err::PoolFull>());
  EXPECT_EQ(r.run.pool.free_slots().size(), 2u);
  EXPECT_TRUE(r.run.pool.consistent({}));

  Rig empty;
  empty.run.pool = compile::StatePool(0);
  ASSERT_FALSE(empty.step(g, false));
  EXPECT_TRUE(empty.run.pool.free_slots().empty());
}

TEST(Diff, ARefusedDiffGivesEverySlotBackOnceEvenWhenItTookSpares) {
  // Two spares (one fitting, one that grew in a running slot) and one free slot;
  // the graph needs three fresh cells, so the diff takes the fitting spare,
  // the free slot, and is refused at the third.
  Rig r;
  r.run.pool = compile::StatePool(4);
  GraphDesc g;
  g.add(U(1), R(), kind::Mute{});
  ASSERT_TRUE(r.step(g));  // slot 0 runs
  auto spare_cell = [] {
    compile::Need n;
    n.sig = compile::Sig{SigKind::Mute};
    return compile::fresh_cell(n, opts());
  };
  auto& free = r.run.pool.free_slots();
  const auto spare_slot = free.back();
  free.pop_back();  // slot 1 leaves the stack with its retired cell
  r.run.pool.retire({StateKey::of_node(N(2)), spare_cell(), spare_slot, InstallMode::Fresh}, true);
  r.run.pool.retire({StateKey::of_node(N(1)), spare_cell(), r.slot_of(StateKey::of_node(N(1))), InstallMode::GrowFrom},
                    true);
  free.erase(free.begin());  // slot 3 is bound elsewhere: one free slot (2) remains
  const std::vector<std::uint32_t> running = {0, 3};
  ASSERT_TRUE(r.run.pool.consistent(running));

  g.add(U(2), R(), kind::Mute{}).add(U(3), R(), kind::Mute{}).add(U(4), R(), kind::Mute{});
  auto plan = r.step(g, false);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(r.run.pool.consistent(running));
  std::vector<std::uint32_t> back = free;
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.run.pool.spares().size(), 1u);  // the taken spare is gone for good; the other stays
}

TEST(Diff, StreamedClipsTakeTheirReaderAndARefusalGivesItBack) {
  struct Reader : StreamRead {
    std::string text() const override { return "reader"; }
    void render(std::span<float>, std::span<float>, StreamMisses&) override {}
    void relocate(std::uint16_t) override {}
    std::uint64_t tag() const override { return 0; }
    std::shared_ptr<void> into_any(std::unique_ptr<StreamRead>) override { return nullptr; }
    void seek(FrameCount) override {}
    FrameCount position() const override { return 0; }
  };
  StreamWords w;
  w.audio = 55;
  w.sample_rate = 48000;
  w.frames = 100000;
  GraphDesc g;
  g.add(U(1), R(), kind::Clip{source::Streamed{w}, {0, 1000, false}, std::nullopt});
  Rig r;
  r.run.pool = compile::StatePool(1);
  r.streams[55] = std::make_unique<Reader>();
  g.add(U(2), R(), kind::Mute{});
  ASSERT_FALSE(r.step(g, false));
  ASSERT_TRUE(r.streams.contains(55));
  g.nodes.pop_back();
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(r.streams.contains(55));
  EXPECT_NE(std::get<st::Clip>(plan->installs[0].cell->kind).reader, nullptr);
}

// Hand-over ops (role 13) take over the running state of the entity's role-7 node.
TEST(Diff, HandOverOpsTakeOverTheirSourcesState) {
  auto link = std::make_shared<bridge::ChainLink>();
  link->instance = 11;
  link->param_count = 2;
  GraphDesc first;
  first.add(U(1), R(7), kind::Bridge{link, nullptr, false});
  Rig r;
  ASSERT_TRUE(r.step(first));
  const auto src_slot = r.slot_of(StateKey::of_node(N(1, 7)));
  // The same chain keeps the signature; the new graph places roles 13 and 16 beside role 7.
  GraphDesc next;
  next.add(U(1), R(7), kind::Bridge{link, nullptr, false});
  next.add(U(1), R(13), kind::Bridge{link, nullptr, false});
  next.add(U(1), R(16), kind::Bridge{link, nullptr, false});
  auto plan = r.step(next, false);
  ASSERT_TRUE(plan);
  const auto& s = *plan->schedule;
  EXPECT_EQ(op_of(s, N(1, 13)).state, src_slot);
  EXPECT_NE(op_of(s, N(1, 7)).state, src_slot);
  EXPECT_NE(op_of(s, N(1, 16)).state, src_slot);
  EXPECT_EQ(plan->bridges_without_source, 1u);
  ASSERT_EQ(plan->installs.size(), 2u);
  for (const auto& i : plan->installs) EXPECT_EQ(i.cell->fade_len, 0u);  // fresh without a fade-in
  EXPECT_TRUE(plan->free_slots.empty());
  EXPECT_EQ(plan->shared_states, 2u);  // every slot is its own; the chain instance repeats twice
}

// A chain handed over to a new one whose first plugin differs: the old
// chain goes on from its state at role 13, and its node at role 7, removed,
// is silent at once rather than starting a second exchange on that chain
// beside it.
TEST(Diff, ARemovedHandOverSourceIsSilentAtOnce) {
  auto link = std::make_shared<bridge::ChainLink>();
  link->instance = 11;
  GraphDesc first;
  first.add(U(1), R(7), kind::Bridge{link, nullptr, false});
  Rig r;
  ASSERT_TRUE(r.step(first));
  const auto src_slot = r.slot_of(StateKey::of_node(N(1, 7)));
  GraphDesc next;
  next.add(U(1), R(13), kind::Bridge{link, nullptr, false});
  auto plan = r.step(next, false, {compile::RetireEntry{*first.node(U(1), R(7)), {}}});
  ASSERT_TRUE(plan);
  const auto& s = *plan->schedule;
  EXPECT_EQ(op_of(s, N(1, 13)).state, src_slot);
  const auto& gone = op_of(s, N(1, 7));
  EXPECT_EQ(gone.tag, schedule::tag::kSilent);
  EXPECT_EQ(gone.state, kNone);
  EXPECT_TRUE(plan->installs.empty());
}

// A chain edited again while its hand-over runs: the join moves to another
// slot's node on the same two chains (the new chain 1/7, the old 1/13, into
// the fader 5). The removed join plays nothing, so that the chain is not
// heard twice while it fades, and the new join goes on from the crossover
// the removed one reached. A removed join whose fader takes the chain from
// no path that stays fades out as it is.
TEST(Diff, AJoinThatMovesTakesOverTheCrossoverAndTheRemovedOnePlaysNothing) {
  auto link_new = std::make_shared<bridge::ChainLink>();
  link_new->instance = 11;
  auto link_old = std::make_shared<bridge::ChainLink>();
  link_old->instance = 12;
  const auto chains = [&](std::uint64_t join) {
    GraphDesc g;
    g.add(U(9), R(), kind::Silent{}).add(U(1), R(7), kind::Bridge{link_new, nullptr, true});
    g.add(U(1), R(13), kind::Bridge{link_old, nullptr, true}).add(U(join), R(15), kind::Handover{});
    g.add(U(5), R(), kind::Fader{}, {0.0, 0.0}).add(U(6), R(), kind::Output{});
    g.connect(U(9), R(), U(1), R(7)).connect(U(9), R(), U(1), R(13));
    g.connect(U(1), R(7), U(join), R(15)).connect(U(1), R(13), U(join), R(15));
    g.connect(U(join), R(15), U(5), R()).connect(U(5), R(), U(6), R());
    return g;
  };
  const GraphDesc before = chains(1);
  Rig r;
  ASSERT_TRUE(r.step(before));
  const auto join_slot = r.slot_of(StateKey::of_node(N(1, 15)));
  const compile::RetireEntry gone{*before.node(U(1), R(15)),
                                  {{N(1, 7), N(1, 15), false}, {N(1, 13), N(1, 15), false}, {N(1, 15), N(5), false}}};
  auto plan = r.step(chains(2), false, {gone});
  ASSERT_TRUE(plan);
  const auto& s = *plan->schedule;
  EXPECT_EQ(op_of(s, N(2, 15)).state, join_slot) << "the moved join goes on from the crossover";
  const auto& removed = op_of(s, N(1, 15));
  EXPECT_EQ(removed.tag, schedule::tag::kSilent);
  EXPECT_EQ(removed.state, kNone);

  // The fader takes another path: the removed join fades out as it is.
  GraphDesc elsewhere;
  elsewhere.add(U(9), R(), kind::Silent{}).add(U(5), R(), kind::Fader{}, {0.0, 0.0}).add(U(6), R(), kind::Output{});
  elsewhere.connect(U(9), R(), U(5), R()).connect(U(5), R(), U(6), R());
  Rig again;
  ASSERT_TRUE(again.step(before));
  const std::vector<compile::RetireEntry> all = {
      {*before.node(U(1), R(7)), {{N(9), N(1, 7), false}, {N(1, 7), N(1, 15), false}}},
      {*before.node(U(1), R(13)), {{N(9), N(1, 13), false}, {N(1, 13), N(1, 15), false}}},
      gone,
  };
  auto faded = again.step(elsewhere, false, all);
  ASSERT_TRUE(faded);
  EXPECT_EQ(op_of(*faded->schedule, N(1, 15)).tag, schedule::tag::kHandover);
}

// A hand-over key whose state was once freed keeps its retired record of
// that slot; a later hand-over whose source now holds the same slot takes
// the source's state on, rather than taking it for a forgotten one.
TEST(Diff, AHandOverOpTakesItsSourceInTheSlotItOnceHeld) {
  auto link = std::make_shared<bridge::ChainLink>();
  link->instance = 11;
  GraphDesc first;
  first.add(U(1), R(7), kind::Bridge{link, nullptr, false});
  Rig r;
  ASSERT_TRUE(r.step(first));
  const auto src_slot = r.slot_of(StateKey::of_node(N(1, 7)));
  r.retired[StateKey::of_node(N(1, 16))] = {0, src_slot};
  GraphDesc next;
  next.add(U(1), R(16), kind::Bridge{link, nullptr, false});
  auto plan = r.step(next, false, {compile::RetireEntry{*first.node(U(1), R(7)), {}}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(op_of(*plan->schedule, N(1, 16)).state, src_slot);
  EXPECT_EQ(plan->forget_refreshes, 0u);
  EXPECT_TRUE(plan->installs.empty());
}

TEST(Plan, SettleFramesFollowFreshStatesOnTheHandOverPath) {
  // A Sum with a delay step of 64 on its first input feeds a Handover's first input.
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{64}).add(U(3), R(), kind::Sum{});
  g.add(U(4), R(), kind::Silent{}).add(U(5), R(), kind::Handover{}).add(U(6), R(), kind::Output{});
  g.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
  g.connect(U(3), R(), U(5), R()).connect(U(4), R(), U(5), R()).connect(U(5), R(), U(6), R());
  Rig r;
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->handover_fresh, 1u);
  EXPECT_EQ(plan->settle_frames, 64u + 144);
  EXPECT_EQ(plan->schedule->settle_frames, 208u);
  // The delay step lies only on the path into the Handover's first input.
  EXPECT_EQ(*plan->schedule->handover_delays, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(plan->schedule->ops[3].tag, schedule::tag::kDelay);

  GraphDesc plain;  // no fades, no latency on the path
  plain.add(U(1), R(), kind::Silent{}).add(U(4), R(), kind::Silent{}).add(U(5), R(), kind::Handover{});
  plain.connect(U(1), R(), U(5), R()).connect(U(4), R(), U(5), R());
  Rig q;
  auto p2 = q.step(plain, false);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->settle_frames, 1u);

  Rig none;
  auto p3 = none.step(latency_graph(5), false);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->settle_frames, 0u);
  EXPECT_TRUE(p3->schedule->handover_delays->empty());
  EXPECT_EQ(p3->schedule->first_linked_bridge, -1);
}

TEST(Plan, HandOverDelaysLeaveOutLatenciesThatAlsoReachAnOutputOrTheSecondInput) {
  GraphDesc g;  // l1 → handover.0 and → output; l2 → handover.1; l3 → handover.0 only
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Latency{8}).add(U(3), R(), kind::Latency{8});
  g.add(U(4), R(), kind::Latency{8}).add(U(5), R(), kind::Sum{}).add(U(6), R(), kind::Handover{});
  g.add(U(7), R(), kind::Output{}).add(U(8), R(), kind::Output{1});
  g.connect(U(1), R(), U(2), R()).connect(U(1), R(), U(3), R()).connect(U(1), R(), U(4), R());
  g.connect(U(2), R(), U(5), R()).connect(U(4), R(), U(5), R()).connect(U(5), R(), U(6), R());
  g.connect(U(3), R(), U(6), R()).connect(U(6), R(), U(7), R()).connect(U(2), R(), U(8), R());
  Rig r;
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  std::vector<NodeId> listed;
  for (auto i : *plan->schedule->handover_delays) listed.push_back(plan->schedule->ops[i].node);
  EXPECT_EQ(listed, (std::vector<NodeId>{N(4)}));
}

TEST(Plan, FirstLinkedBridge) {
  auto flagged = std::make_shared<bridge::ChainLink>();
  flagged->flag = true;
  GraphDesc g;
  g.add(U(1), R(), kind::Bridge{std::make_shared<bridge::ChainLink>(), nullptr, false});
  g.add(U(2), R(), kind::Bridge{flagged, nullptr, false});
  Rig r;
  auto plan = r.step(g, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->schedule->first_linked_bridge, 1);
}

TEST(MapChange, MaterializeAndRebuildKeepRecordedLineLengths) {
  compile::SlotMap m{{StateKey::of_node(N(1)), {compile::Sig{SigKind::Mute}, 4, 0}}};
  compile::MapChange c{std::vector<compile::MapChange::Op>{{StateKey::of_node(N(9)), std::nullopt},
                                                           {StateKey::of_node(N(1)), compile::SlotEntry{compile::Sig{SigKind::Meter}, 5, 0}}},
                       0};
  auto out = compile::MapChange::materialize(c, m);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(StateKey::of_node(N(1))).slot, 5u);

  // A Latency op that kept its 256-frame line in slot 3 while its delay fell to 100.
  Structure st = must(compile_full(latency_graph(100)));
  auto sched = std::make_shared<schedule::Schedule>(*st.schedule);
  for (auto& op : sched->ops)
    if (op.node == N(2)) op.state = 3;
  const StateKey k = StateKey::of_node(N(2));
  compile::SlotMap running{{k, {compile::Sig{SigKind::Delay, 256}, 3, 200}}};
  auto rebuilt = compile::rebuild_map(st, *sched, {}, running);
  EXPECT_EQ(rebuilt.at(k), (compile::SlotEntry{compile::Sig{SigKind::Delay, 256}, 3, 100}));
}

TEST(TakeCached, FitsByKeyModeSignatureAndSlot) {
  compile::Spares spares;
  compile::Need n;
  n.sig = compile::Sig{SigKind::Delay, 100};
  spares.push_back({StateKey::of_node(N(1)), compile::fresh_cell(n, opts()), 7, InstallMode::GrowFrom});
  const compile::Sig s128{SigKind::Delay, 128};
  EXPECT_FALSE(compile::take_cached(spares, StateKey::of_node(N(1)), InstallMode::Fresh, s128, false, 0));
  EXPECT_FALSE(compile::take_cached(spares, StateKey::of_node(N(1)), InstallMode::GrowFrom, {SigKind::Delay, 256}, false, 0));
  EXPECT_FALSE(compile::take_cached(spares, StateKey::of_node(N(1)), InstallMode::GrowFrom, s128, true, 8));
  EXPECT_FALSE(compile::take_cached(spares, StateKey::pdc(N(1), 0), InstallMode::GrowFrom, s128, false, 0));
  auto got = compile::take_cached(spares, StateKey::of_node(N(1)), InstallMode::GrowFrom, s128, true, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(compile::install_sig(*got), s128);
  EXPECT_TRUE(spares.empty());
}

}  // namespace
}  // namespace qor_graph::test
