/*
 * Checks that recompiling only the changed parts of a graph gives what a full compile would, and
 * that moving running state to the new schedule keeps each state slot in one place. A test
 * compiles a graph, edits its description, rebuilds against the running structure and compares the
 * result with a full compile of the same input. The slot tests then diff the new structure against
 * what is running and adopt the plan, so every step starts from the map, pool and schedule the
 * last one left. Fixed graphs cover single rules; a seeded generator covers long chains of random
 * edits.
 */
#include <random>

#include "fixture.hpp"
#include "qor_graph/owners.hpp"

namespace qor_graph::test {
namespace {

using compile::StateKeys;

// Four parts: 0 sources, 1 a strip, 2 a strip fed by part 1, 3 a bus fed by 1 and 2.
// With `extra`, part 2 holds a Compressor that reads its Mute and feeds nothing;
// with `tap`, a Meter of part 2 whose only edge leads into part 3.
GraphDesc four_parts(BlockFrames part2_latency = 0, bool extra = false, bool tap = false) {
  // Tests edit nodes by index: 0 and 1 are the sources, 2 and 3 are nodes 10 and 11, 4 and 5 are
  // nodes 20 and 21. An edge is added while its source's part is open, so it may name a node that
  // comes later.
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{});
  g.connect(U(1), R(), U(10), R()).connect(U(2), R(), U(20), R());
  g.start_part().add(U(10), R(), kind::Fader{}, {0.5, 0}).add(U(11), R(), kind::Meter{});
  g.connect(U(10), R(), U(11), R()).connect(U(11), R(), U(30), R());
  g.start_part().add(U(20), R(), kind::Latency{part2_latency}).add(U(21), R(), kind::Mute{});
  if (extra) g.add(U(22), R(), kind::Compressor{});
  if (tap) g.add(U(23), R(), kind::Meter{});
  g.connect(U(20), R(), U(21), R()).connect(U(21), R(), U(30), R());
  if (extra) g.connect(U(21), R(), U(22), R());
  if (tap) g.connect(U(23), R(), U(30), R());
  g.start_part().add(U(30), R(), kind::Sum{}).add(U(31), R(), kind::Output{});
  g.connect(U(30), R(), U(31), R());
  return g;
}

// The description old must be the one running was compiled from, since the changed parts are found
// by comparing old with next. An empty result means either that the parts could not be matched or
// that the build gave up; callers then need a full compile.
std::optional<Structure> rebuild(const Structure& running, const GraphDesc& old, const GraphDesc& next,
                                 const StateKeys& keys = {}, const CompileOptions& o = opts()) {
  auto changed = compile::changed_parts(old, next);
  if (!changed) return std::nullopt;
  compile::Timings t;
  return compile::build_incremental_timed(running, next, *changed, {}, keys, o, nullptr, &t);
}

/// The schedule the rebuild gave equals a full compile of the same input.
void expect_same_schedule(const Structure& a, const Structure& b) {
  // Structures are compared before any diff, so this covers layout, buffers, latencies and needs
  // but not which slot a state ends up in.
  const auto& x = *a.schedule;
  const auto& y = *b.schedule;
  EXPECT_EQ(x.ops, y.ops);
  EXPECT_EQ(x.inputs, y.inputs);
  EXPECT_EQ(x.vcas, y.vcas);
  EXPECT_EQ(x.buffer_count, y.buffer_count);
  EXPECT_EQ(x.param_count, y.param_count);
  EXPECT_EQ(x.latency, y.latency);
  EXPECT_EQ(x.export_buffers, y.export_buffers);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(x.clocks[c].latency, y.clocks[c].latency);
    EXPECT_EQ(x.clocks[c].param_slot, y.clocks[c].param_slot);
  }
  EXPECT_EQ(a.needs, b.needs);
  // Has to be an assertion that returns, because the loop indexes both lists by the size of the
  // first.
  ASSERT_EQ(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    EXPECT_EQ(a.parts[i].part, b.parts[i].part);
    EXPECT_EQ(a.parts[i].incoming, b.parts[i].incoming);
  }
  // Parameters are looked up by node and compared by value, so a part that was reused still has to
  // show the new values.
  for (const auto& op : x.ops) EXPECT_EQ(a.params->node(op.node), b.params->node(op.node));
}

TEST(Incremental, AParameterChangeReusesEveryPart) {
  const GraphDesc g = four_parts();
  const Structure st = must(compile_full(g));
  GraphDesc h = g;
  // Node 2 is the Fader of part 1. Parameter values do not count as a change of the part, so all
  // four flags stay false.
  h.nodes[2].params = {0.9, 0.1};
  auto changed = compile::changed_parts(g, h);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<bool>(4, false)));
  auto r = rebuild(st, g, h);
  ASSERT_TRUE(r);
  // An equal build means the part was carried over from the running structure and not compiled
  // again.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r->parts[i].build, st.parts[i].build);
  auto reuse = compile::chain_reuse(st, *r);
  ASSERT_TRUE(reuse);
  for (const auto& x : *reuse) EXPECT_TRUE(x.same);
}

TEST(Incremental, APartReadingAChangedPartIsRebuiltOnlyWhenItsImportChanged) {
  const GraphDesc g = four_parts();
  const Structure st = must(compile_full(g));
  // Part 2 gains a node; its output latency stays 0: part 3 is reused.
  const GraphDesc same_latency = four_parts(0, true);
  auto r = rebuild(st, g, same_latency);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parts[0].build, st.parts[0].build);
  EXPECT_EQ(r->parts[1].build, st.parts[1].build);
  EXPECT_NE(r->parts[2].build, st.parts[2].build);
  EXPECT_EQ(r->parts[3].build, st.parts[3].build);
  expect_same_schedule(*r, must(compile_full(same_latency)));
  // Part 2's latency changes: part 3 (whose Sum now aligns) is rebuilt too.
  const GraphDesc later = four_parts(64, false);
  // Part 1 still reaches the Sum with latency 0 while part 2 now arrives 64 later, so what part 3
  // imports has changed although its own nodes have not. Part 1 does not read part 2 and is kept.
  auto q = rebuild(st, g, later);
  ASSERT_TRUE(q);
  EXPECT_NE(q->parts[3].build, st.parts[3].build);
  EXPECT_EQ(q->parts[1].build, st.parts[1].build);
  expect_same_schedule(*q, must(compile_full(later)));
}

TEST(Incremental, GivesUpWhereReuseCannotHold) {
  const GraphDesc g = four_parts();
  const Structure st = must(compile_full(g));
  {  // a node moves from part 1 to part 2
    GraphDesc h = g;
    auto moved = h.nodes[3];
    h.nodes.erase(h.nodes.begin() + 3);
    h.nodes.insert(h.nodes.begin() + 4, moved);
    // The list holds the first node of each part after part 0, so parts[1] belongs to part 2.
    // Taking node 11 out of part 1 moves that start from 4 to 3, and the insertion then lands
    // inside part 2.
    h.parts[1].node -= 1;
    EXPECT_FALSE(rebuild(st, g, h));
  }
  {  // other engine options
    CompileOptions o = opts();
    o.block_frames = 256;
    GraphDesc h = g;
    // The graph is the same on both sides, so only the block size can be the reason for giving up.
    EXPECT_FALSE(rebuild(st, g, h, {}, o));
  }
  {  // one part as a whole: nothing to reuse
    GraphDesc one = g;
    one.parts.clear();
    const Structure whole = must(compile_full(one));
    // Called directly with a changed mask of one entry, false, to show that even an unchanged
    // graph is refused when it is a single part.
    EXPECT_FALSE(compile::build_incremental_timed(whole, one, {false}, {}, {}, opts(), nullptr, nullptr));
  }
  {  // a streamed clip under a ranged loop
    GraphDesc h = g;
    h.clocks[0].loop_start = 5;
    h.clocks[0].loop_frames = 100;
    StreamWords w;
    w.sample_rate = 48000;
    h.nodes[0].kind = kind::Clip{source::Streamed{w}, {}, std::nullopt};
    EXPECT_FALSE(rebuild(st, g, h));
    EXPECT_TRUE(must(compile_full(g)).schedule);
    // The rebuild only gives up; the reason comes from the full compile that a caller falls back
    // to.
    EXPECT_TRUE(compile_full(h).error().is<compile::err::RangedLoopNode>());
  }
}

TEST(Incremental, ARemovedNodeRetiresIntoThePartItFed) {
  const GraphDesc g = four_parts(0, false, true);
  const Structure st = must(compile_full(g));
  const GraphDesc h = four_parts();  // node 23 of part 2, whose edge led to node 30 in part 3, is gone
  auto r = rebuild(st, g, h);
  ASSERT_TRUE(r);
  // The removed Meter is not dropped at once: it stays in the schedule to fade out, and belongs to
  // part 3 because that is where its edge led.
  ASSERT_EQ(r->retired.size(), 1u);
  EXPECT_EQ(r->retired[0].node.id, N(23));
  const auto& part3 = r->parts[3];
  EXPECT_FALSE(r->parts[2].map->contains(N(23)));
  EXPECT_TRUE(part3.map->contains(N(23)));
  EXPECT_TRUE(part3.retire_flag);
  EXPECT_EQ(op_of(*r->schedule, N(23)).fade, 1);
  // The full compile cannot know from h alone that node 23 is fading out, so it is given the
  // rebuild's retired list; without it the schedules would differ by that op.
  expect_same_schedule(*r, must(compile_full(h, {}, r->retired)));
}

TEST(Incremental, OneHoldRuleForBothRoads) {
  // An owner-composed graph: a Hold measures part 1's outputs, a Sum among them.
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{});
  g.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
  g.start_part().add(U(3), R(), kind::Sum{}).add(U(4), R(), kind::Output{});
  g.connect(U(3), R(), U(4), R());
  g.start_part().add(U(5), R(), kind::Mute{});
  owners::add_hold(g, 1, U(9), R(), ClockId{1}, std::nullopt, 1.0);
  const Structure st = must(compile_full(g));
  // Adding the Hold starts no part of its own, so the part indexes used below stay valid.
  ASSERT_EQ(st.parts.size(), 3u);
  GraphDesc h = g;
  h.nodes.back().params = {0.5};
  std::get<kind::Silent>(h.nodes[0].kind).frames = 32;  // part 0 changes; the Hold's part follows
  auto r = rebuild(st, g, h);
  ASSERT_TRUE(r) << "a Sum feeding a Hold rebuilds incrementally";
  expect_same_schedule(*r, must(compile_full(h, StateKeys{})));

  // A Hold feeding a Sum: the full compile refuses it and the rebuild gives up.
  GraphDesc bad = g;
  owners::insert_node_in(bad, 2, U(6), R(), kind::Sum{}, {}, ClockId{1});
  owners::insert_node_in(bad, 2, U(7), R(), kind::Hold{}, {}, ClockId{1});
  owners::insert_edge_in(bad, 2, U(7), R(), U(6), R());
  EXPECT_FALSE(rebuild(st, g, bad));
  EXPECT_TRUE(compile_full(bad).error().is<compile::err::HoldFeedsSum>());

  // The same across parts: part 1's Hold, part 2's Mute turned into a Sum.
  GraphDesc cross = g;
  // A Hold may feed a Mute, so this graph still compiles and can serve as the running one.
  owners::insert_edge_in(cross, 1, U(9), R(), U(5), R());
  const Structure sc = must(compile_full(cross));
  GraphDesc turned = cross;
  // The node keeps its id and its edges and only its kind changes. The Hold sits in another part,
  // so the rule has to be checked along edges between parts as well as inside one.
  turned.nodes[turned.parts[1].node].kind = kind::Sum{};
  EXPECT_FALSE(rebuild(sc, cross, turned));
  EXPECT_TRUE(compile_full(turned).error().is<compile::err::HoldFeedsSum>());
}

TEST(Incremental, DiffOfAFullyReusedStructureChangesNothing) {
  const GraphDesc g = four_parts(64);
  Running run;
  Structure st = must(compile_full(g));
  // The first diff runs against an empty map and so binds every state anew. Adopting its plan
  // gives the later incremental diff a map, a pool and a schedule to start from.
  auto first = compile::diff(st, run.map, run.pool.free_slots(), run.pool.spares(), {});
  ASSERT_TRUE(first);
  run.adopt(st, std::move(*first));
  GraphDesc h = g;
  h.nodes[2].params = {0.1, 0.2};
  auto r = rebuild(*run.st, g, h, run.keys());
  ASSERT_TRUE(r);
  auto reuse = compile::chain_reuse(*run.st, *r);
  ASSERT_TRUE(reuse);
  compile::Streams streams;
  auto plan = compile::diff_incremental(*r, *run.st, *run.sched, *reuse, run.map, run.generation,
                                        run.pool.free_slots(), run.pool.spares(), streams, {});
  ASSERT_TRUE(plan);
  // Reading this alternative also shows that the change is a list of edits to the running map;
  // std::get would throw if it were held in another form.
  EXPECT_TRUE(std::get<std::vector<compile::MapChange::Op>>(plan->map_change.change).empty());
  // The edits only make sense on the map they were made against, so they carry its generation.
  EXPECT_EQ(plan->map_change.base, run.generation);
  EXPECT_TRUE(plan->installs.empty());
  EXPECT_TRUE(plan->free_slots.empty());
  // The ops include their state slots here, so equality means every op kept the slot it was bound
  // to.
  EXPECT_EQ(plan->schedule->ops, run.sched->ops);
}

TEST(Incremental, AHandOverOpOfARebuiltPartEntersTheSlotMap) {
  // Part 1 gains the entity's role-13 node beside its role-7 node: role 13
  // takes over role 7's running state, role 7 starts afresh.
  auto link = std::make_shared<bridge::ChainLink>();
  // Both Bridge nodes share this link, and with it the instance number, under two roles of one
  // entity.
  link->instance = 3;
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{});
  g.start_part().add(U(2), R(7), kind::Bridge{link, nullptr, false});
  Running run;
  Structure st = must(compile_full(g));
  auto first = compile::diff(st, run.map, run.pool.free_slots(), run.pool.spares(), {});
  ASSERT_TRUE(first);
  run.adopt(st, std::move(*first));
  // Noted before the edit, so that the checks below can tell a state that moved from one made
  // afresh.
  const auto source = run.map.at(schedule::StateKey::of_node(N(2, 7))).slot;
  GraphDesc h = g;
  h.add(U(2), R(13), kind::Bridge{link, nullptr, false});
  auto r = rebuild(*run.st, g, h, run.keys());
  ASSERT_TRUE(r);
  auto reuse = compile::chain_reuse(*run.st, *r);
  ASSERT_TRUE(reuse);
  compile::Streams streams;
  auto plan = compile::diff_incremental(*r, *run.st, *run.sched, *reuse, run.map, run.generation,
                                        run.pool.free_slots(), run.pool.spares(), streams, {});
  ASSERT_TRUE(plan);
  // The plan holds only the edits, so they are applied to the running map to see the keys as they
  // would stand after adoption.
  const auto map = compile::MapChange::materialize(plan->map_change, run.map);
  ASSERT_TRUE(map.contains(schedule::StateKey::of_node(N(2, 13))));
  EXPECT_EQ(map.at(schedule::StateKey::of_node(N(2, 13))).slot, source);
  EXPECT_NE(map.at(schedule::StateKey::of_node(N(2, 7))).slot, source);
  // The old slot passed to the role-13 node and is still in use; listing it as free would let
  // another state be bound to it.
  EXPECT_TRUE(plan->free_slots.empty());
}

TEST(Incremental, ARemovedHandOverSourceLeavesTheSlotMapSoItsStateIsFreedOnce) {
  // The second part's role-7 node gives way to its role-13 node, which
  // takes over its running state (a chain's first slot removed, its old
  // chain laid on under that slot). The role-13 node goes, retires and is
  // dropped by plans diffed in place; then one is diffed as a whole, as the
  // graph control does where no part is reused, and a new state is bound.
  auto link = std::make_shared<bridge::ChainLink>();
  link->instance = 3;
  const auto with = [&](std::uint64_t id, std::uint16_t role, Kind k, double level = 0.5) {
    GraphDesc d;
    d.add(U(1), R(), kind::Silent{}).connect(U(1), R(), U(id), R(role));
    d.start_part().add(U(id), R(role), std::move(k)).add(U(6), R(), kind::Fader{}, {level, 0});
    d.connect(U(id), R(role), U(6), R()).connect(U(6), R(), U(7), R());
    d.start_part().add(U(7), R(), kind::Sum{}).add(U(8), R(), kind::Output{}).connect(U(7), R(), U(8), R());
    // This part has no edge to the others and is the same in every plan, so there is a part to
    // reuse even when the rest is rebuilt.
    d.start_part().add(U(20), R(), kind::Fader{}, {0.5, 0}).add(U(21), R(), kind::Output{});
    d.connect(U(20), R(), U(21), R());
    return d;
  };
  struct Step {
    const char* what;
    GraphDesc next;
    bool whole = false;  // diffed as a whole
  };
  // The steps build on each other. Role 13 takes over role 7's slot, then a Mute replaces it and
  // it fades out; the next plan changes only a level, which lets the faded node be dropped. The
  // last step asks for a new state, which would be given a slot still in use if an earlier step
  // had freed one twice.
  const std::vector<Step> plans = {
      {"handing over", with(2, 13, kind::Bridge{link, nullptr, false})},
      {"gone", with(4, 0, kind::Mute{})},
      {"retired", with(4, 0, kind::Mute{}, 0.25)},
      {"whole", with(4, 0, kind::Mute{}, 0.125), true},
      {"another state", with(5, 0, kind::Compressor{}, 0.125)},
  };
  GraphDesc old = with(2, 7, kind::Bridge{link, nullptr, false});
  Running run;
  Structure st = must(compile_full(old));
  auto first = compile::diff(st, run.map, run.pool.free_slots(), run.pool.spares(), {});
  ASSERT_TRUE(first);
  run.adopt(std::move(st), std::move(*first));
  const auto source = run.map.at(schedule::StateKey::of_node(N(2, 7))).slot;
  for (const auto& [what, next, whole] : plans) {
    SCOPED_TRACE(what);
    std::optional<Structure> r;
    std::expected<compile::Plan, compile::CompileError> plan;
    if (!whole) {
      r = rebuild(*run.st, old, next, run.keys());
      ASSERT_TRUE(r);
      auto reuse = compile::chain_reuse(*run.st, *r);
      ASSERT_TRUE(reuse) << "no part reused";
      compile::Streams streams;
      plan = compile::diff_incremental(*r, *run.st, *run.sched, *reuse, run.map, run.generation, run.pool.free_slots(),
                                       run.pool.spares(), streams, {});
    } else {
      // What the running structure was still fading out is passed on, as a full compile takes no
      // account of it by itself.
      r = must(compile_full(next, run.keys(), run.st->retired));
      plan = compile::diff(*r, run.map, run.pool.free_slots(), run.pool.spares(), {});
    }
    ASSERT_TRUE(plan);
    run.adopt(std::move(*r), std::move(*plan));
    // The next rebuild compares against the description that is now running, so old has to move on
    // together with run.
    old = next;
    if (std::string_view(what) == "handing over") {
      EXPECT_EQ(run.map.at(schedule::StateKey::of_node(N(2, 13))).slot, source);
      // Were the key left in the map, a later diff could find it unused and free the slot that
      // role 13 now plays from.
      EXPECT_FALSE(run.map.contains(schedule::StateKey::of_node(N(2, 7)))) << "the removed source's key is left behind";
      // The map made again from the plan, as an adoption out of turn does.
      EXPECT_TRUE(compile::rebuild_map(*run.st, *run.sched, {}, run.map) == run.map);
    }
    // A removed source plays no state of its own.
    std::vector<std::uint32_t> bound;
    // An op without a state is skipped even if it has a need, since a source that handed its state
    // over no longer has one.
    for (std::size_t i = 0; i < run.st->needs.size(); ++i)
      if (!run.st->needs[i].none() && run.sched->ops[i].state != kNone) bound.push_back(run.sched->ops[i].state);
    EXPECT_TRUE(run.pool.consistent(bound)) << "a slot is free twice, or free and bound";
  }
}

// ---- differential: random graphs, random edits ----------------------------------------

struct Gen {
  // The standard fixes this engine's sequence for a seed, and pick takes a plain remainder, where
  // the result of a library distribution could differ between implementations.
  std::mt19937_64 rng;
  std::uint64_t next_id = 1000;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  // The argument must not be 0, so callers first check that the list they pick from has entries.
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  Kind kind_of(std::uint32_t k) {
    switch (k % 8) {
      // Silent gets 0, 16 or 32 and Latency 0, 40, 80 or 120, so paths that meet often differ and
      // the Sums have aligning to do.
      case 0: return kind::Silent{pick(3) * 16};
      case 1: return kind::Latency{pick(4) * 40};
      case 2: return kind::Fader{};
      case 3: return kind::Meter{};
      case 4: return kind::Sum{};
      case 5: return kind::Mute{};
      case 6: return kind::Compressor{};
      default: return kind::Output{};
    }
  }

  // Parts of a few nodes; edges go forward inside a part and into later parts.
  struct Model {
    std::vector<std::vector<NodeDesc>> parts;
    std::vector<std::vector<Edge>> edges;  // by source part
  };

  Model model(std::uint32_t parts, std::uint32_t per_part) {
    Model m;
    m.parts.resize(parts);
    m.edges.resize(parts);
    for (std::uint32_t p = 0; p < parts; ++p)
      for (std::uint32_t i = 0; i < per_part; ++i) add_node(m, p);
    // This counts attempts, not edges: add_edge gives up when the picked node has no later one to
    // lead to.
    for (std::uint32_t k = 0; k < parts * per_part; ++k) add_edge(m, pick(parts));
    return m;
  }
  void add_node(Model& m, std::uint32_t p) {
    // Ids count up and are not used again after a removal, so a new node cannot be mistaken for
    // one that is still fading out.
    m.parts[p].push_back(NodeDesc{kind_of(pick(8)), N(next_id++, static_cast<std::uint16_t>(pick(3))), {0.5},
                                  nullptr, ClockId{static_cast<std::uint8_t>(1 + pick(3))}});
  }
  void add_edge(Model& m, std::uint32_t p) {
    if (m.parts[p].empty()) return;
    const std::uint32_t i = pick(static_cast<std::uint32_t>(m.parts[p].size()));
    const std::uint32_t q = p + pick(static_cast<std::uint32_t>(m.parts.size()) - p);
    if (m.parts[q].empty()) return;
    std::uint32_t j = pick(static_cast<std::uint32_t>(m.parts[q].size()));
    // Inside a part an edge has to lead to a later node, which keeps the graph free of cycles.
    // With i = 2 of 5 nodes, j becomes 3 or 4; from the last node there is nowhere to go and no
    // edge is made.
    if (q == p && j <= i) {
      if (i + 1 >= m.parts[p].size()) return;
      j = i + 1 + pick(static_cast<std::uint32_t>(m.parts[p].size()) - i - 1);
    }
    m.edges[p].push_back(Edge{m.parts[p][i].id, m.parts[q][j].id, false});
  }
  void remove_node(Model& m, std::uint32_t p) {
    // The last node of a part stays, so a part does not become empty by removals.
    if (m.parts[p].size() < 2) return;
    const NodeId gone = m.parts[p][pick(static_cast<std::uint32_t>(m.parts[p].size()))].id;
    std::erase_if(m.parts[p], [&](const NodeDesc& n) { return n.id == gone; });
    // Every part's list is searched, because edges are kept with their source and earlier parts
    // may lead to the removed node.
    for (auto& list : m.edges) std::erase_if(list, [&](const Edge& e) { return e.from == gone || e.to == gone; });
  }
  void edit(Model& m) {
    const std::uint32_t p = pick(static_cast<std::uint32_t>(m.parts.size()));
    switch (pick(5)) {
      case 0: if (!m.parts[p].empty()) m.parts[p][pick(static_cast<std::uint32_t>(m.parts[p].size()))].params = {double(pick(10))}; break;
      case 1: add_node(m, p); add_edge(m, p); break;
      case 2: remove_node(m, p); break;
      case 3: add_edge(m, p); break;
      default:
        if (!m.edges[p].empty()) m.edges[p].erase(m.edges[p].begin() + pick(static_cast<std::uint32_t>(m.edges[p].size())));
        break;
    }
  }
  static GraphDesc desc(const Model& m) {
    GraphDesc g;
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
      // Part 0 is open from the start, so only the later ones are started. Parts keep their number
      // and order through all edits, which is what lets old and new be compared part by part.
      if (p) g.start_part();
      for (const auto& n : m.parts[p]) g.nodes.push_back(n);
      for (const auto& e : m.edges[p]) g.edges.push_back(e);
    }
    return g;
  }
};

TEST(Differential, RandomEditsRebuildAsAFullCompileAndNeverBindASlotTwice) {
  std::uint32_t rebuilt = 0, gave_up = 0, incremental_diffs = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Gen gen(seed);
    auto m = gen.model(2 + gen.pick(5), 2 + gen.pick(5));
    GraphDesc old = Gen::desc(m);
    Running run;
    run.pool = compile::StatePool(4096);
    {
      Structure st = must(compile_full(old));
      auto plan = compile::diff(st, run.map, run.pool.free_slots(), run.pool.spares(), {});
      ASSERT_TRUE(plan);
      run.adopt(std::move(st), std::move(*plan));
    }
    for (int step = 0; step < 25; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
      // About one step in six leaves the graph alone, to show that a plan without changes moves no
      // state.
      const bool unchanged = gen.pick(6) == 0;
      if (!unchanged) gen.edit(m);
      const GraphDesc next = Gen::desc(m);
      const StateKeys keys = run.keys();
      auto inc = rebuild(*run.st, old, next, keys);
      Structure st;
      if (inc) {
        ++rebuilt;
        auto full = compile_full(next, keys, inc->retired);
        ASSERT_TRUE(full) << full.error().message();
        expect_same_schedule(*inc, *full);
        st = std::move(*inc);
      } else {
        ++gave_up;
        // Nothing is passed as retired here, so nodes removed in this step do not fade out.
        st = must(compile_full(next, keys));
      }
      // The incremental diff and the full diff agree on every slot.
      auto reuse = compile::chain_reuse(*run.st, st);
      // A diff changes the list of free slots it is given. The full diff works on a copy, so the
      // incremental one below starts from the same slots and the two can be compared slot by slot.
      std::vector<std::uint32_t> free_full = run.pool.free_slots();
      compile::Spares no_spares;
      auto full_plan = compile::diff(st, run.map, free_full, no_spares, {});
      ASSERT_TRUE(full_plan);
      compile::Plan plan;
      if (reuse) {
        ++incremental_diffs;
        compile::Streams streams;
        auto p = compile::diff_incremental(st, *run.st, *run.sched, *reuse, run.map, run.generation,
                                           run.pool.free_slots(), run.pool.spares(), streams, {});
        ASSERT_TRUE(p);
        // The two plans may record their change in different forms, so the maps are compared after
        // each change is applied.
        EXPECT_TRUE(compile::MapChange::materialize(p->map_change, run.map) ==
                    compile::MapChange::materialize(full_plan->map_change, run.map));
        EXPECT_EQ(p->free_slots, full_plan->free_slots);
        for (std::size_t i = 0; i < st.schedule->ops.size(); ++i)
          EXPECT_EQ(p->schedule->ops[i].state, full_plan->schedule->ops[i].state) << "op " << i;
        plan = std::move(*p);
      } else {
        // The plan was made on the copy, so the copy has to replace the pool's own list before
        // adoption; otherwise slots just handed out would still count as free.
        run.pool.free_slots() = free_full;
        plan = std::move(*full_plan);
      }
      // Unchanged, and nothing left fading out from the step before: every state stays.
      const bool keeps_all = unchanged && run.st->retired.empty();
      if (keeps_all) {
        EXPECT_TRUE(plan.installs.empty());
        EXPECT_TRUE(plan.free_slots.empty());
      }
      const auto before = run.map;
      run.adopt(std::move(st), std::move(plan));
      if (keeps_all) {
        EXPECT_TRUE(run.map == before);
      }
      // Every op with a need is bound, and no slot is bound twice or also free.
      std::vector<std::uint32_t> bound;
      for (std::size_t i = 0; i < run.st->needs.size(); ++i)
        if (!run.st->needs[i].none()) {
          ASSERT_NE(run.sched->ops[i].state, kNone);
          bound.push_back(run.sched->ops[i].state);
        }
      EXPECT_TRUE(run.pool.consistent(bound));
      // Equal counts show that no key is left in the map for a state that no op plays any more.
      EXPECT_EQ(bound.size(), run.map.size());
      old = next;
    }
  }
  // Guards against a test that passes because the rebuild nearly always gives up: of 40 x 25 =
  // 1000 steps, more than 100 must be rebuilt and more than 100 diffed incrementally.
  EXPECT_GT(rebuilt, 100u);
  EXPECT_GT(incremental_diffs, 100u);
  RecordProperty("gave_up", static_cast<int>(gave_up));
}

}  // namespace
}  // namespace qor_graph::test
