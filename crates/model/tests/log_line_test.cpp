/*
 * Turns journal entries into JSON lines and back, and pins the exact errors given for lines that
 * must not decode. An entry is drafted, which splits its params and inverse into inline or blob
 * payloads; blob bytes are stored first, because the references that come back are handed to
 * finish, which yields the line. decode_line then rebuilds the entry, fetching blob payloads
 * through a reader. The refusal tests skip the encoder: they splice raw JSON text and compare the
 * reported pointer and message word for word. The closing tests call the small validators, error
 * helpers and entry predicates directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "qor_model/journal/entry.hpp"

namespace log_line_test {

namespace {

using namespace logtest;
using qor_json::Value;
using qor_model::error::Code;
using qor_model::journal::decode_line;

// Gives 64 copies of c, which has the shape of a lowercase hex digest as long as c is 0-9 or a-f.
// No content is hashed, so a reference built from it matches a stored blob only if a test arranges
// that.
std::string sha(char c) { return std::string(64, c); }

/// Drafts, stores blobs, finishes and decodes again.
struct RoundTrip {
  // Has to live as long as the line is decoded: decoded() reads blob payloads back through this
  // store's reader.
  Blobs blobs;
  Value line;
  qor_model::journal::LineDraft draft;

  // The entry must be one that drafts and finishes without error, since both results are
  // dereferenced unchecked. Tests that expect finish to fail call it directly instead of going
  // through this type.
  explicit RoundTrip(const Entry& e) : draft(*e.draft()) {
    // Each reference stays empty unless its payload is a blob, because finish refuses a reference
    // for an inline payload as well as a missing one for a blob.
    std::optional<std::string> p, i;
    if (draft.params.is_blob()) p = blobs.put(*draft.params.bytes());
    if (draft.inverse.is_blob()) i = blobs.put(*draft.inverse.bytes());
    line = *draft.finish(p, i);
  }
  // Records a failure and hands back a placeholder entry when decoding fails. ASSERT macros return
  // without a value and so cannot be used in a function that returns an Entry. The 300-byte cut
  // keeps a line with a payload of several kilobytes from flooding the message.
  Entry decoded() const {
    auto e = decode_line(line, blobs.reader());
    if (!e) {
      ADD_FAILURE() << e.error().text() << " in " << qor_json::compact(line).substr(0, 300);
      return Entry(Logged(tempo(0)));
    }
    return std::move(*e);
  }
};

// Compares field by field with EXPECT, so one run reports each field that differs and names it,
// which a single comparison of whole entries would not do.
void expect_same(const Entry& a, const Entry& b) {
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.actor, b.actor);
  EXPECT_EQ(a.at, b.at);
  EXPECT_EQ(a.logged, b.logged);
  EXPECT_EQ(a.scope, b.scope);
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.batch, b.batch);
  EXPECT_EQ(a.inverse, b.inverse);
}

TEST(LinePayload, BoundaryAtFourKilobytes) {
  // A string of n bytes is n + 2 bytes of JSON text.
  auto at = qor_model::journal::payload(Value(std::string(4094, 'x')));
  // 4094 characters plus two quotes make exactly 4096 bytes, the largest text that stays inline.
  ASSERT_TRUE(at);
  EXPECT_FALSE(at->is_blob());
  auto over = qor_model::journal::payload(Value(std::string(4095, 'x')));
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->is_blob());
  // The blob is the JSON text plus a newline: 4095 + 2 + 1 = 4098. The newline does not count
  // towards the limit, which was already passed at 4097.
  EXPECT_EQ(over->bytes()->size(), 4098u);
  EXPECT_EQ(over->bytes()->back(), '\n');
  EXPECT_EQ(over->bytes()->substr(0, 4097), "\"" + std::string(4095, 'x') + "\"");

  // Infinity has no JSON form, so the payload fails with an internal error before the choice
  // between inline and blob matters.
  auto bad = qor_model::journal::payload(Value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::Internal);
  EXPECT_EQ(bad.error().text(), "Internal error (canonical JSON: inf is not representable)");
}

TEST(LineRoundTrip, InlineAndBlobPayloadsIndependently) {
  // params of exactly 4096 bytes stay inline; 4097 go to a blob.
  ASSERT_EQ(canon_size(meta_of_size(4096).params()), 4096u);
  // Eighty pan commands take the inverse array past 4096 bytes; that needs a little over 51 bytes
  // per command. Shortening the list could quietly turn the inverse cases below into inline ones,
  // which their flags would then report.
  std::vector<Command> big_inverse;
  for (int i = 0; i < 80; ++i) big_inverse.push_back(pan(100 + i));

  struct Case {
    const char* name;
    Command cmd;
    std::vector<Command> inverse;
    bool params_blob, inverse_blob;
  };
  // The four rows cover both outcomes for params against both for inverse, showing that each
  // payload is placed by its own size and not by the size of the whole line.
  const Case cases[] = {
      {"both inline", meta_of_size(4096), {tempo(120)}, false, false},
      {"params blob", meta_of_size(4097), {tempo(120)}, true, false},
      {"inverse blob", tempo(90), big_inverse, false, true},
      {"both blobs", meta_of_size(5000), big_inverse, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional fields are filled in as well, so that the round trip has something to lose. The
    // values must satisfy the decoder: step 5 lies below seq 7, the group uses permitted
    // characters, and the request digest has 64 lowercase hex digits.
    auto e = entry(Logged(c.cmd), {.seq = 7,
                                   .at = 1234,
                                   .group = "g.1",
                                   .step = 5,
                                   .inverse = c.inverse,
                                   .scope = {"track:" + id(1).str()},
                                   .batch = qor_model::journal::BatchKey{"b-1", "c1:" + sha('a')}});
    RoundTrip rt(*e);
    EXPECT_EQ(rt.draft.params.is_blob(), c.params_blob);
    EXPECT_EQ(rt.draft.inverse.is_blob(), c.inverse_blob);
    const auto& o = rt.line.as_object();
    // A payload appears under exactly one of its two keys; the decoder refuses a line that has
    // both or neither.
    EXPECT_EQ(o.contains("params"), !c.params_blob);
    EXPECT_EQ(o.contains("paramsRef"), c.params_blob);
    EXPECT_EQ(o.contains("inverse"), !c.inverse_blob);
    EXPECT_EQ(o.contains("inverseRef"), c.inverse_blob);
    // "refs" appears with any blob payload, even when it names nothing.
    EXPECT_EQ(o.contains("refs"), c.params_blob || c.inverse_blob);
    if (o.contains("refs")) {
      EXPECT_TRUE(o.find("refs")->as_array().empty());
    }
    expect_same(*e, rt.decoded());
  }
}

// Covers undo and redo entries, whose params hold seqs instead of command fields. Seq 9 is above
// each seq the operations name and above step 2, as decoding requires. The actor core:derived may
// carry a step here because these are history operations; an ordinary command by it may not.
TEST(LineRoundTrip, HistoryOperations) {
  const Logged ops[] = {
      Logged(Logged::Undo{3}),
      Logged(Logged::Redo{3}),
      Logged(Logged::UndoStep{{8, 6, 5}}),
      Logged(Logged::RedoStep{{5, 6, 8}}),
  };
  // Paired with ops by index, so both arrays must keep the same order and length.
  const char* names[] = {"intent.undo", "intent.redo", "intent.undoStep", "intent.redoStep"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    auto e = entry(ops[i], {.seq = 9, .actor = "core:derived", .step = 2, .inverse = {tempo(100)}});
    RoundTrip rt(*e);
    EXPECT_EQ(rt.line.find("command")->as_string(), names[i]);
    expect_same(*e, rt.decoded());
  }
  // The seqs are written in the order given, newest first for an undo step, and are not sorted on
  // the way out.
  EXPECT_EQ(qor_json::compact(Logged(Logged::UndoStep{{8, 6, 5}}).params()), R"({"seqs":[8,6,5]})");
  EXPECT_EQ(qor_json::compact(Logged(Logged::Undo{3}).params()), R"({"seq":3})");
}

TEST(LineRefs, BlobPayloadsNameTheBlobsTheyKeepAlive) {
  // A params blob lists the command's own references; an inline inverse adds nothing.
  qor_model::command::Batch b;
  b.intents.push_back(set_state(1, state('a')));
  b.intents.push_back(set_state(2, state('b')));
  // Repeats the state of the first intent, so three references collapse to two entries in the set.
  b.intents.push_back(set_state(3, state('a')));
  // Sixty intents without a state push params over the inline limit while adding no references of
  // their own.
  for (int i = 0; i < 60; ++i) b.intents.push_back(set_state(10 + i, std::nullopt));
  auto e = entry(Logged(Command(b)), {.seq = 4, .inverse = {set_state(9, state('c'))}});
  auto d = *e->draft();
  ASSERT_TRUE(d.params.is_blob());
  ASSERT_FALSE(d.inverse.is_blob());
  // The state 'c' is absent because it sits in the inverse, which is still inline and can be read
  // from the line itself.
  EXPECT_EQ(d.refs, (std::set<std::string>{state('a').str(), state('b').str()}));

  // Any well-formed reference will do, as this line is never decoded and the blob is never
  // fetched.
  auto f = d.finish(std::string("intent-data/" + sha('0') + ".json"), std::nullopt);
  ASSERT_TRUE(f);
  const auto& refs = f->find("refs")->as_array();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].as_string(), state('a').str());
}

TEST(LineFinish, ReferenceGivenExactlyForBlobs) {
  auto inline_entry = entry(Logged(tempo(100)), {.seq = 1});
  auto d = *inline_entry->draft();
  // A refused finish leaves the draft usable: the same d is refused twice here and still finishes
  // further down once no reference is passed.
  auto e1 = d.finish(std::string("intent-data/" + sha('1') + ".json"), std::nullopt);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().text(), "Internal error (paramsRef is given exactly when params is a blob)");
  auto e2 = d.finish(std::nullopt, std::string("intent-data/" + sha('1') + ".json"));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().text(), "Internal error (inverseRef is given exactly when inverse is a blob)");

  auto blob_entry = entry(Logged(meta_of_size(4097)), {.seq = 1});
  auto bd = *blob_entry->draft();
  auto e3 = bd.finish(std::nullopt, std::nullopt);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().text(), "Internal error (paramsRef is given exactly when params is a blob)");
  auto ok = d.finish(std::nullopt, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->as_object().contains("refs"));
  // Pins the canonical text: keys in alphabetical order, no spaces, 100 written without a
  // fraction, and no keys for the unset group, step, batch and refs. An empty inverse and scope
  // are still written as [].
  EXPECT_EQ(*qor_package::canon::compact(*ok), R"({"actor":"user","at":0,"command":"project.setTempo","inverse":[],)"
                                    R"("params":{"bpm":100},"scope":[],"seq":1})");
}

// ---- decoding refusals ----

struct Refusal {
  const char* name;
  // Must be well-formed JSON, since the helper parses it before decoding; faults of JSON syntax do
  // not belong in these tables.
  std::string line;
  // Path to the offending field, as in /scope/1 for the second scope element. An empty string
  // means the line as a whole.
  std::string pointer;
  // The complete message, including the "intents.jsonl seq N: " prefix where the decoder adds one.
  // It is missing while the seq itself is not yet known, and on faults found inside a command.
  std::string why;
};

// An ASSERT here returns from this helper, so a case that decodes, or fails with another kind of
// error, ends the table and the later cases do not run. A wrong pointer or message lets the table
// go on.
void expect_refusals(const std::vector<Refusal>& cases, const Blobs& blobs = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = qor_json::parse(c.line);
    ASSERT_TRUE(v) << c.line;
    auto r = decode_line(*v, blobs.reader());
    ASSERT_FALSE(r);
    const auto* p = r.error().as<qor_model::error::InvalidParams>();
    ASSERT_NE(p, nullptr) << r.error().text();
    EXPECT_EQ(p->pointer, c.pointer);
    EXPECT_EQ(p->why, c.why);
  }
}

/// A valid line with `extra` spliced in before the closing brace (and the
/// keys named in `drop` left out).
std::string line_with(std::string_view extra, std::uint64_t seq = 8, std::string_view params = R"("params":{"bpm":100},)",
                      std::string_view inverse = R"("inverse":[],)", std::string_view command = "project.setTempo") {
  // Params and inverse bring their own trailing comma and extra its own leading comma, so passing
  // an empty string leaves a field out and the text remains valid JSON. Keep actor first: some
  // tests swap the actor by replacing the 4 bytes at offset 10, which are the word user after the
  // opening brace, key and quote.
  return fmt::format(R"({{"actor":"user","at":5,"command":"{}",{}{}"scope":[],"seq":{}{}}})", command, params, inverse,
                     seq, extra);
}

TEST(LineDecode, RefusesShapeAndFieldFaults) {
  const std::string hex63 = std::string(63, 'a');
  // Several lines lack later fields too, so these cases also pin the order of checks: seq comes
  // first, since the prefix needs it, and then actor and at before command. A step must lie in [1,
  // seq - 1], hence [1, 7] for seq 8; at seq 1 that range is empty, which is why the first line
  // has a message of its own.
  expect_refusals({
      {"not an object", "[]", "", "expected an object"},
      {"seq 0 has no prefix", R"({"seq":0})", "/seq", "0 is outside [1, 18446744073709551615]"},
      {"seq missing", R"({"actor":"u"})", "/seq", "missing field"},
      {"actor of 129 bytes",
       fmt::format(R"({{"actor":"{}","at":1,"command":"x","scope":[],"seq":8}})", std::string(129, 'a')), "/actor",
       "intents.jsonl seq 8: at most 128 bytes, this is 129"},
      {"actor with a control character", R"({"actor":"a\u0007","seq":8})", "/actor",
       "intents.jsonl seq 8: no control characters"},
      {"at negative", R"({"actor":"u","at":-1,"seq":8})", "/at", "intents.jsonl seq 8: expected a non-negative integer"},
      {"scope element", line_with("").replace(line_with("").find("\"scope\":[]"), 10, R"("scope":["a",3])"),
       "/scope/1", "intents.jsonl seq 8: expected a string"},
      {"group too long", line_with(fmt::format(R"(,"group":"{}")", std::string(65, 'g'))), "/group",
       "intents.jsonl seq 8: a group is 1-64 bytes of [A-Za-z0-9._:-]"},
      {"group with a space", line_with(R"(,"group":"a b")"), "/group",
       "intents.jsonl seq 8: a group is 1-64 bytes of [A-Za-z0-9._:-]"},
      {"step on the first line", line_with(R"(,"step":1)", 1), "/step", "intents.jsonl seq 1: the first line joins no step"},
      {"step equal to seq", line_with(R"(,"step":8)"), "/step", "intents.jsonl seq 8: 8 is outside [1, 7]"},
      {"batch not an object", line_with(R"(,"batch":1)"), "/batch", "intents.jsonl seq 8: expected an object"},
      {"batch req with 63 digits", line_with(fmt::format(R"(,"batch":{{"id":"b","req":"c1:{}"}})", hex63)), "/batch/req",
       "intents.jsonl seq 8: a request digest is c<n>: and 64 lowercase hex digits"},
      {"batch extra key", line_with(fmt::format(R"(,"batch":{{"id":"b","req":"c1:{}","x":1}})", sha('0'))), "/batch/x",
       "intents.jsonl seq 8: unknown field"},
      {"both params and paramsRef", line_with(fmt::format(R"(,"paramsRef":"intent-data/{}.json")", sha('1'))), "/params",
       "intents.jsonl seq 8: exactly one of params and paramsRef"},
      {"neither params nor paramsRef", line_with("", 8, ""), "/params",
       "intents.jsonl seq 8: exactly one of params and paramsRef"},
      {"neither inverse nor inverseRef", line_with("", 8, R"("params":{"bpm":100},)", ""), "/inverse",
       "intents.jsonl seq 8: exactly one of inverse and inverseRef"},
      {"refs not an array", line_with(R"(,"refs":{})"), "/refs", "intents.jsonl seq 8: expected an array"},
      {"unknown key", line_with(R"(,"zzz":1)"), "/zzz", "intents.jsonl seq 8: unknown field"},
      {"inverse not an array", line_with("", 8, R"("params":{"bpm":100},)", R"("inverse":{},)"), "/inverse",
       "intents.jsonl seq 8: expected an array"},
  });
}

TEST(LineDecode, RefusesCommandAndInverseFaultsWithTheirPaths) {
  // Well formed but aimed at a strip that is not a track, so it fails on the meaning of the
  // command and not on its shape.
  const std::string bad_pan = R"({"command":"mix.setPan","params":{"strip":"loop-a","pan":0}})";
  // Valid as a command in its own right; it is refused below because it stands inside an inverse.
  const std::string batch =
      fmt::format(R"({{"command":"intent.batch","params":{{"intents":[{{"command":"project.setTempo","params":{{"bpm":90}}}}]}}}})");
  // Faults inside a command keep the command's own message and gain the path to where it sits, so
  // /bpm becomes /params/bpm. Inverse elements are read in order and the first fault wins: with {}
  // before the bad pan, /inverse/0 is reported, and with a valid tempo before it, /inverse/1.
  expect_refusals({
      {"params fault under /params", line_with("", 8, R"("params":{"bpm":10},)"), "/params/bpm",
       "10 is outside [20, 300]"},
      {"unknown command", line_with("", 8, R"("params":{},)", R"("inverse":[],)", "Track.insert"), "/params/command",
       R"(unknown command "Track.insert")"},
      {"inverse element fault", line_with("", 8, R"("params":{"bpm":100},)", "\"inverse\":[{},"+ bad_pan + "],"),
       "/inverse/0/command", "missing field"},
      {"inverse second element", line_with("", 8, R"("params":{"bpm":100},)",
                                           R"("inverse":[{"command":"project.setTempo","params":{"bpm":90}},)" + bad_pan + "],"),
       "/inverse/1/params/strip", "pan is a track's"},
      {"inverse holds a batch", line_with("", 8, R"("params":{"bpm":100},)", "\"inverse\":[" + batch + "],"),
       "/inverse/0", "an inverse holds no intent.batch"},
      {"undo: false joins no step",
       line_with(R"(,"step":2)", 8,
                 R"("params":{"blobs":[],"ids":[],"key":"p/k","ref":null,"target":{"kind":"project"},"undo":false},)",
                 R"("inverse":[],)", "entity.setData"),
       "/step", "intents.jsonl seq 8: an undo: false entry joins no step"},
  });
  // Undo and redo lines by the engine's own actors may carry a step; their commands may not.
  auto derived = json(line_with(R"(,"step":2)").replace(10, 4, "core:derived"));
  // No blob reader is needed because both payloads of this line are inline.
  auto r = decode_line(derived, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<qor_model::error::InvalidParams>()->why, "intents.jsonl seq 8: a core:derived entry joins no step");
  auto deck = json(line_with(R"(,"step":2)").replace(10, 4, "core:deck"));
  EXPECT_EQ(decode_line(deck, {}).error().as<qor_model::error::InvalidParams>()->why,
            "intents.jsonl seq 8: a core:deck entry joins no step");
  auto undo = json(line_with(R"(,"step":2)", 8, R"("params":{"seq":3},)", R"("inverse":[],)", "intent.undo")
                       .replace(10, 4, "core:deck"));
  EXPECT_TRUE(decode_line(undo, {}));
}

TEST(LineDecode, StepSeqLists) {
  // Builds a line that differs from a valid one just in its command, seq list and own seq, with an
  // empty inverse.
  auto step_line = [](std::string_view cmd, std::string_view seqs, std::uint64_t seq) {
    return line_with("", seq, fmt::format(R"("params":{{"seqs":{}}},)", seqs), R"("inverse":[],)", cmd);
  };
  // Holds a placeholder for the line's seq. Being an ordinary string and not a compile-time
  // constant, it must be passed to fmt::format through fmt::runtime.
  const std::string order =
      "intents.jsonl seq {}: distinct seqs below the line's, newest first (undoStep) or oldest first (redoStep)";
  expect_refusals({
      {"out of order", step_line("intent.undoStep", "[7,5,6]", 8), "/params/seqs", fmt::format(fmt::runtime(order), 8)},
      {"repeated", step_line("intent.undoStep", "[7,7]", 8), "/params/seqs", fmt::format(fmt::runtime(order), 8)},
      {"not below the line", step_line("intent.undoStep", "[9,8]", 9), "/params/seqs", fmt::format(fmt::runtime(order), 9)},
      {"redo descending", step_line("intent.redoStep", "[7,6]", 8), "/params/seqs", fmt::format(fmt::runtime(order), 8)},
      {"one seq", step_line("intent.undoStep", "[5]", 8), "/params/seqs",
       "intents.jsonl seq 8: a step's line names two or more seqs"},
      {"zero", step_line("intent.redoStep", "[0,5]", 8), "/params/seqs/0", "intents.jsonl seq 8: 0 is outside [1, 18446744073709551615]"},
      {"not an array", step_line("intent.redoStep", "3", 8), "/params/seqs", "intents.jsonl seq 8: expected an array"},
      {"undo extra key", line_with("", 8, R"("params":{"seq":3,"x":1},)", R"("inverse":[],)", "intent.undo"), "/params/x",
       "intents.jsonl seq 8: unknown field"},
      {"undo seq 0", line_with("", 8, R"("params":{"seq":0},)", R"("inverse":[],)", "intent.redo"), "/params/seq",
       "intents.jsonl seq 8: 0 is outside [1, 18446744073709551615]"},
  });
  auto ok = decode_line(json(step_line("intent.undoStep", "[7,6,5]", 8)), {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->logged, Logged(Logged::UndoStep{{7, 6, 5}}));
}

TEST(LineDecode, PayloadReferencesMustBeIntentDataBlobs) {
  Blobs blobs;
  // Stored in the form a blob payload has, canonical JSON with a closing newline, and it decodes
  // to tempo 100 further down.
  const std::string good = blobs.put("{\"bpm\":100}\n");
  // Hostile or malformed references are refused before the reader is asked.
  int asked = 0;
  // Counts the calls and passes them on. It captures asked and blobs by reference, so it must not
  // outlive this test.
  qor_model::journal::BlobReader counting = [&](std::string_view ref) {
    ++asked;
    return blobs.reader()(ref);
  };
  const std::string why = "intents.jsonl seq 8: expected intent-data/<sha256>.json";
  // Each string misses the one accepted form in some way: another directory, another extension,
  // upper-case digits, extra path parts before or after, or nothing at all.
  const std::vector<std::string> hostile = {
      "../x",
      "/etc/passwd",
      "intent-data/../../x.json",
      "intent-data/" + sha('a') + ".jsonl",
      "intent-data/" + sha('a') + ".bin",
      "data/" + sha('a') + ".json",
      "plugin-state/" + sha('a') + ".json",
      "intent-data/" + std::string(64, 'A') + ".json",
      "intent-data/" + sha('a') + ".json/../../../etc",
      "./intent-data/" + sha('a') + ".json",
      "",
  };
  for (const auto& ref : hostile) {
    SCOPED_TRACE(ref);
    for (const char* key : {"paramsRef", "inverseRef"}) {
      // The inline twin of the tested key is left out and the other payload kept, so the rule of
      // exactly one per pair is met and the refusal can only concern the reference.
      const bool params = std::string_view(key) == "paramsRef";
      auto text = line_with(fmt::format(R"(,"{}":{})", key, qor_package::canon::string(ref)), 8,
                            params ? "" : R"("params":{"bpm":100},)", params ? R"("inverse":[],)" : "");
      auto r = decode_line(json(text), counting);
      ASSERT_FALSE(r);
      const auto* p = r.error().as<qor_model::error::InvalidParams>();
      ASSERT_NE(p, nullptr) << r.error().text();
      EXPECT_EQ(p->pointer, std::string("/") + key);
      EXPECT_EQ(p->why, why);
    }
  }
  // Eleven references under two keys make 22 refused lines, and not one reached the reader.
  EXPECT_EQ(asked, 0);
  auto not_string = decode_line(json(line_with(R"(,"paramsRef":5)", 8, "")), counting);
  EXPECT_EQ(not_string.error().as<qor_model::error::InvalidParams>()->why, "intents.jsonl seq 8: expected a string");

  // A well-formed reference whose blob is gone is BLOB_MISSING, not a shape fault.
  const std::string gone = "intent-data/" + sha('e') + ".json";
  auto missing = decode_line(json(line_with(fmt::format(R"(,"paramsRef":"{}","refs":[])", gone), 8, "")), counting);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::BlobMissing);
  EXPECT_EQ(missing.error().as<qor_model::error::BlobMissing>()->ref, gone);

  // The refs entry names nothing that the command uses, yet the line decodes: the list is not
  // compared with the payload's real references.
  auto found = decode_line(json(line_with(fmt::format(R"(,"paramsRef":"{}","refs":["anything"])", good), 8, "")), counting);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->logged, Logged(tempo(100)));
  // One call for the missing blob and one for the found one; the numeric reference was refused
  // without a lookup.
  EXPECT_EQ(asked, 2);
}

TEST(LineChecks, GroupsAndRequestDigests) {
  // The checks return a message when they refuse and nothing when they accept, so EXPECT_FALSE
  // marks a valid value.
  EXPECT_FALSE(qor_model::journal::check_group("a"));
  EXPECT_FALSE(qor_model::journal::check_group("plan:A-z_0.9"));
  EXPECT_FALSE(qor_model::journal::check_group(std::string(64, 'x')));
  // Covers both ends of the length range, 0 and 65, and two characters outside the set; é fails
  // because only ASCII letters are allowed.
  for (std::string bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("é")}) {
    EXPECT_EQ(qor_model::journal::check_group(bad), "a group is 1-64 bytes of [A-Za-z0-9._:-]") << bad;
  }
  EXPECT_FALSE(qor_model::journal::check_req("c1:" + sha('f')));
  EXPECT_FALSE(qor_model::journal::check_req("c1234:" + sha('0')));
  // The digest length is exact, so 63 and 65 digits both fail. Between c and the colon there must
  // be one or more digits and nothing else, which rules out c:, c1a: and a missing colon, while
  // c1234: is accepted above.
  for (std::string bad : {"c1:" + std::string(63, 'a'), "c1:" + std::string(65, 'a'), "c1:" + std::string(64, 'A'),
                          "c:" + sha('a'), "d1:" + sha('a'), "c1a:" + sha('a'), "c1" + sha('a'), std::string()}) {
    EXPECT_EQ(qor_model::journal::check_req(bad), "a request digest is c<n>: and 64 lowercase hex digits") << bad;
  }
}

TEST(LineErrors, ShapesOfReaderFailures) {
  // A shape fault becomes InvalidParams with the line's seq put before the message and the pointer
  // unchanged. An exceeded limit keeps its own error code and its count.
  auto e = qor_model::journal::line_err(4, qor_model::de::DecodeFailure(qor_model::de::DeErr{"/a", "missing field"}));
  EXPECT_EQ(e.as<qor_model::error::InvalidParams>()->why, "intents.jsonl seq 4: missing field");
  EXPECT_EQ(e.as<qor_model::error::InvalidParams>()->pointer, "/a");
  auto l = qor_model::journal::line_err(
      4, qor_model::de::DecodeFailure(qor_model::de::LimitExcess{qor_model::error::LimitKind::Zones, 128, 130}));
  ASSERT_EQ(l.code(), Code::ModelLimitExceeded);
  EXPECT_EQ(l.as<qor_model::error::LimitExceeded>()->count, 130u);
  // Puts the outer path before the inner pointer, /inverse/2 and /x giving /inverse/2/x. An error
  // that has no pointer, like the internal one below, comes through unchanged.
  auto p = qor_model::journal::prefix(qor_model::error::ModelError::params("/x", "w"), "/inverse/2");
  EXPECT_EQ(p.as<qor_model::error::InvalidParams>()->pointer, "/inverse/2/x");
  auto other = qor_model::journal::prefix(qor_model::error::ModelError::internal("m"), "/p");
  EXPECT_EQ(other.text(), "Internal error (m)");
  // One more than the largest 64-bit value would wrap to 0, which is not a valid seq, so the
  // increment is refused.
  EXPECT_EQ(qor_model::journal::next_seq(UINT64_MAX).error().text(), "Internal error (the seq is at u64::MAX)");
  EXPECT_EQ(*qor_model::journal::next_seq(41), 42u);
}

TEST(EntryPredicates, StackCaptureAndFloor) {
  // Holds nothing but state changes, one of them clearing the state, so it can still count as a
  // capture. The mixed batch adds a tempo change, which is enough to make it an ordinary edit.
  qor_model::command::Batch captures;
  captures.intents = {set_state(1, state('a')), set_state(2, std::nullopt)};
  qor_model::command::Batch mixed;
  mixed.intents = {set_state(1, state('a')), tempo(100)};
  struct Case {
    const char* name;
    Logged op;
    std::string actor;
    bool capture, stack;
  };
  // A capture needs both an autosave actor, matched with case, and an operation made up of state
  // changes alone. Captures stay off the undo stack, as do core:derived and core:deck commands and
  // commands with undo: false. An undo by core:derived still takes the stack, because the actor
  // rule applies to commands and not to history operations.
  const Case cases[] = {
      {"plain command", Logged(tempo(100)), "user", false, true},
      {"setData undo false", Logged(set_data(false)), "user", false, false},
      {"setData undo true", Logged(set_data(true)), "user", false, true},
      {"derived command", Logged(tempo(100)), "core:derived", false, false},
      {"deck command", Logged(tempo(100)), "core:deck", false, false},
      {"derived undo", Logged(Logged::Undo{2}), "core:derived", false, true},
      {"autosave capture", Logged(set_state(1, state('a'))), "core:autosave", true, false},
      {"self capture batch", Logged(Command(captures)), "core:autosave:self", true, false},
      {"autosave mixed batch", Logged(Command(mixed)), "core:autosave", false, true},
      {"user state change", Logged(set_state(1, state('a'))), "user", false, true},
      {"autosave of other actor case", Logged(set_state(1, state('a'))), "core:Autosave", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(c.op, {.seq = 3, .actor = c.actor});
    EXPECT_EQ(e->is_capture(), c.capture);
    EXPECT_EQ(e->takes_stack(), c.stack);
  }

  // A dormant track with a clip, placed in the inverse of an undo entry, gives that entry a floor
  // above zero. The plain tempo entry, which has no such track, reports 0.
  auto dormant = std::make_shared<qor_model::types::Track>();
  dormant->id = id(50);
  dormant->dormant = true;
  dormant->clip = std::make_shared<qor_model::types::Clip>();
  auto undo = entry(Logged(Logged::Undo{2}),
                    {.seq = 3, .inverse = {Command(qor_model::command::TrackInsert{id(9), 0, dormant})}});
  EXPECT_EQ(undo->lazy_floor(), 14u);
  EXPECT_EQ(entry(Logged(tempo(100)), {.seq = 3})->lazy_floor(), 0u);
}

}  // namespace

}  // namespace log_line_test
