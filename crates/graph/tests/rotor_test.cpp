// Rotors: the gate's gain, the published records and their reader, and the
// block's stepping of rotors at loop wraps and by command.

#include <cmath>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace rotor_test {

using rotor::RotorGateState;

std::vector<float> gate_run(RotorGateState& g, bool open, std::uint32_t fade, std::size_t n, float in = 1.0f) {
  std::vector<float> l(n, in), r(n, in);
  g.process(open, fade, l, r);
  return l;
}

TEST(RotorGate, FirstCallJumpsAndAnOpeningFollowsARaisedCosineToOneAtItsLength) {
  RotorGateState g;
  EXPECT_EQ(gate_run(g, false, 480, 8)[0], 0.0f);  // first call: closed at once, input zeroed
  const auto up = gate_run(g, true, 480, 600);
  for (std::size_t i : {0u, 100u, 239u, 400u}) {
    const float want = 0.5f - 0.5f * std::cos(3.14159265358979323846f * static_cast<float>(i + 1) / 480.0f);
    EXPECT_NEAR(up[i], want, 1e-6) << i;
  }
  EXPECT_EQ(up[479], 1.0f);
  EXPECT_EQ(up[599], 1.0f);
}

TEST(RotorGate, ClosingHalfwayRampsDownFromTheGainReached) {
  RotorGateState g;
  gate_run(g, false, 100, 1);
  gate_run(g, true, 100, 50);
  const float reached = g.gain();
  EXPECT_NEAR(reached, 0.5f, 1e-6);
  const auto down = gate_run(g, false, 100, 120);
  EXPECT_LT(down[0], reached);
  EXPECT_GT(down[0], reached - 0.01f);
  EXPECT_EQ(down[100], 0.0f);
}

TEST(RotorCounters, ReadsGiveUpOnAWriteInProgressAndRefuseSlotsPast63) {
  rotor::RotorCounterTable t;
  t.write(5, {2, 7, 1000, 3});
  EXPECT_EQ(t.read(5), (rotor::RotorReading{2, 7, 1000, 3}));
  EXPECT_FALSE(t.read(64));
  t.records()[5].sequence.store(3);
  EXPECT_FALSE(t.read(5));
}

TEST(RotorCounters, NeverSeenTornAcrossThreads) {
  rotor::RotorCounterTable t;
  std::atomic<bool> done{false};
  std::thread w([&] {
    for (std::uint64_t i = 1; i < 100000; ++i) t.write(1, {static_cast<std::uint16_t>(i & 0xffff), i, i, i});
    done = true;
  });
  while (!done.load())
    if (auto r = t.read(1)) {
      if (r->step_frame == ~0ull) continue;  // the record before its first write
      EXPECT_TRUE(r->wraps == r->step_frame && r->applied == r->wraps && r->step == (r->wraps & 0xffff));
    }
  w.join();
}

/// The chain with a clock-0 node looping over 1,000 frames and a rotor of 4
/// steps in slot `slot` on clock 0.
desc::GraphDesc rotating(std::uint8_t slot) {
  desc::GraphDesc g = chain();
  g.add_on(U(9), R(), kind::Clock{ClockId{1}}, {}, ClockId{1});
  g.add_on(U(7), R(), kind::Rotor{4, slot, 0}, {0, 0, 0, 0, 0}, ClockId{1});
  g.clocks[0].loop_frames = 1000;
  return g;
}

TEST(RotorStep, WrapsStepTheRotorAndCommandsSetIt) {
  Harness h(control::EngineOptions::make(512, 48000), rotating(3));
  h.block(512);
  EXPECT_EQ(h.rt().rotor_active(), std::uint64_t{1} << 3);
  h.block(512);  // the clock wraps at cursor 1,000
  auto r = h.counters().rotors.read(3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, 1u);
  EXPECT_EQ(r->wraps, 1u);
  EXPECT_EQ(r->step_frame, 1000u);

  // Base step 3 against reference wrap count 1: step 3 now.
  const desc::NodeId rotor{U(7), R()};
  ASSERT_TRUE(h.ctl->set_param({rotor, 0}, 3));
  ASSERT_TRUE(h.ctl->set_param({rotor, 1}, 1));
  ASSERT_TRUE(h.ctl->set_param({rotor, 2}, 1));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.rt().rotors()[3].step, 3u);
  EXPECT_EQ(h.rt().rotors()[3].step_frame, 1024u);
  // Two more wraps (at 2,000 and 3,000): 3 + 2 → step 1, previous 0.
  for (int i = 0; i < 4; ++i) h.block(512);
  EXPECT_EQ(h.rt().rotors()[3].step, 1u);
  EXPECT_EQ(h.rt().rotors()[3].prev_step, 0u);

  // A reset puts step and previous step at the base step and clears the frame.
  ASSERT_TRUE(h.ctl->set_param({rotor, 0}, 6));
  ASSERT_TRUE(h.ctl->set_param({rotor, 2}, 2));
  ASSERT_TRUE(h.ctl->set_param({rotor, 4}, 1));
  h.ctl->flush();
  h.block(64);
  EXPECT_EQ(h.rt().rotors()[3].step, 2u);
  EXPECT_EQ(h.rt().rotors()[3].prev_step, 2u);
  EXPECT_EQ(h.rt().rotors()[3].wraps, 0u);
  EXPECT_EQ(h.counters().rotors.read(3)->step_frame, ~0ull);
}

TEST(RotorStep, ARotorPastSlot63IsIgnored) {
  Harness h(control::EngineOptions::make(512, 48000), rotating(64));
  h.block(512);
  EXPECT_EQ(h.rt().rotor_active(), 0u);
}

}  // namespace rotor_test
}  // namespace qor_graph::test
