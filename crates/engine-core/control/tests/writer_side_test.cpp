// Side writes, commit refusals and their receipts, cancelled arrangement
// jobs, and the session file written beneath the package without following
// a link.
#include <ranges>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor_contract/types.hpp"
#include "qor_engine_core/persistence/goals.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/io.hpp"
#include "writer_fixture.hpp"

namespace writer_side_test {

namespace {

using namespace wtest;
using qor_json::Value;
using qor_model::journal::Logged;

// Builds the side write the tests below send. Bytes make a put holding its own copy of them;
// nullopt makes a deletion. `staged` is the number by which SidesCommitted later names the write,
// so each write in a test gets its own.
w::msg::SideWrite side(std::string name, w::SidePre pre, std::optional<std::string> bytes, std::uint64_t staged) {
  qor_engine_core::side::SideOp op;
  if (bytes) op.v = qor_engine_core::side::SideOp::Put{std::make_shared<const std::string>(*bytes)};
  else op.v = qor_engine_core::side::SideOp::Delete{};
  return w::msg::SideWrite{std::move(name), std::move(pre), std::move(op), staged};
}

TEST(WriterSide, SideWritesCheckTheirPreconditionAndLandWithTheNextCommit) {
  Scratch s;
  Harness h;
  auto opened = h.create(s.pkg(), song());
  ASSERT_TRUE(opened);
  Editor ed;
  ed.doc = opened->document;
  // The expected hash serves three ways: as the receipt of the first put, inside the texts of the
  // two refusals, and as the precondition that lets the deletion through.
  const std::string sha_a = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";  // "a"
  h.send(side("plugin-data/x.json", w::SidePre{w::SidePre::Absent{}}, "a", 1));
  auto r = h.wait<w::rc::SideWritten>();
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ(r->result->value_or(""), sha_a);
  // Absent required, but present.
  h.send(side("plugin-data/x.json", w::SidePre{w::SidePre::Absent{}}, "b", 2));
  r = h.wait<w::rc::SideWritten>();
  // A refusal changes nothing: write 2 carried "b", yet the commit further down still puts "a" on
  // disk.
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().message, "plugin-data/x.json holds Some(\"" + sha_a + "\"), not None");
  // A hash required on a name the side files do not hold.
  h.send(side("notes.md", w::SidePre{w::SidePre::Sha{sha_a}}, "n", 3));
  r = h.wait<w::rc::SideWritten>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().message, "notes.md holds None, not Some(\"" + sha_a + "\")");
  // Any accepts whatever the name holds, nothing included, so the bytes refused a moment ago under
  // a required hash now go through.
  h.send(side("notes.md", w::SidePre{w::SidePre::Any{}}, "n", 4));
  ASSERT_TRUE(h.wait<w::rc::SideWritten>()->result);

  auto c = h.commit(ed);
  ASSERT_TRUE(c && c->result);
  auto sides = h.wait<w::rc::SidesCommitted>();
  ASSERT_TRUE(sides);
  // Of the writes 1 to 4, only those that passed their precondition are listed, in the order they
  // were staged; 2 and 3 were refused and must not show up as landed.
  EXPECT_EQ(sides->staged, (std::vector<std::uint64_t>{1, 4}));
  // The side files belong to the same generation as the document, so both receipts have to name
  // the same one.
  EXPECT_EQ(sides->generation, c->result->generation);
  EXPECT_EQ(slurp(s.pkg() / "plugin-data" / "x.json"), "a");
  // A deletion drops the file from the next commit.
  h.send(side("plugin-data/x.json", w::SidePre{w::SidePre::Sha{sha_a}}, std::nullopt, 5));
  ASSERT_TRUE(h.wait<w::rc::SideWritten>()->result);
  ASSERT_TRUE(h.commit(ed)->result);
  // Closing and opening again makes the side files come from the package on disk, not from what
  // the writer still holds in memory.
  h.send(w::msg::Close{1});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  auto again = h.open(s.pkg());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->side_files.contains("plugin-data/x.json"));
  ASSERT_TRUE(again->side_files.contains("notes.md"));
  EXPECT_EQ(*again->side_files.at("notes.md"), "n");
}

// A refusal concerns the content of one commit, unlike a failed file operation, which ends all
// writing. The test therefore checks both the refusal and that the next commit, with the cause
// gone, lands together with the side write staged before it.
TEST(WriterSide, ARefusedCommitKeepsThePackageWritableAndIsReported) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault commit_lab";
  Scratch s;
  w::WriterConfig cfg;
  // The settings are shared between the test and the writer's thread and change while that thread
  // runs, so they travel with their own mutex and are touched only under it.
  auto lab = std::make_shared<std::pair<std::mutex, w::CommitLab>>();
  cfg.faults.commit_lab = lab;
  Harness h(std::move(cfg));
  auto opened = h.create(s.pkg(), song());
  ASSERT_TRUE(opened);
  Editor ed;
  ed.doc = opened->document;
  h.send(w::msg::Append{ed.edit(Logged(tempo(90)))});
  h.send(side("notes.md", w::SidePre{w::SidePre::Any{}}, "n", 9));
  ASSERT_TRUE(h.wait<w::rc::SideWritten>());
  {
    // The lock ends with this block, before the commit is sent, so the test never waits for a
    // receipt while holding the mutex the writer may need.
    std::lock_guard lk(lab->first);
    lab->second.stale_injected = true;
    lab->second.stale_value = "not-a-blob";
  }
  testing::internal::CaptureStderr();
  // A commit sent without a ticket must be answered without one, which is what tells it apart from
  // a commit somebody waits for by number.
  auto c = h.commit(ed, std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c && !c->result);
  EXPECT_FALSE(c->ticket);
  // The error is a variant. Refused has to be the alternative held here, since the notices take
  // their code and path from it.
  const auto* refused = std::get_if<w::Refused>(&c->result.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "STALE_STATE_NOT_BLOB");
  EXPECT_NE(err.find("qor-core: writer: commit refused (STALE_STATE_NOT_BLOB "), std::string::npos) << err;
  EXPECT_NE(err.find("; the package keeps its last good commit and stays writable\n"), std::string::npos) << err;
  EXPECT_TRUE(h.all<w::rc::WriteFailed>().empty());
  // No SidesCommitted means that side write 9 has not landed; it stays staged and is named by the
  // commit that succeeds below.
  EXPECT_TRUE(h.all<w::rc::SidesCommitted>().empty());
  // An export now would be an older state.
  h.send(w::msg::Export{s.dir() / "out.qorproject", {}, std::nullopt, 1, 2});
  auto x = h.wait<w::rc::Exported>();
  ASSERT_TRUE(x && !x->result);
  EXPECT_EQ(x->result.error().code, "EXPORT_UNCOMMITTED");
  EXPECT_EQ(*x->result.error().details.find("why")->get_string(), "commitRefused");
  EXPECT_TRUE(x->result.error().message.starts_with("the package does not hold the open document (the last commit did not land: "))
      << x->result.error().message;
  // The refusal fields the notices carry.
  EXPECT_EQ(qor_json::compact(w::refusal_fields(Value(qor_json::Object{{"kind", Value("k")}}), *refused)),
            R"({"code":"STALE_STATE_NOT_BLOB","kind":"k","path":)" + qor_json::compact(Value(refused->path)) +
                R"(,"refused":true})");
  {
    // Only the switch is turned back. The bad value stays in place and no longer matters, so the
    // next commit differs from the refused one in nothing else.
    std::lock_guard lk(lab->first);
    lab->second.stale_injected = false;
  }
  // The same document is committed again with no new edit; that it lands shows the refusal did not
  // turn the package read-only.
  c = h.commit(ed);
  ASSERT_TRUE(c && c->result);
  auto sides = h.wait<w::rc::SidesCommitted>();
  ASSERT_TRUE(sides);
  EXPECT_EQ(sides->staged, std::vector<std::uint64_t>{9});
  h.send(w::msg::Export{s.dir() / "out.qorproject", {}, std::nullopt, 1, 3});
  x = h.wait<w::rc::Exported>();
  ASSERT_TRUE(x && x->result) << x->result.error().message;
}

TEST(WriterSide, AnAbandonedArrangementJobLeavesNothingBehind) {
  Scratch s;
  Harness h;
  ASSERT_TRUE(h.create(s.pkg(), song()));
  // The flag is already true when the job is sent, so the writer finds the job given up whenever
  // it reaches it, and the test needs no gate.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  w::ArrJob job;
  job.journal_stored.push_back({"arr-1", std::make_shared<const Value>(qor_json::Object{{"id", Value("arr-1")}}), 0});
  job.cancel = cancel;
  h.send(w::msg::Arrangement{job, 4});
  auto r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().kind, w::ArrFail::Kind::Busy);
  // fs::is_empty throws on a missing path, so this line relies on the folder being there after the
  // create.
  EXPECT_TRUE(fs::is_empty(s.pkg() / "intent-data"));
  EXPECT_TRUE(h.all<w::rc::WriteFailed>().empty());
  // A job on a package that takes no writes stores nothing either.
  h.send(w::msg::Close{1});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  // Without the flag, the closed package is the only reason left to refuse the job; with it, the
  // answer could be Busy again.
  job.cancel.reset();
  h.send(w::msg::Arrangement{job, 5});
  r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().kind, w::ArrFail::Kind::ReadOnly);
  EXPECT_EQ(r->result.error().text, "the package takes no writes");
}

// Both sides claim a job by exchanging its flag to true, and whoever gets false back was first.
// The two halves of the test play out both orders, with the gate deciding who comes first.
TEST(WriterSide, AnArrangementJobIsClaimedOnceByTheWriterOrByTheControlGivingUp) {
  // Without the gate the writer may start the job before the control gives up.
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault arrangement_gate";
  Scratch s;
  w::WriterConfig cfg;
  w::Gate gate;
  cfg.faults.arrangement_gate = gate;
  Harness h(std::move(cfg));
  ASSERT_TRUE(h.create(s.pkg(), song()));
  auto doc = qor_json::parse(R"({"id":"arr1","instances":{},"name":"A","projectId":"p","schema":"qor-arrangement/1","variants":{}})");
  ASSERT_TRUE(doc);
  w::ArrJob add;
  add.add = w::ArrJob::Add{"arr1", std::make_shared<const Value>(*doc)};
  // The control gives up before the writer starts the job: it never runs.
  add.cancel = std::make_shared<std::atomic<bool>>(false);
  // This is a second pointer to the same flag, so the test can give up a job that is already in
  // the queue.
  auto given_up = add.cancel;
  h.send(w::msg::Arrangement{add, 1});
  // False means that the control was first. The writer is still held at the gate, so once let
  // through it must find the flag set and answer Busy.
  EXPECT_FALSE(given_up->exchange(true));
  gate.give();
  auto r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().kind, w::ArrFail::Kind::Busy);
  // The existence check comes first because fs::is_empty throws on a missing folder, and a missing
  // folder is as good a result here as an empty one.
  EXPECT_TRUE(!fs::exists(s.pkg() / "intent-data") || fs::is_empty(s.pkg() / "intent-data"));
  EXPECT_FALSE(fs::exists(s.pkg() / "arrangement" / "arr1"));
  // Started first, the job is the writer's: a late give-up finds it claimed
  // (the control waits for its receipt), and the retry's job lands whole.
  add.cancel = std::make_shared<std::atomic<bool>>(false);
  // The job needs a fresh flag: the earlier one stays true and would have this job refused as
  // well.
  auto claimed = add.cancel;
  h.send(w::msg::Arrangement{add, 2});
  gate.give();
  r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && r->result) << r->result.error().text;
  EXPECT_EQ(r->ticket, 2u);
  EXPECT_TRUE(r->result->added);
  // True means that the writer had set the flag before the control tried, so giving up now comes
  // too late and the receipt must be waited for.
  EXPECT_TRUE(claimed->exchange(true));
}

TEST(WriterSide, ADocumentHeldInMemoryIsJournaledWithItsOpLog) {
  Scratch s;
  Harness h;
  ASSERT_TRUE(h.create(s.pkg(), song()));
  const std::string text = R"({"id":"arr1","instances":{},"name":"A","projectId":"p","schema":"qor-arrangement/1",)"
                           R"("variants":{}})";
  auto stored = qor_json::parse(text);
  ASSERT_TRUE(stored);
  w::ArrJob add;
  add.add = w::ArrJob::Add{"arr1", std::make_shared<const Value>(*stored)};
  h.send(w::msg::Arrangement{add, 1});
  auto r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && r->result);
  // One line goes into the arrangement's log first, so that the job below has an op log to journal
  // beside the document.
  h.send(w::msg::AppendArrangement{"arr1", edit_line(1), 1});

  // The document as the arrangement's editing holds it, renamed since it was stored.
  auto typed = qor_contract::types::decode_as<qor_contract::types::ArrangementDoc>(*stored);
  ASSERT_TRUE(typed);
  typed->name = "B";
  w::ArrJob job;
  job.journal_held.push_back({"arr1", std::make_shared<const qor_contract::types::ArrangementDoc>(*typed), 1});
  h.send(w::msg::Arrangement{job, 2});
  r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && r->result) << r->result.error().text;
  // The journal's paths are relative to the package. The document must carry the name "B", which
  // exists only in the typed copy in memory; "A" would mean that the stored document was taken
  // instead.
  const auto& j = r->result->journals.at("arr1");
  EXPECT_EQ(slurp(s.pkg() / j.doc.str()),
            R"({"id":"arr1","instances":{},"name":"B","projectId":"p","schema":"qor-arrangement/1","variants":{}})");
  ASSERT_TRUE(j.log);
  EXPECT_EQ(slurp(s.pkg() / j.log->str()), slurp(s.pkg() / "arrangement" / "arr1" / "ops.jsonl"));

  // A held entry without its document stores nothing, not even the stored ones before it.
  w::ArrJob bad;
  // The good entry stands in front of the bad one on purpose: a job that stored entries as it met
  // them would leave this one's files behind.
  bad.journal_stored.push_back({"arr1", std::make_shared<const Value>(*stored), 1});
  bad.journal_held.push_back({"arr1", nullptr, 1});
  // The job before has already filled the folder, so the files are counted before and after
  // instead of testing for an empty folder.
  const auto before = std::distance(fs::directory_iterator(s.pkg() / "intent-data"), fs::directory_iterator());
  h.send(w::msg::Arrangement{bad, 3});
  r = h.wait<w::rc::ArrangementDone>();
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().kind, w::ArrFail::Kind::Invalid);
  EXPECT_EQ(r->result.error().text, "the arrangement \"arr1\"'s document: missing");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.pkg() / "intent-data"), fs::directory_iterator()), before);
}

TEST(WriterSide, TheSessionFileStaysInsideThePackage) {
  Scratch s;
  Harness h;
  ASSERT_TRUE(h.create(s.pkg(), song()));
  h.send(w::msg::SaveSession{std::make_shared<const std::string>("{\"schema\":\"qor-session/1\"}\n")});
  // No receipt is awaited for the session save. The queue is carried out in order, so the receipt
  // of the close shows that the save has been dealt with.
  h.send(w::msg::Close{1});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  EXPECT_EQ(slurp(s.pkg() / ".cache" / "session.json"), "{\"schema\":\"qor-session/1\"}\n");
  // The bytes go to a temporary name first, and none of it may remain once the session file is in
  // place.
  EXPECT_FALSE(fs::exists(s.pkg() / ".cache" / ".session.json.tmp"));
  // A linked .cache is not written through.
  fs::remove_all(s.pkg() / ".cache");
  fs::create_directories(s.dir() / "elsewhere");
  fs::create_directory_symlink(s.dir() / "elsewhere", s.pkg() / ".cache");
  ASSERT_TRUE(h.open(s.pkg()));
  // The capture spans from before the save is sent until after Closed has arrived, because the
  // line is written on the writer's thread.
  testing::internal::CaptureStderr();
  h.send(w::msg::SaveSession{std::make_shared<const std::string>("x")});
  h.send(w::msg::Close{2});
  ASSERT_TRUE(h.wait<w::rc::Closed>());
  const std::string err = testing::internal::GetCapturedStderr();
  // Neither the session file nor its temporary may have gone through the link.
  EXPECT_TRUE(fs::is_empty(s.dir() / "elsewhere"));
  EXPECT_NE(err.find("qor-core: writer: session.json: "), std::string::npos) << err;
}

TEST(WriterSide, CacheKeysWithDotsOrEmptyPartsAreRefused) {
  // The key is judged part by part between slashes: "" and "/abs" begin with an empty part, "a/"
  // ends with one and "a//b" has one inside. A part may contain a dot, as in "a.json", but may not
  // be "." or "..".
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {{"p/a.json", true}, {"a", true},     {"", false},     {"/abs", false}, {"a//b", false},
               {"./a", false},     {"a/..", false}, {"a/../b", false}, {"a/", false}};
  for (const auto& c : cases) EXPECT_EQ(w::cache_key_ok(c.key), c.ok) << c.key;
}

}  // namespace

namespace {

using namespace wtest;
using qor_json::Value;

/// Data puts queued together share one sync of their folder and are each
/// answered once durable; when one of them fails to write, the ones before
/// it stand, it turns the package read-only, and the ones after it meet a
/// package that takes no writes, as they would one by one.
TEST(WriterSide, DataPutsQueuedTogetherAreAnsweredAsOneByOne) {
  if (!w::kLabHooks) GTEST_SKIP() << "a build without lab hooks has no writer fault collection_gate";
  namespace io = qor_package::io;
  Scratch s;
  auto ops = io::Io::hooked();
  w::Gate hold;
  w::WriterConfig cfg;
  cfg.faults.io = ops;
  cfg.faults.collection_gate = hold;
  Harness h(std::move(cfg));
  ASSERT_TRUE(h.create(s.pkg(), song()));
  auto value = [](int n) { return std::make_shared<const Value>(qor_json::Object{{"n", Value(n)}}); };
  // A put is stored under the hash of its compact JSON: for n = 1 the text is {"n":1}, the doubled
  // braces being fmt's escape for single ones. This lets the test know each path before the put is
  // answered.
  auto ref = [](int n) { return "data/" + qor_package::hash::sha256(fmt::format("{{\"n\":{}}}", n)) + ".json"; };
  // A collection held at its gate keeps the writer busy while the puts queue behind it.
  auto queued = [&](std::vector<w::msg::PutData> puts) {
    // The writer works on one message at a time, so while the collection waits at its gate the
    // puts gather behind it and are found together afterwards.
    h.send(w::msg::Gc{{}, std::chrono::seconds(0), std::nullopt, 1, {}, nullptr, 0, std::nullopt});
    for (auto& p : puts) h.send(std::move(p));
    ops.clear_recorded();
    hold.give();
    ASSERT_TRUE(h.wait<w::rc::Collected>());
  };
  // An ASSERT returns without a value and cannot be used in a lambda that gives one back, so a
  // missing receipt is noted by EXPECT and replaced by a made-up failure. The ticket check also
  // proves that answers come in the order of the puts.
  auto next = [&](w::Ticket ticket) -> w::DataResult {
    auto r = h.wait<w::rc::DataDone>();
    EXPECT_TRUE(r);
    if (!r) return w::DataFail{w::DataFail::ReadOnly{"no receipt"}};
    EXPECT_EQ(r->ticket, ticket);
    return std::move(r->result);
  };
  auto why = [](const w::DataResult& r) -> std::string {
    const auto* f = std::get_if<w::DataFail>(&r);
    const auto* ro = f ? std::get_if<w::DataFail::ReadOnly>(&f->v) : nullptr;
    return ro ? ro->why : std::string("(not read-only)");
  };

  queued({{value(1), 11}, {value(2), 12}, {value(3), 13}});
  for (int n = 1; n <= 3; ++n) {
    auto r = next(10 + n);
    const auto* done = std::get_if<w::DataDone>(&r);
    ASSERT_TRUE(done) << why(r);
    EXPECT_EQ(done->path, ref(n));
    EXPECT_EQ(slurp(s.pkg() / done->path), fmt::format("{{\"n\":{}}}", n));
  }
  std::size_t folder_syncs = 0, renames_before_last_write = 0;
  bool written = false;
  // The record is read from newest to oldest, so `written` turns true at the last write and any
  // rename met after that happened before it. Three writes followed by three renames count 0;
  // write and rename taken in turn for each put would count 2.
  for (const auto& op : std::views::reverse(ops.recorded())) {
    if (op.kind == io::Op::Kind::Fsync && op.path == s.pkg() / "data") ++folder_syncs;
    if (op.kind == io::Op::Kind::Write && op.path.parent_path() == s.pkg() / "data") written = true;
    if (op.kind == io::Op::Kind::Rename && written) ++renames_before_last_write;
  }
  EXPECT_EQ(folder_syncs, 1u) << "the three puts were not synced together";
  EXPECT_EQ(renames_before_last_write, 0u);

  const std::string failing = qor_package::hash::sha256(R"({"n":5})");
  // The fault looks for the hash within the file name, not for the whole name, so it also hits a
  // temporary name built around it. Only the put of 5 matches; 4 and 6 write under other hashes.
  ops.set_fault([&](const io::Op& op) {
    return op.kind == io::Op::Kind::Write && op.path.filename().string().find(failing) != std::string::npos;
  });
  // One put before the failing one, one after it and one with a null value: each must get the
  // answer it would get if sent alone.
  queued({{value(4), 21}, {value(5), 22}, {value(6), 23}, {std::make_shared<const Value>(), 24}});
  auto first = next(21);
  ASSERT_TRUE(std::holds_alternative<w::DataDone>(first)) << why(first);
  EXPECT_TRUE(fs::exists(s.pkg() / ref(4)));
  EXPECT_TRUE(why(next(22)).starts_with("a write failed: injected fault at Write")) << "the failed put";
  EXPECT_EQ(why(next(23)), "the package takes no writes");
  auto null = next(24);
  const auto* f = std::get_if<w::DataFail>(&null);
  EXPECT_TRUE(f && std::holds_alternative<w::DataFail::Model>(f->v)) << "a null value is refused by the check first";
  EXPECT_FALSE(fs::exists(s.pkg() / ref(6)));
  // Only the put whose write failed reports WriteFailed. Put 23, refused because of it, is
  // answered but makes no second report.
  auto failed = h.all<w::rc::WriteFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].op, "putData");
}

/// The side modules answer through the writer's queue: stored data, cache
/// files and a ledger, each read back.
TEST(WriterSide, SideMessagesReachTheirModulesThroughTheQueue) {
  Scratch s;
  Harness h;
  ASSERT_TRUE(h.create(s.pkg(), song()));
  h.send(w::msg::PutData{std::make_shared<const Value>(qor_json::Object{{"a", Value(1)}}), 11});
  auto put = h.wait<w::rc::DataDone>();
  ASSERT_TRUE(put);
  const auto* done = std::get_if<w::DataDone>(&put->result);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->path.starts_with("data/"));
  h.send(w::msg::ReadData{{done->path}, 12});
  auto read = h.wait<w::rc::DataRead>();
  ASSERT_TRUE(read && read->values.size() == 1 && read->values[0].second);
  EXPECT_EQ(*read->values[0].second, *done->bytes);

  h.send(w::msg::CachePut{"p/k.json", Value(qor_json::Object{{"x", Value(2)}}), 13});
  auto cp = h.wait<w::rc::CachePut>();
  ASSERT_TRUE(cp && cp->result);
  // The answer keeps one place per key asked for, in the same order, and leaves the place of an
  // absent key empty, so the reader can match values to keys by position.
  h.send(w::msg::CacheRead{{"p/k.json", "p/none.json"}, 14});
  auto cr = h.wait<w::rc::CacheRead>();
  ASSERT_TRUE(cr && cr->values.size() == 2);
  ASSERT_TRUE(cr->values[0]);
  EXPECT_EQ(*cr->values[0], R"({"x":2})");
  EXPECT_FALSE(cr->values[1]);
  // The ".." part makes this key invalid, as with "a/../b" in the key test above. The refusal is
  // an answer to this message alone: the ledger still takes a line afterwards.
  h.send(w::msg::CachePut{"../k.json", Value(qor_json::Object{}), 15});
  cp = h.wait<w::rc::CachePut>();
  ASSERT_TRUE(cp && !cp->result);

  h.send(w::msg::LedgerAppend{{w::LedgerLine{qor_engine_core::goals::line(
                                  "user", 5, std::nullopt, Value(qor_json::Object{{"kind", Value("g")}}))}},
                              w::Ledger::Goals, 16});
  auto la = h.wait<w::rc::LedgerDone>();
  ASSERT_TRUE(la && la->result) << la->result.error().message;
  // Appending and reading are both answered by LedgerDone, so the result is a variant, and a read
  // has to hold its Page alternative.
  h.send(w::msg::LedgerRead{w::PageRequest{1, 10, std::nullopt, ""}, w::Ledger::Goals, 17});
  auto lr = h.wait<w::rc::LedgerDone>();
  ASSERT_TRUE(lr && lr->result);
  const auto* page = std::get_if<w::LedgerResult::Page>(&lr->result->v);
  ASSERT_TRUE(page && page->bytes);
  EXPECT_NE(page->bytes->find(R"("kind":"g")"), std::string::npos) << *page->bytes;
  EXPECT_TRUE(h.all<w::rc::WriteFailed>().empty());
}

}  // namespace

}  // namespace writer_side_test
