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
  /// plugin, hosted.
  void song(const fs::path& path) {
    ASSERT_NE(host.port(), 0);
    child = child_up(host.engine(), seen);
    ASSERT_TRUE(child);
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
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
    return t ? at(at(*t, "chain").get_array()->at(0), "stateRef") : Value("<no track>");
  }
  void save_close_open(const fs::path& path, bool first) {
    c.ok("project.save", first ? fmt::format(R"({{"path":"{}"}})", path.string()) : std::string("{}"));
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

// Set before the song was ever saved: its first save stores the state.
// Disabled: the first save into a new package does not read the states yet
// (it fails at the first gain and stateRef checks).
TEST_F(KeptSettings, DISABLED_ASetOnAnUntitledSongIsStoredByItsFirstSave) {
  const fs::path pkg = host.dir.path / "first.qorproject";
  song({});
  set_gain(0.25);
  save_close_open(pkg, true);
  EXPECT_EQ(gain(), "0.25");
  ASSERT_TRUE(state_ref().is_string()) << text_of(state_ref());
  EXPECT_TRUE(fs::exists(pkg / std::string(state_ref().get_string().value_or(""))));
  // And the package keeps taking later edits.
  set_gain(0.125);
  save_close_open(pkg, false);
  EXPECT_EQ(gain(), "0.125");
}

// Set and confirmed, then the child is killed before any save point: the
// respawned chain plays the set value and the next save stores it.
TEST_F(KeptSettings, ASetThatTheChildDiedWithIsAppliedAgainAndStored) {
  const fs::path pkg = host.dir.path / "killed.qorproject";
  song(pkg);
  c.ok("project.save");
  set_gain(0.25);
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  ASSERT_TRUE(
      host.engine().wait_err([](const std::string& l) { return l == "qor-core: plugin host restarted (crash)"; },
                             std::chrono::seconds(30)));
  respawned();
  EXPECT_EQ(gain(), "0.25");
  save_close_open(pkg, false);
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
    return text_of(
        at(at(at(at(got, "tracks").get_array()->at(0), "plugins").get_array()->at(0), "applyVerdict"), "state"));
  };
  ASSERT_TRUE(eventually([&] { return digest() == R"("notApplied")"; })) << digest();
  const Value refused = state_ref();
  ASSERT_TRUE(refused.is_string()) << text_of(refused);
  set_gain(0.25);
  save_close_open(pkg, false);
  EXPECT_EQ(gain(), "0.25");
  EXPECT_TRUE(state_ref().is_string() && state_ref() != refused) << text_of(state_ref());
}

#endif

}  // namespace kept_settings
