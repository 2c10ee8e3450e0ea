/*
 * Tests the bookkeeping for journal lines that could not be restored. A command is reduced to the
 * ids and parts it touches, and `Skips` compares that footprint with what earlier set-aside lines
 * lost, giving independent, dependent or cannot judge. Lost plugin captures are recorded beside
 * this without making later lines dependent. A set-aside line is written as a placeholder, and the
 * last tests pin its exact text and the refusals when it is read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/skip.hpp"

namespace skip_test {

namespace {

using namespace logtest;
using qor_model::skip::CannotJudge;
using qor_model::skip::Dependent;
using qor_model::skip::Independent;
using qor_model::skip::Key;
using qor_model::skip::Placeholder;
using qor_model::skip::Skips;

// One id in two spellings. The tests feed in the upper-case form and expect the lower-case one
// back, so a comparison that skips the canonical step fails.
const std::string U = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string UU = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

TEST(SkipIds, CanonicalIdsAndKeys) {
  // Text in uuid form is lowered, and other text is returned as it stands: "Track-1" keeps its
  // capital.
  EXPECT_EQ(qor_model::skip::canonical_id(UU), U);
  EXPECT_EQ(qor_model::skip::canonical_id("Track-1"), "Track-1");
  EXPECT_EQ(qor_model::skip::canonical_id("loop-a"), "loop-a");
  EXPECT_EQ(qor_model::skip::id(id(3)), id(3).str());

  struct Case {
    std::string entry;
    std::optional<Key> key;
  };
  // The kind ends at the first colon. A third part is split off only after an id in uuid form and
  // only when it is not empty, so "track:x:y" has the id "x:y", and a trailing colon stays with
  // the id. No colon, an empty kind or an empty id gives no key.
  const Case cases[] = {
      {"slot:" + UU + ":stateRef", Key{"slot", U, "stateRef"}},
      {"track:" + U, Key{"track", U, std::nullopt}},
      {"track:x:y", Key{"track", "x:y", std::nullopt}},
      {"track:" + U + ":", Key{"track", U + ":", std::nullopt}},
      {"deck:loop-a:vcaDb", Key{"deck", "loop-a:vcaDb", std::nullopt}},
      {"arrangement:Arr-1", Key{"arrangement", "Arr-1", std::nullopt}},
      {"track:", std::nullopt},
      {":x", std::nullopt},
      {"track", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Key::parse(c.entry), c.key);
  }
}

// A document with one track (holding a slot and an audio clip) in one scene.
struct Doc {
  qor_model::types::Project p;
  // The numbers are kept distinct so that a footprint shows which record it came from. Track 1
  // holds slot 3, audio clip 4 and note clip 5; track 2 holds just its own clip, id 7.
  qor_model::uuid::Uuid track = id(1), other = id(2), slot = id(3), clip = id(4), midi = id(5), scene = id(6);
  Doc() {
    auto slot_rec = std::make_shared<qor_model::types::Slot>();
    slot_rec->id = slot;
    auto ac = std::make_shared<qor_model::types::AudioClip>(qor_model::types::AudioClip{
        clip, *qor_model::types::BlobRef::parse("audio/" + std::string(64, 'a') + ".wav", "audio")});
    auto t = std::make_shared<qor_model::types::Track>();
    t->id = track;
    t->chain = {slot_rec};
    t->audio_clips = {ac};
    auto c = std::make_shared<qor_model::types::Clip>();
    c->id = midi;
    t->clip = c;
    auto t2 = std::make_shared<qor_model::types::Track>();
    t2->id = other;
    t2->clip = std::make_shared<qor_model::types::Clip>(qor_model::types::Clip{id(7), {}});
    auto s = std::make_shared<qor_model::types::Scene>();
    s->id = scene;
    s->tracks = {t, t2};
    // The first deck keeps the default id, which reads as loop-a, so only the second one needs to
    // be set.
    auto d0 = std::make_shared<qor_model::types::Deck>();
    d0->scenes = {s};
    auto d1 = std::make_shared<qor_model::types::Deck>();
    d1->id.value = qor_model::types::DeckId::LoopB;
    p.decks = {d0, d1};
    p.id = id(99);
  }
};

TEST(SkipFootprint, WhatCommandsTouch) {
  Doc d;
  using namespace qor_model::command;
  using FP = std::optional<qor_model::skip::Footprint>;
  // A footprint has two halves: ids touched as a whole, then pairs of an id and one named part of
  // it. No footprint means that the reach of the command cannot be told, which differs from an
  // empty footprint such as the one for the tempo.
  auto fp = [&](Command c) { return qor_model::skip::footprint(c, d.p); };
  const std::string t = d.track.str();
  EXPECT_EQ(fp(pan(1)), (FP{{{t}, {}}}));
  EXPECT_EQ(fp(Command(MixSetLevel{qor_model::types::DeckId{}, 0})), (FP{{{"loop-a"}, {}}}));
  EXPECT_EQ(fp(tempo(100)), (FP{{{}, {}}}));
  // An edit inside a track also names the track, found through the document, so it counts as
  // touching the track if that was lost.
  EXPECT_EQ(fp(Command(SlotSetEnabled{d.slot, false})), (FP{{{d.slot.str(), t}, {}}}));
  EXPECT_EQ(fp(set_state(77, std::nullopt)), (FP{{{id(77).str()}, {{id(77).str(), "stateRef"}}}}))
      << "an unknown owner is left out";
  EXPECT_EQ(fp(Command(ClipEditNotes{d.midi, {}, {}})), (FP{{{d.midi.str(), t}, {}}}));
  // Removing an audio clip touches the clip itself but just the clip list of its track, not the
  // whole track. This lets the judge give a separate reason for a shared list.
  EXPECT_EQ(fp(Command(AudioClipRemove{d.clip})), (FP{{{d.clip.str()}, {{t, "audioClips"}}}}));
  EXPECT_EQ(fp(Command(MetaPatch{})), (FP{{{d.p.id.str()}, {}}}));
  EXPECT_EQ(fp(Command(TrackRemove{d.track})), FP{});
  Batch b;
  b.intents = {pan(1), Command(TrackRename{d.other, "x"})};
  // A batch has the union of its members' footprints. One member without a footprint, here the
  // slot removal added next, leaves the whole batch without one.
  EXPECT_EQ(fp(Command(b)), (FP{{{t, d.other.str()}, {}}}));
  b.intents.push_back(Command(SlotRemove{d.slot}));
  EXPECT_EQ(fp(Command(b)), FP{});
}

TEST(SkipJudge, LaterLinesAgainstSetAsideOnes) {
  Doc d;
  using namespace qor_model::command;
  Skips s;
  EXPECT_EQ(s.judge(pan(1), d.p), qor_model::skip::Judgement(Independent{})) << "nothing set aside";
  // A line with an empty scope that creates nothing cannot be set aside.
  EXPECT_FALSE(s.root(2, 0, "x", {}, {}));
  EXPECT_EQ(s.count, 0u);

  ASSERT_TRUE(s.root(3, 10, "audio/x", {"track:" + d.track.str()}, {}));
  EXPECT_EQ(s.judge(pan(1), d.p), qor_model::skip::Judgement(Dependent{{3}, "edits a track that was not restored"}));
  EXPECT_EQ(s.judge(pan(2), d.p), qor_model::skip::Judgement(Independent{}));
  // Removing a track has no footprint, so it cannot be judged once something is set aside, even
  // though this track was not lost.
  EXPECT_EQ(s.judge(Command(TrackRemove{d.other}), d.p), qor_model::skip::Judgement(CannotJudge{}));

  // A set-aside insert names what it created, in canonical form.
  Skips c;
  ASSERT_TRUE(c.root(4, 0, "audio/y", {}, {UU}));
  EXPECT_EQ(c.records[0].orphan_ids, std::vector<std::string>{U});
  EXPECT_EQ(c.lost_ids.at(U), (std::pair<std::string, std::uint64_t>{"", 4}));

  // Parts of entities: a shared clip list, unless the clip itself was named.
  Skips k;
  // The scope names one part of the track, its clip list. Removing a clip from that list is
  // dependent for this reason although the clip itself is not lost.
  k.dependent(5, 0, {"track:" + d.track.str() + ":audioClips"}, {1}, "edits a track that was not restored");
  EXPECT_EQ(k.judge(Command(AudioClipRemove{d.clip}), d.p),
            qor_model::skip::Judgement(Dependent{{5}, "shares the track's clip list"}));
  // Now the clip itself is lost as well. The answer names both lines, 5 and 6, and the reason
  // about the clip takes the place of the one about the list.
  k.dependent(6, 0, {"audioClip:" + d.clip.str()}, {1}, "x");
  EXPECT_EQ(k.judge(Command(AudioClipRemove{d.clip}), d.p),
            qor_model::skip::Judgement(Dependent{{5, 6}, "edits a clip that was not restored"}));
  EXPECT_EQ(k.records[1].orphan_ids, std::vector<std::string>{d.clip.str()});
}

TEST(SkipJudge, UndoTargetsAndLostCaptures) {
  Skips s;
  ASSERT_TRUE(s.root(3, 0, "r", {"scene:" + U}, {}));
  // Targets are judged as a group: all of them set aside makes the undo dependent, and none of
  // them, or no targets, makes it independent. With 4 and 3 one half was restored and the other
  // was not, so no answer is possible.
  EXPECT_EQ(s.judge_targets({3}), qor_model::skip::Judgement(Dependent{{3}, "undoes or redoes a line that was not restored"}));
  EXPECT_EQ(s.judge_targets({4, 3}), qor_model::skip::Judgement(CannotJudge{}));
  EXPECT_EQ(s.judge_targets({4}), qor_model::skip::Judgement(Independent{}));
  EXPECT_EQ(s.judge_targets({}), qor_model::skip::Judgement(Independent{}));

  // A lost capture is remembered by slot but never makes later lines dependent.
  Skips c;
  // The loss gets a record but does not raise the count, and so the count must not be used as the
  // number of records.
  c.capture_lost(7, 0, "plugin-state/x", {U});
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.records[0].why, qor_model::skip::kLostCapture);
  Doc d;
  EXPECT_EQ(c.judge(pan(1), d.p), qor_model::skip::Judgement(Independent{}));
  // `lost_id` takes a pointer to a JSON value and answers false for null and for a value that is
  // not text, so callers can pass the result of a member lookup directly.
  const qor_json::Value not_text = qor_json::Value::array();
  EXPECT_FALSE(c.lost_id(&not_text));
  EXPECT_FALSE(c.lost_id(nullptr));
  qor_json::Value upper(UU);
  EXPECT_TRUE(c.lost_id(&upper));

  // Only the state of the lost slot is affected: another slot, another part of the same slot and
  // another kind with the same id all stay normal.
  EXPECT_FALSE(qor_model::skip::lost_normal(c, "slot:" + UU + ":stateRef"));
  EXPECT_TRUE(qor_model::skip::lost_normal(c, "slot:" + id(1).str() + ":stateRef"));
  EXPECT_TRUE(qor_model::skip::lost_normal(c, "slot:" + U + ":enabled"));
  EXPECT_TRUE(qor_model::skip::lost_normal(c, "track:" + U));

  auto v = json(R"([
    {"command":"plugin.foldStateRef","params":{"slotId":")" + UU + R"(","stateRef":"plugin-state/a.bin"}},
    {"command":"plugin.foldStateRef","params":{"slotId":"other","stateRef":"keep"}},
    {"command":"slot.insert","params":{"slot":{"id":")" + U + R"(","stateRef":"s"},"x":{"slotId":")" + U + R"(","stateRef":"t"}}}
  ])");
  // Works in place, in two ways. A fold command for the lost slot is taken out of the array, while
  // the one for "other" stays. Inside the insert the `stateRef` becomes null wherever the object
  // beside it names the slot, whether under "id" or under "slotId".
  c.blank(v);
  EXPECT_EQ(qor_json::compact(v),
            R"([{"command":"plugin.foldStateRef","params":{"slotId":"other","stateRef":"keep"}},)"
            R"({"command":"slot.insert","params":{"slot":{"id":")" + U + R"(","stateRef":null},)"
            R"("x":{"slotId":")" + U + R"(","stateRef":null}}}])");
}

TEST(SkipPlaceholder, LineRoundTripAndForms) {
  // In order: the lines it depends on, the orphan ids, the reason, the optional ref, then 5 and
  // 99, which come out as "seq" and "at" in the text below.
  qor_model::skip::Skipped r{{2, 1}, {U}, "edits a track that was not restored", std::nullopt, 5, 99};
  // Runs the four combinations of set and unset for the two optional texts, as both have to
  // survive as null or as a string. `saved` is passed apart from the record, which has no such
  // field.
  for (auto saved : {std::optional<std::string>(), std::optional<std::string>("gen-3")}) {
    for (auto ref : {std::optional<std::string>(), std::optional<std::string>("audio/x.wav")}) {
      auto rec = r;
      rec.ref = ref;
      const auto p = Placeholder::of(rec, saved);
      EXPECT_EQ(p.reason, "BLOB_MISSING");
      const auto line = p.line();
      EXPECT_TRUE(Placeholder::is_line(line));
      auto back = Placeholder::decode(line);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, p);
    }
  }
  const auto p = Placeholder::of(r);
  // The whole text is pinned because `decode` refuses lines that differ in keys. Actor, command,
  // inverse and scope are constant for a placeholder.
  EXPECT_EQ(qor_json::compact(p.line()),
            R"({"actor":"core:open","at":99,"command":"intent.skipped","inverse":[],"params":{"dependsOn":[2,1],)"
            R"("orphanIds":[")" + U + R"("],"reason":"BLOB_MISSING","ref":null,"saved":null,)"
            R"("why":"edits a track that was not restored"},"scope":[],"seq":5})");
  // The log form leaves out "at", "inverse" and "scope" and adds "undo", so it cannot be read back
  // as a line.
  EXPECT_EQ(qor_json::compact(p.log_value()),
            R"({"actor":"core:open","command":"intent.skipped","params":{"dependsOn":[2,1],)"
            R"("orphanIds":[")" + U + R"("],"reason":"BLOB_MISSING","ref":null,"saved":null,)"
            R"("why":"edits a track that was not restored"},"seq":5,"undo":false})");
  // The test needs an object whose command is exactly this text; an array holding the word, in
  // place of the command or of the whole line, does not count.
  EXPECT_FALSE(Placeholder::is_line(json(R"({"command":"intent.undo"})")));
  EXPECT_FALSE(Placeholder::is_line(json(R"({"command":["intent.skipped"]})")));
  EXPECT_FALSE(Placeholder::is_line(json(R"(["intent.skipped"])")));
}

TEST(SkipPlaceholder, DecodeRefusals) {
  // `rest` is pasted in before the closing brace, so it has to bring its own leading comma.
  auto line = [](std::string_view params, std::uint64_t seq = 3, std::string_view rest = "") {
    return fmt::format(R"({{"actor":"core:open","at":1,"command":"intent.skipped","inverse":[],"params":{},"scope":[],"seq":{}{}}})",
                       params, seq, rest);
  };
  // The arguments to the formatter are in the order of the text, reason before extra, while the
  // parameters put `extra` first because more cases use it.
  auto params = [](std::string_view deps, std::string_view extra = "", std::string_view reason = "BLOB_MISSING") {
    return fmt::format(R"({{"dependsOn":{},"orphanIds":[],"reason":"{}","ref":null,"saved":null,"why":"w"{}}})", deps,
                       reason, extra);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string pointer, why;
  };
  // Dependencies have to lie before the line: with seq 3 the range is [1, 2], so 3 and 4 are
  // refused with the index of the bad entry. The replace calls count on the text from `line`: the
  // actor's value starts at byte 10 and is 9 bytes long. Inverse and scope share one check, which
  // is why a filled scope is also reported at "/inverse".
  const Case cases[] = {
      {"not an object", "3", "", "expected an object"},
      {"seq 0", line(params("[]"), 0), "/seq", "0 is outside [1, 18446744073709551615]"},
      {"other actor", line(params("[]")).replace(10, 9, "core:xxxx"), "/actor", "a placeholder is core:open's intent.skipped"},
      {"inverse not empty", line(params("[]")).replace(line(params("[]")).find("\"inverse\":[]"), 12, R"("inverse":[1])"),
       "/inverse", "a placeholder has no inverse and no scope"},
      {"scope not empty", line(params("[]")).replace(line(params("[]")).find("\"scope\":[]"), 10, R"("scope":["x"])"),
       "/inverse", "a placeholder has no inverse and no scope"},
      {"depends on itself", line(params("[3]")), "/params/dependsOn/0", "3 is outside [1, 2]"},
      {"depends on a later line", line(params("[1,4]")), "/params/dependsOn/1", "4 is outside [1, 2]"},
      {"depends on zero", line(params("[0]")), "/params/dependsOn/0", "0 is outside [1, 2]"},
      {"other reason", line(params("[]", "", "GONE")), "/params/reason", "the one reason is BLOB_MISSING"},
      {"orphan not a string",
       line(R"({"dependsOn":[],"orphanIds":[1],"reason":"BLOB_MISSING","ref":null,"saved":null,"why":"w"})"),
       "/params/orphanIds/0", "expected a string"},
      {"ref a number", line(R"({"dependsOn":[],"orphanIds":[],"reason":"BLOB_MISSING","ref":1,"saved":null,"why":"w"})"),
       "/params/ref", "expected a string or null"},
      {"params missing saved", line(R"({"dependsOn":[],"orphanIds":[],"reason":"BLOB_MISSING","ref":null,"why":"w"})"),
       "/params/saved", "missing field"},
      {"unknown params key", line(params("[]", R"(,"x":1)")), "/params/x", "unknown field"},
      {"unknown line key", line(params("[]"), 3, R"(,"group":"g")"), "/group", "unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Placeholder::decode(json(c.text));
    ASSERT_FALSE(r);
    // The cast gives null when the error is of another kind, so it is asserted before the fields
    // are read, and the message then shows what came instead.
    const auto* p = r.error().as<qor_model::error::InvalidParams>();
    ASSERT_NE(p, nullptr) << r.error().text();
    EXPECT_EQ(p->pointer, c.pointer);
    EXPECT_EQ(p->why, c.why);
  }
  // On the first two lines a dependency on seq 1 is accepted (the bound is at least 1).
  EXPECT_TRUE(Placeholder::decode(json(line(params("[1]"), 1))));
  // With seq 3 this takes both ends of the range [1, 2].
  EXPECT_TRUE(Placeholder::decode(json(line(params("[1,2]"), 3))));
}

}  // namespace

}  // namespace skip_test
