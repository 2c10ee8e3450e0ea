/*
 * Checks the field-by-field JSON reader and the decoding rules built on it. Typically a test
 * parses a literal document, opens it as an Obj at some base path, reads fields through typed
 * methods, and compares the value or the DeErr, which pairs a JSON Pointer path with a message. An
 * Obj remembers which keys were read, so finish() has to come after the reads: it refuses a key
 * that none of them asked for. Later tests cover list and number checks, the schema gate,
 * file-level errors, and the Cx context, which switches fields by format number and remembers ids
 * it has met.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_model/base/checks.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"

namespace de_test {

using qor_json::Value;
using qor_model::de::DeErr;
using qor_model::de::Obj;
namespace de = qor_model::de;
namespace types = qor_model::types;

namespace {
// A text that does not parse records a test failure and yields a default Value, so the caller
// carries on. EXPECT is used because the fatal ASSERT macros need a function returning void.
Value json(std::string_view t) {
  auto v = qor_json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? *std::move(v) : Value();
}
// Dereferences the result unchecked, so v must hold an object; the refusal of a non-object is
// tested by calling Obj::open directly. Callers keep the Value in a named local for as long as the
// Obj is in use.
Obj open(const Value& v, std::string path = "") { return *Obj::open(v, std::move(path)); }
}  // namespace

// Tilde becomes ~0 and slash becomes ~1, while a space and the bytes of a UTF-8 character pass
// unchanged. The tilde has to be escaped first or in the same pass: doing slash first would turn
// "a/b" into "a~1b" and then into "a~01b".
TEST(Reader, PathsEscapeOnlyTildeAndSlash) {
  EXPECT_EQ(de::child("", "a/b~c"), "/a~1b~0c");
  EXPECT_EQ(de::child("/x", "\xC3\xA9 "), "/x/\xC3\xA9 ");
  EXPECT_EQ(de::index("/notes", 3), "/notes/3");
  EXPECT_EQ(de::child(de::index("/notes", 3), "pitch"), "/notes/3/pitch");
}

// The reported key is the smallest by byte value, not the first in the text: "a" wins although "b"
// is written first, and "B" (0x42) comes before "b" (0x62).
TEST(Reader, FinishNamesFirstUnreadKeyInByteOrder) {
  {
    Value v = json(R"({"b":1,"a":2})");
    EXPECT_EQ(open(v).finish().error(), (DeErr{"/a", "unknown field"}));
  }
  {
    Value v = json(R"({"b":1,"B":2})");
    EXPECT_EQ(open(v, "/r").finish().error(), (DeErr{"/r/B", "unknown field"}));
  }
  {
    // Asking has() about an absent key adds nothing to what finish() reports. Once "a" and "b" are
    // read, "c~d" is the one key left, and its name is escaped in the path.
    Value v = json(R"({"a":1,"b":2,"c~d":3})");
    Obj o = open(v);
    ASSERT_TRUE(o.get("a"));
    ASSERT_TRUE(o.get("b"));
    EXPECT_FALSE(o.has("z"));
    EXPECT_EQ(o.finish().error(), (DeErr{"/c~0d", "unknown field"}));
  }
  Value empty = json("{}");
  EXPECT_TRUE(open(empty).finish());
  EXPECT_EQ(Obj::open(json("[]"), "/p").error(), (DeErr{"/p", "expected an object"}));
}

TEST(Reader, FinishSeesUnreadMembersOnEitherSideOfTheInlineMarks) {
  // Members are counted in key order: "k000" to "k099", so the unread one is
  // the 1st, the 64th, the 65th or the 100th member.
  std::string text = "{";
  // Zero padding makes byte order equal numeric order; unpadded, "k10" would sort before "k2" and
  // the positions chosen below would be wrong.
  for (int i = 0; i < 100; ++i) text += fmt::format("{}\"k{:03}\":{}", i == 0 ? "" : ",", i, i);
  text += "}";
  const Value v = json(text);
  // Indexes 63 and 64 are the 64th and 65th members, one on either side of a 64-entry boundary. -1
  // equals no i, so that round reads every key and finish() must succeed.
  for (int unread : {0, 63, 64, 99, -1}) {
    Obj o = open(v, "/big");
    for (int i = 0; i < 100; ++i) {
      if (i != unread) {
        ASSERT_TRUE(o.get(fmt::format("k{:03}", i)));
      }
    }
    if (unread < 0) EXPECT_TRUE(o.finish());
    else EXPECT_EQ(o.finish().error(), (DeErr{fmt::format("/big/k{:03}", unread), "unknown field"})) << unread;
  }
}

TEST(Reader, TypedReadsAndTheirRefusals) {
  const Value v = json(R"({
    "one": 1.0, "e2": 1e2, "negzero": -0, "neg": -1, "max": 18446744073709551615,
    "big": 18446744073709551616, "half": 1.5, "mz": -0.0, "s": "x", "n": null, "five": 5,
    "up": "0123ABCD-4567-89ef-fedc-ba9876543210", "id": "0123abcd-4567-89ef-fedc-ba9876543210",
    "short35": "0123abcd-4567-89ef-fedc-ba987654321", "moved": "0123abc-d4567-89ef-fedc-ba9876543210",
    "scene": "Scene", "b": true, "empty": "", "del": "a\u007f", "nel": "a\u0085", "nbsp": "a\u00a0",
    "arr": [1]
  })");
  // One name exactly at the 256-byte limit and one just past it.
  const std::string n256(256, 'n'), n257(257, 'n');
  const Value names(qor_json::Object{{"n256", n256}, {"n257", n257}});
  // The loop uses message only as null or non-null and prints its text on a mismatch; the direct
  // reads after the loop compare texts exactly.
  struct Case {
    const char* key;
    std::function<bool(Obj&)> ok;  // false when the read failed
    const char* message;          // nullptr: success expected
  };
  // Accepts the whole 64-bit range, so a refusal comes from the form of the number and not from a
  // bound.
  auto U = [](const char* k) { return [k](Obj& o) { return o.uint(k, 0, UINT64_MAX).has_value(); }; };
  // 1.0, 1e2 and -0 are whole in value yet refused, so uint() goes by how the number was written.
  // An optional read still needs its key: "absent" is a missing field, while null succeeds with an
  // empty optional. U+0085 is a control character although it takes two bytes in UTF-8, and U+00A0
  // lies just past that control range. Zero bytes fail name() but pass short_str().
  const Case cases[] = {
      {"one", U("one"), "expected a non-negative integer"},
      {"e2", U("e2"), "expected a non-negative integer"},
      {"negzero", U("negzero"), "expected a non-negative integer"},
      {"neg", U("neg"), "expected a non-negative integer"},
      {"max", U("max"), nullptr},
      {"big", U("big"), "expected a non-negative integer"},
      {"five", [](Obj& o) { return o.uint("five", 6, 9).has_value(); }, "5 is outside [6, 9]"},
      {"half", [](Obj& o) { return o.f64("half", 0, 1).has_value(); }, "1.5 is outside [0, 1]"},
      {"half", [](Obj& o) { return o.f64("half", 2, 1e21).has_value(); },
       "1.5 is outside [2, 1000000000000000000000]"},
      {"s", [](Obj& o) { return o.f64("s", 0, 1).has_value(); }, "expected a number"},
      {"absent", [](Obj& o) { return o.boolean("absent").has_value(); }, "missing field"},
      {"s", [](Obj& o) { return o.boolean("s").has_value(); }, "expected a boolean"},
      {"s", [](Obj& o) { return o.arr("s").has_value(); }, "expected an array"},
      {"five", [](Obj& o) { return o.str("five").has_value(); }, "expected a string"},
      {"five", [](Obj& o) { return o.uuid("five").has_value(); }, "expected a lowercase hyphenated uuid"},
      {"up", [](Obj& o) { return o.uuid("up").has_value(); }, "expected a lowercase hyphenated uuid"},
      {"short35", [](Obj& o) { return o.uuid("short35").has_value(); }, "expected a lowercase hyphenated uuid"},
      {"moved", [](Obj& o) { return o.uuid("moved").has_value(); }, "expected a lowercase hyphenated uuid"},
      {"id", [](Obj& o) { return o.uuid("id").has_value(); }, nullptr},
      {"absent", [](Obj& o) { return o.opt_str("absent").has_value(); }, "missing field"},
      {"n", [](Obj& o) { auto r = o.opt_str("n"); return r && !*r; }, nullptr},
      {"five", [](Obj& o) { return o.opt_str("five").has_value(); }, "expected a string or null"},
      {"five", [](Obj& o) { return o.opt_uuid("five").has_value(); }, "expected a string or null"},
      {"up", [](Obj& o) { return o.opt_uuid("up").has_value(); }, "expected a lowercase hyphenated uuid or null"},
      {"scene", [](Obj& o) { return o.one_of("scene", {"scene", "transition"}).has_value(); },
       R"(expected one of ["scene", "transition"])"},
      {"five", [](Obj& o) { return o.one_of("five", {"scene"}).has_value(); }, "expected a string"},
      {"empty", [](Obj& o) { return o.name("empty").has_value(); }, "a name is 1-256 bytes, this is 0"},
      {"del", [](Obj& o) { return o.name("del").has_value(); }, "a name holds no control characters"},
      {"nel", [](Obj& o) { return o.name("nel").has_value(); }, "a name holds no control characters"},
      {"nbsp", [](Obj& o) { return o.name("nbsp").has_value(); }, nullptr},
      {"empty", [](Obj& o) { return o.short_str("empty", 1024).has_value(); }, nullptr},
      {"s", [](Obj& o) { return o.short_str("s", 0).has_value(); }, "at most 0 bytes, this is 1"},
      {"del", [](Obj& o) { return o.short_str("del", 64).has_value(); }, "no control characters"},
  };
  for (const auto& c : cases) {
    // A fresh Obj for each row keeps the keys marked by one read from carrying over to the next.
    Obj o = open(v, "/p");
    const bool ok = c.ok(o);
    EXPECT_EQ(ok, c.message == nullptr) << c.key << " " << (c.message ? c.message : "");
  }
  // Error texts and paths, checked through the reads themselves.
  Obj o = open(v, "/p");
  EXPECT_EQ(o.uint("one", 0, 9).error(), (DeErr{"/p/one", "expected a non-negative integer"}));
  EXPECT_EQ(o.uint("five", 6, 9).error(), (DeErr{"/p/five", "5 is outside [6, 9]"}));
  // The upper bound 1e21 is written out in full digits, not with an exponent.
  EXPECT_EQ(o.f64("half", 2, 1e21).error().message, "1.5 is outside [2, 1000000000000000000000]");
  EXPECT_EQ(o.boolean("absent").error(), (DeErr{"/p/absent", "missing field"}));
  EXPECT_EQ(o.one_of("scene", {"scene", "transition"}).error().message, R"(expected one of ["scene", "transition"])");
  EXPECT_EQ(o.opt_uuid("up").error().message, "expected a lowercase hyphenated uuid or null");
  EXPECT_EQ(o.name("empty").error().message, "a name is 1-256 bytes, this is 0");
  EXPECT_EQ(o.short_str("s", 0).error().message, "at most 0 bytes, this is 1");
  // -0.0 passes the range [0, 1] because it compares equal to 0, and it comes back as positive
  // zero. Only signbit can show that, since an equality check treats both zeros alike.
  auto mz = o.f64("mz", 0, 1);
  ASSERT_TRUE(mz);
  EXPECT_FALSE(std::signbit(*mz));
  Obj on = open(names);
  EXPECT_TRUE(on.name("n256"));
  EXPECT_EQ(on.name("n257").error().message, "a name is 1-256 bytes, this is 257");
}

TEST(Reader, SharedSlotChecks) {
  // Every entry is a valid tick, so only the count can fail, and the error points at the list
  // instead of an entry.
  std::vector<Value> many(65537, Value(1));
  EXPECT_EQ(types::de_ticks_list(many, "/t", 0).error(), (DeErr{"/t", "at most 65536 entries, this has 65537"}));
  // 4294967295 is 2^32 - 1, the largest tick; the next number is refused at its own index, 2.
  const Value list = json("[0, 4294967295, 4294967296]");
  EXPECT_EQ(types::de_ticks_list(list.as_array(), "/t", 0).error(),
            (DeErr{"/t/2", "4294967296 is outside [0, 4294967295]"}));
  // The last argument is the smallest tick allowed, so 0 passes with 0 and fails with 1.
  EXPECT_EQ(types::de_ticks_list(json("[0]").as_array(), "/t", 1).error(), (DeErr{"/t/0", "0 is outside [1, 4294967295]"}));

  // A number passes when a 32-bit float holds it without rounding. 16777216 is 2^24; 16777217
  // needs 25 significant bits and 0.1 has no finite binary form, so both fail. A string is refused
  // even when it spells a number.
  EXPECT_TRUE(types::exact_f32(Value(0.5)));
  EXPECT_TRUE(types::exact_f32(Value(16777216)));
  EXPECT_FALSE(types::exact_f32(Value(0.1)));
  EXPECT_FALSE(types::exact_f32(Value(16777217)));
  EXPECT_FALSE(types::exact_f32(Value("0.5")));

  using K = types::OnsetsVerdict::Kind;
  // Ticks must not go down, and where two ticks are equal the second list breaks the tie. Ticks 0,
  // 0 with 0.5, 0.4 fail at index 1, the later of the pair; with 0.4, 0.5 they pass.
  const std::uint32_t ticks[] = {0, 0, 10};
  const double v1[] = {0.5, 0.4, 1}, v2[] = {0.4, 0.5, 1}, v3[] = {1};
  EXPECT_EQ(types::onsets_rule(ticks, v1), (types::OnsetsVerdict{K::OutOfOrder, 1}));
  EXPECT_EQ(types::onsets_rule(ticks, v2), (types::OnsetsVerdict{}));
  EXPECT_EQ(types::onsets_rule(ticks, v3).kind, K::CountMismatch);
  const std::uint32_t down[] = {5, 3};
  // An empty second list is no count mismatch: the ticks are then judged alone, and 5 followed by
  // 3 fails at index 1.
  EXPECT_EQ(types::onsets_rule(down, {}), (types::OnsetsVerdict{K::OutOfOrder, 1}));
}

TEST(DecodeContext, SchemaGateTable) {
  struct Case {
    const char* doc;
    const char* text;  // the error's text; "" for success
  };
  // Anything after "qor-project/" other than the supported number, even "1.5" or nothing, is an
  // unsupported schema and is echoed back. A different word before the slash, a non-string or a
  // missing field makes the file invalid at /schema.
  const Case cases[] = {
      {R"({"schema":"qor-project/1"})", ""},
      {R"({"schema":"qor-project/2"})",
       R"(PROJECT_SCHEMA_UNSUPPORTED {"path":"project.json","schema":"qor-project/2","supported":"qor-project/1"})"},
      {R"({"schema":"qor-project/1.5"})",
       R"(PROJECT_SCHEMA_UNSUPPORTED {"path":"project.json","schema":"qor-project/1.5","supported":"qor-project/1"})"},
      {R"({"schema":"qor-project/"})",
       R"(PROJECT_SCHEMA_UNSUPPORTED {"path":"project.json","schema":"qor-project/","supported":"qor-project/1"})"},
      {R"({"schema":"qor-projectx/1"})",
       R"(PROJECT_INVALID {"path":"project.json","pointer":"/schema","why":"expected qor-project/1"})"},
      {R"({"schema":"qor-clip/1"})",
       R"(PROJECT_INVALID {"path":"project.json","pointer":"/schema","why":"expected qor-project/1"})"},
      {R"({"schema":1})", R"(PROJECT_INVALID {"path":"project.json","pointer":"/schema","why":"expected a string"})"},
      {R"({})", R"(PROJECT_INVALID {"path":"project.json","pointer":"/schema","why":"missing field"})"},
  };
  for (const auto& c : cases) {
    const Value v = json(c.doc);
    Obj o = open(v);
    auto r = types::check_schema(o, "project.json", "qor-project/1");
    EXPECT_EQ(r ? std::string() : r.error().text(), c.text) << c.doc;
  }
  // A complete object followed by stray text still fails. The pointer is empty because the error
  // concerns the file as a whole, and the file's path is passed through.
  auto bad = types::parse_json("{\"a\":1} x", "clips/x.json");
  ASSERT_FALSE(bad);
  const auto* pi = bad.error().as<qor_model::error::ProjectInvalid>();
  ASSERT_TRUE(pi);
  EXPECT_EQ(pi->path, "clips/x.json");
  EXPECT_EQ(pi->pointer, "");
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(pi->why.rfind("not JSON: ", 0), 0u);
  EXPECT_NE(pi->why.find("line 1"), std::string::npos);
  // LimitExcess holds the limit before the count, while the text prints the count first.
  EXPECT_EQ(types::file_err("project.json", de::LimitExcess{de::ModelLimit::Tracks, 512, 513}).text(),
            R"(PROJECT_INVALID {"path":"project.json","pointer":"","why":"MODEL_LIMIT_EXCEEDED tracks: 513 > 512"})");
}

TEST(DecodeContext, GatesByFormatAndOneIdNamespace) {
  // Formats 2, 5, 13 and 15 are sampled around the points where fields appear: audio clips are
  // absent at 2 and required at 5, and track_alt_group is off at 13 and on at 15.
  const auto old = types::Cx::for_format(5);
  EXPECT_EQ(old.audio_clips, types::Mode::Required);
  EXPECT_EQ(old.app_data, types::Mode::Absent);
  EXPECT_EQ(old.entity_data, types::Mode::Absent);
  EXPECT_TRUE(old.builtin_effects);
  EXPECT_FALSE(old.volume_automation);
  const auto f2 = types::Cx::for_format(2);
  EXPECT_EQ(f2.audio_clips, types::Mode::Absent);
  EXPECT_FALSE(f2.empty_samplers);
  const auto f13 = types::Cx::for_format(13);
  EXPECT_TRUE(f13.host_mix);
  EXPECT_FALSE(f13.track_dormant);
  EXPECT_FALSE(f13.track_alt_group);
  EXPECT_TRUE(types::Cx::for_format(15).track_alt_group);
  // An unknown step name counts as not reached, even for a high format.
  EXPECT_FALSE(types::reached(15, "no-such-step"));

  const Value a = json(R"({"id":"00000000-0000-0000-0000-000000000001","clipId":"00000000-0000-0000-0000-000000000001"})");
  // cx is not const because reading an id records it. The second read finds the same uuid under
  // another key and fails there, so "id" and "clipId" share one namespace.
  types::Cx cx = types::Cx::for_format(15);
  Obj o = open(a, "/decks/0/scenes/0");
  ASSERT_TRUE(cx.id(o));
  EXPECT_EQ(cx.id_at(o, "clipId").error(),
            (DeErr{"/decks/0/scenes/0/clipId", "duplicate uuid 00000000-0000-0000-0000-000000000001"}));
}

}  // namespace de_test
