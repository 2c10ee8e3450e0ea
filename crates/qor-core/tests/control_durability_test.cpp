// The engine control under pressure: a full writer queue, a project
// operation in flight, and an engine killed in the middle of a stream of
// edits and started again, over many rounds.
#include <random>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

std::string path_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

std::string tempo_at(std::uint64_t seq) {
  return fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", 40 + seq % 200);
}

}  // namespace

TEST(ControlPressure, AFullWriterQueueRefusesEditsWithoutApplyingThem) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_QUEUE and QOR_LAB_WRITER_HOLD_OP");
  // Two messages fit; the writer holds every journal line until released.
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  auto lab_env = hold.env("append");
  lab_env.emplace_back("QOR_LAB_WRITER_QUEUE", "2");
  Core core({}, lab_env);
  const auto end_hold = hold.end_on_exit();
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "busy.qorproject";
  c.ok("project.new", path_params(pkg));
  c.take_names();
  // The first line is in the writer's hands: the queue behind it is empty.
  EXPECT_EQ(at(c.ok("intent.submit", tempo_at(1)), "seq"), Value(1));
  ASSERT_TRUE(hold.await_taken("append"));
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::uint64_t i = 2; i <= 8; ++i) calls.emplace_back("intent.submit", tempo_at(i));
  const auto answers = c.pipeline(calls);
  std::uint64_t applied = 1;
  bool refused = false;
  for (const auto& env : answers) {
    if (env.find("result") != nullptr) {
      EXPECT_FALSE(refused) << "an edit ran after a refusal: " << text_of(env);
      EXPECT_EQ(at(at(env, "result"), "seq"), Value(++applied));
      continue;
    }
    refused = true;
    EXPECT_EQ(error_of(env),
              R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"The package writer's queue is full; retry"})");
  }
  EXPECT_TRUE(refused);
  // Two fit behind the held line, fewer only when an autosave took a place.
  EXPECT_GE(applied, 2u);
  EXPECT_LE(applied, 3u);
  // Refused edits changed nothing and announced nothing.
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(applied));
  std::uint64_t events = 0;
  for (const auto& n : c.take_names()) events += n == "event.intentApplied";
  EXPECT_EQ(events, applied);
  // A close refused by the full queue leaves the project open.
  Value closed = c.call("project.close");
  ASSERT_EQ(at(at(at(closed, "error"), "data"), "errorCode"), Value("WRITER_BUSY")) << text_of(closed);
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(applied));
  // Released, the writer takes the held lines. What a close sends before its
  // own message can fill the queue again: each refusal waits for the writer
  // to take one message, which frees a place, and retries.
  hold.end();
  ASSERT_TRUE(hold.await_taken("append", applied - 1));
  for (int attempt = 0; attempt < 16; ++attempt) {
    closed = c.call("project.close");
    if (closed.find("result") != nullptr) break;
    ASSERT_EQ(at(at(at(closed, "error"), "data"), "errorCode"), Value("WRITER_BUSY")) << text_of(closed);
    EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(applied));
    ASSERT_TRUE(hold.next_taken()) << "the writer took nothing after a refused close";
  }
  EXPECT_EQ(at(at(closed, "result"), "success"), Value(true)) << text_of(closed);
  EXPECT_EQ(journal_lines(pkg).size(), applied);
}

// A hold the test lets go of before the writer first reaches a held message
// is over: the writer goes on through every later message.
TEST(ControlPressure, AHoldEndedBeforeTheWriterReachesItHoldsNothing) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_HOLD_OP");
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  Core core({}, hold.env("append"));
  ASSERT_TRUE(core.started);
  hold.end();
  Client c(core.port());
  c.ok("project.new", path_params(core.dir.path / "ended.qorproject"));
  c.ok("intent.submit", tempo_at(1));
  c.ok("intent.submit", tempo_at(2));
  EXPECT_TRUE(hold.await_taken("append", 2));
}

TEST(ControlPressure, RequestsMeetingAProjectOperationInFlight) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path a = core.dir.path / "a.qorproject", b = core.dir.path / "b.qorproject";
  c.ok("project.new", path_params(a));
  c.ok("intent.submit", tempo_at(1));
  c.ok("project.save");
  // Read together: the edits meet the save as in flight and wait for it, in
  // order; the snapshot waits behind them, as the same client's requests keep
  // their order.
  auto during_save_as = c.pipeline({{"project.saveAs", path_params(b)},
                                    {"intent.submit", tempo_at(2)},
                                    {"intent.undo", "{}"},
                                    {"project.snapshot", "{}"}});
  EXPECT_EQ(at(at(during_save_as[0], "result"), "success"), Value(true)) << text_of(during_save_as[0]);
  EXPECT_EQ(at(at(during_save_as[1], "result"), "seq"), Value(2)) << text_of(during_save_as[1]);
  EXPECT_EQ(at(at(during_save_as[2], "result"), "seq"), Value(3)) << text_of(during_save_as[2]);
  EXPECT_EQ(at(at(during_save_as[3], "result"), "seq"), Value(3));
  // During an open the step and the edit wait for it and then apply to the
  // project it opened.
  auto during_open = c.pipeline({{"project.open", path_params(a)}, {"intent.undo", "{}"}, {"intent.submit", tempo_at(2)}});
  EXPECT_EQ(at(at(during_open[0], "result"), "seq"), Value(1)) << text_of(during_open[0]);
  EXPECT_EQ(at(at(during_open[1], "result"), "seq"), Value(2)) << text_of(during_open[1]);
  EXPECT_EQ(at(at(during_open[2], "result"), "seq"), Value(3)) << text_of(during_open[2]);
  // A base epoch of an earlier open is refused even when the seq matches.
  const std::string old_epoch(at(during_save_as[3], "result").find("openEpoch")->get_string().value_or(""));
  Value stale = c.call_text("intent.undo", fmt::format(R"({{"baseSeq":3,"baseEpoch":"{}"}})", old_epoch));
  const std::string now_epoch(at(c.ok("project.snapshot"), "openEpoch").get_string().value_or(""));
  EXPECT_EQ(error_of(stale),
            fmt::format(R"({{"code":-32603,"data":{{"details":{{"openEpoch":"{1}","reason":"reopened","seq":3}},"errorCode":"SEQ_CONFLICT"}},"message":"baseEpoch {0} is not this open's {1}: the base was read in another open"}})",
                        old_epoch, now_epoch));
}

// Each round opens the package, edits it in a stream, saves once on the way,
// and is killed at a random point. The next round's open must find every
// committed edit, replay what the journal synced beyond it, and open whole:
// the document is always the one after some prefix of the answered edits.
TEST(ControlPressure, KilledMidStreamAndOpenedAgainOverManyRounds) {
  TempDir songs;
  const fs::path pkg = songs.path / "rounds.qorproject";
  std::mt19937 rng(20261217);
  std::uint64_t answered = 0, committed = 0;
  for (int round = 0; round < 8; ++round) {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    if (round == 0) {
      c.ok("project.new", path_params(pkg));
    } else {
      Value opened = c.ok("project.open", path_params(pkg));
      ASSERT_EQ(at(opened, "success"), Value(true)) << "round " << round << ": " << text_of(opened);
      const std::uint64_t seq = at(opened, "seq").get_u64().value_or(0);
      EXPECT_GE(seq, committed) << "round " << round;
      EXPECT_GE(seq, at(at(opened, "committed"), "lastSeq").get_u64().value_or(0));
      EXPECT_LE(seq, answered) << "round " << round;
      Value snap = c.ok("project.snapshot");
      if (seq > 0) {
        EXPECT_EQ(at(at(snap, "project"), "tempo"), Value(static_cast<double>(40 + seq % 200))) << "round " << round;
      }
      // The replayed document goes on from where the journal stands.
      answered = seq;
    }
    const int edits = 10 + static_cast<int>(rng() % 30);
    const int save_at = static_cast<int>(rng() % edits);
    for (int i = 0; i < edits; ++i) {
      Value r = c.ok("intent.submit", tempo_at(answered + 1));
      ASSERT_EQ(at(r, "seq"), Value(answered + 1)) << "round " << round;
      ++answered;
      if (i == save_at) {
        Value saved = c.ok("project.save");
        ASSERT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
        committed = at(saved, "lastSeq").get_u64().value_or(0);
      }
    }
    core.engine().signal(SIGKILL);
    core.engine().wait();
    // What a commit covered is on disk whatever came after.
    auto lines = journal_lines(pkg);
    ASSERT_GE(lines.size(), committed) << "round " << round;
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(at(lines[i], "seq"), Value(i + 1)) << "round " << round;
  }
  Core last;
  ASSERT_TRUE(last.started);
  Client c(last.port());
  Value opened = c.ok("project.open", path_params(pkg));
  EXPECT_EQ(at(opened, "mode"), Value("readWrite"));
  // Edits answered but still in the writer's queue at the kill may be gone.
  const std::uint64_t seq = at(opened, "seq").get_u64().value_or(0);
  EXPECT_GE(seq, committed);
  EXPECT_LE(seq, answered);
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "project"), "tempo"), Value(static_cast<double>(40 + seq % 200)));
}
