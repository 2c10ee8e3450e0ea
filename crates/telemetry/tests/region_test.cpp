// The telemetry region byte for byte: header, counters, the meter section's
// snapshot and records, the stopped snapshot and the control figures.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_telemetry/telemetry.hpp"

namespace qor_telemetry {
namespace {

// Copies the bytes out, so any field type can be read at any offset.
template <class T>
T at(const std::byte* base, std::size_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

// Storage comes before the writers because their setup writes into it during construction. The
// identity's values all differ, so a header field stored in the wrong place is noticed.
struct Region {
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(kBytesInUse / 8, 0);
  std::byte* base() { return reinterpret_cast<std::byte*>(words.data()); }
  writer::Writers writers = writer::writers_with_input(writer::Backing{base(), nullptr},
                                                       Identity{0x1122334455667788ull, 4242, 3, 7, 7070});
};

// Checks the region straight after setup, before any publish.
TEST(Region, FreshHeaderAndEvenCounters) {
  Region r;
  const std::byte* b = r.base();
  // Comparing raw bytes pins the order in memory, which a comparison with the integer constant
  // would not.
  EXPECT_EQ(std::memcmp(b, "QORT", 4), 0);
  struct Field {
    std::size_t off;
    std::uint32_t value;
  };
  // Offsets and literal values are spelled out instead of taken from the constants, so a changed
  // constant fails here. The entries from 40 on are the section table.
  const Field fields[] = {{4, 0x00020000}, {8, 26880},   {12, 4242},  {16, 7070},  {20, 0},     {32, 3},
                          {36, 7},         {40, 128},    {44, 512},   {48, 640},   {52, 25472}, {56, 512},
                          {60, 128},       {64, 128},    {68, 32},    {72, 26112}, {76, 512},   {80, 26624},
                          {84, 256}};
  for (const auto& f : fields) EXPECT_EQ(at<std::uint32_t>(b, f.off), f.value) << f.off;
  EXPECT_EQ(at<std::uint64_t>(b, 24), 0x1122334455667788ull);
  // Setup opens and closes each section once, which takes a zeroed counter to 2: even, so at rest,
  // and no longer zero.
  for (std::size_t c : {128u, 640u, 26112u}) {
    EXPECT_EQ(at<std::uint64_t>(b, c) % 2, 0u) << c;
    EXPECT_GT(at<std::uint64_t>(b, c), 0u) << c;
  }
  EXPECT_EQ(at<std::uint64_t>(b, 136), 1u);
  auto id = reader::read_header(b, kBytesInUse);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->port, 7070);
  EXPECT_EQ(id->pid, 4242u);
  EXPECT_EQ(id->instance_id, 0x1122334455667788ull);
  EXPECT_EQ(object_name(7070), "/qor-core-7070");
}

// One oversized publish and one stop cover the cut at the capacity, the gap in the bridge counters
// and what a stop keeps.
TEST(Region, PublishCutsMetersAtTheirCapacityAndStopKeepsClipCounts) {
  Region r;
  // 600 tracks are 88 more than fit. The buses are zero but for one peak, so a track written too
  // far would show in bus 0.
  std::vector<writer::MeterEntry> tracks(600), buses(3), fixed(8);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i] = {{0.5f, 0.25f}, {0.5f, 0.25f}, {0.1f, 0.1f}, 2};
  buses[2].peak[0] = 0.75f;
  writer::AudioStatus s;
  s.layout_stamp = 9;
  s.sample_rate = 48000;
  s.frames = 512;
  s.flags = 7;
  s.load = 0.5f;
  s.load_peak = 0.6f;
  s.numerator = 3;
  s.denominator = 8;
  // The last two bridge counters lie on both sides of the skipped word: 10 at 1008, 11 at 1024,
  // and zero at 1016.
  s.bridge[9] = 10;
  s.bridge[10] = 11;
  const std::uint64_t before = at<std::uint64_t>(r.base(), 640);
  // The count is taken on both sides of the realtime scope, so an allocation in publish would show
  // as a difference.
  const auto allocs = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    r.writers.audio.publish(s, {fixed, tracks, buses, {}});
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocs);
  const std::byte* b = r.base();
  EXPECT_EQ(at<std::uint64_t>(b, 640), before + 2);
  EXPECT_EQ(at<std::uint64_t>(b, 648), 9u);
  EXPECT_EQ(at<double>(b, 664), 48000.0);
  // Numerator in the low half, denominator in the high half: 3 + 8 * 65536.
  EXPECT_EQ(at<std::uint32_t>(b, 720), 3u | (8u << 16));
  EXPECT_EQ(at<std::uint32_t>(b, 896), 512u);
  EXPECT_EQ(at<std::uint32_t>(b, 900), 3u);
  EXPECT_EQ(at<std::uint64_t>(b, 1008), 10u);
  EXPECT_EQ(at<std::uint64_t>(b, 1016), 0u);
  EXPECT_EQ(at<std::uint64_t>(b, 1024), 11u);
  // Index 511 is the last track record, which starts at 17888 and ends right before the buses.
  EXPECT_EQ(at<float>(b, 1536 + 32 * 511), 0.5f);
  EXPECT_EQ(at<float>(b, 17920 + 32 * 2), 0.75f);
  // Track 512 would land on the first bus record: never written.
  EXPECT_EQ(at<float>(b, 17920), 0.0f);

  // The same status goes in again with flags 7 and a load of 0.5, so the 2 and the zeros below
  // come from the stop itself.
  r.writers.audio.publish_stopped(s);
  EXPECT_EQ(at<std::uint32_t>(b, 684), 2u);
  EXPECT_EQ(at<float>(b, 760), 0.0f);
  EXPECT_EQ(at<float>(b, 764), 0.0f);
  EXPECT_EQ(at<float>(b, 1536), 0.0f);
  // Offset 20 is the last word a stop clears and 24 the first it keeps, checked on the last live
  // track to cover the loop's end as well.
  EXPECT_EQ(at<float>(b, 1536 + 32 * 511 + 20), 0.0f);
  EXPECT_EQ(at<std::uint32_t>(b, 1536 + 32 * 511 + 24), 2u);
  EXPECT_EQ(at<float>(b, 17920 + 64), 0.0f);
}

// Checks the bucket bounds one by one, then publishes the summed latencies with the other control
// figures.
TEST(Region, ControlFiguresAndLatencyBuckets) {
  struct Case {
    std::uint64_t ns;
    std::size_t bucket;
  };
  // The pairs sit just below and exactly on a bound, since a bound belongs to the upper bucket.
  // The largest 64-bit value shows that the last bucket has no upper end.
  const Case cases[] = {{9'999, 0}, {10'000, 1}, {6'000'000, 9}, {999'999'999, 14}, {1'000'000'000, 15}, {~0ull, 15}};
  ballistics::ControlLatency lat;
  for (const auto& c : cases) {
    // A fresh histogram for each case ties the single count to one bucket, while `lat` collects
    // all six for the publish below.
    ballistics::ControlLatency one;
    one.record(c.ns);
    EXPECT_EQ(one.buckets()[c.bucket], 1u) << c.ns;
    lat.record(c.ns);
  }
  Region r;
  writer::ControlRecord rec;
  rec.device_latency = 256;
  rec.output_overloads = 3;
  rec.late_calls = 4;
  rec.input_overloads = 5;
  rec.requests_not_passed = 6;
  rec.latency = &lat;
  // Setup stored count 1, so the first publish returns 2.
  EXPECT_EQ(r.writers.control.publish(rec), 2u);
  const std::byte* b = r.base();
  EXPECT_EQ(at<std::uint64_t>(b, 136), 2u);
  EXPECT_EQ(at<std::uint32_t>(b, 144), 256u);
  EXPECT_EQ(at<std::uint64_t>(b, 152), 3u);
  // Six recorded cases; two of them, one second and the largest value, share the last bucket.
  EXPECT_EQ(at<std::uint64_t>(b, 160), 6u);
  EXPECT_EQ(at<std::uint64_t>(b, 168), ~0ull);
  EXPECT_EQ(at<std::uint64_t>(b, 176 + 8 * 15), 2u);
  EXPECT_EQ(at<std::uint64_t>(b, 320), 4u);
  EXPECT_EQ(at<std::uint64_t>(b, 26696), 5u);
  // The fifth control word: 26696 + 8 * 4.
  EXPECT_EQ(at<std::uint64_t>(b, 26728), 6u);
  EXPECT_EQ(at<std::uint64_t>(b, 128) % 2, 0u);
}

}  // namespace
}  // namespace qor_telemetry

namespace qor_telemetry {
namespace {

// Publishes one status running and then stopped, to separate the words a stop clears from those it
// leaves.
TEST(Region, InputSectionCarriesTheInputStatusAndStopClearsItsRunningWords) {
  Region r;
  const std::byte* b = r.base();
  qor_graph::input::InputStatus s;
  s.host_time = 123456789;
  s.sample_rate = 44100;
  s.frames = 256;
  s.flags = 7;
  s.forward_jumps = 2;
  s.skipped_cycles = 3;
  s.lost_frames = 4;
  s.raw_overs = 5;
  s.gain_overs = 6;
  s.zero_cycles = 9;
  s.captured_frames = 10;
  // The braces give peak, held, RMS and clips in that order. The held levels differ from the
  // peaks, so mixing them up would be seen.
  s.gained = {{0.5f, 0.25f}, {0.75f, 0.5f}, {0.1f, 0.2f}, 11};
  s.raw = {{0.4f, 0.4f}, {0.6f, 0.6f}, {0.3f, 0.3f}, 12};
  const std::uint64_t before = at<std::uint64_t>(b, 26112);
  {
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    r.writers.input.publish(s);
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a);
  }
  EXPECT_EQ(at<std::uint64_t>(b, 26112), before + 2);
  EXPECT_EQ(at<std::uint64_t>(b, 26120), 123456789u);
  EXPECT_EQ(at<double>(b, 26128), 44100.0);
  EXPECT_EQ(at<std::uint32_t>(b, 26136), 256u);
  EXPECT_EQ(at<std::uint32_t>(b, 26140), 7u);
  struct Word {
    std::size_t off;
    std::uint64_t v;
  };
  for (const Word w : {Word{26144, 2}, Word{26152, 3}, Word{26160, 4}, Word{26168, 5}, Word{26176, 6},
                       Word{26184, 9}, Word{26192, 10}})
    EXPECT_EQ(at<std::uint64_t>(b, w.off), w.v) << w.off;
  EXPECT_EQ(at<float>(b, 26200), 0.5f);
  // The right channel's held level, 12 bytes into the record.
  EXPECT_EQ(at<float>(b, 26212), 0.5f);
  EXPECT_EQ(at<std::uint32_t>(b, 26224), 11u);
  EXPECT_EQ(at<float>(b, 26232 + 16), 0.3f);
  EXPECT_EQ(at<std::uint32_t>(b, 26256), 12u);

  r.writers.input.publish_stopped(s);
  // The stop is a publication of its own and moves the counter by two more.
  EXPECT_EQ(at<std::uint64_t>(b, 26112), before + 4);
  // All three set bits of 7 are among those a stop clears, so nothing is left.
  EXPECT_EQ(at<std::uint32_t>(b, 26140), 0u);
  EXPECT_EQ(at<std::uint64_t>(b, 26184), 0u);
  EXPECT_EQ(at<std::uint64_t>(b, 26168), 5u) << "the running totals stay";
  // Six floats per meter, ending right before the clip count, which the checks after the loops
  // expect unchanged.
  for (std::size_t off = 26200; off < 26224; off += 4) EXPECT_EQ(at<float>(b, off), 0.0f) << off;
  for (std::size_t off = 26232; off < 26256; off += 4) EXPECT_EQ(at<float>(b, off), 0.0f) << off;
  EXPECT_EQ(at<std::uint32_t>(b, 26224), 11u);
  EXPECT_EQ(at<std::uint32_t>(b, 26256), 12u);
  // The tail word between the two input meters, which neither setup nor a publish touches, so it
  // keeps the zero of the test's memory.
  EXPECT_EQ(at<std::uint32_t>(b, 26228), 0u) << "never written";
}

}  // namespace
}  // namespace qor_telemetry
