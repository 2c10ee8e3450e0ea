// Requests routed to the child and their answers back as events, the
// in-flight limit, the handle's queue limit, and the blob gate.

#include <cmath>

#include "../../ffi/tests/own_process.hpp"
#include "qor_log/corr.hpp"
#include "supervisor_fixture.hpp"

namespace qor_bridge::supervisor::test {
namespace {

TEST(Routing, AnswersComeBackAsEvents) {
  StderrCapture err;
  Host h;
  h.start(h.config("ok"));
  ASSERT_NE(h.wait<ev::ChildUp>(), nullptr);

  // The request asks for 1000 rows, and the journal check further down finds a count of 256, so
  // the number is cut before it reaches the child.
  h.send(cmd::ListParams{7, 1, 0, 1000});
  const auto* list = h.wait<ev::ParamList>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->ok);
  EXPECT_EQ(list->total, 16384u);
  ASSERT_EQ(list->rows.size(), 1u);
  EXPECT_EQ(list->rows[0].value, 1.0f);
  EXPECT_EQ(list->rows[0].defaultValue, 0.0f);
  EXPECT_EQ(list->rows[0].label, std::string(64, 'L'));

  h.send(cmd::SetParam{7, 1, 4, 1.5f});
  h.send(cmd::SetParam{7, 1, 13, 0.5f});
  h.send(cmd::SetParam{7, 1, 5, std::nanf("")});
  // The answers are told apart by id below, so no order among them is assumed. Waiting for all
  // three first is what lets the lookups find them.
  ASSERT_TRUE(eventually([&] { return h.count<ev::ParamSet>() == 3; }));
  const auto* nan = h.find<ev::ParamSet>([](const auto& e) { return e.id == 5; });
  const auto* refused = h.find<ev::ParamSet>([](const auto& e) { return e.id == 13; });
  const auto* set = h.find<ev::ParamSet>([](const auto& e) { return e.id == 4; });
  EXPECT_FALSE(nan->ok);
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(set->ok);
  // The request carried 1.5 and the answer says 1.0. The journal shows value 1 as well, so the
  // child was already sent the limited value.
  EXPECT_EQ(set->value, 1.0f);

  // Slot 0 reads a state, slot 9's is too large, slot 8's is no container.
  h.send(cmd::GetState{7, 0});
  h.send(cmd::GetState{7, 9});
  h.send(cmd::GetState{7, 8});
  // Each wait picks its event by type, so the three answers may arrive in another order than the
  // requests were sent.
  const auto* too_large = h.wait<ev::StateTooLarge>();
  const auto* refusal = h.wait<ev::StateRefused>();
  const auto* read = h.wait<ev::StateRead>();
  ASSERT_NE(read, nullptr);
  ASSERT_NE(too_large, nullptr);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(read->slot, 0u);
  EXPECT_EQ(read->generation, 3u);
  EXPECT_EQ(read->incarnation, 1u);
  EXPECT_EQ(read->digest, state_sha(*read->bytes));
  EXPECT_EQ(read->digest.size(), 64u);
  EXPECT_EQ(too_large->slot, 9u);
  EXPECT_EQ(too_large->bytes, 99999999u);
  // Exactly one read means that slots 8 and 9 gave their own kinds of event and not a StateRead as
  // well.
  EXPECT_EQ(h.count<ev::StateRead>(), 1u);
  EXPECT_TRUE(refusal->from_read);
  EXPECT_EQ(refusal->slot, 8u);

  // An editor of a chain nobody loaded is unavailable and nothing is sent.
  h.send(cmd::OpenEditor{42, 0, false});
  ASSERT_NE(h.wait<ev::EditorUnavailable>(), nullptr);
  EXPECT_EQ(h.ctr().editors_refused.load(), 1u);

  // The journal is taken after the stop because two of the checks below look for something that
  // must be absent, and later requests could otherwise still add to it.
  h.bridge->stop();
  const auto journal = h.journal_text();
  EXPECT_NE(journal.find(R"("count":256)"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"({"chainKey":7,"slot":1,"pluginId":4,"value":1})"), std::string::npos) << journal;
  // The NaN for id 5 got its failed answer without the child being asked. The refusal of id 13
  // came from the child, whose reason is in the stderr line below.
  EXPECT_EQ(journal.find(R"("pluginId":5)"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("editor.open"), std::string::npos) << journal;
  err.restore();
  EXPECT_NE(err.text().find("qor-bridge: param.set chain 7 slot 1 id 13 refused: the knob is stuck"), std::string::npos)
      << err.text();
}

TEST(Routing, RequestIdsRunOnAcrossRestartsAndCarryTheCorrelationId) {
  Host h;
  h.start(h.config("ok"));
  const auto* up = h.wait<ev::ChildUp>();
  ASSERT_NE(up, nullptr);
  {
    // The scope closes right after the send, before any answer is awaited, so the id has to be
    // taken along with the request. The later request is sent outside a scope and must show no
    // corr.
    auto scope = qor_log::CorrScope::enter("req-7");
    h.send(cmd::GetState{1, 0});
  }
  ASSERT_NE(h.wait<ev::StateRead>(), nullptr);
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), static_cast<pid_t>(up->pid), SIGKILL));
  ASSERT_NE(h.wait<ev::ChildUp>([](const auto& e) { return e.incarnation == 2; }), nullptr);
  h.send(cmd::GetState{1, 0});
  // The count covers the whole test, the answer from before the kill included, so two means that
  // the new child has answered.
  ASSERT_TRUE(eventually([&] { return h.count<ev::StateRead>() == 2; }));
  const auto journal = h.journal_text();
  // One sequence numbers the requests to both children: the first child's state.get is 3, the
  // second child's hello is 4 and its state.get is 6. Numbering that began again for each child
  // would give the second state.get the id 3.
  EXPECT_NE(journal.find(R"(state.get 3 {"chainKey":1,"slot":0,"cached":false,"corr":"req-7"})"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find(R"(hello 4 {"childId":"live","fds":1})"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"(state.get 6 {"chainKey":1,"slot":0,"cached":false})"), std::string::npos) << journal;
}

TEST(Routing, SixtyFourRequestsInFlightAtMost) {
  Host h;
  h.start(h.config("hold"));
  ASSERT_NE(h.wait<ev::ChildUp>(), nullptr);
  // 65 is one more than may be in flight. The child is handed 64, and the last request reaches it
  // after those, in a batch of its own.
  for (std::uint32_t i = 0; i < 65; ++i) h.send(cmd::SetParam{1, 0, i, 0.5f});
  ASSERT_TRUE(eventually([&] { return h.count<ev::ParamSet>() == 65; }));
  const auto journal = h.journal_text();
  const auto first = journal.find("held 64\n");
  ASSERT_NE(first, std::string::npos) << journal;
  // The search starts where "held 64" was found, so the batch of one has to come after the full
  // one.
  EXPECT_NE(journal.find("held 1\n", first), std::string::npos) << journal;
}

TEST(Routing, SendHandsBackThe1025thUnservedRequest) {
  Host h;
  // One place for events: the supervisor waits on its second event and takes no requests meanwhile.
  h.start(h.config("usage"), 1);
  ASSERT_TRUE(eventually([&] { return h.events->size() == 1; }));
  // The event seen above fills the queue. The pause gives the supervisor time to reach its wait on
  // the second event; if it were still taking requests, fewer than 1024 would stay queued.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(h.bridge->send(cmd::SetRate{44100}).has_value()) << i;
  // A different command from the 1024 before it shows that the very request that found no room is
  // handed back, with its contents, and not an older one from the queue.
  auto back = h.bridge->send(cmd::GetState{3, 1});
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<cmd::GetState>(*back));
  EXPECT_EQ(std::get<cmd::GetState>(*back).key, 3u);
  EXPECT_EQ(h.bridge->queued(), 1024u);
  h.drain();
  // One drain may free a single place that the next event fills at once, so draining goes on until
  // the supervisor gets round to taking requests.
  ASSERT_TRUE(eventually([&] {
    h.drain();
    return h.bridge->queued() < 1024;
  }));
  EXPECT_FALSE(h.bridge->send(cmd::SetRate{44100}).has_value());
  h.events->close();
  h.bridge->stop();
  // After the stop a request comes back even though the queue was just shown to have room.
  EXPECT_TRUE(h.bridge->send(cmd::SetRate{44100}).has_value());
}

// ---- blob gate ----

struct Gate : ::testing::Test {
  // Declared before the gate because members are initialised in this order and the gate is built
  // from the counters.
  std::shared_ptr<ControlCounters> counters = std::make_shared<ControlCounters>();
  std::shared_ptr<BlobGate> gate = std::make_shared<BlobGate>(counters, 268435456, 256);
  std::shared_ptr<GateReader> reader = std::make_shared<GateReader>();
};

TEST_F(Gate, MoreThanTheWholeBudgetIsRefusedWithoutWaiting) {
  // One byte over the budget can never fit, whatever is released, so waiting would not end. The
  // call runs on the test's own thread and would hang it.
  auto t = gate->admit(reader, 268435457);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), BlobGate::Refused::TooLarge);
  EXPECT_TRUE(gate->admit(reader, 268435456).has_value());  // exactly the budget fits (and is released)
}

TEST_F(Gate, TheFifthOfFiveSixtyMebibyteBlobsWaitsForARelease) {
  // Four blobs take 240 MiB of the 256 MiB budget. The 16 MiB left are too few for a fifth, which
  // would bring the sum to 300 MiB.
  constexpr std::uint64_t k60 = 60ULL << 20;
  std::vector<BlobTicket> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*gate->admit(reader, k60)));
  std::atomic<bool> fifth{false};
  std::thread t([&] {
    auto tk = gate->admit(reader, k60);
    fifth = tk.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fifth.load());
  // A waiter's bytes are not counted until it is admitted.
  EXPECT_EQ(gate->bytes_in_use(), 4 * k60);
  held[0].release();
  held[0].release();  // only the first release counts
  t.join();
  EXPECT_TRUE(fifth.load());
  EXPECT_EQ(counters->gate_waits.load(), 1u);
  // The peak stays at four blobs because the first was released before the fifth was let in.
  EXPECT_EQ(counters->gate_bytes_peak.load(), 4 * k60);
  held.clear();
  // Reaching exactly zero also shows that the repeated release took nothing off a second time.
  EXPECT_EQ(gate->bytes_in_use(), 0u);
  EXPECT_EQ(counters->gate_tickets.load(), 0u);
}

TEST_F(Gate, AReadersTicketLimitHoldsWhateverTheBytes) {
  std::vector<BlobTicket> held;
  // Blobs of zero bytes use none of the budget, so only the limit of 256 tickets can hold the next
  // one back.
  for (int i = 0; i < 256; ++i) held.push_back(std::move(*gate->admit(reader, 0)));
  // Another reader is not held back.
  EXPECT_TRUE(gate->admit(std::make_shared<GateReader>(), 0).has_value());
  std::atomic<bool> got{false};
  std::thread t([&] { got = gate->admit(reader, 0).has_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  // Destroying a ticket releases it, which frees the one place the waiting thread needs.
  held.pop_back();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST_F(Gate, ClosingWakesAWaiterWithARefusal) {
  // With the whole budget held, even a single byte has to wait, and no release comes to end that
  // wait.
  auto whole = gate->admit(reader, 268435456);
  ASSERT_TRUE(whole.has_value());
  // Written by the thread and read after the join, so it needs no lock or atomic.
  std::optional<BlobGate::Refused> why;
  std::thread t([&] {
    auto tk = gate->admit(reader, 1);
    if (!tk) why = tk.error();
  });
  std::this_thread::sleep_for(30ms);
  gate->close();
  t.join();
  EXPECT_EQ(why, BlobGate::Refused::Closed);
  // A closed gate refuses a blob of zero bytes too, which needs no room in the budget.
  EXPECT_EQ(gate->admit(reader, 0).error(), BlobGate::Refused::Closed);
}

// ---- configuration ----

TEST(Config, TakesTheEnvironmentOnce) {
  ::setenv("QOR_SUPER_TEST_VAR", "before", 1);
  const auto c = Config::create("/bin/true", 44100);
  ::setenv("QOR_SUPER_TEST_VAR", "after", 1);
  const auto it =
      std::find_if(c.env.begin(), c.env.end(), [](const auto& kv) { return kv.first == "QOR_SUPER_TEST_VAR"; });
  ASSERT_NE(it, c.env.end());
  EXPECT_EQ(it->second, "before");
  EXPECT_EQ(c.rate, 44100);
  EXPECT_EQ(c.role, "live");
  EXPECT_EQ(c.blob_budget, 268435456u);
  ::unsetenv("QOR_SUPER_TEST_VAR");
}

TEST(Config, CrashLogFolderIsRecreatedOrLeftOut) {
  // The process id in the name keeps test runs that share the temporary folder apart.
  const auto base = std::filesystem::temp_directory_path() / ("qor-super-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  auto c = Config::create("/bin/true", 48000);
  c.args = {"--x"};
  c.crash_log_dir = base / "crash";
  {
    StderrCapture err;
    const auto args = child_args(own_args(c));
    err.restore();
    // The three are the flag, the folder after it and the caller's own --x. Neither base nor crash
    // existed, so both levels had to be made.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "--crash-log");
    EXPECT_TRUE(std::filesystem::is_directory(base / "crash"));
    EXPECT_NE(err.text().find("was gone and was recreated before the spawn"), std::string::npos) << err.text();
  }
  {
    // The folder made by the block above holds this file. A plain file cannot serve as the
    // crash-log folder, so flag and path are both left out and only --x remains.
    std::ofstream(base / "file") << "x";
    c.crash_log_dir = base / "file";
    StderrCapture err;
    const auto args = child_args(own_args(c));
    err.restore();
    EXPECT_EQ(args, std::vector<std::string>{"--x"});
    EXPECT_NE(err.text().find("qor-bridge: WARNING: the crash-log folder " + (base / "file").string() +
                              " cannot be passed ("),
              std::string::npos)
        << err.text();
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qor_bridge::supervisor::test
