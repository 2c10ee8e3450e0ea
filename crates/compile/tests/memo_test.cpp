// Note events of one loop and the memo that keeps them between compiles.

#include "fixture.hpp"

namespace {

using namespace ctest;
namespace k = qor_graph::desc::kind;

// Checks how the notes of a clip become on and off events for one pass of the loop, and when a
// compile may reuse events and automation lanes that the memo kept. events_text prints an on as
// "+60v100:0" and an off as "-60:23995", leaving out the velocity of an off. The memo tests
// compile the same small project repeatedly with one NoteMemo and watch its counters and entries.
std::string events_text(const std::vector<NoteEvent>& ev) {
  std::string out;
  for (const auto& e : ev) out += fmt::format("{}{}{}:{} ", e.on ? "+" : "-", e.note, e.on ? fmt::format("v{}", e.velocity) : "", e.frame);
  return out;
}

TEST(NoteEvents, OneLoopOfNotes) {
  struct Case {
    const char* what;
    std::vector<mt::Note> notes;
    std::string expected;
  };
  // One bar of 4/4 at 120 bpm and 48 kHz: 96000 frames, a quarter note is 24000 frames.
  const std::vector<Case> cases{
      {"a quarter note", {{0, 48000, 60, 100}}, "+60v100:0 -60:23995 "},
      {"past the loop but before the cut-off: the frames are past the loop", {{200000, 1000, 60, 100}}, ""},
      {"ending at the loop end: off 0.0001 s before it", {{144000, 48000, 62, 90}}, "+62v90:72000 -62:95995 "},
      {"overlapping the next note of the same pitch: on only",
       {{0, 48000, 60, 100}, {24000, 24000, 60, 80}},
       "+60v100:0 +60v80:12000 -60:23995 "},
      {"abutting notes", {{0, 24000, 60, 100}, {24000, 24000, 61, 100}},
       "+60v100:0 -60:11995 +61v100:12000 -61:23995 "},
      {"at one frame an off comes before an on", {{0, 24000, 60, 100}, {23990, 100, 61, 90}},
       "+60v100:0 -60:11995 +61v90:11995 -61:12040 "},
      {"the walk ends at the cut-off", {{216000, 100, 60, 100}, {216001, 100, 61, 100}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(events_text(note_events(c.notes, LoopShape{1, 4, 4}, 120, 48000)), c.expected) << c.what;
}

TEST(NoteEvents, NoEventsWithoutALoop) {
  const std::vector<mt::Note> notes{{0, 48000, 60, 100}};
  // A beat unit, tempo or sample rate of zero leaves no loop to lay notes in, and each gives an
  // empty list instead of an error.
  EXPECT_TRUE(note_events(notes, LoopShape{1, 4, 0}, 120, 48000).empty());
  EXPECT_TRUE(note_events(notes, LoopShape{1, 4, 4}, 0, 48000).empty());
  EXPECT_TRUE(note_events(notes, LoopShape{1, 4, 4}, 120, 0).empty());
}

// Each of the three tracks has one note, a sampler to play it and a volume automation, so a
// compile leaves three event entries and three lane entries in the memo.
mt::ProjectPtr sampler_project(double tempo) {
  auto s = scene(0x100);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto t = track(0x200 + i);
    t->clip = std::make_shared<const mt::Clip>(
        mt::Clip{U(0x1200 + i), std::make_shared<const std::vector<mt::Note>>(std::vector<mt::Note>{{0, 24000, 60, 100}})});
    t->chain = {slot(0x500 + i, mt::Sampler{})};
    t->volume_automation = {{0, -6}, {1, 0}};
    s->tracks.push_back(t);
  }
  auto p = project({s});
  p->tempo = tempo;
  return p;
}

TEST(NoteMemo, RecompileSharesEventsAndLanesUntilSomethingChanges) {
  NoteMemo memo;
  auto p = sampler_project(120);
  const auto a = must(compile_memo(*p, playing(0x100), samples::FixedTable{}, CompileOptions{}, memo));
  // One miss per track, although the memo also stores a lane for each.
  EXPECT_EQ(memo.misses(), 3u);
  const auto b = must(compile_memo(*p, playing(0x100), samples::FixedTable{}, CompileOptions{}, memo));
  EXPECT_EQ(memo.hits(), 3u);
  const auto notes_of = [](const Compiled& c, std::uint64_t slot_id) {
    return std::get<k::Sampler>(c.desc.node({0, slot_id}, {0})->kind).notes;
  };
  const auto lanes_of = [](const Compiled& c, std::uint64_t track_id) {
    return std::get<k::Fader>(c.desc.node({0, track_id}, {1})->kind).lanes;
  };
  EXPECT_EQ(notes_of(a, 0x500), notes_of(b, 0x500));
  // Checked first because two absent lanes would also compare equal.
  ASSERT_TRUE(lanes_of(a, 0x200));
  EXPECT_EQ(lanes_of(a, 0x200), lanes_of(b, 0x200));
  EXPECT_EQ(a.desc.node({0, 0x500}, {0})->chase, b.desc.node({0, 0x500}, {0})->chase);
  ASSERT_TRUE(a.desc.node({0, 0x500}, {0})->chase);

  // A new tempo invalidates every entry.
  auto faster = sampler_project(130);
  const auto c = must(compile_memo(*faster, playing(0x100), samples::FixedTable{}, CompileOptions{}, memo));
  // The counter runs on over all compiles: three misses from the first and three from this one. At
  // 130 bpm the note's off falls at frame 11072 instead of 11995, so the old events could not be
  // used.
  EXPECT_EQ(memo.misses(), 6u);
  EXPECT_NE(notes_of(c, 0x500), notes_of(b, 0x500));
}

TEST(NoteMemo, AFailedCompilePrunesEveryEntry) {
  NoteMemo memo;
  auto p = sampler_project(120);
  (void)must(compile_memo(*p, playing(0x100), samples::FixedTable{}, CompileOptions{}, memo));
  EXPECT_EQ(memo.event_entries(), 3u);
  EXPECT_EQ(memo.lane_entries(), 3u);
  CompileOptions bad;
  // Zero output pairs makes the compile fail, which is all this test needs from the option.
  bad.output_pairs = 0;
  EXPECT_FALSE(compile_memo(*p, playing(0x100), samples::FixedTable{}, bad, memo));
  EXPECT_EQ(memo.event_entries(), 0u);
  EXPECT_EQ(memo.lane_entries(), 0u);
  memo.clear();
  // The generation outlives clear, which does not set it back to zero.
  EXPECT_EQ(memo.generation(), 2u);
}

}  // namespace
