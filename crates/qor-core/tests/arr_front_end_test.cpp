// An arrangement edited as a front-end edits it, across a save, a close, a
// stop and a kill: every answered batch is in the op log and comes back, a
// second client sees the same events, and an independent model (Node) agrees
// with each document the engine read back.
#include <random>

#include <fmt/ranges.h>

#include "control_fixture.hpp"

using namespace control_fixture;

namespace arr_front_end_test {
namespace {

// The path goes into the JSON unescaped, so it must hold no quote or backslash.
std::string path_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

Value json(std::string_view text) { return qor_json::parse(text).value(); }

// The ids as the engine answered them; later calls name the project and tracks by these.
struct Song {
  std::string project, scene, kick, bass;
};

// Leaves the client in a new project at `pkg` with two tracks and an empty arrangement "a1". The
// insert takes no place in the op log's count: both tests send baseSeq 0 with their first batch
// and expect it to become seq 1.
Song new_song(Client& c, const fs::path& pkg) {
  Song s;
  c.ok("project.new", path_params(pkg));
  s.project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  s.scene = std::string(c.ok("scene.create", R"({"name":"Verse"})").get_string().value_or(""));
  for (auto [track, name] : {std::pair<std::string*, const char*>{&s.kick, "Kick"}, {&s.bass, "Bass"}}) {
    // The answer may be the bare id or an object with "trackId"; both forms are accepted.
    Value made = c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"{}"}})", s.scene, name));
    *track =
        std::string(made.is_string() ? made.get_string().value_or("") : at(made, "trackId").get_string().value_or(""));
  }
  Value inserted =
      c.ok("intent.submit", fmt::format(R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":)"
                                        R"({{"schema":"qor-arrangement/1","id":"a1","projectId":"{}","name":"Song",)"
                                        R"("instances":{{}},"variants":{{}}}}}}}})",
                                        s.project));
  EXPECT_TRUE(at(inserted, "seq").is_number()) << text_of(inserted);
  return s;
}

// The answer wraps the document: "doc" is the document itself, "seq" its head, and "undoTop" and
// "redoTop" tell where undo and redo stand.
Value get_doc(Client& c) { return c.ok("arrangement.getDoc", R"({"arrangementId":"a1"})"); }

/// What the session asked and was answered, step by step, for the model.
struct Session {
  // The document after the insert and before the first step, from which the model starts.
  Value start;
  // One object per step: "kind", "ops" (for a batch only), "answer", and "doc" as read back
  // afterwards.
  std::vector<Value> steps;
  // The seq the next request must name as its baseSeq. It outlives the engines, so after a restart
  // it is what the reopened document is held to.
  std::uint64_t head = 0;
  /// seq -> (source, applied) of each logged step, as answered.
  std::map<std::uint64_t, std::pair<std::string, std::string>> logged;
};

/// One random step of a front-end: a batch of one to three ops of distinct
/// kinds that each change the document (or are bad and dropped), an undo or
/// a redo.
class Editor {
 public:
  // The fixed seed makes a failing run repeatable. The draws depend on the order of the rng_
  // calls, so adding one changes the steps that follow.
  Editor(const Song& s, std::uint32_t seed) : song_(s), rng_(seed) {}

  void step(Client& c, Session& session) {
    const Value before = at(get_doc(c), "doc");
    // Of 20 values, 0 to 12 send a batch, 13 to 16 an undo and 17 to 19 a redo.
    const unsigned pick = rng_() % 20;
    Value step(qor_json::Object{});
    Value answer;
    if (pick < 13) {
      std::vector<std::string> kinds{"rename", "pickup", "mute", "solo", "bad"};
      // Shuffling and then cutting gives distinct kinds. That matters because each op is worked
      // out from the same `before`: two mutes in one batch would both set the same value, and the
      // second would change nothing.
      std::shuffle(kinds.begin(), kinds.end(), rng_);
      kinds.resize(1 + rng_() % 3);
      std::vector<std::string> ops;
      for (const auto& k : kinds) ops.push_back(op_of(k, before));
      const std::string list = fmt::format("[{}]", fmt::join(ops, ","));
      answer = c.ok("arrangement.applyOps",
                    fmt::format(R"({{"arrangementId":"a1","baseSeq":{},"source":"edit","label":"Step","ops":{}}})",
                                session.head, list));
      step.as_object().insert_or_assign("kind", Value("apply"));
      step.as_object().insert_or_assign("ops", json(list));
    } else {
      const char* kind = pick < 17 ? "undo" : "redo";
      answer = c.ok(fmt::format("arrangement.{}", kind),
                    fmt::format(R"({{"arrangementId":"a1","baseSeq":{}}})", session.head));
      step.as_object().insert_or_assign("kind", Value(kind));
    }
    // A step answered without a seq logs nothing and leaves the head where it was; the headSeq
    // check below must hold for it too.
    if (auto seq = at(answer, "seq").get_u64()) {
      session.head = *seq;
      const auto kind = at(step, "kind").get_string().value_or("");
      // A batch is logged under the source it was sent with, "edit"; an undo or redo is logged
      // under its own name.
      session.logged[*seq] = {kind == "apply" ? "edit" : std::string(kind), text_of(at(answer, "applied"))};
    }
    EXPECT_EQ(at(answer, "headSeq"), Value(session.head)) << text_of(answer);
    step.as_object().insert_or_assign("answer", answer);
    step.as_object().insert_or_assign("doc", at(get_doc(c), "doc"));
    session.steps.push_back(std::move(step));
  }

 private:
  std::string op_of(const std::string& kind, const Value& doc) {
    // Counts on for every kind of op, so the names have gaps but none is used twice, and a rename
    // always differs from the name in place.
    ++names_;
    if (kind == "rename")
      return fmt::format(R"({{"op":"rename_arrangement","arrangementId":"a1","name":"n{}"}})", names_);
    if (kind == "pickup") {
      const std::uint64_t now = at(doc, "pickupBars").get_u64().value_or(0);
      // The new value always differs from the old and stays within 0 to 64: 0 gives 1, 5 gives 6
      // or, one time in three, 0, and 64 wraps to 1.
      return fmt::format(R"({{"op":"set_pickup_bars","pickupBars":{}}})",
                         now != 0 && rng_() % 3 == 0 ? 0 : now % 64 + 1);
    }
    if (kind == "mute" || kind == "solo") {
      const bool mute = kind == "mute";
      const std::string& track = mute ? song_.kick : song_.bass;
      // Sends the opposite of the present state, so the op is a real change; whatever is not true
      // counts as off.
      const bool on = at(at(at(doc, "trackStates"), track), mute ? "muted" : "soloed") == Value(true);
      return fmt::format(R"({{"op":"set_track_{}","trackId":"{}","{}":{}}})", kind, track, mute ? "muted" : "soloed",
                         on ? "false" : "true");
    }
    // In turn: an arrangement id that is not there, a pickup one past the largest that op_of
    // sends, an unknown track, and a string where a boolean belongs.
    static const char* bad[] = {
        R"({"op":"rename_arrangement","arrangementId":"zz","name":"x"})",
        R"({"op":"set_pickup_bars","pickupBars":65})",
        R"({"op":"set_track_solo","trackId":"00000000-0000-4000-8000-000000000000","soloed":true})",
        R"({"op":"set_track_mute","trackId":"00000000-0000-4000-8000-000000000000","muted":"yes"})",
    };
    return bad[rng_() % 4];
  }

  // Held by reference, so the Song must outlive the editor; the test declares `song` before
  // `editor` for this.
  const Song& song_;
  std::mt19937 rng_;
  int names_ = 0;
};

/// The events of `name` a client has met, waiting until `count` are in.
std::vector<Value> events_of(Client& c, std::string_view name, std::size_t count) {
  // Ten seconds without an event end the wait with a short list. Once the count is in, the last
  // loop listens until 100 ms pass quietly, so a surplus event lands in the list and fails the
  // caller's comparison.
  std::vector<Value> out;
  while (out.size() < count) {
    auto ev = c.event(name, std::chrono::seconds(10));
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  while (auto ev = c.event(name, std::chrono::milliseconds(100))) out.push_back(std::move(*ev));
  return out;
}

/// The "arrangementChanged" events that the logged seqs above `from` announce.
std::string announced(const Session& s, std::uint64_t from) {
  std::vector<std::string> out;
  // The map is ordered by seq, so the text also fixes the order in which the events must come.
  for (const auto& [seq, row] : s.logged)
    if (seq > from) out.push_back(fmt::format(R"({{"arrangementId":"a1","seq":{},"source":"{}"}})", seq, row.first));
  return fmt::format("[{}]", fmt::join(out, ","));
}

std::string texts(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text_of(e));
  return fmt::format("[{}]", fmt::join(out, ","));
}

/// The op log holds exactly the answered steps, in order, with what they applied.
void expect_log_matches(const fs::path& pkg, const Session& s) {
  const auto lines = op_log_lines(pkg);
  // Seqs run from 1 to the head without a gap, so line i must hold seq i + 1. A failed ASSERT
  // leaves only this helper; the test goes on.
  ASSERT_EQ(lines.size(), s.head);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(fmt::format("line {}", i + 1));
    EXPECT_EQ(at(lines[i], "seq"), Value(i + 1));
    auto row = s.logged.find(i + 1);
    ASSERT_NE(row, s.logged.end());
    EXPECT_EQ(at(lines[i], "source"), Value(row->second.first));
    EXPECT_EQ(text_of(at(lines[i], "applied")), row->second.second);
  }
}

}  // namespace

TEST(ArrangementFrontEnd, ASessionAcrossCloseStopAndKillKeepsEveryAnsweredBatchAndAgreesWithAModel) {
  TempDir songs;
  // Kept in a directory of the test's own, not a Core's, because the package must outlast each
  // engine.
  const fs::path pkg = songs.path / "front.qorproject";
  Session session;
  std::optional<Song> song;
  std::optional<Editor> editor;
  std::string doc_before, tops_before;
  // Each round: a fresh engine (after a stop or a kill), or the same one
  // after a close; a front-end edits, a second client watches.
  enum class End { Close, Stop, Kill, Last };
  // Round 1 reopens the package on the same engine after the close; rounds 2 and 3 start a new
  // one, after the stop and the kill.
  const std::vector<End> rounds{End::Close, End::Stop, End::Kill, End::Last};
  std::optional<Core> core;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(fmt::format("round {}", r));
    const bool fresh = !core;
    if (fresh) core.emplace();
    ASSERT_TRUE(core->started);
    Client c(core->port());
    Client watcher(core->port());
    // The clients are new in each round, so they are held only to events above this seq.
    const std::uint64_t from = session.head;
    if (r == 0) {
      song = new_song(c, pkg);
      editor.emplace(*song, 20260301);
      session.start = at(get_doc(c), "doc");
    } else {
      Value opened = c.ok("project.open", path_params(pkg));
      ASSERT_EQ(at(opened, "success"), Value(true)) << text_of(opened);
      Value doc = get_doc(c);
      EXPECT_EQ(at(doc, "seq"), Value(session.head)) << "an answered batch is missing after the restart";
      EXPECT_EQ(text_of(at(doc, "doc")), doc_before);
      // The undo and redo tops must come back too, not just the document.
      EXPECT_EQ(fmt::format("{} {}", text_of(at(doc, "undoTop")), text_of(at(doc, "redoTop"))), tops_before);
    }
    watcher.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");  // it is attached before the edits begin
    c.take_names();
    for (int i = 0; i < 14; ++i) {
      editor->step(c, session);
      // Saved after 7 of the 14 steps. No later step is followed by a save until the last round,
      // so the reopened documents must include edits made since.
      if (r == 0 && i == 6) {
        ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
      }
    }
    // Both clients see one event per logged step, in order, and nothing else.
    const std::size_t want = static_cast<std::size_t>(
        std::count_if(session.logged.begin(), session.logged.end(), [&](const auto& row) { return row.first > from; }));
    EXPECT_EQ(texts(events_of(c, "arrangementChanged", want)), announced(session, from));
    EXPECT_EQ(texts(events_of(watcher, "arrangementChanged", want)), announced(session, from));
    Value doc = get_doc(c);
    doc_before = text_of(at(doc, "doc"));
    tops_before = fmt::format("{} {}", text_of(at(doc, "undoTop")), text_of(at(doc, "redoTop")));
    switch (rounds[r]) {
      case End::Close:
        ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
        // Checked straight after the answer: the log must be complete by the time a close is
        // answered.
        expect_log_matches(pkg, session);
        break;
      case End::Stop:
        // No wait for the writer: a stop finishes what was answered.
        EXPECT_EQ(core->stop(), 0);
        core.reset();
        expect_log_matches(pkg, session);
        break;
      case End::Kill:
        // A killed engine can finish nothing, and its writer may lag behind the answers, so the
        // kill waits until the log holds every answered step.
        ASSERT_TRUE(eventually([&] { return op_log_lines(pkg).size() >= session.head; }, std::chrono::seconds(30)));
        core->engine().signal(SIGKILL);
        core->engine().wait();
        core.reset();
        expect_log_matches(pkg, session);
        break;
      case End::Last:
        ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
        expect_log_matches(pkg, session);
        break;
    }
  }

  // The engine checks are over by now, so without Node only the comparison with the model is
  // skipped.
  const std::string node = node_path();
  if (node.empty()) {
    GTEST_SKIP() << "node is not installed";
  }
  Value tracks(qor_json::Array{Value(song->kick), Value(song->bass)});
  Value steps(qor_json::Array{});
  for (auto& s : session.steps) steps.as_array().push_back(s);
  Value all(qor_json::Object{{"start", session.start}, {"steps", steps}, {"tracks", tracks}});
  const fs::path file = songs.path / "session.json";
  // The temporary stream closes at the end of this statement, so the file is whole before Node
  // reads it.
  std::ofstream(file, std::ios::binary) << text_of(all);
  const std::string out =
      shell_output(fmt::format("'{}' '{}/arr_model.js' '{}' 2>&1", node, QOR_TEST_DATA_DIR, file.string()));
  // Standard error is joined to the output, so a failure of the script shows up in this
  // comparison. Four rounds of 14 steps make 56.
  EXPECT_EQ(out, fmt::format("model: {} steps agree\n", session.steps.size()));
}

TEST(ArrangementFrontEnd, TwoClientsEditingFromOneHeadOneWinsAndBothSeeTheSameEvents) {
  Core core;
  ASSERT_TRUE(core.started);
  Client a(core.port());
  Client b(core.port());
  new_song(a, core.dir.path / "race.qorproject");
  b.ok("arrangement.getDoc", R"({"arrangementId":"a1"})");
  a.take_names();
  std::uint64_t head = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Odd rounds send batches past the inline cost, which run on the worker.
    auto params = [&](const char* who) {
      std::vector<std::string> ops;
      for (int i = 0; i < (round % 2 ? 8 : 1); ++i)
        ops.push_back(
            fmt::format(R"({{"op":"rename_arrangement","arrangementId":"a1","name":"{}{}-{}"}})", who, round, i));
      return json(fmt::format(R"({{"arrangementId":"a1","baseSeq":{},"source":"edit","ops":[{}]}})", head,
                              fmt::join(ops, ",")));
    };
    // Both requests go out before either answer is read, and both name the same head, so whichever
    // is handled first makes the other stale.
    const auto ida = a.post("arrangement.applyOps", params("A"));
    const auto idb = b.post("arrangement.applyOps", params("B"));
    const Value x = a.answer(ida), y = b.answer(idb);
    const bool a_won = x.find("result") != nullptr;
    // Exactly one of the two must have a result.
    ASSERT_NE(a_won, y.find("result") != nullptr) << text_of(x) << " " << text_of(y);
    const Value& lost = a_won ? y : x;
    // In round 0 the loser sent baseSeq 0 and is told that the head is 1. `head` is raised only
    // after this check, hence the head + 1.
    EXPECT_EQ(text_of(at(lost, "error")),
              fmt::format(R"({{"code":-32603,"data":{{"details":{{"seq":{0}}},"errorCode":"SEQ_MISMATCH"}},)"
                          R"("message":"baseSeq {1} is not the arrangement's head seq {0}"}})",
                          head + 1, head));
    ++head;
    // A batch of eight ops moves the head by one, just as a single op does.
    EXPECT_EQ(at(at(a_won ? x : y, "result"), "seq"), Value(head));
    // The last rename of the winning batch stands, such as "A0-0" in round 0 or "B1-7" in round 1;
    // a name from the loser would show a refused batch leaking in.
    EXPECT_EQ(at(at(get_doc(b), "doc"), "name"),
              Value(fmt::format("{}{}-{}", a_won ? "A" : "B", round, round % 2 ? 7 : 0)));
  }
  // Twelve rounds have twelve winners, so a refused batch that raised an event would lengthen this
  // list.
  auto seqs = [](Client& c) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events_of(c, "arrangementChanged", 12)) out.push_back(at(e, "seq").get_u64().value_or(0));
    return fmt::format("{}", fmt::join(out, ","));
  };
  EXPECT_EQ(seqs(a), "1,2,3,4,5,6,7,8,9,10,11,12");
  EXPECT_EQ(seqs(b), "1,2,3,4,5,6,7,8,9,10,11,12");
}

}  // namespace arr_front_end_test
