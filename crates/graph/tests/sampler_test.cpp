// Sampler voices and the sampler op: start delays, sustain and release,
// note-ons and note-offs, the voice limit, and notes on the op's clock.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/dsp.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::rt {
namespace sampler_test {

namespace tag = schedule::tag;
namespace st = schedule::state;

/// A steady 0.5 on both channels (no abrupt start: the first frame is quiet).
desc::SampleRef steady(std::uint64_t id, std::size_t frames, double rate = 48000) {
  std::vector<float> ch(frames, 0.5f);
  ch[0] = 0.0f;
  return desc::SampleBuffer::make(id, {ch, ch}, static_cast<SampleRate>(rate));
}

dsp::Voice voice(std::int32_t position, std::int32_t left) {
  dsp::Voice v;
  v.gain_l = v.gain_r = 1.0f;
  v.position = position;
  v.frames_left = left;
  return v;
}

TEST(SamplerVoice, AStartDelayWaitsThenPlays) {
  auto s = steady(1, 1000);
  dsp::Voice v = voice(-10, 1000);
  std::vector<float> l(64, 0.0f), r(64, 0.0f);
  v.add_next_block(*s, l.data(), r.data(), 0, 64);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(l[i], 0.0f) << i;
  // Two frames of interpolation history, the quiet first frame, then the sample.
  EXPECT_EQ(l[13], 0.5f);
  EXPECT_EQ(l[63], 0.5f);
  EXPECT_EQ(v.position, 54);
  EXPECT_EQ(v.frames_left, 1000 - 54);
}

TEST(SamplerVoice, SustainThenReleaseOverAtMostAHundredFrames) {
  struct Case {
    std::int32_t left;
    std::size_t frames;
    float level;
    bool finished;
  };
  const Case cases[] = {
      {20, 64, 0.56f, false},  // 44 frames of release: 1 − 0.44
      {0, 200, 0.0f, true},    // a full release lasts 100 frames
  };
  for (const Case& c : cases) {
    auto s = steady(1, 100000);
    dsp::Voice v = voice(100, c.left);
    std::vector<float> l(c.frames, 0.0f), r(c.frames, 0.0f);
    v.add_next_block(*s, l.data(), r.data(), 0, c.frames);
    EXPECT_NEAR(v.release, c.level, 1e-5) << c.left;
    EXPECT_EQ(v.finished, c.finished);
    if (c.finished) {
      EXPECT_LT(std::fabs(l[99]), 0.03f);  // the last of the ramp, two frames behind
      for (std::size_t i = 101; i < c.frames; ++i) ASSERT_EQ(l[i], 0.0f) << i;
    }
  }
}

// A release that a block's end cuts goes on at the same 0.01 a frame in the
// next block: 100 frames from full level, wherever the cut falls.
TEST(SamplerVoice, AReleaseAcrossABlocksEndLastsAHundredFrames) {
  for (const std::int32_t left : {0, 20, 63}) {
    auto s = steady(1, 100000);
    dsp::Voice v = voice(100, left);
    std::vector<float> l(64 + 512, 0.0f), r(64 + 512, 0.0f);
    v.add_next_block(*s, l.data(), r.data(), 0, 64);
    v.add_next_block(*s, l.data(), r.data(), 64, 512);
    EXPECT_TRUE(v.finished) << left;
    const std::size_t end = static_cast<std::size_t>(left) + 100;
    EXPECT_GT(l[end - 3], 0.0f) << left;
    for (std::size_t i = end + 1; i < l.size(); ++i) ASSERT_EQ(l[i], 0.0f) << left << " " << i;
  }
}

TEST(SamplerState, NotesStartShortenAndReleaseVoices) {
  auto s = steady(1, 4800);
  const std::vector<desc::Sound> zones{{s, 0.0f, 0.0f, 60, 0, 127, false}};
  dsp::SamplerState st;
  st.note(zones, 60, 127, 0, 48000);
  ASSERT_EQ(st.count, 1u);
  EXPECT_EQ(st.voices[0].gain_l, 1.0f);  // velocity 127 at 0 dB
  EXPECT_EQ(st.voices[0].ratio, 1.0);
  EXPECT_EQ(st.voices[0].frames_left, 4801);
  // Another note-on of the note at frame 3 shortens the sounding voice to 8 frames.
  st.note(zones, 60, 100, 3, 48000);
  EXPECT_EQ(st.count, 2u);
  EXPECT_EQ(st.voices[0].frames_left, 8);
  EXPECT_EQ(st.voices[1].position, -3);
  // An octave up plays twice as fast; velocity 0 is a note-off.
  st.note(zones, 72, 127, 0, 48000);
  EXPECT_DOUBLE_EQ(st.voices[2].ratio, 2.0);
  st.note(zones, 72, 0, 50, 48000);
  EXPECT_EQ(st.voices[2].frames_left, 50);
  // release_all with 0: at most 8 frames left; fewer stay.
  st.voices[1].frames_left = 5;
  st.release_all(0);
  EXPECT_EQ(st.voices[1].frames_left, 5);
  EXPECT_EQ(st.voices[2].frames_left, 8);
  // A voice that starts at frame 100 of the run and ends at 200 sustains
  // 100 frames; a note-on at 300 ends the voice started at 120 after 180.
  dsp::SamplerState in_run;
  in_run.note(zones, 50, 127, 100, 48000);
  in_run.note(zones, 50, 0, 200, 48000);
  in_run.note(zones, 51, 127, 120, 48000);
  in_run.note(zones, 51, 127, 300, 48000);
  in_run.note(zones, 52, 127, 400, 48000);
  in_run.note(zones, 52, 0, 401, 48000);
  EXPECT_EQ(in_run.voices[0].frames_left, 100);
  EXPECT_EQ(in_run.voices[1].frames_left, 180);
  EXPECT_EQ(in_run.voices[3].frames_left, 8) << "at least 8 frames from its start";
  // Past 32 voices nothing starts.
  for (int i = 0; i < 40; ++i) st.note(zones, 40, 100, 0, 48000);
  EXPECT_EQ(st.count, 32u);
}

schedule::Scratch scratch(std::size_t n) {
  auto r = schedule::Scratch::wired(n, 0.0f);
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(SamplerOp, NotesOnTheClockPlayAndAStopReleasesThem) {
  constexpr std::uint64_t B = 64;
  auto s = steady(5, 48000);
  schedule::Schedule sched;
  sched.buffer_count = 1;
  sched.sample_rate = 48000;
  sched.samples = {s};
  sched.sounds = {std::make_shared<const std::vector<desc::Sound>>(
      std::vector<desc::Sound>{{s, 0.0f, 0.0f, 60, 0, 127, false}})};
  // A note-on at clock frame 70: the second run's frame 6.
  sched.notes = {std::make_shared<const std::vector<desc::NoteEvent>>(
      std::vector<desc::NoteEvent>{{70, 60, 127, true}})};
  schedule::Node op;
  op.tag = tag::kSampler;
  op.out = 0;
  op.state = 0;
  op.clock = 1;
  sched.ops = {op};
  Payload payload;
  payload.buffers = scratch(2 * B);
  payload.plan = 1;
  std::vector<std::unique_ptr<schedule::StateCell>> states(1);
  states[0] = std::make_unique<schedule::StateCell>();
  states[0]->kind = st::Sampler{};
  states[0]->fresh = 1;
  std::array<RunClock, 3> clocks{};
  std::vector<float> out(2 * B);
  const auto run = [&] {
    RunContext cx;
    cx.schedule = &sched;
    cx.states = states;
    cx.payload = &payload;
    cx.count = B;
    cx.out = out;
    cx.block_frames = B;
    cx.clocks = clocks;
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      interpret(cx);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a);
    clocks[0].just_stopped = false;
    if (clocks[0].running) clocks[0].position += B;
  };
  const float* l = payload.buffers.data();
  run();
  EXPECT_EQ(l[63], 0.0f);
  run();
  EXPECT_EQ(l[6 + 2], 0.0f);  // the quiet first frame after two of history
  EXPECT_EQ(l[6 + 3], 0.5f);
  EXPECT_EQ(std::get<st::Sampler>(states[0]->kind).play.count, 1u);
  clocks[0].running = false;
  clocks[0].just_stopped = true;
  run();  // released within 8 frames, then over at most 100
  run();
  run();
  EXPECT_EQ(l[63], 0.0f);
  EXPECT_EQ(std::get<st::Sampler>(states[0]->kind).play.count, 0u);
}

}  // namespace sampler_test
}  // namespace qor_graph::rt
