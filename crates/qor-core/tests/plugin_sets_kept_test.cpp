// A plug-in's own parameter set while the slot's processor runs no blocks
// (the transport stopped, the slot bypassed) is kept by the save and by a
// kill of the plug-in host. Hosted by the real child, on plug-ins that take
// a change only in a block that carries frames: our QorFrames and, where
// zam-plugins is installed, ZamComp and ZamVerb (a bundle copied into the
// engine's plug-in folder, as a user installs one).
#include <unistd.h>

#include <csignal>
#include <set>

#include "control_fixture.hpp"

namespace plugin_sets_kept {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

/// A plug-in and a parameter of its own (its index in the engine's rows,
/// after the host's "Dry Level" and "Wet Level").
struct Hosted {
  const char* label;
  fs::path bundle;
  const char* id;
  int param;
  const char* name;
  double value;
};

void PrintTo(const Hosted& h, std::ostream* os) { *os << h.label; }

const Hosted kFrames{"Frames", fs::path(QOR_VST3_BUNDLES) / "QorFrames.vst3", "Qor Frames", 2, "Level", 0.4};
const Hosted kZamComp{"ZamComp", kZamRoot / "ZamComp.vst3", "ZamComp", 7, "Threshold", 0.4};
const Hosted kZamVerb{"ZamVerb", kZamRoot / "ZamVerb.vst3", "ZamVerb", 4, "Wet / Dry", 0.85};

/// Why a "pluginStateLost" notice says a slot's answered sets are lost.
constexpr std::string_view kGivenUp =
    "the plugin host was given up before the slot's state was read; the slot keeps its stored state";
constexpr std::string_view kQuarantined =
    "the slot was quarantined before the sets answered on it could be read; the slot keeps its stored state";

class SetsKept : public ::testing::TestWithParam<Hosted> {
 protected:
  void SetUp() override {
    const Hosted& h = GetParam();
    if (h.bundle.parent_path() == kZamRoot && !zam_installed({h.bundle.stem().string()}))
      GTEST_SKIP() << h.label << ": " << h.bundle << " is not installed (scripts/setup.sh installs zam-plugins)";
    fs::create_directories(host.dir.path / "home/Library/Application Support/qor-core");
    if (own_root())
      fs::copy(h.bundle, host.dir.path / "plugins/VST3" / h.bundle.filename(), fs::copy_options::recursive);
    std::vector<std::pair<std::string, std::string>> env{{"QOR_LAB_HOST_RESTART_MS", "50"}};
    // The processor's hold serves the rows that make its file, which skip
    // by its name without lab hooks; the others run without it.
    if (kLabHooks && lab_hook("QOR_LAB_HOLD_PROCESSOR_FILE"))
      env.emplace_back("QOR_LAB_HOLD_PROCESSOR_FILE", hold().string());
    ASSERT_NE(host.start(QOR_HOST_CHILD_BIN, env), 0);
    client.emplace(host.port());
    child = child_up(host.engine(), seen);
    ASSERT_TRUE(child);
    ASSERT_EQ(at(scan_plugins(c()), "phase").get_string(), "done");
  }
  Client& c() { return *client; }
  /// While this file exists, the child's plug-in processors are held as by
  /// a block that never ends (lab builds).
  fs::path hold() const { return host.dir.path / "hold-processor"; }
  /// A song with scene "A" and a track, the plug-in on it; the track plays a
  /// tone, but on an untitled song (`path` empty), which holds no audio.
  void song(const fs::path& path) {
    c().ok("project.new", path.empty() ? std::string(R"({"name":"Kept"})")
                                       : fmt::format(R"({{"path":"{}","name":"Kept"}})", path.string()));
    scene = std::string(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Fx"}})", scene)).get_string().value_or(""));
    if (!path.empty()) {
      const fs::path clip = host.dir.path / "tone.wav";
      std::ofstream(clip, std::ios::binary) << sine_wav(8.0, 0.5, 440.0);
      const Value added = c().ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                              text_of(Value(clip.string()))));
      ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    }
    const Value r = c().call_text("plugin.load",
                                  fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":0}})", track, GetParam().id));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  }
  /// Plays the scene until the track's meter moves.
  void play() {
    c().ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_TRUE(
        eventually([&] { return text_of(c().ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
    c().ok("transport.play");
    ASSERT_TRUE(eventually([&] { return track0_peak(host.port()) > 0.0f; })) << "no meter";
  }
  std::string at0(std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", track, more);
  }
  /// The parameter's row as the child reads it from the plug-in.
  Value row() { return c().ok("plugin.getParameter", at0(fmt::format(R"(,"paramIndex":{})", GetParam().param))); }
  double value() { return num(at(row(), "currentValue")); }
  void set() {
    ASSERT_EQ(at(row(), "name"), Value(GetParam().name));
    ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                             at0(fmt::format(R"(,"paramIndex":{},"value":{})", GetParam().param, GetParam().value)))),
              R"({"success":true})");
    ASSERT_NEAR(value(), GetParam().value, 1e-6);
  }
  void close_open(const fs::path& path) {
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", path.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
  }
  /// A song playing, the slot bypassed or not, a set, a save, a reopen. A
  /// slot bypassed while its chain runs is faded out by a block or two of
  /// its processor, which would take a set made then; bypassed and
  /// reopened, its chain is made bypassed and its processor runs no block.
  void set_while_playing_then_reopen(bool bypassed) {
    const fs::path pkg = host.dir.path / "playing.qorproject";
    song(pkg);
    if (bypassed) {
      ASSERT_EQ(at(c().ok("plugin.setEnabled", at0(R"(,"enabled":false)")), "success"), Value(true));
      ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
      close_open(pkg);
    }
    play();
    set();
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    close_open(pkg);
    EXPECT_NEAR(value(), GetParam().value, 1e-6);
  }
  /// Kills the child and waits for the one that replaces it; `blamed`: the
  /// kill lands in the slot's process call, so the host blames the slot.
  void kill_child(bool blamed = false) {
    ASSERT_TRUE(blamed ? kill_in_process(host.engine(), *child, 0) : host.engine().signal_child(*child, SIGKILL));
    ASSERT_TRUE(
        host.engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                               std::chrono::seconds(30)));
    seen.insert(*child);
    child = child_up(host.engine(), seen);
    ASSERT_TRUE(child);
  }

  /// The walk covers only a folder of the test's own, a lab hook; without
  /// it, the system's folders, where the ZaM plug-ins are and ours is not.
  static bool own_root() { return kLabHooks || !GetParam().bundle.string().starts_with("/usr/lib/vst3/"); }

  HostedCore host{own_root()};
  std::optional<Client> client;
  std::set<pid_t> seen;
  std::optional<pid_t> child;
  std::string scene, track;
};

// Set with the transport stopped, then saved: in place, or as an untitled
// song's first save. The reopened song has the value.
TEST_P(SetsKept, ASetWhileStoppedIsKeptByTheSave) {
  for (const bool untitled : {false, true}) {
    SCOPED_TRACE(untitled ? "untitled" : "saved in place");
    const fs::path pkg = host.dir.path / fmt::format("stopped-{}.qorproject", untitled);
    song(untitled ? fs::path() : pkg);
    set();
    const Value saved =
        untitled ? c().ok("project.save", fmt::format(R"({{"path":"{}"}})", pkg.string())) : c().ok("project.save");
    ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    close_open(pkg);
    EXPECT_NEAR(value(), GetParam().value, 1e-6);
  }
}

// Set while playing with the slot bypassed: its processor runs no blocks,
// so nothing takes the set before the save reads the state.
TEST_P(SetsKept, ASetWhileBypassedIsKeptByTheSave) { set_while_playing_then_reopen(true); }

// Set while playing, the slot enabled: kept the same.
TEST_P(SetsKept, ASetWhilePlayingIsKeptByTheSave) { set_while_playing_then_reopen(false); }

// Set while stopped, its state read, then a kill of the plug-in host while
// playing: the respawned plug-in has the value, and the save keeps it.
TEST_P(SetsKept, ASetWhileStoppedOutlivesAKillOfTheHostAfterAStateRead) {
  const fs::path pkg = host.dir.path / "killed.qorproject";
  song(pkg);
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  set();
  ASSERT_NE(text_of(at(c().ok("plugin.getRawState", at0()), "state")), R"("")");
  play();
  kill_child();
  EXPECT_NEAR(value(), GetParam().value, 1e-6) << "after the respawn";
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  close_open(pkg);
  EXPECT_NEAR(value(), GetParam().value, 1e-6) << "after the reopen";
}

// A set answered while the plug-in's processor is held: no state read can
// have it, so each fails and is asked again; the fifth names the slot
// unreadable. The set is kept: once the processor is free the next save
// stores it.
TEST_P(SetsKept, AStateReadThatMissesASetIsAskedAgainAndTheSetKept) {
#if defined(QOR_LAB_HOOKS) && QOR_LAB_HOOKS
  const fs::path pkg = host.dir.path / "held.qorproject";
  song(pkg);
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  { std::ofstream(hold()) << "held"; }
  set();
  (void)c().ok("project.save");
  std::optional<Value> notice;
  while ((notice = c().event("projectNotice", std::chrono::seconds(90))) &&
         at(*notice, "kind") != Value("pluginStateUnreadable")) {}
  ASSERT_TRUE(notice) << "no pluginStateUnreadable notice";
  EXPECT_TRUE(at(*notice, "slotId").is_string()) << text_of(*notice);
  fs::remove(hold());
  EXPECT_NEAR(value(), GetParam().value, 1e-6) << "live";
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  close_open(pkg);
  EXPECT_NEAR(value(), GetParam().value, 1e-6) << "reopened";
#else
  GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_HOLD_PROCESSOR_FILE";
#endif
}

// The child stopped, a set is sent to it: whether the engine refuses it
// or answers it once it lands, what reads show afterwards agrees with the
// answer; a set refused as retryable is never applied later. Also after a
// move of the slot, which hosts it in a new chain.
TEST_P(SetsKept, ASetToAStoppedChildIsAnsweredAsItEnds) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after a move" : "in place");
    song(fs::path());
    if (moved) {
      c().ok("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":1}})", track, GetParam().id));
      c().ok("plugin.move", fmt::format(R"({{"trackId":"{}","fromIndex":1,"toIndex":0}})", track));
    }
    set();
    if (HasFatalFailure()) return;
    const double v0 = GetParam().value, a = 0.7;
    const own_process::Pidfd pidfd = host.engine().child_pidfd(*child);
    ASSERT_TRUE(pidfd.valid()) << "the host child is not the engine's";
    ASSERT_TRUE(pidfd.send(SIGSTOP));
    const std::uint64_t id =
        c().post("plugin.setParameter",
                 *qor_json::parse(at0(fmt::format(R"(,"paramIndex":{},"value":{})", GetParam().param, a))));
    // Another request to the stopped child is refused by the clock, after
    // the set's own time has passed.
    Client other(host.port());
    const Value read =
        other.call_text("plugin.getParameter", at0(fmt::format(R"(,"paramIndex":{})", GetParam().param)));
    EXPECT_TRUE(Client::slot_not_live(read)) << text_of(read);
    // The engine may have ended it as wedged already, the set unanswered.
    (void)pidfd.send(SIGCONT);
    const Value answered = c().answer(id);
    if (answered.find("result") != nullptr) {
      EXPECT_EQ(text_of(at(answered, "result")), R"({"success":true})");
      EXPECT_NEAR(value(), a, 1e-6) << "answered success";
    } else {
      EXPECT_TRUE(Client::slot_not_live(answered)) << text_of(answered);
      // Refused once the child was ended as wedged: another one hosts the slot.
      seen.insert(*child);
      child = child_up(host.engine(), seen);
      ASSERT_TRUE(child);
      EXPECT_NEAR(value(), v0, 1e-6) << "refused, yet applied";
    }
    ASSERT_EQ(at(c().ok("project.close"), "success"), Value(true));
  }
}

// A set answered while no state read can take it (the processor held),
// then the host killed until it is given up: the set is lost with it, and
// the slot is named by one "pluginStateLost" notice. The save after it is
// answered as ever.
TEST_P(SetsKept, ASetLostWhenTheHostIsGivenUpIsNamedByANotice) {
#if defined(QOR_LAB_HOOKS) && QOR_LAB_HOOKS
  const fs::path pkg = host.dir.path / "given-up.qorproject";
  song(pkg);
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  { std::ofstream(hold()) << "held"; }
  set();
  for (int death = 1; death <= 3; ++death) {
    SCOPED_TRACE(fmt::format("death {}", death));
    kill_child();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(host.engine().signal_child(*child, SIGKILL));
  ASSERT_TRUE(host.engine().wait_err(
      [](const std::string& l) {
        return l == "qor-core: plugin host EXHAUSTED: not respawned until a project is opened again";
      },
      std::chrono::seconds(30)));
  std::vector<Value> lost, unreadable;
  for (std::optional<Value> n;
       (n = c().event("projectNotice", std::chrono::seconds(lost.empty() && unreadable.empty() ? 20 : 2)));) {
    if (at(*n, "kind") == Value("pluginStateLost")) lost.push_back(*n);
    if (at(*n, "kind") == Value("pluginStateUnreadable")) unreadable.push_back(*n);
  }
  ASSERT_LE(lost.size(), 1u) << "more than one pluginStateLost notice";
  if (!lost.empty()) {
    EXPECT_TRUE(at(lost[0], "slotId").is_string()) << text_of(lost[0]);
    // Two kills in a row that land in the slot's process call quarantine
    // it first, which loses the set as well.
    EXPECT_TRUE(at(lost[0], "reason") == Value(kGivenUp) || at(lost[0], "reason") == Value(kQuarantined))
        << text_of(lost[0]);
  }
  const Value saved = c().ok("project.save");
  EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  fs::remove(hold());
  if (lost.empty() && unreadable.empty()) {
    // Told nothing: the save stored it. The song opened again starts the host again.
    close_open(pkg);
    EXPECT_TRUE(eventually([&] { return std::fabs(value() - GetParam().value) < 1e-6; }, std::chrono::seconds(20)))
        << "neither kept nor told lost: reads " << value();
  }
#else
  GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_HOLD_PROCESSOR_FILE";
#endif
}

// A set answered while no state read can take it (the processor held),
// then two kills in a row that land in the slot's process call: the host
// quarantines the slot and sends it nothing again, so the set is lost with
// it, and one "pluginStateLost" notice names the slot beside the
// quarantine's own. The save after it is answered as ever.
TEST_P(SetsKept, ASetLostToAQuarantineIsNamedByANotice) {
#if defined(QOR_LAB_HOOKS) && QOR_LAB_HOOKS
  const fs::path pkg = host.dir.path / "quarantined.qorproject";
  song(pkg);
  ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  { std::ofstream(hold()) << "held"; }
  set();
  for (int death = 1; death <= 2; ++death) {
    SCOPED_TRACE(fmt::format("death {}", death));
    kill_child(true);
    if (HasFatalFailure()) return;
  }
  std::vector<Value> quarantined, lost;
  for (std::optional<Value> n;
       (n = c().event("projectNotice", std::chrono::seconds(quarantined.empty() || lost.empty() ? 20 : 2)));) {
    if (at(*n, "kind") == Value("pluginQuarantined")) quarantined.push_back(*n);
    if (at(*n, "kind") == Value("pluginStateLost")) lost.push_back(*n);
  }
  ASSERT_EQ(quarantined.size(), 1u) << "the slot was not quarantined";
  ASSERT_EQ(lost.size(), 1u) << "the set lost with the quarantined slot is not named once";
  EXPECT_EQ(at(lost[0], "slotId"), at(quarantined[0], "slotId"));
  EXPECT_EQ(at(lost[0], "reason"), Value(kQuarantined));
  const Value saved = c().ok("project.save");
  EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  fs::remove(hold());
#else
  GTEST_SKIP() << "a build without lab hooks has no QOR_LAB_HOLD_PROCESSOR_FILE";
#endif
}

INSTANTIATE_TEST_SUITE_P(Plugins, SetsKept, ::testing::Values(kFrames, kZamComp, kZamVerb),
                         [](const ::testing::TestParamInfo<Hosted>& i) { return std::string(i.param.label); });

#endif

}  // namespace plugin_sets_kept
