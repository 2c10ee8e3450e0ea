// The supervisor against the real plugin-host child with chains of the
// built-in fake plugin.

#include <pthread.h>
#include <sched.h>

#include "../../ffi/tests/own_process.hpp"
#include "supervisor_fixture.hpp"

namespace qor_bridge::supervisor::test {
namespace {

// Starts from the fixture's config but swaps in the real child program and its own arguments, so
// the mode name "unused" never reaches a child. The crash directory carries this test process's
// pid, so parallel test processes don't share one; create_directories accepts one that exists, so
// several hosts in one process can use it.
Config live(Host& h) {
  Config c = h.config("unused");
  c.program = QOR_HOST_CHILD_BIN;
  c.args = {"--no-tc"};
  const auto crash = std::filesystem::temp_directory_path() / ("qor-super-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(crash);
  c.crash_log_dir = crash;
  return c;
}

// Every slot holds the same built-in fake. The geometry allows blocks of up to 128 frames with two
// channels in and two out.
ChainSpec fake_chain(std::uint64_t key, std::size_t slots) {
  ChainSpec c;
  c.key = key;
  for (std::size_t i = 0; i < slots; ++i) c.slots.push_back(SlotSpec{plugin::PluginRef{plugin::FakeRef{}}, true});
  c.geometry = layout::Geometry{128, 2, 2, 16, 4, layout::kNoTap};
  return c;
}

TEST(LiveChild, ChainsStatesAndParametersRoundTrip) {
  // Kept outside the inner block because the last checks run after the Host is destroyed, when its
  // events can no longer be read.
  pid_t pid = 0;
  {
    Host h;
    h.start(live(h));
    const auto* up = h.wait<ev::ChildUp>();
    ASSERT_NE(up, nullptr);
    pid = static_cast<pid_t>(up->pid);
    // The major version sits in the upper 16 bits: 0x40000 >> 16 is 4, whatever the minor version
    // below it.
    EXPECT_EQ(h.ctr().child_protocol.load() >> 16, 4u);
    // The child's port came with the hello, or through the named service soon after.
    EXPECT_TRUE(eventually([&] { return h.ctr().mach_state.load() != 0; }));
    EXPECT_EQ(h.ctr().mach_state.load(), up->mach ? 1u : 2u);

    h.send(cmd::LoadChain{fake_chain(11, 2)});
    const auto* ready = h.wait<ev::ChainReady>();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->names, (std::vector<std::string>{"fake0", "fake1"}));
    EXPECT_TRUE(ready->slots[0].loaded);
    EXPECT_GT(ready->slots[0].param_count, 0u);

    h.send(cmd::ListParams{11, 0, 0, 4});
    const auto* list = h.wait<ev::ParamList>();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->ok);
    // An assertion, not an expectation: rows[0] is read here and again for the parameter id below.
    ASSERT_FALSE(list->rows.empty());
    EXPECT_EQ(list->rows[0].name, "Gain");

    h.send(cmd::SetParam{11, 0, list->rows[0].pluginId, 0.25f});
    const auto* set = h.wait<ev::ParamSet>();
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->ok);

    h.send(cmd::GetState{11, 0});
    const auto* read = h.wait<ev::StateRead>();
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(qorp::check(*read->bytes).has_value());
    EXPECT_EQ(read->digest, state_sha(*read->bytes));

    // Hands the child back the bytes it just produced, under a generation the test picks. The 7
    // must come back in the applied event, which ties the answer to this request.
    h.send(cmd::SetState{11, {read->bytes, 7, 0}});
    const auto* applied = h.wait<ev::StateApplied>();
    ASSERT_NE(applied, nullptr);
    EXPECT_TRUE(applied->ok);
    EXPECT_EQ(applied->generation, 7u);

    // The exit event is looked up only after stop and drain have brought in the last events.
    // Exited(0) means the child ended by itself, not by a signal.
    h.bridge->stop();
    h.drain();
    EXPECT_NE(h.find<ev::ChildExited>([](const auto& e) { return e.status == "Exited(0)"; }), nullptr);
  }
  EXPECT_FALSE(qor_ffi::os::pid_alive(pid));
  EXPECT_TRUE(eventually([] { return bridge_threads() == 0; }));
}

// Chain 1 gets a stored state and chain 2 none, so after the kill both chains must return but only
// one state is applied again.
TEST(LiveChild, KilledChildIsRespawnedAndItsChainsReloaded) {
  Host h;
  h.start(live(h));
  h.send(cmd::LoadChain{fake_chain(2, 1)});
  h.send(cmd::LoadChain{fake_chain(1, 1)});
  // Waiting by key lets the two chains become ready in either order.
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.key == 2; }), nullptr);
  ASSERT_NE(h.wait<ev::ChainReady>([](const auto& e) { return e.key == 1; }), nullptr);
  h.send(cmd::GetState{1, 0});
  const auto* read = h.wait<ev::StateRead>();
  ASSERT_NE(read, nullptr);
  h.send(cmd::SetState{1, {read->bytes, 3, 0}});
  ASSERT_NE(h.wait<ev::StateApplied>(), nullptr);

  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(h.find<ev::ChildUp>()->pid), SIGKILL));
  const auto* restarted = h.wait<ev::HostRestarted>();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(restarted->reason.word(), "crash");
  EXPECT_EQ(h.count<ev::ChainDown>(), 2u);
  // These are found, not waited for: both chains must be ready again by the time the restart is
  // reported. The first child is incarnation 1, its replacement 2.
  EXPECT_NE(h.find<ev::ChainReady>([](const auto& e) { return e.key == 1 && e.incarnation == 2; }), nullptr);
  EXPECT_NE(h.find<ev::ChainReady>([](const auto& e) { return e.key == 2 && e.incarnation == 2; }), nullptr);
  // The stored state went to the new child.
  ASSERT_TRUE(eventually([&] { return h.count<ev::StateApplied>() == 2; }));
  EXPECT_EQ(h.ctr().host_state.load(), static_cast<std::uint32_t>(HostState::Up));
}

TEST(LiveChild, ARefusedCommandLineGivesUp) {
  StderrCapture err;
  Host h;
  auto c = live(h);
  c.args = {"--step-ms", "0"};
  // The message checked at the end closes its argument list right after "0", so no further
  // argument may be on the command line.
  c.crash_log_dir.reset();
  h.start(std::move(c));
  ASSERT_NE(h.wait<ev::Exhausted>(), nullptr);
  const auto* exited = h.wait<ev::ChildExited>();
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->status, "Exited(2)");
  EXPECT_EQ(h.ctr().usage_errors.load(), 1u);
  // Stops the bridge first so its messages are in the capture, then restores standard error so a
  // failed check prints normally.
  h.bridge->stop();
  err.restore();
  EXPECT_NE(err.text().find("[\"--step-ms\", \"0\"]). No plugin is blamed"), std::string::npos) << err.text();
}

// The scheduling policy of the child's thread named `name` (the 41st field of
// its stat line), or -1 while no such thread exists.
int thread_policy_in(pid_t pid, const std::string& name) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  // With the error code, a process that is already gone gives an empty listing and so -1, not an
  // exception.
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    // The kernel cuts thread names to 15 characters, so a longer `name` would never match;
    // "hc-chain-21" has 11.
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream stat(t.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the parenthesised name, which may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // In "812 (hc-chain-21) S 800 ..." the text left after the name starts at S, which is field 3,
    // so counting starts there.
    for (int i = 3; i <= 41 && rest >> field; ++i)
      if (i == 41) return std::stoi(field);
  }
  return -1;
}

// Tries the change on a throwaway thread, so the test's own thread keeps its policy. The join
// makes the write to `ok` visible before it is returned.
bool fifo_permitted() {
  bool ok = false;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    ok = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
  }).join();
  return ok;
}

TEST(LiveChild, ChainThreadsRunAtTheRealtimePolicyUnlessTheCommandLineTurnsItOff) {
  struct Row {
    std::vector<std::string> args;
    bool realtime;
  };
  // The last row shows that --tc-us after --no-tc turns the realtime policy back on.
  const Row rows[] = {{{}, true}, {{"--no-tc"}, false}, {{"--no-tc", "--tc-us", "500"}, true}};
  const bool permitted = fifo_permitted();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.empty() ? std::string("defaults") : row.args.back());
    Host h;
    auto c = live(h);
    c.args = row.args;
    h.start(std::move(c));
    const auto* up = h.wait<ev::ChildUp>();
    ASSERT_NE(up, nullptr);
    h.send(cmd::LoadChain{fake_chain(21, 1)});
    ASSERT_NE(h.wait<ev::ChainReady>(), nullptr);
    // Where this process may not use SCHED_FIFO, every row expects SCHED_OTHER.
    const int want = row.realtime && permitted ? SCHED_FIFO : SCHED_OTHER;
    int got = -1;
    // Polled because the thread may not have its final policy yet. A missing thread gives -1,
    // which matches neither policy.
    EXPECT_TRUE(eventually([&] {
      got = thread_policy_in(static_cast<pid_t>(up->pid), "hc-chain-21");
      return got == want;
    })) << "policy "
        << got;
    h.bridge->stop();
    h.drain();
  }
}

#ifdef QOR_VST3_BUNDLES
TEST(LiveChild, AStatePastTheFrameCapIsToldTooLargeAndTheChildReadsOn) {
  Host h;
  h.start(live(h));
  // Our big-state test plug-in (its state is 65 MiB) beside the fake one.
  ChainSpec c = fake_chain(5, 2);
  // Only slot 0 is replaced; slot 1 stays a fake whose small state can still be read.
  c.slots[0].plugin.emplace(plugin::Vst3Ref{std::string(QOR_VST3_BUNDLES) + "/QorBigState.vst3",
                                            "514f5242494753540000000000000001", "Qor Big State"});
  h.send(cmd::LoadChain{std::move(c)});
  const auto* ready = h.wait<ev::ChainReady>();
  ASSERT_NE(ready, nullptr);
  ASSERT_TRUE(ready->slots[0].loaded);
  h.send(cmd::GetState{5, 0});
  // Writing 65 MiB twice (the class is its own controller) is slow under the sanitizers.
  const auto* too_large = h.wait<ev::StateTooLarge>(nullptr, 120s);
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->slot, 0u);
  EXPECT_GT(too_large->bytes, qorp::kMaxBytes);
  // A good read after the refused one shows that the child still answers requests.
  h.send(cmd::GetState{5, 1});
  const auto* read = h.wait<ev::StateRead>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->slot, 1u);
  // The oversized state must produce no read event of its own, and no chain may have gone down
  // over it.
  EXPECT_EQ(h.count<ev::StateRead>(), 1u);
  EXPECT_EQ(h.count<ev::ChainDown>(), 0u);
}
#endif

}  // namespace
}  // namespace qor_bridge::supervisor::test
