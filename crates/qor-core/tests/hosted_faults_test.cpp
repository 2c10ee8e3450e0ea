// Hosted plugins that fail while the song plays, heard where the sound
// leaves the engine (ALSA's file device): a plugin whose process call hangs
// and a child killed from outside. The audio thread never waits for the
// child; the supervisor finds the hang, kills and respawns the child, and the
// chain plays again with the state the engine last captured.
#include <csignal>
#include <set>

#include "control_fixture.hpp"
#include "file_device.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_legacy_state/state.hpp"

namespace hosted_faults {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr float kLevel = 0.25f;

/// A stereo float file holding `level` on every frame but the first.
std::string constant_wav(std::size_t frames, float level) {
  std::vector<float> s(2 * frames, level);
  s[0] = s[1] = 0.0f;
  return float_wav(s, 2, 48000);
}

/// Whether the child `pid` still runs (not gone, not a zombie).
bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class HostedFaults : public file_device::Song {
 protected:
  explicit HostedFaults(std::initializer_list<std::string_view> bundles)
      : Song(Plugins{bundles, {{"QOR_LAB_HOST_RESTART_MS", "50"}}}) {}
  /// A scanned song whose track "Fx" holds `plugin` over a constant clip of 40 s.
  void song(std::string_view plugin) {
    ASSERT_TRUE(core.started);
    child = child_up(core.engine(), seen);
    ASSERT_TRUE(child);
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    open("Faults");
    fx = track("Fx");
    const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", fx, plugin));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    add_clip(fx, file("level.wav", constant_wav(40 * 48000, kLevel)), 0.0);
  }
  std::string at0(std::string_view more) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0,{}}})", fx, more);
  }
  /// The plugin's parameter 0 as the child reads it from the plugin (which
  /// waits until the chain is hosted).
  std::string param0() { return text_of(at(c.ok("plugin.getParameter", at0(R"("paramIndex":2)")), "currentValue")); }
  /// The child that comes up after `child` went: its pid.
  void respawned() {
    seen.insert(*child);
    child = child_up(core.engine(), seen);
    ASSERT_TRUE(child);
  }
  /// Whether the last `frames` the device wrote all play `level` on both channels.
  bool steady(std::size_t frames, float level) {
    const std::vector<float> s = file_device::samples(played);
    if (s.size() < 2 * frames) return false;
    for (std::size_t i = s.size() - 2 * frames; i < s.size(); ++i)
      if (s[i] != level) return false;
    return true;
  }
  /// Frames from `from` on the device wrote as silence on both channels.
  std::size_t silent_frames(std::uint64_t from) {
    const std::vector<float> s = file_device::samples(played);
    std::size_t n = 0;
    for (std::size_t f = from; 2 * f + 1 < s.size(); ++f)
      if (s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) ++n;
    return n;
  }
  /// What the engine told of its plugin host on standard error (its deaths,
  /// restarts and faults), one line each: shown when a death the test waits
  /// for does not come.
  std::string host_told() {
    std::string told;
    for (const auto& l : core.engine().err_lines())
      if (l.starts_with("qor-core: plugin host") || l.starts_with("qor-bridge:")) told += l + "\n";
    return told;
  }
  std::string bridge_log() {
    std::string log;
    for (const auto& f : fs::directory_iterator(core.dir.path / "logs"))
      if (f.path().extension() == ".log") log += slurp(f.path());
    return log;
  }

  std::set<pid_t> seen;
  std::optional<pid_t> child;
  std::string fx;
};

class HangingPlugin : public HostedFaults {
 protected:
  HangingPlugin() : HostedFaults({"QorFault_process_hang"}) {}
};

// The plugin hangs in its process call once its "Arm" parameter is set: the
// track goes silent behind the open breaker while the device keeps playing,
// the supervisor's probe goes unanswered, the child is killed as wedged and
// respawned, and the chain, hosted again unarmed, sounds. A second hang of
// the same slot quarantines it, blamed on its process call.
TEST_F(HangingPlugin, TripsTheBreakerTheWedgeProbeAndTheReloadAndTheTrackSoundsAgain) {
  song("Fault process hang");
  EXPECT_EQ(param0(), "0.0");
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30))) << "never heard";
  // Unarmed, the chain plays its input through: a stretch heard while the
  // breaker opened (a busy machine holding the child up) or the device
  // overloaded is heard again. A late result just before the stretch is
  // still heard after the records are read, and is not blamed on it.
  hold_child_until_late(*child);
  if (HasFatalFailure()) return;
  judge_uncovered([&] { hear(4800); }, [&] { EXPECT_TRUE(steady(4800, kLevel)) << "the unarmed chain"; });

  constexpr std::string_view kRestarted = "qor-core: plugin host restarted (wedge)";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("hang {}", round));
    const pid_t hung = *child;
    const std::uint64_t armed_at = written();
    const std::uint64_t opens = exchange("bridgeBreakerOpens");
    EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(R"("paramIndex":2,"value":1.0)"))), R"({"success":true})");
    // The result the child owes never comes: the breaker opens and the
    // device goes on playing while the child stays hung.
    ASSERT_TRUE(eventually([&] { return exchange("bridgeBreakerOpens") > opens; }));
    EXPECT_GT(exchange("bridgeLate"), 0u);
    const std::uint64_t frame = at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0);
    hear(9600);
    EXPECT_GT(at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0), frame + 4800);
    EXPECT_TRUE(alive(hung)) << "the child went before the device had played on";
    EXPECT_TRUE(eventually([&] { return silent_frames(armed_at) >= 4800; })) << "the breaker played no silence";

    ASSERT_TRUE(
        core.engine().wait_err([&, n = 0](const std::string& l) mutable { return l == kRestarted && ++n == round; },
                               std::chrono::seconds(40)))
        << host_told();
    EXPECT_FALSE(alive(hung));
    respawned();
    if (round == 1) {
      // Hosted again with the state it had, not armed: it passes its input.
      EXPECT_EQ(param0(), "0.0");
    }
    EXPECT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30)))
        << "the track stays silent after the respawn";
  }
  c.ok("transport.stop");
  EXPECT_EQ(at(c.ok("system.ping"), "pong"), Value(true));
  ASSERT_EQ(core.stop(), 0);
  // Each hang is told as the wedge it was; the second one blamed the slot's
  // process call again, so the slot is quarantined.
  std::vector<std::string> told;
  std::istringstream log(bridge_log());
  for (std::string l; std::getline(log, l);)
    for (auto name : {"bridge.hostRestarted", "bridge.quarantined"})
      if (l.find(fmt::format(R"("msg":"{}")", name)) != std::string::npos)
        told.push_back(l.substr(l.find(R"("fields":)")));
  // Plugin names are logged as the run's salted hash; whether the slot's
  // state was read before the hang (a restarted slot) is the autosave's timing.
  for (auto& t : told) {
    if (const auto p = t.find(R"("plugin":"h:)"); p != std::string::npos) {
      const std::size_t from = p + std::strlen(R"("plugin":"h:)");
      t.erase(from, t.find('"', from) - from);
    }
    if (const auto p = t.find(R"(,"slots":)"); p != std::string::npos) t.erase(p);
  }
  EXPECT_EQ(told, (std::vector<std::string>{R"("fields":{"reason":"wedge")",
                                            R"("fields":{"chain":1,"slot":0,"plugin":"h:","op":"process"}})",
                                            R"("fields":{"reason":"wedge")"}));
}

class KilledChild : public HostedFaults {
 protected:
  KilledChild() : HostedFaults({"QorGain"}) {}
};

// The gain plugin's gain is set through the child, which moves its link
// parameter itself; the save point captures and commits that state. A
// SIGKILL of the child while the song plays: the chain goes down, the new
// child hosts it again with the captured state, and the track sounds at the
// captured gain again (a reload without it would play the default gain).
// Then a SIGKILL of the engine: a new engine reopens the song with the
// committed state.
TEST_F(KilledChild, ReloadsTheChainWithItsLastCapturedStateAndTheTrackSoundsAgain) {
  song("Qor Gain");
  const auto param = [&](int index) {
    return text_of(at(c.ok("plugin.getParameter", at0(fmt::format(R"("paramIndex":{})", index))), "currentValue"));
  };
  EXPECT_EQ(param(2), "0.5");
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30))) << "never heard";
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(R"("paramIndex":2,"value":0.25)"))), R"({"success":true})");
  EXPECT_EQ(param(4), "0.75");
  std::optional<Value> applied;
  while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
  ASSERT_TRUE(applied) << "the plugin's own change was not captured";
  ASSERT_TRUE(c.event("projectCommitted"));
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel / 2); }, std::chrono::seconds(30)));

  const std::uint64_t killed_at = written();
  ASSERT_TRUE(core.engine().signal_child(*child, SIGKILL));
  ASSERT_TRUE(
      core.engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                             std::chrono::seconds(30)));
  respawned();
  EXPECT_EQ(param(2), "0.25");
  EXPECT_EQ(param(4), "0.75");
  EXPECT_TRUE(
      eventually([&] { return silent_frames(killed_at) > 0 && steady(4800, kLevel / 2); }, std::chrono::seconds(30)))
      << "the track does not sound again at the captured gain";
  if (::testing::Test::HasFailure()) {
    const std::vector<float> s = file_device::samples(played);
    std::map<float, std::size_t> levels;
    for (std::size_t f = killed_at; 2 * f + 1 < s.size(); ++f) ++levels[s[2 * f]];
    for (auto [l, n] : levels) std::cerr << "level " << l << " x" << n << "\n";
    std::cerr << "killed at " << killed_at << " of " << s.size() / 2 << "\n";
    for (auto& l : core.engine().err_lines()) std::cerr << "ERR " << l.substr(0, 300) << "\n";
  }
  c.ok("transport.stop");

  const fs::path pkg = core.dir.path / "song.qorproject";
  core.engine().signal(SIGKILL);
  core.engine().wait();
  Core again({"--plugin-host", QOR_HOST_CHILD_BIN}, {{"QOR_LAB_SCAN_ROOT", (conf.parent_path() / "plugins").string()}});
  ASSERT_TRUE(again.started);
  Client c2(again.port());
  ASSERT_TRUE(child_up(again.engine(), {}));
  ASSERT_EQ(at(scan_plugins(c2), "phase").get_string(), "done");
  const Value opened = c2.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  for (const auto& [index, value] : {std::pair{2, "0.25"}, std::pair{4, "0.75"}})
    EXPECT_EQ(text_of(at(c2.ok("plugin.getParameter", at0(fmt::format(R"("paramIndex":{})", index))), "currentValue")),
              value)
        << "parameter " << index << " after the reopen";
}

// A gain the user set reaches the plugin's processor before its state is
// read for the save, whether blocks run or not: a reopen brings it back.
TEST_F(KilledChild, KeepsAGainSetJustBeforeTheSaveStoppedOrPlaying) {
  song("Qor Gain");
  const fs::path pkg = core.dir.path / "song.qorproject";
  const auto param = [&](int index) {
    return text_of(at(c.ok("plugin.getParameter", at0(fmt::format(R"("paramIndex":{})", index))), "currentValue"));
  };
  // The plugin moves its link parameter to 1 - gain itself.
  struct Case {
    const char* when;
    bool play, stop_first;
    const char* value;
    const char* link;
  };
  const Case cases[] = {
      {"never played", false, false, "0.375", "0.625"},
      {"playing", true, false, "0.25", "0.75"},
      {"stopped after playing", true, true, "0.125", "0.875"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.when);
    if (tc.play) {
      activate();
      c.ok("transport.play");
      ASSERT_TRUE(eventually([&] { return written() >= 4800; }, std::chrono::seconds(30))) << "never heard";
      if (tc.stop_first) c.ok("transport.stop");
    }
    EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(fmt::format(R"("paramIndex":2,"value":{})", tc.value)))),
              R"({"success":true})");
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    if (tc.play && !tc.stop_first) c.ok("transport.stop");
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    EXPECT_EQ(param(2), tc.value) << "the gain after the reopen";
    EXPECT_EQ(param(4), tc.link) << "the link after the reopen";
  }
}

// A child killed while the song plays leaves its chains silent, never their
// dry input: from 50 ms after each kill until the respawned chain sounds
// again at its gain, and for good once the fourth death gives the host up,
// for a chain made after that as well.
// The plugin halves its input, so a dry track is louder than any frame the
// chain or its fades play.
TEST_F(KilledChild, IsSilentWhileTheHostIsDownAndForGoodOnceGivenUp) {
  song("Qor Gain");
  constexpr float kHeard = kLevel / 2;
  constexpr std::size_t kWithin = 2400;  // 50 ms
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30))) << "never heard";
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(R"("paramIndex":2,"value":0.25)"))), R"({"success":true})");
  // The halved gain, captured, is what each respawned chain is loaded with.
  std::optional<Value> applied;
  while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
  ASSERT_TRUE(applied) << "the plugin's state was not captured";
  ASSERT_TRUE(c.event("projectCommitted"));
  ASSERT_TRUE(eventually([&] { return steady(4800, kHeard); }, std::chrono::seconds(30))) << "not heard halved";
  const auto report = [&](std::uint64_t from) {
    const std::vector<float> s = file_device::samples(played);
    std::map<float, std::size_t> levels;
    for (std::size_t f = from; 2 * f + 1 < s.size(); ++f) ++levels[s[2 * f]];
    std::string out;
    for (auto [l, n] : levels)
      if (n > 16) out += fmt::format("level {} x{}\n", l, n);
    return out;
  };
  for (int death = 1; death <= 4; ++death) {
    SCOPED_TRACE(fmt::format("death {}", death));
    // The dry input is looked for from before the kill; the silence from a count read
    // after it, since the engine plays on at its gain while this thread waits to send it.
    const std::uint64_t before_kill = written();
    ASSERT_TRUE(core.engine().signal_child(*child, SIGKILL));
    const std::uint64_t killed_at = written();
    std::uint64_t down_until = 0;  // a frame written before the chain can be back
    if (death < 4) {
      ASSERT_TRUE(core.engine().wait_err(
          [&, n = 0](const std::string& l) mutable {
            return l == "qor-core: plugin host restarted (crash)" && ++n == death;
          },
          std::chrono::seconds(30)));
      down_until = written();
      respawned();
      ASSERT_TRUE(
          eventually([&] { return written() >= down_until + 9600 && steady(4800, kHeard); }, std::chrono::seconds(30)))
          << "the track does not sound again\n"
          << report(before_kill);
    } else {
      ASSERT_TRUE(
          core.engine().wait_err([](const std::string& l) { return l.starts_with("qor-core: plugin host EXHAUSTED"); },
                                 std::chrono::seconds(30)));
      hear(48000);
      down_until = written();
    }
    const std::vector<float> s = file_device::samples(played);
    std::size_t loud = 0, sounding = 0;
    for (std::size_t f = before_kill; 2 * f + 1 < s.size(); ++f) {
      for (int ch = 0; ch < 2; ++ch) {
        loud += std::abs(s[2 * f + ch]) > kHeard * 1.0001f;
        sounding += f >= killed_at + kWithin && f < down_until && s[2 * f + ch] != 0.0f;
      }
    }
    EXPECT_EQ(loud, 0u) << "the dry input was heard\n" << report(before_kill);
    EXPECT_EQ(sounding, 0u) << "samples not silent while the host was down\n" << report(before_kill);
  }

  // A chain wanted after the give-up is silent too: a new track with the
  // gain over a clip adds nothing to a plain track made after it.
  constexpr float kPlain = kLevel / 4;
  const std::string late = track("Late");
  EXPECT_EQ(text_of(c.ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", late))), "0");
  add_clip(late, file("late.wav", constant_wav(40 * 48000, kLevel)), 0.0);
  const std::uint64_t added_at = written();
  add_clip(track("Plain"), file("plain.wav", constant_wav(40 * 48000, kPlain)), 0.0);
  ASSERT_TRUE(
      eventually([&] { return steady(4800, kPlain) || steady(4800, kPlain + kLevel); }, std::chrono::seconds(30)))
      << "the plain track is not heard\n"
      << report(added_at);
  EXPECT_TRUE(steady(4800, kPlain)) << "the new chain played its dry input\n" << report(added_at);
  c.ok("transport.stop");
}

// The engine's stop ends the child with its shutdown request: each chain is
// told down by the stop, not by a crash, and no slot is blamed for it.
TEST_F(KilledChild, TheEngineStopTakesTheChainDownAsAStop) {
  song("Qor Gain");
  EXPECT_EQ(param0(), "0.5");
  ASSERT_EQ(core.stop(), 0);
  std::vector<std::string> downs;
  std::istringstream log(bridge_log());
  for (std::string l; std::getline(log, l);)
    if (l.find(R"("msg":"bridge.chainDown")") != std::string::npos) downs.push_back(l.substr(l.find(R"("fields":)")));
  EXPECT_EQ(downs, (std::vector<std::string>{R"("fields":{"chain":1,"reason":"stop"}})"}));
}

// Four deaths in a row give the host up. While it is given up the slot's
// reads answer as an engine without a host does and a load is an edit like
// any other; opening the song again starts a fresh child with a fresh
// budget, which hosts both slots.
TEST_F(KilledChild, AGivenUpHostStartsAgainWhenASongIsOpened) {
  song("Qor Gain");
  EXPECT_EQ(param0(), "0.5");
  for (int death = 1; death <= 4; ++death) {
    SCOPED_TRACE(fmt::format("death {}", death));
    ASSERT_TRUE(core.engine().signal_child(*child, SIGKILL));
    if (death == 4) break;
    respawned();
    EXPECT_EQ(param0(), "0.5");
  }
  ASSERT_TRUE(core.engine().wait_err(
      [](const std::string& l) {
        return l == "qor-core: plugin host EXHAUSTED: not respawned until a project is opened again";
      },
      std::chrono::seconds(30)));
  // The plugin's own parameters are refused alike, read, listed or set; the host rows are read.
  const std::string slot0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", fx);
  for (const auto& [method, params] :
       {std::pair{"plugin.setParameter", at0(R"("paramIndex":2,"value":0.25)")},
        std::pair{"plugin.getParameter", at0(R"("paramIndex":2)")}, std::pair{"plugin.listParameters", slot0}})
    EXPECT_EQ(
        text_of(at(at(c.call_text(method, params), "error"), "data")),
        R"({"details":{"reason":"noPluginHost","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})")
        << method;
  EXPECT_EQ(text_of(at(c.ok("plugin.getParameter", at0(R"("paramIndex":1)")), "name")), R"("Wet Level")");
  EXPECT_EQ(text_of(c.ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", fx))), "1");

  const fs::path pkg = core.dir.path / "song.qorproject";
  EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  const Value opened = c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  respawned();
  EXPECT_EQ(param0(), "0.5");
  EXPECT_EQ(text_of(
                at(c.ok("plugin.getParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":1,"paramIndex":2}})", fx)),
                   "currentValue")),
            "0.5");
}

class CrashingPlugin : public HostedFaults {
 protected:
  CrashingPlugin() : HostedFaults({"QorFault_process_crash"}) {}
  /// Arms the plugin, whose next process call ends the host. The child's
  /// answer comes before its end, or the end takes it and the set failed:
  /// which of its threads runs first is the scheduler's. Whether it was answered.
  bool arm() {
    const Value env = c.call_text("plugin.setParameter", at0(R"("paramIndex":2,"value":1.0)"));
    if (env.find("result") != nullptr) {
      EXPECT_EQ(text_of(at(env, "result")), R"({"success":true})");
      return true;
    }
    EXPECT_EQ(at(at(env, "error"), "message"), Value("Failed to set parameter")) << text_of(env);
    EXPECT_EQ(text_of(at(at(env, "error"), "data")), R"({"errorCode":"INTERNAL_ERROR"})");
    return false;
  }
  /// The host's `n`-th restart after a crash, and the child that came up then.
  void crashed(int n) {
    ASSERT_TRUE(core.engine().wait_err(
        [&, seen = 0](const std::string& l) mutable {
          return l == "qor-core: plugin host restarted (crash)" && ++seen == n;
        },
        std::chrono::seconds(40)));
    respawned();
  }
};

// The plugin crashes in its process call once armed: twice in a row the
// death is blamed on its slot, which is then hosted without its plugin. The
// front-end is told once, and the slot's parameters say it is not hosted.
// An arming set that was answered is set again by the reload, which arms
// the next host's plugin too; one the first death took is made again.
TEST_F(CrashingPlugin, ASlotThatEndedTheHostTwiceIsToldQuarantinedOnce) {
  song("Fault process crash");
  EXPECT_EQ(param0(), "0.0");
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30))) << "never heard";
  bool answered = false;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("crash {}", round));
    if (!answered) answered = arm();
    crashed(round);
  }
  std::vector<Value> told;
  for (std::optional<Value> n; (n = c.event("projectNotice", std::chrono::seconds(told.empty() ? 20 : 2)));)
    if (at(*n, "kind") == Value("pluginQuarantined")) told.push_back(*n);
  ASSERT_EQ(told.size(), 1u);
  const Value& q = told[0];
  EXPECT_EQ(at(q, "ownerId"), Value(fx));
  EXPECT_EQ(at(q, "op"), Value("process"));
  EXPECT_EQ(at(q, "reason"), Value("it ended the plugin host twice in a row; unloaded until the engine restarts"));
  EXPECT_EQ(at(q, "slotId").get_string().value_or("").size(), 36u);
  const std::string slot0 = fmt::format(R"({{"trackId":"{}","pluginIndex":0}})", fx);
  for (const auto& [method, params] :
       {std::pair{"plugin.setParameter", at0(R"("paramIndex":2,"value":1.0)")},
        std::pair{"plugin.getParameter", at0(R"("paramIndex":2)")}, std::pair{"plugin.listParameters", slot0}})
    EXPECT_EQ(
        text_of(at(at(c.call_text(method, params), "error"), "data")),
        R"({"details":{"reason":"slotNotHosted","retryable":false,"what":"pluginParameters"},"errorCode":"NOT_AVAILABLE"})")
        << method;
  c.ok("transport.stop");
}

// The set that armed the plugin ended the host. Answered, it is a set of
// the slot like any other: the reload sets it again, the plugin ends that
// host too and is quarantined, and the sets held for it go. Taken in flight
// by the death, it failed and is not set again: the plugin plays unarmed.
// Either way a render sets nothing over the slot's stored state, and ends.
TEST_F(CrashingPlugin, TheSetItEndedTheHostWithIsSetAgainUntilTheSlotIsQuarantined) {
  song("Fault process crash");
  EXPECT_EQ(param0(), "0.0");
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kLevel); }, std::chrono::seconds(30))) << "never heard";
  const bool answered = arm();
  crashed(1);
  if (answered) {
    crashed(2);
    std::optional<Value> told;
    while ((told = c.event("projectNotice", std::chrono::seconds(20))) &&
           at(*told, "kind") != Value("pluginQuarantined")) {}
    ASSERT_TRUE(told) << "the slot was not quarantined";
    EXPECT_EQ(at(*told, "op"), Value("process"));
  } else {
    EXPECT_EQ(param0(), "0.0");
  }
  c.ok("transport.stop");
  const Value out =
      at(c.call_text("scene.renderOnly", fmt::format(R"({{"sceneId":"{}","options":{{"loopBars":1}}}})", scene)),
         "result");
  EXPECT_EQ(at(out, "success"), Value(true)) << text_of(out);
  EXPECT_TRUE(alive(*child));
}

/// The data of a 32-bit float WAV file, as its floats.
std::vector<float> wav_floats(const std::string& wav) {
  const auto data = wav.find("data", 12);
  if (data == std::string::npos || data + 8 > wav.size()) return {};
  std::vector<float> s((wav.size() - data - 8) / 4);
  if (!s.empty()) std::memcpy(s.data(), wav.data() + data + 8, s.size() * 4);
  return s;
}

/// JUCE's VST3 state holding `component`, in base64 as plugin.setRawState takes it.
std::string raw_state(std::string_view component) {
  const auto vc2 = qor_legacy_state::juce::write_vst3(std::as_bytes(std::span(component)), std::nullopt);
  return qor_engine_core::fx_state::to_base64(std::string(reinterpret_cast<const char*>(vc2.data()), vc2.size()));
}

/// The component chunk of a state read's answer (JUCE's VST3 state in base64).
std::string component_of(const Value& read) {
  constexpr std::uint64_t kCap = 1u << 20;
  const auto vc2 = qor_engine_core::fx_state::from_base64(at(read, "state").get_string().value_or(""));
  if (!vc2) return "<not base64>";
  const auto chunks = qor_legacy_state::juce::read_vst3(std::as_bytes(std::span(*vc2)), kCap);
  if (!chunks || !chunks->component) return "<no component>";
  return std::string(reinterpret_cast<const char*>(chunks->component->data()), chunks->component->size());
}

class QuarantinedBeside : public HostedFaults {
 protected:
  QuarantinedBeside() : HostedFaults({"QorFault_process_crash", "QorGain"}) {}
  std::string at1(std::string_view more) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":1,{}}})", fx, more);
  }
  /// The host's `n`-th restart after a crash, and the child that came up then.
  void crashed(int n) {
    ASSERT_TRUE(core.engine().wait_err(
        [&, seen = 0](const std::string& l) mutable {
          return l == "qor-core: plugin host restarted (crash)" && ++seen == n;
        },
        std::chrono::seconds(40)))
        << host_told();
    respawned();
  }
};

// The crashing plugin is armed by a set while the transport stands (its
// process call runs no block, so the set is answered and held), then plays:
// it ends the host, the reload sets it again, it ends the next one, and its
// slot is quarantined. The slot keeps its stored state and the sets held
// for it go, so a render hosts it unarmed; the gain after it in the chain
// keeps its set, live and in the render.
TEST_F(QuarantinedBeside, AQuarantinedSlotKeepsItsStoredStateAndDropsItsSetsWhileTheOthersKeepTheirs) {
  song("Fault process crash");
  ASSERT_EQ(text_of(c.ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", fx))), "1");
  const std::string stored = "kept through the quarantine";
  ASSERT_EQ(text_of(c.ok("plugin.setRawState", at0(fmt::format(R"("state":"{}")", raw_state(stored))))),
            R"({"success":true})");
  ASSERT_EQ(component_of(c.ok("plugin.getRawState", at0(R"("x":0)"))), stored);
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at1(R"("paramIndex":2,"value":0.25)"))), R"({"success":true})");
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(R"("paramIndex":2,"value":1.0)"))), R"({"success":true})");
  const Value slot0 = at(item(c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", fx)), 0), "pluginId");

  activate();
  c.ok("transport.play");
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(fmt::format("crash {}", n));
    crashed(n);
  }
  std::optional<Value> told;
  while ((told = c.event("projectNotice", std::chrono::seconds(20))) &&
         at(*told, "kind") != Value("pluginQuarantined")) {}
  ASSERT_TRUE(told) << "the slot was not quarantined";
  EXPECT_EQ(at(*told, "op"), Value("process"));
  EXPECT_EQ(at(*told, "slotId"), slot0);

  // Hosted without its plugin, the slot passes its input; the gain halves it.
  EXPECT_TRUE(eventually([&] { return steady(4800, kLevel / 2); }, std::chrono::seconds(30)))
      << "the track does not sound at the gain's set";
  EXPECT_EQ(text_of(at(c.ok("plugin.getParameter", at1(R"("paramIndex":2)")), "currentValue")), "0.25");
  EXPECT_EQ(component_of(c.ok("plugin.getRawState", at0(R"("x":0)"))), stored);
  c.ok("transport.stop");

  // Armed again by a set the engine still held, the render's copy of the
  // plugin would end the render's host.
  constexpr std::string_view kAsPlayed =
      R"({"loopBars":1,"bitDepth":32,"normaliseByRMS":false,"peakLimitEnabled":false})";
  const Value out =
      at(c.call_text("scene.renderOnly", fmt::format(R"({{"sceneId":"{}","options":{}}})", scene, kAsPlayed)),
         "result");
  ASSERT_EQ(at(out, "success"), Value(true)) << text_of(out);
  const auto s = wav_floats(slurp(std::string(at(out, "outputPath").get_string().value_or(""))));
  ASSERT_GE(s.size(), 2u * 48000) << text_of(out);
  for (std::size_t f = 4800; f < 48000; ++f) ASSERT_NEAR(s[2 * f], kLevel / 2, 1e-6) << "the render at frame " << f;
  EXPECT_TRUE(alive(*child));
}

class StoppedChild : public HostedFaults {
 protected:
  StoppedChild() : HostedFaults({"QorGain"}) {}
};

// The child stopped for a moment while the song plays, as a busy machine
// may hold it: as briefly as the kernel stops it, or until the track has
// gone quiet behind the breaker; with the chain steady, or just after an
// edit that hands it over to a new chain. Each time the track sounds again
// once the child runs on, without the child being taken for hung, killed or
// respawned.
TEST_F(StoppedChild, SoundsAgainOnceItRunsOnWithoutARespawn) {
  song("Qor Gain");
  // At half gain, so that the chain is told from its dry input.
  EXPECT_EQ(text_of(c.ok("plugin.setParameter", at0(R"("paramIndex":2,"value":0.25)"))), R"({"success":true})");
  constexpr float kHeard = kLevel / 2;
  activate();
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return steady(4800, kHeard); }, std::chrono::seconds(30))) << "never heard";
  struct Row {
    const char* what;
    const char* method;  // an edit just before the stop (an added gain at its default passes its input)
    std::string params;
    bool held;  // until the track has gone quiet
  };
  const Row rows[] = {
      {"a brief stop", nullptr, "", false},
      {"a stop until the track is quiet", nullptr, "", true},
      {"a brief stop as a slot is added", "plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", fx),
       false},
      {"a stop until quiet as it is removed", "plugin.remove",
       fmt::format(R"({{"trackId":"{}","pluginIndex":1,"x":0}})", fx), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.method != nullptr) {
      EXPECT_NE(c.call_text(r.method, r.params).find("result"), nullptr);
    }
    if (r.held) {
      // Until the track has gone quiet; a chain that a new plan starts while
      // the child owes it a block waits for it without counting it late.
      const std::uint64_t quiet_from = written();
      hold_child_until(*child, [&] { return silent_frames(quiet_from) >= 4800; });
    } else {
      ASSERT_TRUE(core.engine().signal_child(*child, SIGSTOP));
      const bool was = eventually([&] { return stopped(*child); });
      ASSERT_TRUE(core.engine().signal_child(*child, SIGCONT));
      ASSERT_TRUE(was);
    }
    const std::uint64_t from = written();
    EXPECT_TRUE(eventually([&] { return written() >= from + 9600 && steady(4800, kHeard); }))
        << "the track does not sound again";
  }
  c.ok("transport.stop");
  EXPECT_TRUE(alive(*child));
  for (const auto& l : core.engine().err_lines()) EXPECT_EQ(l.find("plugin host restarted"), std::string::npos) << l;
}

#endif

}  // namespace hosted_faults
