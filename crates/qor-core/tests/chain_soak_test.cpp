// The hosted chains' soak: 128 tracks, each through its own gain plugin in
// the live child, play in 128-frame blocks at 48 kHz on the dummy device.
// Every block runs, no allocation happens inside the realtime block, neither
// the engine's nor the child's memory grows once the song plays, and at the
// device's real rate no block comes late (the device's periods and the
// chains' results).
//
// The test runs a minute of audio on the dummy device's lab clock at twice
// its rate (30 s); QOR_CHAIN_SOAK_SECONDS sets the audio seconds and
// QOR_CHAIN_SOAK_SPEED the clock (scripts/chain_soak.sh runs ten minutes at
// the real rate, outside the test command). Sanitizer builds skip it.
#include <cstdlib>
#include <set>

#include "control_fixture.hpp"

namespace chain_soak {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr int kChains = 128;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

/// Resident memory of `pid` in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::strtoull(l.c_str() + 6, nullptr, 10);
  return 0;
}

/// The plugin folder the engine's scan walks, with the gain bundle in it.
fs::path gain_root(const fs::path& root) {
  for (auto d : {"VST3", "Components"}) fs::create_directories(root / d);
  fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", root / "VST3" / "QorGain.vst3", fs::copy_options::recursive);
  return root;
}

struct Figures {
  std::uint64_t blocks = 0, missed = 0, allocations = 0, skipped = 0, late = 0, breaker = 0, engine_kib = 0,
                child_kib = 0;
};

class ChainSoak : public ::testing::Test {
 protected:
  /// Asked for before the engine below starts.
  bool hooked = lab_hook("QOR_LAB_SCAN_ROOT and QOR_LAB_DUMMY_SPEED and QOR_LAB_DUMMY_DEVICE_IO");
  TempDir plugins;
  const std::uint64_t speed = env_number("QOR_CHAIN_SOAK_SPEED", 2);
  Core core{{"--buffer-size", "128", "--plugin-host", QOR_HOST_CHILD_BIN},
            {{"QOR_LAB_SCAN_ROOT", gain_root(plugins.path).string()},
             {"QOR_LAB_DUMMY_SPEED", std::to_string(speed)},
             {"QOR_LAB_DUMMY_DEVICE_IO", "1"}}};
  Client c{core.port()};

  Figures figures(pid_t child) {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    const Value& rt = at(s, "realtime");
    const Value& b = at(s, "bridge");
    const auto n = [](const Value& v) { return v.get_u64().value_or(~0ull); };
    return {n(at(rt, "blocks")),          n(at(rt, "missed")),    n(at(rt, "allocations")),
            n(at(rt, "skippedPeriods")),  n(at(b, "bridgeLate")), n(at(b, "bridgeBreakerOpens")),
            rss_kib(core.engine().pid()), rss_kib(child)};
  }
};

TEST_F(ChainSoak, ManyGainChainsPlayWithoutALateBlockAnAllocationOrGrowingMemory) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_SCAN_ROOT and QOR_LAB_DUMMY_SPEED and QOR_LAB_DUMMY_DEVICE_IO");
#ifdef QOR_SANITIZED
  // A sanitizer's shadow memory and quarantine grow and its checks slow every
  // block: neither memory nor lateness would say anything about the engine.
  GTEST_SKIP() << "the soak measures a build without sanitizers";
#endif
  ASSERT_TRUE(core.started);
  const std::uint64_t seconds = env_number("QOR_CHAIN_SOAK_SECONDS", 60);
  const auto child = child_up(core.engine(), {});
  ASSERT_TRUE(child);
  ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Soak"}})", (core.dir.path / "soak.qorproject").string()));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const fs::path wav = core.dir.path / "tone.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(1.0, 0.01);
  std::vector<std::string> tracks;
  for (int i = 0; i < kChains; ++i) {
    tracks.emplace_back(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i)).get_string().value_or(""));
    c.ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", tracks.back()));
    const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}","position":0.0}})",
                                                          tracks.back(), wav.string()));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
  }
  // A parameter read goes through the plugin: every chain is hosted.
  for (const auto& t : tracks)
    ASSERT_EQ(text_of(at(c.ok("plugin.getParameter",
                              fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":2}})", t)),
                         "currentValue")),
              "0.5");
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");

  // The loop's boundaries pace the soak: one every 4 bars (8 s of audio).
  const auto boundary = [&] {
    const auto b = c.event("deckBoundary", std::chrono::seconds(30));
    ASSERT_TRUE(b) << "the deck stopped";
  };
  boundary();
  const Figures start = figures(*child);
  Figures half{}, end{};
  const std::uint64_t passes = std::max<std::uint64_t>(seconds / 8, 2);
  for (std::uint64_t i = 1; i <= passes; ++i) {
    boundary();
    if (::testing::Test::HasFatalFailure()) return;
    if (i == passes / 2) half = figures(*child);
  }
  end = figures(*child);
  c.ok("transport.stop");

  const std::uint64_t blocks = end.blocks - start.blocks;
  std::cerr << fmt::format(
      "chain soak: {} chains, {} blocks of 128 frames ({:.1f} s of audio at {}x), missed {}, skipped periods {}, "
      "late results {}, breaker opens {}, allocations {}; engine {} -> {} -> {} KiB, child {} -> {} -> {} KiB\n",
      kChains, blocks, static_cast<double>(blocks) * 128 / 48000, speed, end.missed, end.skipped - start.skipped,
      end.late - start.late, end.breaker - start.breaker, end.allocations, start.engine_kib, half.engine_kib,
      end.engine_kib, start.child_kib, half.child_kib, end.child_kib);
  EXPECT_GE(blocks, passes * 8 * 48000 / 128 - 375);
  EXPECT_EQ(end.missed, 0u) << "blocks the device could not run";
  EXPECT_EQ(end.allocations, 0u) << "the realtime block allocated";
  if (speed == 1) {
    // Lateness is judged against the device's real period: on the lab clock
    // the child gets a fraction of it, and the figures above only report it.
    EXPECT_EQ(end.skipped - start.skipped, 0u) << "periods the device thread missed";
    EXPECT_EQ(end.late - start.late, 0u) << "chain results that came late";
    EXPECT_EQ(end.breaker - start.breaker, 0u);
  }
  // Flat memory: the second half adds at most 2 MiB to either process. The
  // engine's depth controllers keep a second's observation per chain for
  // 300 s (about 18 KiB a second for 128 chains) before their history stops
  // growing; anything beyond that is a leak.
  EXPECT_LE(end.engine_kib, half.engine_kib + 2048);
  EXPECT_LE(end.child_kib, half.child_kib + 2048);
}

#endif

}  // namespace chain_soak
