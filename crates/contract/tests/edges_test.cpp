// Exact edges: entries, exits and spans of lane runs, the renders they ask
// for once per stem and key, and the segments each run plays.
#include <gtest/gtest.h>

#include <cmath>

#include "lower_fixture.hpp"

namespace edges_test {

using namespace qor_contract;
using namespace lower_fixture;

types::SectionLane lane(double from_bar, std::optional<double> phase = std::nullopt,
                        std::optional<double> end_bar = std::nullopt, double trim = 0) {
  types::SectionLane l;
  l.stem_key = "t";
  l.from_bar = from_bar;
  l.phase_beats = phase;
  l.end_bar = end_bar;
  if (trim > 0) l.end_trim_beats = trim;
  return l;
}

types::ArrangementGeometry exact(std::vector<std::vector<types::SectionLane>> blocks, const char* edge_render,
                                 double loop_bars = 1, bool frames = false) {
  types::LoweredArrangement l;
  for (size_t i = 0; i < blocks.size(); ++i) {
    types::SectionBlock b;
    b.id = "b" + std::to_string(i);
    b.bars = 2;
    b.lanes = blocks[i];
    l.blocks.push_back(b);
  }
  std::string cat = R"({"scenes":[{"id":"s","meter":"4/4","loopBars":)" + canonical::js_number(loop_bars) +
                    R"(}],"tracks":[{"id":"t","sceneId":"s")" + edge_render + "}]}";
  std::optional<geometry::GeometryTiming> timing;
  if (frames) timing = geometry::GeometryTiming{48000, 120};
  return geometry::plan_geometry(l, catalog(cat), timing, geometry::GeometryOptions{{}, {}, "exact"});
}

std::vector<std::string> kinds(const types::GeometryRun& r) {
  std::vector<std::string> out;
  for (const auto& s : r.segments.value_or(std::vector<types::RunSegment>{})) out.push_back(s.kind);
  return out;
}

TEST(EdgeRenders, KeysAreCanonicalJson) {
  EXPECT_EQ(edges::edge_render_key("entry", false, 2, 0), R"({"kind":"entry","loopBeat":2,"v":2})");
  EXPECT_EQ(edges::edge_render_key("span", true, 1.5, 3), R"({"kind":"span","loopBeat":1.5,"toBeat":3,"v":2})");
  EXPECT_EQ(edges::edge_render_key("exit", false, NAN, 0), R"({"kind":"exit","loopBeat":null,"v":2})");
}

// A one-pass run from loop position 1.5 to 3 in a 4-beat loop: one span.
TEST(EdgeRenders, SinglePassMidLoopRunIsOneSpan) {
  auto g = exact({{lane(1, 1.5, 2, 2.5)}}, "");
  ASSERT_TRUE(g.edge_renders);
  ASSERT_EQ(g.edge_renders->size(), 1u);
  const auto& r = (*g.edge_renders)[0];
  EXPECT_EQ(r.kind, "span");
  EXPECT_EQ(r.key, R"({"kind":"span","loopBeat":1.5,"toBeat":3,"v":2})");
  EXPECT_EQ(r.uses, 1);
  const auto& run = g.layers.at(0).runs.at(0);
  EXPECT_EQ(run.span_key, std::optional<std::string>(r.key));
  EXPECT_EQ(kinds(run), (std::vector<std::string>{"span", "span"}));
  EXPECT_FALSE(run.segments->at(1).end_qn);
}

TEST(EdgeRenders, EdgeModesLimitWhatIsRendered) {
  struct Case {
    const char* setting;
    std::vector<std::string> renders;
    const char* entry;
  } cases[] = {
      {"", {"entry", "exit"}, "entry"},
      {R"(,"edgeRender":"exit-only")", {"exit"}, "cold"},
      {R"(,"edgeRender":false)", {}, "cold"},
  };
  for (const auto& c : cases) {
    // Two passes of a 1-bar loop from beat 1, stopping mid-loop.
    auto g = exact({{lane(1, 1, 3, 2)}}, c.setting);
    std::vector<std::string> got;
    for (const auto& r : *g.edge_renders) got.push_back(r.kind);
    EXPECT_EQ(got, c.renders) << c.setting;
    const auto& run = g.layers.at(0).runs.at(0);
    EXPECT_EQ(run.entry, std::optional<std::string>(c.entry)) << c.setting;
    EXPECT_TRUE(run.segments) << c.setting;  // every layer gets segments
  }
}

TEST(EdgeRenders, SamePositionIsRenderedOnceAndCounted) {
  auto g = exact({{lane(1, 2, 2, 0)}, {lane(1, 2, 2, 0)}}, "", 1);
  ASSERT_TRUE(g.edge_renders);
  // Both runs enter at beat 2 and stop at beat 2 of the loop.
  ASSERT_EQ(g.edge_renders->size(), 2u);
  EXPECT_EQ((*g.edge_renders)[0].kind, "entry");
  EXPECT_EQ((*g.edge_renders)[0].uses, 2);
  EXPECT_EQ((*g.edge_renders)[1].kind, "exit");
  EXPECT_EQ((*g.edge_renders)[1].uses, 2);
}

TEST(EdgeRenders, CyclicRunOutOfPhaseBecomesCold) {
  // The first block stops on a loop boundary and hands over; the second
  // starts its loop elsewhere, so the hand-over cannot hold.
  auto g = exact({{lane(1)}, {lane(1, 1)}}, "", 1);
  const auto& runs = g.layers.at(0).runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].exit, std::optional<std::string>("tail"));
  EXPECT_EQ(runs[1].chain_mark, 2);
  EXPECT_EQ(runs[1].entry, std::optional<std::string>("entry"));
  EXPECT_EQ(runs[1].entry_at, std::optional<double>(1));

  auto in_phase = exact({{lane(1)}, {lane(1)}}, "", 1);
  EXPECT_EQ(in_phase.layers.at(0).runs[0].exit, std::optional<std::string>("continue"));
  EXPECT_EQ(kinds(in_phase.layers.at(0).runs[1]), (std::vector<std::string>{"cyclic", "tail"}));
}

TEST(EdgeRenders, FadeToSilenceKeepsTheCut) {
  auto l = lane(1, 1, 3, 2);
  l.fade_out_beats = 1;
  auto g = exact({{l}}, "", 1);
  const auto& run = g.layers.at(0).runs.at(0);
  EXPECT_EQ(run.exit, std::optional<std::string>("cut"));
  EXPECT_FALSE(run.exit_key);
  for (const auto& r : *g.edge_renders) EXPECT_NE(r.kind, "exit");
}

TEST(EdgeRenders, FramesOfRendersAndSegments) {
  auto g = exact({{lane(1, 1, 3, 1)}}, "", 1, true);
  ASSERT_TRUE(g.edge_renders);
  for (const auto& r : *g.edge_renders) {
    EXPECT_EQ(r.loop_frames, std::optional<double>(96000)) << r.kind;
    ASSERT_TRUE(r.loop_frame) << r.kind;
    EXPECT_GE(*r.loop_frame, 0);
    EXPECT_LT(*r.loop_frame, 96000);
  }
  for (const auto& s : *g.layers.at(0).runs.at(0).segments) EXPECT_TRUE(s.start_frame) << s.kind;
}

// A loop position that is not a number names no place in the loop: such
// edges ask for no render, rather than all sharing the key of "null".
TEST(EdgeRenders, NonFinitePositionsDoNotShareARender) {
  std::vector<types::GeometryRun> runs(2);
  for (auto& r : runs) {
    r.kind = "lane";
    r.entry = "cold";
    r.exit = "tail";
    r.source_qn = NAN;
    r.loop_qn = 4;
    r.length_qn = 8;
    r.passes.resize(2);
  }
  std::vector<edges::EdgeLayer> layers{{"t", {0, 1}, std::nullopt, std::nullopt, 0}};
  auto renders = edges::apply_exact_edges(0, layers, runs, {}, false);
  EXPECT_TRUE(renders.empty());
  for (const auto& r : runs) {
    EXPECT_EQ(r.entry, std::optional<std::string>("entry"));
    EXPECT_FALSE(r.entry_key);
    ASSERT_TRUE(r.segments);
    EXPECT_FALSE(r.segments->front().key);
  }
}

}  // namespace edges_test
