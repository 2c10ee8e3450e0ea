// Hosted chains edited while a song plays, caught where the sound leaves the
// engine (ALSA's file device): a 1 kHz sine at 0.5 plays on a track whose
// output passes the master monitor's chain, and plugins are inserted, moved,
// removed and brought back on both while it plays, then the plugin host is
// killed and the chains come back. Whatever changes, the sine goes on: no
// gap, no click, no doubled signal; the return fades in once from silence.
// On noise, a chain of our plugin that passes its audio through is heard as
// the clip copied exactly, at the chain's delay.
// A host killed until it is given up takes the monitor's chain out of the
// path: the sine plays on through the bare mix.
//
// A result the child owes may come late on a loaded machine: the breaker
// opens, or the exchange moves a block, and either plays its own silence.
// An edit whose stretch the engine's records of those (or of an overload)
// cover is put back and made again, up to five times; the test fails when
// an edit could not be judged in five tries. A stretch starts where the
// engine played its first frame after the records were read, and after the
// frames a late result read before them is still heard in.
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <unordered_map>

#include "control_fixture.hpp"
#include "file_device.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_legacy_state/state.hpp"

namespace heard_chain_edits {

using namespace control_fixture;
using file_device::kTries;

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

bool near_silent(const std::vector<float>& s, std::size_t f) {
  return std::abs(s[2 * f]) < kQuiet && std::abs(s[2 * f + 1]) < kQuiet;
}

/// What frames [from, to) break, in words (the first few of each kind);
/// empty when nothing. The sine plays at `before` over the window before
/// `at`, where the edit `what` was asked, and at `after` once it is heard;
/// nothing in between is louder than the louder of the two.
std::string faults(const std::vector<float>& s, std::size_t from, std::size_t to, std::string_view what, std::size_t at,
                   double before, double after) {
  const auto where = [&](std::size_t f) {
    return f < at ? fmt::format("{} frames before \"{}\"", at - f, what)
                  : fmt::format("{} frames after \"{}\"", f - at, what);
  };
  std::vector<std::string> out;
  std::size_t quiet = 0, steps = 0, run = 0;
  for (std::size_t f = from; f < to && 2 * f + 1 < s.size(); ++f) {
    run = near_silent(s, f) ? run + 1 : 0;
    if (run == kQuietRun + 1 && quiet++ < 3)
      out.push_back(fmt::format("a near-silent run of more than {} frames at {} ({})", kQuietRun, f, where(f)));
    if (f == from) continue;
    const double d = std::max(std::abs(static_cast<double>(s[2 * f]) - s[2 * f - 2]),
                              std::abs(static_cast<double>(s[2 * f + 1]) - s[2 * f - 1]));
    if (d > kStep && steps++ < 3) out.push_back(fmt::format("a step of {:.4f} at {} ({})", d, f, where(f)));
  }
  if (at >= from + kWindow) {
    const double got = peak(s, at - kWindow, at);
    if (std::abs(got - before) > 0.01 * before)
      out.push_back(fmt::format("the sine plays at {:.4f}, not {:.4f}, before \"{}\"", got, before, what));
  }
  const double loud = peak(s, std::max(from, at), to);
  if (loud > std::max(before, after) * kOver)
    out.push_back(fmt::format("a peak of {:.4f} after \"{}\" (levels {:.4f}, {:.4f})", loud, what, before, after));
  std::string text;
  for (const auto& o : out) text += (text.empty() ? "" : "; ") + o;
  return text;
}

/// A stretch of digital silence longer than the sine's own zeros (single
/// frames): its first frame and the first that sounds after it, and the
/// near-silence around it, from `quiet` to `back`.
struct Gap {
  std::size_t zero = 0, sound = 0, quiet = 0, back = 0;
};

/// The first such stretch in frames [at, end); `sound` is no more than
/// `zero + kQuietRun` when there is none.
Gap gap(const std::vector<float>& s, std::size_t at, std::size_t end) {
  const auto zero_at = [&](std::size_t f) { return s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f; };
  Gap g{at, at, at, at};
  while (g.zero < end) {
    for (g.sound = g.zero; g.sound < end && zero_at(g.sound);) ++g.sound;
    if (g.sound > g.zero + kQuietRun) break;
    g.zero = g.sound + 1;
  }
  g.back = g.sound;
  g.quiet = g.zero;
  while (g.back < end && near_silent(s, g.back)) ++g.back;
  while (g.quiet > at && near_silent(s, g.quiet - 1)) --g.quiet;
  return g;
}

/// One request of an edit and the chains it has the host load.
struct Call {
  std::string method, params;
  std::uint64_t loads = 0;
};

/// An edit heard: what it is, the requests that make it and the ones that
/// put it back for another try, and the level it leaves the sine at when
/// that is known beforehand.
struct Edit {
  std::string what;
  std::vector<Call> make, back;
  std::optional<double> level;
};

class HeardChainEdits : public file_device::Song {
 protected:
  /// The engine with the ZaM bundles `zam` under its scan root, or our
  /// plug-ins `ours` without them. A build without the lab hooks walks the
  /// system's folders instead, where the ZaM ones are and ours are not.
  explicit HeardChainEdits(std::vector<std::string> zam = {}, std::vector<std::string_view> ours = {"QorGain"})
      : Song(Plugins{zam.empty() ? std::move(ours) : std::vector<std::string_view>{},
                     {{"QOR_LAB_HOST_RESTART_MS", "50"}}}),
        zam_(std::move(zam)) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    hosted_song(zam_, "Edits", child);
    if (IsSkipped() || HasFatalFailure()) return;
    t = track("Sine");
    add_clip(t, file("clip.wav", clip_(kLoop)), 0.0);
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
    device = output_latency();
  }
  std::string at_(std::size_t index, std::string_view more) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{},{}}})", t, index, more);
  }
  std::string load(std::string_view plugin, std::size_t index) const {
    return fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", t, plugin, index);
  }
  std::string move(std::size_t from, std::size_t to) const {
    return fmt::format(R"({{"trackId":"{}","fromIndex":{},"toIndex":{}}})", t, from, to);
  }
  static std::string load_fx(std::string_view plugin, std::size_t index) {
    return fmt::format(R"({{"pluginId":"{}","index":{}}})", plugin, index);
  }
  std::uint64_t output_latency() {
    return at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples").get_u64().value_or(0);
  }
  std::uint64_t monitor_latency() {
    return at(c.ok("masterMonitor.getStatus"), "latencySamples").get_u64().value_or(0);
  }
  /// The chains the host reported loaded so far.
  std::uint64_t ready() { return logged("bridge.chainReady"); }
  /// The records a try is judged against, once the window before its edit
  /// plays after them (see Song::calm).
  Records calm() { return Song::calm(kWindow, &covered_tries); }
  /// The graph has taken every plan published and the output's latency is
  /// the device's and the monitor's; or the exchange moved, which covers
  /// the edit anyway.
  bool settled(const Records& late) {
    const Value s = at(c.ok("project.snapshot"), "schedule");
    return (at(s, "published") == at(s, "adopted") && output_latency() == device + monitor_latency()) ||
           logged("bridge.depthChange") != late.moves;
  }
  /// The track's plugin at `index` answers from its host.
  bool hosted(std::size_t index) {
    const Value v = c.call_text("plugin.getParameter", at_(index, R"("paramIndex":0)"));
    return v.find("result") != nullptr && at(*v.find("result"), "name").is_string();
  }
  /// Makes `call` and waits until the chains it loads are reported loaded
  /// and the graph has settled.
  void make(const Call& call, const Records& late) {
    const std::uint64_t before = ready();
    const Value env = c.call_text(call.method, call.params);
    ASSERT_NE(env.find("result"), nullptr) << call.method << " " << text_of(env);
    ASSERT_TRUE(eventually([&] { return ready() >= before + call.loads; }, std::chrono::seconds(30)))
        << "the host never reported the chain loaded";
    ASSERT_TRUE(eventually([&] { return settled(late); }, std::chrono::seconds(30)))
        << "the graph never settled: output latency " << output_latency() << ", the device's " << device
        << ", the monitor's " << monitor_latency();
  }
  /// Waits until, once the frames a crossover takes have passed, the last
  /// two windows play the sine at one level; that level.
  double steady() {
    hear(4 * block + 2 * kWindow + output_latency());
    double level = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const auto s = file_device::samples(played);
          const std::size_t n = s.size() / 2;
          if (n < 2 * kWindow) return false;
          level = peak(s, n - kWindow, n);
          const double was = peak(s, n - 2 * kWindow, n - kWindow);
          return level > 10 * kQuiet && std::abs(was - level) <= 0.002 * level;
        },
        std::chrono::seconds(30)))
        << "the sine never played at one level";
    return level;
  }
  /// Makes `e` until a try of it is heard with no late result or move of
  /// the exchange in its stretch, putting it back between tries; judges
  /// that try.
  void edit(const Edit& e) {
    SCOPED_TRACE(e.what);
    for (int tried = 0; tried < kTries; ++tried) {
      if (const std::uint64_t now = written(); spacing > 0 && now < last_asked + spacing)
        hear(last_asked + spacing - now);
      const Records late = calm();
      const auto at = static_cast<std::size_t>(written());
      last_asked = at;
      const double before = heard_level;
      for (const Call& call : e.make) {
        make(call, late);
        if (HasFatalFailure()) return;
      }
      heard_level = steady();
      const auto end = static_cast<std::size_t>(written());
      const bool covered = records_now() != late;
      if (!covered) {
        if (e.level) {
          EXPECT_NEAR(heard_level, *e.level, 0.01 * *e.level);
        }
        const auto s = file_device::samples(played);
        EXPECT_EQ(faults(s, at - kWindow, end, e.what, at, before, heard_level), "");
        return;
      }
      ++covered_tries;
      for (const Call& call : e.back) {
        make(call, records_now());
        if (HasFatalFailure()) return;
      }
      heard_level = steady();
    }
    ADD_FAILURE() << "\"" << e.what
                  << "\" could not be heard uncovered by a late result, a move of the exchange or an overload in "
                  << kTries << " tries";
  }
  /// Kills the plugin host's child until a try's return is heard with no
  /// late result or move of the exchange once the new child is up and
  /// hosts the chains again (`chains` of them). Between the kill and the return the output is
  /// digital silence (its chains' breakers faded what they held); the
  /// return fades in once, from that silence.
  void kill_and_return(std::uint64_t chains) {
    SCOPED_TRACE("host killed");
    for (int tried = 0; tried < kTries; ++tried) {
      const std::size_t restarts = restarted();
      const std::uint64_t loaded = ready();
      // The window before the kill is judged too.
      (void)calm();
      const auto at = static_cast<std::size_t>(written());
      const double before = heard_level;
      ASSERT_TRUE(core.engine().signal_child(child, SIGKILL));
      ASSERT_TRUE(eventually([&] { return restarted() > restarts; }, std::chrono::seconds(30)));
      std::set<pid_t> seen{child};
      const auto up = child_up(core.engine(), seen);
      ASSERT_TRUE(up);
      child = *up;
      // The killed host's chains opened their breakers a restart delay ago,
      // and wait for its results until they are hosted again; the new child
      // has loaded none yet.
      const Records late = records_now();
      const auto covered = [&] {
        Records now = records_now();
        now.waited = late.waited;
        return now != late;
      };
      ASSERT_TRUE(eventually([&] { return ready() >= loaded + chains && hosted(0); }, std::chrono::seconds(30)));
      ASSERT_TRUE(eventually([&] { return settled(late); }, std::chrono::seconds(30)));
      heard_level = steady();
      const auto end = static_cast<std::size_t>(written());
      if (covered()) {
        ++covered_tries;
        continue;
      }
      const auto s = file_device::samples(played);
      ASSERT_GE(s.size(), 2 * end);
      // The silence the killed host's chain plays, and the end of the
      // near-silence the return's fade starts from.
      const Gap g = gap(s, at, end);
      EXPECT_GT(g.sound, g.zero + kQuietRun) << "the killed host's chain never went silent";
      EXPECT_EQ(faults(s, at - kWindow, g.quiet, "host killed", at, before, before), "");
      EXPECT_EQ(faults(s, g.back, end, "host back", g.back, heard_level, heard_level), "");
      return;
    }
    ADD_FAILURE() << "the return could not be heard uncovered in " << kTries << " tries";
  }
  std::size_t restarted() {
    std::size_t n = 0;
    for (const auto& l : core.engine().err_lines()) n += l == "qor-core: plugin host restarted (crash)";
    return n;
  }
  /// A removal that undo brings back needs the slot's state captured first.
  void captured() {
    std::optional<Value> applied;
    while ((applied = c.event("intentApplied")) && at(*applied, "actor") != Value("core:autosave:self")) {}
    ASSERT_TRUE(applied) << "the plugin's state was not captured";
  }
  /// Plays the song until the sine is heard.
  void play() {
    activate();
    c.ok("transport.play");
    heard_level = steady();
    ASSERT_NEAR(heard_level, kAmp, 0.01 * kAmp);
  }

  std::vector<std::string> zam_;
  /// What the track's clip plays over the scene's loop.
  std::string (*clip_)(std::size_t) = sine;
  pid_t child = 0;
  std::uint64_t device = 0;
  std::string t;
  std::uint64_t block = 0;
  double heard_level = kAmp;
  int covered_tries = 0;
  /// The frames `edit` leaves between the starts of two edits at least,
  /// and where the last one started.
  std::uint64_t spacing = 0, last_asked = 0;
};

TEST_F(HeardChainEdits, InsertsMovesRemovalsAndReloadsOnATrackAndTheMonitorAreHeardAsNothing) {
  ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  play();
  const std::string gain = "Qor Gain";
  const auto undo = Call{"intent.undo", "{}", 1};
  // On the track: a unity gain on a track without a chain, then a second
  // one beside it turned to half while its host bypasses it; the half moved
  // first, the unity removed, the half removed and brought back by undo.
  edit({"unity inserted", {{"plugin.load", load(gain, 0), 1}}, {{"plugin.remove", at_(0, R"("x":0)")}}, kAmp});
  ASSERT_TRUE(hosted(0));
  edit({"second inserted", {{"plugin.load", load(gain, 1), 1}}, {{"plugin.remove", at_(1, R"("x":0)"), 1}}, kAmp});
  ASSERT_TRUE(hosted(1));
  edit({"second bypassed",
        {{"plugin.setEnabled", at_(1, R"("enabled":false)")}},
        {{"plugin.setEnabled", at_(1, R"("enabled":true)")}},
        kAmp});
  c.ok("plugin.setParameter", at_(1, R"("paramIndex":2,"value":0.25)"));
  captured();
  edit({"second at half",
        {{"plugin.setEnabled", at_(1, R"("enabled":true)")}},
        {{"plugin.setEnabled", at_(1, R"("enabled":false)")}},
        kAmp / 2});
  edit({"half moved first", {{"plugin.move", move(1, 0), 1}}, {{"plugin.move", move(0, 1), 1}}, kAmp / 2});
  edit({"unity removed", {{"plugin.remove", at_(1, R"("x":0)"), 1}}, {undo}, kAmp / 2});
  edit({"half removed", {{"plugin.remove", at_(0, R"("x":0)")}}, {undo}, kAmp});
  edit({"half reloaded", {undo}, {{"intent.redo", "{}"}}, kAmp / 2});
  // On the monitor: a second unity gain, turned to half behind its bypass,
  // moved first, the unity removed, the half removed and a unity loaded.
  const auto half_at = [&](std::size_t i) {
    return Call{"masterMonitor.setFxState", fmt::format(R"({{"index":{},"state":"{}"}})", i, gain_state(0.25))};
  };
  edit({"monitor second loaded",
        {{"masterMonitor.loadFx", load_fx(gain, 1), 1}},
        {{"masterMonitor.removeFx", R"({"index":1})", 1}},
        kAmp / 2});
  edit({"monitor second bypassed",
        {{"masterMonitor.setFxEnabled", R"({"index":1,"enabled":false})"}},
        {{"masterMonitor.setFxEnabled", R"({"index":1,"enabled":true})"}},
        kAmp / 2});
  ASSERT_EQ(text_of(c.ok("masterMonitor.setFxState", half_at(1).params)), R"({"success":true})");
  edit({"monitor second at half",
        {{"masterMonitor.setFxEnabled", R"({"index":1,"enabled":true})"}},
        {{"masterMonitor.setFxEnabled", R"({"index":1,"enabled":false})"}},
        kAmp / 4});
  edit({"monitor half moved first",
        {{"masterMonitor.moveFx", R"({"fromIndex":1,"toIndex":0})", 1}},
        {{"masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":1})", 1}},
        kAmp / 4});
  edit({"monitor unity removed",
        {{"masterMonitor.removeFx", R"({"index":1})", 1}},
        {{"masterMonitor.loadFx", load_fx(gain, 1), 1}},
        kAmp / 4});
  edit({"monitor half removed",
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        {{"masterMonitor.loadFx", load_fx(gain, 0), 1}, half_at(0)},
        kAmp / 2});
  edit({"monitor unity loaded",
        {{"masterMonitor.loadFx", load_fx(gain, 0), 1}},
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        kAmp / 2});

  // The host dies: its chains, the track's and the monitor's, play silence
  // until the new child hosts them again.
  kill_and_return(2);
  EXPECT_NEAR(heard_level, kAmp / 2, 0.01 * kAmp);
  edit({"half removed again", {{"plugin.remove", at_(0, R"("x":0)")}}, {undo}, kAmp});
  edit({"half reloaded again", {undo}, {{"intent.redo", "{}"}}, kAmp / 2});
  edit({"monitor unity removed again",
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        {{"masterMonitor.loadFx", load_fx(gain, 0), 1}},
        kAmp / 2});
  edit({"monitor unity loaded again",
        {{"masterMonitor.loadFx", load_fx(gain, 0), 1}},
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        kAmp / 2});
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

// A result the child owes that comes late just before an edit plays its
// silence, and the exchange's fade back in, while the edit's window in the
// device's file is still to come: the edit is judged on the frames played
// after them, and not blamed for them. Before an insert on the track, a
// load on the monitor and a removal there that leaves a shorter chain.
TEST_F(HeardChainEdits, ALateResultJustBeforeAnEditIsNotHeardAsTheEdits) {
  ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  play();
  const std::string gain = "Qor Gain";
  const std::vector<Edit> edits = {
      {"unity inserted", {{"plugin.load", load(gain, 0), 1}}, {{"plugin.remove", at_(0, R"("x":0)")}}, kAmp},
      {"monitor second loaded",
       {{"masterMonitor.loadFx", load_fx(gain, 1), 1}},
       {{"masterMonitor.removeFx", R"({"index":1})", 1}},
       kAmp},
      {"monitor first removed",
       {{"masterMonitor.removeFx", R"({"index":0})", 1}},
       {{"masterMonitor.loadFx", load_fx(gain, 0), 1}},
       kAmp},
  };
  for (const Edit& e : edits) {
    hold_child_until_late(child);
    if (HasFatalFailure()) return;
    edit(e);
    if (HasFatalFailure()) return;
  }
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

// Four deaths in a row give the host up: no respawn brings the monitor's
// chain back, so it leaves the path and the sine plays on through the bare
// mix instead of the chain's silence. The song opened again and played at
// once revives the host; the chain is silent from then, as after any
// respawn, and fades in once the new child hosts it.
TEST_F(HeardChainEdits, AMonitorChainWhoseHostIsGivenUpLetsTheMixByUntilASongIsOpened) {
  ASSERT_EQ(text_of(c.ok("masterMonitor.loadFx", R"({"pluginId":"Qor Gain"})")), R"({"index":0})");
  play();
  const std::uint64_t hosted_latency = monitor_latency();
  std::set<pid_t> seen;
  const auto respawned = [&] {
    seen.insert(child);
    const auto up = child_up(core.engine(), seen);
    ASSERT_TRUE(up);
    child = *up;
  };
  for (int tried = 0; tried < kTries; ++tried) {
    SCOPED_TRACE(fmt::format("try {}", tried + 1));
    for (int death = 1; death < 4; ++death) {
      const std::uint64_t loaded = ready();
      ASSERT_TRUE(core.engine().signal_child(child, SIGKILL));
      respawned();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(eventually([&] { return ready() > loaded; }, std::chrono::seconds(30)))
          << "the child after death " << death << " never hosted the chain";
    }
    ASSERT_TRUE(core.engine().signal_child(child, SIGKILL));
    ASSERT_TRUE(core.engine().wait_err(
        [&, n = 0](const std::string& l) mutable {
          return l == "qor-core: plugin host EXHAUSTED: not respawned until a project is opened again" &&
                 ++n == tried + 1;
        },
        std::chrono::seconds(30)));
    heard_level = steady();
    ASSERT_NEAR(heard_level, kAmp, 0.01 * kAmp) << "the given-up host's chain holds the output";

    const Value saved = c.ok("project.save");
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    const std::uint64_t loaded = ready();
    const Records late = records_now();
    const Value opened =
        c.ok("project.open", fmt::format(R"({{"path":"{}"}})", (core.dir.path / "song.qorproject").string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    // The open stops the device after the old song's fade; the next start
    // writes a new file where this one was.
    fs::rename(played, out.path / fmt::format("given-up-{}.raw", tried + 1));
    activate();
    c.ok("transport.play");
    respawned();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        eventually([&] { return ready() > loaded && monitor_latency() == hosted_latency; }, std::chrono::seconds(30)))
        << "the revived host never hosted the chain";
    ASSERT_TRUE(eventually([&] { return settled(late); }, std::chrono::seconds(30)));
    heard_level = steady();
    const auto end = static_cast<std::size_t>(written());
    if (records_now() != late) {
      ++covered_tries;
      continue;
    }
    EXPECT_NEAR(heard_level, kAmp, 0.01 * kAmp);
    const auto s = file_device::samples(played);
    ASSERT_GE(s.size(), 2 * end);
    // The song may sound through the mix before the revived host is up;
    // the chain is silent from then until it is hosted, and fades in from
    // that silence.
    std::size_t sound = first_sound(s);
    while (sound < end && near_silent(s, sound)) ++sound;
    const Gap g = gap(s, sound, end);
    if (g.sound > g.zero + kQuietRun) {
      EXPECT_EQ(faults(s, sound, g.quiet, "song opened", sound, kAmp, kAmp), "");
      sound = g.back;
    }
    EXPECT_EQ(faults(s, sound, end, "chain back", sound, kAmp, kAmp), "");
    c.ok("transport.stop");
    RecordProperty("coveredTries", covered_tries);
    return;
  }
  ADD_FAILURE() << "the chain's return could not be heard uncovered in " << kTries << " tries";
}

/// White noise up to 0.25, another on each channel, from a fixed seed.
std::string noise(std::size_t frames) {
  std::mt19937 gen(97);
  std::uniform_real_distribution<float> d(-0.25f, 0.25f);
  std::vector<float> s(2 * frames);
  for (auto& x : s) x = d(gen);
  return float_wav(s, 2, 48000);
}

/// The most a crossfade of two equal signals rounds them by.
constexpr double kRounding = 1e-6;

class HeardNoiseChainEdits : public HeardChainEdits {
 protected:
  HeardNoiseChainEdits() : HeardChainEdits({}, {"QorFrames"}) { clip_ = noise; }
};

// Our frames-only plugin, which passes its audio through and adds no frames
// of its own, twice, on noise: a chain built, its second slot moved first
// and back, emptied from its front or its back and built again. Every block
// heard is the clip copied exactly, but for the crossfades of the edits
// between no slot and one; while two slots are loaded, and across the edits
// between them, at the chain's delay, never at the track's dry delay. A stretch that a late result or a move of the
// exchange covers is not judged, and its cycle is made again.
TEST_F(HeardNoiseChainEdits, AChainBuiltAgainOnNoiseIsHeardAsAnExactCopyAtItsDelay) {
  // The clip's samples, made again from the seed.
  std::vector<float> src(2 * kLoop);
  {
    std::mt19937 gen(97);
    std::uniform_real_distribution<float> d(-0.25f, 0.25f);
    for (auto& x : src) x = d(gen);
  }
  std::unordered_multimap<std::uint32_t, std::size_t> where;
  for (std::size_t i = 0; i < kLoop; ++i) where.emplace(std::bit_cast<std::uint32_t>(src[2 * i]), i);
  // The delay at which frames [f, f + block) copy the clip exactly; none
  // where they are not a copy.
  const auto delay_of = [&](const std::vector<float>& s, std::size_t f) -> std::optional<std::size_t> {
    const auto [a, b] = where.equal_range(std::bit_cast<std::uint32_t>(s[2 * f]));
    for (auto it = a; it != b; ++it) {
      bool same = true;
      for (std::size_t i = 0; i < block && same; ++i) {
        const std::size_t p = (it->second + i) % kLoop;
        same = s[2 * (f + i)] == src[2 * p] && s[2 * (f + i) + 1] == src[2 * p + 1];
      }
      if (same) return (f + kLoop - it->second) % kLoop;
    }
    return std::nullopt;
  };
  // How far frames [f, f + block) are from the clip copied at `delay`.
  const auto off_by = [&](const std::vector<float>& s, std::size_t f, std::size_t delay) {
    double worst = 0;
    for (std::size_t i = 0; i < block; ++i) {
      const std::size_t p = (f + i + kLoop - delay % kLoop) % kLoop;
      worst = std::max({worst, std::abs(static_cast<double>(s[2 * (f + i)]) - src[2 * p]),
                        std::abs(static_cast<double>(s[2 * (f + i) + 1]) - src[2 * p + 1])});
    }
    return worst;
  };
  activate();
  c.ok("transport.play");
  hear(4 * block + 2 * kWindow + output_latency());
  const std::string unity = "Qor Frames";
  struct Stretch {
    std::size_t from, to;
    int slots;                   // loaded all through it
    bool edge = false;           // an edit between no slot and one: it crosses between two delays
    std::string_view what = {};  // the edit made over it
  };
  std::optional<std::size_t> dry, two;
  int judged = 0, tried = 0;
  enum class From { front, back };
  const std::vector<From> order = {From::front, From::front, From::back, From::back, From::front};
  for (std::size_t next = 0; next < order.size() && tried < static_cast<int>(order.size()) + kTries; ++tried) {
    const From from = order[next];
    SCOPED_TRACE(fmt::format("cycle {} ({} tried)", next + 1, tried + 1));
    const Records late = calm();
    std::vector<Stretch> stretches;
    std::size_t mark = written();
    // Makes `call` after a stretch of `slots` loaded; `edge` for an edit
    // between no slot and one.
    const auto step = [&](std::string_view what, const Call& call, int slots, bool edge) {
      hear(2 * kWindow);
      const std::size_t asked = written();
      stretches.push_back({mark, asked, slots});
      make(call, late);
      hear(4 * block + output_latency());
      mark = written();
      stretches.push_back({asked, mark, -1, edge, what});
    };
    step("first loaded", {"plugin.load", load(unity, 0), 1}, 0, true);
    if (HasFatalFailure()) return;
    step("second loaded", {"plugin.load", load(unity, 1), 1}, 1, false);
    if (HasFatalFailure()) return;
    step("second moved first", {"plugin.move", move(1, 0), 1}, 2, false);
    if (HasFatalFailure()) return;
    step("moved back", {"plugin.move", move(0, 1), 1}, 2, false);
    if (HasFatalFailure()) return;
    step(from == From::front ? "first removed" : "second removed",
         {"plugin.remove", at_(from == From::front ? 0 : 1, R"("x":0)"), 1}, 2, false);
    if (HasFatalFailure()) return;
    step("last removed", {"plugin.remove", at_(0, R"("x":0)")}, 1, true);
    if (HasFatalFailure()) return;
    hear(2 * kWindow);
    stretches.push_back({mark, static_cast<std::size_t>(written()), 0});
    if (records_now() != late) {
      ++covered_tries;
      continue;
    }
    ++next;
    ++judged;
    const auto s = file_device::samples(played);
    const auto blocks = [&](const Stretch& st, auto&& each) {
      for (std::size_t f = st.from / block * block + block;
           f + block <= st.to && 2 * (f + block) <= s.size() && !HasFatalFailure(); f += block)
        each(f);
    };
    // Blocks of a stretch that break its rule: how many, of how many, and
    // the first.
    struct Tally {
      std::size_t n = 0, of = 0, first = 0;
      void add(bool broken, std::size_t f) {
        ++of;
        if (broken && n++ == 0) first = f;
      }
      std::string text() const { return fmt::format("{} of {} blocks, the first at frame {}", n, of, first); }
    };
    // The stretches with a number of slots loaded first: they tell the
    // delays the edits cross between.
    for (const auto& st : stretches) {
      if (st.slots < 0) continue;
      Tally at_dry, elsewhere;
      blocks(st, [&](std::size_t f) {
        const auto d = delay_of(s, f);
        ASSERT_TRUE(d) << "frames " << f << ".." << f + block << " are not the clip copied, " << st.slots
                       << " slot(s) loaded";
        if (st.slots == 0) {
          if (!dry) dry = *d;
          elsewhere.add(*d != *dry, f);
          return;
        }
        // The plugins add no frames: one slot plays at the delay of two.
        if (!two && *d != dry) two = *d;
        at_dry.add(*d == dry, f);
        elsewhere.add(*d != dry && *d != two, f);
      });
      if (HasFatalFailure()) return;
      EXPECT_EQ(at_dry.n, 0u) << st.slots << " slot(s) loaded play the dry input: " << at_dry.text();
      EXPECT_EQ(elsewhere.n, 0u) << st.slots << " slot(s) loaded heard at another delay: " << elsewhere.text();
    }
    ASSERT_TRUE(dry && two) << "the delays of no slot and of one were never heard";
    for (const auto& st : stretches) {
      if (st.slots >= 0) continue;
      if (!st.edge) {
        // Across an edit that keeps a slot loaded both chains play the clip
        // at one delay: their crossfade is the copy but for the rounding of
        // its two gains.
        Tally off, at_dry;
        double worst = 0;
        blocks(st, [&](std::size_t f) {
          const double by = off_by(s, f, *two);
          worst = std::max(worst, by);
          off.add(by > kRounding, f);
          at_dry.add(delay_of(s, f) == dry, f);
        });
        EXPECT_EQ(off.n, 0u) << "across \"" << st.what << "\", not the clip at the chain's delay (off by " << worst
                             << "): " << off.text() << "; the dry input: " << at_dry.text();
        continue;
      }
      // An edit between no slot and one crosses once, within two blocks,
      // from one delay to the other; every other block is a copy at one.
      std::size_t crossing = 0, changes = 0;
      std::optional<std::size_t> was;
      blocks(st, [&](std::size_t f) {
        const auto d = delay_of(s, f);
        if (!d) {
          ++crossing;
          return;
        }
        ASSERT_TRUE(*d == *dry || *d == *two)
            << "frames " << f << ".." << f + block << " heard " << *d << " frames late across \"" << st.what << "\"";
        if (was && *was != *d) ++changes;
        was = d;
      });
      if (HasFatalFailure()) return;
      EXPECT_LE(crossing, 2u) << "\"" << st.what << "\" crossed over " << crossing << " blocks";
      EXPECT_LE(changes, 1u) << "\"" << st.what << "\" moved between the delays " << changes << " times";
    }
  }
  EXPECT_EQ(judged, static_cast<int>(order.size())) << "cycles could not be heard uncovered";
  ASSERT_TRUE(dry && two);
  // Whole blocks of the exchange: the plugins add no frames.
  EXPECT_GT(*two, *dry);
  EXPECT_EQ((*two - *dry) % block, 0u) << "dry " << *dry << ", two slots " << *two;
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

/// Two plugins a chain of the sequence below holds, the first loaded first,
/// and the ZaM bundles they come from (none for our gain plugin, whose
/// latency is 16 frames).
struct Pair {
  const char* name;
  std::string first, second;
  std::vector<std::string> zam;
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

/// ZaM's graphic equaliser and compressor (the row skips where zam-plugins
/// is not installed, and fails where the test command installed it); and
/// our gain plugin twice, whose latency the chains carry.
std::vector<Pair> pairs() {
  return {Pair{"Zam", "ZamGEQ31", "ZamCompX2", {"ZamGEQ31", "ZamCompX2"}}, Pair{"QorGain", "Qor Gain", "Qor Gain", {}}};
}

class HeardPluginChainEdits : public HeardChainEdits, public ::testing::WithParamInterface<Pair> {
 protected:
  HeardPluginChainEdits() : HeardChainEdits(GetParam().zam) {}
  std::string eq() const { return GetParam().first; }
  std::string comp() const { return GetParam().second; }
};

// Chains of two plugins that report latency, on a track and on the monitor:
// the first of two removed, brought back by undo, both removed one by one,
// and the host killed with a chain on each.
TEST_P(HeardPluginChainEdits, TwoSlotChainsEditedAndBackAfterAHostDeathAreHeardAsNothing) {
  play();
  const auto undo = Call{"intent.undo", "{}", 1};
  const auto redo = [](std::uint64_t loads) { return Call{"intent.redo", "{}", loads}; };
  edit({"eq inserted", {{"plugin.load", load(eq(), 0), 1}}, {{"plugin.remove", at_(0, R"("x":0)")}}, {}});
  ASSERT_TRUE(hosted(0));
  edit({"comp inserted", {{"plugin.load", load(comp(), 1), 1}}, {{"plugin.remove", at_(1, R"("x":0)"), 1}}, {}});
  ASSERT_TRUE(hosted(1));
  edit({"comp moved first", {{"plugin.move", move(1, 0), 1}}, {{"plugin.move", move(0, 1), 1}}, {}});
  edit({"comp removed", {{"plugin.remove", at_(0, R"("x":0)"), 1}}, {undo}, {}});
  edit({"comp back", {undo}, {redo(1)}, {}});
  edit({"eq removed", {{"plugin.remove", at_(1, R"("x":0)"), 1}}, {undo}, {}});
  edit({"comp removed alone", {{"plugin.remove", at_(0, R"("x":0)")}}, {undo}, kAmp});
  edit({"comp back alone", {undo}, {redo(0)}, {}});
  edit({"monitor eq loaded",
        {{"masterMonitor.loadFx", load_fx(eq(), 0), 1}},
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        {}});
  edit({"monitor comp loaded",
        {{"masterMonitor.loadFx", load_fx(comp(), 1), 1}},
        {{"masterMonitor.removeFx", R"({"index":1})", 1}},
        {}});
  edit({"monitor comp moved first",
        {{"masterMonitor.moveFx", R"({"fromIndex":1,"toIndex":0})", 1}},
        {{"masterMonitor.moveFx", R"({"fromIndex":0,"toIndex":1})", 1}},
        {}});
  edit({"monitor comp removed",
        {{"masterMonitor.removeFx", R"({"index":0})", 1}},
        {{"masterMonitor.loadFx", load_fx(comp(), 0), 1}},
        {}});
  edit({"monitor eq removed",
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        {{"masterMonitor.loadFx", load_fx(eq(), 0), 1}},
        {}});
  edit({"monitor eq loaded again",
        {{"masterMonitor.loadFx", load_fx(eq(), 0), 1}},
        {{"masterMonitor.removeFx", R"({"index":0})"}},
        {}});
  kill_and_return(2);
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

// A chain emptied, from its front or from its back, and built again: each
// build is heard through its plugins, the first turned down to about half
// (ZaM's equaliser's master gain at -6 dB, our gain plugin's gain at half),
// never through the track's dry input; each removal down to nothing plays
// the dry input at once. Five cycles, the edits 1.5 s apart.
TEST_P(HeardPluginChainEdits, AChainEmptiedAndBuiltAgainIsHeardThroughItsPlugins) {
  play();
  // Edits 1.5 s apart, at a user's pace: the chains an edit replaced are
  // unloaded before the next.
  spacing = 3 * 48000 / 2;
  // The first plugin's own row that turns it down, and its value.
  const auto turn_down = [&]() -> Call {
    const Value params = c.ok("plugin.listParameters", at_(0, R"("x":0)"));
    for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{}) {
      const auto name = at(p, "name").get_string();
      if (name == std::optional<std::string_view>("Master Gain"))
        return {"plugin.setParameter",
                at_(0, fmt::format(R"("paramIndex":{},"value":0.4)", *at(p, "index").get_u64()))};
      if (name == std::optional<std::string_view>("Gain"))
        return {"plugin.setParameter",
                at_(0, fmt::format(R"("paramIndex":{},"value":0.25)", *at(p, "index").get_u64()))};
    }
    ADD_FAILURE() << "no gain row in " << text_of(params);
    return {};
  };
  const bool ours = eq() == "Qor Gain";
  // What the first cycle hears after each edit; the later cycles must hear the same.
  std::optional<double> turned, both, second_alone, first_alone;
  enum class From { front, back };
  for (const auto& [cycle, from] : std::vector<std::pair<int, From>>{
           {1, From::front}, {2, From::front}, {3, From::back}, {4, From::back}, {5, From::front}}) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    const auto named = [&](std::string_view what) { return fmt::format("{} (cycle {})", what, cycle); };
    edit({named("first inserted"), {{"plugin.load", load(eq(), 0), 1}}, {{"plugin.remove", at_(0, R"("x":0)")}}, {}});
    ASSERT_TRUE(hosted(0));
    const Call down = turn_down();
    if (HasFatalFailure()) return;
    // The set is not judged, but the second insert is, from a window
    // before it: that window plays with no late result or move of the
    // exchange.
    make(down, records_now());
    if (HasFatalFailure()) return;
    for (int quiet = 0; quiet < kTries; ++quiet) {
      const auto late = records_now();
      heard_level = steady();
      hear(kWindow);
      if (records_now() == late) break;
      ++covered_tries;
    }
    if (!turned) turned = heard_level;
    EXPECT_NEAR(heard_level, *turned, 0.01 * *turned) << "the first plugin turned down";
    EXPECT_LT(heard_level, 0.75 * kAmp) << "the first plugin turned down plays the dry input";
    const std::optional<double> both_want = ours ? std::optional(kAmp / 2) : both;
    edit({named("second inserted"),
          {{"plugin.load", load(comp(), 1), 1}},
          {{"plugin.remove", at_(1, R"("x":0)"), 1}},
          both_want});
    if (!both) both = heard_level;
    EXPECT_LT(heard_level, 0.75 * kAmp) << "the chain of two plays the dry input";
    if (from == From::front) {
      const std::optional<double> want = ours ? std::optional(kAmp) : second_alone;
      edit({named("first removed"),
            {{"plugin.remove", at_(0, R"("x":0)"), 1}},
            {{"plugin.load", load(eq(), 0), 1}, down},
            want});
      if (!second_alone) second_alone = heard_level;
    } else {
      const std::optional<double> want = ours ? std::optional(kAmp / 2) : first_alone;
      edit({named("second removed"),
            {{"plugin.remove", at_(1, R"("x":0)"), 1}},
            {{"plugin.load", load(comp(), 1), 1}},
            want});
      if (!first_alone) first_alone = heard_level;
      EXPECT_NEAR(heard_level, *turned, 0.01 * *turned) << "the first plugin alone again";
    }
    edit({named("last removed"),
          {{"plugin.remove", at_(0, R"("x":0)")}},
          from == From::front ? std::vector<Call>{{"plugin.load", load(comp(), 0), 1}}
                              : std::vector<Call>{{"plugin.load", load(eq(), 0), 1}, down},
          kAmp});
    if (HasFatalFailure()) return;
  }
  c.ok("transport.stop");
  RecordProperty("coveredTries", covered_tries);
}

INSTANTIATE_TEST_SUITE_P(Pairs, HeardPluginChainEdits, ::testing::ValuesIn(pairs()),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace heard_chain_edits
