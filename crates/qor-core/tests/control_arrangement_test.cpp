// Arrangement documents over the wire: created by an intent, edited by op
// batches with undo and redo, read back, kept across a close and a kill.
#include <algorithm>
#include <random>
#include <thread>

#include <fmt/ranges.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace {

// Tests arrangement editing on a live engine: requests built as JSON text go in, and answers,
// events and the stored document are checked. An arrangement has its own head seq, apart from the
// project's seq, and an edit must name the current head as its baseSeq. Small edits are applied at
// once; larger batches run on a worker while later edits of the same arrangement wait their turn.
// Several tests slow the worker or the writer through a lab delay to hold a queue or a commit
// open, and others kill and reopen the engine to see what survived.
std::string pkg_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

// An inserted document carries the id of the project it belongs to, so the helpers read that id
// from the open project first.
std::string project_id(Client& c) {
  return std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
}

// The id appears twice, as the intent's parameter and inside the document, and the two must agree:
// one refusal case below sends a2 with a document called a3.
std::string insert_params(const std::string& id, const std::string& project) {
  return fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"{}","doc":{{"schema":"qor-arrangement/1",)"
                     R"("id":"{}","projectId":"{}","name":"Song","instances":{{}},"variants":{{}}}}}}}})",
                     id, id, project);
}

// One rename at a given base. The name is what tests read back, since it shows which edit the
// document stands at.
std::string rename(const std::string& id, std::uint64_t base, const std::string& name) {
  return fmt::format(R"({{"arrangementId":"{}","baseSeq":{},"source":"edit","label":"Rename",)"
                     R"("ops":[{{"op":"rename_arrangement","arrangementId":"{}","name":"{}"}}]}})",
                     id, base, id, name);
}

Value parsed(std::string_view text) { return qor_json::parse(text).value(); }

/// A rename as a batch of eight ops: past the cost the control thread runs
/// at once, so it runs on the apply worker. The last op names it.
std::string big_rename(const std::string& id, std::uint64_t base, const std::string& name) {
  // For the name Big the ops rename to Big-0, Big-1 and so on up to Big-6, and then to Big. The
  // last op wins, so the document ends with the plain name, while each op still counts towards the
  // batch's cost.
  std::string ops;
  for (int i = 0; i < 8; ++i)
    ops += fmt::format(R"({}{{"op":"rename_arrangement","arrangementId":"{}","name":"{}"}})", i ? "," : "", id,
                       i == 7 ? name : fmt::format("{}-{}", name, i));
  return fmt::format(R"({{"arrangementId":"{}","baseSeq":{},"source":"edit","label":"Rename","ops":[{}]}})", id, base, ops);
}

/// A slow apply worker (lab builds): each step waits this long first.
std::vector<std::pair<std::string, std::string>> slow_worker(int ms) { return {{"QOR_LAB_ARR_JOB_DELAY_MS", std::to_string(ms)}}; }

// This and the next text share their code and errorCode and differ in the part in brackets, so a
// client tells a full arrangement queue from a full worker by the message alone. Both are marked
// retryable.
const std::string kFifoFull =
    R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY_ARR_APPLY"},"message":"The arrangement apply queue is full (the arrangement's FIFO is full); retry"})";
const std::string kWorkerFull =
    R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY_ARR_APPLY"},"message":"The arrangement apply queue is full (the worker's queue is full); retry"})";
// Carries no details and no retryable flag, unlike the queue refusals: sending the request again
// does not help until a project is open.
const std::string kNoProject = R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})";

/// A project with one arrangement "a1" inserted.
std::string new_with_arrangement(Client& c, const fs::path& pkg) {
  // The insert is the new project's first edit, hence seq 1. Its events are dropped before the
  // return, so a test that waits for arrangementChanged cannot pick up a leftover.
  c.ok("project.new", pkg_params(pkg));
  const std::string project = project_id(c);
  Value inserted = c.ok("intent.submit", insert_params("a1", project));
  EXPECT_EQ(at(inserted, "seq"), Value(1)) << text_of(inserted);
  c.take_names();
  return project;
}

/// A new track in the scene: its id (the answer may be the id or carry it).
std::string created_track(Client& c, const std::string& scene, std::string_view name) {
  Value made = c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", scene, name));
  std::string id(made.is_string() ? made.get_string().value_or("") : at(made, "trackId").get_string().value_or(""));
  // Ids are 36 characters long in text form, so the length check catches both a missing id and an
  // answer of an unexpected shape.
  EXPECT_EQ(id.size(), 36u) << text_of(made);
  return id;
}

// A missing name reads as a question mark, which matches none of the expected names.
std::string doc_name(const Value& getdoc) { return std::string(at(at(getdoc, "doc"), "name").get_string().value_or("?")); }

}  // namespace

// Walks one arrangement through edit, undo and redo. History moves forward: the undo does not
// return the head to 0 but adds seq 2 with the inverse op, and the redo adds seq 3. A step that
// changes nothing answers a null seq, keeps the head and sends no event.
TEST(Arrangements, EditUndoRedoAndReadOverTheWire) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "arr.qorproject";
  new_with_arrangement(c, pkg);
  Value snap = c.ok("project.snapshot");
  // Two counters stand side by side: addedSeq 1 is the project's seq at the insert, headSeq 0 is
  // the arrangement's own, which no edit has moved yet.
  EXPECT_EQ(text_of(at(snap, "arrangements")), R"([{"addedSeq":1,"headSeq":0,"id":"a1","name":"Song","readOnly":null}])");

  const std::string renamed = R"([{"arrangementId":"a1","name":"New","op":"rename_arrangement"}])";
  const std::string restored = R"([{"arrangementId":"a1","name":"Song","op":"rename_arrangement"}])";
  struct Step {
    const char* name;
    const char* method;
    std::string params;
    std::string result;  // compact, keys sorted
    std::optional<std::string> event;
  };
  // The steps build on each other and cannot be reordered, since each expected seq and top follows
  // from the step before. The undo without a baseSeq shows that it is optional there. An op on an
  // unknown instance is reported as dropped with its index and reason, and the request still
  // succeeds.
  const Step steps[] = {
      {"an edit", "arrangement.applyOps", rename("a1", 0, "New"),
       R"({"applied":)" + renamed + R"(,"dropped":[],"headSeq":1,"redoTop":null,"seq":1,"undoTop":{"label":"Rename","seq":1}})",
       R"({"arrangementId":"a1","seq":1,"source":"edit"})"},
      {"its undo", "arrangement.undo", R"({"arrangementId":"a1"})",
       R"({"applied":)" + restored + R"(,"dropped":[],"headSeq":2,"keptRemote":0,"redoTop":{"label":"Rename","seq":2},"seq":2,"stepped":true,"undoTop":null})",
       R"({"arrangementId":"a1","seq":2,"source":"undo"})"},
      {"nothing more to undo", "arrangement.undo", R"({"arrangementId":"a1","baseSeq":2})",
       R"({"applied":[],"dropped":[],"headSeq":2,"keptRemote":0,"redoTop":{"label":"Rename","seq":2},"seq":null,"stepped":false,"undoTop":null})",
       std::nullopt},
      {"its redo", "arrangement.redo", R"({"arrangementId":"a1"})",
       R"({"applied":)" + renamed + R"(,"dropped":[],"headSeq":3,"keptRemote":0,"redoTop":null,"seq":3,"stepped":true,"undoTop":{"label":"Rename","seq":3}})",
       R"({"arrangementId":"a1","seq":3,"source":"redo"})"},
      {"an edit whose op is dropped", "arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":3,"source":"edit","ops":[{"op":"delete_instance","arrangementId":"a1","instanceId":"nope"}]})",
       R"({"applied":[],"dropped":[{"detail":"nope","index":0,"op":{"arrangementId":"a1","instanceId":"nope","op":"delete_instance"},"reason":"unknown_instance"}],"headSeq":3,"redoTop":null,"seq":null,"undoTop":{"label":"Rename","seq":3}})",
       std::nullopt},
      {"the document", "arrangement.getDoc", R"({"arrangementId":"a1"})", "", std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Value env = c.call_text(s.method, s.params);
    ASSERT_NE(env.find("result"), nullptr) << text_of(env);
    if (!s.result.empty()) {
      // The expected text is parsed and printed again, so both sides go through the same printer.
      EXPECT_EQ(text_of(at(env, "result")), text_of(parsed(s.result)));
    }
    // An expected event may take up to 5 s. When none is expected the wait is 200 ms, long enough
    // to notice a stray one without slowing each step.
    auto ev = c.event("arrangementChanged", std::chrono::milliseconds(s.event ? 5000 : 200));
    EXPECT_EQ(ev.has_value(), s.event.has_value());
    if (ev && s.event) {
      EXPECT_EQ(text_of(*ev), *s.event);
    }
  }
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "New");
  // Three steps changed the document, the edit, the undo and the redo, so the head is 3; the two
  // without effect left it alone.
  EXPECT_EQ(at(doc, "seq"), Value(3));
  EXPECT_EQ(text_of(at(doc, "undoTop")), R"({"label":"Rename","seq":3})");
  EXPECT_EQ(at(item(at(c.ok("project.snapshot"), "arrangements"), 0), "headSeq"), Value(3));
}

// Each case is refused for one reason while the head stands at 1, so the other parameters of a
// case are kept valid. The texts are compared whole because they carry the pointer and the values
// a client needs to correct its request.
TEST(Arrangements, RefusalsCarryTheirExactTexts) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  // The engine starts with a project of its own, which holds no arrangement.
  EXPECT_EQ(at(at(at(c.call_text("arrangement.applyOps", rename("a1", 0, "x")), "error"), "data"), "errorCode"), Value("NOT_FOUND"));
  const fs::path pkg = core.dir.path / "arr.qorproject";
  // The project id is kept for the last case, whose document must belong to this project so that
  // its mismatched arrangement id is what gets refused.
  const std::string project = new_with_arrangement(c, pkg);
  c.ok("arrangement.applyOps", rename("a1", 0, "New"));
  struct Case {
    const char* name;
    const char* method;
    std::string params;
    std::string error;
  };
  // In the case with create_arrangement the first op is a valid rename to y. The second op, at
  // /ops/1, sinks the whole batch, and the document read at the end still says New. The too-large
  // number is 2^53 = 9007199254740992, one beyond the limit. Its raw string needs the delimiter x
  // because the message itself holds a closing bracket followed by a quote.
  const Case cases[] = {
      {"a stale base", "arrangement.applyOps", rename("a1", 0, "x"),
       R"({"code":-32603,"data":{"details":{"seq":1},"errorCode":"SEQ_MISMATCH"},"message":"baseSeq 0 is not the arrangement's head seq 1"})"},
      {"an undo at a stale base", "arrangement.undo", R"({"arrangementId":"a1","baseSeq":7})",
       R"({"code":-32603,"data":{"details":{"reason":"arrangement","seq":1},"errorCode":"SEQ_MISMATCH"},"message":"baseSeq 7 is not the arrangement's head seq 1"})"},
      {"no arrangement id", "arrangement.applyOps", R"({"baseSeq":1,"source":"edit","ops":[]})",
       R"({"code":-32602,"data":{"details":{"pointer":"/arrangementId","why":"a string is required"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /arrangementId: a string is required"})"},
      {"an unknown arrangement", "arrangement.getDoc", R"({"arrangementId":"zz"})",
       R"({"code":-32603,"data":{"details":{"id":"zz","kind":"arrangement"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"zz\",\"kind\":\"arrangement\"}"})"},
      {"an op that creates an arrangement", "arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":1,"source":"edit","ops":[{"op":"rename_arrangement","arrangementId":"a1","name":"y"},{"op":"create_arrangement","arrangementId":"a2"}]})",
       R"({"code":-32602,"data":{"details":{"pointer":"/ops/1/op","why":"create_arrangement is not an arrangement.applyOps op: an arrangement is added and removed by the arrangement.insert / arrangement.remove intents"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /ops/1/op: create_arrangement is not an arrangement.applyOps op: an arrangement is added and removed by the arrangement.insert / arrangement.remove intents"})"},
      {"an op kind of a newer contract", "arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":1,"source":"edit","ops":[{"op":"warp_time"}]})",
       R"({"code":-32603,"data":{"details":{"opKind":"warp_time","pinned":"0.14.0"},"errorCode":"UPDATE_REQUIRED"},"message":"op kind warp_time is newer than the pinned contract 0.14.0: update required"})"},
      {"a number a client cannot hold", "arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":1,"source":"edit","ops":[{"op":"set_pickup_bars","arrangementId":"a1","pickupBars":9007199254740992}]})",
       R"x({"code":-32602,"data":{"details":{"pointer":"/ops/0/pickupBars","why":"a number beyond ±(2^53 − 1) (ADR 0002 A2 would refuse the document)"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /ops/0/pickupBars: a number beyond ±(2^53 − 1) (ADR 0002 A2 would refuse the document)"})x"},
      {"a bad batch id", "arrangement.applyOps",
       R"({"arrangementId":"a1","baseSeq":1,"source":"edit","batchId":"a b","ops":[]})",
       R"({"code":-32602,"data":{"details":{"pointer":"/batchId","why":"1-64 bytes of [A-Za-z0-9._:-]"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /batchId: 1-64 bytes of [A-Za-z0-9._:-]"})"},
      {"firstBaseSeq without a batch id", "arrangement.undo", R"({"arrangementId":"a1","firstBaseSeq":1})",
       R"({"code":-32602,"data":{"details":{"pointer":"/firstBaseSeq","why":"only with batchId"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /firstBaseSeq: only with batchId"})"},
      {"an insert of a document with another id", "intent.submit",
       fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a2","doc":{{"schema":"qor-arrangement/1","id":"a3","projectId":"{}","name":"x","instances":{{}},"variants":{{}}}}}}}})", project),
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Value env = c.call_text(k.method, k.params);
    ASSERT_NE(env.find("error"), nullptr) << text_of(env);
    // An empty expected text means that the case must fail but its wording is not checked, as for
    // the insert with another id.
    if (!k.error.empty()) {
      EXPECT_EQ(error_of(env), k.error);
    }
  }
  // Nothing refused reached the document.
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "New");
  EXPECT_EQ(at(doc, "seq"), Value(1));
}

// A client that lost an answer may send the batch again under the same batchId. The retry names
// the current head 1 as its base and the first attempt's 0 as firstBaseSeq. Base 1 alone would be
// a valid new edit, so it is the batchId that stops a second rename from becoming seq 2.
TEST(Arrangements, ABatchIdRetryIsAnsweredAsLogged) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  const std::string first = R"({"arrangementId":"a1","baseSeq":0,"source":"edit","batchId":"b-1","ops":[{"op":"rename_arrangement","arrangementId":"a1","name":"One"}]})";
  Value a = c.ok("arrangement.applyOps", first);
  EXPECT_EQ(at(a, "seq"), Value(1));
  const std::string retry = R"({"arrangementId":"a1","baseSeq":1,"firstBaseSeq":0,"source":"edit","batchId":"b-1","ops":[{"op":"rename_arrangement","arrangementId":"a1","name":"One"}]})";
  Value again = c.ok("arrangement.applyOps", retry);
  EXPECT_EQ(at(again, "replayed"), Value(true)) << text_of(again);
  EXPECT_EQ(at(again, "seq"), Value(1));
  EXPECT_EQ(at(again, "currentHeadSeq"), Value(1));
  // Same batchId with another name in the op. Answering it as a replay would hide that Two was not
  // applied, so it is refused.
  const std::string other = R"({"arrangementId":"a1","baseSeq":1,"firstBaseSeq":0,"source":"edit","batchId":"b-1","ops":[{"op":"rename_arrangement","arrangementId":"a1","name":"Two"}]})";
  EXPECT_EQ(at(at(at(c.call_text("arrangement.applyOps", other), "error"), "data"), "errorCode"), Value("BATCH_ID_REUSED"));
  EXPECT_EQ(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "seq"), Value(1));
}

// The expected numbers: three renames give seq 1 to 3, the undo gives 4 and returns the name to
// Two, and the rename to Four after the save gives 5. The reopened project must show 5, which the
// saved state alone could not.
TEST(Arrangements, SavedClosedAndOpenedAgainTheDocumentAndHeadStand) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "arr.qorproject";
  new_with_arrangement(c, pkg);
  std::uint64_t head = 0;
  // Each answer's seq becomes the next request's base.
  for (const char* n : {"One", "Two", "Three"}) head = at(c.ok("arrangement.applyOps", rename("a1", head, n)), "seq").get_u64().value_or(0);
  c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
  const std::string before = text_of(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"));
  EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
  c.ok("arrangement.applyOps", rename("a1", 4, "Four"));  // after the save: only in the log
  const std::string after = text_of(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"));
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  c.ok("project.open", pkg_params(pkg));
  EXPECT_EQ(text_of(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})")), after);
  // Guards the comparison above: if the edit after the save had changed nothing, reading back the
  // older saved state would pass unnoticed.
  EXPECT_NE(before, after);
  // The history came back too: the undo undoes the last edit.
  Value undone = c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":5})");
  EXPECT_EQ(at(undone, "seq"), Value(6)) << text_of(undone);
  EXPECT_EQ(doc_name(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})")), "Two");
}

TEST(Arrangements, AnOpLogLineTheWriterWouldNotWriteMakesTheArrangementReadOnly) {
  // Declared outside the engine's block, so the package outlives the first engine and can be
  // opened by the second.
  TempDir songs;
  const fs::path pkg = songs.path / "arr.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    new_with_arrangement(c, pkg);
    c.ok("arrangement.applyOps", rename("a1", 0, "One"));
    // The project is closed and the engine stopped before the file is touched, so nothing else
    // writes to the log while the test appends to it.
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  }
  // A line past the committed head, valid JSON but not in the package's canon.
  std::ofstream(pkg / "arrangement" / "a1" / "ops.jsonl", std::ios::app)
      << R"({"applied": [{"arrangementId":"a1","name":"Two","op":"rename_arrangement"}],"inverse":[],"seq":2,"source":"edit","stack":null})"
      << "\n";
  // The appended line is valid JSON with the right next seq, 2, but has a space after the first
  // colon. That is enough to make the log unacceptable; the arrangement still opens, with the
  // reason given in readOnly.
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.open", pkg_params(pkg));
  const Value arr = at(c.ok("project.snapshot"), "arrangements").as_array().at(0);
  const std::string why(at(arr, "readOnly").get_string().value_or(""));
  EXPECT_TRUE(why.starts_with("its ops.jsonl was refused: PROJECT_INVALID")) << why;
  EXPECT_NE(why.find("the line of seq 2: the line is not in the package's compact canon"), std::string::npos) << why;
  // The stored document is still read, without tops; edits are refused.
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "One");
  EXPECT_EQ(at(doc, "undoTop"), Value());
  EXPECT_EQ(at(at(at(c.call_text("arrangement.applyOps", rename("a1", 2, "x")), "error"), "data"), "errorCode"), Value("READ_ONLY"));
}

// The removal and its undo count on the project's seq: insert 1, removal 2, undo 3. The rename in
// between is missing from that count because it moved the arrangement's own head, which comes back
// as 1 and carries on to 2 with the last edit.
TEST(Arrangements, RemovedByAnIntentAndBroughtBackByItsUndo) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  c.ok("arrangement.applyOps", rename("a1", 0, "Kept"));
  Value removed = c.ok("intent.submit", R"({"command":"arrangement.remove","params":{"arrangementId":"a1"}})");
  EXPECT_EQ(at(removed, "seq"), Value(2)) << text_of(removed);
  EXPECT_EQ(at(at(at(c.call_text("arrangement.getDoc", R"({"arrangementId":"a1"})"), "error"), "data"), "errorCode"), Value("NOT_FOUND"));
  Value back = c.ok("intent.undo");
  EXPECT_EQ(at(back, "seq"), Value(3)) << text_of(back);
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "Kept");
  EXPECT_EQ(at(doc, "seq"), Value(1));
  // Its history came back with it.
  EXPECT_EQ(text_of(at(doc, "undoTop")), R"({"label":"Rename","seq":1})");
  EXPECT_EQ(at(c.ok("arrangement.applyOps", rename("a1", 1, "Again")), "seq"), Value(2));
}

// Kills the engine in five rounds over the same package and checks what the next open finds. The
// head may lie anywhere from the last saved edit to the last answered one. Edit number k names the
// document n followed by k, so the name must match the head whichever it is; a mismatch would mean
// a lost or doubled edit in the middle.
TEST(Arrangements, KilledMidStreamTheOpenFindsEveryCommittedEditAndReplaysTheRest) {
  TempDir songs;
  const fs::path pkg = songs.path / "arr.qorproject";
  // The seed is fixed, so each run of the test makes the same number of edits and saves at the
  // same places.
  std::mt19937 rng(20261217);
  // answered counts the edits the engine has confirmed, committed those that a successful save
  // covered. Together they bound the head after a kill.
  std::uint64_t answered = 0, committed = 0;
  for (int round = 0; round < 5; ++round) {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    if (round == 0) {
      new_with_arrangement(c, pkg);
    } else {
      Value opened = c.ok("project.open", pkg_params(pkg));
      ASSERT_EQ(at(opened, "success"), Value(true)) << "round " << round << ": " << text_of(opened);
      Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
      const std::uint64_t head = at(doc, "seq").get_u64().value_or(0);
      // What a commit covered is there; lines written after it are applied
      // again; an answered edit still queued for the writer may be gone.
      EXPECT_GE(head, committed) << "round " << round;
      EXPECT_LE(head, answered) << "round " << round;
      EXPECT_EQ(doc_name(doc), head == 0 ? "Song" : fmt::format("n{}", head)) << "round " << round;
      EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value()) << "round " << round;
      // Edits beyond the head are gone, so counting goes on from the head found. Otherwise the
      // next base would be refused as stale.
      answered = head;
    }
    // Between 5 and 24 edits. save_at is below that count, so each round makes exactly one save,
    // possibly with unsaved edits behind it.
    const int edits = 5 + static_cast<int>(rng() % 20);
    const int save_at = static_cast<int>(rng() % edits);
    for (int i = 0; i < edits; ++i) {
      // Every third edit is a batch the worker runs.
      const auto params = i % 3 == 2 ? big_rename("a1", answered, fmt::format("n{}", answered + 1))
                                     : rename("a1", answered, fmt::format("n{}", answered + 1));
      Value r = c.ok("arrangement.applyOps", params);
      ASSERT_EQ(at(r, "seq"), Value(answered + 1)) << "round " << round << ": " << text_of(r);
      ++answered;
      if (i == save_at) {
        ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
        // A successful save is a promise: the open in the next round may not find a lower head
        // than this.
        committed = answered;
      }
    }
    core.engine().signal(SIGKILL);
    // Waits until the killed process is really gone, because the next round starts another engine
    // on the same package.
    core.engine().wait();
  }
}

TEST(Arrangements, OneTheOpenBringsBackFromTheJournalWaitsForTheCommitThatListsIt) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_WRITER_DELAY_MS");
  // A machine that stalls past the writer's delay between the journal line and the kill lets the
  // listing commit land, and then there is nothing to bring back: such a round is played again.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    TempDir songs;
    const fs::path pkg = songs.path / "arr.qorproject";
    {
      // The insert is journaled; the commit that would list it waits behind the slow writer when
      // the engine dies.
      Core core({}, {{"QOR_LAB_WRITER_DELAY_MS", "500"}});
      ASSERT_TRUE(core.started);
      Client c(core.port());
      new_with_arrangement(c, pkg);
      // Looks for the insert in the intents.jsonl files below the package. With the error code
      // passed in, a folder that does not exist yet gives an empty walk instead of an exception,
      // and the poll just tries again.
      const auto journaled = [&] {
        std::error_code ec;
        for (const auto& f : fs::recursive_directory_iterator(pkg, ec))
          if (f.path().filename() == "intents.jsonl") {
            std::ifstream in(f.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("arrangement.insert") != std::string::npos) return true;
          }
        return false;
      };
      // The kill follows as soon as the journal line is seen, to fall within the 500 ms by which
      // the writer holds back the commit.
      ASSERT_TRUE(eventually(journaled));
      core.engine().signal(SIGKILL);
      core.engine().wait();
    }
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    ASSERT_EQ(at(c.ok("project.open", pkg_params(pkg)), "success"), Value(true));
    const auto arrangements = at(c.ok("project.snapshot"), "arrangements");
    ASSERT_EQ(arrangements.as_array().size(), 1u) << text_of(arrangements);
    // An addedSeq of 0 means that the listing commit had landed before the kill. The arrangement
    // then did not come back from the journal, so the round says nothing and is repeated.
    if (at(item(arrangements, 0), "addedSeq") == Value(0)) continue;
    EXPECT_EQ(
        error_of(c.call_text("arrangement.applyOps", rename("a1", 0, "New"))),
        R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"WRITER_BUSY"},"message":"The arrangement \"a1\" was just restored or added and the commit that lists its log is not yet sent (ADR 0008 R2); retry"})");
    // The save sends that commit; the edit is served after it.
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    // The refused rename used base 0 and left nothing behind, so the same request with the same
    // base gets seq 1 after the save.
    EXPECT_EQ(at(c.ok("arrangement.applyOps", rename("a1", 0, "New")), "seq"), Value(1));
    // One round that hit the window is enough; the failure below is reached when none of the five
    // did.
    return;
  }
  FAIL() << "the listing commit landed before the kill in each of 5 rounds";
}

// Covers the exchange with a remote copy: syncPending lists the batches after the acknowledged
// cursor, and syncAck moves that cursor. Acknowledging 1 of 2 leaves one batch pending, and the
// draft id, the etag and the link are kept with the cursor.
TEST(Arrangements, SyncListsLocalBatchesAndKeepsTheAcknowledgedCursor) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "arr.qorproject";
  new_with_arrangement(c, pkg);
  c.ok("arrangement.applyOps", rename("a1", 0, "One"));
  c.ok("arrangement.applyOps", rename("a1", 1, "Two"));
  // The link before any acknowledgement: its members are present but null, so a client need not
  // test for missing keys.
  const std::string nulls = R"({"bundleId":null,"contractVersion":null,"masterDraftId":null,"remoteArrangementId":null,"state":null})";
  // The answer keeps its own member order.
  Value first = c.call_text("arrangement.syncPending", R"({"arrangementId":"a1"})");
  ASSERT_NE(first.find("result"), nullptr) << text_of(first);
  const Value& r = at(first, "result");
  EXPECT_EQ(at(r, "cursor"), Value(0));
  EXPECT_EQ(at(r, "ackedCursor"), Value(0));
  EXPECT_EQ(text_of(at(r, "link")), nulls);
  EXPECT_EQ(at(r, "complete"), Value(true));
  EXPECT_EQ(at(r, "headSeq"), Value(2));
  ASSERT_EQ(at(r, "batches").as_array().size(), 2u);
  EXPECT_EQ(text_of(item(at(r, "batches"), 1)),
            R"({"ops":[{"arrangementId":"a1","name":"Two","op":"rename_arrangement"}],"seq":2,"source":"edit"})");

  // Only bundleId is given, so the other link members stay null in the answer.
  Value acked = c.ok("arrangement.syncAck", R"({"arrangementId":"a1","cursor":1,"draftId":"d1","bundleId":"b","projectEtag":"e1"})");
  EXPECT_EQ(text_of(acked),
            R"({"ackedCursor":1,"arrangementId":"a1","link":{"bundleId":"b","contractVersion":null,"masterDraftId":null,"remoteArrangementId":null,"state":null},"projectEtag":"e1","syncedDraftId":"d1"})");
  // A stale acknowledgement changes nothing.
  EXPECT_EQ(at(c.ok("arrangement.syncAck", R"({"arrangementId":"a1","cursor":0,"draftId":"d0"})"), "syncedDraftId"), Value("d1"));
  // Cursor 3 is past the head 2: it would acknowledge a batch that does not exist and hide the
  // next real edit from the remote side.
  EXPECT_EQ(error_of(c.call_text("arrangement.syncAck", R"({"arrangementId":"a1","cursor":3,"draftId":"d"})")),
            R"({"code":-32602,"data":{"details":{"headSeq":2,"pointer":"/cursor","why":"past the arrangement's head"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /cursor: past the arrangement's head"})");
  EXPECT_EQ(at(at(at(c.call_text("arrangement.syncAck", R"({"arrangementId":"a1","cursor":1,"draftId":""})"), "error"), "data"), "details"),
            parsed(R"({"pointer":"/draftId","why":"a non-empty string of at most 256 bytes is required"})"));
  Value later = c.ok("arrangement.syncPending", R"({"arrangementId":"a1"})");
  // Without a cursor in the request the list starts at the acknowledged one, so batch 1 is gone
  // and seq 2 remains.
  EXPECT_EQ(at(later, "cursor"), Value(1));
  ASSERT_EQ(at(later, "batches").as_array().size(), 1u);
  EXPECT_EQ(at(item(at(later, "batches"), 0), "seq"), Value(2));
  // Kept in the package's cache across a close and an open.
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  c.ok("project.open", pkg_params(pkg));
  Value reopened = c.ok("arrangement.syncPending", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(reopened, "ackedCursor"), Value(1)) << text_of(reopened);
  EXPECT_EQ(at(reopened, "syncedDraftId"), Value("d1"));
  EXPECT_EQ(at(reopened, "projectEtag"), Value("e1"));
}

// Order is kept within one arrangement even when its edits take different paths. The small rename
// is cheap enough to run at once, but it names base 1, a head that exists after the batch commits,
// so it must be held behind the batch.
TEST(ArrangementQueues, AStepPastTheInlineCostRunsOnTheWorkerAndTheHeldOnesFollowInOrder) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  Core core({}, slow_worker(300));
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  // Read together: the batch goes to the worker, the edit behind it waits,
  // and the read meanwhile sees the document before either.
  auto got = c.pipeline({{"arrangement.applyOps", big_rename("a1", 0, "Big")},
                         {"arrangement.applyOps", rename("a1", 1, "Small")},
                         {"arrangement.getDoc", R"({"arrangementId":"a1"})"}});
  ASSERT_EQ(got.size(), 3u);
  // The answers are listed by request, not by arrival: the read was sent last, yet it saw seq 0
  // because reads do not wait for the worker.
  EXPECT_EQ(at(at(got[2], "result"), "seq"), Value(0)) << text_of(got[2]);
  EXPECT_EQ(doc_name(at(got[2], "result")), "Song");
  const Value& big = at(got[0], "result");
  EXPECT_EQ(at(big, "seq"), Value(1)) << text_of(got[0]);
  // Eight applied ops, one seq and one undo step: the batch is the unit of history, whatever its
  // size.
  EXPECT_EQ(at(big, "applied").as_array().size(), 8u);
  EXPECT_EQ(text_of(at(big, "undoTop")), R"({"label":"Rename","seq":1})");
  EXPECT_EQ(at(at(got[1], "result"), "seq"), Value(2)) << text_of(got[1]);
  // The two events must come in the order of the commits, which lets a client follow the head
  // without sorting.
  for (std::uint64_t seq : {1, 2}) {
    auto ev = c.event("arrangementChanged");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(text_of(*ev), fmt::format(R"({{"arrangementId":"a1","seq":{},"source":"edit"}})", seq));
  }
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "Small");
  EXPECT_EQ(at(doc, "seq"), Value(2));
  // The worker's step is undone as one batch, at once.
  Value undone = c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(undone, "seq"), Value(3)) << text_of(undone);
  // The undo reverses the latest edit, the rename to Small, so the name falls back to Big, the one
  // the batch left behind.
  EXPECT_EQ(doc_name(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})")), "Big");
}

// A step on the worker starts from the catalogue as it was then. At the commit the rows are
// compared again: a tempo change leaves them as they were and the step counts as seq 1, while a
// renamed scene changes its row and the step is refused with the reason catalog.
TEST(ArrangementQueues, AStepIsRefusedWhenACatalogueRowChangesUnderIt) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  Core core({}, slow_worker(600));
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  // The scene must exist before the steps start, so that the rename later changes a row the
  // running step already knows.
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  ASSERT_EQ(scene.size(), 36u);
  // An edit while the step runs that leaves every row as it was: the step commits.
  auto kept = c.pipeline({{"arrangement.applyOps", big_rename("a1", 0, "One")},
                          {"intent.submit", R"({"command":"project.setTempo","params":{"bpm":100}})"}});
  EXPECT_EQ(at(at(kept[0], "result"), "seq"), Value(1)) << text_of(kept[0]);
  // A scene renamed meanwhile changes its row: the step is refused and nothing applied.
  auto refused = c.pipeline({{"arrangement.applyOps", big_rename("a1", 1, "Two")},
                             {"scene.rename", fmt::format(R"({{"sceneId":"{}","newName":"B"}})", scene)}});
  // The error names seq 1, which is still the head, so a client can see that the catalogue and not
  // its base was the cause. The name stays One.
  EXPECT_EQ(error_of(refused[0]),
            R"({"code":-32603,"data":{"details":{"reason":"catalog","seq":1},"errorCode":"SEQ_MISMATCH"},)"
            R"("message":"the scene catalog changed while the step ran"})");
  EXPECT_EQ(doc_name(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})")), "One");
}

// Two limits are reached in turn: the queue of one arrangement, then the number of jobs on the
// worker. The delay of 800 ms keeps the first job running while the pipelined requests behind it
// arrive.
TEST(ArrangementQueues, AFullFifoAndAFullWorkerAreRetryableRefusals) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  Core core({}, slow_worker(800));
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string project = new_with_arrangement(c, core.dir.path / "arr.qorproject");
  for (const char* id : {"a2", "a3", "a4"}) c.ok("intent.submit", insert_params(id, project));
  // One on the worker, eight held, the ninth refused; another arrangement's edit is not held.
  std::vector<std::pair<std::string, std::string>> calls{{"arrangement.applyOps", big_rename("a1", 0, "n1")}};
  // Bases 1 to 9 each fit the head left by the edit before. The first eight fill the queue, so the
  // ninth, with base 9 and the name n10, is refused for lack of room and not for its base.
  for (std::uint64_t i = 1; i <= 9; ++i) calls.emplace_back("arrangement.applyOps", rename("a1", i, fmt::format("n{}", i + 1)));
  calls.emplace_back("arrangement.applyOps", rename("a2", 0, "free"));
  auto got = c.pipeline(calls);
  // Index 0 is the batch and 1 to 8 are the held edits, so index i ends at seq i + 1 and the last
  // name applied is n9.
  for (std::uint64_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(at(got[i], "result"), "seq"), Value(i + 1)) << text_of(got[i]);
  }
  EXPECT_EQ(error_of(got[9]), kFifoFull);
  // The edit of a2 came behind the full queue of a1 and still got through: the queue belongs to
  // one arrangement.
  EXPECT_EQ(at(at(got[10], "result"), "seq"), Value(1)) << text_of(got[10]);
  EXPECT_EQ(doc_name(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})")), "n9");
  // Three jobs on the worker at most: a fourth arrangement's step is refused.
  auto jobs = c.pipeline({{"arrangement.applyOps", big_rename("a1", 9, "w")},
                          {"arrangement.applyOps", big_rename("a2", 1, "w")},
                          {"arrangement.applyOps", big_rename("a3", 0, "w")},
                          {"arrangement.applyOps", big_rename("a4", 0, "w")}});
  // The bases 9, 1, 0 and 0 are the four current heads, so the refusal of the last one can come
  // from the full worker alone. Its head stays at 0 afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_NE(jobs[i].find("result"), nullptr) << i << " " << text_of(jobs[i]);
  EXPECT_EQ(error_of(jobs[3]), kWorkerFull);
  EXPECT_EQ(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a4"})"), "seq"), Value(0));
}

// Closing the project while a step is on the worker must settle both waiting requests, the running
// one and the held one, without applying either.
TEST(ArrangementQueues, RequestsOfAClosedProjectAreAnsweredNoProjectAndNeverRun) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  Core core({}, slow_worker(500));
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "arr.qorproject";
  new_with_arrangement(c, pkg);
  auto got = c.pipeline({{"arrangement.applyOps", big_rename("a1", 0, "Gone")},
                         {"arrangement.applyOps", rename("a1", 1, "Gone too")},
                         {"project.close", "{}"}});
  // A result that arrives after the close has no document to go into, so the running batch gets
  // the same answer as the edit that was waiting.
  EXPECT_EQ(error_of(got[0]), kNoProject);
  EXPECT_EQ(error_of(got[1]), kNoProject);
  EXPECT_EQ(at(at(got[2], "result"), "success"), Value(true)) << text_of(got[2]);
  // Opening the package again shows that neither name reached the disk: still Song, at seq 0.
  c.ok("project.open", pkg_params(pkg));
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "Song");
  EXPECT_EQ(at(doc, "seq"), Value(0));
}

// With a delay of 9 s both deadlines pass. The held edit is refused for waiting too long and was
// not run; the batch did finish its work, but too late to commit. Both are retryable, and the head
// at 0 with no event proves that nothing was applied.
TEST(ArrangementQueues, TheWaitAndCommitDeadlinesRefuseWithoutApplying) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  // The step takes longer than a request may wait and than it may commit.
  Core core({}, slow_worker(9000));
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  auto got = c.pipeline({{"arrangement.applyOps", big_rename("a1", 0, "Late")},
                         {"arrangement.applyOps", rename("a1", 1, "Held")}});
  EXPECT_EQ(error_of(got[1]),
            R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY_ARR_APPLY"},"message":"The arrangement apply queue is full (the request waited past its deadline; it was not run); retry"})");
  EXPECT_EQ(error_of(got[0]),
            R"({"code":-32603,"data":{"details":{"retryable":true},"errorCode":"ENGINE_BUSY_ARR_APPLY"},"message":"The arrangement apply queue is full (the step finished past its commit deadline; nothing was applied); retry"})");
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(doc, "seq"), Value(0));
  EXPECT_FALSE(c.event("arrangementChanged", std::chrono::milliseconds(100)).has_value());
}

// A stop must not wait for a step that takes 6 s. The engine gives the worker 2 s, says so once on
// its error output and still exits with 0. The answered edit is there after the reopen; the
// unfinished batch is not.
TEST(ArrangementQueues, AStopWhileTheWorkerRunsKeepsEveryAnsweredEdit) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS");
  TempDir songs;
  const fs::path pkg = songs.path / "arr.qorproject";
  {
    Core core({}, slow_worker(6000));
    ASSERT_TRUE(core.started);
    Client c(core.port());
    new_with_arrangement(c, pkg);
    c.ok("arrangement.applyOps", rename("a1", 0, "Kept"));
    // Sent without waiting for its answer, since the stop comes before the step is done.
    c.post("arrangement.applyOps", parsed(big_rename("a1", 1, "Unfinished")));
    // The answer to this read shows that the engine is already past the batch sent before it on
    // the same connection, so the stop finds a step under way.
    ASSERT_TRUE(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})").is_object());
    EXPECT_EQ(core.stop(), 0);
    const auto err = core.engine().err_lines();
    EXPECT_EQ(std::count(err.begin(), err.end(), "qor-core: qor-arr-apply did not finish its step within 2s; stopping without it"), 1)
        << fmt::format("{}", fmt::join(err, "\n"));
  }
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.open", pkg_params(pkg));
  Value doc = c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  EXPECT_EQ(doc_name(doc), "Kept");
  EXPECT_EQ(at(doc, "seq"), Value(1));
}

// A scene may not go while a stored variant plays it. Right after the edit the refusal may still
// lack the variant's name, so the test asks for the right errorCode on each try and for the full
// text within 30 s.
TEST(ArrangementReferences, ASceneOrTrackAnArrangementUsesIsNotRemoved) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  // Two scenes, one used and one spare, so that the last check can tell protection by reference
  // from a deletion that fails in general.
  const std::string scene(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  const std::string spare(c.ok("scene.create", R"({"name":"Spare"})").get_string().value_or(""));
  const std::string track = created_track(c, scene, "Kick");
  ASSERT_EQ(track.size(), 36u);
  Value put = c.ok("arrangement.applyOps",
                   fmt::format(R"({{"arrangementId":"a1","baseSeq":0,"source":"edit","ops":[{{"op":"put_variant","variant":)"
                               R"({{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"on","layers":{{"{}":{{}}}}}}}}]}})",
                               scene, track));
  ASSERT_EQ(at(put, "seq"), Value(1)) << text_of(put);
  // The batch's own references protect the scene at once; the index the
  // worker derives from the whole document names the variant soon after.
  const std::string scene_in_use = fmt::format(
      R"({{"code":-32603,"data":{{"details":{{"instances":[],"sceneId":"{0}","variants":["v1"]}},"errorCode":"SCENE_IN_USE"}},)"
      R"("message":"SCENE_IN_USE {{\"instances\":[],\"sceneId\":\"{0}\",\"variants\":[\"v1\"]}}"}})",
      scene);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each pass really tries to delete the scene. The assertion inside ends the test as soon as one
  // try succeeds, so a gap between the two protections would be caught here.
  while (got != scene_in_use && std::chrono::steady_clock::now() < until) {
    Value env = c.call_text("scene.delete", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_NE(env.find("error"), nullptr) << text_of(env);
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("SCENE_IN_USE"));
    got = error_of(env);
    if (got != scene_in_use) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, scene_in_use);
  // A scene no arrangement names goes.
  EXPECT_NE(c.call_text("scene.delete", fmt::format(R"({{"sceneId":"{}"}})", spare)).find("result"), nullptr);
}

// The same protection for tracks, reached through the layers of a variant. One track has a gain in
// its layer and is protected; the spare one is listed with an empty layer, which is dropped on
// storing, and may be deleted.
TEST(ArrangementReferences, ATrackAVariantLayerNamesIsNotDeleted) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  new_with_arrangement(c, core.dir.path / "arr.qorproject");
  const std::string scene(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  const std::string track = created_track(c, scene, "Kick");
  const std::string spare = created_track(c, scene, "Spare");
  ASSERT_EQ(track.size(), 36u);
  // A lane with nothing in it is dropped when the variant is stored: the
  // spare track's empty layer names nothing.
  Value put = c.ok("arrangement.applyOps",
                   fmt::format(R"({{"arrangementId":"a1","baseSeq":0,"source":"edit","ops":[{{"op":"put_variant","variant":)"
                               R"({{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"on","layers":{{"{}":{{"gainDb":-3}},"{}":{{}}}}}}}}]}})",
                               scene, track, spare));
  ASSERT_EQ(at(put, "seq"), Value(1)) << text_of(put);
  // Confirms the premise of the last check: of the two layers sent, the one with gainDb -3 is
  // stored and the spare track's is not.
  const std::string layers = text_of(at(at(at(at(c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"), "doc"), "variants"), "v1"), "layers"));
  EXPECT_EQ(layers, fmt::format(R"({{"{}":{{"gainDb":-3}}}})", track));
  const std::string track_in_use = fmt::format(
      R"({{"code":-32603,"data":{{"details":{{"layers":[{{"trackId":"{0}","variantId":"v1"}}]}},"errorCode":"TRACK_IN_USE"}},)"
      R"("message":"TRACK_IN_USE {{\"layers\":[{{\"trackId\":\"{0}\",\"variantId\":\"v1\"}}]}}"}})",
      track);
  // Refused on every try: at once by the batch's own references, then by
  // the worker's index of the whole document, which names the variant.
  auto try_delete = [&] { return c.call_text("track.delete", fmt::format(R"({{"trackId":"{}"}})", track)); };
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got != track_in_use && std::chrono::steady_clock::now() < until) {
    Value env = try_delete();
    ASSERT_NE(env.find("error"), nullptr) << text_of(env);
    ASSERT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("TRACK_IN_USE")) << text_of(env);
    got = error_of(env);
    if (got != track_in_use) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got, track_in_use);
  // Once the full text has appeared it must stay. Five more tries show that the refusal does not
  // fall back to the shorter early form while nothing is edited.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_of(try_delete()), track_in_use) << "try " << i;
  // The whole-document index, once more after a step that the worker derives again.
  c.ok("arrangement.applyOps", rename("a1", 1, "Later"));
  // Cleared because it still holds the expected text, and the loop would end without a single try.
  got.clear();
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The rename makes the index be derived again. Until that is done the text may differ, but the
  // errorCode may not, so the track stays protected throughout the change.
  while (got != track_in_use && std::chrono::steady_clock::now() < again) {
    Value env = try_delete();
    ASSERT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("TRACK_IN_USE")) << text_of(env);
    got = error_of(env);
    if (got != track_in_use) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, track_in_use);
  // A track no stored layer names goes.
  EXPECT_EQ(text_of(c.ok("track.delete", fmt::format(R"({{"trackId":"{}"}})", spare))), R"({"success":true})");
}
