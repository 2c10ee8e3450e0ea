// The note chase index: pairing events into spans, the notes sounding at a
// frame (without allocating, from a mark's active list and the spans after
// it), the notes held across a loop end, and the sampler's chase by query
// after a start.

#include <gtest/gtest.h>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/dsp.hpp"
#include "qor_graph/payloads.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::chase {
namespace chase_test {

using Notes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

std::shared_ptr<const ChaseIndex> held(FrameCount on, FrameCount off, std::uint8_t note = 60) {
  return ChaseIndex::from_events({{on, note, 100, true}, {off, note, 0, false}});
}

/// `sounding` inside the allocation guard, collected into a fixed list.
Notes sounding(const ChaseIndex& idx, FrameCount a, FrameCount b) {
  struct Sink {
    std::array<std::pair<std::uint8_t, std::uint8_t>, 256> notes;
    std::size_t count = 0;
  } sink;
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    idx.sounding(a, b, &sink, [](void* c, std::uint8_t n, std::uint8_t v) noexcept {
      auto* s = static_cast<Sink*>(c);
      if (s->count < s->notes.size()) s->notes[s->count++] = {n, v};
    });
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before) << "the query allocated";
  Notes out(sink.notes.begin(), sink.notes.begin() + static_cast<std::ptrdiff_t>(sink.count));
  EXPECT_EQ(out, idx.collect(a, b));
  return out;
}

TEST(ChaseIndex, AHeldNoteSoundsStrictlyInsideItsSpanAndPastTheWindow) {
  const auto idx = held(100, 1000);
  struct Case {
    FrameCount a, b;
    bool sounds;
  };
  const Case cases[] = {{500, 0, true}, {100, 0, false}, {1000, 0, false}, {101, 0, true},
                        {500, 499, true}, {500, 500, false}};  // a note ending within the window is not chased
  for (const Case& c : cases)
    EXPECT_EQ(sounding(*idx, c.a, c.b), (c.sounds ? Notes{{60, 100}} : Notes{})) << c.a << " " << c.b;
}

TEST(ChaseIndex, PairsOneOpenSpanPerNoteAndDropsOpenOnes) {
  // A second note-on closes the first span; the note-on without a note-off never sounds.
  const auto idx = ChaseIndex::from_events({{100, 60, 90, true}, {200, 60, 80, true}, {150, 62, 70, true},
                                            {180, 62, 0, false}, {300, 64, 50, true}});
  ASSERT_EQ(idx->spans().size(), 2u);
  EXPECT_EQ(idx->spans()[0].start, 100u);
  EXPECT_EQ(idx->spans()[0].end, 200u);
  EXPECT_EQ(idx->spans()[1].note, 62);
  EXPECT_EQ(sounding(*idx, 160, 0), (Notes{{60, 90}, {62, 70}}));
  EXPECT_TRUE(sounding(*idx, 250, 0).empty());
  EXPECT_TRUE(sounding(*idx, 100000, 0).empty());
}

TEST(ChaseIndex, MarksCarryHeldNotesAcrossLongSpansAndManyNotes) {
  // All 128 notes held from frame 10 to 100,000 cross many marks.
  std::vector<Event> ev;
  for (int n = 0; n < 128; ++n) ev.push_back({10, static_cast<std::uint8_t>(n), 100, true});
  // 600 short notes later keep the marks at most 256 spans apart.
  for (FrameCount f = 0; f < 600; ++f) {
    ev.push_back({50000 + 2 * f, 0, 1, false});  // the held note 0 ends first, at 50,000
    ev.push_back({50000 + 2 * f, 0, 1, true});
  }
  for (int n = 1; n < 128; ++n) ev.push_back({100000, static_cast<std::uint8_t>(n), 0, false});
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
  const auto idx = ChaseIndex::from_events(ev);
  ASSERT_GE(idx->marks().size(), 4u);
  EXPECT_EQ(idx->marks()[0].frame, 0u);
  for (std::size_t m = 1; m < idx->marks().size(); ++m) {
    EXPECT_LE(idx->marks()[m].frame - idx->marks()[m - 1].frame, 16384u);
    EXPECT_LE(idx->marks()[m].first - idx->marks()[m - 1].first, 256u);
  }
  EXPECT_EQ(sounding(*idx, 40000, 0).size(), 128u);
  EXPECT_EQ(sounding(*idx, 90000, 0).size(), 127u);
  EXPECT_GE(idx->bound(), 128u);
  // A note that ends exactly at a mark's frame is not in its active list.
  const auto edge = ChaseIndex(std::vector<NoteSpan>{{0, 16384, 1, 1}, {20000, 20001, 2, 2}});
  ASSERT_GE(edge.marks().size(), 2u);
  EXPECT_EQ(edge.marks()[1].frame, 16384u);
  EXPECT_EQ(edge.marks()[1].length, 0u);
}

TEST(ChaseIndex, LoopEndReleaseTakesNotesHeldAcrossTheFrame) {
  const auto idx = held(100, 1000);
  struct Case {
    FrameCount f;
    bool in;
  };
  for (const Case c : {Case{1000, true}, Case{500, true}, Case{100, false}, Case{1001, false}})
    EXPECT_EQ(idx->loop_end_release(c.f), (c.in ? std::vector<std::uint8_t>{60} : std::vector<std::uint8_t>{})) << c.f;
}

}  // namespace chase_test
}  // namespace qor_graph::chase

namespace qor_graph::rt {
namespace chase_test {

TEST(SamplerOp, AStartChasesTheNotesAlreadyHeldByQuery) {
  constexpr std::uint64_t B = 64;
  std::vector<float> ch(48000, 0.5f);
  ch[0] = 0.0f;
  auto s = desc::SampleBuffer::make(5, {ch, ch}, 48000);
  schedule::Schedule sched;
  sched.buffer_count = 1;
  sched.sample_rate = 48000;
  sched.samples = {s};
  sched.sounds = {std::make_shared<const std::vector<desc::Sound>>(
      std::vector<desc::Sound>{{s, 0.0f, 0.0f, 60, 0, 127, false}})};
  // Note 60 held from clock frame 100 to 100,000; no event inside the run.
  const std::vector<desc::NoteEvent> ev{{100, 60, 127, true}, {100000, 60, 0, false}};
  sched.notes = {std::make_shared<const std::vector<desc::NoteEvent>>(ev)};
  schedule::NodeChase nc;
  nc.index = chase::ChaseIndex::from_events({{100, 60, 127, true}, {100000, 60, 0, false}});
  sched.chases = {nc};
  schedule::Node op;
  op.tag = schedule::tag::kSampler;
  op.out = 0;
  op.state = 0;
  sched.ops = {op};
  Payload payload;
  payload.buffers = std::move(*schedule::Scratch::wired(2 * B, 0.0f));
  std::vector<std::unique_ptr<schedule::StateCell>> states(1);
  states[0] = std::make_unique<schedule::StateCell>();
  states[0]->kind = schedule::state::Sampler{};
  std::array<RunClock, 3> clocks{};
  clocks[0].position = 5000;
  std::vector<float> out(2 * B);
  const auto run = [&] {
    RunContext cx;
    cx.schedule = &sched;
    cx.states = states;
    cx.payload = &payload;
    cx.count = B;
    cx.out = out;
    cx.block_frames = B;
    cx.sample_rate = 48000;
    cx.clocks = clocks;
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      interpret(cx);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a);
    clocks[0].position += B;
  };
  const auto voices = [&] { return std::get<schedule::state::Sampler>(states[0]->kind).play.count; };
  run();  // running, not started: nothing chased
  EXPECT_EQ(voices(), 0u);
  clocks[0].started = true;
  run();
  EXPECT_EQ(voices(), 1u) << "the held note starts at the chase window's end";
  clocks[0].started = false;
  run();
  EXPECT_EQ(voices(), 1u) << "a later run does not chase again";
  // New events that still hold the note keep its voice; new events without
  // it (the note removed while it sounds) release it.
  sched.notes = {std::make_shared<const std::vector<desc::NoteEvent>>(ev)};
  sched.chases[0].index = chase::ChaseIndex::from_events({{100, 60, 127, true}, {100000, 60, 0, false}});
  run();
  EXPECT_EQ(std::get<schedule::state::Sampler>(states[0]->kind).play.voices[0].frames_left > 1000, true);
  sched.notes = {std::make_shared<const std::vector<desc::NoteEvent>>()};
  sched.chases[0].index = chase::ChaseIndex::from_events({});
  for (int i = 0; i < 3; ++i) run();
  EXPECT_EQ(voices(), 0u) << "the removed note sounds on";
}

}  // namespace chase_test
}  // namespace qor_graph::rt
