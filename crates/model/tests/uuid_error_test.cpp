/*
 * Pins the text forms that ids and model errors show to the outside. The id tests parse text into
 * two 64-bit halves, print it back, and check that only one spelling is accepted and that ids sort
 * as their text does. The error tests build errors both from payload structs and through factory
 * functions, then compare the rendered line exactly, so a changed key, key order or code word
 * fails here.
 */
#include <gtest/gtest.h>

#include <map>

#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace uuid_error_test {

using qor_model::error::ModelError;
using qor_model::uuid::Uuid;
namespace me = qor_model::error;

TEST(Uuid, ZeroAndFullValuesRoundTrip) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  auto z = Uuid::parse(zero);
  // Stops the test here on a failed parse, before the result is dereferenced. The all-zero id is
  // an ordinary success, equal to a default-constructed one, so it can't double as a parse
  // failure.
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, Uuid());
  EXPECT_EQ(z->str(), zero);

  const std::string text = "0123abcd-4567-89ef-fedc-ba9876543210";
  auto id = Uuid::parse(text);
  ASSERT_TRUE(id);
  // The first 16 hex digits, hyphens dropped, form the high half; the last 16 form the low half.
  EXPECT_EQ(id->hi(), 0x0123abcd456789efull);
  EXPECT_EQ(id->lo(), 0xfedcba9876543210ull);
  EXPECT_EQ(fmt::format("{}", *id), text);
  std::string key = "k:";
  // Appends, so the prefix already in the string must survive.
  id->push_to(key);
  EXPECT_EQ(key, "k:" + text);
}

TEST(Uuid, RefusesEveryOtherForm) {
  const char* bad[] = {
      "0123ABCD-4567-89ef-fedc-ba9876543210",    // upper case
      "{0123abcd-4567-89ef-fedc-ba9876543210}",  // braces
      "0123abcd456789effedcba9876543210",        // no hyphens
      "0123abc-d4567-89ef-fedc-ba9876543210",    // hyphen moved by one
      "0123abcd-4567-89ef-fedc-ba987654321",     // short
      " 0123abcd-4567-89ef-fedc-ba987654321",    // white space, 36 bytes
      "0123abcd-4567-89ef-fedc-ba98765432\xc3\xa9",  // multi-byte character, 36 bytes
      "0123abcd-4567-89ef-fedc-ba987654321g",
      "",
  };
  for (const char* t : bad) EXPECT_FALSE(Uuid::parse(t)) << t;
}

// The neighbours 7fffffff... and 80000000... would swap if the halves were compared as signed
// numbers. Entries 2 and 3 show that the high half decides first: 1 in the high half beats a low
// half of all ones.
TEST(Uuid, OrderIsTextOrder) {
  const char* sorted[] = {
      "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-00000000000f",
      "00000000-0000-0000-ffff-ffffffffffff", "00000001-0000-0000-0000-000000000000",
      "7fffffff-ffff-ffff-0000-000000000000", "80000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-ffffffffffff",
  };
  std::map<Uuid, std::string> m;
  for (const char* t : sorted) m.emplace(*Uuid::parse(t), t);
  std::size_t i = 0;
  for (const auto& [id, text] : m) EXPECT_EQ(text, sorted[i++]);
  // Both high halves are zero here, so the low half alone decides.
  EXPECT_LT(*Uuid::parse(sorted[1]), *Uuid::parse(sorted[2]));
}

TEST(ModelError, DetailsAndText) {
  const Uuid id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  struct Case {
    ModelError e;
    std::string text;
  };
  // Expected text is the code word, a space, then compact JSON with its keys in alphabetical
  // order, whatever the argument order: limit 128 and count 129 print count first. Empty strings
  // and lists are still written. The internal error is the exception, with its message in brackets
  // and no JSON.
  const Case cases[] = {
      {ModelError::limit(me::LimitKind::Zones, 128, 129),
       R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"zones","limit":128})"},
      {me::NothingToUndo{}, "NOTHING_TO_UNDO {}"},
      {me::NothingToRedo{}, "NOTHING_TO_REDO {}"},
      {me::Unchanged{}, "UNCHANGED {}"},
      {ModelError::internal("x"), "Internal error (x)"},
      {me::ArrangementIdInUse{"arr-1", "Main", 7},
       R"(ID_IN_USE {"holder":{"name":"Main","seq":7},"id":"arr-1","kind":"arrangement"})"},
      {me::IdInUse{id}, R"(ID_IN_USE {"id":"00000000-0000-4000-8000-000000000001"})"},
      {ModelError::not_found("track", id),
       R"(NOT_FOUND {"id":"00000000-0000-4000-8000-000000000001","kind":"track"})"},
      {ModelError::not_found_arrangement("a"), R"(NOT_FOUND {"id":"a","kind":"arrangement"})"},
      {me::NotFoundValue{qor_json::Value(qor_json::Object{{"pitch", 60}, {"start", 0.5}}), "note"},
       R"(NOT_FOUND {"kind":"note","value":{"pitch":60,"start":0.5}})"},
      {ModelError::params("/tracks/0", "a name holds \"no\" control characters"),
       R"(INVALID_PARAMS {"pointer":"/tracks/0","why":"a name holds \"no\" control characters"})"},
      {ModelError::project_invalid("project.json", "", "MODEL_LIMIT_EXCEEDED tracks: 513 > 512"),
       R"(PROJECT_INVALID {"path":"project.json","pointer":"","why":"MODEL_LIMIT_EXCEEDED tracks: 513 > 512"})"},
      {me::SchemaUnsupported{"project.json", "qor-project/2", "qor-project/1"},
       R"(PROJECT_SCHEMA_UNSUPPORTED {"path":"project.json","schema":"qor-project/2","supported":"qor-project/1"})"},
      {me::SceneInUse{id, {"i1", "i2"}, {}},
       R"(SCENE_IN_USE {"instances":["i1","i2"],"sceneId":"00000000-0000-4000-8000-000000000001","variants":[]})"},
      {me::TrackInUse{{{id, "v"}}},
       R"(TRACK_IN_USE {"layers":[{"trackId":"00000000-0000-4000-8000-000000000001","variantId":"v"}]})"},
      {me::BlobMissing{"audio/ab.wav"}, R"(BLOB_MISSING {"ref":"audio/ab.wav"})"},
      {me::NotFoundId{"é", "owner"}, "NOT_FOUND {\"id\":\"\xc3\xa9\",\"kind\":\"owner\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_TRUE(c.e.details().is_object());
  }
  EXPECT_EQ(ModelError::internal("x").details(), qor_json::Value::object());
  EXPECT_EQ(ModelError::internal("x").code_word(), "INTERNAL");
  // Two payload types share this code; only their details tell them apart.
  EXPECT_EQ(ModelError(me::ArrangementIdInUse{}).code(), me::Code::IdInUse);
}

TEST(ModelError, LimitWords) {
  const char* words[] = {"tracks", "buses", "scenes", "slots", "zones", "notes", "nodes",
                         "audioClips", "audioClipsPerScene", "meta", "chords", "data", "dataBytes", "altGroups"};
  // The word's position is the enumerator's value, so Zones must be 4. An enumerator inserted
  // midway shifts all later words, and the literal 14 has to grow with the list.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(me::limit_word(static_cast<me::LimitKind>(i)), words[i]);
}

}  // namespace uuid_error_test
