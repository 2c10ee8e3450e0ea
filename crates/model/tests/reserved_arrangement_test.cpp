/*
 * Tests three parts around arrangements: the search for reserved words in JSON, the admission of
 * arrangement documents, and the checks that keep a used scene or track from being removed. Most
 * expectations are whole result or error texts, so the pointer, the wording and the choice of the
 * first offender are pinned. The last test collects journal references from a list of commands.
 */
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include <fmt/format.h>

#include "qor_model/document/arrangement.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/document/reserved.hpp"

namespace reserved_arrangement_test {

namespace types = qor_model::types;
namespace arr = qor_model::arrangement;
using qor_model::uuid::Uuid;

namespace {
qor_json::Value json(std::string_view t) {
  auto v = qor_json::parse(t);
  EXPECT_TRUE(v) << t;
  return v ? *std::move(v) : qor_json::Value();
}
// Joins pointer and word with a space. A hit at the root has an empty pointer, so its text starts
// with that space.
std::string find(std::string_view t) {
  auto f = types::find_core_reserved(json(t));
  return f ? f->pointer + " " + std::string(f->word) : std::string("none");
}
}  // namespace

TEST(CoreReserved, SearchTable) {
  // "app.altGroup" is let through inside "remove" when the object has just the members target, set
  // and remove; one more member, such as "x", makes the same entry a hit. Names match whole and by
  // letter case, as keys and as string values. Pointers escape a slash, so the key "a/b" is
  // reported as "a~1b".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"target":{},"set":{},"remove":["app.altGroup"]})", "none"},
      {R"({"target":{},"set":{"app.altGroup":1},"remove":[]})", "/set/app.altGroup app.altGroup"},
      {R"({"target":{},"set":{},"remove":["app.qorDeckClone","app.altGroup"]})", "/remove/0 app.qorDeckClone"},
      {R"({"target":{},"set":{},"remove":["app.altGroup"],"x":1})", "/remove/0 app.altGroup"},
      {R"({"name":"app.qorLaneDerived"})", "/name app.qorLaneDerived"},
      {R"({"name":"App.altGroup","b":"app.altGroup2"})", "none"},
      {R"({"a/b":[0,{"app.qorDeckCloneRestore":null}]})", "/a~1b/1/app.qorDeckCloneRestore app.qorDeckCloneRestore"},
      {R"("app.qorDeckCloneConverted")", " app.qorDeckCloneConverted"},
      {R"([1,true,null])", "none"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(find(doc), want) << doc;
  // Both sides of each threshold are tested: batch ids start at format 9 and skipped lines at
  // format 11.
  EXPECT_FALSE(types::has_intent_batch_ids(8));
  EXPECT_TRUE(types::has_intent_batch_ids(9));
  EXPECT_FALSE(types::has_intent_skipped(10));
  EXPECT_TRUE(types::has_intent_skipped(11));
}

TEST(ArrangementDocuments, AdmissionTable) {
  struct Case {
    const char* bytes;
    const char* text;  // "" when admitted
  };
  // In the second row the space after the colon is byte 6, counting from 0, and makes 14 bytes of
  // 13. In the third the canonical form puts "id" before "x", so the texts part at byte 2 though
  // both have 19 bytes. An id that is not a string is reported as None, a string as Some with its
  // quotes escaped.
  const Case cases[] = {
      {R"({"id":"arr1","x":[1,2]})", ""},
      {R"({"id": "arr1"})",
       R"x(PROJECT_INVALID {"path":"arrangement/arr1/doc.json","pointer":"","why":"not in the contract's canonical form (it differs from canonicalJson at byte 6; 14 bytes, the canonical form has 13)"})x"},
      {R"({"x":1,"id":"arr1"})",
       R"x(PROJECT_INVALID {"path":"arrangement/arr1/doc.json","pointer":"","why":"not in the contract's canonical form (it differs from canonicalJson at byte 2; 19 bytes, the canonical form has 19)"})x"},
      {R"({"id":42})",
       R"x(PROJECT_INVALID {"path":"arrangement/arr1/doc.json","pointer":"/id","why":"the document's id is None, and the manifest lists \"arr1\" for its directory"})x"},
      {R"({"id":"a\"b"})",
       R"x(PROJECT_INVALID {"path":"arrangement/arr1/doc.json","pointer":"/id","why":"the document's id is Some(\"a\\\"b\"), and the manifest lists \"arr1\" for its directory"})x"},
  };
  for (const auto& c : cases) {
    auto r = arr::decode_document("arrangement/arr1/doc.json", c.bytes, "arr1");
    // An admitted document maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.text) << c.bytes;
  }
}

TEST(ArrangementRefs, SceneAndTrackUse) {
  const Uuid s1(0, 1), s2(0, 2), t1(0, 3);
  arr::ArrangementRefs refs;
  // This scene has an entry with no instances and no variants, which does not count as use. The
  // first check below must therefore pass over it and name the second scene, and the last one must
  // let it be removed.
  refs.scenes[s1] = {};
  refs.scenes[s2] = {{"i1"}, {"v1"}};
  refs.tracks[t1] = {"va", "vb"};
  const Uuid removed[] = {s1, s2};
  EXPECT_EQ(refs.check(removed, {}, {}).error().text(),
            R"(SCENE_IN_USE {"instances":["i1"],"sceneId":"00000000-0000-0000-0000-000000000002","variants":["v1"]})");
  const Uuid tracks[] = {t1};
  EXPECT_EQ(refs.check({}, {}, tracks).error().text(),
            R"(TRACK_IN_USE {"layers":[{"trackId":"00000000-0000-0000-0000-000000000003","variantId":"va"},{"trackId":"00000000-0000-0000-0000-000000000003","variantId":"vb"}]})");
  const Uuid only_s1[] = {s1};
  EXPECT_TRUE(refs.check(only_s1, {}, {}));
}

// Only top-level inserts with both journals count; a later insert for the
// same id wins; batch members are not looked at.
TEST(ArrangementJournals, OfTopLevelInsertsWithBothPaths) {
  namespace command = qor_model::command;
  // Builds a valid blob path from one repeated character, so that each reference in the list can
  // be told apart by its digit.
  auto ref = [](char c, std::string_view ext) {
    return *types::BlobRef::parse(fmt::format("intent-data/{}.{}", std::string(64, c), ext), "intent-data");
  };
  // Only "a" remains: "b" has no second path and "c" sits inside a batch. Of the two inserts for
  // "a", the result must carry digits 6 and 7, not 1 and 2.
  const std::vector<command::Command> list{
      command::ArrangementInsert{"a", ref('1', "json"), ref('2', "jsonl")},
      command::ArrangementInsert{"b", ref('3', "json"), std::nullopt},
      command::ProjectSetTempo{100},
      command::Batch{{command::ArrangementInsert{"c", ref('4', "json"), ref('5', "jsonl")}}},
      command::ArrangementRemove{"a"},
      command::ArrangementInsert{"a", ref('6', "json"), ref('7', "jsonl")},
  };
  const auto journals = arr::journals_in(list);
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(journals.at("a"), (arr::Journal{ref('6', "json"), ref('7', "jsonl")}));
  EXPECT_TRUE(arr::journals_in({}).empty());
}

}  // namespace reserved_arrangement_test
