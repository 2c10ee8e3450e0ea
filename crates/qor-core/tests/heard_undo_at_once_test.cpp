// A slot removed from a playing chain and brought back by undo at once,
// while the removal's handover still runs (a lab hook holds it open, as a
// loaded machine does), caught where the sound leaves the engine (ALSA's
// file device). Three tracks each play their own sine through ZaM's
// equaliser and compressor, into the master monitor's ZaM chain; each sine
// makes whole periods in a block, so every block of the mix tells each
// track's level. The pair publishes, the chain is heard through its plugins,
// and after a host death every track's chain comes back with the return.
#include <sys/syscall.h>

#include <array>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_undo_at_once {

using namespace control_fixture;
using file_device::kTries;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr std::size_t kTracks = 3;
constexpr double kAmp = 0.1;  // each track's sine, well under the compressors' thresholds
constexpr std::array<std::size_t, kTracks> kPeriods = {4, 8, 16};  // a track's cycles in a block
constexpr std::size_t kLoop = 4 * 96000;                           // four bars at 120 bpm
constexpr std::size_t kFade = 144;                                 // 3 ms at 48 kHz
constexpr double kNear = 0.08;                                     // a level within 8% of the steady one is that level
constexpr std::uint64_t kHoldMs = 1500;                            // how long the lab hook holds a handover open

using Levels = std::array<double, kTracks>;

class HeardUndoAtOnce : public file_device::Song {
 protected:
  HeardUndoAtOnce()
      : Song(Plugins{{}, {{"QOR_LAB_HOST_RESTART_MS", "50"}, {"QOR_LAB_HANDOVER_HOLD_MS", std::to_string(kHoldMs)}}}) {
    lab_hook("QOR_LAB_HANDOVER_HOLD_MS");
  }
  void SetUp() override {
    ASSERT_TRUE(core.started);
    const std::vector<std::string> zam = {"ZamGEQ31", "ZamCompX2", "ZamEQ2"};
    if (!zam_installed(zam)) GTEST_SKIP() << "zam-plugins is not installed in " << kZamRoot;
    for (const auto& b : zam)
      fs::copy(kZamRoot / (b + ".vst3"), conf.parent_path() / "plugins/VST3" / (b + ".vst3"),
               fs::copy_options::recursive);
    const auto up = child_up(core.engine(), {});
    ASSERT_TRUE(up);
    child = *up;
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    open("UndoAtOnce");
    c.ok("transport.setBPM", R"({"bpm":120})");
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":4}}}})", scene));
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
    ASSERT_EQ(kLoop % block, 0u);
    for (std::size_t i = 0; i < kTracks; ++i) {
      tracks[i] = track(fmt::format("T{}", i + 1));
      add_clip(tracks[i], file(fmt::format("t{}.wav", i + 1), sine(kPeriods[i])), 0.0);
      load(fmt::format(R"({{"trackId":"{}","pluginId":"ZamGEQ31","index":0}})", tracks[i]), "plugin.load");
      load(fmt::format(R"({{"trackId":"{}","pluginId":"ZamCompX2","index":1}})", tracks[i]), "plugin.load");
      if (HasFatalFailure()) return;
    }
    load(R"({"pluginId":"ZamEQ2","index":0})", "masterMonitor.loadFx");
    load(R"({"pluginId":"ZamCompX2","index":1})", "masterMonitor.loadFx");
    if (HasFatalFailure()) return;
    // T1's equaliser turned down, so that its chain is told from its dry
    // input; undo brings the removed slot back with that state.
    const Value params = c.ok("plugin.listParameters", on(0, R"("x":0)"));
    std::optional<std::uint64_t> row;
    for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{})
      if (at(p, "name").get_string() == std::optional<std::string_view>("Master Gain")) row = at(p, "index").get_u64();
    ASSERT_TRUE(row) << text_of(params);
    c.ok("plugin.setParameter", on(0, fmt::format(R"("paramIndex":{},"value":0.4)", *row)));
    std::optional<Value> applied;
    while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
    ASSERT_TRUE(applied) << "the plugin's state was not captured";
  }
  /// A sine at `kAmp` making `cycles` periods in a block, on both channels.
  std::string sine(std::size_t cycles) const {
    std::vector<float> s(2 * kLoop);
    for (std::size_t i = 0; i < kLoop; ++i)
      s[2 * i] = s[2 * i + 1] = static_cast<float>(
          kAmp * std::sin(2.0 * M_PI * static_cast<double>(cycles * (i % block)) / static_cast<double>(block)));
    return float_wav(s, 2, 48000);
  }
  std::string on(std::size_t track, std::string_view more) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{},{}}})", tracks[track], 0, more);
  }
  /// Makes a request that loads one chain and waits until the host reports it loaded.
  void load(const std::string& params, std::string_view method) {
    const std::uint64_t before = ready();
    const Value env = c.call_text(method, params);
    ASSERT_NE(env.find("result"), nullptr) << method << " " << text_of(env);
    ASSERT_TRUE(eventually([&] { return ready() > before; }, std::chrono::seconds(30)))
        << "the host never reported the chain of " << params << " loaded";
  }
  std::uint64_t ready() { return logged("bridge.chainReady"); }
  std::uint64_t handovers() {
    return at(c.ok("engine.getPerformanceMetrics"), "bridgeHandovers").get_u64().value_or(0);
  }
  /// Each track's level over the block of frames from `f`.
  Levels levels(const std::vector<float>& s, std::size_t f) const {
    Levels out{};
    for (std::size_t t = 0; t < kTracks; ++t) {
      double a = 0, b = 0;
      for (std::size_t i = 0; i < block; ++i) {
        const double w = 2.0 * M_PI * static_cast<double>(kPeriods[t] * i) / static_cast<double>(block);
        a += s[2 * (f + i)] * std::sin(w);
        b += s[2 * (f + i)] * std::cos(w);
      }
      out[t] = 2.0 * std::hypot(a, b) / static_cast<double>(block);
    }
    return out;
  }
  /// Waits until the last eight blocks play every track at one level, above
  /// a tenth of its sine; those levels.
  std::optional<Levels> steady(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Levels got{};
    const bool ok = eventually(
        [&] {
          const auto s = file_device::samples(played);
          const std::size_t n = s.size() / 2;
          if (n < 9 * block) return false;
          const Levels last = levels(s, n - block);
          for (std::size_t k = 2; k <= 8; ++k) {
            const Levels l = levels(s, n - k * block);
            for (std::size_t t = 0; t < kTracks; ++t)
              if (last[t] < kAmp / 10 || std::abs(l[t] - last[t]) > 0.01 * last[t]) return false;
          }
          got = last;
          return true;
        },
        limit);
    if (!ok) return std::nullopt;
    return got;
  }
  /// The publish failures the engine noticed since the last call.
  std::vector<std::string> publish_failures() {
    std::vector<std::string> out;
    while (auto n = c.event("projectNotice", std::chrono::milliseconds(200)))
      if (at(*n, "kind") == Value("publishFailed")) out.push_back(text_of(*n));
    return out;
  }
  /// Kills the engine's plugin-host child through a pidfd, once the process
  /// the fd holds is checked to be the engine's child: a reused id is never hit.
  void kill_child() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(fd, 0) << "no process " << child;
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    int parent = -1;
    if (close != std::string::npos) (void)std::sscanf(text.c_str() + close + 1, " %*c %d", &parent);
    const bool ours = parent == core.engine().pid();
    const long sent = ours ? ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) : -1;
    ::close(fd);
    ASSERT_TRUE(ours) << "process " << child << " is not the engine's child";
    ASSERT_EQ(sent, 0) << "the child was not killed";
  }
  std::size_t restarted() {
    std::size_t n = 0;
    for (const auto& l : core.engine().err_lines()) n += l == "qor-core: plugin host restarted (crash)";
    return n;
  }
  std::size_t stuck() {
    std::size_t n = 0;
    for (const auto& l : core.engine().err_lines()) n += l.find("(handoverStuck)") != std::string::npos;
    return n;
  }
  /// The first slot of T1 removed and, once its handover runs, brought
  /// back by undo at once; with `kill`, the host's child killed right
  /// after. Judged on a try that no late result, move of the exchange or
  /// overload covers: no publish failure, and from the pair on every block
  /// plays T2 and T3 at their levels (but for the host's death) and T1, once
  /// the chain is back, through its plugins; a host death is silence until
  /// the return, and every track comes back with it.
  void remove_and_undo(bool kill) {
    activate();
    c.ok("transport.play");
    const auto was = steady();
    ASSERT_TRUE(was) << "the tracks never played at one level";
    // The equaliser turned down on T1: its chain plays well under the sine.
    EXPECT_LT((*was)[0], 0.75 * kAmp) << "T1's chain plays its dry input";
    (void)publish_failures();
    for (int tried = 0; tried < kTries; ++tried) {
      SCOPED_TRACE(fmt::format("try {}", tried + 1));
      const Records before = calm(8 * block);
      const auto asked = static_cast<std::size_t>(written());
      const std::size_t restarts = restarted(), stuck_before = stuck();
      const std::uint64_t loaded = ready(), handed = handovers();
      c.ok("plugin.remove", on(0, R"("x":0)"));
      // The removal's chain loaded and its handover published: undo lands inside it.
      ASSERT_TRUE(eventually([&] { return handovers() > handed; }, std::chrono::seconds(30)))
          << "the removal never handed over";
      c.ok("intent.undo");
      if (kill) {
        kill_child();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return restarted() > restarts; }, std::chrono::seconds(30)));
        std::set<pid_t> seen{child};
        const auto up = child_up(core.engine(), seen);
        ASSERT_TRUE(up);
        child = *up;
        // Every track's chain and the monitor's are hosted again.
        ASSERT_TRUE(eventually([&] { return ready() >= loaded + kTracks + 1; }, std::chrono::seconds(30)))
            << "the new child never hosted the chains";
      }
      const auto list = c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", tracks[0]));
      ASSERT_EQ(list.get_array() ? list.get_array()->size() : 0u, 2u) << text_of(list);
      // Once the held handover is over the song settles; a lost track
      // never does, and is judged below from what was heard meanwhile.
      hear(kHoldMs * 48 + 48000);
      if (HasFatalFailure()) return;
      (void)steady(std::chrono::seconds(5));
      hear(24000);
      const auto end = static_cast<std::size_t>(written());
      EXPECT_EQ(publish_failures(), std::vector<std::string>{}) << "the pair answered success but did not publish";
      EXPECT_EQ(stuck(), stuck_before) << "a handover was left open";
      Records now = records_now();
      if (kill) {
        // The killed host's chains wait for its results until hosted again.
        now.waited = before.waited;
        now.opens = before.opens;
      }
      if (now != before) continue;
      const auto s = file_device::samples(played);
      ASSERT_GE(s.size(), 2 * end);
      std::vector<std::string> faults;
      const auto fault = [&](std::string f) {
        if (faults.size() < 6) faults.push_back(std::move(f));
      };
      // Where the return fades in: the first block that sounds after the
      // host's silence.
      std::size_t back = asked, silent = asked;
      if (kill) {
        while (silent + block <= end && levels(s, silent)[1] > kAmp / 100) silent += block;
        back = silent;
        while (back + block <= end && std::ranges::all_of(levels(s, back), [](double l) { return l <= kAmp / 100; }))
          back += block;
        EXPECT_LT(silent, back) << "the killed host's chains never went silent";
      }
      for (std::size_t f = asked; f + block <= end; f += block) {
        const Levels l = levels(s, f);
        const bool t1_back = f >= end - 24000;
        for (std::size_t t = 0; t < kTracks; ++t) {
          if (t == 0 && !t1_back) continue;
          if (kill && f >= silent && f < back + kFade + 2 * block) continue;
          if (std::abs(l[t] - (*was)[t]) > kNear * (*was)[t])
            fault(fmt::format("T{} at {:.4f}, not {:.4f}, {} frames after the removal{}", t + 1, l[t], (*was)[t],
                              f - asked, kill && f >= back ? fmt::format(" ({} after the return)", f - back) : ""));
        }
      }
      std::string text;
      for (const auto& f : faults) text += (text.empty() ? "" : "; ") + f;
      EXPECT_EQ(text, "");
      c.ok("transport.stop");
      return;
    }
    ADD_FAILURE() << "no try could be heard uncovered in " << kTries << " tries";
  }

  pid_t child = 0;
  std::uint64_t block = 0;
  std::array<std::string, kTracks> tracks;
};

TEST_F(HeardUndoAtOnce, ARemovalUndoneAtOncePublishesAndTheChainIsHeardThroughItsPlugins) { remove_and_undo(false); }

TEST_F(HeardUndoAtOnce, AHostDeathRightAfterARemovalUndoneAtOnceBringsEveryTrackBackWithTheReturn) {
  remove_and_undo(true);
}

#endif

}  // namespace heard_undo_at_once
