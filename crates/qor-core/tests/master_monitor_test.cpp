// The master monitor chain over the wire, its plugins hosted in the live
// plugin-host child from a scan of our VST3 test bundles: its requests on
// the dummy device, the latency a play's "transportAdvancing" tells while
// the chain's host lives and after it died, and what it does to the sound
// where the sound leaves the engine (a ramp on an ALSA default device that
// writes to a file: the ramp tells, frame for frame, which frame was heard
// and so how late, and its constant right channel the gain it went through).
#include <cmath>
#include <csignal>
#include <cstring>

#include "control_fixture.hpp"
#include "file_device.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_legacy_state/state.hpp"

namespace master_monitor_test {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

/// The gain plugin's state text: its component state with the normalised
/// gain (×2) and latency (×64 samples), as the front-end sends it.
std::string gain_state(double gain, double latency) {
  std::vector<std::byte> component(4 + 3 * 8);
  std::memcpy(component.data(), "QGC1", 4);
  const double values[3] = {gain, latency, 1.0 - gain};
  std::memcpy(component.data() + 4, values, sizeof values);
  auto container =
      qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(component), std::nullopt});
  return qor_legacy_state::juce::to_base64(container.value());
}

/// The scan root the engine walks, made before the engine starts, and the
/// bundles it holds.
struct MonitorPlugins {
  // The engine's walk of this folder alone is a lab hook; `more`, those a
  // fixture's engine is given besides.
  explicit MonitorPlugins(std::string_view more = {}) {
    lab_hook("QOR_LAB_SCAN_ROOT");
    if (!more.empty()) lab_hook(more);
  }
  TempDir root;
  void bundle(std::string_view name) const {
    for (auto d : {"VST3", "Components"}) fs::create_directories(root.path / d);
    fs::copy(fs::path(QOR_VST3_BUNDLES) / fmt::format("{}.vst3", name),
             root.path / "VST3" / fmt::format("{}.vst3", name), fs::copy_options::recursive);
  }
};

/// An engine on the dummy device with a live plugin host.
class MonitorRequests : public MonitorPlugins, public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    bundle("QorGain");
    bundle("QorSine");
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
  }
  /// The request's result, or its error's message.
  std::string ask(std::string_view method, std::string_view params = "{}") {
    const Value env = c.call_text(method, params);
    if (const Value* r = env.find("result")) return text_of(*r);
    return message_of(env);
  }
  std::uint64_t latency() { return at(c.ok("masterMonitor.getStatus"), "latencySamples").get_u64().value_or(0); }
  std::uint64_t output_latency() {
    return at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  }

  Core core{{"--plugin-host", QOR_HOST_CHILD_BIN}, {{"QOR_LAB_SCAN_ROOT", root.path.string()}}};
  Client c{core.port()};
};

TEST_F(MonitorRequests, TheGainPluginIsHostedOnTheMonitorAndItsLatencyCountsInTheOutputs) {
  // No project is open: the monitor is the engine's.
  EXPECT_EQ(ask("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})"), R"({"index":0})");
  const auto changed = c.event("masterMonitorChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(text_of(*changed), R"({"op":"loadFx"})");
  EXPECT_EQ(ask("masterMonitor.listFx"),
            R"({"available":true,"fx":[{"enabled":true,"index":0,"name":"Qor Gain","pluginId":"Qor Gain"}]})");
  // Its 16 samples and one 512-frame block of the exchange; the dummy
  // device's own block comes first in the output's figure.
  EXPECT_EQ(latency(), 528u);
  EXPECT_EQ(output_latency(), 1040u);
  EXPECT_EQ(ask("masterMonitor.setFxEnabled", R"({"index":0,"enabled":false})"), R"({"success":true})");
  EXPECT_EQ(latency(), 512u);
  EXPECT_EQ(ask("masterMonitor.setFxEnabled", R"({"index":0,"enabled":true})"), R"({"success":true})");

  struct Refused {
    std::string params, message;
  };
  for (const auto& r : std::vector<Refused>{
           {R"({"pluginId":"Qor Sine"})", "Instruments cannot be loaded on the master monitor chain: Qor Sine"},
           {R"({"pluginId":"Nope"})", "Plugin not found: Nope"},
           {"{}", "pluginId is required"},
       })
    EXPECT_EQ(ask("masterMonitor.loadFx", r.params), r.message) << r.params;

  // A state the host applies: its latency, announced anew, reaches the figure.
  EXPECT_EQ(ask("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", gain_state(0.25, 0.0))),
            R"({"success":true})");
  EXPECT_TRUE(eventually([&] { return latency() == 512; })) << latency();
  // The host's state reads back in the front-end's text form, holding what was set.
  const Value got = c.ok("masterMonitor.getFxState", R"({"index":0})");
  auto older = qor_legacy_state::juce::from_base64(std::string(at(got, "state").get_string().value_or("")), 1 << 20);
  ASSERT_TRUE(older) << text_of(got);
  auto chunks = qor_legacy_state::juce::read_vst3(*older, 1 << 20);
  ASSERT_TRUE(chunks && chunks->component) << text_of(got);
  ASSERT_GE(chunks->component->size(), 12u);
  double gain = 0;
  std::memcpy(&gain, chunks->component->data() + 4, 8);
  EXPECT_EQ(gain, 0.25);

  EXPECT_EQ(ask("masterMonitor.removeFx", R"({"index":0})"), R"({"success":true})");
  EXPECT_EQ(ask("masterMonitor.getStatus"), R"({"available":true,"fxCount":0,"latencySamples":0})");
  EXPECT_EQ(output_latency(), 512u);
}

/// A project on the dummy device with a live plugin host whose child, once
/// killed, is not respawned within the test, and whose chains go to the
/// deeper exchange at the host's first look at their loads.
class MonitorAdvancing : public MonitorPlugins, public ::testing::Test {
 protected:
  MonitorAdvancing() : MonitorPlugins("QOR_LAB_HOST_DEPTH_BUCKET") {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    bundle("QorGain");
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    ASSERT_EQ(at(c.ok("project.new", R"({"name":"Advancing"})"), "success"), Value(true));
  }
  /// "outputLatencySamples" of the "transportAdvancing" a play tells; the play is stopped again.
  std::optional<std::uint64_t> told_on_play() {
    c.ok("transport.play");
    const auto notice = c.event("transportAdvancing", std::chrono::seconds(10));
    c.ok("transport.stop");
    if (!notice) return std::nullopt;
    return at(*notice, "outputLatencySamples").get_u64();
  }
  std::uint64_t latency() { return at(c.ok("masterMonitor.getStatus"), "latencySamples").get_u64().value_or(0); }
  std::uint64_t output_latency() {
    return at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  }

  Core core{{"--plugin-host", QOR_HOST_CHILD_BIN},
            {{"QOR_LAB_SCAN_ROOT", root.path.string()},
             {"QOR_LAB_HOST_RESTART_MS", "600000"},
             {"QOR_LAB_HOST_DEPTH_BUCKET", "0"}}};
  Client c{core.port()};
};

TEST_F(MonitorAdvancing, ThePlayNoticeAddsTheMonitorChainWhileItsHostHasIt) {
  const auto child = child_up(core.engine(), {});
  ASSERT_TRUE(child);
  // A host without a monitor chain adds nothing to the dummy device's block.
  EXPECT_EQ(told_on_play(), 512u);

  ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  // The device plays through the chain until the host has moved it two
  // blocks behind: its 16 samples and two 512-frame blocks of the exchange.
  c.ok("transport.play");
  ASSERT_TRUE(c.event("transportAdvancing", std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return latency() == 16 + 2 * 512; })) << latency();
  c.ok("transport.stop");
  EXPECT_EQ(told_on_play(), 512u + 16 + 2 * 512);
  EXPECT_EQ(output_latency(), 512u + 16 + 2 * 512);

  // The child dies and stays down: its chains are down, and the notice is the device's again.
  ASSERT_TRUE(core.engine().signal_child(*child, SIGKILL));
  const std::string exited = fmt::format("qor-core: plugin host pid {} exited", *child);
  ASSERT_TRUE(core.engine().wait_err([&](const std::string& s) { return s.starts_with(exited); }));
  EXPECT_EQ(latency(), 0u);
  EXPECT_EQ(told_on_play(), 512u);
  EXPECT_EQ(output_latency(), 512u);
}

/// A project playing a tone through a hosted master chain on the dummy
/// device, run sixteen times faster than its rate. Five seconds of silence
/// with the transport stopped stop the device, so every play starts it again.
class MonitorStarts : public MonitorPlugins, public ::testing::Test {
 protected:
  MonitorStarts() : MonitorPlugins("QOR_LAB_DUMMY_SPEED") {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    bundle("QorGain");
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Starts"}})", (core.dir.path / "s.qorproject").string()));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    const std::string track(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Tone"}})", scene)).get_string().value_or(""));
    const fs::path wav = core.dir.path / "tone.wav";
    std::ofstream(wav, std::ios::binary) << sine_wav(60.0, 0.5);
    const Value added =
        c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":"{}","position":0.0}})", track, wav.string()));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
    // Hosted: its 16 samples and the exchange's block.
    ASSERT_TRUE(eventually([&] {
      return at(c.ok("masterMonitor.getStatus"), "latencySamples").get_u64() == std::optional<std::uint64_t>(528);
    }));
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_TRUE(
        eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  }

  /// What the schedule tells of the device, the transport's clock and the exchange.
  struct Seen {
    bool device = false;
    std::uint64_t blocks = 0, position = 0, late = 0, opens = 0;
  };
  Seen seen() {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    const auto n = [](const Value& v) { return v.get_u64().value_or(~0ull); };
    const auto* clocks = at(s, "clocks").get_array();
    return {at(s, "deviceRunning").get_bool().value_or(true), n(at(at(s, "realtime"), "blocks")),
            clocks && !clocks->empty() ? n(at(clocks->at(0), "pos")) : ~0ull, n(at(at(s, "bridge"), "bridgeLate")),
            n(at(at(s, "bridge"), "bridgeBreakerOpens"))};
  }
  /// Asks until `f` holds for what is seen, or 20 s passed; the last thing
  /// seen. `at_once`: without a pause between asks.
  template <class F>
  Seen seen_when(F&& f, bool at_once = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Seen got = seen();
    while (!f(got) && std::chrono::steady_clock::now() < until) {
      if (!at_once) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = seen();
    }
    EXPECT_TRUE(f(got)) << "blocks " << got.blocks << ", at " << got.position;
    return got;
  }

  /// Whether every thread of `pid` has stopped: a stop signal reaches the
  /// threads one after the other, and a chain thread may answer meanwhile.
  static bool all_stopped(pid_t pid) {
    std::size_t threads = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream in(task.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) return false;
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'T' && stat[close + 2] != 't'))
        return false;
      ++threads;
    }
    return threads > 0;
  }

  Core core{{"--plugin-host", QOR_HOST_CHILD_BIN},
            {{"QOR_LAB_SCAN_ROOT", root.path.string()}, {"QOR_LAB_DUMMY_SPEED", "16"}}};
  Client c{core.port()};
};

// Each start finds the chain's child stopped, as a child slow to wake after
// the idle device would be, and lets it go once the device has run a few
// blocks: the results of those blocks are not late, no breaker opens, and
// the tone's clock waits for the chain and then runs. A start holds the
// clocks for a second of frames at most, so a start is judged only when the
// test's reads came well within it.
TEST_F(MonitorStarts, EachStartPrimesTheChainBeforeTheClockRunsWithoutALateResult) {
  const auto child = child_up(core.engine(), {});
  ASSERT_TRUE(child);
  const Value metrics = c.ok("engine.getPerformanceMetrics");
  const double rate = at(metrics, "sampleRate").get_double().value_or(0);
  const std::uint64_t block = at(metrics, "bufferSizeSamples").get_u64().value_or(0);
  ASSERT_GT(block, 0u);
  const std::uint64_t within = static_cast<std::uint64_t>(rate) / block / 2;
  int judged = 0;
  for (int cycle = 0; judged < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_LT(cycle, 60) << "only " << judged << " starts were read within " << within << " blocks";
    const Seen stopped = seen_when([](const Seen& s) { return !s.device; });
    ASSERT_TRUE(core.engine().signal_child(*child, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return all_stopped(*child); }));
    c.ok("transport.play");
    // The last block of the previous run may end after the stop was seen;
    // the device thread runs one block at a time, so the second block after
    // that reading is the start's own, and the previous run counted all it
    // will. What is counted from here on is the start's.
    const Seen started = seen_when([&](const Seen& s) { return s.blocks >= stopped.blocks + 2; }, true);
    // The second block after a start is the first that wants a result back.
    const Seen held = seen_when([&](const Seen& s) { return s.blocks >= started.blocks + 3; }, true);
    ASSERT_TRUE(core.engine().signal_child(*child, SIGCONT));
    const std::uint64_t blocks = held.blocks - stopped.blocks;
    if (blocks < within) {
      ++judged;
      EXPECT_EQ(held.late, started.late) << "after " << blocks << " blocks";
      EXPECT_EQ(held.opens, started.opens) << "after " << blocks << " blocks";
      EXPECT_EQ(held.position, stopped.position) << "the clock ran before the chain answered, " << blocks << " blocks";
    }
    seen_when([&](const Seen& s) { return s.position > stopped.position; });
    c.ok("transport.stop");
    if (::testing::Test::HasFailure()) return;
  }
}

#if defined(QOR_ALSA_HAL_LIBRARY)

class HeardMonitor : public MonitorPlugins, public file_device::Song {
 protected:
  HeardMonitor() : Song({"--plugin-host", QOR_HOST_CHILD_BIN}, {{"QOR_LAB_SCAN_ROOT", root.path.string()}}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    bundle("QorGain");
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    open("HeardMonitor");
  }
};

TEST_F(HeardMonitor, TheGainPluginOnTheMonitorScalesTheOutputAfterItsLatency) {
  add_clip(track("Ramp"), file("ramp.wav", file_device::ramp_wav(480000)), 0.0);
  activate();
  c.ok("transport.play");
  hear(24000);
  EXPECT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  // ×0.5, 16 samples late.
  EXPECT_EQ(text_of(
                c.ok("masterMonitor.setFxState", fmt::format(R"({{"index":0,"state":"{}"}})", gain_state(0.25, 0.25)))),
            R"({"success":true})");
  const std::uint64_t block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
  const Value status = c.ok("masterMonitor.getStatus");
  const std::uint64_t late = at(status, "latencySamples").get_u64().value_or(0);
  // The plugin's own 16 samples and one block of the exchange with the child.
  EXPECT_EQ(late, 16 + block) << text_of(status);
  const std::uint64_t opened = exchange("bridgeBreakerOpens");
  hear(96000);
  const std::uint64_t end = written();
  const std::uint64_t opens = exchange("bridgeBreakerOpens") - opened;
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  ASSERT_LE(2 * end, s.size());

  // The ramp plays dry, frame for frame from its first, until the chain takes over.
  const std::size_t first = first_sound(s);
  std::size_t swap = first;
  while (swap < end && std::abs(file_device::ramp_frame(s, swap) - static_cast<double>(swap - first)) < 0.01) ++swap;
  ASSERT_GT(swap, first + 4800) << "the monitor took over before it was loaded";
  ASSERT_LT(swap + 48000, end) << "the monitor never took over";
  // The last half second: each frame the chain's output reached is the one
  // played `late` frames before (or a block more, once the exchange moved),
  // at half its level. The breaker's held frame is the one before again.
  const std::uint64_t delays[] = {16 + block, 16 + 2 * block};
  const file_device::ChainHeard h = file_device::chain_heard(
      end - 24000, end, late, delays,
      [&](std::size_t f) {
        const bool held = s[2 * f] == s[2 * f - 2] && s[2 * f + 1] == s[2 * f - 1];
        return s[2 * f + 1] != 0.25f || held ? file_device::Frame::off : file_device::Frame::chain;
      },
      [&](std::size_t f) { return std::optional(static_cast<double>(f - first) - file_device::ramp_frame(s, f)); });
  file_device::expect_chain_played(h, opens, 24000);
}

#endif
#endif

}  // namespace master_monitor_test
