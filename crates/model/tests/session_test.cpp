/*
 * Tests how session files are read, checked against a document and written back. Reading is
 * lenient: a file that does not belong to the project gives the default session, while a bad field
 * inside a matching file is dropped and its neighbours are kept. The expected scenes come from a
 * small view of one scene on loop-a and two on loop-b, or from a project built with the same ids.
 * Reconciling uses the same deck membership after an edit and reports the decks that lost their
 * active scene.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "qor_model/document/session.hpp"

namespace session_test {

using namespace qor_model::session;
using qor_model::uuid::Uuid;

namespace {

// A file that cannot be opened gives an empty string and no failure here; the mistake shows up in
// the caller's comparisons.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(QOR_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Uuid kProject = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid kSceneA = Uuid(0, 0xa);  // on loop-a
const Uuid kSceneB = Uuid(0, 0xb);  // on loop-b
const Uuid kSceneC = Uuid(0, 0xc);  // on loop-b

// The position in the list is the deck: index 0 is loop-a and index 1 is loop-b, in step with
// `Session::decks`.
DocView doc() { return DocView{kProject, {std::vector<Uuid>{kSceneA}, std::vector<Uuid>{kSceneB, kSceneC}}}; }

// `decks` and `transport` are pasted in as raw JSON, so callers can pass malformed shapes. The
// doubled braces are the formatter's escape for one brace. The schema comes first in the text, and
// a case below depends on that position.
std::string with(std::string_view decks, std::string_view transport = "null", std::string_view extra = "") {
  return fmt::format(
      R"({{"schema":"qor-session/1","projectId":"{}","decks":{},"transport":{{"loopRange":{}}}{}}})", kProject.str(),
      decks, transport, extra);
}

}  // namespace

TEST(Session, GoldenFileReadsAndWritesBackByteForByte) {
  const std::string bytes = read_file("session/full.json");
  Session s = Session::decode_lenient(bytes, doc());
  EXPECT_EQ(s.decks[0].active_scene, kSceneA);
  EXPECT_TRUE(s.decks[0].muted);
  EXPECT_FALSE(s.decks[1].active_scene);
  ASSERT_TRUE(s.transport_loop);
  EXPECT_EQ(s.transport_loop->start_sec, 0.5);
  ASSERT_EQ(s.arrangement_loops.size(), 2u);
  EXPECT_EQ(s.arrangement_loops.at("arr-2"), (ArrLoop{4.25, 8.5}));
  // The session does not carry the project id, so the writer is given it and puts it in the file.
  auto out = s.to_json_bytes(kProject);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, bytes);
}

TEST(Session, DefaultSessionWritesNullsAndNoArrangement) {
  auto out = Session{}.to_json_bytes(kProject);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, read_file("session/default.json"));
}

TEST(Session, StaleFileDropsFieldByField) {
  // loop-a names a scene of the other deck (dropped; a non-boolean mute reads
  // false); loop-b keeps its scene and mute; an empty transport range and the
  // malformed arrangement ranges are dropped, the good one kept.
  Session s = Session::decode_lenient(read_file("session/stale.json"), doc());
  EXPECT_FALSE(s.decks[0].active_scene);
  EXPECT_FALSE(s.decks[0].muted);
  EXPECT_EQ(s.decks[1].active_scene, kSceneB);
  EXPECT_TRUE(s.decks[1].muted);
  EXPECT_FALSE(s.transport_loop);
  ASSERT_EQ(s.arrangement_loops.size(), 1u);
  EXPECT_EQ(s.arrangement_loops.at("b"), (ArrLoop{1, 2}));
}

TEST(Session, WholeFileDroppedWhenItIsNotThisProjectsSession) {
  // The mute flag is true because the default is false; a file that was wrongly accepted would
  // then differ from the default session.
  const std::string decks = R"({"loop-a":{"activeSceneId":null,"muted":true}})";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  // The schema value starts at byte 11, after `{"schema":"`, and "qor-session/1" is 13 bytes long,
  // which gives the numbers in the replace call. No bytes stands for a session without a file and
  // is not an error.
  const Case cases[] = {
      {"no bytes", std::nullopt},
      {"not json", std::string("{\"schema\":")},
      {"not an object", std::string("[1]")},
      {"newer schema", with(decks).replace(11, 13, "qor-session/2")},
      {"schema missing", fmt::format(R"({{"projectId":"{}","decks":{}}})", kProject.str(), decks)},
      {"upper-case project id", with(decks).replace(with(decks).find("11111111"), 8, "1111111A")},
      {"other project", fmt::format(R"({{"schema":"qor-session/1","projectId":"{}","decks":{}}})",
                                    Uuid(1, 2).str(), decks)},
  };
  // Sanity: the same file with the right schema and id keeps the mute flag.
  ASSERT_TRUE(Session::decode_lenient(with(decks), doc()).decks[0].muted);
  for (const auto& c : cases) {
    // The view points into the case's own string, which lives as long as the table.
    Session s = Session::decode_lenient(c.bytes ? std::optional<std::string_view>(*c.bytes) : std::nullopt, doc());
    EXPECT_EQ(s, Session{}) << c.name;
  }
}

TEST(Session, LoopRangeRule) {
  struct Case {
    const char* range;
    bool kept;
  };
  // A range is kept when it is an object with two numbers, the start is not below zero and the end
  // is greater than the start. Equal ends, as in 2 to 2, are an empty range and dropped.
  const Case cases[] = {
      {R"({"startSec":0,"endSec":4})", true},
      {R"({"startSec":-0.0,"endSec":4})", true},
      {R"({"startSec":1.5,"endSec":2})", true},
      {R"({"startSec":-1,"endSec":4})", false},
      {R"({"startSec":2,"endSec":2})", false},
      {R"({"startSec":3,"endSec":2})", false},
      {R"({"startSec":"0","endSec":4})", false},
      {R"({"endSec":4})", false},
      {R"([0,4])", false},
  };
  for (const auto& c : cases) {
    Session s = Session::decode_lenient(with("{}", c.range), doc());
    EXPECT_EQ(s.transport_loop.has_value(), c.kept) << c.range;
  }
  Session zero = Session::decode_lenient(with("{}", R"({"startSec":-0.0,"endSec":4})"), doc());
  ASSERT_TRUE(zero.transport_loop);
  // -0.0 equals 0.0 in a comparison, so the sign bit is checked to show that the negative zero was
  // turned into a plain one.
  EXPECT_FALSE(std::signbit(zero.transport_loop->start_sec));
  // JSON has no spelling for infinity or NaN, so the rule for them is tested on the function
  // itself and not through a file.
  EXPECT_FALSE(valid_range(0, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(valid_range(std::numeric_limits<double>::quiet_NaN(), 1));
}

TEST(Session, ActiveSceneNeedsItsOwnDeckAndTheIdForm) {
  // This is scene C's own id with the last digit in upper case, and the scene is on loop-b. Its
  // spelling is thus the sole reason for it to be dropped.
  const std::string upper = "00000000-0000-0000-0000-00000000000C";
  Session s = Session::decode_lenient(
      with(fmt::format(R"({{"loop-a":{{"activeSceneId":"{}","muted":true}},"loop-b":{{"activeSceneId":"{}"}}}})",
                       Uuid(9, 9).str(), upper)),
      doc());
  EXPECT_FALSE(s.decks[0].active_scene);  // no such scene
  EXPECT_TRUE(s.decks[0].muted);          // the mute flag of that deck is kept
  EXPECT_FALSE(s.decks[1].active_scene);  // upper case is no id
  EXPECT_FALSE(s.decks[1].muted);
}

TEST(Session, ReconcileDropsOnlyVanishedScenes) {
  Session s;
  s.decks[0] = {kSceneA, true};
  s.decks[1] = {kSceneC, false};
  s.transport_loop = LoopRange{0, 4};
  DocView after = doc();
  after.deck_scenes[1] = {kSceneB};  // an undo removed scene C from loop-b
  // The result lists the decks whose active scene was cleared by this call. Deck 1 loses scene C
  // and is named; deck 0 still has its scene.
  EXPECT_EQ(s.reconcile(after), (std::vector<std::size_t>{1}));
  EXPECT_EQ(s.decks[0].active_scene, kSceneA);
  EXPECT_FALSE(s.decks[1].active_scene);
  EXPECT_TRUE(s.transport_loop);
  // Now neither deck has scenes, but deck 1 was cleared by the call before and has nothing left to
  // lose, so only 0 is returned. The mute flag outlives the scene.
  after.deck_scenes = {};
  EXPECT_EQ(s.reconcile(after), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(s.decks[0].muted);
}

TEST(Session, WriterRefusalIsInternal) {
  Session s;
  // Decoding would drop such a range, so it is put in directly to reach the writer. The writer
  // then gives an error and no bytes.
  s.arrangement_loops["x"] = ArrLoop{0, std::numeric_limits<double>::infinity()};
  auto out = s.to_json_bytes(kProject);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Internal error (canonical JSON: inf is not representable)");
}

TEST(Session, NewerSchema) {
  struct Case {
    std::string bytes;
    std::optional<std::string> answer;
  };
  // The part after the slash has to parse whole as a number greater than 1, and the answer is the
  // schema as spelled in the file. "+3" therefore counts and is returned with its sign, "01" is
  // the number 1 and not newer, and "2x" has a leftover character.
  const Case cases[] = {
      {R"({"schema":"qor-session/2"})", "qor-session/2"},
      {R"({"schema":"qor-session/+3"})", "qor-session/+3"},
      {R"({"schema":"qor-session/1"})", std::nullopt},
      {R"({"schema":"qor-session/01"})", std::nullopt},
      {R"({"schema":"qor-session/x"})", std::nullopt},
      {R"({"schema":"qor-session/"})", std::nullopt},
      {R"({"schema":"qor-session/2x"})", std::nullopt},
      {R"({"schema":"qor-session/99999999999999999999"})", std::nullopt},  // overflows
      {R"({"schema":"qor-project/2"})", std::nullopt},
      {R"({"schema":2})", std::nullopt},
      {R"([])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(newer_schema(c.bytes), c.answer) << c.bytes;
  // A newer file still decodes, to the default session.
  EXPECT_EQ(Session::decode_lenient(std::string_view(R"({"schema":"qor-session/2"})"), doc()), Session{});
}

namespace {

// A document with scene A on loop-a and scenes B and C on loop-b.
qor_model::types::Project project_of(std::vector<Uuid> a, std::vector<Uuid> b) {
  using namespace qor_model::types;
  Project p;
  p.id = kProject;
  std::array<std::vector<Uuid>, 2> decks{std::move(a), std::move(b)};
  for (std::size_t d = 0; d < 2; ++d) {
    Deck deck;
    // Index 0 has to become loop-a, since sessions match their decks by position.
    deck.id = DeckId{d == 0 ? DeckId::LoopA : DeckId::LoopB};
    for (const auto& id : decks[d]) {
      Scene s;
      s.id = id;
      s.name = "s";
      // The scene is filled in first and then moved into a shared const record, as it cannot be
      // changed through that pointer afterwards.
      deck.scenes.push_back(std::make_shared<const Scene>(std::move(s)));
    }
    p.decks[d] = std::make_shared<const Deck>(std::move(deck));
  }
  return p;
}

}  // namespace

TEST(Session, DocumentOverloadsReadTheDecksOfTheProject) {
  const auto p = project_of({kSceneA}, {kSceneB, kSceneC});
  const auto bytes = with(fmt::format(R"({{"loop-a":{{"activeSceneId":"{}","muted":true}},"loop-b":{{"activeSceneId":"{}","muted":false}}}})",
                                      kSceneB.str(), kSceneC.str()));
  Session s = Session::decode_lenient(bytes, p);
  // Decoding against a project has to agree with decoding against the plain view of the same
  // decks.
  EXPECT_EQ(s, Session::decode_lenient(bytes, doc()));
  EXPECT_FALSE(s.decks[0].active_scene);  // B sits on the other deck
  EXPECT_EQ(s.decks[1].active_scene, kSceneC);

  // After an edit that leaves loop-b without C, the decks that lost their scene are named.
  EXPECT_EQ(s.reconcile(project_of({kSceneA}, {kSceneB})),
            (std::vector<qor_model::types::DeckId>{{qor_model::types::DeckId::LoopB}}));
  // Loop-a's scene was dropped while decoding and loop-b's by the reconcile above, so both are set
  // again to give the next call two scenes to drop. This overload answers with deck ids, loop-a
  // first, where the view overload gives indexes.
  s.decks[0].active_scene = kSceneA;
  s.decks[1].active_scene = kSceneC;
  EXPECT_EQ(s.reconcile(project_of({}, {kSceneB})),
            (std::vector<qor_model::types::DeckId>{{qor_model::types::DeckId::LoopA},
                                                  {qor_model::types::DeckId::LoopB}}));
  EXPECT_TRUE(s.decks[0].muted);
}

}  // namespace session_test
