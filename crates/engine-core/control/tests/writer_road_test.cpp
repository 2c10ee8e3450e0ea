// The writer's main road driven through its queue: create, edit, commit,
// close and open again; the loop's hooks; every file operation failing once.
#include <gtest/gtest.h>

#include "qor_package/package.hpp"
#include "writer_fixture.hpp"

namespace writer_road_test {

using namespace wtest;
using qor_model::journal::Logged;

/// Creates a package, makes `edits` edits (each journaled), commits after
/// `committed` of them, and gives the editor.
Editor edited(Harness& h, const fs::path& path, int edits, int committed) {
  auto opened = h.create(path, song());
  Editor ed;
  if (opened) ed.doc = opened->document;
  for (int i = 0; i < edits; ++i) {
    auto e = i % 3 == 2 ? ed.edit(Logged(Logged::Undo{0})) : ed.edit(Logged(i % 2 ? pan(1, 0.1 * i) : tempo(100 + i)));
    if (e) h.send(w::msg::Append{e});
    if (i + 1 == committed) {
      auto c = h.commit(ed);
      EXPECT_TRUE(c && c->result) << (c && !c->result ? w::fail_text(c->result.error()) : "");
    }
  }
  return ed;
}

TEST(WriterRoad, ReopenGivesBackTheDocumentHistoryAndJournal) {
  Scratch s;
  Editor ed;
  std::string journal;
  {
    Harness h;
    ed = edited(h, s.pkg(), 8, 5);
    h.send(w::msg::SyncLogs{});
    h.send(w::msg::Close{9});
    ASSERT_TRUE(h.wait<w::rc::Closed>());
    EXPECT_TRUE(h.all<w::rc::WriteFailed>().empty());
    journal = slurp(s.pkg() / "intents.jsonl");
  }
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::ReadWrite);
  EXPECT_EQ(*opened->document.project, *ed.doc.project);
  EXPECT_EQ(opened->document.seq, ed.doc.seq);
  EXPECT_EQ(opened->committed_seq, 5u);
  EXPECT_EQ(opened->applied, 3u);
  std::vector<std::uint64_t> got, want;
  for (const auto& [seq, e] : opened->document.history.entries()) got.push_back(seq);
  for (const auto& [seq, e] : ed.doc.history.entries()) want.push_back(seq);
  EXPECT_EQ(got, want);
  EXPECT_EQ(opened->document.history.undo(), ed.doc.history.undo());
  EXPECT_EQ(opened->document.history.redo(), ed.doc.history.redo());
  for (const auto& n : opened->notices) ADD_FAILURE() << "unexpected notice " << n.find("kind")->get_string().value_or("");
  // Opening again leaves the journal as it was written.
  EXPECT_EQ(slurp(s.pkg() / "intents.jsonl"), journal);
}

TEST(WriterRoad, AnEntryOffTheLogsSeqTurnsThePackageReadOnly) {
  Scratch s;
  Harness h;
  auto ed = edited(h, s.pkg(), 0, 0);
  auto e = std::make_shared<qor_model::journal::Entry>(Logged(tempo(99)));
  e->seq = 7;
  e->actor = "user";
  testing::internal::CaptureStderr();
  h.send(w::msg::Append{e});
  auto failed = h.wait<w::rc::WriteFailed>();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->op, "append");
  EXPECT_EQ(failed->cause, "the entry's seq is 7, the log's next is 1");
  EXPECT_NE(err.find("qor-core: writer: append failed: the entry's seq is 7, the log's next is 1; the package is read-only "
                     "from now on\n"),
            std::string::npos)
      << err;
  // Later writes are refused; a second failure writes no second line.
  auto c = h.commit(ed);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->result);
  EXPECT_EQ(w::fail_text(c->result.error()),
            "read-only after a write failure: the entry's seq is 7, the log's next is 1");
  h.send(w::msg::EmptyTrash{3});
  auto t = h.wait<w::rc::TrashEmptied>();
  ASSERT_TRUE(t && !t->result);
  EXPECT_EQ(t->result.error(), "the package takes no writes");
  EXPECT_EQ(h.all<w::rc::WriteFailed>().size(), 0u);  // the first was taken by wait
}

TEST(WriterRoad, HeldEntriesAfterAFailureStopAtTheirCap) {
  Scratch s;
  w::WriterConfig cfg;
  Harness h(std::move(cfg));
  auto ed = edited(h, s.pkg(), 0, 0);
  auto bad = std::make_shared<qor_model::journal::Entry>(Logged(tempo(99)));
  bad->seq = 2;
  bad->actor = "user";
  h.send(w::msg::Append{bad});
  ASSERT_TRUE(h.wait<w::rc::WriteFailed>());
  // 4,095 more fit beside the failed one; the next lets every held one go.
  for (int i = 0; i < 4095; ++i) h.send(w::msg::Append{bad});
  h.send(w::msg::SaveAs{s.pkg("copy.qorproject"), 5, std::nullopt, ed.doc.project, 0, nullptr, {}});
  auto first = h.wait<w::rc::SavedAs>();
  ASSERT_TRUE(first);
  // The held line at seq 2 leaves a gap over the copy's empty journal.
  ASSERT_FALSE(first->result);
  EXPECT_EQ(first->result.error().code, "SAVE_AS_NOT_OPENED");
  EXPECT_NE(first->result.error().message.find("its commit: a gap: the copy's log is at 1, the next held line is 2"),
            std::string::npos)
      << first->result.error().message;
  // The copy that was not adopted is taken back.
  EXPECT_FALSE(fs::exists(s.pkg("copy.qorproject")));
  h.send(w::msg::Append{bad});
  h.send(w::msg::SaveAs{s.pkg("copy2.qorproject"), 6, std::nullopt, ed.doc.project, 0, nullptr, {}});
  auto second = h.wait<w::rc::SavedAs>();
  ASSERT_TRUE(second && !second->result);
  EXPECT_NE(second->result.error().message.find("the lines written after the failure were more than the writer holds"),
            std::string::npos)
      << second->result.error().message;
}

TEST(WriterRoad, SaveAsFromAReadOnlyWriterRescuesTheHeldLines) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault io";
  Scratch s;
  auto io = qor_package::io::Io::hooked();
  w::WriterConfig cfg;
  cfg.faults.io = io;
  Harness h(std::move(cfg));
  auto ed = edited(h, s.pkg(), 2, 2);
  h.commit(ed);
  // The next append fails: the package turns read-only and holds the lines.
  io.set_fault([](const qor_package::io::Op& op) { return op.kind == qor_package::io::Op::Kind::Append; });
  h.send(w::msg::Append{ed.edit(Logged(tempo(140)))});
  ASSERT_TRUE(h.wait<w::rc::WriteFailed>());
  io.set_fault({});
  h.send(w::msg::Append{ed.edit(Logged(tempo(141)))});
  h.send(w::msg::SaveAs{s.pkg("copy.qorproject"), 5, std::nullopt, ed.doc.project, ed.doc.seq, nullptr, {}});
  auto r = h.wait<w::rc::SavedAs>();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->result) << r->result.error().message;
  EXPECT_EQ(r->result->committed.seq, 4u);
  // The copy takes writes again.
  h.send(w::msg::Append{ed.edit(Logged(tempo(142)))});
  auto c = h.commit(ed);
  ASSERT_TRUE(c && c->result) << (c && !c->result ? w::fail_text(c->result.error()) : "");
  h.send(w::msg::Close{1});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  auto reopened = h.open(s.pkg("copy.qorproject"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->document.project, *ed.doc.project);
  EXPECT_EQ(reopened->document.seq, 5u);
}

TEST(WriterLoop, HooksEndRecoverAndReportTheLoop) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault panic_on_op";
  Scratch s;
  {
    // A panic on an operation answers with the failure of its kind and turns the package read-only.
    w::WriterConfig cfg;
    cfg.faults.panic_on_op = "commit";
    Harness h(std::move(cfg));
    auto ed = edited(h, s.pkg(), 1, 0);
    testing::internal::CaptureStderr();
    auto c = h.commit(ed, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c && !c->result);
    EXPECT_EQ(c->ticket, 4u);
    EXPECT_EQ(w::fail_text(c->result.error()), "writer panic in commit: test seam: panic_on_op commit");
    auto failed = h.all<w::rc::WriteFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].cause, "writer panic in commit: test seam: panic_on_op commit");
    EXPECT_NE(err.find("qor-core: writer: commit failed: writer panic in commit: test seam: panic_on_op commit; the "
                       "package is read-only from now on"),
              std::string::npos);
    // The loop goes on: a panic while opening answers PROJECT_OPEN_FAILED.
  }
  {
    w::WriterConfig cfg;
    cfg.faults.panic_on_op = "open";
    Harness h(std::move(cfg));
    h.send(w::msg::Open{s.pkg(), 3});
    auto r = h.wait<w::rc::Opened>();
    ASSERT_TRUE(r && !r->result);
    EXPECT_EQ(r->result.error().code, "PROJECT_OPEN_FAILED");
    EXPECT_EQ(r->result.error().message, "writer panic in open: test seam: panic_on_op open");
    EXPECT_TRUE(h.open(s.pkg(), 4));  // once only
  }
  {
    // Die at an operation: no receipt, and nothing queued behind it runs. The
    // gate holds the writer at the operation until the close is queued behind
    // it; without it a quick writer dies before the close can be sent.
    w::WriterConfig cfg;
    w::Gate gate;
    w::NameTap tap;
    cfg.faults.die_at_op = "emptyTrash";
    cfg.faults.step_gate = gate;
    cfg.faults.op_tap = tap;
    Harness h(std::move(cfg));
    h.send(w::msg::EmptyTrash{1});
    EXPECT_EQ(tap.recv_for(std::chrono::milliseconds(5000)).value_or(""), "emptyTrash");
    h.send(w::msg::Close{2});
    gate.drop();
    h.thread().join();
    EXPECT_FALSE(h.wait<w::rc::Closed>(std::chrono::milliseconds(50)));
    auto late = h.sender().try_send(w::msg::Close{3});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, w::SendError::Kind::Gone);
  }
  {
    // A step gate holds each message; its op name comes first. A full queue refuses without blocking.
    w::WriterConfig cfg;
    w::Gate gate, idle;
    w::NameTap tap;
    cfg.faults.step_gate = gate;
    cfg.faults.op_tap = tap;
    cfg.faults.idle_tap = idle;
    Harness h(std::move(cfg), 2);
    EXPECT_TRUE(idle.take_for(std::chrono::milliseconds(5000)));
    h.send(w::msg::LedgerRead{{}, w::Ledger::Actions, 1});
    EXPECT_EQ(tap.recv_for(std::chrono::milliseconds(5000)).value_or(""), "actionsRead");
    h.send(w::msg::Close{2});
    h.send(w::msg::Close{3});
    auto full = h.sender().try_send(w::msg::Close{4});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, w::SendError::Kind::Full);
    gate.drop();  // from now on the writer runs freely
    EXPECT_TRUE(h.wait<w::rc::LedgerDone>());
    EXPECT_TRUE(h.wait<w::rc::Closed>());
    EXPECT_TRUE(h.wait<w::rc::Closed>());
  }
}

TEST(WriterLoop, QueuedMessagesAreCarriedOutBeforeTheThreadEnds) {
  Scratch s;
  Editor ed;
  {
    Harness h;
    ed = edited(h, s.pkg(), 3, 0);
    for (int i = 0; i < 50; ++i) {
      auto e = ed.edit(Logged(tempo(60 + i)));
      h.send(w::msg::Append{e});
    }
    w::msg::Commit last;
    last.epoch = "e";
    last.document = ed.doc.project;
    last.seq = ed.doc.seq;
    h.stop(w::ToWriter(std::move(last)));
    auto c = h.wait<w::rc::Committed>(std::chrono::milliseconds(100));
    ASSERT_TRUE(c && c->result);
    EXPECT_EQ(c->result->seq, 53u);
  }
  Harness h;
  auto opened = h.open(s.pkg());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->committed_seq, 53u);
  EXPECT_EQ(*opened->document.project, *ed.doc.project);
}

TEST(WriterLoop, TheLastCommitAtStopWaitsForRoomInAFullQueue) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault step_gate";
  Scratch s;
  Editor ed;
  {
    Harness setup;
    ed = edited(setup, s.pkg(), 2, 0);
  }
  w::WriterConfig cfg;
  w::Gate gate;
  cfg.faults.step_gate = gate;
  Harness h(std::move(cfg), 2);
  h.send(w::msg::Open{s.pkg(), 1});
  h.send(w::msg::SyncLogs{});
  gate.give();  // the open runs; the writer then waits at the gate holding the sync
  while (h.sender().queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.send(w::msg::SyncLogs{});
  h.send(w::msg::SyncLogs{});  // the queue is full now
  w::msg::Commit last;
  last.epoch = "e";
  last.document = ed.doc.project;
  last.seq = ed.doc.seq;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.drop();
  });
  h.stop(w::ToWriter(std::move(last)));
  release.join();
  auto c = h.wait<w::rc::Committed>(std::chrono::milliseconds(1000));
  ASSERT_TRUE(c && c->result);
  EXPECT_EQ(c->result->seq, 2u);
}

/// Every file operation of an append, a commit and a log sync, failed once
/// in turn: the package turns read-only with one exact line, and later
/// writes are refused.
TEST(WriterFaults, EveryFileOperationFailingTurnsThePackageReadOnly) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault io";
  auto run = [](const fs::path& path, std::optional<std::size_t> fail_at, std::size_t* count) {
    auto io = qor_package::io::Io::hooked();
    w::WriterConfig cfg;
    cfg.faults.io = io;
    Harness h(std::move(cfg));
    auto ed = edited(h, path, 1, 1);
    auto stamp = h.commit(ed);  // settles the create
    EXPECT_TRUE(stamp && stamp->result);
    h.drain();
    std::size_t n = 0;
    io.set_fault([&n, fail_at](const qor_package::io::Op&) { return fail_at && n++ == *fail_at; });
    io.clear_recorded();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) h.send(w::msg::Append{ed.edit(Logged(tempo(120 + i)))});
    auto c = h.commit(ed);
    h.send(w::msg::Append{ed.edit(Logged(tempo(130)))});
    h.send(w::msg::SyncLogs{});
    (void)h.commit(ed);
    auto after = h.commit(ed);
    const std::string err = testing::internal::GetCapturedStderr();
    if (count) *count = io.recorded().size();
    return std::make_tuple(h.all<w::rc::WriteFailed>(), err, after, c);
  };
  Scratch s;
  std::size_t ops = 0;
  {
    auto [failed, err, after, c] = run(s.pkg("clean.qorproject"), std::nullopt, &ops);
    ASSERT_TRUE(failed.empty()) << failed[0].cause;
    ASSERT_TRUE(after && after->result);
  }
  ASSERT_GT(ops, 5u);
  for (std::size_t k = 0; k < ops; ++k) {
    SCOPED_TRACE(k);
    auto [failed, err, after, c] = run(s.pkg("f" + std::to_string(k) + ".qorproject"), k, nullptr);
    ASSERT_EQ(failed.size(), 1u) << err;
    const std::string line = "qor-core: writer: " + failed[0].op + " failed: " + failed[0].cause +
                             "; the package is read-only from now on\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("read-only from now on"), err.rfind("read-only from now on"));
    ASSERT_TRUE(after && !after->result);
    EXPECT_TRUE(w::fail_text(after->result.error()) == "read-only after a write failure: " + failed[0].cause)
        << w::fail_text(after->result.error()).substr(0, 200);
  }
}

}  // namespace writer_road_test
