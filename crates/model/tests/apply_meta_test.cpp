#include <gtest/gtest.h>

#include "apply2_fixture.hpp"

namespace apply_meta_test {

// GCC 12 misreads the clean-up paths of case tables whose records hold
// shared pointers as reads of uninitialised counts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace apply2_fixture;
namespace command = qor_model::command;
using command::MetaPatch;
using command::MetaTarget;

namespace {

qor_json::Object obj(std::string_view text) { return json(text).as_object(); }

MetaPatch patch(MetaTarget target, std::string_view set, std::vector<std::string> remove = {}) {
  return MetaPatch{target, obj(set), std::move(remove)};
}

MetaTarget scene_target(std::uint64_t n) { return MetaTarget{MetaTarget::Kind::Scene, id(n)}; }

// A deck of two clones (ids 1, 2) and two plain scenes (3, 4).
types::ProjectPtr clone_deck() {
  return project({clone(scene(id(1))), clone(scene(id(2))), scene(id(3)), scene(id(4))});
}

// A scene with the app-data given.
types::Scene with_meta(types::Scene s, std::string_view meta) {
  s.meta = qor_model::app_data::Meta::from_map(obj(meta));
  return s;
}

}  // namespace

TEST(MetaPatchApply, InverseRestoresTheMapExactly) {
  const auto p = project({with_meta(scene(id(1)), R"({"app.b":1,"app.c":"x"})")});
  Harness h;
  struct Case {
    const char* set;
    std::vector<std::string> remove;
    const char* inverse;
  } cases[] = {
      {R"({"app.a":true,"app.b":2})", {},
       R"([{"command":"meta.patch","params":{"remove":["app.a"],"set":{"app.b":1},"target":{"id":"11111111-1111-1111-0000-000000000001","kind":"scene"}}}])"},
      {"{}", {"app.c"},
       R"([{"command":"meta.patch","params":{"remove":[],"set":{"app.c":"x"},"target":{"id":"11111111-1111-1111-0000-000000000001","kind":"scene"}}}])"},
      // Only the changing part is undone: "app.b" keeps its value.
      {R"({"app.b":1,"app.n":[1]})", {"app.c", "app.z"},
       R"([{"command":"meta.patch","params":{"remove":["app.n"],"set":{"app.c":"x"},"target":{"id":"11111111-1111-1111-0000-000000000001","kind":"scene"}}}])"},
  };
  for (const auto& c : cases) {
    const auto done = h.round_trip(p, patch(scene_target(1), c.set, c.remove));
    EXPECT_EQ(inverse_text(done), c.inverse) << c.set;
    EXPECT_EQ(done.scope, std::vector<std::string>{"scene:" + id(1).str() + ":meta"});
  }
}

TEST(MetaPatchApply, APatchThatChangesNothingHasNoInverseAndLeavesTheDocument) {
  const auto p = project({with_meta(scene(id(1)), R"({"app.b":1.5})")});
  Harness h;
  const auto done = h.one(p, patch(scene_target(1), R"({"app.b":1.5})", {"app.absent"}));
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_TRUE(done->inverse.empty());
  EXPECT_TRUE(done->scope.empty());
  EXPECT_EQ(done->project->decks[0]->scenes[0], p->decks[0]->scenes[0]);  // the record is the same shared one
  EXPECT_TRUE(qor_model::apply::unchanged(patch(scene_target(1), R"({"app.b":1.5})"), done->inverse));
}

TEST(MetaPatchApply, DeckClonesStayAPrefixOfTheDeck) {
  const std::string rule = R"("why":"app.qorDeckClone keeps a deck's clones a prefix of its scenes"})";
  struct Case {
    std::uint64_t scene;
    bool set;  // else remove
    std::string result;
  } cases[] = {
      {3, true, "ok"},  // right after the two clones
      {4, true, R"(INVALID_PARAMS {"pointer":"/set",)" + rule},
      {2, true, R"(INVALID_PARAMS {"pointer":"/set",)" + rule},  // another value on a clone
      {2, false, "ok"},                                           // the last clone
      {1, false, R"(INVALID_PARAMS {"pointer":"/remove",)" + rule},
  };
  Harness h;
  for (const auto& c : cases) {
    const MetaPatch mp = c.set ? patch(scene_target(c.scene), R"({"app.qorDeckClone":"again"})")
                               : patch(scene_target(c.scene), "{}", {"app.qorDeckClone"});
    const auto done = h.one(clone_deck(), mp);
    EXPECT_EQ(outcome(done), c.result) << "scene " << c.scene << (c.set ? " set" : " remove");
    if (done) {
      auto back = h.list(done->project, done->inverse);
      ASSERT_TRUE(back) << outcome(back);
      EXPECT_TRUE(*back->project == *clone_deck());
    }
  }

  // A deck without clones: its first scene may become one; removing the key
  // from a scene that lacks it is no change at all.
  const auto plain = project({scene(id(1)), scene(id(2))});
  EXPECT_EQ(outcome(h.one(plain, patch(scene_target(1), R"({"app.qorDeckClone":true})"))), "ok");
  EXPECT_EQ(outcome(h.one(plain, patch(scene_target(2), R"({"app.qorDeckClone":true})"))),
            R"(INVALID_PARAMS {"pointer":"/set",)" + rule);
  const auto none = h.one(plain, patch(scene_target(2), "{}", {"app.qorDeckClone"}));
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_TRUE(none->inverse.empty());
}

TEST(MetaPatchApply, OneEntityHoldsAtMost4096Bytes) {
  // Five members of "app.kN" with string values: 61 bytes of frame plus the
  // value lengths.
  const auto values_for = [](std::size_t total) {
    qor_json::Object set;
    for (int i = 0; i < 5; ++i) {
      const std::size_t n = i < 4 ? 1000 : total - 61 - 4000;
      set.insert_or_assign("app.k" + std::to_string(i), qor_json::Value(std::string(n, 'v')));
    }
    EXPECT_EQ(qor_model::app_data::Meta::from_map(set).size_bytes(), total);
    return set;
  };
  Harness h;
  const auto p = project({scene(id(1))});
  EXPECT_EQ(outcome(h.one(p, MetaPatch{scene_target(1), values_for(4096), {}})), "ok");
  EXPECT_EQ(outcome(h.one(p, MetaPatch{scene_target(1), values_for(4097), {}})),
            R"(MODEL_LIMIT_EXCEEDED {"count":4097,"kind":"meta","limit":4096})");

  // A map already above the limit (built directly): a patch that leaves it
  // above fails even when it shrinks it; one that brings it under passes.
  auto big = scene(id(2));
  big.meta = qor_model::app_data::Meta::from_map(values_for(4100));  // "app.k4" holds 39 bytes
  const auto over = project({std::move(big)});
  const auto shrink_to = [&](std::size_t n) {
    return MetaPatch{scene_target(2), qor_json::Object{{"app.k4", qor_json::Value(std::string(n, 's'))}}, {}};
  };
  EXPECT_EQ(outcome(h.one(over, shrink_to(38))), R"(MODEL_LIMIT_EXCEEDED {"count":4099,"kind":"meta","limit":4096})");
  EXPECT_EQ(outcome(h.one(over, shrink_to(35))), "ok");
}

TEST(MetaPatchApply, TargetsAndTheirScopeKeys) {
  auto t = track(id(10), id(11));
  t.audio_clips.push_back(audio_clip(id(12)));
  auto s = scene(id(1));
  s.tracks.push_back(share(std::move(t)));
  const auto p = project({}, {std::move(s)});
  const std::string pid = p->id.str();
  struct Case {
    MetaTarget target;
    std::string result;  // "ok" with the scope key, or the error
  } cases[] = {
      {MetaTarget{MetaTarget::Kind::Project, std::nullopt}, "project:" + pid + ":meta"},
      {MetaTarget{MetaTarget::Kind::Project, p->id}, "project:" + pid + ":meta"},
      {MetaTarget{MetaTarget::Kind::Project, id(1)}, R"(NOT_FOUND {"id":")" + id(1).str() + R"(","kind":"project"})"},
      {MetaTarget{MetaTarget::Kind::Scene, id(1)}, "scene:" + id(1).str() + ":meta"},
      {MetaTarget{MetaTarget::Kind::Track, id(10)}, "track:" + id(10).str() + ":meta"},
      {MetaTarget{MetaTarget::Kind::AudioClip, id(12)}, "audioClip:" + id(12).str() + ":meta"},
      {MetaTarget{MetaTarget::Kind::Scene, id(10)}, R"(NOT_FOUND {"id":")" + id(10).str() + R"(","kind":"scene"})"},
      {MetaTarget{MetaTarget::Kind::Track, id(12)}, R"(NOT_FOUND {"id":")" + id(12).str() + R"(","kind":"track"})"},
      {MetaTarget{MetaTarget::Kind::AudioClip, id(11)},
       R"(NOT_FOUND {"id":")" + id(11).str() + R"(","kind":"audioClip"})"},
  };
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    for (const auto& c : cases) {
      const MetaPatch mp = patch(c.target, R"({"app.note":"hi"})");
      const auto done = h.one(p, mp);
      if (!done) {
        EXPECT_EQ(done.error().text(), c.result);
        continue;
      }
      EXPECT_EQ(done->scope, std::vector<std::string>{c.result});
      // The inverse repeats the target exactly (a project without an id stays so).
      ASSERT_EQ(done->inverse.size(), 1u);
      EXPECT_EQ(done->inverse[0].as<MetaPatch>()->target, c.target);
      h.round_trip(p, mp);
    }
  }
}

TEST(MetaPatchApply, PatchesOfOneSceneInABatchSeeEachOther) {
  const auto p = project({scene(id(1))});
  Harness h;
  const command::Batch batch{{patch(scene_target(1), R"({"app.a":1})"), patch(scene_target(1), R"({"app.a":2})")}};
  const auto done = h.round_trip(p, batch);
  // The second compares against the first's result: its inverse sets 1 back,
  // and the first's removes the key.
  EXPECT_EQ(inverse_text(done),
            R"([{"command":"meta.patch","params":{"remove":[],"set":{"app.a":1},"target":{"id":")" + id(1).str() +
                R"(","kind":"scene"}}},{"command":"meta.patch","params":{"remove":["app.a"],"set":{},"target":{"id":")" +
                id(1).str() + R"(","kind":"scene"}}}])");
}

}  // namespace apply_meta_test
