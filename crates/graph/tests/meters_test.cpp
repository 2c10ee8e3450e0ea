// Meter slot numbering and the block's publication of status and meters.

#include <cmath>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using meters::Section;
using meters::Slot;

TEST(MeterSlots, EachSectionIsBoundedByItsCapacity) {
  struct Case {
    double param;
    std::optional<Slot> slot;
  };
  const Case cases[] = {
      {1 * 65536 + 0, Slot{Section::Track, 0}},
      {1 * 65536 + 511, Slot{Section::Track, 511}},
      {1 * 65536 + 512, std::nullopt},  // never the first bus
      {1 * 65536 + 65535, std::nullopt},
      {2 * 65536 + 127, Slot{Section::Bus, 127}},
      {2 * 65536 + 128, std::nullopt},
      {3 * 65536 + 128, std::nullopt},
      {4 * 65536 + 3, Slot{Section::Deck, 3}},
      {4 * 65536 + 8, std::nullopt},
      {5 * 65536 + 1280, Slot{Section::Arrangement, 1280}},
      {5 * 65536 + 1281, std::nullopt},
      {0, std::nullopt},
      {6 * 65536, std::nullopt},
      {65536.5, std::nullopt},
      {-1, std::nullopt},
      {NAN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meters::slot_of(c.param), c.slot) << c.param;
    if (c.slot) {
      EXPECT_EQ(meters::param_of(*c.slot), c.param) << c.param;
    }
  }
  // Numbering past a section's end is refused instead of landing in the next one.
  const Slot past[] = {{Section::Track, 512}, {Section::Track, 65536 + 5}, {Section::Bus, 128},
                       {Section::Scene, 200}, {Section::Deck, 8},         {Section::Arrangement, 1281}};
  for (const auto& s : past) EXPECT_EQ(meters::param_of(s), std::nullopt) << s.index;
  meters::MeterTable t;
  EXPECT_EQ(t.entry({Section::Arrangement, 0}), nullptr);
  EXPECT_EQ(t.entry({Section::Bus, 5}), &t.buses[5]);
}

/// What a publisher attached to the realtime object was told.
struct Seen {
  int blocks = 0;
  int stopped = 0;
  meters::Fixed last;
  std::size_t live = 0;
};

struct Recorder final : meters::AudioPublish {
  Seen* seen;
  void publish(const meters::Fixed& f, const meters::MeterTable& m) noexcept override {
    ++seen->blocks;
    seen->last = f;
    seen->live = m.live_track_entries().size();
  }
  void publish_stopped(const meters::Fixed& f) noexcept override {
    ++seen->stopped;
    seen->last = f;
  }
};

void watch(Harness& h, Seen& seen) {
  auto rec = std::make_unique<Recorder>();
  rec->seen = &seen;
  h.rt().attach_publisher(std::move(rec));
}

TEST(MeterPublish, EveryBlockPublishesAndAStopClearsTheValues) {
  desc::GraphDesc g = chain();
  g.meter_shape = {9, 600, 2, 0};
  Harness h(control::EngineOptions::make(512, 48000), g);
  Seen seen;
  watch(h, seen);
  auto& [blocks, stopped, last, live] = seen;
  h.block(0);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(last.frames, 0u);
  h.block(600);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(last.frames, 600u);
  EXPECT_EQ(last.block_frames, 512u);
  EXPECT_EQ(last.stamp, 9u);
  EXPECT_EQ(last.flags & 6u, 6u);
  EXPECT_EQ(live, 512u);  // 600 tracks: capped at the capacity
  EXPECT_EQ(last.sample_rate, 48000.0);

  h.rt().meter_table().tracks[3] = {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.1f, 0.1f}, 4};
  h.rt().publish_stopped();
  EXPECT_EQ(stopped, 1);
  // Not running; clock 0 still runs in the snapshot (the region's writer
  // clears that bit for a stopped device).
  EXPECT_EQ(last.flags, 3u);
  EXPECT_EQ(last.frames, 0u);
  EXPECT_EQ(h.rt().meter_table().tracks[3].peak[0], 0.0f);
  EXPECT_EQ(h.rt().meter_table().tracks[3].clips, 4u);
}

// A stopped device runs no block: the stopped snapshot must carry the stamp
// of the plan in force, whether no block ever ran or a plan came while stopped.
TEST(MeterPublish, AStoppedSnapshotStampsThePlanInForce) {
  struct Case {
    const char* what;
    bool ran;
  };
  for (const Case c : {Case{"before any block", false}, Case{"after a block", true}}) {
    desc::GraphDesc g = chain();
    g.meter_shape = {5, 3, 0, 0};
    Harness h(control::EngineOptions::make(512, 48000), g);
    Seen seen;
    watch(h, seen);
    auto& [blocks, stopped, last, live] = seen;
    if (c.ran) h.block(512);
    h.ctl->device_stopped();
    ASSERT_TRUE(h.ctl->holds_realtime()) << c.what;
    h.rt().publish_stopped();
    EXPECT_EQ(last.stamp, 5u) << c.what;
    // A plan published while stopped is adopted here at once.
    g.meter_shape = {6, 4, 0, 0};
    ASSERT_TRUE(h.ctl->replace_model(g, control::kAtOnce)) << c.what;
    h.rt().publish_stopped();
    EXPECT_EQ(stopped, 2) << c.what;
    EXPECT_EQ(last.stamp, 6u) << c.what;
    EXPECT_EQ(last.flags & 4u, 0u) << c.what;
    // The device comes back with that plan's meters.
    h.ctl->device_starting();
    h.block(512);
    EXPECT_EQ(last.stamp, 6u) << c.what;
    EXPECT_EQ(live, 4u) << c.what;
  }
}

}  // namespace
}  // namespace qor_graph::test
