// A front-end's arrangement session over the wire: batches of every kind of
// op, their undo and redo, the undo of another device's batch, the sync of
// two clients, the op log on disk across a kill, and the refusals as tables.
#include <fmt/ranges.h>

#include <functional>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace arr_session_test {
namespace {

// The path goes into the JSON text as it is, without escaping, so it must hold no quote or
// backslash. In these format strings a doubled brace stands for one literal brace. saveAs takes
// its target in the same shape, which is why that call reuses this helper.
std::string open_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

// For JSON the tests write themselves: the parse result is unwrapped without a check, so a
// malformed text ends the test here instead of reaching an expectation.
Value json(std::string_view text) { return qor_json::parse(text).value(); }

/// A project at `pkg` with one scene of two tracks, a second scene and the
/// arrangement "a1".
struct Song {
  // Ids as the engine handed them out. Both tracks belong to `scene`, while `other_scene` stays
  // without tracks. An id the engine did not answer as a string is left empty here, and the
  // failure then shows in the calls that use it.
  std::string project, scene, other_scene, kick, bass;
};

/// The result of a call retried while the engine answers that a retry can
/// cure it (a slow writer's full queue).
Value patient(Client& c, std::string_view method, std::string_view params) {
  // Declared outside the lambda so that the last answer outlives the retries and can be judged and
  // printed below.
  Value env;
  // The outcome of the wait is dropped on purpose of the check below: when the 30 seconds run out,
  // the last busy answer is still in `env` and fails there with its text.
  eventually(
      [&] {
        env = c.call_text(method, params);
        // The retry goes on for one answer alone, an error whose details hold `"retryable":true`.
        // A success has no such member and ends the wait, and so does any other error, which a
        // repeat would not cure.
        return at(at(at(at(env, "error"), "data"), "details"), "retryable") != Value(true);
      },
      std::chrono::seconds(30));
  // The failure is not fatal, so the caller goes on with whatever `at` gives for a missing result.
  // Callers that need an id check it or fall back to an empty string.
  EXPECT_NE(env.find("result"), nullptr) << method << " " << params << " -> " << text_of(env);
  return at(env, "result");
}

// The order matters: the scenes and tracks need an open project, the tracks need the scene's id,
// and the arrangement's document must carry the project's id read from the snapshot. Each change
// goes through `patient`, because one test runs this against an engine whose writer queue holds
// very little. On return the arrangement's head is seq 0, so a test's first batch has base 0.
Song new_song(Client& c, const fs::path& pkg) {
  Song s;
  patient(c, "project.new", open_params(pkg));
  s.project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  s.scene = std::string(patient(c, "scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  s.other_scene = std::string(patient(c, "scene.create", R"({"name":"Chorus"})").get_string().value_or(""));
  // Pointers to the members let one loop create both tracks and store each id in its own field.
  // Kick is created before Bass.
  for (auto [track, name] : {std::pair<std::string*, const char*>{&s.kick, "Kick"}, {&s.bass, "Bass"}}) {
    // The answer is taken in either of two shapes, the bare id as a string or an object that holds
    // it under `trackId`.
    Value made = patient(c, "track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", s.scene, name));
    *track =
        std::string(made.is_string() ? made.get_string().value_or("") : at(made, "trackId").get_string().value_or(""));
    // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. An id that was missing
    // from the answer would have size 0 and be caught here.
    EXPECT_EQ(track->size(), 36u) << text_of(made);
  }
  // The run of closing braces at the end halves to four: it closes `variants`, the document,
  // `params` and the command. The id stands twice, once for the command and once inside the
  // document.
  Value inserted = patient(c, "intent.submit",
                           fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":)"
                                       R"({{"schema":"qor-arrangement/1","id":"a1","projectId":"{}","name":"Song",)"
                                       R"("instances":{{}},"variants":{{}}}}}}}})",
                                       s.project));
  // This seq is the intent's answer. The arrangement counts its own batches separately, and its
  // first one becomes seq 1.
  EXPECT_TRUE(at(inserted, "seq").is_number()) << text_of(inserted);
  return s;
}

// `ops` is the inside of a JSON array, ops joined by commas without the brackets, so one op or
// several fit the same call. `base` is the head seq the sender has seen: with the head at 2, an
// accepted batch(2, ...) becomes seq 3. Source and label are put in unescaped.
std::string batch(std::uint64_t base, std::string_view ops, std::string_view source = "edit",
                  std::string_view label = "Edit") {
  return fmt::format(R"({{"arrangementId":"a1","baseSeq":{},"source":"{}","label":"{}","ops":[{}]}})", base, source,
                     label, ops);
}

// The cheapest op that changes the document, used wherever a test needs a step whose effect can be
// read back from the name. Its inverse is a rename to the previous name.
std::string renamed(std::string_view name) {
  return fmt::format(R"({{"op":"rename_arrangement","arrangementId":"a1","name":"{}"}})", name);
}

// The whole answer, which holds `seq`, `undoTop` and `redoTop` beside the document. Comparing its
// text checks the history as well as the content.
Value get_doc(Client& c) { return c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"); }
// The document alone. An undo moves the seq forward while it moves the content back, so states
// before and after a step can be compared by this text but not by the whole answer.
std::string doc_text(Client& c) { return text_of(at(get_doc(c), "doc")); }

/// Waits until the writer has appended the line of `seq`.
bool logged_through(const fs::path& pkg, std::uint64_t seq) {
  // A batch can be answered before its line is in the file, so a test calls this before it kills
  // the engine or reads the log. Without the wait the last lines could be missing.
  return eventually(
      [&] {
        std::istringstream in(slurp(pkg / "arrangement" / "a1" / "ops.jsonl"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        // The line count stands for the seq, which holds as long as the log starts at seq 1 and
        // has one line per step. It would not work on a log that lost earlier lines.
        return n >= seq;
      },
      std::chrono::seconds(30));
}

// The full error in compact form with sorted keys, the form in which the tests compare errors.
const std::string kNoProject = R"({"code":-32603,"data":{"errorCode":"NO_PROJECT"},"message":"No project is open"})";

// Builds the expected text of an INVALID_PARAMS error, where pointer and reason appear twice, in
// the details and in the message. `extra` is put in front of `pointer` and must end in a comma:
// `"headSeq":4,` gives details that begin `{"headSeq":4,"pointer":`. Because keys are sorted, it
// can carry just those members that sort before `pointer`.
std::string invalid(std::string_view pointer, std::string_view why, std::string_view extra = "") {
  return fmt::format(
      R"({{"code":-32602,"data":{{"details":{{{}"pointer":"{}","why":"{}"}},"errorCode":"INVALID_PARAMS"}},)"
      R"("message":"Invalid params: {}: {}"}})",
      extra, pointer, why, pointer, why);
}

// One row of a refusal table: the request and the complete error it must get. The whole text is
// compared, so a change of wording, code or details shows up.
struct Refused {
  const char* name;
  const char* method;
  std::string params;
  std::string error;  // compact, keys sorted
};

// Sends the rows in order over one connection. The rows of a table share one state of the
// arrangement, so a request that was accepted by mistake would also upset the rows after it,
// through the head seq they expect.
void expect_refusals(Client& c, const std::vector<Refused>& cases) {
  for (const auto& k : cases) {
    // The row's name is printed with each failure inside the loop, which tells apart rows that
    // share a method.
    SCOPED_TRACE(k.name);
    Value env = c.call_text(k.method, k.params);
    // Fatal, since there is no error to compare. It returns from this helper, so the rest of the
    // table is skipped while the calling test goes on.
    ASSERT_NE(env.find("error"), nullptr) << text_of(env);
    EXPECT_EQ(error_of(env), k.error);
  }
}

}  // namespace

// Keeps the document's text after every batch, then walks back and forth through these texts with
// undo and redo. With its ten batches the log ends at seq 30: 1 to 10 are edits, 11 to 20 undos
// and 21 to 30 redos. Later batches use what earlier ones made, such as `v2`, which the second
// batch creates, so their order is fixed.
TEST(ArrangementSession, EveryKindOfBatchUndoesAndRedoesToTheSameDocuments) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  const Song s = new_song(c, pkg);
  // One batch per family of ops, in the order a front-end builds a song.
  const std::vector<std::pair<const char*, std::string>> batches = {
      {"library variant",
       fmt::format(
           R"({{"op":"put_variant","variant":{{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"on","inLibrary":true,)"
           R"("layers":{{"{}":{{"gainDb":-3}}}}}}}})",
           s.scene, s.kick)},
      {"instances",
       R"({"op":"insert_instance","instanceId":"i1","orderKey":"a0","variantId":"v1"},)"
       R"({"op":"duplicate_instance","sourceInstanceId":"i1","newInstanceId":"i2","orderKey":"a1","linked":false,"newVariantId":"v2"},)"
       R"({"op":"set_instance_label","instanceId":"i2","label":"Lift"},)"
       R"({"op":"set_instance_color","instanceId":"i2","color":"#f80"},)"
       R"({"op":"move_instance","instanceId":"i2","orderKey":"a0V"})"},
      {"variant edits",
       R"({"op":"rename_variant","variantId":"v2","name":"Alt"},{"op":"set_variant_length","variantId":"v2","lengthBars":8},)"
       R"({"op":"set_variant_new_layers","variantId":"v2","newLayers":"off"})"},
      {"lanes",
       fmt::format(
           R"({{"op":"set_layer_play","variantId":"v1","trackId":"{0}","play":{{"mask":"1101"}}}},)"
           R"({{"op":"set_layer_gain","variantId":"v1","trackId":"{1}","gainDb":-6}},)"
           R"({{"op":"set_layer_fade","variantId":"v1","trackId":"{0}","fadeInBeats":2,"fadeOutCurve":"sCurve"}},)"
           R"({{"op":"set_layer_splits","variantId":"v1","trackId":"{0}","splits":[3]}},)"
           R"({{"op":"put_layer","variantId":"v2","trackId":"{1}","lane":{{"gainDb":-1,"play":"on"}}}})",
           s.kick, s.bass)},
      {"clips",
       fmt::format(R"({{"op":"set_clip_gain","variantId":"v1","trackId":"{0}","bar":2,"atBeats":0,"gainDb":-6}},)"
                   R"({{"op":"set_clip_fade","variantId":"v1","trackId":"{0}","bar":3,"atBeats":1,"fadeInBeats":1}})",
                   s.kick)},
      {"treatments",
       fmt::format(
           R"({{"op":"set_treatment","variantId":"v1","trackId":"{0}","treatment":{{"id":"tr1","type":"stutter","bar":4,"params":{{"repeats":8}}}}}},)"
           R"({{"op":"set_treatment","variantId":"v2","trackId":"{1}","treatment":{{"id":"tr2","type":"crash_wash","bar":1}}}},)"
           R"({{"op":"clear_treatment","variantId":"v2","trackId":"{1}","treatmentId":"tr2"}})",
           s.kick, s.bass)},
      {"track states",
       fmt::format(
           R"({{"op":"set_track_mute","trackId":"{}","muted":true}},{{"op":"set_track_solo","trackId":"{}","soloed":true}})",
           s.kick, s.bass)},
      {"scene gains",
       fmt::format(R"({{"op":"set_scene_gain","sceneId":"{}","gain":{{"gainDb":-3.25,"source":"user"}}}})", s.scene)},
      {"layout",
       fmt::format(
           R"({{"op":"set_scene_order","order":["{1}","{0}"]}},{{"op":"set_track_order","sceneId":"{0}","order":["{3}","{2}"]}},)"
           R"({{"op":"set_pickup_bars","pickupBars":2}})",
           s.scene, s.other_scene, s.kick, s.bass)},
      {"last instance of a variant goes", R"({"op":"clear_layer","variantId":"v2","trackId":")" + s.bass +
                                              R"("},{"op":"delete_instance","instanceId":"i2"})"},
  };
  // docs[0] is the state before any batch and docs[i + 1] the state after batch i, eleven texts
  // for ten batches.
  std::vector<std::string> docs{doc_text(c)};
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(batches[i].first);
    const std::string ops = batches[i].second;
    // Batch i goes out with base i because each accepted batch moves the head by one, however many
    // ops it holds.
    Value r = c.ok("arrangement.applyOps", batch(i, ops));
    EXPECT_EQ(at(r, "seq"), Value(i + 1)) << text_of(r);
    EXPECT_EQ(text_of(at(r, "dropped")), "[]");
    // The sent ops are parsed again to count them. The batch "instances" holds five ops and must
    // report five applied, still under a single seq.
    EXPECT_EQ(at(r, "applied").as_array().size(), json("[" + ops + "]").as_array().size());
    docs.push_back(doc_text(c));
    // A batch that changed nothing would make two neighbouring texts equal, and the undo
    // comparison below would then pass without proving that the step was taken back.
    EXPECT_NE(docs.back(), docs[docs.size() - 2]);
  }
  const Value last = at(get_doc(c), "doc");
  // The batch sent -3.25 and the document holds -3.2, so the gain is kept to one decimal. Undo and
  // redo are compared with this stored value, not with the one sent.
  EXPECT_EQ(text_of(at(at(last, "sceneGains"), s.scene)), R"({"gainDb":-3.2,"source":"user"})");
  // `v2` came from duplicating an instance with `linked` false and was not put in the library, so
  // it goes with its last instance `i2`. That is why the last batch clears the layer of `v2`
  // before it deletes the instance. Undoing the batch has to bring back the variant as well as the
  // instance.
  EXPECT_EQ(at(last, "variants").find("v2"), nullptr) << text_of(last);
  EXPECT_EQ(at(last, "pickupBars"), Value(2));

  const std::size_t n = batches.size();
  // k is the batch being taken back, from the newest to the first, and docs[k - 1] is the state
  // before it.
  for (std::size_t k = n; k > 0; --k) {
    SCOPED_TRACE(fmt::format("undo to {}", k - 1));
    Value r = c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
    EXPECT_EQ(at(r, "stepped"), Value(true)) << text_of(r);
    // An undo is a step of its own and takes the next seq. With n = 10 the first undo, k = 10, is
    // seq 11, and the last, k = 1, is seq 20.
    EXPECT_EQ(at(r, "seq"), Value(2 * n - k + 1));
    EXPECT_EQ(doc_text(c), docs[k - 1]);
  }
  // Null means the undo stack is empty, so the walk has used up exactly the ten batches.
  EXPECT_EQ(at(get_doc(c), "undoTop"), Value());
  // The redos run in the order of the original batches, and each must reach the text recorded
  // after that batch the first time.
  for (std::size_t k = 1; k <= n; ++k) {
    SCOPED_TRACE(fmt::format("redo to {}", k));
    Value r = c.ok("arrangement.redo", R"({"arrangementId":"a1"})");
    EXPECT_EQ(at(r, "stepped"), Value(true)) << text_of(r);
    EXPECT_EQ(doc_text(c), docs[k]);
  }
  // After the last redo nothing is left to redo, and the document is again the one after batch
  // ten.
  EXPECT_EQ(at(get_doc(c), "redoTop"), Value());
  // One notice per logged step, with its source.
  std::vector<std::string> sources;
  // Reads until half a second passes without a notice, so a surplus notice would be collected too
  // and show up as a mismatch.
  while (auto ev = c.event("arrangementChanged", std::chrono::milliseconds(500)))
    sources.emplace_back(at(*ev, "source").get_string().value_or("?"));
  // The expected order is ten times edit, ten times undo, ten times redo. Compared as one joined
  // string, a missing, extra or misplaced notice shows in the printed text.
  std::vector<std::string> want(n, "edit");
  want.insert(want.end(), n, "undo");
  want.insert(want.end(), n, "redo");
  EXPECT_EQ(fmt::format("{}", fmt::join(sources, ",")), fmt::format("{}", fmt::join(want, ",")));

  // The op log holds one canonical line per step, with its stack.
  ASSERT_TRUE(logged_through(pkg, 3 * n));
  const auto lines = op_log_lines(pkg);
  // The wait above is satisfied by 30 lines or more, so the exact count is checked here. It is
  // fatal because the loop derives the expected source from the line's position.
  ASSERT_EQ(lines.size(), 3 * n);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(lines[i], "seq"), Value(i + 1));
    const char* source = i < n ? "edit" : i < 2 * n ? "undo" : "redo";
    EXPECT_EQ(at(lines[i], "source"), Value(source));
    // The field names the stack on which the step's entry now lies. An edit can be undone, an
    // undone step waits on the redo stack, and a redo puts it back on the undo stack.
    EXPECT_EQ(at(lines[i], "stack"), Value(i < n ? "undo" : i < 2 * n ? "redo" : "undo"));
    // Undo and redo lines keep the label of the batch they step over, so the history reads the
    // same after a replay.
    EXPECT_EQ(at(lines[i], "label"), Value("Edit"));
  }
}

// Runs four engines in turn on one package. The first three are killed, so what the next one knows
// must come from the saved document and the op log. The seqs run on through all of them: 6 after
// the first engine, 9 after the second and 10 after the third.
TEST(ArrangementSession, AKilledEngineReplaysTheLogToTheSameDocumentAndHistory) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  // These outlive the engine that produced them, to be compared with what a later engine rebuilds.
  std::string before_kill, saved_doc, first_doc;
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Song s = new_song(c, pkg);
    // Seq 1. The variant is put before the instance that refers to it, in one batch.
    c.ok("arrangement.applyOps",
         batch(0,
               fmt::format(
                   R"({{"op":"put_variant","variant":{{"id":"v1","sceneId":"{}","lengthBars":2,"newLayers":"on"}}}},)"
                   R"({{"op":"insert_instance","instanceId":"i1","orderKey":"a0","variantId":"v1"}})",
                   s.scene)));
    first_doc = doc_text(c);
    c.ok("arrangement.applyOps", batch(1, renamed("Saved")));
    saved_doc = doc_text(c);
    // The save commits the document at seq 2, and later steps go to the log without another save.
    // Replay therefore starts from a state in the middle of the log.
    ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
    // After the save only the log holds these: an edit, an undo and its redo,
    // and an edit that names the scene's track.
    c.ok("arrangement.applyOps", batch(2, renamed("Late"), "edit", "Rename"));
    c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
    c.ok("arrangement.redo", R"({"arrangementId":"a1"})");
    c.ok("arrangement.applyOps",
         batch(5, fmt::format(R"({{"op":"set_layer_gain","variantId":"v1","trackId":"{}","gainDb":-2}})", s.kick)));
    // The whole answer is kept, so the seq and both stack tops must come back along with the
    // document.
    before_kill = text_of(get_doc(c));
    // Six steps have been answered, but SIGKILL leaves the engine no chance to write what it still
    // holds. The lines must be on disk first.
    ASSERT_TRUE(logged_through(pkg, 6));
    core.engine().signal(SIGKILL);
    // Waiting for the process to end means that the file no longer changes when it is read below,
    // and that the next engine does not share the package with this one.
    core.engine().wait();
  }
  // The last line as the writer writes it.
  EXPECT_EQ(
      text_of(op_log_lines(pkg).at(4)),
      R"({"applied":[{"arrangementId":"a1","name":"Late","op":"rename_arrangement"}],)"
      R"("inverse":[{"arrangementId":"a1","name":"Saved","op":"rename_arrangement"}],"label":"Rename","seq":5,"source":"redo","stack":"undo"})");
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    ASSERT_EQ(at(c.ok("project.open", open_params(pkg)), "success"), Value(true));
    // Null here means the arrangement opened writable, so its log was accepted.
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value());
    EXPECT_EQ(text_of(get_doc(c)), before_kill);
    // No cursor has been acknowledged, so the list starts at seq 1. All six lines are local, the
    // undo and the redo included, and the two from before the save are still in the log.
    EXPECT_EQ(at(c.ok("arrangement.syncPending", R"({"arrangementId":"a1"})"), "batches").as_array().size(), 6u);
    // The rebuilt history steps back through the replayed lines and the committed ones.
    c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":6})");
    // The undo before this one took back the gain and became seq 7. This one, seq 8, takes back
    // the redone rename "Late", which leaves the document as it was saved.
    Value undone = c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":7})");
    EXPECT_EQ(at(undone, "seq"), Value(8)) << text_of(undone);
    EXPECT_EQ(doc_text(c), saved_doc);
    c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
    // The third undo takes back the rename "Saved", which was committed before the save. Undo thus
    // reaches past the saved state, down to the document after seq 1.
    EXPECT_EQ(doc_text(c), first_doc);
    // Six lines from the first engine and three undos from this one.
    ASSERT_TRUE(logged_through(pkg, 9));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  // A torn last line is not read, and the next line does not join it.
  std::ofstream(pkg / "arrangement" / "a1" / "ops.jsonl", std::ios::binary | std::ios::app)
      << R"({"applied":[{"arrangementId":"a1","na)";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    ASSERT_EQ(at(c.ok("project.open", open_params(pkg)), "success"), Value(true));
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value());
    // The half line counts as not written: the document and the head are those of seq 9.
    EXPECT_EQ(doc_text(c), first_doc);
    EXPECT_EQ(at(get_doc(c), "seq"), Value(9));
    // Accepted with base 9, so the torn text did not use up seq 10.
    c.ok("arrangement.applyOps", batch(9, renamed("After the tear")));
    ASSERT_TRUE(logged_through(pkg, 10));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  // Ten parsed lines: the fragment neither stayed as a line of its own nor became the start of the
  // tenth.
  EXPECT_EQ(op_log_lines(pkg).size(), 10u);
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  ASSERT_EQ(at(c.ok("project.open", open_params(pkg)), "success"), Value(true));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value());
  Value doc = get_doc(c);
  EXPECT_EQ(at(at(doc, "doc"), "name"), Value("After the tear"));
  // The step written after the tear is replayed like any other, so repairing the end of the file
  // did not cut the log off for later opens.
  EXPECT_EQ(at(doc, "seq"), Value(10));
}

// The seqs matter for the whole test: 1, 4 and 6 are remote batches, 2 and 5 are local edits and 3
// is the revert of 1. The requests and refusals below name rows by these numbers.
TEST(ArrangementSession, AnotherDevicesBatchIsUndoneWhereNoLaterEditTouchedIt) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  new_song(c, pkg);
  // A remote batch sits on no stack; a later local edit of another field
  // leaves it free to undo.
  Value remote = c.ok("arrangement.applyOps", batch(0, renamed("Theirs"), "remote", "Their rename"));
  // Still null, so the ordinary undo will not take back what another device did. A separate method
  // exists for that.
  EXPECT_EQ(at(remote, "undoTop"), Value()) << text_of(remote);
  c.ok("arrangement.applyOps", batch(1, R"({"op":"set_pickup_bars","pickupBars":1})"));
  // No seq is given, and seq 1 is the one remote row there is. The pickup edit of seq 2 touched
  // another field, so the rename can be taken back from beneath it.
  Value undone = c.ok("arrangement.undoRemoteBatch", R"({"arrangementId":"a1"})");
  EXPECT_EQ(
      text_of(undone),
      R"({"applied":[{"arrangementId":"a1","name":"Song","op":"rename_arrangement"}],"dropped":[],"headSeq":3,"keptRemote":0,)"
      R"("redoTop":null,"seq":3,"stepped":true,"undoTop":{"label":"Undo Their rename","seq":3}})");
  auto ev = c.event("arrangementChanged");
  while (ev && at(*ev, "seq") != Value(3)) ev = c.event("arrangementChanged");
  // The loop above skips the notices of seqs 1 and 2 and also stops when none arrives in time. The
  // check is fatal because the notice is dereferenced next. It reports the revert as an edit, not
  // as an undo.
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(text_of(*ev), R"({"arrangementId":"a1","seq":3,"source":"edit"})");
  Value doc = at(get_doc(c), "doc");
  EXPECT_EQ(at(doc, "name"), Value("Song"));
  // The later local edit survives the revert, which applied one rename instead of restoring an
  // older document.
  EXPECT_EQ(at(doc, "pickupBars"), Value(1));
  // Once reverted there is nothing more to undo, singly or as a set.
  EXPECT_EQ(
      text_of(c.ok("arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seq":1})")),
      R"({"applied":[],"dropped":[],"headSeq":3,"keptRemote":0,"redoTop":null,"seq":null,"stepped":false,"undoTop":{"label":"Undo Their rename","seq":3}})");
  // A remote batch whose field a later local edit changed is kept whole.
  c.ok("arrangement.applyOps", batch(3, renamed("Theirs again"), "remote"));
  // Seq 5 renames what the remote seq 4 had renamed, so reverting seq 4 now would overwrite the
  // user's own name.
  c.ok("arrangement.applyOps", batch(4, renamed("Mine")));
  Value kept = c.ok("arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seq":4})");
  // The answer is a success that took no step: the arrangement keeps its head at 5, and the next
  // batch is sent with that base.
  EXPECT_EQ(at(kept, "stepped"), Value(false)) << text_of(kept);
  EXPECT_EQ(at(at(get_doc(c), "doc"), "name"), Value("Mine"));
  // The revert's line names the row it reverts; the undo puts the change back.
  ASSERT_TRUE(logged_through(pkg, 5));
  EXPECT_EQ(
      text_of(op_log_lines(pkg).at(2)),
      R"({"applied":[{"arrangementId":"a1","name":"Song","op":"rename_arrangement"}],"inverse":[{"arrangementId":"a1","name":"Theirs","op":"rename_arrangement"}],)"
      R"("label":"Undo Their rename","reverts":[1],"seq":3,"source":"edit","stack":"undo"})");
  // A second remote batch: a set undoes the newest members first.
  c.ok("arrangement.applyOps", batch(5, R"({"op":"set_pickup_bars","pickupBars":5})", "remote"));
  // The rows run with seqs 4 and 6 not yet reverted and seq 1 already reverted. `only` picks
  // members of `seqs` to revert now, and picking 4 while the newer 6 remains is refused. The pair
  // [3,3] is refused as a repetition although seq 3 is a local row as well, so the list's form is
  // judged before its members are looked up.
  expect_refusals(
      c,
      {
          {"a set naming a local row", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[2]})",
           R"({"code":-32603,"data":{"details":{"kind":"remoteRow","seq":2},"errorCode":"NOT_FOUND"},"message":"seq 2 is not a remote row of the arrangement's kept log"})"},
          {"a set already reverted", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[1]})",
           R"({"code":-32603,"data":{"details":{"retryable":false,"seqs":[1]},"errorCode":"ALREADY_REVERTED"},"message":"already reverted (an undone revert counts; redo is the way back): [1]"})"},
          {"an older member before a newer one", "arrangement.undoRemoteBatch",
           R"({"arrangementId":"a1","seqs":[4,6],"only":[4]})", invalid("/only", "revert the newest members first")},
          {"seq and seqs", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seq":1,"seqs":[1]})",
           invalid("/seq", "seq with seqs: send one of them")},
          {"a seq that is no number", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seq":"1"})",
           invalid("/seq", "a non-negative integer")},
          {"seqs that are no list", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":1})",
           invalid("/seqs", "an array of seqs")},
          {"a negative seq in seqs", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[-1]})",
           invalid("/seqs", "seqs are non-negative integers")},
          {"no seqs", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[]})",
           invalid("/seqs", "1 to 256 seqs")},
          {"a seq twice", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[3,3]})",
           invalid("/seqs", "the seqs are distinct")},
          {"an empty subset", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[1],"only":[]})",
           invalid("/only", "not a subset of seqs")},
          {"a subset with another seq", "arrangement.undoRemoteBatch",
           R"({"arrangementId":"a1","seqs":[1],"only":[2]})", invalid("/only", "not a subset of seqs")},
          {"a subset without seqs", "arrangement.undoRemoteBatch", R"({"arrangementId":"a1","only":[1]})",
           invalid("/only", "only with seqs")},
          {"a flag for a subset, with one seq", "arrangement.undoRemoteBatch",
           R"({"arrangementId":"a1","seq":2,"only":true})", invalid("/only", "only with seqs")},
      });
  // Nothing is left out this time, so 6 is handled before 4. Seq 6 can be reverted, while 4 is
  // kept because of the rename "Mine". The set as a whole takes one seq.
  Value set = c.ok("arrangement.undoRemoteBatch", R"({"arrangementId":"a1","seqs":[4,6]})");
  EXPECT_EQ(at(set, "seq"), Value(7)) << text_of(set);
  // Counts the member that stayed, seq 4. A set can thus succeed in part, and the caller learns it
  // from this number.
  EXPECT_EQ(at(set, "keptRemote"), Value(1));
  // The label is formed from that of the reverted batch, here the default "Edit", and the entry
  // lies on the ordinary undo stack.
  EXPECT_EQ(text_of(at(set, "undoTop")), R"({"label":"Undo Edit","seq":7})");
  // Back to the value of seq 2, the last one before the remote batch changed it to 5.
  EXPECT_EQ(at(at(get_doc(c), "doc"), "pickupBars"), Value(1));
  // Undoing the revert brings the other device's change back.
  c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
  Value doc2 = at(get_doc(c), "doc");
  EXPECT_EQ(at(doc2, "pickupBars"), Value(5));
  // The undo of the revert restores the pickup bars and leaves the name alone, because the revert
  // had not touched it.
  EXPECT_EQ(at(doc2, "name"), Value("Mine"));
}

// One client edits and the other plays the part of a sync process. Both speak to one engine, so
// what one acknowledges the other reads. The log holds 1 edit, 2 remote, 3 edit and 4 undo.
TEST(ArrangementSession, TwoClientsSyncTheLocalBatchesAndTheAcknowledgedCursor) {
  Core core;
  ASSERT_TRUE(core.started);
  Client editor(core.port());
  Client syncer(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  const Song s = new_song(editor, pkg);
  editor.ok("arrangement.applyOps", batch(0, renamed("One")));
  editor.ok("arrangement.applyOps", batch(1, renamed("From afar"), "remote"));
  editor.ok("arrangement.applyOps", batch(2, R"({"op":"set_pickup_bars","pickupBars":1})"));
  editor.ok("arrangement.undo", R"({"arrangementId":"a1"})");
  // The other client sees the local rows, undo rows among them, never the remote one.
  auto seqs_of = [](const Value& pending) {
    // Reduces the pending batches to text such as "1:edit,3:edit". A missing member would appear
    // as 0 or "?" instead of ending the test.
    std::vector<std::string> out;
    for (const auto& b : at(pending, "batches").as_array())
      out.push_back(
          fmt::format("{}:{}", at(b, "seq").get_u64().value_or(0), at(b, "source").get_string().value_or("?")));
    return fmt::format("{}", fmt::join(out, ","));
  };
  Value first = syncer.ok("arrangement.syncPending", R"({"arrangementId":"a1"})");
  EXPECT_EQ(seqs_of(first), "1:edit,3:edit,4:undo");
  // The head counts the remote row too, so it can lie above the number of batches listed: three
  // batches, head 4.
  EXPECT_EQ(at(first, "headSeq"), Value(4));
  EXPECT_EQ(at(first, "complete"), Value(true));
  // Item 2 is the undo of seq 4, listed with the op it applied. Pickup bars had not been set
  // before seq 3, so going back means setting null. Another device can apply this like any other
  // op.
  EXPECT_EQ(text_of(at(item(at(first, "batches"), 2), "ops")), R"([{"op":"set_pickup_bars","pickupBars":null}])");

  // Acknowledges through seq 3. The draft id sent as `draftId` is reported as `syncedDraftId`, and
  // the link fields that were not sent come back as null.
  Value acked = syncer.ok(
      "arrangement.syncAck",
      R"({"arrangementId":"a1","cursor":3,"draftId":"d3","remoteArrangementId":"r1","state":"linked","projectEtag":"e1"})");
  EXPECT_EQ(
      text_of(acked),
      R"({"ackedCursor":3,"arrangementId":"a1","link":{"bundleId":null,"contractVersion":null,"masterDraftId":null,)"
      R"("remoteArrangementId":"r1","state":"linked"},"projectEtag":"e1","syncedDraftId":"d3"})");
  // The editor reads what the other client acknowledged.
  Value seen = editor.ok("arrangement.syncPending", R"({"arrangementId":"a1"})");
  // The request named no cursor, so the acknowledged one is used as the starting point.
  EXPECT_EQ(at(seen, "cursor"), Value(3));
  EXPECT_EQ(at(seen, "ackedCursor"), Value(3));
  EXPECT_EQ(at(seen, "syncedDraftId"), Value("d3"));
  EXPECT_EQ(at(seen, "projectEtag"), Value("e1"));
  EXPECT_EQ(at(at(seen, "link"), "remoteArrangementId"), Value("r1"));
  // A cursor means everything up to and including it has been dealt with, so with cursor 3 the
  // list starts at seq 4.
  EXPECT_EQ(seqs_of(seen), "4:undo");
  // A cursor past the head lists nothing and is not complete; an explicit cursor wins over the stored one.
  Value ahead = syncer.ok("arrangement.syncPending", R"({"arrangementId":"a1","cursor":9})");
  EXPECT_EQ(seqs_of(ahead), "");
  // An empty list alone would look like being up to date. The flag lets a client whose cursor 9
  // lies beyond the head 4 notice the difference.
  EXPECT_EQ(at(ahead, "complete"), Value(false));
  // Reading with cursor 0 starts from the beginning again and does not move the stored cursor.
  EXPECT_EQ(seqs_of(syncer.ok("arrangement.syncPending", R"({"arrangementId":"a1","cursor":0})")),
            "1:edit,3:edit,4:undo");
  // null removes a link field, absence keeps it; a stale ack changes nothing.
  EXPECT_EQ(text_of(
                at(syncer.ok("arrangement.syncAck", R"({"arrangementId":"a1","cursor":4,"draftId":"d4","state":null})"),
                   "link")),
            R"({"bundleId":null,"contractVersion":null,"masterDraftId":null,"remoteArrangementId":"r1","state":null})");
  // Cursor 2 lies behind the acknowledged 4, so the request is answered with the current state.
  // Its draft id "old" and its tag "e0" are both ignored, not just the cursor.
  EXPECT_EQ(
      text_of(
          editor.ok("arrangement.syncAck", R"({"arrangementId":"a1","cursor":2,"draftId":"old","projectEtag":"e0"})")),
      R"({"ackedCursor":4,"arrangementId":"a1","link":{"bundleId":null,"contractVersion":null,"masterDraftId":null,)"
      R"("remoteArrangementId":"r1","state":null},"projectEtag":"e1","syncedDraftId":"d4"})");
  // The state reaches the package's cache file.
  const std::string want =
      fmt::format(R"({{"arrangements":{{"a1":{{"cursor":4,"remoteArrangementId":"r1","syncedDraftId":"d4"}}}},)"
                  R"("projectEtag":"e1","projectId":"{}","schema":"qor-sync/1"}})",
                  s.project);
  // Kept outside the lambda so that a timeout prints the last content seen.
  std::string on_disk;
  // The file is polled because it may be written after the acknowledgement has been answered. A
  // text that does not parse counts as empty and is read again. The link's `state`, which was set
  // to null, does not appear in the file at all.
  EXPECT_TRUE(eventually(
      [&] {
        auto v = qor_json::parse(slurp(pkg / ".cache" / "sync.json"));
        on_disk = v ? text_of(*v) : "";
        return on_disk == want;
      },
      std::chrono::seconds(30)))
      << on_disk;

  // One byte more than the 256 that the length checks allow.
  const std::string long_text(257, 'x');
  // By now the head and the acknowledged cursor are both 4, so cursor 5 is the first one past the
  // head. In the row with two bad link fields `state` stands first in the request, yet
  // `masterDraftId` is named: the order of the checks does not follow the order of the request.
  expect_refusals(
      syncer,
      {
          {"pending: no id", "arrangement.syncPending", R"({"arrangementId":""})",
           invalid("/arrangementId", "a non-empty string is required")},
          {"pending: a negative cursor", "arrangement.syncPending", R"({"arrangementId":"a1","cursor":-1})",
           invalid("/cursor", "a non-negative integer is required")},
          {"pending: a fractional cursor", "arrangement.syncPending", R"({"arrangementId":"a1","cursor":1.5})",
           invalid("/cursor", "a non-negative integer is required")},
          {"pending: an unknown arrangement", "arrangement.syncPending", R"({"arrangementId":"zz"})",
           R"({"code":-32603,"data":{"details":{"id":"zz","kind":"arrangement"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"zz\",\"kind\":\"arrangement\"}"})"},
          {"ack: no cursor", "arrangement.syncAck", R"({"arrangementId":"a1","draftId":"d"})",
           invalid("/cursor", "a non-negative integer is required")},
          {"ack: a long draft id", "arrangement.syncAck",
           fmt::format(R"({{"arrangementId":"a1","cursor":1,"draftId":"{}"}})", long_text),
           invalid("/draftId", "a non-empty string of at most 256 bytes is required")},
          {"ack: a long link field", "arrangement.syncAck",
           fmt::format(R"({{"arrangementId":"a1","cursor":1,"draftId":"d","bundleId":"{}"}})", long_text),
           invalid("/bundleId", "a string of at most 256 bytes, or null, is required")},
          {"ack: the first bad link field", "arrangement.syncAck",
           R"({"arrangementId":"a1","cursor":1,"draftId":"d","state":1,"masterDraftId":true})",
           invalid("/masterDraftId", "a string of at most 256 bytes, or null, is required")},
          {"ack: a numeric entity tag", "arrangement.syncAck",
           R"({"arrangementId":"a1","cursor":1,"draftId":"d","projectEtag":5})",
           invalid("/projectEtag", "a string of at most 256 bytes, or null, is required")},
          {"ack: an unknown arrangement", "arrangement.syncAck", R"({"arrangementId":"zz","cursor":0,"draftId":"d"})",
           R"({"code":-32603,"data":{"details":{"id":"zz","kind":"arrangement"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"zz\",\"kind\":\"arrangement\"}"})"},
          {"ack: past the head", "arrangement.syncAck", R"({"arrangementId":"a1","cursor":5,"draftId":"d"})",
           invalid("/cursor", "past the arrangement's head", R"("headSeq":4,)")},
      });
  // The acknowledged state survives a close and an open.
  EXPECT_EQ(at(editor.ok("project.close"), "success"), Value(true));
  editor.ok("project.open", open_params(pkg));
  Value reopened = syncer.ok("arrangement.syncPending", R"({"arrangementId":"a1"})");
  // The cursor and the link come back with the reopened package. No acknowledgement was sent after
  // the open.
  EXPECT_EQ(at(reopened, "ackedCursor"), Value(4)) << text_of(reopened);
  EXPECT_EQ(text_of(at(reopened, "link")),
            R"({"bundleId":null,"contractVersion":null,"masterDraftId":null,"remoteArrangementId":"r1","state":null})");
}

// The refusal table runs with the head at seq 1, and several expected errors quote that number.
// After it come batches that are accepted in part, then the intents for whole arrangements, and
// last the answers without an open project, which need the project closed and so must stay at the
// end.
TEST(ArrangementSession, RefusedRequestsCarryTheirCodesAndLeaveTheDocument) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  const Song s = new_song(c, pkg);
  c.ok("arrangement.applyOps", batch(0, renamed("Kept")));
  // Counts to 16384 inclusive and so makes 16385 ops, one above the limit. The first op goes in
  // without a comma.
  std::string many;
  for (int i = 0; i <= 16384; ++i)
    many += i ? R"(,{"op":"set_pickup_bars","pickupBars":1})" : R"({"op":"set_pickup_bars","pickupBars":1})";
  const std::string a = R"("arrangementId":"a1")";
  // Puts the arrangement's id in front of the given members, so a row spells out just what matters
  // to it.
  auto with = [&](std::string_view members) { return fmt::format("{{{},{}}}", a, members); };
  // Expected when a retry claims a first attempt at a base the arrangement has not reached. Its
  // details say it is not retryable, since repeating the request cannot help.
  const std::string expired_head =
      R"({"code":-32603,"data":{"details":{"batchId":"b1","head":1,"reason":"aheadOfHead","retryable":false},"errorCode":"BATCH_ID_EXPIRED"},)"
      R"("message":"The batch id \"b1\" cannot be checked against this arrangement's kept log; re-read and resynchronise"})";
  // Some rows also fix which check comes first. With head 1, base 1 and first base 2, the first
  // base exceeds both, and the answer speaks of the head. With base 0 and first base 1 it does not
  // exceed the head, and the answer speaks of the base. Contract versions compare as numbers:
  // 0.9.99 is older than 0.14.0, though as text it would sort after it, so that row is refused for
  // its unknown op and not for its version.
  expect_refusals(
      c,
      {
          // The frame of a batch.
          {"no source", "arrangement.applyOps", with(R"("baseSeq":1,"ops":[])"),
           invalid("/source", "one of edit, seed, remote")},
          {"another source", "arrangement.applyOps", with(R"("baseSeq":1,"source":"undo","ops":[])"),
           invalid("/source", "one of edit, seed, remote")},
          {"a numeric label", "arrangement.applyOps", with(R"("baseSeq":1,"source":"edit","label":5,"ops":[])"),
           invalid("/label", "a string")},
          {"a textual undoable", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","undoable":"yes","ops":[])"), invalid("/undoable", "a boolean")},
          {"a numeric contract version", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","contractVersion":14,"ops":[])"),
           invalid("/contractVersion", "a string")},
          {"a two-part contract version", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","contractVersion":"0.14","ops":[])"),
           invalid("/contractVersion", "MAJOR.MINOR.PATCH")},
          {"a newer contract", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","contractVersion":"0.15.0","ops":[])"),
           R"({"code":-32603,"data":{"details":{"contractVersion":"0.15.0","pinned":"0.14.0"},"errorCode":"UPDATE_REQUIRED"},"message":"contract version 0.15.0 is newer than the pinned contract 0.14.0: update required"})"},
          {"an unknown op under an older contract", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","contractVersion":"0.9.99","ops":[{"op":"set_layer_mix"}])"),
           R"({"code":-32603,"data":{"details":{"contractVersion":"0.9.99","opKind":"set_layer_mix","pinned":"0.14.0"},"errorCode":"UPDATE_REQUIRED"},"message":"op kind set_layer_mix is newer than the pinned contract 0.14.0: update required"})"},
          {"ops that are no list", "arrangement.applyOps", with(R"("baseSeq":1,"source":"edit","ops":{})"),
           invalid("/ops", "an array is required")},
          {"too many ops", "arrangement.applyOps", with(fmt::format(R"("baseSeq":1,"source":"edit","ops":[{}])", many)),
           invalid("/ops", "too many ops in one batch", R"("count":16385,"limit":16384,)")},
          {"an op that removes the arrangement", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","ops":[{"op":"delete_arrangement","arrangementId":"a1"}])"),
           invalid("/ops/0/op",
                   "delete_arrangement is not an arrangement.applyOps op: an arrangement is added and removed by the "
                   "arrangement.insert / arrangement.remove intents")},
          // Revisions.
          {"a fractional base", "arrangement.applyOps", with(R"("baseSeq":1.5,"source":"edit","ops":[])"),
           invalid("/baseSeq", "a non-negative integer is required")},
          {"a negative base", "arrangement.applyOps", with(R"("baseSeq":-1,"source":"edit","ops":[])"),
           invalid("/baseSeq", "a non-negative integer is required")},
          {"a base ahead of the head", "arrangement.applyOps", with(R"("baseSeq":2,"source":"edit","ops":[])"),
           R"({"code":-32603,"data":{"details":{"seq":1},"errorCode":"SEQ_MISMATCH"},"message":"baseSeq 2 is not the arrangement's head seq 1"})"},
          {"a redo at a stale base", "arrangement.redo", with(R"("baseSeq":0)"),
           R"({"code":-32603,"data":{"details":{"reason":"arrangement","seq":1},"errorCode":"SEQ_MISMATCH"},"message":"baseSeq 0 is not the arrangement's head seq 1"})"},
          {"an undo at a textual base", "arrangement.undo", with(R"("baseSeq":"1")"),
           invalid("/baseSeq", "a non-negative integer")},
          // Batch ids.
          {"an empty batch id", "arrangement.applyOps", with(R"("baseSeq":1,"source":"edit","batchId":"","ops":[])"),
           invalid("/batchId", "1-64 bytes of [A-Za-z0-9._:-]")},
          {"a batch id with a slash", "arrangement.applyOps",
           with(R"("baseSeq":1,"source":"edit","batchId":"a/b","ops":[])"),
           invalid("/batchId", "1-64 bytes of [A-Za-z0-9._:-]")},
          {"a batch id of 65 bytes", "arrangement.applyOps",
           with(fmt::format(R"("baseSeq":1,"source":"edit","batchId":"{}","ops":[])", std::string(65, 'b'))),
           invalid("/batchId", "1-64 bytes of [A-Za-z0-9._:-]")},
          {"a batch id without a base", "arrangement.applyOps", with(R"("source":"edit","batchId":"b1","ops":[])"),
           invalid("/baseSeq", "a non-negative integer is required")},
          {"an undo with a batch id and no base", "arrangement.undo", with(R"("batchId":"b1")"),
           invalid("/baseSeq", "required with batchId")},
          {"a first base ahead of the head", "arrangement.applyOps",
           with(R"("baseSeq":1,"firstBaseSeq":2,"source":"edit","batchId":"b1","ops":[])"), expired_head},
          {"a first base above the base", "arrangement.applyOps",
           with(R"("baseSeq":0,"firstBaseSeq":1,"source":"edit","batchId":"b1","ops":[])"),
           invalid("/firstBaseSeq", "above baseSeq: firstBaseSeq is the baseSeq of the request's first attempt")},
          {"a textual first base", "arrangement.redo", with(R"("baseSeq":1,"firstBaseSeq":"0","batchId":"b1")"),
           invalid("/firstBaseSeq", "a non-negative integer")},
          // Ids.
          {"a numeric arrangement id", "arrangement.getDoc", R"({"arrangementId":1})",
           invalid("/arrangementId", "a string is required")},
          {"an undo of an unknown arrangement", "arrangement.undo", R"({"arrangementId":"zz"})",
           R"({"code":-32603,"data":{"details":{"id":"zz","kind":"arrangement"},"errorCode":"NOT_FOUND"},"message":"NOT_FOUND {\"id\":\"zz\",\"kind\":\"arrangement\"}"})"},
      });
  // Unknown ids inside a batch drop those ops and apply the rest.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // Each of the first four ops names something unknown: an instance, a variant, a track and a
  // scene. The second uses a real track, so the variant is what it fails on. The last op is valid
  // and gives the batch its seq.
  Value mixed =
      c.ok("arrangement.applyOps",
           batch(1, fmt::format(R"({{"op":"move_instance","instanceId":"nope","orderKey":"a0"}},)"
                                R"({{"op":"set_layer_gain","variantId":"nov","trackId":"{0}","gainDb":-1}},)"
                                R"({{"op":"set_track_mute","trackId":"{1}","muted":true}},)"
                                R"({{"op":"set_scene_gain","sceneId":"{1}","gain":{{"gainDb":1,"source":"user"}}}},)"
                                R"({{"op":"set_pickup_bars","pickupBars":3}})",
                                s.kick, unknown)));
  EXPECT_EQ(at(mixed, "seq"), Value(2)) << text_of(mixed);
  // The applied list holds just what took effect, so a client can follow the document from it
  // without repeating the server's checks.
  EXPECT_EQ(text_of(at(mixed, "applied")), R"([{"op":"set_pickup_bars","pickupBars":3}])");
  std::vector<std::string> reasons;
  // The index refers to the op's place in the request. The fallbacks 99 and "?" cannot be mistaken
  // for an expected value.
  for (const auto& d : at(mixed, "dropped").as_array())
    reasons.push_back(fmt::format("{}:{}:{}", at(d, "index").get_u64().value_or(99),
                                  at(d, "reason").get_string().value_or("?"), text_of(at(d, "detail"))));
  EXPECT_EQ(
      fmt::format("{}", fmt::join(reasons, " ")),
      fmt::format(R"(0:unknown_instance:"nope" 1:unknown_variant:"nov" 2:unknown_track:"{0}" 3:unknown_scene:"{0}")",
                  unknown));
  // From another device a number a client cannot hold drops that op alone,
  // under its index in the request, echoed as it came. The records are read
  // as text: their key order is part of the answer.
  auto raw = wire_client::connect_tcp(core.port());
  // A plain socket is used because the client used elsewhere hands back parsed values, and
  // comparing those would not show the order of keys on the wire.
  wire_client::Reader rr(raw.get());
  // A request is one line, ended by the newline. 9007199254740993 is 2^53 + 1, two above the
  // largest integer a client can hold exactly as a double without ambiguity. The space inside that
  // op is there to show that the echo is compacted while its key order stays.
  ASSERT_TRUE(wire_client::send_all(
      raw.get(),
      fmt::format(
          R"({{"jsonrpc":"2.0","id":1,"method":"arrangement.applyOps","params":{}}})"
          "\n",
          batch(2, R"({"op":"set_pickup_bars","pickupBars":4},{"pickupBars":9007199254740993, "op":"set_pickup_bars"})",
                "remote"))));
  const std::string remote = answer_line(rr).value_or("");
  // The valid op of the batch is applied, so the head moves from 2 to 3 despite its bad neighbour.
  EXPECT_NE(remote.find(R"("seq":3)"), std::string::npos) << remote;
  // The second part of the text uses the delimiter `x` because the message itself contains a
  // closing parenthesis followed by a quote, which would end a plain raw string too early.
  EXPECT_NE(remote.find(R"("dropped":[{"index":1,"op":{"pickupBars":9007199254740993,"op":"set_pickup_bars"},)"
                        R"x("reason":"invalid","detail":"/ops/1/pickupBars: a number beyond ±(2^53 − 1)"}])x"),
            std::string::npos)
      << remote;
  // A dropped op keeps its own key order, whatever the reason.
  ASSERT_TRUE(
      wire_client::send_all(raw.get(),
                            fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"arrangement.applyOps","params":{}}})"
                                        "\n",
                                        batch(3, R"({"op":"move_instance","orderKey":"a0","instanceId":"nope"},)"
                                                 R"({"op":"move_instance","instanceId":"nope", "orderKey":)"
                                                 R"({"z":[2,{"y":1,"x":0.50}],"a":"q\"t"}})"))));
  // In this local batch both ops are dropped. The first names the order key before the instance
  // and must come back in that order, not sorted.
  const std::string local = answer_line(rr).value_or("");
  EXPECT_NE(local.find(R"("dropped":[{"index":0,"op":{"op":"move_instance","orderKey":"a0","instanceId":"nope"},)"
                       R"("reason":"unknown_instance","detail":"nope"})"),
            std::string::npos)
      << local;
  // The echo reaches into nested values: `z` stays before `a`, 0.50 keeps its last zero and the
  // escaped quote stays escaped. The search stops at `"reason":` because the reason for this op is
  // not the point here.
  EXPECT_NE(local.find(R"({"index":1,"op":{"op":"move_instance","instanceId":"nope","orderKey":)"
                       R"({"z":[2,{"y":1,"x":0.50}],"a":"q\"t"}},"reason":)"),
            std::string::npos)
      << local;
  Value doc = get_doc(c);
  EXPECT_EQ(at(at(doc, "doc"), "name"), Value("Kept"));
  EXPECT_EQ(at(at(doc, "doc"), "pickupBars"), Value(4));
  // The last batch applied nothing and took no seq, so the head is still 3.
  EXPECT_EQ(at(doc, "seq"), Value(3));

  // Inserts and removals of whole arrangements go through intents.
  struct Intent {
    // One refused intent. Just the code and the pointer are compared here, not the whole error
    // text as in the tables above.
    const char* name;
    std::string params;
    const char* code;
    // Null for a refusal that has no pointer, and then the check of the pointer is skipped.
    const char* pointer;  // of an INVALID_PARAMS refusal
  };
  const Intent intents[] = {
      {"an insert without an id", R"({"command":"arrangement.insert","params":{"arrangementId":5,"doc":{}}})",
       "INVALID_PARAMS", "/params/arrangementId"},
      {"an insert without a document", R"({"command":"arrangement.insert","params":{"arrangementId":"a2"}})",
       "INVALID_PARAMS", "/params/doc"},
      {"a removal of an unknown arrangement", R"({"command":"arrangement.remove","params":{"arrangementId":"zz"}})",
       "NOT_FOUND", nullptr},
  };
  for (const auto& k : intents) {
    SCOPED_TRACE(k.name);
    Value env = c.call_text("intent.submit", k.params);
    const Value& data = at(at(env, "error"), "data");
    EXPECT_EQ(at(data, "errorCode"), Value(k.code)) << text_of(env);
    if (k.pointer) {
      EXPECT_EQ(at(at(data, "details"), "pointer"), Value(k.pointer)) << text_of(env);
    }
  }
  // The document is valid and carries the right project id, so the taken id is the one thing left
  // to refuse.
  Value taken = c.call_text("intent.submit",
                            fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":)"
                                        R"({{"schema":"qor-arrangement/1","id":"a1","projectId":"{}","name":"Again",)"
                                        R"("instances":{{}},"variants":{{}}}}}}}})",
                                        s.project));
  const Value& held = at(at(at(taken, "error"), "data"), "details");
  EXPECT_EQ(at(at(at(taken, "error"), "data"), "errorCode"), Value("ID_IN_USE")) << text_of(taken);
  EXPECT_EQ(at(held, "id"), Value("a1"));
  EXPECT_EQ(at(held, "kind"), Value("arrangement"));
  // The holder is described by its current name, "Kept", not by "Song", the name it was created
  // with.
  EXPECT_EQ(at(at(held, "holder"), "name"), Value("Kept")) << text_of(held);
  EXPECT_EQ(at(get_doc(c), "seq"), Value(3));

  // Without a project every method answers the same.
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  // A batch's params serve for all seven methods, since each needs the arrangement's id and the
  // missing project decides the answer.
  for (const char* method :
       {"arrangement.applyOps", "arrangement.undo", "arrangement.redo", "arrangement.undoRemoteBatch",
        "arrangement.getDoc", "arrangement.syncPending", "arrangement.syncAck"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(c.call_text(method, batch(3, renamed("x")))), kNoProject);
  }
}

// An arrangement's use of a track or scene blocks its deletion. The check reacts at once when a
// use is added and may lag when one is removed, so refusals for a new layer are asked for once and
// permissions are polled.
TEST(ArrangementSession, ASceneOrTrackIsFreeOnceNoArrangementPlacesIt) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Song s = new_song(c, core.dir.path / "song.qorproject");
  // Returns the answer whether it is a success or an error, because the test needs both outcomes.
  auto delete_track = [&](const std::string& id) {
    return c.call_text("track.delete", fmt::format(R"({{"trackId":"{}"}})", id));
  };
  // The last answer, printed when a wait runs out of time.
  std::string got;
  // Index updates reach the check through the worker: ask until it lets go.
  auto deleted_in_time = [&](const std::string& id) {
    // Asking is done by deleting, so the attempt that succeeds has removed the track. The wait
    // ends there and does not try again.
    return eventually(
        [&] {
          Value env = delete_track(id);
          got = text_of(env);
          return env.find("result") != nullptr;
        },
        std::chrono::seconds(30));
  };
  // A layer the batch just gave the track protects it at once; its undo lets go.
  c.ok("arrangement.applyOps",
       batch(0,
             fmt::format(R"({{"op":"put_variant","variant":{{"id":"v0","sceneId":"{}","lengthBars":2,"newLayers":"on",)"
                         R"("inLibrary":true,"layers":{{"{}":{{"gainDb":-2}}}}}}}})",
                         s.scene, s.bass)));
  // One call without a wait: the protection has to be in place as soon as the batch has been
  // answered. The variant sits in the library without any instance, so its layer alone is enough.
  EXPECT_EQ(at(at(at(delete_track(s.bass), "error"), "data"), "errorCode"), Value("TRACK_IN_USE"));
  c.ok("arrangement.undo", R"({"arrangementId":"a1"})");
  // The undo was seq 2, which is why the next batch is sent with base 2.
  EXPECT_TRUE(deleted_in_time(s.bass)) << got;
  c.ok("arrangement.applyOps",
       batch(2,
             fmt::format(R"({{"op":"put_variant","variant":{{"id":"v1","sceneId":"{}","lengthBars":2,"newLayers":"on",)"
                         R"("layers":{{"{}":{{"gainDb":-2}}}}}}}},)"
                         R"({{"op":"insert_instance","instanceId":"i1","orderKey":"a0","variantId":"v1"}},)"
                         R"({{"op":"insert_instance","instanceId":"i2","orderKey":"a1","variantId":"v1"}})",
                         s.scene, s.kick)));
  // The index of the whole document lists the placing instances; the
  // tracks of a removed scene count as removed.
  const std::string scene_in_use = fmt::format(
      R"({{"code":-32603,"data":{{"details":{{"instances":["i1","i2"],"sceneId":"{0}","variants":[]}},"errorCode":"SCENE_IN_USE"}},)"
      R"("message":"SCENE_IN_USE {{\"instances\":[\"i1\",\"i2\"],\"sceneId\":\"{0}\",\"variants\":[]}}"}})",
      s.scene);
  // Polled until the whole text matches, so an early refusal that does not yet list both instances
  // is passed over. The message repeats the details as escaped JSON.
  EXPECT_TRUE(eventually(
      [&] {
        got = error_of(c.call_text("scene.delete", fmt::format(R"({{"sceneId":"{}"}})", s.scene)));
        return got == scene_in_use;
      },
      std::chrono::seconds(30)))
      << got;
  // The refused scene deletion left the track in place, and it is still protected by its layer in
  // `v1`.
  EXPECT_EQ(at(at(at(delete_track(s.kick), "error"), "data"), "errorCode"), Value("TRACK_IN_USE"));
  // Deleting the last instances collects the variant: the scene and its track can go.
  c.ok("arrangement.applyOps",
       batch(3, R"({"op":"delete_instance","instanceId":"i1"},{"op":"delete_instance","instanceId":"i2"})"));
  // `v1` was not put in the library, so it goes with its two instances and takes its layer for
  // this track along.
  EXPECT_TRUE(deleted_in_time(s.kick)) << got;
  // Asked once without a wait: the track's deletion has just gone through, which shows that the
  // check has already seen the batch.
  EXPECT_NE(c.call_text("scene.delete", fmt::format(R"({{"sceneId":"{}"}})", s.scene)).find("result"), nullptr);
}

}  // namespace arr_session_test

namespace arr_session_test {

// The four seqs are: 1 places the instance, 2 labels it, 3 is the remote removal and 4 the undo
// with nothing left to apply. The second engine must rebuild the stacks and also recognise the
// batch ids, both from the log.
TEST(ArrangementSession, AnUndoThatOnlyPopsAndTheBatchIdsOfItsLogSurviveAKill) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  std::string before_kill;
  // The labelling request sent again later: same id and ops, the current head as its base and the
  // base of its first attempt beside it. That lets the engine tell a late repeat of seq 2 from a
  // new batch.
  const std::string label_retry =
      R"({"arrangementId":"a1","baseSeq":4,"firstBaseSeq":1,"batchId":"lbl-1","source":"edit","ops":[{"op":"set_instance_label","instanceId":"i1","label":"Hook"}]})";
  // The same for the undo, whose first attempt had base 3.
  const std::string undo_retry = R"({"arrangementId":"a1","baseSeq":4,"firstBaseSeq":3,"batchId":"u-1"})";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Song s = new_song(c, pkg);
    c.ok(
        "arrangement.applyOps",
        batch(
            0,
            fmt::format(
                R"({{"op":"put_variant","variant":{{"id":"v1","sceneId":"{}","lengthBars":2,"newLayers":"on","inLibrary":true}}}},)"
                R"({{"op":"insert_instance","instanceId":"i1","orderKey":"a0","variantId":"v1"}})",
                s.scene)));
    c.ok(
        "arrangement.applyOps",
        R"({"arrangementId":"a1","baseSeq":1,"batchId":"lbl-1","source":"edit","ops":[{"op":"set_instance_label","instanceId":"i1","label":"Hook"}]})");
    // Another device removes the instance the label was on: undoing the
    // label applies nothing and only pops its entry, under the next seq.
    c.ok("arrangement.applyOps", batch(2, R"({"op":"delete_instance","instanceId":"i1"})", "remote"));
    Value popped = c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":3,"batchId":"u-1"})");
    // Even without an op the step gets a seq, since the stack has changed and a replay must know
    // when.
    EXPECT_EQ(at(popped, "seq"), Value(4)) << text_of(popped);
    EXPECT_EQ(at(popped, "stepped"), Value(true));
    EXPECT_EQ(text_of(at(popped, "applied")), "[]");
    // The label's entry is gone, and the next one to undo is the batch of seq 1.
    EXPECT_EQ(text_of(at(popped, "undoTop")), R"({"label":"Edit","seq":1})");
    ASSERT_TRUE(logged_through(pkg, 4));
    // The fourth line. `pop` marks it as a step that changes the history and not the document.
    const Value pop = op_log_lines(pkg).at(3);
    EXPECT_EQ(at(pop, "pop"), Value(true)) << text_of(pop);
    EXPECT_EQ(at(pop, "seq"), Value(4));
    EXPECT_EQ(at(pop, "source"), Value("undo"));
    EXPECT_EQ(at(at(pop, "batch"), "id"), Value("u-1"));
    const std::string req(at(at(pop, "batch"), "req").get_string().value_or(""));
    // Checks the form of the stored request mark, not its value: it begins with "c", and a colon
    // stands before the last 64 characters. The size check comes first so that the index is within
    // the string and something lies between the "c" and the colon.
    EXPECT_TRUE(req.starts_with("c") && req.size() > 66 && req[req.size() - 65] == ':') << req;
    before_kill = text_of(get_doc(c));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  ASSERT_EQ(at(c.ok("project.open", open_params(pkg)), "success"), Value(true));
  EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value());
  // No save was made before the kill, and still the document, the head and both stack tops are as
  // before.
  EXPECT_EQ(text_of(get_doc(c)), before_kill);
  // Retries of both batches are answered from the replayed log, and log nothing.
  Value label = c.ok("arrangement.applyOps", label_retry);
  EXPECT_EQ(at(label, "replayed"), Value(true)) << text_of(label);
  // The answer names the seq the batch got at first. The separate `currentHeadSeq` tells the
  // client how far the arrangement has moved since.
  EXPECT_EQ(at(label, "seq"), Value(2));
  EXPECT_EQ(at(label, "currentHeadSeq"), Value(4));
  Value undo = c.ok("arrangement.undo", undo_retry);
  EXPECT_EQ(at(undo, "replayed"), Value(true)) << text_of(undo);
  // Still 4 after both retries, so neither of them took a seq.
  EXPECT_EQ(at(undo, "currentHeadSeq"), Value(4));
  // The label's batch id names another request when an undo reuses it.
  EXPECT_EQ(at(at(at(c.call_text("arrangement.undo",
                                 R"({"arrangementId":"a1","baseSeq":4,"firstBaseSeq":3,"batchId":"lbl-1"})"),
                     "error"),
                  "data"),
               "errorCode"),
            Value("BATCH_ID_REUSED"));
  // The refused reuse of the id has not moved the head either.
  EXPECT_EQ(at(get_doc(c), "seq"), Value(4));
  // An ordinary batch follows on from seq 4, so the log goes on normally after the pop.
  EXPECT_EQ(at(c.ok("arrangement.applyOps", batch(4, renamed("Next"))), "seq"), Value(5));
}

// Slows the writer and the worker and shortens the writer's queue so that a finished step finds
// the queue full. Edits of the arrangement have to wait and then be committed in order, while
// project edits may be turned away.
TEST(ArrangementSession, AWorkerStepMeetingAFullWriterQueueIsCommittedOnceItDrains) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_ARR_JOB_DELAY_MS, QOR_LAB_WRITER_DELAY_MS and QOR_LAB_WRITER_QUEUE");
  // A queue of 2 with both delays at 300 is soon filled by the eight calls sent below.
  Core core({},
            {{"QOR_LAB_WRITER_QUEUE", "2"}, {"QOR_LAB_WRITER_DELAY_MS", "300"}, {"QOR_LAB_ARR_JOB_DELAY_MS", "300"}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  new_song(c, pkg);
  // Creating the song has kept the slow writer busy, so this first batch may be told to retry, and
  // `patient` does so.
  patient(c, "arrangement.applyOps", batch(0, renamed("First")));
  // Eight renames in one batch, "b0" to "b6" and then "Big", so the name after it is "Big".
  std::string big;
  for (int i = 0; i < 8; ++i) big += fmt::format("{}{}", i ? "," : "", renamed(i == 7 ? "Big" : fmt::format("b{}", i)));
  // The worker's step finishes while project edits keep the writer's queue
  // full; edits of the arrangement are never lost to that, only delayed.
  std::vector<std::pair<std::string, std::string>> calls{{"arrangement.applyOps", batch(1, big)},
                                                         {"arrangement.applyOps", batch(2, renamed("Small"))}};
  // Six tempo changes, 100 to 105, which go through the same writer and compete for its queue.
  for (int i = 0; i < 6; ++i)
    calls.emplace_back("intent.submit",
                       fmt::format(R"({{"command":"project.setTempo","params":{{"bpm":{}}}}})", 100 + i));
  // The second batch has base 2 although the first has not been answered yet. It can be accepted
  // only if the engine finishes the first before it judges the second.
  auto got = c.pipeline(calls);
  EXPECT_EQ(at(at(got[0], "result"), "seq"), Value(2)) << text_of(got[0]);
  EXPECT_EQ(at(at(got[1], "result"), "seq"), Value(3)) << text_of(got[1]);
  // Starts at 2 to pass over the two arrangement batches. A tempo change may succeed or fail,
  // since that depends on timing, but the one error allowed is that the writer is busy.
  for (std::size_t i = 2; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (got[i].find("error") != nullptr) {
      EXPECT_EQ(at(at(at(got[i], "error"), "data"), "errorCode"), Value("WRITER_BUSY"));
    }
  }
  Value doc = get_doc(c);
  EXPECT_EQ(at(at(doc, "doc"), "name"), Value("Small"));
  EXPECT_EQ(at(doc, "seq"), Value(3));
  ASSERT_TRUE(logged_through(pkg, 3));
  // The wait is met by three lines or more. This shows that no delayed step was written twice.
  EXPECT_EQ(op_log_lines(pkg).size(), 3u);
}

}  // namespace arr_session_test

namespace arr_session_test {

// Makes a log whose lines parse and whose seqs follow each other, with one line that contradicts
// itself. The refusal must come from the meaning of the line, and it must reach the methods that
// edit, undo or list pending batches.
TEST(ArrangementSession, ALogLineOnAStackItsSourceCannotTakeLeavesTheArrangementReadOnly) {
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  {
    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    new_song(c, pkg);
    c.ok("arrangement.applyOps", batch(0, renamed("One")));
    c.ok("arrangement.applyOps", batch(1, renamed("Two")));
    ASSERT_TRUE(logged_through(pkg, 2));
    core.engine().signal(SIGKILL);
    core.engine().wait();
  }
  // The second line, still canonical JSON, now says a remote batch sits on the undo stack.
  auto lines = op_log_lines(pkg);
  ASSERT_EQ(lines.size(), 2u);
  // Just the source changes. The line keeps `"stack":"undo"` from the local edit it was, and that
  // pair is what a remote batch may not have.
  lines[1].as_object().insert_or_assign("source", Value("remote"));
  // Written in canonical form again, so the format gives no reason for the refusal. The stream is
  // a temporary and is closed at the end of the statement, before the engine starts.
  std::ofstream(pkg / "arrangement" / "a1" / "ops.jsonl", std::ios::binary | std::ios::trunc)
      << canon_of(lines[0]) << "\n"
      << canon_of(lines[1]) << "\n";
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  ASSERT_EQ(at(c.ok("project.open", open_params(pkg)), "success"), Value(true));
  // The reason from the snapshot is kept because the error of each refused method must repeat it.
  const std::string why(
      at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly").get_string().value_or(""));
  EXPECT_NE(why.find("the line of seq 2: a remote line cannot be on the undo stack (ADR 0008 R2)"), std::string::npos)
      << why;
  // No history is offered, although the first line on its own would have given an entry.
  EXPECT_EQ(at(get_doc(c), "undoTop"), Value());
  // Turned into JSON text the same way as the received message, so the quotes around the
  // arrangement's id are escaped alike on both sides.
  const std::string read_only =
      text_of(Value(fmt::format("The project is read-only: the arrangement \"a1\": {}", why)));
  // The batch has base 0 on an arrangement whose log ran to seq 2, yet the answer is READ_ONLY:
  // this state is reported ahead of a mismatch of the base.
  for (const auto& [method, params] :
       std::vector<std::pair<const char*, std::string>>{{"arrangement.applyOps", batch(0, renamed("x"))},
                                                        {"arrangement.undo", R"({"arrangementId":"a1"})"},
                                                        {"arrangement.redo", R"({"arrangementId":"a1"})"},
                                                        {"arrangement.undoRemoteBatch", R"({"arrangementId":"a1"})"},
                                                        {"arrangement.syncPending", R"({"arrangementId":"a1"})"}}) {
    SCOPED_TRACE(method);
    Value env = c.call_text(method, params);
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("READ_ONLY")) << text_of(env);
    EXPECT_EQ(text_of(at(at(env, "error"), "message")), read_only);
  }
}

}  // namespace arr_session_test

namespace arr_session_test {

/// A package at `pkg` whose arrangement took ten renames ("N1" to "N10",
/// its log through seq 10), saved and closed by an engine of its own; its
/// scene's id in `scene` when asked.
void saved_ten_renames(const fs::path& pkg, std::string* scene = nullptr) {
  // The engine lives as long as this function, so the caller finds a closed package it can damage.
  // The function returns void because the ASSERT macros need that, and callers wrap it to stop
  // when one of them fails.
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const std::string made = new_song(c, pkg).scene;
  if (scene != nullptr) *scene = made;
  for (std::uint64_t i = 0; i < 10; ++i) c.ok("arrangement.applyOps", batch(i, renamed(fmt::format("N{}", i + 1))));
  // Commits the head at seq 10. The tests use this as the point up to which the log's history
  // should reach.
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
}

// A saved arrangement's op log damaged by hand: only that arrangement turns
// read-only, naming what breaks; the stored document is shown, the rest of
// the song opens read-write and saves, and the log stays as it was found.
TEST(ArrangementSession, AnOpLogDamagedByHandRefusesItsArrangementAlone) {
  // A way of damaging the log together with the reason the engine must give for it.
  struct Damage {
    const char* name;
    // Gives the complete new file, newlines included, so a case can drop, add or repeat lines.
    std::function<std::string(const std::vector<std::string>&)> bytes;  // the lines 1 to 10 in, the file out
    // Searched for within the reported reason, which has more text around it.
    std::string why;
  };
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  // Changes the seq and writes the line canonically again, so the number is the one thing wrong
  // with it.
  auto renumbered = [](const std::string& line, std::uint64_t seq) {
    Value v = qor_json::parse(line).value();
    v.as_object().insert_or_assign("seq", Value(seq));
    return canon_of(v);
  };
  // Index 4 holds seq 5. Erasing it makes 6 follow 4, and inserting its copy at index 5 makes 5
  // follow 5. In the middle case the ten saved lines are intact and a copy of the tenth follows as
  // seq 12, so the check covers what lies beyond the committed head as well.
  const std::vector<Damage> cases = {
      {"a gap in the committed lines",
       [&](const std::vector<std::string>& l) {
         auto k = l;
         k.erase(k.begin() + 4);
         return join(k);
       },
       "the line of seq 6: seq 6 does not follow seq 4"},
      {"a gap after the committed head",
       [&](const std::vector<std::string>& l) { return join(l) + renumbered(l[9], 12) + "\n"; },
       "the line of seq 12: seq 12 does not follow seq 10"},
      {"a duplicated seq",
       [&](const std::vector<std::string>& l) {
         auto k = l;
         k.insert(k.begin() + 5, l[4]);
         return join(k);
       },
       "the line of seq 5: seq 5 does not follow seq 5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir songs;
    const fs::path pkg = songs.path / "song.qorproject";
    const fs::path log = pkg / "arrangement" / "a1" / "ops.jsonl";
    std::string scene;
    ASSERT_NO_FATAL_FAILURE(saved_ten_renames(pkg, &scene));
    std::vector<std::string> lines;
    {
      std::istringstream in(slurp(log));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // The cases address lines by index and count on all ten being there.
    ASSERT_EQ(lines.size(), 10u);
    const std::string damaged = k.bytes(lines);
    std::ofstream(log, std::ios::binary | std::ios::trunc) << damaged;

    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Value opened = c.ok("project.open", open_params(pkg));
    // The project as a whole opens for writing. The damage is held against the one arrangement.
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    const Value snap = c.ok("project.snapshot");
    EXPECT_EQ(at(snap, "mode"), Value("readWrite"));
    const std::string why(at(at(snap, "arrangements").as_array().at(0), "readOnly").get_string().value_or(""));
    EXPECT_TRUE(why.starts_with("its ops.jsonl was refused: PROJECT_INVALID")) << why;
    EXPECT_NE(why.find(k.why), std::string::npos) << why;
    // The answer to the open reports the problem as well, so a client can learn of it without
    // asking for a snapshot.
    EXPECT_NE(text_of(opened).find(R"("arrangementId":"a1","kind":"projectInvalid")"), std::string::npos)
        << text_of(opened);
    const Value doc = get_doc(c);
    // The stored document was saved at seq 10 and does not need the log to be shown.
    EXPECT_EQ(at(at(doc, "doc"), "name"), Value("N10")) << text_of(doc);
    EXPECT_EQ(at(doc, "seq"), Value(10));
    // The base matches the head, so a mismatch cannot be the reason for the refusal.
    EXPECT_EQ(at(at(at(c.call_text("arrangement.applyOps", batch(10, renamed("x"))), "error"), "data"), "errorCode"),
              Value("READ_ONLY"));
    EXPECT_EQ(at(at(at(c.call_text("arrangement.syncPending", R"({"arrangementId":"a1"})"), "error"), "data"),
                 "errorCode"),
              Value("READ_ONLY"));
    // The rest of the song takes edits and saves, carrying the log as found.
    c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Pad"}})", scene));
    // The track added just above makes this save carry a real change, while the refused
    // arrangement stays in the project.
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    // Byte for byte the damaged file: the save has neither repaired nor dropped nor rewritten it.
    EXPECT_EQ(slurp(log), damaged);
    const Value again = c.ok("project.open", open_params(pkg));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    EXPECT_EQ(at(at(get_doc(c), "doc"), "name"), Value("N10"));
    const Value tracks = c.ok("track.list");
    // The list is accepted either as the answer itself or under `tracks`.
    const auto* listed = tracks.get_array() ? tracks.get_array() : at(tracks, "tracks").get_array();
    ASSERT_NE(listed, nullptr) << text_of(tracks);
    // Kick, Bass and the added Pad. The edit made beside the refused arrangement was saved.
    EXPECT_EQ(listed->size(), 3u) << text_of(tracks);
    // A copy takes the arrangement as it is, the damage with it.
    const fs::path copy = songs.path / "copy.qorproject";
    const Value saved = c.ok("project.saveAs", open_params(copy));
    EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
    EXPECT_EQ(slurp(copy / "arrangement" / "a1" / "ops.jsonl"), damaged);
    // The project is closed first, so the next open reads the copy from disk.
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    const Value copied = c.ok("project.open", open_params(copy));
    EXPECT_EQ(at(copied, "mode"), Value("readWrite")) << text_of(copied);
    EXPECT_EQ(at(at(get_doc(c), "doc"), "name"), Value("N10"));
    const std::string copy_why(
        at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly").get_string().value_or(""));
    // The copy is refused for the same break as the original, so copying does not turn a damaged
    // history into an accepted one.
    EXPECT_NE(copy_why.find(k.why), std::string::npos) << copy_why;
  }
}

// A saved arrangement whose op log was emptied or deleted: its document is
// all that is left, and its history goes on after the committed head, so the
// next edit takes the seq after it and a later open finds it.
TEST(ArrangementSession, AnEmptiedOrMissingOpLogContinuesAfterTheCommittedHead) {
  // Both ways of losing the log must behave alike, apart from the one word in the warning.
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "a missing log" : "an emptied log");
    TempDir songs;
    const fs::path pkg = songs.path / "song.qorproject";
    const fs::path log = pkg / "arrangement" / "a1" / "ops.jsonl";
    ASSERT_NO_FATAL_FAILURE(saved_ten_renames(pkg));
    // For the emptied case, opening the file with `trunc` does the work and nothing is written to
    // it.
    if (remove) fs::remove(log);
    else std::ofstream(log, std::ios::binary | std::ios::trunc).flush();

    Core core;
    ASSERT_TRUE(core.started);
    Client c(core.port());
    const Value opened = c.ok("project.open", open_params(pkg));
    EXPECT_EQ(at(opened, "mode"), Value("readWrite")) << text_of(opened);
    // The loss is reported when the project opens. The number 10 can come from the saved state
    // alone, since the log no longer tells it.
    EXPECT_NE(text_of(opened).find(
                  fmt::format("arrangement/a1/ops.jsonl: the file is {}; its history through seq 10 is gone",
                              remove ? "missing" : "empty")),
              std::string::npos)
        << text_of(opened);
    // In contrast to a log with a break in it, a log without lines leaves the arrangement
    // writable.
    EXPECT_EQ(at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly"), Value());
    Value doc = get_doc(c);
    EXPECT_EQ(at(at(doc, "doc"), "name"), Value("N10")) << text_of(doc);
    EXPECT_EQ(at(doc, "seq"), Value(10));
    // The count goes on at 11 and does not start again at 1, so a seq already used does not come
    // to mean another batch.
    EXPECT_EQ(at(c.ok("arrangement.applyOps", batch(10, renamed("Eleven"))), "seq"), Value(11));
    EXPECT_EQ(at(c.ok("project.save"), "success"), Value(true));
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
    // The log now starts at seq 11. It is accepted because that follows the head at which the
    // history was lost.
    const Value again = c.ok("project.open", open_params(pkg));
    EXPECT_EQ(at(again, "mode"), Value("readWrite")) << text_of(again);
    doc = get_doc(c);
    EXPECT_EQ(at(at(doc, "doc"), "name"), Value("Eleven")) << text_of(doc);
    EXPECT_EQ(at(doc, "seq"), Value(11));
    EXPECT_EQ(at(c.ok("arrangement.applyOps", batch(11, renamed("Twelve"))), "seq"), Value(12));
    // The edits since the log was lost undo, in order.
    EXPECT_EQ(at(c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":12})"), "seq"), Value(13));
    // This takes back seq 12, made after the reopening. The next undo takes back seq 11, made
    // before it, so the history of the new log was read in.
    EXPECT_EQ(at(at(get_doc(c), "doc"), "name"), Value("Eleven"));
    EXPECT_EQ(at(c.ok("arrangement.undo", R"({"arrangementId":"a1","baseSeq":13})"), "seq"), Value(14));
    // The document is now the one that was saved at seq 10, the oldest state the remaining log can
    // lead back to.
    EXPECT_EQ(at(at(get_doc(c), "doc"), "name"), Value("N10"));
  }
}

// A package in recovery for another reason still names the op log's break:
// the arrangement shows its stored document and no history that disagrees
// with it, and sync answers that it is read-only.
TEST(ArrangementSession, InRecoveryADamagedOpLogStillNamesItsBreak) {
  // Two kinds of damage at once: the op log loses a line, and the project's intent log is removed,
  // which sends the whole package into recovery. The reason for the arrangement must still be its
  // own.
  TempDir songs;
  const fs::path pkg = songs.path / "song.qorproject";
  const fs::path log = pkg / "arrangement" / "a1" / "ops.jsonl";
  ASSERT_NO_FATAL_FAILURE(saved_ten_renames(pkg));
  std::string kept;
  {
    std::istringstream in(slurp(log));
    // Counts lines from 1, so the line left out is the one of seq 5 and the break appears at seq
    // 6.
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (++n != 5) kept += line + "\n";
  }
  std::ofstream(log, std::ios::binary | std::ios::trunc) << kept;
  // Removed while no engine has the package open, so the next open is the first to notice.
  fs::remove(pkg / "intents.jsonl");

  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const Value opened = c.ok("project.open", open_params(pkg));
  EXPECT_EQ(at(opened, "mode"), Value("recovery")) << text_of(opened);
  const std::string why(
      at(at(c.ok("project.snapshot"), "arrangements").as_array().at(0), "readOnly").get_string().value_or(""));
  // The same wording as for a package that opens normally, so the break can be found in either
  // mode.
  EXPECT_NE(why.find("the line of seq 6: seq 6 does not follow seq 4"), std::string::npos) << why;
  const Value doc = get_doc(c);
  EXPECT_EQ(at(at(doc, "doc"), "name"), Value("N10")) << text_of(doc);
  // With the log refused there is no history to step through, although the document itself is
  // shown at its saved state.
  EXPECT_EQ(at(doc, "undoTop"), Value());
  const Value pending = c.call_text("arrangement.syncPending", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(at(at(pending, "error"), "data"), "errorCode"), Value("READ_ONLY")) << text_of(pending);
  // Opening in recovery has left the damaged log as it was found.
  EXPECT_EQ(slurp(log), kept);
}

}  // namespace arr_session_test
