// The block's output over an arrangement-shaped graph, pinned to a
// reference: placed clips (looping and not, overlapping, with fades and a
// table gain of 1 and below), gain points, a lane gain, faders with pans,
// meters, and three buses of ducker and motion (low-pass, high-pass, gain)
// on a looping clock, at 32- and 512-frame blocks, every block inside the
// allocation guard. A change to how the block computes must keep what is
// heard.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/control.hpp"
#include "rt/vmath.hpp"

namespace qor_graph::arranged_pin {

using namespace qor_graph::desc;

// The first half of the id is fixed, so n alone tells the nodes apart: 1 is the master chain, 2
// the clock, 10 to 12 the buses and 100 to 111 the tracks. New nodes must keep out of these
// ranges.
Uuid ao_uuid(std::uint64_t n) { return Uuid{0x4152, n}; }
Role ao_role(std::uint16_t r) { return Role{r}; }

// A tone with a little noise; the generator is seeded from the id alone, so one id gives the same
// samples on every run. The noise is added on the left and subtracted on the right, so the
// channels differ in more than phase and level.
SampleRef ao_source(std::uint64_t id, std::size_t frames, double hz) {
  std::vector<float> l(frames), r(frames);
  std::uint32_t seed = 0x9e3779b9u * static_cast<std::uint32_t>(id);
  for (std::size_t i = 0; i < frames; ++i) {
    // The unsigned arithmetic wraps at 2^32, which the generator relies on. Its low eight bits
    // repeat soonest and are shifted away; the 24 left, divided by 2^24, lie in [0, 1), and the
    // noise in [−0.5, 0.5).
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    l[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / 48000.0) +
                              0.1 * noise);
    r[i] = static_cast<float>(0.2 * std::cos(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / 48000.0) -
                              0.1 * noise);
  }
  return SampleBuffer::make(id, {l, r}, 48000);
}

constexpr std::uint64_t kAoTracks = 12;
constexpr std::uint64_t kAoBuses = 3;

GraphDesc ao_graph() {
  GraphDesc g;
  g.add(ao_uuid(1), ao_role(0), kind::Sum{})
      .add(ao_uuid(1), ao_role(1), kind::Fader{nullptr, PanLaw::Db3, false}, {-1.0, 0.0})
      .add(ao_uuid(1), ao_role(2), kind::Meter{}, {4.0 * 65536})
      .add(ao_uuid(1), ao_role(3), kind::Output{})
      .add(ao_uuid(2), ao_role(0), kind::Clock{ClockId{1}})
      .connect(ao_uuid(1), ao_role(0), ao_uuid(1), ao_role(1))
      .connect(ao_uuid(1), ao_role(1), ao_uuid(1), ao_role(2))
      .connect(ao_uuid(1), ao_role(2), ao_uuid(1), ao_role(3));
  // ClockId 1 sits at index 0. Counted from frame 0, the loop end falls on a block edge at 32
  // frames (60,000 / 32 = 1,875) but 96 frames into a block at 512 (117 × 512 = 59,904), so both
  // kinds of wrap are covered.
  g.clocks[0].loop_frames = 60000;
  const auto a = ao_source(1, 48000, 441.0), b = ao_source(2, 30000, 97.0);
  // Four looping one-second placements with 3 ms fades at −3 dB.
  std::vector<arrangement::Placement> looped;
  // The starts are 0, 48,000, 96,000 and 144,000, so with the loop end at 60,000 just the first
  // placement and the opening 12,000 frames of the second lie inside the loop.
  for (std::uint64_t k = 0; k < 4; ++k) looped.push_back({k * 48000, 48000, 1000 * k, 144, 144, 0, 0, true});
  // Overlapping placements at 0 dB: one outruns its buffer, one starts mid-block and loops the other buffer.
  const std::vector<arrangement::Placement> layered{{0, 30000, 0, 480, 480, 0, 0, false},
                                                    {20011, 40000, 100, 0, 960, 1, 1, false},
                                                    {25003, 30000, 7, 333, 0, 0, 2, true}};
  const std::shared_ptr<const arrangement::PlacedTable> tables[2] = {
      std::make_shared<const arrangement::PlacedTable>(arrangement::PlacedTable::build(looped, {a}, -3.0)),
      std::make_shared<const arrangement::PlacedTable>(arrangement::PlacedTable::build(layered, {a, b}, 0.0))};
  // The results of make are dereferenced unchecked, so edited points must stay valid. The second
  // lane has its first point only at 10,000 and falls from 2.0 to 1.5 within one frame.
  const std::shared_ptr<const arrangement::LanePoints> points[2] = {
      std::make_shared<const arrangement::LanePoints>(
          *arrangement::LanePoints::make({{0, 1.0}, {24000, 0.5}, {60000, 1.0}})),
      std::make_shared<const arrangement::LanePoints>(
          *arrangement::LanePoints::make({{10000, 0.25}, {30000, 2.0}, {30001, 1.5}}))};
  for (std::uint64_t bus = 0; bus < kAoBuses; ++bus) {
    const Uuid u = ao_uuid(10 + bus);
    motion::MotionSpec spec;
    spec.base_hz = 4000.0 / static_cast<double>(bus + 1);
    spec.depth = 2.0;
    spec.lfo_period = 1.0 + static_cast<double>(bus);
    spec.shape = static_cast<std::uint8_t>(bus);
    // Kind 0 filters and kind 1 is a gain; filter 0 is the low-pass and 1 the high-pass. So bus 0
    // is a low-pass at 4,000 Hz, bus 1 a high-pass at 2,000 Hz and bus 2 a gain.
    const std::uint8_t kinds[kAoBuses] = {0, 0, 1}, filters[kAoBuses] = {0, 1, 0};
    const auto mo = std::make_shared<const motion::MotionDesc>(
        motion::MotionDesc::make(spec, kinds[bus], filters[bus], 0.3 * static_cast<double>(bus)));
    // The onsets must ascend and the velocities number none or one per onset, or make returns an
    // error and the dereference has no value to read.
    const auto duck = std::make_shared<const ducker::DuckerDesc>(
        *ducker::DuckerDesc::make(static_cast<std::uint8_t>(bus), {0, 1, 2, 3.5}, {1.0, 0.5, 0.8, 0.2}));
    // The Ducker's controls are amount, duck length and loop length in beats. A duck length of 0
    // takes the preset's, so only bus 1 sets its own, 2 beats.
    g.add_on(u, ao_role(0), kind::Sum{}, {}, ClockId{1})
        .add_on(u, ao_role(1), kind::Ducker{duck}, {0.8, bus == 1 ? 2.0 : 0.0, 4.0}, ClockId{1})
        .add_on(u, ao_role(2), kind::Motion{mo}, {bus == 2 ? 0.5 : 1.0}, ClockId{1})
        .add_on(u, ao_role(3), kind::Fader{nullptr, PanLaw::Db3, false}, {-2.0, 0.1}, ClockId{1})
        .connect(u, ao_role(0), u, ao_role(1))
        .connect(u, ao_role(1), u, ao_role(2))
        .connect(u, ao_role(2), u, ao_role(3))
        .connect(u, ao_role(3), ao_uuid(1), ao_role(0));
  }
  // Table and points repeat every four tracks and the bus every three, so the twelve tracks bring
  // each pairing to each bus once. Track 7, for example, plays the layered table through the
  // second lane, at pan 0 and fader 0.5, into bus 1.
  for (std::uint64_t t = 0; t < kAoTracks; ++t) {
    const Uuid u = ao_uuid(100 + t);
    const double pan = (static_cast<double>(t % 5) - 2.0) * 0.3;
    g.add_on(u, ao_role(0), kind::Placed{tables[t % 2]}, {}, ClockId{1})
        .add_on(u, ao_role(1), kind::LaneGain{points[(t / 2) % 2]}, {t % 3 == 0 ? 0.5 : 1.0}, ClockId{1})
        .add_on(u, ao_role(2), kind::Fader{nullptr, PanLaw::Db3, false}, {-3.0 + 0.5 * static_cast<double>(t), pan},
                ClockId{1})
        .add_on(u, ao_role(3), kind::Meter{}, {65536.0 + static_cast<double>(t)}, ClockId{1})
        .connect(u, ao_role(0), u, ao_role(1))
        .connect(u, ao_role(1), u, ao_role(2))
        .connect(u, ao_role(2), u, ao_role(3))
        .connect(u, ao_role(3), ao_uuid(10 + t % kAoBuses), ao_role(0));
  }
  g.meter_shape = {1, static_cast<std::uint16_t>(kAoTracks), 0, 0};
  return g;
}

// Must stay a multiple of both block sizes, or the last copy in ao_play runs past its buffer, and
// of the reference's strides: 73,728 is 2,304 blocks of 32 or 144 of 512, 32 windows and 64
// sampled frames.
constexpr std::size_t kAoFrames = 73728;  // past the clock's loop at 60,000

/// The interleaved output of the whole run at `block` frames a block.
std::vector<float> ao_play(std::uint64_t block) {
  auto made = control::Control::create(control::EngineOptions::make(block, 48000), ao_graph());
  EXPECT_TRUE(made);
  // ASSERT needs a void function, so a failure returns an empty vector, which the caller's size
  // check then stops on.
  if (!made) return {};
  auto& [ctl, cell] = *made;
  std::vector<float> all(2 * kAoFrames), out(2 * block);
  auto hold = cell->try_realtime();
  EXPECT_TRUE(hold);
  if (!hold) return {};
  std::uint64_t allocated = 0;
  for (std::size_t at = 0; at < kAoFrames; at += block) {
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      // The scope covers the block alone and closes before the counter is read again; the copy
      // into the long buffer stays outside it.
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      hold->process_guarded(out);
    }
    allocated += qor_ffi::alloc_guard::thread_rt_allocations() - before;
    std::copy(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(2 * at));
  }
  EXPECT_EQ(allocated, 0u) << "a block allocated";
  return all;
}

struct AoReference {
  std::uint64_t block;
  /// FNV-1a of every output sample's bits.
  std::uint64_t bits;
  /// Per 2,304-frame window and channel: the sum and the sum of squares.
  std::vector<double> windows;
  /// Every 1,152nd frame, left and right.
  std::vector<float> samples;
};

#include "arranged_output_reference.inc"

// The tolerant checks come first and show where the sound moved; the hash at the end catches a
// change of a single bit. Both rounds share one reference, so the two-lane and four-lane paths
// must agree exactly.
TEST(ArrangedOutput, StaysAsTheReferenceAtSmallAndLargeBlocks) {
  // The bus ops' four-lane paths (where the processor has them) and their two-lane paths.
  for (const bool narrow : {false, true})
    for (const AoReference& ref : kAoReferences) {
      SCOPED_TRACE(narrow ? "the two-lane paths" : "the paths this processor takes");
      rt::vmath::use_narrow(narrow);
      const std::vector<float> all = ao_play(ref.block);
      // The flag is shared by the whole process, so it is put back before the first ASSERT, which
      // could leave the test with it still set.
      rt::vmath::use_narrow(false);
      ASSERT_EQ(all.size(), 2 * kAoFrames);
      float peak = 0.0f;
      for (float v : all) peak = std::max(peak, std::fabs(v));
      ASSERT_GT(peak, 0.05f) << "the graph is heard";
      ASSERT_EQ(ref.windows.size(), 4 * (kAoFrames / 2304));
      for (std::size_t w = 0; w < kAoFrames / 2304; ++w)
        for (std::size_t c = 0; c < 2; ++c) {
          double sum = 0, squares = 0;
          for (std::size_t i = w * 2304; i < (w + 1) * 2304; ++i) {
            sum += all[2 * i + c];
            squares += static_cast<double>(all[2 * i + c]) * all[2 * i + c];
          }
          EXPECT_NEAR(sum, ref.windows[4 * w + 2 * c], 1e-4) << ref.block << " window " << w << " channel " << c;
          // Relative for loud windows and absolute for quiet ones: a reference of 50 allows 5e-4,
          // one of 0.2 allows 1e-5.
          EXPECT_NEAR(squares, ref.windows[4 * w + 2 * c + 1], 1e-5 * std::max(1.0, ref.windows[4 * w + 2 * c + 1]))
              << ref.block << " window " << w << " channel " << c;
        }
      ASSERT_EQ(ref.samples.size(), 2 * (kAoFrames / 1152));
      for (std::size_t k = 0; k < kAoFrames / 1152; ++k)
        for (std::size_t c = 0; c < 2; ++c)
          EXPECT_NEAR(all[2 * (k * 1152) + c], ref.samples[2 * k + c], 1e-6f) << ref.block << " frame " << k * 1152;
      // FNV-1a with a whole 32-bit sample taken in before each multiply, not a byte; a reference
      // hashed byte by byte would not match. The bits count, so −0 and 0 differ.
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (float v : all) {
        h ^= std::bit_cast<std::uint32_t>(v);
        h *= 0x100000001b3ull;
      }
      EXPECT_EQ(h, ref.bits) << ref.block << ": the samples are not bit for bit the reference's";
    }
}

}  // namespace qor_graph::arranged_pin
