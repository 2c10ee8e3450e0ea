/*
 * Reads clip documents, note lists and clip params, and checks that good files come back byte for
 * byte and that faulty input is refused with its exact place and reason. The file tests load bytes
 * through fixture() and decode them against the id a track would name. The smaller tests build
 * JSON in place and call de_notes or de_clip_params, whose error pointers start from the base they
 * are given.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qor_json/read.hpp"
#include "qor_model/document/clip.hpp"

namespace clip_test {

using qor_model::uuid::Uuid;
namespace types = qor_model::types;

namespace {
// Binary mode keeps line ends as they are on disk, which the byte comparison needs. A missing file
// records a failure and yields an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(QOR_TEST_DATA_DIR) + "/clip/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Passed to decode_clip as the id the track names; other-id.json holds one ending in c002 and is
// refused against it.
const Uuid kId = *Uuid::parse("00000000-0000-4000-8000-00000000c001");
}  // namespace

TEST(ClipDocument, CanonicalFixturesRoundTripByteForByte) {
  for (const char* name : {"valid.json", "empty.json"}) {
    const std::string bytes = fixture(name);
    auto clip = types::decode_clip(bytes, kId);
    ASSERT_TRUE(clip) << name << ": " << clip.error().text();
    EXPECT_EQ(clip->path(), "clips/00000000-0000-4000-8000-00000000c001.json");
    // The fixtures must already be in the form the writer produces, or this comparison fails even
    // for a valid clip.
    EXPECT_EQ(clip->to_json_bytes().value(), bytes) << name;
  }
  auto clip = types::decode_clip(fixture("valid.json"), kId);
  ASSERT_EQ(clip->size(), 3u);  // two equal notes both kept
  EXPECT_EQ((*clip->notes)[0], (*clip->notes)[1]);
}

TEST(ClipDocument, RefusalsNameFileAndPointer) {
  const std::string file = "clips/00000000-0000-4000-8000-00000000c001.json";
  struct Case {
    const char* fixture;
    const char* code;
    const char* pointer;
    const char* why;  // prefix
  };
  // An empty pointer stands for the document itself, as with text that is not JSON.
  const Case cases[] = {
      {"unsorted.json", "PROJECT_INVALID", "/notes/1", "notes are sorted by (start, pitch, dur, vel)"},
      {"channel.json", "PROJECT_INVALID", "/notes/0/channel", "unknown field"},
      {"dur-zero.json", "PROJECT_INVALID", "/notes/0/dur", "0 is outside [1, 4294967295]"},
      {"pitch-float.json", "PROJECT_INVALID", "/notes/0/pitch", "expected a non-negative integer"},
      {"other-id.json", "PROJECT_INVALID", "/id",
       "the clip's id is 00000000-0000-4000-8000-00000000c002, its track names 00000000-0000-4000-8000-00000000c001"},
      {"upper-id.json", "PROJECT_INVALID", "/id", "expected a lowercase hyphenated uuid"},
      {"no-notes.json", "PROJECT_INVALID", "/notes", "missing field"},
      {"other-kind.json", "PROJECT_INVALID", "/schema", "expected qor-clip/1"},
      {"not-object.json", "PROJECT_INVALID", "", "expected an object"},
      {"truncated.json", "PROJECT_INVALID", "", "not JSON: "},
      {"extra.json", "PROJECT_INVALID", "/extra", "unknown field"},
  };
  for (const auto& c : cases) {
    auto r = types::decode_clip(fixture(c.fixture), kId);
    ASSERT_FALSE(r) << c.fixture;
    EXPECT_EQ(r.error().code_word(), c.code) << c.fixture;
    const auto* pi = r.error().as<qor_model::error::ProjectInvalid>();
    // as gives null for another kind of error, so the test has to stop before pi is read.
    ASSERT_TRUE(pi) << c.fixture;
    EXPECT_EQ(pi->path, file);
    EXPECT_EQ(pi->pointer, c.pointer) << c.fixture;
    // rfind limited to position 0 tests for a prefix: "not JSON: " is followed by details of the
    // parser that are not fixed here.
    EXPECT_EQ(pi->why.rfind(c.why, 0), 0u) << c.fixture << ": " << pi->why;
  }
  // A later version of the clip schema gets its own error naming both versions, while a document
  // of another kind is merely invalid at /schema.
  auto newer = types::decode_clip(fixture("newer.json"), kId);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().text(),
            "PROJECT_SCHEMA_UNSUPPORTED {\"path\":\"" + file + R"(","schema":"qor-clip/2","supported":"qor-clip/1"})");
}

TEST(ClipDocument, NoteFieldBounds) {
  struct Case {
    const char* note;
    const char* pointer;
    const char* why;
  };
  const Case cases[] = {
      {R"({"dur":1,"pitch":60,"start":0,"vel":0})", "/n/0/vel", "0 is outside [1, 127]"},
      {R"({"dur":1,"pitch":128,"start":0,"vel":1})", "/n/0/pitch", "128 is outside [0, 127]"},
      {R"({"dur":1,"pitch":1,"start":4294967296,"vel":1})", "/n/0/start", "4294967296 is outside [0, 4294967295]"},
      {R"({"dur":1,"pitch":1,"vel":1})", "/n/0/start", "missing field"},
      {R"(5)", "/n/0", "expected an object"},
  };
  for (const auto& c : cases) {
    // The array around the note makes its pointer the base "/n" plus index 0.
    auto v = qor_json::parse(std::string("[") + c.note + "]");
    ASSERT_TRUE(v);
    auto r = types::de_notes(*v, "/n", false);
    ASSERT_FALSE(r) << c.note;
    const auto& e = std::get<qor_model::de::DeErr>(r.error());
    EXPECT_EQ(e.path, c.pointer) << c.note;
    EXPECT_EQ(e.message, c.why) << c.note;
  }
  EXPECT_FALSE(types::de_notes(qor_json::Value("x"), "/n", false));
}

TEST(ClipDocument, NoteLimitAndEditParams) {
  // The number 5 is no note and would be refused as such, so the limit error proves that the count
  // is checked before the elements.
  qor_json::Array many(65537, qor_json::Value(5));  // elements never read
  auto over = types::de_notes(qor_json::Value(std::move(many)), "/notes", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(std::get<qor_model::de::LimitExcess>(over.error()),
            (qor_model::de::LimitExcess{qor_model::de::ModelLimit::Notes, 65536, 65537}));

  qor_json::Array full;
  for (int i = 0; i < 65536; ++i) full.push_back(types::note_value({static_cast<std::uint32_t>(i), 1, 60, 100}));
  EXPECT_TRUE(types::de_notes(qor_json::Value(std::move(full)), "/notes", false));

  auto params = qor_json::parse(R"({"id":"00000000-0000-4000-8000-00000000c001","notes":[
      {"dur":1,"pitch":60,"start":0,"vel":1},{"dur":1,"pitch":59,"start":0,"vel":1}]})");
  // Pitch 60 before 59 at the same start is out of sorted order. Params accept that and keep the
  // order given, whereas a clip file is refused.
  auto p = types::de_clip_params(*params, "/params");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->notes[0].pitch, 59);
  auto bad = qor_json::parse(R"({"id":"00000000-0000-4000-8000-00000000c001","notes":[{"dur":0,"pitch":1,"start":0,"vel":1}]})");
  // With an empty base the error points to /notes/0/dur; params_err then puts /params in front.
  auto pe = types::de_clip_params(*bad, "");
  ASSERT_FALSE(pe);
  EXPECT_EQ(qor_model::de::params_err(pe.error(), "/params").text(),
            R"(INVALID_PARAMS {"pointer":"/params/notes/0/dur","why":"0 is outside [1, 4294967295]"})");
}

}  // namespace clip_test
