/*
 * Checks the decoding, limits and canonical output of app-data maps and scene annotations. Most
 * tests run tables of JSON inputs through a decoder and compare either the compact canonical text
 * of the result or the error flattened to one string by why. The expected strings include the
 * path, so they also fix where in the input an error is reported and which rule is checked first.
 */
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_package/canon.hpp"

namespace app_data_test {

namespace ad = qor_model::app_data;
namespace de = qor_model::de;
using qor_json::Value;

namespace {
// A parse failure is recorded without stopping the test, and null is returned so that the caller
// still has a value to work with.
Value json(std::string_view t) {
  auto v = qor_json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? *std::move(v) : Value();
}
// Flattens both kinds of failure into one comparable line: "path message" for a decode error, or
// "limit kind max count" for an exceeded limit.
std::string why(const de::DecodeFailure& f) {
  if (const auto* e = std::get_if<de::DeErr>(&f)) return e->path + " " + e->message;
  const auto& l = std::get<de::LimitExcess>(f);
  return fmt::format("limit {} {} {}", qor_model::error::limit_word(l.kind), l.max, l.count);
}
}  // namespace

TEST(Meta, KeyRules) {
  // "app." has 4 bytes, so 190 more make 194, one over the limit of 193. The name part is too long
  // as well, so the expected message shows that the total length is checked first.
  const std::string k194 = "app." + std::string(190, 'a');
  struct Case {
    // An owning string, because one of the keys is built at run time.
    std::string key;
    const char* why;  // nullptr: accepted
  };
  const Case cases[] = {
      {"app.x", nullptr},
      {"app.", "app.<name>: <name> matches [A-Za-z0-9_-]{1,64}"},
      {"app.a.b", "app.<name>: <name> matches [A-Za-z0-9_-]{1,64}"},
      {"app.\xC3\xA9", "app.<name>: <name> matches [A-Za-z0-9_-]{1,64}"},
      {k194, "a meta key is at most 193 bytes"},
      {"plugin.com.example.synth.volume", nullptr},
      {"plugin.app.x", "app and qor:* are reserved plugin ids"},
      {"plugin.APP.x", "app and qor:* are reserved plugin ids"},
      {"plugin.QOR:vendor.x", "app and qor:* are reserved plugin ids"},
      {"plugin.apps.x", nullptr},
      {"plugin.x", "plugin.<pluginId>.<name>"},
      {"plugin..x", "a plugin id matches [A-Za-z0-9@/._:+-]{1,121}"},
      {"plugin.a b.x", "a plugin id matches [A-Za-z0-9@/._:+-]{1,121}"},
      {"plugin.v.", "plugin.<pluginId>.<name>: <name> matches [A-Za-z0-9_-]{1,64}"},
      {"other.x", "a meta key is app.<name> or plugin.<pluginId>.<name>"},
  };
  for (const auto& c : cases) {
    auto r = ad::check_meta_key(c.key);
    // The checker returns a complaint, not a success value, so a result that holds something means
    // the key was refused.
    EXPECT_EQ(r.has_value(), c.why != nullptr) << c.key;
    if (r && c.why) { EXPECT_EQ(*r, c.why) << c.key; }
  }
}

TEST(Meta, NumberRuleAndLimits) {
  struct Case {
    const char* value;
    const char* stored;  // canonical compact form; nullptr: refused with `why`
    const char* why;
  };
  // The rules depend on how a number is written: 5000000000000000 passes as an integer, while 5e15
  // counts as a non-integer and exceeds 1e15. 9007199254740992 is 2^53, one past the largest
  // integer allowed. Eight nested arrays pass, and the ninth is reported at its own path, eight
  // steps below /m.
  const Case cases[] = {
      {"2.0", "2", nullptr},
      {"1e3", "1000", nullptr},
      {"0.0", "0", nullptr},
      {"-0", "0", nullptr},
      {"0.25", "0.25", nullptr},
      {"5000000000000000", "5000000000000000", nullptr},
      {"[null,{\"k\":1.5}]", "[null,{\"k\":1.5}]", nullptr},
      {"1e-7", nullptr, "/m a non-integer is 0 or 1e-6 <= |x| < 1e15"},
      {"5e15", nullptr, "/m a non-integer is 0 or 1e-6 <= |x| < 1e15"},
      {"9007199254740992", nullptr, "/m an integer is within \xC2\xB1(2^53 \xE2\x88\x92 1)"},
      {"-9007199254740992", nullptr, "/m an integer is within \xC2\xB1(2^53 \xE2\x88\x92 1)"},
      {"null", nullptr, "/m null is not a meta value: remove the key instead"},
      {"[[[[[[[[1]]]]]]]]", "[[[[[[[[1]]]]]]]]", nullptr},
      {"[[[[[[[[[1]]]]]]]]]", nullptr, "/m/0/0/0/0/0/0/0/0 a meta value nests at most 8 levels"},
      {"{\"a\":[1e-9]}", nullptr, "/m/a/0 a non-integer is 0 or 1e-6 <= |x| < 1e15"},
  };
  for (const auto& c : cases) {
    auto r = ad::de_meta_value(json(c.value), "/m");
    if (c.stored) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << c.value << ": " << why(r.error());
      EXPECT_EQ(qor_package::canon::compact(*r).value(), c.stored);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(why(r.error()), c.why) << c.value;
    }
  }
  // 1025 bytes: a string of 1023 characters plus its quotes.
  EXPECT_EQ(why(ad::de_meta_value(Value(std::string(1023, 'x')), "/m").error()), "limit meta 1024 1025");
  // 1022 characters plus 2 quotes are exactly 1024 bytes, the largest size accepted.
  EXPECT_TRUE(ad::de_meta_value(Value(std::string(1022, 'x')), "/m"));
  qor_json::Object big;
  // Each member takes 8 bytes for the quoted key, 1 for the colon and 1024 for the value, 1033 in
  // all. Four of them, 3 commas and 2 braces give 4137, so every value is within its own limit and
  // only the total is too large.
  for (int i = 0; i < 4; ++i) big.insert_or_assign(fmt::format("app.k{}", i), std::string(1022, 'x'));
  EXPECT_EQ(why(ad::de_meta(Value(big), "/meta").error()), "limit meta 4096 4137");
  // Three members come to 3 * 1033 + 2 + 2 = 3103 bytes, which is below 4096.
  big.erase("app.k3");
  auto ok = ad::de_meta(Value(big), "/meta");
  ASSERT_TRUE(ok);
  // The size the map reports must equal the length of its canonical text, as the limit is measured
  // in those bytes.
  EXPECT_EQ(ok->size_bytes(), qor_package::canon::compact(ok->to_value())->size());
  EXPECT_EQ(why(ad::de_meta(json(R"({"bad":1})"), "/meta").error()),
            "/meta/bad a meta key is app.<name> or plugin.<pluginId>.<name>");
}

TEST(Meta, PatchAndTake) {
  const ad::Meta empty;
  // An empty map still counts the two bytes of "{}".
  EXPECT_EQ(empty.size_bytes(), 2u);
  // The keys are given out of order on purpose: the size is that of the canonical text, 23 bytes.
  qor_json::Object set{{"app.b", 2}, {"app.a", "x"}};
  const ad::Meta m = empty.patched(set, {});
  EXPECT_EQ(m.size_bytes(), std::string(R"({"app.a":"x","app.b":2})").size());
  // The second argument lists keys to remove. The call returns a new map.
  const ad::Meta n = m.patched({}, {"app.a"});
  EXPECT_FALSE(n.contains("app.a"));
  EXPECT_TRUE(m.contains("app.a"));  // the old map is untouched
  EXPECT_NE(m, n);
  // Equality goes by content: a map reached through patches equals one built directly.
  EXPECT_EQ(n, ad::Meta::from_map(qor_json::Object{{"app.b", 2}}));

  const Value rec = json(R"({"meta":{"app.x":true}})");
  auto o = *de::Obj::open(rec, "/r");
  // In Absent mode the member is not taken from the object, so finish then reports it as unknown.
  EXPECT_TRUE(ad::take_meta(o, qor_model::types::Mode::Absent)->empty());
  EXPECT_EQ(o.finish().error().path, "/r/meta");
  // A fresh reader is needed because an Obj remembers which members were taken.
  auto o2 = *de::Obj::open(rec, "/r");
  EXPECT_TRUE(ad::take_meta(o2, qor_model::types::Mode::Required)->contains("app.x"));
  EXPECT_TRUE(o2.finish());
  const Value none = json("{}");
  auto o3 = *de::Obj::open(none, "/r");
  EXPECT_EQ(why(ad::take_meta(o3, qor_model::types::Mode::Required).error()), "/r/meta missing field");
  // The same missing member that fails in Required mode is accepted in Optional mode.
  EXPECT_TRUE(ad::take_meta(o3, qor_model::types::Mode::Optional));
}

TEST(SceneAnnotations, KeyAndKind) {
  // Null decodes successfully to "no key": the outer result holds a value and the optional inside
  // it is empty.
  EXPECT_FALSE(*ad::de_key(Value(), "/key"));
  EXPECT_EQ(ad::de_key(json(R"({"tonic":"F#","mode":"minor"})"), "/key")->value(), (ad::Key{"F#", "minor"}));
  EXPECT_EQ(ad::de_key(json(R"({"tonic":"H","mode":"minor"})"), "/key").error().message, "a tonic matches ^[A-G](#|b)?$");
  EXPECT_EQ(ad::de_key(json(R"({"tonic":"C","mode":"Major"})"), "/key").error().path, "/key/mode");
  EXPECT_EQ(ad::de_key(json("3"), "/key").error().message, "expected an object");

  // A scene kind refuses "from" even when it is null, while a transition needs the member to be
  // present and accepts null as its value.
  EXPECT_EQ(ad::de_kind(json(R"({"type":"scene","from":null})"), "/kind").error(),
            (de::DeErr{"/kind/from", "unknown field"}));
  EXPECT_EQ(ad::de_kind(json(R"({"type":"transition","to":null})"), "/kind").error(),
            (de::DeErr{"/kind/from", "missing field"}));
  auto t = ad::de_kind(json(R"({"type":"transition","from":null,"to":"00000000-0000-0000-0000-000000000005"})"), "");
  ASSERT_TRUE(t);
  EXPECT_EQ(qor_package::canon::compact(ad::kind_value(*t)).value(),
            R"({"from":null,"to":"00000000-0000-0000-0000-000000000005","type":"transition"})");
  // A default kind is a plain scene and writes no from or to members.
  EXPECT_EQ(qor_package::canon::compact(ad::kind_value({})).value(), R"({"type":"scene"})");
}

TEST(SceneAnnotations, ChordsMergeOrderAndGrid) {
  // Two segments that meet at 48000 with the same root and quality, so they describe one chord.
  const Value touching = json(R"({"locked":false,"seed":null,"segments":[
      {"start":0,"end":48000,"root":"C","quality":"maj"},{"start":48000,"end":96000,"root":"C","quality":"maj"}]})");
  // With the flag true such neighbours are joined into one segment from 0 to 96000; with false the
  // same input is refused at the second segment.
  auto merged = ad::de_chords(touching, "/c", true);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->count(), 1u);
  EXPECT_EQ((*merged->segments)[0].end, 96000u);
  EXPECT_EQ(why(ad::de_chords(touching, "/c", false).error()), "/c/segments/1 touching equal neighbours are merged");
  EXPECT_TRUE(ad::de_chords(json(R"({"locked":true,"seed":-5,"segments":[
      {"start":0,"end":48000,"root":"C","quality":"maj"},{"start":48000,"end":96000,"root":"C","quality":"min"}]})"),
                            "/c", false));

  struct Case {
    const char* chords;
    const char* why;
  };
  // The accepted case ends at 4294967296, which is 2^32, so an end must not be narrowed to 32
  // bits.
  const Case cases[] = {
      {R"({"locked":false,"seed":null,"segments":[{"start":5,"end":5,"root":"C","quality":""}]})", "/c/segments/0/end start < end"},
      {R"({"locked":false,"seed":null,"segments":[{"start":0,"end":4294967296,"root":"C","quality":""}]})", nullptr},
      {R"({"locked":false,"seed":null,"segments":[{"start":0,"end":10,"root":"C","quality":""},{"start":5,"end":20,"root":"D","quality":""}]})",
       "/c/segments/1 segments are sorted by start and never overlap"},
      {R"({"locked":false,"seed":1.5,"segments":[]})", "/c/seed a seed is an integer within \xC2\xB1(2^53 \xE2\x88\x92 1), or null"},
      {R"({"locked":false,"seed":"1","segments":[]})", "/c/seed a seed is an integer or null"},
      {R"({"locked":false,"seed":null,"segments":[{"start":0,"end":1,"root":"C","quality":"\u00e9"}]})",
       "/c/segments/0/quality a quality is 0-16 bytes of printable ASCII"},
      {R"({"locked":false,"seed":null,"segments":[{"start":0,"end":1,"root":"c","quality":""}]})",
       "/c/segments/0/root a root matches ^[A-G](#|b)?$"},
  };
  for (const auto& c : cases) {
    auto r = ad::de_chords(json(c.chords), "/c", false);
    if (!c.why) {
      EXPECT_TRUE(r) << c.chords;
      continue;
    }
    ASSERT_FALSE(r) << c.chords;
    EXPECT_EQ(why(r.error()), c.why);
  }
  // The elements are plain numbers, not segments. Getting the limit error shows that the count is
  // checked before any element is decoded.
  std::vector<Value> many(1025, Value(1));
  qor_json::Object o{{"locked", false}, {"seed", Value()}, {"segments", Value(qor_json::Array(many))}};
  EXPECT_EQ(why(ad::de_chords(Value(o), "/c", false).error()), "limit chords 1024 1025");

  // Builds one segment directly, bypassing de_chords, so that only the grid check is exercised. An
  // empty string means it passed.
  auto grid = [](std::uint64_t start, std::uint64_t end) {
    ad::Chords c;
    c.segments = std::make_shared<const std::vector<ad::Segment>>(
        std::vector<ad::Segment>{{static_cast<std::uint32_t>(start), end, "C", ""}});
    auto e = ad::check_grid(c, 4, 4, 2);
    return e ? e->path + " " + e->message : std::string();
  };
  // The scene holds 8 steps of 48000, so a segment ending exactly at 384000 still fits.
  EXPECT_EQ(grid(0, 384000), "");
  // 432000 is 9 * 48000: on the grid but past the end, so the end rule is the one reported.
  EXPECT_EQ(grid(0, 432000), "/segments/0/end a segment ends inside the scene: at most 384000 ticks");
  EXPECT_EQ(grid(0, 30000), "/segments/0 a segment lies on the scene's beat grid: multiples of 48000 ticks");
  // 400000 breaks both rules, and the grid error is the one reported.
  EXPECT_EQ(grid(0, 400000), "/segments/0 a segment lies on the scene's beat grid: multiples of 48000 ticks");
  EXPECT_TRUE(ad::Chords{}.is_empty_value());
}

TEST(SceneAnnotations, RemapUuids) {
  // The mapping applies to every occurrence inside a text, so "aaaa-aaaa" changes twice, and to
  // member names as well as values. Numbers and booleans pass through unchanged.
  const std::map<std::string, std::string> map{{"aaaa", "bbbb"}};
  const Value v = json(R"({"x":"aaaa-aaaa","aaaa":[1,"aaaa",true]})");
  EXPECT_EQ(qor_package::canon::compact(ad::remap_uuids(v, map)).value(), R"({"bbbb":[1,"bbbb",true],"x":"bbbb-bbbb"})");
}

}  // namespace app_data_test
