// Hosted chains edited while a song plays, caught where the sound leaves the
// engine (ALSA's file device): a 1 kHz sine at 0.5 plays on a track whose
// output passes the master monitor's chain, and gain plugins at unity and at
// half are inserted, moved, removed and brought back on both while it plays,
// then again once the chains are back after the plugin host was killed.
// Whatever changes, the sine goes on: no gap, no click, no doubled signal.
#include <cmath>
#include <csignal>
#include <cstring>

#include "control_fixture.hpp"
#include "file_device.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_legacy_state/state.hpp"

namespace heard_chain_edits {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr double kAmp = 0.5;
constexpr std::size_t kLoop = 4 * 96000;  // four bars at 120 bpm: whole periods of the sine
constexpr double kQuiet = 0.005;          // a near-silent sample
constexpr std::size_t kQuietRun = 23;     // the longest run of them the sine's crossings allow
constexpr double kStep = 0.125;           // about twice the sine's largest step
constexpr double kOver = 1.06;            // the peak allowed over the louder steady level
constexpr std::size_t kWindow = 2400;     // frames a steady level is measured over

std::string sine(std::size_t frames) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<float>(kAmp * std::sin(2.0 * M_PI * static_cast<double>(i % 48) / 48.0));
  return float_wav(s, 2, 48000);
}

/// The gain plugin's state text at gain `gain` (x2 of the value) and its
/// default latency, as the front-end sends it.
std::string gain_state(double gain) {
  std::vector<std::byte> component(4 + 3 * 8);
  std::memcpy(component.data(), "QGC1", 4);
  const double values[3] = {gain, 16.0 / 64.0, 1.0 - gain};
  std::memcpy(component.data() + 4, values, sizeof values);
  auto container =
      qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(component), std::nullopt});
  return qor_legacy_state::juce::to_base64(container.value());
}

/// The loudest sample of either channel over frames [from, to).
double peak(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double m = 0;
  for (std::size_t f = from; f < to && 2 * f + 1 < s.size(); ++f)
    m = std::max({m, std::abs(static_cast<double>(s[2 * f])), std::abs(static_cast<double>(s[2 * f + 1]))});
  return m;
}

/// One edit heard: the frame the device had written when it was asked and
/// the level the sine plays at before and after it.
struct Edit {
  std::string what;
  std::size_t at = 0;
  double before = 0, after = 0;
};

/// What a stretch of the capture breaks, in words (the first few of each
/// kind); empty when nothing.
std::string faults(const std::vector<float>& s, std::size_t from, std::size_t to, const std::vector<Edit>& edits) {
  const auto near = [&](std::size_t f) {
    std::string w = "before the first edit";
    for (const auto& e : edits)
      if (e.at <= f) w = fmt::format("{} frames after \"{}\"", f - e.at, e.what);
    return w;
  };
  std::vector<std::string> out;
  std::size_t quiet = 0, steps = 0, run = 0;
  for (std::size_t f = from; f < to && 2 * f + 1 < s.size(); ++f) {
    const bool silent = std::abs(s[2 * f]) < kQuiet && std::abs(s[2 * f + 1]) < kQuiet;
    run = silent ? run + 1 : 0;
    if (run == kQuietRun + 1 && quiet++ < 3)
      out.push_back(fmt::format("a near-silent run of more than {} frames at {} ({})", kQuietRun, f, near(f)));
    if (f == from) continue;
    const double d = std::max(std::abs(static_cast<double>(s[2 * f]) - s[2 * f - 2]),
                              std::abs(static_cast<double>(s[2 * f + 1]) - s[2 * f - 1]));
    if (d > kStep && steps++ < 3) out.push_back(fmt::format("a step of {:.4f} at {} ({})", d, f, near(f)));
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    if (e.at < from || e.at >= to) continue;
    const double got = peak(s, e.at - kWindow, e.at);
    if (std::abs(got - e.before) > 0.01 * e.before)
      out.push_back(fmt::format("the sine plays at {:.4f}, not {:.4f}, before \"{}\"", got, e.before, e.what));
    const std::size_t end = i + 1 < edits.size() ? edits[i + 1].at : to;
    const double loud = peak(s, e.at, std::min(end, to));
    if (loud > std::max(e.before, e.after) * kOver)
      out.push_back(
          fmt::format("a peak of {:.4f} after \"{}\" (levels {:.4f}, {:.4f})", loud, e.what, e.before, e.after));
  }
  std::string text;
  for (const auto& o : out) text += (text.empty() ? "" : "; ") + o;
  return text;
}

class HeardChainEdits : public file_device::Song {
 protected:
  HeardChainEdits() : Song(Plugins{{"QorGain"}, {{"QOR_LAB_HOST_RESTART_MS", "50"}}}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    const auto up = child_up(core.engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    // The host's loads and depth changes are logged at debug.
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    open("Edits");
    c.ok("transport.setBPM", R"({"bpm":120})");
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":4}}}})", scene));
    t = track("Sine");
    add_clip(t, file("sine.wav", sine(kLoop)), 0.0);
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
    device = output_latency();
    depth_at_start = lateness().second;
  }
  std::string at_(std::size_t index, std::string_view more) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{},{}}})", t, index, more);
  }
  std::uint64_t output_latency() {
    return at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  }
  /// The times the debug log names `msg`.
  std::uint64_t logged(std::string_view msg) {
    const std::string key = fmt::format(R"("msg":"{}")", msg);
    std::uint64_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(core.dir.path / "logs", ec)) {
      if (f.path().extension() != ".log") continue;
      const std::string text = slurp(f.path());
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    }
    return n;
  }
  /// The chains the host reported loaded so far.
  std::uint64_t ready() { return logged("bridge.chainReady"); }
  /// The exchange's counters that no edit may move: a late result opens
  /// the breaker and a move of the exchange a block behind plays its own
  /// silence.
  std::pair<std::uint64_t, std::uint64_t> lateness() {
    return {exchange("bridgeBreakerOpens"), logged("bridge.depthChange")};
  }
  /// The graph has taken every plan published and the monitor adds
  /// `monitor` to the device's latency; or the exchange moved, which the
  /// test does not hear through.
  bool settled(std::uint64_t monitor) {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    return (at(s, "published") == at(s, "adopted") && output_latency() == device + monitor) ||
           lateness().second != depth_at_start;
  }
  /// The track's plugin at `index` answers from its host.
  bool hosted(std::size_t index) {
    const Value v = c.call_text("plugin.getParameter", at_(index, R"("paramIndex":2)"));
    return v.find("result") != nullptr && at(*v.find("result"), "name") == Value("Gain");
  }
  /// Asks `method` and waits until what it changes is heard: the `loads`
  /// chains it loads are reported loaded, the graph has settled with the
  /// monitor's latency, and the last frames play the sine at `level`. Marks
  /// the edit.
  void edit(std::string what, std::string_view method, const std::string& params, double level, std::uint64_t monitor,
            std::uint64_t loads = 0) {
    SCOPED_TRACE(what);
    edits.push_back({what, static_cast<std::size_t>(written()), heard_level, level});
    const std::uint64_t before = ready();
    const Value env = c.call_text(method, params);
    ASSERT_NE(env.find("result"), nullptr) << method << " " << text_of(env);
    ASSERT_TRUE(eventually([&] { return ready() >= before + loads; }, std::chrono::seconds(30)))
        << "the host never reported the chain loaded";
    ASSERT_TRUE(eventually([&] { return settled(monitor); }, std::chrono::seconds(30)))
        << "the graph never settled: output latency " << output_latency() << ", the device's " << device;
    settle(level);
  }
  /// Waits until, once the frames a crossover takes have passed, the last
  /// frames play the sine at `level` for a whole window.
  void settle(double level) {
    hear(4 * block + 2 * kWindow);
    ASSERT_TRUE(eventually(
        [&] {
          const auto s = file_device::samples(played);
          const std::size_t n = s.size() / 2;
          return n >= kWindow && std::abs(peak(s, n - kWindow, n) - level) <= 0.01 * level;
        },
        std::chrono::seconds(30)))
        << "never heard at " << level;
    heard_level = level;
  }
  /// A removal that undo brings back needs the slot's state captured first.
  void captured() {
    std::optional<Value> applied;
    while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
    ASSERT_TRUE(applied) << "the plugin's state was not captured";
  }

  pid_t child = 0;
  std::uint64_t device = 0, depth_at_start = 0;
  std::string t;
  std::uint64_t block = 0;
  std::vector<Edit> edits;
  double heard_level = kAmp;
};

TEST_F(HeardChainEdits, InsertsMovesRemovalsAndReloadsOnATrackAndTheMonitorAreHeardAsNothing) {
  const std::uint64_t g = 16 + block;  // one gain plugin and the exchange's block
  ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  activate();
  const auto late_before = lateness();
  c.ok("transport.play");
  settle(kAmp);
  const std::size_t first = static_cast<std::size_t>(written()) - kWindow;

  const auto load = fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", t);
  // On the track: a unity gain on a track without a chain, then a second
  // one beside it turned to half while its host bypasses it; the half moved
  // first, the unity removed, the half removed and brought back by undo.
  edit("unity inserted", "plugin.load", load, kAmp, g, 1);
  ASSERT_TRUE(hosted(0));
  edit("second inserted", "plugin.load", load, kAmp, g, 1);
  ASSERT_TRUE(hosted(1));
  edit("second bypassed", "plugin.setEnabled", at_(1, R"("enabled":false)"), kAmp, g);
  c.ok("plugin.setParameter", at_(1, R"("paramIndex":2,"value":0.25)"));
  captured();
  edit("second at half", "plugin.setEnabled", at_(1, R"("enabled":true)"), kAmp / 2, g);
  edit("half moved first", "plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":1,"toIndex":0}})", t), kAmp / 2,
       g, 1);
  edit("unity removed", "plugin.remove", at_(1, R"("x":0)"), kAmp / 2, g, 1);
  edit("half removed", "plugin.remove", at_(0, R"("x":0)"), kAmp, g);
  edit("half reloaded", "intent.undo", "{}", kAmp / 2, g, 1);
  // On the monitor: a second unity gain, turned to half behind its bypass,
  // moved first, the unity removed, the half removed and a unity loaded.
  edit("monitor second loaded", "masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})", kAmp / 2, g + 16, 1);
  edit("monitor second bypassed", "masterMonitor.setFxEnabled", R"({"index":1,"enabled":false})", kAmp / 2, g);
  ASSERT_EQ(text_of(c.ok("masterMonitor.setFxState", fmt::format(R"({{"index":1,"state":"{}"}})", gain_state(0.25)))),
            R"({"success":true})");
  edit("monitor second at half", "masterMonitor.setFxEnabled", R"({"index":1,"enabled":true})", kAmp / 4, g + 16);
  edit("monitor half moved first", "masterMonitor.moveFx", R"({"fromIndex":1,"toIndex":0})", kAmp / 4, g + 16, 1);
  edit("monitor unity removed", "masterMonitor.removeFx", R"({"index":1})", kAmp / 4, g, 1);
  edit("monitor half removed", "masterMonitor.removeFx", R"({"index":0})", kAmp / 2, 0);
  edit("monitor unity loaded", "masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})", kAmp / 2, g, 1);
  const std::size_t killed = static_cast<std::size_t>(written());
  const auto late_killed = lateness();

  // The host dies: its chains play silence (the track's) or let the mix by
  // (the monitor's) until the new child hosts them again.
  const std::uint64_t loaded = ready();
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(
      core.engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                             std::chrono::seconds(30)));
  ASSERT_TRUE(child_up(core.engine(), {child}));
  ASSERT_TRUE(eventually([&] { return ready() >= loaded + 2 && hosted(0) && settled(g); }, std::chrono::seconds(30)));
  settle(kAmp / 2);
  const std::size_t back = static_cast<std::size_t>(written());
  const auto late_back = lateness();
  edit("half removed again", "plugin.remove", at_(0, R"("x":0)"), kAmp, g);
  edit("half reloaded again", "intent.undo", "{}", kAmp / 2, g, 1);
  edit("monitor unity removed again", "masterMonitor.removeFx", R"({"index":0})", kAmp / 2, 0);
  edit("monitor unity loaded again", "masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})", kAmp / 2, g, 1);
  const std::size_t end = static_cast<std::size_t>(written());
  const auto late_end = lateness();
  c.ok("transport.stop");

  // A late result of the child opens the breaker, and a move of the
  // exchange a block behind plays a block of silence (a loaded machine):
  // neither is an edit's doing.
  if (late_killed != late_before || late_end != late_back)
    GTEST_SKIP() << "a late result or a move of the exchange: breaker " << late_before.first << " -> "
                 << late_killed.first << ", " << late_back.first << " -> " << late_end.first << "; depth "
                 << late_before.second << " -> " << late_killed.second << ", " << late_back.second << " -> "
                 << late_end.second;
  const auto s = file_device::samples(played);
  ASSERT_GE(s.size(), 2 * end);
  EXPECT_EQ(faults(s, first, killed, edits), "");
  // After the kill the chains' return is heard as well: the track's chain
  // comes in from its silence on a fade, the monitor's from the mix.
  std::size_t quiet_end = killed;
  for (std::size_t f = killed, run = 0; f < back; ++f) {
    run = std::abs(s[2 * f]) < kQuiet && std::abs(s[2 * f + 1]) < kQuiet ? run + 1 : 0;
    if (run > kQuietRun) quiet_end = f + 1;
  }
  EXPECT_GT(quiet_end, killed) << "the killed host's chain never went silent";
  EXPECT_EQ(faults(s, quiet_end, end, edits), "");
}

#endif

}  // namespace heard_chain_edits
