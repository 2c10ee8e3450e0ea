// The supervisor's child lifecycle against a scripted child: start, hello,
// deaths, the restart schedule, give-ups, protocol faults and the stop.

#include "../../ffi/tests/own_process.hpp"
#include "supervisor_fixture.hpp"

namespace qor_bridge::supervisor::test {
namespace {

using Kind = HostState;

std::uint32_t state(const Host& h) { return h.ctr().host_state.load(); }
constexpr std::uint32_t st(Kind k) { return static_cast<std::uint32_t>(k); }

TEST(Supervisor, StartsVerifiesHelloAndStopsWithNothingLeft) {
  pid_t pid = 0;
  {
    Host h;
    h.start(h.config("ok"));
    const auto* up = h.wait<ev::ChildUp>();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->host, "fake-host");
    EXPECT_EQ(up->incarnation, 1u);
    EXPECT_GT(up->pid, 0u);
    pid = static_cast<pid_t>(up->pid);
    EXPECT_EQ(state(h), st(Kind::Up));
    EXPECT_EQ(h.ctr().child_protocol.load(), codec::kProtocolVersion);
    EXPECT_EQ(h.ctr().child_wired.load(), 4096u);
    EXPECT_EQ(h.ctr().pid.load(), up->pid);
    // The hello is the first request, id 1, with the role and the page's descriptor.
    EXPECT_EQ(h.journal_text().substr(0, 35), R"(hello 1 {"childId":"live","fds":1})"
                                              "\n");

    h.bridge->stop();
    h.drain();
    // Shutdown was asked and the child left on its own.
    EXPECT_NE(h.find<ev::ChildExited>([](const auto& e) { return e.status == "Exited(0)"; }), nullptr);
    EXPECT_NE(h.journal_text().find("shutdown 3 {}"), std::string::npos);
    h.bridge->stop();  // twice does nothing more
    EXPECT_TRUE(h.bridge->send(cmd::GetState{1, 0}).has_value());
  }
  EXPECT_FALSE(qor_ffi::os::pid_alive(pid));
  EXPECT_TRUE(eventually([] { return bridge_threads() == 0; }));
}

TEST(Supervisor, StopWhileTheHelloIsPendingKillsAtOnce) {
  Host h;
  // A hello deadline and a wait for a child asked to shut down far off, so
  // that a stop waiting for either is told apart from the one that kills at
  // once, however loaded the machine.
  Config silent = h.config("silent");
  silent.hello_deadline = 60s;
  silent.stop_wait = 60s;
  h.start(silent);
  ASSERT_TRUE(eventually([&] { return h.ctr().pid.load() != 0; }));
  const auto pid = static_cast<pid_t>(h.ctr().pid.load());
  const auto t0 = std::chrono::steady_clock::now();
  h.bridge->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(eventually([&] { return !qor_ffi::os::pid_alive(pid); }));
  EXPECT_TRUE(eventually([] { return bridge_threads() == 0; }));
}

// Deaths by kill -9 are respawned after 2, 4 and 8 s; the fourth gives up.
TEST(Supervisor, RespawnsOnScheduleThenGivesUp) {
  Host h;
  h.start(h.config("ok", true));
  const std::array<Duration, 3> delays{2s, 4s, 8s};
  for (std::uint64_t inc = 1; inc <= 4; ++inc) {
    const auto* up = h.wait<ev::ChildUp>([&](const auto& e) { return e.incarnation == inc; });
    ASSERT_NE(up, nullptr) << "incarnation " << inc;
    EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
    ASSERT_NE(h.wait<ev::ChildExited>([&](const auto& e) { return e.pid == up->pid; }), nullptr);
    EXPECT_EQ(h.find<ev::ChildExited>([&](const auto& e) { return e.pid == up->pid; })->status, "Signaled(9)");
    if (inc == 4) break;
    EXPECT_EQ(state(h), st(Kind::Waiting));
    EXPECT_EQ(h.ctr().restart_count.load(), inc);
    h.clock->advance(delays[inc - 1] - 100ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(h.ctr().respawns.load(), inc - 1) << "respawned early";
    h.clock->advance(100ms);
  }
  EXPECT_NE(h.wait<ev::Exhausted>(), nullptr);
  EXPECT_EQ(state(h), st(Kind::GivenUp));
  EXPECT_EQ(h.ctr().deaths.load(), 4u);
  h.clock->advance(100s);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h.ctr().respawns.load(), 3u);
  EXPECT_EQ(h.count<ev::ChildUp>(), 4u);
}

TEST(Supervisor, SixtySecondsUpResetsTheRestartCount) {
  Host h;
  h.start(h.config("ok", true));
  const auto* up = h.wait<ev::ChildUp>();
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
  ASSERT_TRUE(eventually([&] { return h.ctr().restart_count.load() == 1; }));
  h.clock->advance(2s);
  up = h.wait<ev::ChildUp>([](const auto& e) { return e.incarnation == 2; });
  ASSERT_NE(up, nullptr);
  h.clock->advance(59s);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h.ctr().restart_count.load(), 1u);
  h.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return h.ctr().restart_count.load() == 0; }));
  // The next death waits 2 s again.
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
  ASSERT_TRUE(eventually([&] { return h.ctr().restart_count.load() == 1; }));
  h.clock->advance(1900ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h.ctr().respawns.load(), 1u);
  h.clock->advance(100ms);
  EXPECT_NE(h.wait<ev::ChildUp>([](const auto& e) { return e.incarnation == 3; }), nullptr);
}

// A protocol fault kills the child without blame and respawns it within the budget.
TEST(Supervisor, ProtocolFaultsKillAndRespawn) {
  struct Case {
    std::string mode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fds", "descriptors from the child (it never sends any)"},
      {"orphan", "a ping reply to nothing (id 999999)"},
      {"badhello", "a hello reply (id 1) the core refuses: "},
      {"blob=2097152", "the reader's decoder refused the stream: NotAdmitted { kind: 58, blob_len: 2097152 }"},
      {"silent", "no verified hello reply "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StderrCapture err;
    Host h;
    auto cfg = h.config(c.mode);
    cfg.blob_budget = 1 << 20;
    // Only the silent child is meant to miss its hello; the others greet, and
    // a respawned one that a loaded machine let miss a short deadline would
    // spend the budget at once.
    cfg.hello_deadline = c.mode == "silent" ? 300ms : 30s;
    h.start(std::move(cfg));
    ASSERT_TRUE(eventually([&] { return h.ctr().respawns.load() >= 1; }));
    EXPECT_GE(h.ctr().stream_faults.load(), 1u);
    EXPECT_EQ(h.count<ev::Exhausted>(), 0u);
    h.bridge->stop();
    err.restore();
    const auto text = err.text();
    EXPECT_NE(text.find("qor-bridge: PROTOCOL FAULT from the plugin-host child (pid "), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(". The child is killed; no plugin is blamed (status record, unattributed: idle)."),
              std::string::npos)
        << text;
    if (c.mode == "silent") {
      EXPECT_NE(text.find("(the deadline is 300 ms)"), std::string::npos) << text;
    }
  }
}

TEST(Supervisor, ProtocolMajorDecidesAtTheHello) {
  struct Case {
    std::string protocol;
    bool accepted;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"40007", true, ""},
      {"30008", false, "its hello says protocol 3.8 (0x30008), the core speaks 4.0 (0x40000)"},
      {"50000", false, "its hello says protocol 5.0 (0x50000), the core speaks 4.0 (0x40000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    StderrCapture err;
    Host h;
    h.start(h.config("protocol=" + c.protocol));
    if (c.accepted) {
      ASSERT_NE(h.wait<ev::ChildUp>(), nullptr);
      EXPECT_EQ(h.ctr().child_protocol.load(), 0x40007u);
      continue;
    }
    ASSERT_NE(h.wait<ev::Exhausted>(), nullptr);
    EXPECT_EQ(state(h), st(Kind::GivenUp));
    EXPECT_EQ(h.ctr().incompatible.load(), 1u);
    EXPECT_EQ(h.count<ev::ChildUp>(), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.ctr().respawns.load(), 0u);
    err.restore();
    const auto text = err.text();
    EXPECT_NE(text.find("qor-bridge: INCOMPATIBLE plugin-host child (pid "), std::string::npos) << text;
    EXPECT_NE(text.find(c.said + " (the major must match); host \"fake-host\". The child is killed and not respawned"),
              std::string::npos)
        << text;
  }
}

TEST(Supervisor, UsageErrorBeforeTheHelloGivesUpAtOnce) {
  StderrCapture err;
  Host h;
  h.start(h.config("usage"));
  ASSERT_NE(h.wait<ev::Exhausted>(), nullptr);
  const auto* exited = h.wait<ev::ChildExited>();
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->status, "Exited(2)");
  EXPECT_EQ(h.ctr().usage_errors.load(), 1u);
  EXPECT_EQ(state(h), st(Kind::GivenUp));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.ctr().respawns.load(), 0u);
  h.bridge->stop();
  err.restore();
  const auto text = err.text();
  EXPECT_NE(text.find("qor-bridge: ENGINE-SIDE ERROR: the plugin-host child (pid "), std::string::npos) << text;
  EXPECT_NE(text.find(") exited 2 (a usage error) before its hello: the core started it with an argv it refuses (\"" +
                      fake_host() + "\" [\"usage\", \"" + h.journal.string() + "\"])."),
            std::string::npos)
      << text;
}

TEST(Supervisor, StatusTwoAfterTheHelloIsAnOrdinaryDeath) {
  Host h;
  h.start(h.config("exit=2"));
  ASSERT_NE(h.wait<ev::ChildUp>([](const auto& e) { return e.incarnation == 2; }), nullptr);
  EXPECT_EQ(h.ctr().usage_errors.load(), 0u);
  EXPECT_NE(h.find<ev::ChildExited>([](const auto& e) { return e.status == "Exited(2)"; }), nullptr);
}

TEST(Supervisor, MachPortComesWithTheHello) {
  Host h;
  h.start(h.config("mach"));
  const auto* up = h.wait<ev::ChildUp>();
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->mach);
  EXPECT_EQ(h.ctr().mach_state.load(), 1u);
  // Without a port at the spawn the child is offered a named one.
  Host plain;
  auto cfg = plain.config("ok");
  cfg.no_mach = true;
  plain.start(std::move(cfg));
  up = plain.wait<ev::ChildUp>();
  ASSERT_NE(up, nullptr);
  EXPECT_FALSE(up->mach);
  ASSERT_TRUE(eventually([&] { return plain.journal_text().find("workgroup.attach") != std::string::npos; }));
  EXPECT_NE(plain.journal_text().find(R"({"token":0,"bootstrapName":"org.qor.bridge.)"), std::string::npos);
}

TEST(Supervisor, SpawnFailureUsesTheBudget) {
  StderrCapture err;
  Host h;
  auto cfg = h.config("ok");
  cfg.program = "/nonexistent/qor-host-child";
  h.start(std::move(cfg));
  ASSERT_NE(h.wait<ev::Exhausted>(), nullptr);
  EXPECT_EQ(h.ctr().respawns.load(), 3u);
  h.bridge->stop();
  err.restore();
  EXPECT_NE(err.text().find("qor-bridge: spawn failed: "), std::string::npos) << err.text();
}

}  // namespace
}  // namespace qor_bridge::supervisor::test
