// The comparison of two compiled descriptions, over edits made through the
// document's own intents.

#include "fixture.hpp"

#include <random>

#include "qor_compile/equal.hpp"
#include "qor_json/read.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/intent/command.hpp"

namespace {

using namespace ctest;
namespace eq = qor_compile::equal;
namespace k = qor_graph::desc::kind;

// Checks that comparing two compiled descriptions sorts the difference into unchanged, parameters
// only, or structure. One test edits copies of a compiled project by hand and expects exact
// labels, one compares note event lists, and one applies 400 random document edits and compares
// each compile with the one before it. label_of turns a result into text, giving the number of
// changed parameters or the structure label, so that a failed check prints what was found.
std::string label_of(const eq::Change& c) {
  if (std::holds_alternative<eq::change::Unchanged>(c)) return "unchanged";
  if (const auto* p = std::get_if<eq::change::Params>(&c)) return fmt::format("params {}", p->list.size());
  return "structure: " + std::get<eq::change::Structure>(c).label;
}

// Deck A plays scene 0x100, two bars long, with tracks 0x200 to 0x202; the last goes through bus
// 0x400. Deck B plays the one-bar scene 0x110 with an empty track. All three clips point at blob
// 1, so a sample table with that single entry is enough to compile it.
mt::ProjectPtr two_deck_project() {
  auto a = scene(0x100, 2);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto t = track(0x200 + i);
    t->audio_clips = {audio_clip(0x300 + i, 1, 1000 * i, 500)};
    if (i == 2) t->bus_id = U(0x400);
    a->tracks.push_back(t);
  }
  a->buses = {bus(0x400)};
  auto b = scene(0x110);
  b->tracks = {track(0x210)};
  return project({a}, {b});
}

TEST(Equal, EdgeCasesOfTheComparison) {
  const auto src = table({{1, buffer(1, 4000)}});
  auto p = two_deck_project();
  const auto base = must(compile(*p, playing(0x100, 0x110), src, CompileOptions{}));
  EXPECT_EQ(label_of(eq::change_of(base.desc, base.desc)), "unchanged");

  // A Clock node's parameters are not compared.
  auto clocked = base.desc;
  // Index 2 relies on the master section's order: sum, output, then the two clocks. If nodes were
  // laid ahead of the clocks, this would write to another kind of node and the check would change
  // its meaning.
  clocked.nodes[2].params = {1, 2, 3, 4};
  EXPECT_EQ(label_of(eq::change_of(base.desc, clocked)), "unchanged");
  // 0.0 and -0.0 differ bit for bit.
  auto negzero = base.desc;
  // Role 1 of a track is its fader, whose first parameter starts at 0.0. Since 0.0 == -0.0 holds
  // for doubles, a comparison with == would report no change here.
  negzero.node_mut({0, 0x200}, {1})->params[0] = -0.0;
  const auto neg = eq::change_of(base.desc, negzero);
  ASSERT_TRUE(std::holds_alternative<eq::change::Params>(neg));
  EXPECT_EQ(std::get<eq::change::Params>(neg).list.at(0).node, (NodeId{{0, 0x200}, {1}}));

  // One more track names both node counts.
  auto more = std::make_shared<mt::Project>(*p);
  // Copying a Project copies only the pointers to its decks, so the scene and the deck are copied
  // too before they change. Writing through the shared ones would alter the project that base was
  // compiled from.
  auto scene_a = std::make_shared<mt::Scene>(*p->decks[0]->scenes[0]);
  scene_a->tracks.push_back(track(0x2ff));
  auto deck_a = std::make_shared<mt::Deck>(*p->decks[0]);
  deck_a->scenes = {scene_a};
  more->decks[0] = deck_a;
  const auto grown = must(compile(*more, playing(0x100, 0x110), src, CompileOptions{}));
  // The label gives the two node counts, older description first, instead of naming the first node
  // that differs.
  EXPECT_EQ(label_of(eq::change_of(base.desc, grown.desc)),
            fmt::format("structure: {} nodes against {}", base.desc.nodes.size(), grown.desc.nodes.size()));

  // A meter change of deck A's scene is the tempo label of clock record 0.
  auto meter = std::make_shared<mt::Project>(*p);
  auto s3 = std::make_shared<mt::Scene>(*p->decks[0]->scenes[0]);
  s3->meter = mt::Meter{3, 4};
  auto d3 = std::make_shared<mt::Deck>(*p->decks[0]);
  d3->scenes = {s3};
  meter->decks[0] = d3;
  const auto m = must(compile(*meter, playing(0x100, 0x110), src, CompileOptions{}));
  // At 120 bpm and 48 kHz a quarter note is 24000 frames, so two bars of 4/4 last 2 * 4 * 24000 =
  // 192000 frames and two bars of 3/4 last 144000.
  EXPECT_EQ(label_of(eq::change_of(base.desc, m.desc)), "structure: clock 0: loop 192000 frames against 144000");
  auto same_loop = m.desc;
  // The loop length is reported ahead of the tempo label, so it has to be made equal before the
  // meter difference can show.
  same_loop.clocks[0].loop_frames = base.desc.clocks[0].loop_frames;
  EXPECT_EQ(label_of(eq::change_of(base.desc, same_loop)), "structure: clock 0: tempo 120 4/4 against 120 3/4");

  // Equal samples in separate data objects differ unless compared deeply.
  const auto copy = table({{1, buffer(1, 4000)}});
  // The new table holds a buffer with the same id and samples but its own storage. Node 6 is the
  // first clip, counting from 0: four master nodes, the deck's Vca and the scene's sum come before
  // it.
  const auto again = must(compile(*p, playing(0x100, 0x110), copy, CompileOptions{}));
  EXPECT_EQ(label_of(eq::change_of(base.desc, again.desc)),
            fmt::format("structure: node 6 {}: clip audio", qor_graph::desc::to_text(NodeId{{0, 0x300}, {0}})));
  EXPECT_EQ(eq::structure_diff(base.desc, again.desc, true), std::nullopt);
}

TEST(Equal, NotesDiffNamesTheFirstDifference) {
  const std::vector<NoteEvent> a{{0, 60, 100, true}, {10, 60, 0, false}};
  auto b = a;
  // Only the second event differs, and the label counts events from 0, so it names event 1 and
  // prints both events in full.
  b[1].frame = 11;
  EXPECT_EQ(eq::notes_diff(a, a), std::nullopt);
  EXPECT_EQ(eq::notes_diff(a, b),
            "note event 1: {frame: 10, note: 60, velocity: 0, on: false} against {frame: 11, note: 60, velocity: 0, on: "
            "false}");
  // Lists of different length are reported by their sizes, not by a first differing event.
  EXPECT_EQ(eq::notes_diff(a, {}), "2 note events against 0");
}

/// The kinds of edit the sequence draws from, by what they must give.
enum class Expect { Params, Unchanged, Structure };

// One random edit: the command name and its JSON parameters as Command::decode takes them, and the
// result expected when the edit really alters the document.
struct Edit {
  std::string name;
  std::string params;
  Expect expect;
};

// Each step changes the document left by the step before, so the comparison is tried on states
// that many edits have built up. The ASSERT checks end the whole sequence at the first failure.
TEST(Equal, EditSequencesFromTheIntentVocabulary) {
  const auto src = table({{1, buffer(1, 4000)}});
  qor_model::apply::BlobSet known{blob(1).str()};
  mt::ProjectPtr doc = two_deck_project();
  NoteMemo memo;
  auto prev = must(compile_memo(*doc, playing(0x100, 0x110), src, CompileOptions{}, memo));

  // The fixed seed makes a failing sequence repeat on the next run of the same build.
  std::mt19937 rng(21);
  const auto pick = [&](std::vector<std::string> v) { return v[rng() % v.size()]; };
  // Gives whole levels from -60 to 6 dB. The cast comes before the subtraction because rng() is
  // unsigned, and a draw of 0 minus 60 would wrap to a huge number.
  const auto level = [&] { return fmt::format("{}", static_cast<int>(rng() % 67) - 60); };
  const std::vector<std::string> tracks{U(0x200).str(), U(0x201).str(), U(0x202).str(), U(0x210).str()};
  // Levels are set on tracks, a bus, both scenes and both decks, and each of these must come out
  // as exactly one changed parameter.
  const std::vector<std::string> strips{U(0x200).str(), U(0x202).str(), U(0x400).str(), U(0x100).str(),
                                        U(0x110).str(), "loop-a", "loop-b"};
  // Counts edits by expected kind, in the order of Expect; edits that change nothing are left out.
  std::size_t seen[3] = {0, 0, 0};
  for (int step = 0; step < 400; ++step) {
    Edit e;
    // Of nine equally likely draws, four expect parameters, one expects no change and four expect
    // structure: about 178, 44 and 178 of 400 steps before the edits without effect are taken off.
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2: e = {"mix.setLevel", fmt::format(R"({{"strip":"{}","levelDb":{}}})", pick(strips), level()), Expect::Params}; break;
      case 3:
        e = {"mix.setPan", fmt::format(R"({{"strip":"{}","pan":{}}})", pick(tracks), (static_cast<int>(rng() % 21) - 10) / 10.0),
             Expect::Params};
        break;
      // The step number makes each name new, so a rename is never taken for an edit without
      // effect.
      case 4: e = {"track.rename", fmt::format(R"({{"trackId":"{}","name":"n{}"}})", pick(tracks), step), Expect::Unchanged}; break;
      case 5: e = {"mix.setMute", fmt::format(R"({{"strip":"{}","muted":{}}})", pick(tracks), rng() % 2 ? "true" : "false"), Expect::Structure}; break;
      case 6: e = {"mix.setSolo", fmt::format(R"({{"strip":"{}","soloed":{}}})", pick(tracks), rng() % 2 ? "true" : "false"), Expect::Structure}; break;
      case 7: e = {"project.setTempo", fmt::format(R"({{"bpm":{}}})", 60 + rng() % 120), Expect::Structure}; break;
      default: e = {"scene.setLength", fmt::format(R"({{"sceneId":"{}","bars":{}}})", U(0x100).str(), 1 + rng() % 8), Expect::Structure}; break;
    }
    auto cmd = qor_model::command::Command::decode(e.name, *qor_json::parse(e.params));
    ASSERT_TRUE(cmd) << e.name << " " << e.params;
    auto applied = qor_model::apply::apply(doc, *cmd, known);
    ASSERT_TRUE(applied) << e.name << " " << e.params;
    // An edit to the value a field already holds is its own inverse.
    const bool no_op = qor_model::apply::unchanged(*cmd, applied->inverse) ||
                       (applied->inverse.size() == 1 && applied->inverse[0] == *cmd);
    doc = applied->project;
    auto next = must(compile_memo(*doc, playing(0x100, 0x110), src, CompileOptions{}, memo));
    const auto change = eq::change_of(prev.desc, next.desc);
    const auto text = label_of(change);
    if (no_op) {
      EXPECT_EQ(text, "unchanged") << e.name << " " << e.params;
    } else if (e.expect == Expect::Params) {
      ASSERT_TRUE(std::holds_alternative<eq::change::Params>(change)) << e.name << " " << e.params << ": " << text;
      const auto& list = std::get<eq::change::Params>(change).list;
      ASSERT_EQ(list.size(), 1u) << e.name << " " << e.params;
      // The reported node, index and value must match the newer description, so writing the value
      // there would bring the older one up to date.
      const auto* n = next.desc.node(list[0].node.uuid, list[0].node.role);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->params.at(list[0].index), list[0].value);
      ++seen[0];
    } else if (e.expect == Expect::Unchanged) {
      EXPECT_EQ(text, "unchanged") << e.name;
      ++seen[1];
    } else {
      // A structural edit may still leave the structure alone (a mute while
      // another track is soloed); it never passes off as parameters alone.
      EXPECT_FALSE(std::holds_alternative<eq::change::Params>(change)) << e.name << " " << e.params << ": " << text;
      // Counts the edits tried, including those whose result was unchanged.
      ++seen[2];
    }
    prev = std::move(next);
  }
  // These floors keep the test from passing on a sequence that hardly reached one of the three
  // branches.
  EXPECT_GT(seen[0], 50u);
  EXPECT_GT(seen[1], 10u);
  EXPECT_GT(seen[2], 50u);
}

}  // namespace
