// A hosted plugin's settings as the user made them survive a save, a close
// and a reopen: set on an untitled song before its first save, set just
// before the child died, and set after a state the plugin refused. The
// engine runs with its real plugin host and the gain test plugin, whose
// "Gain" parameter (index 2 over the wire) lives in its component state.
#include <csignal>
#include <set>

#include "control_fixture.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/persistence/fx_state.hpp"

namespace kept_settings {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

class KeptSettings : public ::testing::Test {
 protected:
  /// The engine with the gain plugin under its scan root: its port.
  std::uint16_t started() {
    fs::create_directories(host.dir.path / "home/Library/Application Support/qor-core");
    fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", host.dir.path / "plugins" / "VST3" / "QorGain.vst3",
             fs::copy_options::recursive);
    return host.start(QOR_HOST_CHILD_BIN, {{"QOR_LAB_HOST_RESTART_MS", "50"}});
  }
  /// A song (untitled when `path` is empty) with a track holding the gain
  /// plugin, hosted. The first song waits for the child and the scan.
  void song(const fs::path& path) {
    ASSERT_NE(host.port(), 0);
    if (!child) {
      child = child_up(host.engine(), seen);
      ASSERT_TRUE(child);
      ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    }
    c.ok("project.new", path.empty() ? std::string(R"({"name":"Kept"})")
                                     : fmt::format(R"({{"path":"{}","name":"Kept"}})", path.string()));
    const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Fx"}})", scene)).get_string().value_or(""));
    const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", track));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    ASSERT_EQ(gain(), "0.5");
  }
  std::string at0(std::string_view more = "") const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0{}}})", track, more);
  }
  /// The gain as the child reads it from the plugin (waits for the chain).
  std::string gain() { return text_of(at(c.ok("plugin.getParameter", at0(R"(,"paramIndex":2)")), "currentValue")); }
  void set_gain(double v) {
    ASSERT_EQ(text_of(c.ok("plugin.setParameter", at0(fmt::format(R"(,"paramIndex":2,"value":{})", v)))),
              R"({"success":true})");
  }
  Value state_ref() {
    const Value snap = c.ok("project.snapshot");
    const Value* t = with_id(at(snap, "project"), track);
    return t ? at(item(at(*t, "chain"), 0), "stateRef") : Value("<no track>");
  }
  void save_close_open(const fs::path& path) {
    c.ok("project.save");
    c.ok("project.close");
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", path.string()));
  }
  /// The child that came up after the one killed.
  void respawned() {
    seen.insert(*child);
    child = child_up(host.engine(), seen);
    ASSERT_TRUE(child);
  }

  HostedCore host{true};
  Client c{started()};
  std::set<pid_t> seen;
  std::optional<pid_t> child;
  std::string track;
};

// Set before the song was ever saved: the commit that makes its package
// stores the state, and the song goes on taking later sets, saved in place
// or saved as a copy ("" reopens right after the first save).
TEST_F(KeptSettings, ASetOnAnUntitledSongIsStoredByItsFirstSave) {
  const auto row = [&](std::string_view later, int n) {
    SCOPED_TRACE(later.empty() ? std::string_view("reopened") : later);
    const fs::path pkg = host.dir.path / fmt::format("first-{}.qorproject", n),
                   copy = host.dir.path / fmt::format("copy-{}.qorproject", n);
    song({});
    set_gain(0.25);
    ASSERT_EQ(at(c.ok("project.save", fmt::format(R"({{"path":"{}"}})", pkg.string())), "success"), Value(true));
    const Value first = state_ref();
    ASSERT_TRUE(first.is_string()) << text_of(first);
    const std::string blob(first.get_string().value_or(""));
    EXPECT_TRUE(fs::exists(pkg / blob));
    const auto manifest = qor_json::parse(slurp(pkg / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_NE(at(*manifest, "files").find(blob), nullptr) << slurp(pkg / "manifest.json");
    fs::path opened = pkg;
    std::string want = "0.25";
    if (later == "project.save") {
      set_gain(0.125);
      want = "0.125";
      ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    } else if (later == "project.saveAs") {
      set_gain(0.125);
      want = "0.125";
      ASSERT_EQ(at(c.ok("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string())), "success"), Value(true));
      opened = copy;
    }
    c.ok("project.close");
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", opened.string()));
    EXPECT_EQ(gain(), want);
    const Value stored = state_ref();
    ASSERT_TRUE(stored.is_string()) << text_of(stored);
    EXPECT_TRUE(fs::exists(opened / std::string(stored.get_string().value_or(""))));
  };
  int n = 0;
  for (const std::string_view later : {"", "project.save", "project.saveAs"}) row(later, n++);
}

// Set and confirmed, then the child is killed before any save point: the
// respawned chain plays the set value and the next save stores it.
TEST_F(KeptSettings, ASetThatTheChildDiedWithIsAppliedAgainAndStored) {
  const fs::path pkg = host.dir.path / "killed.qorproject";
  song(pkg);
  c.ok("project.save");
  set_gain(0.25);
  ASSERT_TRUE(host.engine().signal_child(*child, SIGKILL));
  ASSERT_TRUE(
      host.engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                             std::chrono::seconds(30)));
  respawned();
  EXPECT_EQ(gain(), "0.25");
  save_close_open(pkg);
  EXPECT_EQ(gain(), "0.25");
  EXPECT_TRUE(state_ref().is_string()) << text_of(state_ref());
}

// A state the plugin refuses leaves the slot as it was; a set after it is
// still taken by the next save.
TEST_F(KeptSettings, ASetAfterARefusedStateIsStored) {
  const fs::path pkg = host.dir.path / "refused.qorproject";
  song(pkg);
  // A container whose component chunk the plugin does not read.
  const std::string chunk = "not the gain's state";
  const auto* b = reinterpret_cast<const std::byte*>(chunk.data());
  const auto container =
      qor_bridge::qorp::encode(qor_bridge::qorp::Vst3Chunks{std::span<const std::byte>(b, chunk.size()), {}}).value();
  const std::string bad = qor_engine_core::fx_state::to_base64(
      std::string(reinterpret_cast<const char*>(container.data()), container.size()));
  ASSERT_EQ(text_of(c.ok("plugin.setRawState", at0(fmt::format(R"(,"state":"{}")", bad)))), R"({"success":true})");
  const auto digest = [&] {
    const Value got = c.ok("plugin.getStateDigests", fmt::format(R"({{"trackIds":["{}"]}})", track));
    return text_of(at(at(item(at(item(at(got, "tracks"), 0), "plugins"), 0), "applyVerdict"), "state"));
  };
  ASSERT_TRUE(eventually([&] { return digest() == R"("notApplied")"; })) << digest();
  const Value refused = state_ref();
  ASSERT_TRUE(refused.is_string()) << text_of(refused);
  set_gain(0.25);
  save_close_open(pkg);
  EXPECT_EQ(gain(), "0.25");
  EXPECT_TRUE(state_ref().is_string() && state_ref() != refused) << text_of(state_ref());
}

#endif

}  // namespace kept_settings
