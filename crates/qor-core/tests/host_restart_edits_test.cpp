// Sets answered just before the plug-in host died, then chain edits while it
// restarts: every slot rebuilt in a new chain plays, saves and reopens with
// them, and no "pluginStateLost" notice names a slot whose sets the song
// holds. And sets to a host that stopped answering: refused once the child
// is found wedged, never applied later; a child slow behind a state read
// that still runs is left alone. Hosted by the real child on Debian's ZaM
// plug-ins.
#include <fmt/ranges.h>

#include <csignal>
#include <random>

#include "control_fixture.hpp"
#include "qor_bridge/layout.hpp"
#if defined(QOR_EDITOR_TESTS)
#include "library.hpp"
#endif

namespace host_restart_edits_test {

using namespace control_fixture;
using namespace std::chrono_literals;

#if defined(QOR_HOST_CHILD_BIN)

/// A plug-in and a parameter of its own (its wire index).
struct Param {
  const char* plugin;
  int index;
};
const Param kParams[] = {{"ZamComp", 7}, {"ZamEQ2", 3}, {"ZamGEQ31", 3}, {"ZamDelay", 9}, {"ZamCompX2", 7}};
/// Each track holds its set plug-in at 0 and this one behind it.
constexpr const char* kOther = "ZamGate";

class HostRestartEdits : public ::testing::Test, public HostedCore {
 protected:
  /// `own`: the walk covers only a folder of the test's (a lab hook), which
  /// holds the ZaM bundles and `own`'s.
  explicit HostRestartEdits(std::vector<std::string> own = {}) : HostedCore(!own.empty()), own_(std::move(own)) {}
  void SetUp() override {
    const std::vector<std::string> zam = {"ZamComp", "ZamEQ2", "ZamGEQ31", "ZamDelay", "ZamCompX2", "ZamGate"};
    if (!zam_installed(zam))
      GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
    fs::create_directories(dir.path / "home/Library/Application Support/qor-core");
#if defined(QOR_VST3_BUNDLES)
    if (!own_.empty()) {
      for (const auto& b : zam)
        fs::copy(kZamRoot / (b + ".vst3"), dir.path / "plugins/VST3" / (b + ".vst3"), fs::copy_options::recursive);
      for (const auto& b : own_)
        fs::copy(fs::path(QOR_VST3_BUNDLES) / (b + ".vst3"), dir.path / "plugins/VST3" / (b + ".vst3"),
                 fs::copy_options::recursive);
    }
#endif
    up();
  }
  void TearDown() override {
    client_.reset();
    stop();
  }
  /// The engine, its child up and its scan done.
  void up() {
    auto env = env_;
    env.emplace_back("QOR_LAB_SCAN_STEP_MS", "120000");
    env.emplace_back("QOR_LAB_SCAN_BUDGET_MS", "150000");
    ASSERT_NE(start(QOR_HOST_CHILD_BIN, env), 0);
    client_.emplace(port());
    child = child_up(engine(), {});
    ASSERT_TRUE(child);
    ASSERT_EQ(at(scan_plugins(c()), "phase").get_string(), "done");
  }
  /// A SIGKILL of the engine, then a new one on the same machine.
  void reborn() {
    client_.reset();
    engine().signal(SIGKILL);
    engine().wait();
    up();
  }
  Client& c() { return *client_; }

  /// A new song of `n` tracks, each with kParams[i]'s plug-in and kOther.
  void song(int round, std::size_t n) {
    ids.clear();
    pkg = dir.path / fmt::format("restart-edits-{}.qorproject", round);
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Edits"}})", pkg.string()));
    const std::string scene(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(std::string(c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, i))
                                    .get_string()
                                    .value_or("")));
      // The set plug-in goes in last, before the other: only the chain of
      // that load hosts it, so no set reaches a chain being replaced.
      for (const char* name : {kOther, kParams[i].plugin}) {
        const Value r =
            c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":0}})", ids[i], name));
        ASSERT_NE(r.find("result"), nullptr) << name << ": " << text_of(r);
      }
    }
  }
  std::string at0(std::size_t i, std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", ids[i], more);
  }
  double value(std::size_t i) {
    return at(c().ok("plugin.getParameter", at0(i, fmt::format(R"(,"paramIndex":{})", kParams[i].index))),
              "currentValue")
        .get_double()
        .value_or(-1);
  }
  void set(std::size_t i, double v) {
    ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                             at0(i, fmt::format(R"(,"paramIndex":{},"value":{})", kParams[i].index, v)))),
              R"({"success":true})");
  }
  /// The id of each track's first slot, and the state the document names for it.
  std::vector<std::pair<std::string, std::string>> first_slots() {
    std::vector<std::pair<std::string, std::string>> out;
    const Value project = at(c().ok("project.snapshot"), "project");
    for (const auto& t : ids) {
      const Value* track = with_id(project, t);
      const Value first = track ? item(at(*track, "chain"), 0) : Value();
      out.emplace_back(at(first, "id").get_string().value_or("?"), at(first, "stateRef").get_string().value_or(""));
    }
    return out;
  }
  /// Waits until the engine stored a new state it read of each first slot.
  bool captured(const std::vector<std::pair<std::string, std::string>>& before) {
    return eventually(
        [&] {
          const auto now = first_slots();
          for (std::size_t i = 0; i < now.size(); ++i)
            if (now[i].second.empty() || now[i].second == before[i].second) return false;
          return true;
        },
        30s);
  }
  /// Kills the child; once the engine saw it exit, the host restarts.
  void kill_child(bool wait_exit) {
    ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
    if (wait_exit) {
      const std::string line = fmt::format("qor-core: plugin host pid {} exited", *child);
      ASSERT_TRUE(engine().wait_err([&](const std::string& l) { return l.starts_with(line); }, 30s));
    }
  }
  /// One edit of each track's chain: a load at its end or the removal of
  /// the slot behind the set one.
  void edit(std::size_t i, bool load) {
    const Value r =
        load ? c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":2}})", ids[i]))
             : c().call_text("plugin.remove", fmt::format(R"({{"trackId":"{}","pluginIndex":1}})", ids[i]));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  }
  /// Saves every 0.1 s until a save answers success; a refusal must be one
  /// for states not read yet.
  void saved() {
    for (int ask = 0; ask < 300; ++ask) {
      const Value r = c().ok("project.save");
      if (at(r, "success") == Value(true)) return;
      ASSERT_EQ(at(r, "errorCode"), Value("SAVE_PLUGIN_STATES_UNREAD")) << text_of(r);
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "no save answered success";
  }
  /// Whether a slot of the song's tracks has a replaced instance whose
  /// state read is still owed; none when the digests did not answer.
  std::optional<bool> owed() {
    std::string ids_json;
    for (const auto& t : ids) ids_json += fmt::format(R"({}"{}")", ids_json.empty() ? "" : ",", t);
    const Value r = c().call_text("plugin.getStateDigests", fmt::format(R"({{"trackIds":[{}]}})", ids_json));
    const auto* tracks = at(at(r, "result"), "tracks").get_array();
    if (tracks == nullptr) return std::nullopt;
    for (const auto& t : *tracks) {
      const auto* plugins = at(t, "plugins").get_array();
      if (plugins == nullptr) return std::nullopt;
      for (const auto& p : *plugins)
        if (at(p, "stateReadOwed") == Value(true)) return true;
    }
    return false;
  }
  /// Waits until no replaced instance owes its state read: every such read
  /// is judged, and a loss it found is told by then.
  bool judged() {
    return eventually([&] { return owed() == false; }, 30s);
  }
  /// The slots the "pluginStateLost" notices seen so far name.
  std::set<std::string> named_lost() {
    std::set<std::string> out;
    for (std::optional<Value> n; (n = c().event("projectNotice", 0ms));)
      if (at(*n, "kind") == Value("pluginStateLost"))
        out.insert(std::string(at(*n, "slotId").get_string().value_or("?")));
    return out;
  }

  std::optional<pid_t> child;
  std::vector<std::string> ids;
  fs::path pkg;
  /// The engine's environment besides the machine's and the scan's.
  std::vector<std::pair<std::string, std::string>> env_;

 private:
  std::vector<std::string> own_;
  std::optional<Client> client_;
};

struct Row {
  const char* label;
  bool load;       ///< the edit: a load at the end, or a removal of the slot behind
  bool captured;   ///< the sets' states were read and stored before the kill
  bool seen_exit;  ///< edited once the engine saw the child exit, else at once after the kill
};
const Row kRows[] = {
    {"a load at the end, the sets just answered, edited once the child exited", true, false, true},
    {"a removal behind the slot, the sets just answered, edited at once", false, false, false},
    {"a load at the end, the sets captured, edited at once", true, true, false},
    {"a removal behind the slot, the sets captured, edited once the child exited", false, true, true},
};

// Five slots stored at 0.21, then sets 0.61-0.65 answered, the child killed
// 0-1000 ms later (or once their states were stored), and while the host
// restarts each track's chain edited. The sets play, the save that answers
// success stores them, and a new engine opens the song with them; nothing
// is told lost.
TEST_F(HostRestartEdits, SetsAnsweredBeforeTheHostDiedOutliveAChainEditWhileItRestarts) {
  std::mt19937_64 rng(116);
  int round = 0;
  for (const Row& row : kRows) {
    const int kill_ms = std::uniform_int_distribution<int>(0, 1000)(rng);
    SCOPED_TRACE(fmt::format("{}, killed {} ms after the sets", row.label, row.captured ? 0 : kill_ms));
    const std::size_t n = std::size(kParams);
    song(round++, n);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < n; ++i) set(i, 0.21);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    const auto slots = first_slots();
    c().events.clear();
    const auto v = [](std::size_t i) { return 0.61 + 0.01 * static_cast<double>(i); };
    for (std::size_t i = 0; i < n; ++i) set(i, v(i));
    if (row.captured) ASSERT_TRUE(captured(slots)) << "the sets' states were never stored";
    else std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
    kill_child(row.seen_exit);
    for (std::size_t i = 0; i < n; ++i) edit(i, row.load);
    saved();
    child = child_up(engine(), {*child});
    ASSERT_TRUE(child);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(value(i), v(i), 1e-6) << kParams[i].plugin << ", after the save";
    // An old chain whose read was owed is judged at the latest 5 s after its
    // unload; the ping's answer comes after any notice the verdict told.
    ASSERT_TRUE(judged()) << "a replaced instance's state read was never judged";
    c().ok("system.ping");
    EXPECT_TRUE(named_lost().empty()) << "a slot told lost";
    for (const auto& l : engine().err_lines())
      EXPECT_TRUE(l.find("lost at a chain swap") == std::string::npos && l.find("are lost") == std::string::npos) << l;
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(value(i), v(i), 1e-6) << kParams[i].plugin << ", reopened";
    c().ok("project.close");
  }
}

// Kill rounds: in each a new song of three tracks stored, sets answered on
// each, the child killed 0-300 ms after them and each track's chain edited
// 0-300 ms after the kill (a load at its end or the removal of the slot
// behind), all drawn from a fixed seed; saves until one answers success,
// then the engine killed and the song opened again. Every set is there, or
// its slot was named by a "pluginStateLost" notice.
TEST_F(HostRestartEdits, KillRoundsWithChainEditsDuringTheRestartLoseNoSavedSetUnnamed) {
  constexpr std::uint64_t kSeed = 1161;
  std::mt19937_64 rng(kSeed);
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr std::size_t n = 3;
  for (int round = 0; round < 5; ++round) {
    const int kill_ms = draw(0, 300), edit_ms = draw(0, 300);
    SCOPED_TRACE(fmt::format("round {}: the child killed {} ms after the sets, edited {} ms after the kill (seed {})",
                             round, kill_ms, edit_ms, kSeed));
    song(100 + round, n);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < n; ++i) set(i, 0.21);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
    const auto slots = first_slots();
    c().events.clear();
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = draw(30, 95) / 100.0;
      set(i, v[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
    kill_child(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(edit_ms));
    for (std::size_t i = 0; i < n; ++i) edit(i, draw(0, 1) == 0);
    saved();
    child = child_up(engine(), {*child});
    ASSERT_TRUE(child);
    const auto named = named_lost();
    reborn();
    const Value opened = c().ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
    for (std::size_t i = 0; i < n; ++i) {
      if (named.contains(slots[i].first)) continue;
      EXPECT_NEAR(value(i), v[i], 1e-6) << kParams[i].plugin << ": lost and not named";
    }
    c().ok("project.close");
  }
}

// A chain edit while the child is stopped: the replaced instance's state
// read is owed, and the slot's digest says so until the child, let go on,
// answers it; nothing is told lost.
TEST_F(HostRestartEdits, AStateReadOwedByAReplacedInstanceIsToldUntilItIsAnswered) {
  song(0, 1);
  if (HasFatalFailure()) return;
  set(0, 0.21);
  ASSERT_NEAR(value(0), 0.21, 1e-6);
  ASSERT_EQ(owed(), false);
  c().events.clear();
  ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
  ASSERT_TRUE(eventually([&] { return stopped(*child); }));
  edit(0, true);
  const bool seen = eventually([&] { return owed() == true; }, 2s);
  ASSERT_TRUE(engine().signal_child(*child, SIGCONT));
  EXPECT_TRUE(seen) << "the replaced instance's read was not told owed";
  EXPECT_TRUE(judged()) << "the read owed was never judged";
  c().ok("system.ping");
  EXPECT_TRUE(named_lost().empty()) << "a slot told lost";
}

/// The longest a set to a child that stopped answering may wait for its
/// answer: the stall bound, the probe's wait and the ticks between (about
/// 4.5 s), with room for a loaded machine.
constexpr auto kStalledAnswer = 15s;

// The child stopped (SIGSTOP) with the transport stopped: a set sent to it
// is answered "slotNotLive" once the child is found wedged and ended, and
// the plug-in hosted again never takes it.
TEST_F(HostRestartEdits, SetsToAStoppedHostAreAnsweredAndRefusedOnesNeverLand) {
  song(0, 1);
  if (HasFatalFailure()) return;
  set(0, 0.21);
  ASSERT_NEAR(value(0), 0.21, 1e-6);
  ASSERT_TRUE(engine().signal_child(*child, SIGSTOP));
  ASSERT_TRUE(eventually([&] { return stopped(*child); }));
  const auto asked = std::chrono::steady_clock::now();
  const std::uint64_t id =
      c().post("plugin.setParameter",
               *qor_json::parse(at0(0, fmt::format(R"(,"paramIndex":{},"value":0.77)", kParams[0].index))));
  const Value answered = c().answer(id);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStalledAnswer);
  EXPECT_TRUE(Client::slot_not_live(answered)) << text_of(answered);
  const std::set<pid_t> gone{*child};
  child = child_up(engine(), gone);
  ASSERT_TRUE(child) << "no child after the stopped one";
  EXPECT_NEAR(value(0), 0.21, 1e-6) << "refused, yet applied";
}

// 64 sets to a stopped child in one write, the same client's ping behind
// them (its in-flight limit full of sets): every set is answered (refused,
// or success once the host is back), the ping within the bound, and the
// value read is one of a set answered success, never a refused one's.
TEST_F(HostRestartEdits, APingBehind64SetsToAStoppedHostIsAnswered) {
  song(0, 1);
  if (HasFatalFailure()) return;
  set(0, 0.21);
  const auto params = [&](double v) {
    return at0(0, fmt::format(R"(,"paramIndex":{},"value":{})", kParams[0].index, v));
  };
  const pid_t stopped_child = *child;
  ASSERT_TRUE(engine().signal_child(stopped_child, SIGSTOP));
  ASSERT_TRUE(eventually([&] { return stopped(stopped_child); }));
  std::vector<std::pair<std::string, std::string>> calls;
  const auto v = [](int i) { return 0.3 + 0.005 * i; };
  for (int i = 0; i < 64; ++i) calls.emplace_back("plugin.setParameter", params(v(i)));
  calls.emplace_back("system.ping", "{}");
  const auto [lines, ids_sent] = c().lines_of(calls);
  const auto sent = std::chrono::steady_clock::now();
  c().send_text(lines);
  // Each answer is owed within the bound the ping is held to: one that never
  // comes fails here, naming its request, rather than at the test's deadline.
  const Value pong = c().answer(ids_sent.back(), 2 * kStalledAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2 * kStalledAnswer) << "the ping waited behind the sets";
  EXPECT_EQ(at(at(pong, "result"), "pong"), Value(true)) << text_of(pong);
  std::vector<double> landed{0.21};
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 2 * kStalledAnswer -
                                                                            std::chrono::steady_clock::now());
    const Value a = c().answer(ids_sent[static_cast<std::size_t>(i)], std::max(left, std::chrono::milliseconds(1)));
    if (a.find("result") != nullptr) {
      EXPECT_EQ(text_of(at(a, "result")), R"({"success":true})");
      landed.push_back(v(i));
    } else {
      EXPECT_TRUE(Client::slot_not_live(a)) << i << ": " << text_of(a);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "no set was sent to the stopped child";
  child = child_up(engine(), {stopped_child});
  ASSERT_TRUE(child);
  const double now = value(0);
  EXPECT_TRUE(std::any_of(landed.begin(), landed.end(), [&](double x) { return std::fabs(now - x) < 1e-6; }))
      << "reads " << now << ", which no set answered success gave";
}

/// The probe token the engine last wrote into each chain region the child
/// holds, and the child's echo of it.
std::vector<std::pair<std::uint64_t, std::uint64_t>> probes(pid_t child) {
  namespace lay = qor_bridge::layout;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& head : chain_region_heads(child))
    out.emplace_back(head_word(head, lay::hdr::kProbeToken), head_word(head, lay::hdr::kProbeEcho));
  return out;
}

/// With our plug-in whose state read hangs once its "Arm" parameter is set.
class SlowChild : public HostRestartEdits {
 protected:
  SlowChild() : HostRestartEdits({"QorFaultArmed_getState_hang"}) {}
};

// The child's own thread held in a plug-in's state read for good, its
// chains still running, the transport stopped: a set behind the read is
// late, so the child is probed; it answers each probe, so it is not ended
// as a wedge, and the set waits for it.
TEST_F(SlowChild, ASetBehindAHangingStateReadWaitsAndTheChildIsNotEnded) {
  song(0, 1);
  if (HasFatalFailure()) return;
  const Value r =
      c().call_text("plugin.load",
                    fmt::format(R"({{"trackId":"{}","pluginId":"Fault getState hang","index":1}})", ids[0]));
  ASSERT_NE(r.find("result"), nullptr) << text_of(r);
  const auto at_ = [&](int slot, std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}{}}})", ids[0], slot, more);
  };
  // Armed in the chain that hosts it first, the one its load made.
  ASSERT_EQ(text_of(c().ok("plugin.setParameter", at_(1, R"(,"paramIndex":2,"value":1.0)"))), R"({"success":true})");
  ASSERT_EQ(text_of(c().ok("plugin.setParameter",
                           at_(0, fmt::format(R"(,"paramIndex":{},"value":0.3)", kParams[0].index)))),
            R"({"success":true})");
  // A save reads the armed plug-in's state: the read never ends, so the
  // save is refused once its wait is over.
  const Value save = c().ok("project.save");
  ASSERT_EQ(at(save, "errorCode"), Value("SAVE_PLUGIN_STATES_UNREAD")) << text_of(save);
  const std::uint64_t id =
      c().post("plugin.setParameter",
               *qor_json::parse(at_(0, fmt::format(R"(,"paramIndex":{},"value":0.5)", kParams[0].index))));
  // Two probes answered, each a wedge's bound apart: the child is still
  // the one that holds the set.
  std::set<std::uint64_t> answered;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [token, echo] : probes(*child))
          if (token != 0 && echo == token) answered.insert(token);
        return answered.size() >= 2;
      },
      30s))
      << "the late set's chain was never probed";
  for (const auto& l : engine().err_lines()) {
    EXPECT_EQ(l.find("plugin host restarted"), std::string::npos) << l;
    EXPECT_EQ(l.find(fmt::format("plugin host pid {} exited", *child)), std::string::npos) << l;
  }
  EXPECT_EQ(at(c().ok("system.ping"), "pong"), Value(true));
  EXPECT_FALSE(c().answers.contains(id)) << "answered while the child's thread is held";
  // Ended from outside, the set is refused: the host never confirmed it.
  ASSERT_TRUE(engine().signal_child(*child, SIGKILL));
  EXPECT_TRUE(Client::slot_not_live(c().answer(id)));
}

#if defined(QOR_EDITOR_TESTS)
/// With our plug-ins under a display of the test's own: QorKnob, whose
/// editor turns its knob by itself once the host read it with the editor
/// open, and QorGain, whose controller edits its link as the host sets its
/// gain.
class OwnEdits : public HostRestartEdits {
 protected:
  OwnEdits() : HostRestartEdits({"QorKnob", "QorGain"}) {}
  void SetUp() override {
    if (!qor_editor::testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    ASSERT_TRUE(x_.start());
    env_.emplace_back("DISPLAY", x_.display);
    HostRestartEdits::SetUp();
  }
  /// A new song of one track holding `plugin`, stored.
  void knob_song(int round, const char* plugin) {
    ids.clear();
    pkg = dir.path / fmt::format("own-edits-{}.qorproject", round);
    c().ok("project.new", fmt::format(R"({{"path":"{}","name":"Own"}})", pkg.string()));
    const std::string scene(c().ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ids.push_back(std::string(
        c().ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or("")));
    const Value r = c().call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", ids[0], plugin));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    ASSERT_EQ(at(c().ok("project.save"), "success"), Value(true));
  }
  double param(int index) {
    return at(c().ok("plugin.getParameter", at0(0, fmt::format(R"(,"paramIndex":{})", index))), "currentValue")
        .get_double()
        .value_or(-1);
  }
  void set_param(int index, double v) {
    ASSERT_EQ(text_of(c().ok("plugin.setParameter", at0(0, fmt::format(R"(,"paramIndex":{},"value":{})", index, v)))),
              R"({"success":true})");
  }

 private:
  qor_editor::testing::Xvfb x_;
};

struct OwnRow {
  const char* label;
  const char* plugin;
  bool editor;     ///< the editor opened and its own turn seen before the sets
  bool read;       ///< the turned state stored before the sets
  bool load;       ///< a load at the chain's end while the host restarts
  bool seen_exit;  ///< that load once the engine saw the child exit, else at once after the kill
};
const OwnRow kOwnRows[] = {
    {"the knob turned in its editor, a plain restart", "Qor Knob", true, false, false, false},
    {"the knob turned in its editor, a load at once after the kill", "Qor Knob", true, false, true, false},
    {"the knob turned in its editor, a load once the child exited", "Qor Knob", true, false, true, true},
    {"the knob turned in its editor and stored, a load at once after the kill", "Qor Knob", true, true, true, false},
    {"sets alone on the knob's trim, a load at once after the kill", "Qor Knob", false, false, true, false},
    {"sets alone on a gain whose controller edits its link, a plain restart", "Qor Gain", false, false, false, false},
};

// A slot changed by sets and by the plug-in itself (its editor), the host
// killed before the state was read: the sets are kept, and the slot is
// named lost ("pluginStateLost"), as the song cannot hold the plug-in's own
// change; changed by sets alone since its last read, it is kept and not
// named.
TEST_F(OwnEdits, AChangeOfThePluginsOwnLostWithItsHostIsNamedAndSetsAloneAreNot) {
  int round = 0;
  for (const OwnRow& row : kOwnRows) {
    SCOPED_TRACE(row.label);
    knob_song(round++, row.plugin);
    if (HasFatalFailure()) return;
    const std::string slot = first_slots()[0].first;
    // QorKnob's trim and QorGain's gain, on the wire.
    const int set_index = row.plugin == std::string_view("Qor Knob") ? 3 : 2;
    if (row.editor) {
      // The listing waits for the chain to be hosted; then its editor can show.
      (void)c().ok("plugin.listParameters", at0(0));
      ASSERT_EQ(text_of(c().ok("plugin.showEditor", at0(0))), R"({"success":true})");
      ASSERT_TRUE(eventually([&] { return std::fabs(param(2) - 0.75) < 1e-6; }, 30s)) << "the knob never turned";
      if (row.read) {
        // The state the song names holds the turned knob once a read took it.
        std::string turned = "QK1";
        const double knob = 0.75;
        turned.append(reinterpret_cast<const char*>(&knob), sizeof knob);
        ASSERT_TRUE(eventually(
            [&] {
              const std::string ref = first_slots()[0].second;
              return !ref.empty() && fs::exists(pkg / ref) && slurp(pkg / ref).find(turned) != std::string::npos;
            },
            30s))
            << "the turn was never stored";
      }
    }
    c().events.clear();
    // Sets under 2 s apart keep the capture from reading, past one poll of
    // the child's generations (2 s while an editor is open).
    double v = 0;
    for (int i = 0; i < 7; ++i) {
      v = 0.3 + 0.01 * i;
      set_param(set_index, v);
      std::this_thread::sleep_for(400ms);
    }
    kill_child(row.seen_exit);
    if (row.load) {
      const Value r = c().call_text("plugin.load",
                                    fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":1}})", ids[0], row.plugin));
      ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    }
    saved();
    child = child_up(engine(), {*child});
    ASSERT_TRUE(child);
    EXPECT_NEAR(param(set_index), v, 1e-6) << "the sets were not kept";
    std::set<std::string> named;
    if (row.editor && !row.read) {
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& n : named_lost()) named.insert(n);
            return named.contains(slot);
          },
          15s))
          << "the plug-in's own change was lost and not named"
          << fmt::format("{}", fmt::join(engine().err_lines(), "\n"));
    } else {
      // An old chain whose read was owed is judged at the latest 5 s after its unload.
      ASSERT_TRUE(judged()) << "a replaced instance's state read was never judged";
      c().ok("system.ping");
      EXPECT_TRUE(named_lost().empty()) << "a slot whose own change was stored, changed by sets since, told lost";
    }
    if (row.editor) c().ok("plugin.hideEditor", at0(0));
    c().ok("project.close");
    // A new engine for each row: the host's deaths count towards its give-up.
    reborn();
  }
}
#endif
#endif

}  // namespace host_restart_edits_test
