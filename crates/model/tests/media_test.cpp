/*
 * Checks how MediaIndex turns the media document into a key-ordered set of stem and edge entries,
 * and how it writes that set back as canonical JSON. Accepted input goes through decode, the
 * entries and to_bytes, and is compared with the original bytes or the original index. Rejected
 * input is mostly built by wrapping a JSON entry in a document and altering one piece of text,
 * then comparing the pointer and reason in the resulting error. The golden files cover the same
 * two directions with stored bytes. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/media.hpp"

namespace media_test {

using namespace qor_model::media;

namespace {

// Binary mode keeps line endings untranslated, which the byte-for-byte comparison depends on. A
// file that cannot be opened gives an empty string instead of an error here, so the caller's
// assertions have to catch it.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(QOR_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kHexA(64, 'a');
const std::string kHexC(64, 'c');
// Must stay below kHexC, since constants in one source file are initialised from top to bottom.
const std::string kStem = "stems/" + kHexC + ".wav";

// A valid stem entry as compact JSON, with `extra` spliced in before the closing brace.
std::string stem_entry(std::string_view extra = "", std::string_view roles = "") {
  // Roles given by the caller replace the whole object, braces included; left empty, they become a
  // valid set with only the cyclic path filled in. Doubled braces are fmt's escape for a literal
  // brace, needed in the format string but not in the arguments passed to it.
  std::string r = roles.empty() ? fmt::format(R"({{"cyclic":"{}","cold":null,"tail":null}})", kStem) : std::string(roles);
  // The last placeholder follows a complete member, so a non-empty extra has to bring its own
  // leading comma, as in ,"extra":1.
  return fmt::format(
      R"({{"kind":"stem","sceneId":"s","trackId":"t","recipe":"r","key":"","basis":"{}","roles":{},)"
      R"("appliedTrimDb":0,"edgeRenders":true,"renderOptions":{{}},"tailFrames":0,"rate":48000,"renderLaw":0{}}})",
      kHexA, r, extra);
}

// Entries are pasted in as they stand: the caller supplies the commas between them, and an empty
// argument gives an empty array.
std::string doc(std::string_view entries) {
  return fmt::format(R"({{"schema":"qor-arrangement-media/1","entries":[{}]}})", entries);
}

struct Refusal {
  const char* name;
  std::string bytes;
  // A JSON Pointer to the offending value; empty means the document as a whole.
  std::string pointer;
  // Left empty when the exact wording is not pinned; the test then asks only that some reason is
  // given.
  std::string why;
};

}  // namespace

TEST(MediaIndex, GoldenFileRoundTripsByteForByte) {
  const std::string bytes = read_file("media/valid.json");
  auto index = MediaIndex::decode(bytes);
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->entries().size(), 3u);

  // Iteration follows key order, not insertion order, so the edge is expected first and the stem
  // with recipe "dry" second.
  const auto& [edge_key, edge] = *index->entries().begin();
  EXPECT_EQ(edge_key.kind, "edge");
  EXPECT_EQ(edge_key.key, "exit:2");
  EXPECT_EQ(edge.rate, 48000u);
  const auto& [stem_key, stem_entry_value] = *std::next(index->entries().begin());
  EXPECT_EQ(stem_key.recipe, "dry");
  const auto& stem = std::get<StemProduct>(stem_entry_value.product);
  EXPECT_EQ(stem.edge_renders, EdgeRenders::ExitOnly);
  EXPECT_EQ(stem.applied_trim_db, -1.5);
  EXPECT_FALSE(stem.roles.cold);
  EXPECT_EQ(stem.tail_frames, 4410u);

  // The result has two layers: the outer one fails when writing is refused, the inner one is
  // absent when there is nothing to write. Both are checked before the double dereference below.
  auto out = index->to_bytes();
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, bytes);

  // Every path once, sorted; the stem naming one path in two roles lists it once.
  auto paths = index->paths();
  std::vector<std::string> got(paths.begin(), paths.end());
  EXPECT_EQ(got, (std::vector<std::string>{kStem, "stems/" + std::string(64, 'e') + ".wav"}));
}

TEST(MediaIndex, EmptyIndexWritesNothingAndEmptyEntriesDecode) {
  // An empty entries array is valid input, yet it does not round-trip: the decoded index writes no
  // bytes at all instead of this document.
  auto index = MediaIndex::decode(doc(""));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->empty());
  auto out = index->to_bytes();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
}

TEST(MediaIndex, PutReplacesAnEqualKeyAndKeepsOrder) {
  MediaIndex index;
  MediaKey k{"stem", "s", "t", "b", ""};
  // The values also have to satisfy decode (one role filled, a positive rate, an object for the
  // options), because the written index is read back below.
  MediaEntry e{kHexA, 48000, 0, StemProduct{Roles{kStem, {}, {}}, 0, EdgeRenders::No, qor_json::Value::object(), 0}};
  index.put(k, e);
  e.rate = 44100;
  index.put(k, e);
  // Put last but with recipe "a", so it has to come out ahead of "b". Three puts leave two
  // entries, since the second replaced the first and its rate of 44100 won over 48000.
  index.put(MediaKey{"stem", "s", "t", "a", ""}, e);
  ASSERT_EQ(index.entries().size(), 2u);
  EXPECT_EQ(index.entries().begin()->first.recipe, "a");
  EXPECT_EQ(index.entries().at(k).rate, 44100u);

  // What is written reads back equal.
  auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes && bytes->has_value());
  auto back = MediaIndex::decode(**bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, index);
}

// put accepts an infinite trim without complaint; the refusal comes only from to_bytes, because
// JSON has no number for infinity.
TEST(MediaIndex, NonFiniteTrimIsTheWritersRefusal) {
  MediaIndex index;
  index.put(MediaKey{"stem", "s", "t", "r", ""},
            MediaEntry{kHexA, 1, 0,
                       StemProduct{Roles{kStem, {}, {}}, std::numeric_limits<double>::infinity(), EdgeRenders::Yes,
                                   qor_json::Value::object(), 0}});
  auto out = index.to_bytes();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "canonical JSON: inf is not representable");
}

TEST(MediaIndex, StemPathTest) {
  // Each path below differs from this accepted one in a single respect: letter case, digit count,
  // folder or extension.
  EXPECT_TRUE(is_stem_path(kStem));
  EXPECT_FALSE(is_stem_path("stems/" + std::string(64, 'C') + ".wav"));  // upper case
  EXPECT_FALSE(is_stem_path("stems/" + std::string(63, 'c') + ".wav"));  // 63 digits
  EXPECT_FALSE(is_stem_path("audio/" + kHexC + ".wav"));
  EXPECT_FALSE(is_stem_path("stems/" + kHexC + ".aif"));
}

TEST(MediaIndex, GoldenRefusalFiles) {
  // A duplicated key, and a schema of a newer version.
  auto dup = MediaIndex::decode(read_file("media/refused-duplicate-key.json"));
  // A repeated key gets the same message as keys in descending order, and the pointer names the
  // second entry of the pair, not the first.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(),
            R"(PROJECT_INVALID {"path":"arrangement/media.json","pointer":"/entries/1","why":"entries are sorted by key, one per key"})");
  // A newer schema is refused outright instead of being read as far as it is understood.
  auto newer = MediaIndex::decode(read_file("media/refused-newer-schema.json"));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().text(),
            R"(PROJECT_INVALID {"path":"arrangement/media.json","pointer":"/schema","why":"\"qor-arrangement-media/2\" is not \"qor-arrangement-media/1\""})");
}

TEST(MediaIndex, Refusals) {
  // A valid edge differs from a stem in two ways the cases rely on: its key is not empty, and it
  // has a single file in place of roles.
  const std::string edge = fmt::format(
      R"({{"kind":"edge","sceneId":"s","trackId":"t","recipe":"r","key":"k","basis":"{}","file":"{}","rate":1,"renderLaw":0}})",
      kHexA, kStem);
  // Uses recipe "b" so that a copy changed to "a" can be placed after it, giving two entries that
  // are each valid but out of order.
  const std::string stem_b = fmt::format(
      R"({{"kind":"stem","sceneId":"s","trackId":"t","recipe":"b","key":"","basis":"{}","roles":{{"cyclic":"{}","cold":null,"tail":null}},)"
      R"("appliedTrimDb":0,"edgeRenders":true,"renderOptions":{{}},"tailFrames":0,"rate":48000,"renderLaw":0}})",
      kHexA, kStem);
  // Works on its own copy and changes only the first match. The check guards against a case that
  // silently tests unaltered JSON: if the pattern is absent it records a failure, and the replace
  // call then throws because npos lies past the end.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string s = stem_entry();
  // Where a document breaks several rules, the expected pointer fixes which check wins. Renaming
  // roles to rolez has to report /roles as missing, not /rolez as unknown, and {"cold":null} lacks
  // both cyclic and tail but has to report cyclic. A rate of 0 passes the non-negative check and
  // fails the positive one, while 1.5 and -1 fail the first. In a pointer, a slash inside a member
  // name is written ~1, so a/b becomes a~1b.
  const Refusal cases[] = {
      // The document and its top level.
      {"not json", "{", "", ""},
      {"top not an object", "[]", "", "an object"},
      {"unknown top-level key", doc("").insert(1, R"("version":1,)"), "/version", "an unknown field"},
      {"schema missing", R"({"entries":[]})", "/schema", "a string is required"},
      {"entries missing", R"({"schema":"qor-arrangement-media/1"})", "/entries", "an array is required"},
      {"entries an object", R"({"schema":"qor-arrangement-media/1","entries":{}})", "/entries", "an array is required"},
      // Members every entry has.
      {"entry not an object", doc("1"), "/entries/0", "an object"},
      {"kind missing", doc(replace(s, R"("kind":"stem",)", "")), "/entries/0/kind", "a string is required"},
      {"key a number", doc(replace(s, R"("key":"")", R"("key":1)")), "/entries/0/key", "a string is required"},
      {"basis upper case", doc(replace(s, kHexA, std::string(64, 'A'))), "/entries/0/basis", "64 lower-case hex digits"},
      {"kind treatment", doc(replace(s, R"("kind":"stem")", R"("kind":"treatment")")), "/entries/0/kind",
       "treatments are not in formatVersion 12 (G3)"},
      {"kind Stem", doc(replace(s, R"("kind":"stem")", R"("kind":"Stem")")), "/entries/0/kind",
       R"("Stem" is not stem or edge)"},
      {"rate zero", doc(replace(s, R"("rate":48000)", R"("rate":0)")), "/entries/0/rate", "a positive integer is required"},
      {"rate fraction", doc(replace(s, R"("rate":48000)", R"("rate":1.5)")), "/entries/0/rate",
       "a non-negative integer is required"},
      {"rate negative", doc(replace(s, R"("rate":48000)", R"("rate":-1)")), "/entries/0/rate",
       "a non-negative integer is required"},
      {"renderLaw missing", doc(replace(s, R"(,"renderLaw":0)", "")), "/entries/0/renderLaw",
       "a non-negative integer is required"},
      {"unknown member", doc(stem_entry(R"(,"extra":1)")), "/entries/0/extra", "an unknown field"},
      {"edge member on a stem", doc(stem_entry(R"(,"file":"x")")), "/entries/0/file", "an unknown field"},
      {"stem member on an edge", doc(replace(edge, R"("rate":1)", R"("rate":1,"roles":{})")), "/entries/0/roles",
       "an unknown field"},
      // Key order.
      {"descending keys", doc(stem_b + "," + fmt::format("{}", replace(stem_b, R"("recipe":"b")", R"("recipe":"a")"))),
       "/entries/1", "entries are sorted by key, one per key"},
      // Stems.
      {"stem with a key", doc(replace(s, R"("key":"")", R"("key":"k")")), "/entries/0/key", "a stem's key is empty"},
      {"roles missing", doc(replace(s, R"("roles")", R"("rolez")")), "/entries/0/roles", "an object is required"},
      {"roles tail missing", doc(stem_entry("", fmt::format(R"({{"cyclic":"{}","cold":null}})", kStem))),
       "/entries/0/roles/tail", "every role key is present (a path or null)"},
      {"roles cyclic missing first", doc(stem_entry("", R"({"cold":null})")), "/entries/0/roles/cyclic",
       "every role key is present (a path or null)"},
      {"role not a stem path", doc(stem_entry("", R"({"cyclic":"x","cold":null,"tail":null})")),
       "/entries/0/roles/cyclic", "a stems/<sha>.wav path or null"},
      {"unknown role", doc(stem_entry("", fmt::format(R"({{"cyclic":"{}","cold":null,"tail":null,"warm":null}})", kStem))),
       "/entries/0/roles/warm", "an unknown role"},
      {"unknown role with a bad path reports the path", doc(stem_entry("", R"({"cyclic":null,"cold":null,"a/b":1,"tail":null})")),
       "/entries/0/roles/a~1b", "a stems/<sha>.wav path or null"},
      {"all roles null", doc(stem_entry("", R"({"cyclic":null,"cold":null,"tail":null})")), "/entries/0/roles",
       "a stem has at least one role"},
      {"trim a string", doc(replace(s, R"("appliedTrimDb":0)", R"("appliedTrimDb":"0")")), "/entries/0/appliedTrimDb",
       "a number is required"},
      {"edgeRenders other text", doc(replace(s, R"("edgeRenders":true)", R"("edgeRenders":"exit")")),
       "/entries/0/edgeRenders", R"(true, false or "exit-only")"},
      {"renderOptions an array", doc(replace(s, R"("renderOptions":{})", R"("renderOptions":[])")),
       "/entries/0/renderOptions", "an object is required on a stem"},
      {"tailFrames negative", doc(replace(s, R"("tailFrames":0)", R"("tailFrames":-1)")), "/entries/0/tailFrames",
       "a non-negative integer is required"},
      // Edges.
      {"edge without key", doc(replace(edge, R"("key":"k")", R"("key":"")")), "/entries/0/key",
       "an edge's key is its edge key"},
      {"edge file missing", doc(replace(edge, fmt::format(R"("file":"{}",)", kStem), "")), "/entries/0/file",
       "a string is required"},
      {"edge file not a stem path", doc(replace(edge, kStem, "audio/" + kHexC + ".wav")), "/entries/0/file",
       "a stems/<sha>.wav path"},
  };
  for (const auto& c : cases) {
    auto r = MediaIndex::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // The error must be of this kind before its fields can be read, so a null result ends the test
    // here.
    const auto* e = r.error().as<qor_model::error::ProjectInvalid>();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->path, "arrangement/media.json") << c.name;
    EXPECT_EQ(e->pointer, c.pointer) << c.name;
    if (!c.why.empty()) EXPECT_EQ(e->why, c.why) << c.name;
    else EXPECT_FALSE(e->why.empty()) << c.name;
  }
}

}  // namespace media_test
