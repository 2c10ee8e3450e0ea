// The engine control's own duties on a running qor-core: the machine settings
// that outlive a run, the graph-ready wait of "transport.prepare", and the
// catalogue method that stays unserved.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

/// An engine in a machine folder the test keeps, so that a later engine
/// finds what this one wrote; `env` is added to the environment.
struct RootedCore {
  RootedCore(const fs::path& root, std::vector<std::pair<std::string, std::string>> env = {}) {
    Options o;
    o.env = std::move(env);
    port = start_on_own_machine(engine, root, {"--use-dummy-device"}, {}, o);
  }
  ~RootedCore() {
    if (engine) {
      engine->signal(SIGTERM);
      engine->wait();
    }
  }
  std::optional<Engine> engine;
  std::uint16_t port = 0;
};

fs::path machine_dir(const fs::path& root) { return root / "home" / "Library" / "Application Support" / "qor-core"; }

std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

TEST(MachineSettings, AnOffsetSetInOneRunIsAnsweredByTheNextAndHeldByTheFile) {
  TempDir root;
  {
    RootedCore core(root.path);
    ASSERT_NE(core.port, 0);
    Client c(core.port);
    EXPECT_EQ(text_of(c.ok("audio.getRecordingLatencyOffset")), R"({"samples":0})");
    EXPECT_EQ(text_of(c.ok("audio.setRecordingLatencyOffset", R"({"samples":-480})")), R"({"success":true})");
    EXPECT_EQ(text_of(c.ok("audio.setRecordingLatencyOffset", R"({"samples":2147483647})")), R"({"success":true})");
    EXPECT_EQ(text_of(c.ok("audio.getRecordingLatencyOffset")), R"({"samples":2147483647})");
    // Refused values change nothing.
    for (const char* bad : {R"({"samples":2147483648})", R"({"samples":1.0})", R"({"samples":"12"})", "{}"}) {
      const Value env = c.call_text("audio.setRecordingLatencyOffset", bad);
      EXPECT_EQ(at(at(env, "error"), "message"),
                Value("Invalid params: samples must be a JSON integer in the i32 range"))
          << bad << " " << text_of(env);
    }
    EXPECT_EQ(text_of(c.ok("audio.setRecordingLatencyOffset", R"({"samples":-2147483648})")), R"({"success":true})");
    EXPECT_EQ(text_of(c.ok("audio.setRecordingLatencyOffset", R"({"samples":4800})")), R"({"success":true})");
  }
  const fs::path file = machine_dir(root.path) / "machine.settings";
  EXPECT_EQ(slurp(file), "qor-machine 2\nrecordingLatencyOffsetSamples=4800\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(machine_dir(root.path) / "machine.part"));
  RootedCore again(root.path);
  ASSERT_NE(again.port, 0);
  Client c(again.port);
  EXPECT_EQ(text_of(c.ok("audio.getRecordingLatencyOffset")), R"({"samples":4800})");
}

TEST(MachineSettings, AFileTheReaderRefusesDisablesSettingsAndIsLeftAsItWas) {
  TempDir root;
  fs::create_directories(machine_dir(root.path));
  const fs::path file = machine_dir(root.path) / "machine.settings";
  std::ofstream(file, std::ios::binary) << "qor-machine 9\n";
  RootedCore core(root.path);
  ASSERT_NE(core.port, 0);
  Client c(core.port);
  const Value env = c.call_text("audio.setRecordingLatencyOffset", R"({"samples":12})");
  const Value& error = at(env, "error");
  ASSERT_TRUE(error.is_object()) << text_of(env);
  const std::string message(at(error, "message").get_string().value_or(""));
  EXPECT_TRUE(message.starts_with("SETTINGS_LOAD_FAILED: ")) << message;
  EXPECT_EQ(at(at(error, "data"), "errorCode"), Value("SETTINGS_UNAVAILABLE")) << text_of(env);
  // The line is written before the engine serves, but its stream is read
  // apart from standard output: it may reach the test after the answer.
  EXPECT_TRUE(core.engine->wait_err([&](const std::string& l) { return l == "qor-core: " + message; }))
      << "the start's line";
  // The start's notice is there for a client that asks.
  const Value notices = at(c.ok("system.version"), "startupNotices");
  bool noticed = false;
  for (const auto& n : *notices.get_array())
    noticed =
        noticed || (at(n, "kind") == Value("settingsLoadFailed") && at(n, "code") == Value("SETTINGS_LOAD_FAILED"));
  EXPECT_TRUE(noticed) << text_of(notices);
  EXPECT_EQ(text_of(c.ok("audio.getRecordingLatencyOffset")), R"({"samples":0})");
  EXPECT_EQ(slurp(file), "qor-machine 9\n");
}

/// A song whose clip's samples the engine keeps pending while `hold` exists.
class GraphReady : public ::testing::Test {
 protected:
  void SetUp() override { QOR_NEEDS_LAB_HOOK("QOR_LAB_STORE_HOLD_FILE and QOR_LAB_PREPARE_WAIT_MS"); }
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    std::ofstream(hold) << "";
    env.emplace_back("QOR_LAB_STORE_HOLD_FILE", hold.string());
    core.emplace(root.path, std::move(env));
    ASSERT_NE(core->port, 0);
    c.emplace(core->port);
    ASSERT_EQ(at(c->ok("project.new", fmt::format(R"({{"path":{}}})", quoted(root.path / "song.qorproject"))),
                 "success"),
              Value(true));
    const std::string scene(c->ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    const std::string track(
        c->ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
    const fs::path wav = root.path / "tone.wav";
    std::ofstream(wav, std::ios::binary) << sine_wav(0.5, 0.5);
    const Value added =
        c->ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track, quoted(wav)));
    ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
    c->ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_EQ(text_of(c->ok("transport.isGraphReady")), R"({"graphReady":false})") << "the samples are held";
    c->take_names();
  }

  TempDir root;
  fs::path hold = root.path / "hold";
  std::optional<RootedCore> core;
  std::optional<Client> c;
};

TEST_F(GraphReady, WaitersAreAnsweredWhenTheSamplesArriveAndTheThirtyThirdAtOnce) {
  start({{"QOR_LAB_PREPARE_WAIT_MS", "600000"}});
  // A client has at most 16 requests inside the engine: the 32 waiters come
  // from three clients, each batch known to be in once a ping behind it is
  // answered (a client's requests are handled in order).
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::vector<std::uint64_t>> ids(3);
  for (std::size_t k = 0; k < 3; ++k) {
    clients.push_back(std::make_unique<Client>(core->port));
    for (int i = 0; i < (k < 2 ? 15 : 2); ++i) ids[k].push_back(clients[k]->post("transport.prepare"));
    EXPECT_EQ(text_of(at(clients[k]->call("ping"), "result")), R"("pong")") << k;
  }
  const std::uint64_t last = clients[2]->post("transport.prepare");
  EXPECT_EQ(text_of(at(clients[2]->answer(last), "result")), R"({"graphReady":false,"success":false})");
  for (auto& cl : clients) {
    EXPECT_EQ(cl->answers.size(), 0u) << "a waiter was answered while the samples are held";
    EXPECT_TRUE(cl->events.empty());
  }
  fs::remove(hold);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::uint64_t id : ids[k])
      EXPECT_EQ(text_of(at(clients[k]->answer(id), "result")), R"({"graphReady":true,"success":true})") << k;
  // One event per answered waiter, published before its answer.
  std::size_t events = 0;
  for (const auto& e : clients[2]->events)
    if (at(e, "method") == Value("event.transportStateChanged") &&
        text_of(at(e, "params")) == R"({"property":"graphReady","value":true})")
      ++events;
  EXPECT_EQ(events, 32u);
  // Ready now: answered at once, with its event.
  c->take_names();
  EXPECT_EQ(text_of(c->ok("transport.prepare")), R"({"graphReady":true,"success":true})");
  EXPECT_TRUE(c->event("transportStateChanged", std::chrono::seconds(0)));
}

TEST_F(GraphReady, AWaiterPastThePrepareWaitIsAnsweredNotReady) {
  start({{"QOR_LAB_PREPARE_WAIT_MS", "400"}});
  const std::uint64_t id = c->post("transport.prepare");
  // It waits: a request behind it is answered first.
  EXPECT_EQ(text_of(at(c->call("ping"), "result")), R"("pong")");
  EXPECT_FALSE(c->answers.contains(id));
  EXPECT_EQ(text_of(at(c->answer(id), "result")), R"({"graphReady":false,"success":false})");
  EXPECT_EQ(c->take_names(), std::vector<std::string>{}) << "no graphReady event for a graph that is not ready";
  fs::remove(hold);
  EXPECT_TRUE(eventually([&] { return text_of(c->ok("transport.isGraphReady")) == R"({"graphReady":true})"; }));
}

TEST(Catalogue, AMethodNoPartOfThisEngineServesAnswersMethodNotFound) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value env = c.call_text("plugin.setParameterAutomation", R"({"pluginId":"x","parameterId":1})");
  EXPECT_EQ(at(at(env, "error"), "code"), Value(-32601)) << text_of(env);
  Options o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (core.dir.path / "home").string()}};
  const auto listing = run_to_end({"--list-methods"}, o);
  EXPECT_NE(std::find(listing.out.begin(), listing.out.end(), "plugin.setParameterAutomation\ttarget\t-"),
            listing.out.end());
}

}  // namespace
