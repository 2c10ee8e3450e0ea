// The op-log line reader and the replay: what the writer side logs reads
// back, and every other line is refused at the pointer of its first fault.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qor_contract/history.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/persistence/arr_worker.hpp"
#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"

namespace arr_log_test {

namespace al = qor_engine_core::arr_log;
namespace aw = qor_engine_core::arr_worker;
namespace hist = qor_contract::history;
using qor_contract::js::J;
using qor_json::Value;

// As a committed head this is the highest possible value, so no seq lies above it. The parser then
// treats a line as committed, and the replay restores it without applying it again.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
// A digest in the accepted form: a version prefix, a colon and 64 lower-case hex digits. The case
// table swaps in 'A' for 'a' to show that upper case is refused.
const std::string kReq = "c1:" + std::string(64, 'a');

// Most refused rows spoil one thing in a line that would otherwise pass, so the pointer shows
// which check fired. The seq is reported apart from the verdict: a line with bad spacing still
// yields 5 and a seq of 0 yields 0, but 5.0 is not read as an integer and yields none.
TEST(ArrLogLine, RefusesEveryLineTheWriterWouldNotWrite) {
  struct Case {
    const char* name;
    std::string line;
    bool batch_fields;
    const char* at;   // nullptr: accepted
    std::string message;  // a prefix of the refusal's message
    std::optional<std::uint64_t> seq;
  };
  // The body has no braces, so a row can add them or append text after them. Its keys are already
  // sorted, because a line out of canonical order is refused as a whole before its fields are
  // looked at.
  const std::string ok = R"("applied":[{"op":"x"}],"inverse":[],"seq":5,"source":"edit","stack":null)";
  // The trailing comma lets this fragment sit between applied and inverse, the place that sorted
  // key order gives it. Anywhere else the row would fail as non-canonical, at the empty pointer
  // instead of /batch.
  const std::string batch = R"("batch":{"id":"b1","req":")" + kReq + R"("},)";
  // An empty pointer means the fault is in the line as a whole, while a null pointer means the
  // line is accepted. Numbers are bounded by 2^53 − 1 outside the batch: 9007199254740992 is one
  // too many and is refused at /applied/0/n, yet the same value passes as keptRemote. In a list
  // the pointer names the first bad element, so reverts of [3,3] fail at index 1 and [5] on the
  // line of seq 5 fails at index 0.
  const Case cases[] = {
      {"a batch line with an empty inverse", "{" + ok + "}", true, nullptr, "", 5},
      {"a space after a colon", R"({"applied": [{"op":"x"}],"inverse":[],"seq":5,"source":"edit","stack":null})", true, "",
       "the line is not in the package's compact canon (keys sorted, no whitespace, one number form)", 5},
      {"keys out of order", R"({"inverse":[],"applied":[{"op":"x"}],"seq":5,"source":"edit","stack":null})", true, "",
       "the line is not in the package's compact canon", 5},
      {"1.0 for an integer", R"({"applied":[{"op":"x"}],"inverse":[],"seq":5.0,"source":"edit","stack":null})", true, "",
       "the line is not in the package's compact canon", std::nullopt},
      {"a trailing space", "{" + ok + "} ", true, "", "the line is not in the package's compact canon", 5},
      {"not JSON", R"({"seq":)", true, "", "the line is not JSON: ", std::nullopt},
      {"not an object", "[1]", true, "", "a line is an object", std::nullopt},
      {"seq 0", R"({"applied":[{"op":"x"}],"inverse":[],"seq":0,"source":"edit","stack":null})", true, "/seq",
       "seq is an integer of at least 1", 0},
      {"a valid pop marker", R"({"pop":true,"seq":9,"source":"undo"})", true, nullptr, "", 9},
      {"a pop marker of an edit", R"({"pop":true,"seq":9,"source":"edit"})", true, "/source",
       "a pop marker's source is undo or redo", 9},
      {"a pop marker with a label", R"({"label":"x","pop":true,"seq":9,"source":"undo"})", true, "/label",
       "a pop marker holds exactly pop, seq and source (and batch, S-486)", 9},
      {"a pop marker whose pop is false", R"({"pop":false,"seq":9,"source":"redo"})", true, "/pop",
       "a pop marker's pop is true", 9},
      {"an unknown key", R"({"applied":[{"op":"x"}],"extra":1,"inverse":[],"seq":5,"source":"edit","stack":null})", true,
       "/extra", "a batch line holds applied, batch?, inverse, label?, seq, source and stack, no other key", 5},
      {"an unknown source", R"({"applied":[{"op":"x"}],"inverse":[],"seq":5,"source":"sync","stack":null})", true,
       "/source", "source is one of edit, seed, remote, undo, redo", 5},
      {"no stack", R"({"applied":[{"op":"x"}],"inverse":[],"seq":5,"source":"edit"})", true, "/stack",
       R"(stack is "undo", "redo" or null)", 5},
      {"a remote line on the undo stack", R"({"applied":[{"op":"x"}],"inverse":[],"seq":5,"source":"remote","stack":"undo"})",
       true, "/stack", "a remote line cannot be on the undo stack", 5},
      {"an undo line on no stack", R"({"applied":[{"op":"x"}],"inverse":[],"seq":5,"source":"undo","stack":null})", true,
       "/stack", "a undo line cannot be on the null stack", 5},
      {"a label that is no string", R"({"applied":[{"op":"x"}],"inverse":[],"label":1,"seq":5,"source":"edit","stack":null})",
       true, "/label", "label is a string", 5},
      {"nothing applied", R"({"applied":[],"inverse":[],"seq":5,"source":"edit","stack":null})", true, "/applied",
       "a batch line that applied nothing is never written", 5},
      {"an op without a string op", R"({"applied":[{"op":"x"},{"op":1}],"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/applied/1", "an op is an object with a string op", 5},
      {"an inverse that is no array", R"({"applied":[{"op":"x"}],"inverse":{},"seq":5,"source":"edit","stack":null})", true,
       "/inverse", "inverse is an array of ops", 5},
      {"2^53 outside the batch", R"({"applied":[{"n":9007199254740992,"op":"x"}],"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/applied/0/n", "a number beyond ±(2^53 − 1)", 5},
      {"2^53 inside the batch", R"({"applied":[{"op":"x"}],"batch":{"id":"b1","keptRemote":9007199254740992,"req":")" + kReq +
                                     R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, nullptr, "", 5},
      {"a batch id of 65 bytes", R"({"applied":[{"op":"x"}],"batch":{"id":")" + std::string(65, 'b') + R"(","req":")" + kReq +
                                     R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/batch/id", "a batch id is 1-64 bytes of [A-Za-z0-9._:-]", 5},
      {"a batch id with a slash", R"({"applied":[{"op":"x"}],"batch":{"id":"a/b","req":")" + kReq +
                                      R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/batch/id", "a batch id is 1-64 bytes", 5},
      {"an upper-case digest", R"({"applied":[{"op":"x"}],"batch":{"id":"b1","req":"c1:)" + std::string(64, 'A') +
                                   R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/batch/req", "a request digest is c<version>:<64 hex>", 5},
      {"keptRemote 0", R"({"applied":[{"op":"x"}],"batch":{"id":"b1","keptRemote":0,"req":")" + kReq +
                           R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/batch/keptRemote", "keptRemote is an integer of at least 1 (omitted when 0)", 5},
      {"an empty dropped list", R"({"applied":[{"op":"x"}],"batch":{"dropped":[],"id":"b1","req":")" + kReq +
                                    R"("},"inverse":[],"seq":5,"source":"edit","stack":null})",
       true, "/batch/dropped", "dropped is a non-empty list (omitted when empty)", 5},
      {"a committed batch before the step", std::string("{") + R"("applied":[{"op":"x"}],)" + batch + R"("inverse":[],"seq":5,"source":"edit","stack":null})",
       false, "/batch", "batch is a field of the arr-batch-ids step, which this package has not taken", 5},
      {"reverts that repeat", R"({"applied":[{"op":"x"}],"inverse":[],"label":"Undo x","reverts":[3,3],"seq":5,"source":"edit","stack":null})",
       true, "/reverts/1", "reverts ascend strictly", 5},
      {"reverts of the line itself", R"({"applied":[{"op":"x"}],"inverse":[],"label":"Undo x","reverts":[5],"seq":5,"source":"edit","stack":null})",
       true, "/reverts/0", "a reverted seq is an integer of at least 1, below the line's", 5},
      {"reverts without an Undo label", R"({"applied":[{"op":"x"}],"inverse":[],"label":"Rename","reverts":[3],"seq":5,"source":"edit","stack":null})",
       true, "/reverts", "reverts is on an edit line labelled Undo", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With kAll as the head the line counts as committed, so the row's batch_fields flag alone
    // decides whether a batch field may appear.
    auto r = al::parse_line_in(c.line, kAll, c.batch_fields);
    // This tests the pointer itself, not the text behind it, because an empty string is a real
    // expectation here. The continue keeps accepted rows away from the error checks below.
    if (!c.at) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    // An ASSERT leaves the whole test on failure, so error() is not read from an accepted line,
    // but the rows after it do not run either.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().at, c.at);
    // A prefix is compared because some messages go on with details the table leaves out, such as
    // the JSON reader's own text after "the line is not JSON: ".
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().seq, c.seq);
  }
}

// The same line of seq 5 is read twice with the flag off, and just the head changes. The field is
// judged by whether the line's seq is above the head.
TEST(ArrLogLine, BatchFieldsAreAllowedAboveTheCommittedHeadWhateverTheFormat) {
  const std::string line = R"({"applied":[{"op":"x"}],"batch":{"id":"b1","req":")" + kReq +
                           R"("},"inverse":[],"seq":5,"source":"edit","stack":"undo"})";
  // Head 5 covers seq 5, so the line is committed and its batch field needs the flag, which is
  // false.
  EXPECT_FALSE(al::parse_line_in(line, 5, false));
  // Head 4 leaves seq 5 uncommitted, so the batch field is allowed although the flag is still
  // false.
  auto r = al::parse_line_in(line, 4, false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->batch);
  EXPECT_EQ(r->batch->id, "b1");
  EXPECT_EQ(r->entry.stack, hist::Stack::Undo);
}

// The two forms carry the same fault differently: the text form puts the pointer inside the
// sentence, while the model form moves it to a detail of its own and leaves it out of the why.
TEST(ArrLogLine, TextAndModelFormsNameTheSeqAndPointer) {
  al::Refused r{4, "/seq", "seq 4 does not follow seq 2"};
  EXPECT_EQ(r.text(), R"x(the line of seq 4: seq 4 does not follow seq 2 (at "/seq"; ADR 0008 R2))x");
  EXPECT_EQ(r.to_model("arrangement/a/ops.jsonl").details(),
            qor_json::parse(R"({"path":"arrangement/a/ops.jsonl","pointer":"/seq",)"
                            R"x("why":"the line of seq 4: seq 4 does not follow seq 2 (ADR 0008 R2)"})x")
                .value());
  // Without a seq the "the line of seq" prefix is dropped. The empty pointer is still printed, as
  // a pair of quotes.
  al::Refused whole{std::nullopt, "", "the log could not be read: gone"};
  EXPECT_EQ(whole.text(), R"x(the log could not be read: gone (at ""; ADR 0008 R2))x");
}

// The result is the given prefix followed by a JSON Pointer to the number. Keys are escaped on the
// way, so "a/b" becomes a~1b and "x~" becomes x~0, and the index is 1 because the element at 0 is
// in range.
TEST(ArrLogLine, OutOfRangeNamesThePointerOfTheFirstBadNumber) {
  auto v = qor_json::parse(R"({"a/b":{"x~":[1,9007199254740992]}})").value();
  EXPECT_EQ(aw::out_of_range(v, "/ops/0"), std::optional<std::string>("/ops/0/a~1b/x~0/1"));
  // Both bounds are inclusive, and a fraction within them passes too.
  for (const char* ok : {"9007199254740991", "-9007199254740991", "1.5"})
    EXPECT_EQ(aw::out_of_range(qor_json::parse(ok).value(), ""), std::nullopt) << ok;
  // The magnitude counts, not the spelling, so exponent form is caught as well. A bare number has
  // no path of its own, and the prefix comes back unchanged.
  EXPECT_EQ(aw::out_of_range(qor_json::parse("1e16").value(), "/n"), std::optional<std::string>("/n"));
}

// ---- replay ----

J doc_j(std::string_view text) { return qor_contract::js::parse(text).value(); }

// The smallest document these tests need. The rename and delete operations address it by the id
// a1, and the replay compares its id and projectId before and after an uncommitted line.
constexpr std::string_view kDoc = R"({"schema":"qor-arrangement/1","id":"a1","projectId":"p1","name":"Song",)"
                                  R"("instances":{},"variants":{}})";

// Each call makes a new object. A test that checks whether the replay hands back the same document
// must keep the pointer from one call, since a second call gives equal content at another address.
std::shared_ptr<const Value> doc_value(std::string_view text) {
  return std::make_shared<const Value>(qor_json::parse(text).value());
}

/// The lines of a run of renames from `kDoc`, as the writer side builds them,
/// and the document after them.
struct Run {
  // Entry i here belongs to entry i of `after`, so a replay with a committed head at line i starts
  // from that stored document.
  std::vector<std::string> lines;
  J doc;
  /// The document after each line, as a stored document would hold it.
  std::vector<std::shared_ptr<const Value>> after;
};

// Makes one logged rename per name through a real history, with consecutive seqs from first_seq
// on.
Run renames(std::initializer_list<const char*> names, std::uint64_t first_seq = 1) {
  J d = doc_j(kDoc);
  auto h = hist::History::make(&d);
  // Reserving up to the seq before the wanted one makes the next row take it: a first_seq of 120
  // reserves through 119, and the first line gets 120.
  h.reserve_through(first_seq - 1);
  Run out;
  for (const char* n : names) {
    J op = doc_j(std::string(R"({"op":"rename_arrangement","arrangementId":"a1","name":")") + n + "\"}");
    auto r = h.apply_tagged({op}, nullptr, hist::Source::Edit, "Rename", true, nullptr);
    // The edit must have been logged, or last() below would give the row of an earlier name, or no
    // row at all for the first.
    EXPECT_TRUE(r && r->logged);
    const auto* row = h.log().last()->entry.get();
    auto line = aw::batch_line(*row, nullptr, nullptr);
    EXPECT_TRUE(line);
    // The canonical compact form is the one the reader demands, so these lines pass its byte check
    // unless a test alters them.
    out.lines.push_back(qor_package::canon::compact(*line).value());
    // Taken inside the loop, since the next rename moves the history's document on.
    out.after.push_back(std::make_shared<const Value>(h.doc()->to_json()));
  }
  out.doc = *h.doc();
  return out;
}

/// The line of an edit that deletes the arrangement of `kDoc`, as logged.
std::string deletion_line() {
  J d = doc_j(kDoc);
  auto r = qor_contract::ops::apply_ops(&d, {doc_j(R"({"op":"delete_arrangement","arrangementId":"a1"})")}, nullptr);
  EXPECT_TRUE(r);
  // The row is filled by hand from the result of the bare operation, with no history involved. Its
  // seq must be at least 1 for the reader to accept the line.
  hist::LogEntry row;
  row.applied = r->applied;
  row.inverse = r->inverse;
  row.seq = 1;
  auto line = aw::batch_line(row, nullptr, nullptr);
  EXPECT_TRUE(line);
  return qor_package::canon::compact(*line).value();
}

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  // The views point into the given strings, so the vector must outlive the result and must not be
  // changed while it is in use.
  return {lines.begin(), lines.end()};
}

TEST(ArrLogReplay, CommittedLinesRestoreRowsAndTheTailAppliesAgain) {
  auto base = doc_value(kDoc);
  auto run = renames({"One", "Two", "Three"});
  // Head 3 covers seqs 1 to 3, so the rows are restored and nothing is applied. The document stays
  // the base one even though the lines rename it, because a committed line's effect is taken to be
  // in the stored document already.
  auto all_committed = al::rebuild_at(base, views(run.lines), 3, true);
  ASSERT_TRUE(all_committed) << all_committed.error().text();
  EXPECT_EQ(all_committed->applied, 0u);
  // Compares pointers, not content: with nothing applied, the replay must not build a second
  // document.
  EXPECT_EQ(all_committed->doc, base);  // handed back shared
  EXPECT_EQ(all_committed->live.source, base);
  EXPECT_EQ(all_committed->live.history->log().rows.size(), 3u);
  EXPECT_EQ(all_committed->live.history->next_seq(), 4u);

  auto tail = al::rebuild_at(run.after[0], views(run.lines), 1, true);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(tail->applied, 2u);
  EXPECT_NE(tail->doc, run.after[0]);
  // The live history and the returned document must refer to the same object, also when the replay
  // had to build a new one.
  EXPECT_EQ(tail->live.source, tail->doc);
  EXPECT_EQ(qor_contract::js::canonical(*tail->live.history->doc()), qor_contract::js::canonical(run.doc));
  EXPECT_EQ(tail->doc->find("name")->get_string(), std::optional<std::string_view>("Three"));
  ASSERT_NE(tail->live.history->top_row(hist::Stack::Undo), nullptr);
  EXPECT_EQ(tail->live.history->top_row(hist::Stack::Undo)->seq, 3u);

  // An empty log is valid and gives the base document with an empty history.
  auto none = al::rebuild_at(base, {}, 0, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->doc, base);
  EXPECT_TRUE(none->live.history->log().rows.empty());
}

TEST(ArrLogReplay, RefusesLogsThatDoNotFollowOrDoNotReproduce) {
  auto base = doc_value(kDoc);
  auto run = renames({"One", "Two"});
  auto from120 = renames({"A", "B", "C"}, 120);
  // Replaces the first occurrence and works on its own copy of the line. The text in `from` must
  // be present, since replace throws when find returns npos. Only a value is changed, so the key
  // order stays canonical and the fault is found by a later check.
  auto with_text = [](std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t committed;
    const char* at;
    std::string message;
    std::optional<std::uint64_t> seq;
  };
  const Case cases[] = {
      {"a log that begins at 120", from120.lines, kAll, nullptr, "", std::nullopt},
      {"a gap after 121", {from120.lines[0], from120.lines[1], with_text(from120.lines[2], "\"seq\":122", "\"seq\":124")}, kAll,
       "/seq", "seq 124 does not follow seq 121", 124},
      {"the same line twice", {run.lines[0], run.lines[0]}, kAll, "/seq", "seq 1 does not follow seq 1", 1},
      {"an uncommitted line whose inverse differs", {run.lines[0], with_text(run.lines[1], "\"name\":\"One\"", "\"name\":\"Uno\"")},
       0, "/inverse", "the uncommitted line's inverse is not the one it records", 2},
      {"an uncommitted line whose op no longer applies",
       {R"({"applied":[{"arrangementId":"a1","instanceId":"nope","op":"delete_instance"}],"inverse":[],"seq":1,"source":"edit","stack":null})"},
       0, "/applied/0", "the uncommitted line does not apply again: op 0 dropped (UnknownInstance)", 1},
      {"an uncommitted deletion of the arrangement", {deletion_line()}, 0, "/applied",
       "the uncommitted line changes the arrangement's id or projectId", 1},
      {"a pop marker above the head restores without an apply", {run.lines[0], R"({"pop":true,"seq":2,"source":"undo"})"}, 0,
       nullptr, "", std::nullopt},
      {"a torn line inside the count", {run.lines[0], R"({"applied":[{"op")"}, kAll, "", "the line is not JSON: ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = al::rebuild_at(base, views(c.lines), c.committed, true);
    if (!c.at) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    // As in the line table, a wrongly accepted log ends the test here, before its error is read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().at, c.at);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().seq, c.seq);
  }
}

TEST(ArrLogReplay, JournalRebuildsNeverApplyAgain) {
  // An op that would not apply to the document passes when every line counts as committed.
  const std::string line =
      R"({"applied":[{"arrangementId":"a1","instanceId":"nope","op":"delete_instance"}],"inverse":[],"seq":1,"source":"edit","stack":null})";
  // The same line is refused at /applied/0 when the head is 0, as the table above shows. With kAll
  // it becomes a plain row, so the unknown instance is not looked up.
  auto r = al::rebuild_at(doc_value(kDoc), {line}, kAll, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->applied, 0u);
}

// A line counts once its newline is there. The fragment "torn" has none and is dropped, which
// leaves two, while a lone newline ends one empty line and counts as one.
TEST(ArrLogReplay, OnlyCountedLinesAreRead) {
  EXPECT_EQ(al::lines_of("a\nb\ntorn").size(), 2u);
  EXPECT_TRUE(al::lines_of("").empty());
  EXPECT_EQ(al::lines_of("\n").size(), 1u);
}

// Follows one tagged edit from the history to a line, through the parser and into a rebuilt
// history, where the batch must again be found by its id.
TEST(ArrLogReplay, TheBatchRecordTravelsThroughTheLine) {
  J d = doc_j(kDoc);
  auto h = hist::History::make(&d);
  hist::Tag tag{"b-1", kReq};
  J op = doc_j(R"({"op":"rename_arrangement","arrangementId":"a1","name":"X"})");
  auto step = h.apply_tagged({op}, nullptr, hist::Source::Edit, "Rename", true, &tag);
  ASSERT_TRUE(step && step->logged);
  auto hit = h.batch_hit("b-1");
  ASSERT_TRUE(hit);
  // A hit is a variant, and get_if gives null when it holds another alternative, so the check
  // comes before the row and batch are used.
  const auto* logged = std::get_if<hist::BatchHit::Logged>(&hit->v);
  ASSERT_NE(logged, nullptr);
  auto line = aw::batch_line(*logged->row.entry, logged->batch.get(), nullptr);
  ASSERT_TRUE(line);
  const std::string text = qor_package::canon::compact(*line).value();
  // With head 0 any valid seq is uncommitted, so the batch field is accepted with the flag off.
  // The rebuild below relies on the same rule.
  auto parsed = al::parse_line_in(text, 0, false);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->batch);
  EXPECT_EQ(parsed->batch->id, "b-1");
  EXPECT_EQ(parsed->batch->req, kReq);
  auto rebuilt = al::rebuild_at(doc_value(kDoc), {text}, 0, false);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_TRUE(rebuilt->live.history->batch_hit("b-1"));
}

TEST(ArrLogRefs, TheDocumentIndexNamesScenesAndTracksByUuid) {
  const std::string s1 = "11111111-1111-4111-8111-111111111111";
  const std::string t1 = "22222222-2222-4222-8222-222222222222";
  // Two instances reach the scene through v1, and they come out as i1, i2 although the document
  // lists i2 first. Instance i3 names a variant that is not there and adds nothing. Variant v2 has
  // no instance, so it is listed under variants itself. The layer "T1" and the scene of v3 are no
  // UUIDs and are left out.
  J d = doc_j(R"({"instances":{"i2":{"variantId":"v1"},"i1":{"variantId":"v1"},"i3":{"variantId":"gone"}},)"
              R"("variants":{"v1":{"sceneId":")" + s1 + R"(","layers":{")" + t1 + R"(":{},"T1":{}}},)"
              R"("v2":{"sceneId":")" + s1 + R"(","layers":{}},"v3":{"sceneId":"NOT-A-UUID"}}})");
  auto refs = aw::refs_of_j(&d);
  auto scene = qor_model::uuid::Uuid::parse(s1).value();
  auto track = qor_model::uuid::Uuid::parse(t1).value();
  ASSERT_EQ(refs.scenes.size(), 1u);
  EXPECT_EQ(refs.scenes.at(scene).instances, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(refs.scenes.at(scene).variants, (std::vector<std::string>{"v2"}));
  ASSERT_EQ(refs.tracks.size(), 1u);
  EXPECT_EQ(refs.tracks.at(track), (std::vector<std::string>{"v1"}));
  auto again = refs;
  // Merging an index into its equal must leave the lists as they are, with no instance named
  // twice.
  aw::merge_refs(again, refs);
  EXPECT_EQ(again.scenes.at(scene).instances, refs.scenes.at(scene).instances);
  // A null document is allowed and gives an empty index.
  EXPECT_TRUE(aw::refs_of_j(nullptr).scenes.empty());
}

}  // namespace arr_log_test
