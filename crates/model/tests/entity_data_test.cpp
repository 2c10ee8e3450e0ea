/*
 * Checks the data entries that plugins attach to a project, scene or track: their keys, their
 * references to stored files, the map that holds them, and the scan of a value before it is
 * stored. check_value normalises a value and then scans it, collecting canonical bytes, store
 * paths, uuids and notices, while check_normalised runs the scan on a value taken as already
 * normal. The decoding tests go the other way, from JSON to SetRequest, DataTarget or EntityData,
 * and compare the exact path and message of each refusal. Helpers finish the Obj after decoding,
 * so stray members are refused as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/document/entity_data.hpp"

namespace entity_data_test {

using namespace qor_model::entity_data;
using qor_model::types::BlobRef;
using qor_model::uuid::Uuid;

namespace {

// 64 lowercase hex digits, the shape of a SHA-256 in a store path. It must stay above kDataRef,
// which is built from it during static initialisation in order of definition.
const std::string kSha(64, 'a');
const std::string kDataRef = "data/" + kSha + ".json";

// On a parse failure the test is marked as failed and a default value comes back, so the calling
// test still runs to its end.
qor_json::Value json(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

// Both parse results are dereferenced unchecked, so ref and blobs must be well formed. Ids are
// stored in the order given, without sorting. The lists sit behind shared pointers to const, so
// copies of an entry can share them.
DataEntry entry(std::string_view ref, std::vector<std::string> blobs = {}, std::vector<Uuid> ids = {},
                bool undo = true) {
  std::vector<BlobRef> refs;
  for (const auto& b : blobs) refs.push_back(*parse_store_path(b));
  return DataEntry{*parse_data_ref(ref), std::make_shared<const std::vector<BlobRef>>(std::move(refs)),
                   std::make_shared<const std::vector<Uuid>>(std::move(ids)), undo};
}

}  // namespace

// The key is split at its last slash, so a plugin id may contain slashes and a name may not. Total
// length is checked first, then the presence of a slash, then the two parts; nullopt means the key
// is valid. The longest valid key is 121 + 1 + 128 = 250 bytes, so a key of 251 to 256 bytes
// passes the length rule and still fails a later one. With 200 + 1 + 56 = 257 bytes the plugin id
// is too long as well, but the length message wins.
TEST(EntityDataKey, Rules) {
  const std::string plugin_121(121, 'p'), plugin_122(122, 'p'), name_128(128, 'n'), name_129(129, 'n');
  const std::string len = "a data key is at most 256 bytes";
  const std::string form = "a data key is <pluginId>/<name>";
  const std::string plugin = "a data key's plugin id matches [A-Za-z0-9@/._:+-]{1,121}";
  const std::string name = "a data key's name matches [A-Za-z0-9_:.-]{1,128}";
  struct Case {
    std::string key;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"a/b/c", std::nullopt},  // plugin id a/b, name c
      {"com.x@1:+-_/n.a:m-e_", std::nullopt},
      {"ab/", name},
      {"/ab", plugin},
      {"ab", form},
      {plugin_121 + "/n", std::nullopt},
      {plugin_122 + "/n", plugin},
      {"p/" + name_128, std::nullopt},
      {"p/" + name_129, name},
      {"p!/n", plugin},
      {"p/n/", name},
      {"p/n@", name},
      {std::string(127, 'p') + "/" + name_128, plugin},  // 256 bytes: the length rule passes
      {std::string(256, 'x'), form},
      {std::string(257, 'x'), len},
      {std::string(200, 'p') + "/" + std::string(56, 'n'), len},
  };
  // Only the first 40 characters and the size are printed, which keeps a failure readable for the
  // long keys.
  for (const auto& c : cases) EXPECT_EQ(check_key(c.key), c.why) << c.key.substr(0, 40) << " len " << c.key.size();
}

TEST(EntityDataPaths, StoreAndDataReferences) {
  EXPECT_TRUE(parse_data_ref(kDataRef));
  // The match covers the whole text, so a longer extension, another folder or uppercase digits are
  // each refused.
  EXPECT_FALSE(parse_data_ref("data/" + kSha + ".jsonl"));
  EXPECT_FALSE(parse_data_ref("audio/" + kSha + ".json"));
  EXPECT_FALSE(parse_data_ref("data/" + std::string(64, 'A') + ".json"));
  // A store path accepts any of these five folders with an extension of its own, where a data
  // reference is fixed to data/ and .json.
  for (std::string folder : {"plugin-state", "audio", "freezes", "intent-data", "data"})
    EXPECT_TRUE(parse_store_path(folder + "/" + kSha + ".bin")) << folder;
  EXPECT_FALSE(parse_store_path("stems/" + kSha + ".wav"));  // not a folder entity data names
  // The extension has 1 to 16 characters and no second dot. The last case drops one digit, leaving
  // 63.
  EXPECT_FALSE(parse_store_path("audio/" + kSha + "."));
  EXPECT_FALSE(parse_store_path("audio/" + kSha + ".a.b"));
  EXPECT_FALSE(parse_store_path("audio/" + kSha + "." + std::string(17, 'x')));
  EXPECT_TRUE(parse_store_path("audio/" + kSha + "." + std::string(16, 'x')));
  EXPECT_FALSE(parse_store_path("audio/" + kSha.substr(1) + ".wav"));
}

// with() returns a new map and leaves the receiver as it was: an entry sets the key, and nullopt
// deletes it. Deleting an absent key gives an equal map.
TEST(EntityDataMap, WithSharesAndLeavesTheOriginal) {
  EntityData empty;
  EntityData one = empty.with("p/a", entry(kDataRef));
  EXPECT_TRUE(empty.empty());
  ASSERT_NE(one.get("p/a"), nullptr);
  EntityData copy = one;
  // same() holds for a plain copy; the checks further down use ==, which compares contents and so
  // also accepts a map reached through an insert and a delete.
  EXPECT_TRUE(copy.same(one));
  EntityData two = one.with("p/b", entry(kDataRef, {"audio/" + kSha + ".wav"}));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(two.size(), 2u);
  // The untouched entry's lists are shared, not copied.
  EXPECT_EQ(two.get("p/a")->blobs, one.get("p/a")->blobs);
  // Adding "p/b" and then deleting it leads back to a map equal to the one before.
  EXPECT_EQ(two.with("p/b", std::nullopt), one);
  EXPECT_EQ(one.with("p/absent", std::nullopt), one);
  EXPECT_TRUE(one.with("p/a", std::nullopt).empty());
}

TEST(EntityDataMap, ValueNamesAndRefs) {
  const Uuid a(0, 1), b(0, 2);
  const std::string audio = "audio/" + kSha + ".wav";
  // "p/x" is added first but written second, because the output follows key order.
  EntityData d = EntityData().with("p/x", entry(kDataRef, {audio}, {a}, false)).with("p/a", entry(kDataRef));
  // In the format string a doubled brace stands for one literal brace, and {0} fills both ref
  // fields.
  EXPECT_EQ(qor_json::compact(d.to_value()),
            fmt::format(R"({{"p/a":{{"blobs":[],"ids":[],"ref":"{0}","undo":true}},)"
                        R"("p/x":{{"blobs":["{1}"],"ids":["{2}"],"ref":"{0}","undo":false}}}})",
                        kDataRef, audio, a.str()));
  // One shared uuid is enough for a match. An empty set matches nothing, and neither does an empty
  // map.
  EXPECT_TRUE(d.names_any({b, a}));
  EXPECT_FALSE(d.names_any({b}));
  EXPECT_FALSE(d.names_any({}));
  EXPECT_FALSE(EntityData().names_any({a}));
  std::vector<std::string> refs;
  for (const auto& r : d.blob_refs()) refs.push_back(r.str());
  // Repeats are kept: both entries use kDataRef, so it appears twice, and the audio path comes
  // last.
  EXPECT_EQ(refs, (std::vector<std::string>{kDataRef, kDataRef, audio}));
}

TEST(EntityDataTarget, Value) {
  // A default target is the project, which has no id, so the member is left out instead of written
  // as null.
  EXPECT_EQ(qor_json::compact(DataTarget{}.to_value()), R"({"kind":"project"})");
  EXPECT_EQ(qor_json::compact(DataTarget{DataTarget::Kind::Track, Uuid(0, 1)}.to_value()),
            R"({"id":"00000000-0000-0000-0000-000000000001","kind":"track"})");
}

// A uuid is found anywhere inside a longer text, and found ids are added to the set without
// clearing it.
TEST(EntityDataScan, IdsInsideTexts) {
  const std::string id = "0123abcd-4567-89ef-fedc-ba9876543210";
  std::set<Uuid> out;
  uuids_in("track:" + id, out);
  EXPECT_EQ(out, (std::set<Uuid>{*Uuid::parse(id)}));
  out.clear();
  std::string upper = id;
  // "A" is still a hex digit, so only its case can rule this text out; the next one is a digit
  // short.
  upper[0] = 'A';
  uuids_in(upper, out);
  uuids_in(id.substr(1), out);
  EXPECT_TRUE(out.empty());
  // Overlapping windows: "0...0-...": two ids sharing digits.
  const std::string a = "00000000-0000-0000-0000-000000000000";
  uuids_in(a + "0000-0000-0000-000000000000", out);
  EXPECT_EQ(out.size(), 1u);
  // The set still holds the all-zero uuid, so one new find makes two. The multi-byte characters on
  // both sides do not hide the id.
  uuids_in("\xc3\xa9" + id + "\xc3\xa9", out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(EntityDataScan, CheckedValue) {
  const std::string audio = "audio/" + kSha + ".wav";
  const std::string id = "0123abcd-4567-89ef-fedc-ba9876543210";
  // The audio path occurs twice, the uuid is a member name instead of a value, and two of the
  // three other strings are absolute paths, one in each platform's style.
  auto v = json(fmt::format(
      R"({{"a":"{0}","b":["{0}","plugin-state/{1}.vstpreset"],"path":"/Users/x","rel":"a/b","win":"C:\\x","{2}":1}})",
      audio, kSha, id));
  auto s = check_normalised(v);
  ASSERT_TRUE(s) << s.error().text();
  // Each store path is listed once, and first_pointers runs parallel to blobs with the place where
  // each was first met: /value/a, not the repeat at /value/b/0.
  EXPECT_EQ(s->blobs, (std::vector<std::string>{audio, "plugin-state/" + kSha + ".vstpreset"}));
  EXPECT_EQ(s->first_pointers, (std::vector<std::string>{"/value/a", "/value/b/1"}));
  EXPECT_EQ(s->ids, (std::vector<Uuid>{*Uuid::parse(id)}));
  // Absolute paths yield notices and do not fail the check; the relative "a/b" yields none.
  ASSERT_EQ(s->notices.size(), 2u);
  EXPECT_EQ(qor_json::compact(s->notices[0]), R"({"kind":"absolutePath","pointer":"/value/path"})");
  EXPECT_EQ(qor_json::compact(s->notices[1]), R"({"kind":"absolutePath","pointer":"/value/win"})");
  EXPECT_EQ(s->bytes, qor_json::compact(v));
}

TEST(EntityDataScan, Limits) {
  // Null is refused as a value because removing a key has its own request.
  auto null = check_normalised(qor_json::Value());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().text(),
            R"(INVALID_PARAMS {"pointer":"/value","why":"null is not a data value: delete the key instead"})");

  // A string of n characters is n + 2 canonical bytes.
  auto exact = check_normalised(qor_json::Value(std::string(kMaxValueBytes - 2, 'x')));
  EXPECT_TRUE(exact);
  // One character more gives 1048575 + 2 = 1048577 bytes, one over the limit of 1048576.
  auto over = check_normalised(qor_json::Value(std::string(kMaxValueBytes - 1, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), R"(MODEL_LIMIT_EXCEEDED {"count":1048577,"kind":"data","limit":1048576})");

  qor_json::Array ids;
  // The bound is inclusive, so there are 16385 ids, and they must differ because the limit counts
  // distinct uuids. At 39 bytes each with quotes and comma they take about 639 KB, below the size
  // limit, so it is the id count that fails.
  for (std::uint64_t i = 0; i <= kMaxIds; ++i) ids.emplace_back(Uuid(0, i).str());
  auto many = check_normalised(qor_json::Value(std::move(ids)));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(),
            R"(INVALID_PARAMS {"pointer":"/value","why":"a data value holds at most 16384 distinct uuids"})");

  qor_json::Array paths;
  // The index is padded to 64 hex digits, giving 4097 distinct, well-formed store paths. At 77
  // bytes each they stay far below the size limit, so the path count is what fails.
  for (std::size_t i = 0; i <= kMaxBlobs; ++i) paths.emplace_back(fmt::format("audio/{:064x}.wav", i));
  auto blobs = check_normalised(qor_json::Value(std::move(paths)));
  ASSERT_FALSE(blobs);
  EXPECT_EQ(blobs.error().text(),
            R"(INVALID_PARAMS {"pointer":"/value","why":"a data value names at most 4096 store paths"})");
}

// The whole check of a set's value: the number rule and the 32-level nesting
// limit of the normaliser, then the scan.
TEST(EntityDataScan, CheckValueNormalisesFirst) {
  // Builds the given number of arrays, one inside the other, around the number 1.
  auto nested = [](std::size_t levels) {
    std::string text(levels, '[');
    text += "1";
    text.append(levels, ']');
    return json(text);
  };
  struct Case {
    qor_json::Value value;
    std::string_view text;  // the error's text, or the canonical bytes when it passes
    bool ok;
  };
  // An empty text means that only success or failure is compared. Canonical numbers drop the
  // written form: 2.50 becomes 2.5 and 1e2 becomes 100. 9007199254740992 is 2^53, one past the
  // largest integer allowed, and 1e-7 is below the smallest non-zero fraction, 1e-6. Each refusal
  // points at the exact number.
  const Case cases[] = {
      {qor_json::Value(), R"(INVALID_PARAMS {"pointer":"/value","why":"null is not a data value: delete the key instead"})", false},
      {json(R"({"a":[1,2.50,1e2]})"), R"({"a":[1,2.5,100]})", true},
      {json(R"({"a":{"b":9007199254740992}})"),
       "INVALID_PARAMS {\"pointer\":\"/value/a/b\",\"why\":\"an integer is within \u00b1(2^53 \u2212 1)\"}", false},
      {json(R"([0, 1e-7])"), R"(INVALID_PARAMS {"pointer":"/value/1","why":"a non-integer is 0 or 1e-6 <= |x| < 1e15"})", false},
      // 32 levels of arrays around a number pass; 33 are refused at the innermost array.
      {nested(32), "", true},
      {nested(33), "", false},
  };
  for (const auto& c : cases) {
    auto r = check_value(c.value);
    ASSERT_EQ(r.has_value(), c.ok) << qor_json::compact(c.value);
    // Cutting at the first brace drops the error code in front, so this compares the details
    // alone.
    if (!c.ok && !c.text.empty()) {
      // The details are written as compact JSON; compare through a parse so escapes do not matter.
      EXPECT_EQ(qor_json::compact(r.error().details()), qor_json::compact(json(c.text.substr(c.text.find('{')))));
    }
    if (c.ok && !c.text.empty()) {
      EXPECT_EQ(r->bytes, c.text);
    }
  }
  auto deep = check_value(nested(33));
  ASSERT_FALSE(deep);
  const auto* why = deep.error().as<qor_model::error::InvalidParams>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->why, "a meta value nests at most 32 levels");
  // The outermost array is /value itself and each deeper one adds "/0", so the 33rd array has 32
  // of them.
  std::string pointer = "/value";
  for (int i = 0; i < 32; ++i) pointer += "/0";
  EXPECT_EQ(why->pointer, pointer);
}

namespace {

// Decodes `params` as an "entity.setData" entry part: "ref", "blobs", "ids", "undo".
qor_model::de::De<SetRequest> set_entry(std::string_view params) {
  auto v = json(params);
  auto o = qor_model::de::Obj::open(v, "");
  if (!o) return std::unexpected(o.error());
  auto r = de_set_entry(*o);
  if (!r) return r;
  if (auto done = o->finish(); !done) return std::unexpected(done.error());
  return r;
}

// Decodes a record {"data": ...} with take_data in `mode`.
qor_model::de::Decoded<EntityData> stored(std::string_view record, qor_model::types::Mode mode) {
  auto v = json(record);
  auto o = qor_model::de::Obj::open(v, "/scenes/0");
  if (!o) return qor_model::de::fail(o.error());
  auto r = take_data(*o, mode);
  if (!r) return r;
  if (auto done = o->finish(); !done) return qor_model::de::fail(done.error());
  return r;
}

// name only labels the row in failure output; path and message are compared exactly.
struct Fault {
  const char* name;
  std::string text;
  std::string path;
  std::string message;
};

}  // namespace

TEST(EntityDataDecode, SetEntry) {
  const std::string audio = "audio/" + kSha + ".wav";
  const std::string id0 = Uuid(0, 1).str(), id1 = Uuid(0, 2).str();
  // A null ref with empty lists is a delete: the request has no entry but keeps the undo flag.
  auto del = set_entry(R"({"ref":null,"blobs":[],"ids":[],"undo":false})");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (SetRequest{std::nullopt, false}));
  auto set = set_entry(fmt::format(R"({{"ref":"{}","blobs":["{}"],"ids":["{}","{}"],"undo":true}})", kDataRef, audio,
                                   id0, id1));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->entry);
  EXPECT_EQ(*set->entry, entry(kDataRef, {audio}, {Uuid(0, 1), Uuid(0, 2)}, true));

  // Each row breaks one rule. The lists must strictly ascend, so a repeat and a descent are both
  // reported at the second element, /blobs/1 or /ids/1. A delete that still lists something is
  // blamed on /ref, not on the list.
  const Fault faults[] = {
      {"ref missing", R"({"blobs":[],"ids":[],"undo":true})", "/ref", "missing field"},
      {"ref a number", R"({"ref":5,"blobs":[],"ids":[],"undo":true})", "/ref", "expected data/<sha256>.json or null"},
      {"ref in audio", fmt::format(R"({{"ref":"{}","blobs":[],"ids":[],"undo":true}})", audio), "/ref",
       "expected data/<sha256>.json or null"},
      {"blobs missing", fmt::format(R"({{"ref":"{}","ids":[],"undo":true}})", kDataRef), "/blobs", "missing field"},
      {"blobs an object", fmt::format(R"({{"ref":"{}","blobs":{{}},"ids":[],"undo":true}})", kDataRef), "/blobs",
       "expected an array"},
      {"blob not a store path", fmt::format(R"({{"ref":"{}","blobs":["stems/{}.wav"],"ids":[],"undo":true}})", kDataRef, kSha),
       "/blobs/0", "expected a store path"},
      {"blob twice", fmt::format(R"({{"ref":"{}","blobs":["{}","{}"],"ids":[],"undo":true}})", kDataRef, audio, audio),
       "/blobs/1", "blobs are sorted and distinct"},
      {"id upper case", fmt::format(R"({{"ref":"{}","blobs":[],"ids":["{}","00000000-0000-0000-0000-00000000000A"],"undo":true}})", kDataRef, id0),
       "/ids/1", "expected a uuid"},
      {"ids descending", fmt::format(R"({{"ref":"{}","blobs":[],"ids":["{}","{}"],"undo":true}})", kDataRef, id1, id0),
       "/ids/1", "ids are sorted and distinct"},
      {"undo missing", fmt::format(R"({{"ref":"{}","blobs":[],"ids":[]}})", kDataRef), "/undo", "missing field"},
      {"undo a string", fmt::format(R"({{"ref":"{}","blobs":[],"ids":[],"undo":"y"}})", kDataRef), "/undo",
       "expected a boolean"},
      {"delete with a blob", fmt::format(R"({{"ref":null,"blobs":["{}"],"ids":[],"undo":true}})", audio), "/ref",
       "a delete (ref null) lists no blobs and no ids"},
      {"delete with an id", fmt::format(R"({{"ref":null,"blobs":[],"ids":["{}"],"undo":true}})", id0), "/ref",
       "a delete (ref null) lists no blobs and no ids"},
      {"extra member", fmt::format(R"({{"ref":"{}","blobs":[],"ids":[],"undo":true,"x":1}})", kDataRef), "/x",
       "unknown field"},
  };
  for (const auto& f : faults) {
    auto r = set_entry(f.text);
    // This has to be fatal, because the next lines read r.error(), which a successful result does
    // not have.
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().path, f.path) << f.name;
    EXPECT_EQ(r.error().message, f.message) << f.name;
  }
}

TEST(EntityDataDecode, ListCountsComeFirst) {
  // Every element is the number 5, which is no valid blob. The error names /blobs and the limit,
  // not /blobs/0, so the count is checked before any element is decoded.
  qor_json::Array blobs(kMaxBlobs + 1, qor_json::Value(5));
  auto b = de_blobs(blobs, "/blobs");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), qor_model::de::DeErr::at("/blobs", "at most 4096 blobs"));
  qor_json::Array ids(kMaxIds + 1, qor_json::Value(5));
  auto i = de_ids(ids, "/ids");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), qor_model::de::DeErr::at("/ids", "at most 16384 ids"));
}

TEST(EntityDataDecode, Targets) {
  auto project = de_target_params(json(R"({"kind":"project"})"));
  ASSERT_TRUE(project);
  EXPECT_FALSE(project->id);
  EXPECT_EQ(qor_json::compact(project->to_value()), R"({"kind":"project"})");
  auto scene = de_target_params(json(fmt::format(R"({{"kind":"scene","id":"{}"}})", Uuid(0, 3).str())));
  ASSERT_TRUE(scene);
  EXPECT_EQ(*scene, (DataTarget{DataTarget::Kind::Scene, Uuid(0, 3)}));

  struct Case {
    std::string text, why;
  };
  // A scene needs an id, and a project does not. An id given with a project is still read, so a
  // malformed one is refused on its own account. Quotes inside a message appear escaped because
  // the details are written as JSON.
  const Case cases[] = {
      {R"({"kind":"scene"})", R"(INVALID_PARAMS {"pointer":"/id","why":"missing field"})"},
      {R"([])", R"(INVALID_PARAMS {"pointer":"","why":"expected an object"})"},
      {R"({"kind":"clip"})", R"(INVALID_PARAMS {"pointer":"/kind","why":"expected one of [\"project\", \"scene\", \"track\"]"})"},
      {R"({"kind":"project","id":"x"})", R"(INVALID_PARAMS {"pointer":"/id","why":"expected a lowercase hyphenated uuid"})"},
      {R"({"kind":"project","x":1})", R"(INVALID_PARAMS {"pointer":"/x","why":"unknown field"})"},
  };
  for (const auto& c : cases) {
    auto r = de_target_params(json(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.why) << c.text;
  }
  // de_target takes a base path, so the missing id is reported below /target and not at the root.
  auto nested = de_target(json(R"({"kind":"track"})"), "/target");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path, "/target/id");
}

TEST(EntityDataDecode, StoredData) {
  using qor_model::types::Mode;
  // Members are written in key order, so decoding and encoding again must give back the same
  // compact text.
  const std::string good = fmt::format(R"({{"data":{{"p/k":{{"blobs":[],"ids":[],"ref":"{}","undo":true}}}}}})", kDataRef);
  auto d = stored(good, Mode::Required);
  ASSERT_TRUE(d);
  // The parsed temporary lives until the end of this full expression, so what find() returns must
  // be used here and not kept.
  EXPECT_EQ(qor_json::compact(d->to_value()), qor_json::compact(*json(good).find("data")));

  // Presence modes.
  auto missing = stored("{}", Mode::Required);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<qor_model::de::DeErr>(missing.error()), qor_model::de::DeErr::at("/scenes/0/data", "missing field"));
  // Optional accepts a record with or without data, Required insists on it, and Absent refuses it
  // as an unknown field.
  EXPECT_TRUE(stored("{}", Mode::Optional));
  EXPECT_TRUE(stored(good, Mode::Optional));
  auto skipped = stored(good, Mode::Absent);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(std::get<qor_model::de::DeErr>(skipped.error()), qor_model::de::DeErr::at("/scenes/0/data", "unknown field"));

  // 129 keys: the limit, before any key (even a bad one) is looked at.
  std::string many = R"({"data":{"bad key":1)";
  for (int i = 0; i < 128; ++i) many += fmt::format(R"(,"p/k{}":1)", i);
  many += "}}";
  auto limit = stored(many, Mode::Required);
  ASSERT_FALSE(limit);
  EXPECT_EQ(std::get<qor_model::de::LimitExcess>(limit.error()),
            (qor_model::de::LimitExcess{qor_model::error::LimitKind::Data, 128, 129}));

  // Keys are escaped inside paths, so "p/k" shows as p~1k. "a~b/" breaks both parts of the key
  // rule, a tilde in the plugin id and an empty name, and the plugin id is reported first. A null
  // ref is refused here, although in a set request it means delete.
  const Fault faults[] = {
      {"data an array", R"({"data":[]})", "/scenes/0/data", "expected an object"},
      {"bad key", R"({"data":{"nokey":{}}})", "/scenes/0/data/nokey", "a data key is <pluginId>/<name>"},
      {"escaped key", R"({"data":{"a~b/":{}}})", "/scenes/0/data/a~0b~1", "a data key's plugin id matches [A-Za-z0-9@/._:+-]{1,121}"},
      {"entry not an object", R"({"data":{"p/k":1}})", "/scenes/0/data/p~1k", "expected an object"},
      {"ref null", R"({"data":{"p/k":{"blobs":[],"ids":[],"ref":null,"undo":true}}})", "/scenes/0/data/p~1k/ref",
       "expected a string"},
      {"ref elsewhere", fmt::format(R"({{"data":{{"p/k":{{"blobs":[],"ids":[],"ref":"audio/{}.json","undo":true}}}}}})", kSha),
       "/scenes/0/data/p~1k/ref", "expected data/<sha256>.json"},
      {"ids unsorted", fmt::format(R"({{"data":{{"p/k":{{"blobs":[],"ids":["{}","{}"],"ref":"{}","undo":true}}}}}})",
                                   Uuid(0, 2).str(), Uuid(0, 1).str(), kDataRef),
       "/scenes/0/data/p~1k/ids/1", "ids are sorted and distinct"},
      {"undo missing", fmt::format(R"({{"data":{{"p/k":{{"blobs":[],"ids":[],"ref":"{}"}}}}}})", kDataRef),
       "/scenes/0/data/p~1k/undo", "missing field"},
      {"extra member", fmt::format(R"({{"data":{{"p/k":{{"blobs":[],"ids":[],"ref":"{}","undo":true,"v":1}}}}}})", kDataRef),
       "/scenes/0/data/p~1k/v", "unknown field"},
  };
  for (const auto& f : faults) {
    auto r = stored(f.text, Mode::Required);
    ASSERT_FALSE(r) << f.name;
    const auto* e = std::get_if<qor_model::de::DeErr>(&r.error());
    ASSERT_TRUE(e) << f.name;
    EXPECT_EQ(e->path, f.path) << f.name;
    EXPECT_EQ(e->message, f.message) << f.name;
  }
}

// Uuids are replaced inside longer strings and in member names, including two that stand back to
// back. Numbers, booleans and null pass through unchanged.
TEST(EntityDataScan, RemapValue) {
  const Uuid a(0, 1), b(0, 2);
  auto v = json(fmt::format(R"({{"{0}":["track:{0}",5,true,null],"k":"{0}{0}"}})", a.str()));
  EXPECT_EQ(qor_json::compact(remap_value(v, {{a, b}})),
            fmt::format(R"({{"{0}":["track:{0}",5,true,null],"k":"{0}{0}"}})", b.str()));
}

}  // namespace entity_data_test
