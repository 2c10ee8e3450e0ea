/*
 * Decodes commands from JSON text and checks what can be asked of them without applying them:
 * which blob paths they hold, which floor they need, what a journal can read from them and when
 * two are equal. The small string builders wrap the fixture's records into command params,
 * `member` and `batch` nest those into an intent batch, and `must` turns the text into a
 * `Command`. Most tests ask the same question of a lone command and of a batch, since a batch has
 * to answer for its members. The id constants are shared by the builders and the expected values,
 * so changing one moves both sides.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace command_query_test {

using namespace cmdtest;
using qor_model::command::Command;
namespace qlog = qor_model::journal;

namespace {

// `T` and `S` equal the ids that `track(0xf1, ...)` and `scene(0xa1, ...)` write, so params naming
// them point at those same records. `L` sorts before `L2`, which the capture order check below
// relies on.
const std::string T = id(0xf1), S = id(0xa1), L = id(0xe1), L2 = id(0xe2);

// `blob_refs` adds to the caller's set, so each call starts from an empty one to see this
// command's paths alone. Being a set, the result says nothing about order or how often a path was
// named.
std::set<std::string> refs(const Command& c) {
  std::set<std::string> out;
  c.blob_refs(out);
  return out;
}

// `params` is spliced in as raw JSON, so it must already be a complete value; nothing is quoted or
// escaped here.
std::string member(std::string_view name, std::string_view params) {
  return fmt::format(R"({{"command":"{}","params":{}}})", name, params);
}
// Members are joined in the order given, with a comma before each one but the first. An empty list
// gives `{"intents":[]}`.
std::string batch(std::initializer_list<std::string> members) {
  std::string s = R"({"intents":[)";
  bool first = true;
  for (const auto& m : members) {
    s += (first ? "" : ",") + m;
    first = false;
  }
  return s + "]}";
}

// The clip's id and the track's clipId are both 0xc1, so the two records agree. `extra` replaces
// the default rather than adding to it, so callers that still want `audioClips` write it out
// themselves.
std::string track_insert(std::string_view extra = R"("audioClips":[])") {
  return fmt::format(R"({{"sceneId":"{}","index":0,"clip":{},"track":{}}})", S, clip(0xc1), track(0xf1, 0xc1, extra));
}
std::string slot_insert(const std::string& slot) {
  return fmt::format(R"({{"owner":"{}","index":0,"slot":{}}})", T, slot);
}
// `ref` goes in unquoted: pass `null` for no state, or the result of `psr`, which brings its own
// quotes.
std::string state(const std::string& slot, std::string_view ref) {
  return fmt::format(R"({{"slotId":"{}","stateRef":{}}})", slot, ref);
}
// The quotes are part of the result, so it fits as a JSON value but not in an expected set, where
// paths stand bare.
std::string psr(const std::string& sha) { return "\"plugin-state/" + sha + ".bin\""; }

TEST(CommandBlobRefs, ByCommandKind) {
  // Expected paths as the set holds them. The same hash under two directories makes two entries:
  // `sA` and `aA` share `kShaA` and still count separately.
  const std::string sA = "plugin-state/" + kShaA + ".bin", aA = "audio/" + kShaA + ".wav", aB = "audio/" + kShaB + ".wav";
  const std::string builtin = fmt::format(
      R"({{"type":"tracktion","id":"{}","enabled":true,"builtin":"reverb","params":[0.25,0.5,0.5,0.5,1,0],"settings":{{}}}})", L);
  struct Case {
    const char* what;
    std::string name, params;
    std::set<std::string> expected;
  };
  // The full track row draws one path from each source: the external slot's state, the sampler
  // zone, the audio clip, the data ref and the data's own blob list. Its extra names `chain` again
  // after the empty one `track()` writes, and `sA` and `aB` come from that second one, so the row
  // depends on the later duplicate being kept.
  const std::vector<Case> cases = {
      {"bare track", "track.insert", track_insert(), {}},
      {"track with slots, clips and data", "track.insert",
       track_insert(fmt::format(
           R"("chain":[{{"type":"sampler","id":"{}","enabled":true,"zones":[{}]}},{}],"audioClips":[{}],"data":{{"com.x/k":{{"ref":"data/{}.json","blobs":["audio/{}.wav"],"ids":[],"undo":false}}}})",
           L2, zone(0, 127, kShaB), external(0xe1, psr(kShaA)), audio_clip(0xaa), kShaC, kShaC)),
       {sA, aB, aA, "data/" + kShaC + ".json", "audio/" + kShaC + ".wav"}},
      {"built-in effect slot", "slot.insert", slot_insert(builtin), {}},
      {"external slot without state", "slot.insert", slot_insert(external(0xe1)), {}},
      {"batch: a state and an audio clip", "intent.batch",
       batch({member("slot.insert", slot_insert(external(0xe1, psr(kShaA)))),
              member("audioClip.insert", fmt::format(R"({{"trackId":"{}","index":0,"clip":{}}})", T, audio_clip(0xaa)))}),
       {sA, aA}},
      {"one path twice is held once", "intent.batch",
       batch({member("plugin.setStateRef", state(L, psr(kShaA))), member("plugin.setStateRef", state(L2, psr(kShaA)))}),
       {sA}},
      {"state set to none", "plugin.setStateRef", state(L, "null"), {}},
      {"fold", "plugin.foldStateRef", state(L, psr(kShaA)), {sA}},
      {"zones", "sampler.setZones", fmt::format(R"({{"slotId":"{}","zones":[{},{}]}})", L, zone(0, 1), zone(2, 3, kShaB)), {aA, aB}},
      {"bus chain", "bus.insert", fmt::format(R"({{"sceneId":"{}","index":0,"bus":{}}})", S, bus(0xd1, "[" + external(0xe1, psr(kShaA)) + "]")), {sA}},
      {"arrangement journals", "arrangement.insert",
       fmt::format(R"({{"arrangementId":"a","doc":"intent-data/{}.json","log":"intent-data/{}.jsonl"}})", kShaA, kShaB),
       {"intent-data/" + kShaA + ".json", "intent-data/" + kShaB + ".jsonl"}},
      {"data delete", "entity.setData", R"({"target":{"kind":"project"},"key":"com.x/k","ref":null,"blobs":[],"ids":[],"undo":false})", {}},
      {"data set", "entity.setData",
       fmt::format(R"({{"target":{{"kind":"project"}},"key":"com.x/k","ref":"data/{}.json","blobs":["audio/{}.wav"],"ids":[],"undo":false}})", kShaC, kShaB),
       {"data/" + kShaC + ".json", aB}},
      {"removals add nothing", "slot.remove", fmt::format(R"({{"slotId":"{}"}})", L), {}},
  };
  // `must` reports a failed decode without stopping and hands back a tempo command, so one bad row
  // doesn't keep later rows from running.
  for (const auto& c : cases) EXPECT_EQ(refs(must(c.name, c.params)), c.expected) << c.what;
}

TEST(CommandBlobRefs, SceneInsertCollectsBusesTracksAndSceneData) {
  const std::string tracks = "[" + track(0xf1, 0xc1, R"("audioClips":[)" + audio_clip(0xaa) + "]") + "]";
  const std::string buses = "[" + bus(0xd1, "[" + external(0xe1, psr(kShaB)) + "]") + "]";
  std::string sc = scene(0xa1, tracks, buses);
  // Drops the scene's closing brace so that a `data` member can be appended; the text added next
  // ends with three braces, for the entry, the map and the scene.
  sc.pop_back();
  sc += fmt::format(R"(,"data":{{"com.x/k":{{"ref":"data/{}.json","blobs":[],"ids":[],"undo":false}}}}}})", kShaC);
  const Command c = must("scene.insert", fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[{}],"scene":{}}})", clip(0xc1), sc));
  // Each source uses its own hash (track audio a, bus state b, scene data c), so a missing path
  // shows which part wasn't visited.
  EXPECT_EQ(refs(c), (std::set<std::string>{"audio/" + kShaA + ".wav", "data/" + kShaC + ".json",
                                            "plugin-state/" + kShaB + ".bin"}));
}

TEST(CommandFloors, DormancyAndGroups) {
  using qor_model::command::lazy_floor;
  const std::string dormant = R"("audioClips":[],"dormant":true)";
  const std::string grouped = R"("audioClips":[],"altGroupId":"g","altOrder":0)";
  const std::string both = R"("audioClips":[],"dormant":true,"altGroupId":"g","altOrder":0)";
  struct Case {
    const char* what;
    std::string name, params;
    std::uint32_t floor;
    bool dormant, group;
  };
  // A batch takes the highest floor among its members: dormant (14) with grouped (15) gives 15,
  // not a sum. For `track.setDormant` and `track.setAltGroup` the command itself sets the floor,
  // even when it writes false or null.
  const std::vector<Case> cases = {
      {"plain track", "track.insert", track_insert(), 0, false, false},
      {"dormant track", "track.insert", track_insert(dormant), 14, true, false},
      {"grouped track", "track.insert", track_insert(grouped), 15, false, true},
      {"waking a track still needs dormancy", "track.setDormant", fmt::format(R"({{"trackId":"{}","dormant":false}})", T), 14, true, false},
      {"clearing a group still needs groups", "track.setAltGroup",
       fmt::format(R"({{"trackId":"{}","altGroupId":null,"altOrder":null}})", T), 15, false, true},
      {"batch: dormant and grouped insert", "intent.batch", batch({member("track.insert", track_insert(both))}), 15, true, true},
      {"batch: dormant only", "intent.batch",
       batch({member("mix.setMute", fmt::format(R"({{"strip":"{}","muted":true}})", T)), member("track.insert", track_insert(dormant))}),
       14, true, false},
      {"scene with a dormant track", "scene.insert",
       fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[{}],"scene":{}}})", clip(0xc1), scene(0xa1, "[" + track(0xf1, 0xc1, dormant) + "]")),
       14, true, false},
      {"scene with a grouped track", "scene.insert",
       fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[{}],"scene":{}}})", clip(0xc1), scene(0xa1, "[" + track(0xf1, 0xc1, grouped) + "]")),
       15, false, true},
      {"other commands", "mix.setLevel", R"({"strip":"loop-a","levelDb":0})", 0, false, false},
  };
  // The floor alone can't tell the cases apart: a grouped track and one both grouped and dormant
  // give 15, so the two flags are checked separately.
  for (const auto& c : cases) {
    const Command cmd = must(c.name, c.params);
    EXPECT_EQ(lazy_floor(cmd), c.floor) << c.what;
    EXPECT_EQ(qor_model::command::uses_dormant(cmd), c.dormant) << c.what;
    EXPECT_EQ(qor_model::command::uses_alt_group(cmd), c.group) << c.what;
  }
}

TEST(CommandPredicates, CapturePriorsAndMembers) {
  const auto sA = qor_model::types::BlobRef::parse("plugin-state/" + kShaA + ".bin", "plugin-state");
  const auto sB = qor_model::types::BlobRef::parse("plugin-state/" + kShaB + ".bin", "plugin-state");
  const auto uL = *qor_model::uuid::Uuid::parse(L), uL2 = *qor_model::uuid::Uuid::parse(L2);

  // Traced in order: L gets A, the mute adds nothing, the batch gives L2 none and L B, and the
  // fold is passed over. That leaves L with B and L2 with none.
  const std::vector<Command> inverse = {
      must("plugin.setStateRef", state(L, psr(kShaA))),
      must("mix.setMute", fmt::format(R"({{"strip":"{}","muted":true}})", T)),
      must("intent.batch", batch({member("plugin.setStateRef", state(L2, "null")), member("plugin.setStateRef", state(L, psr(kShaB)))})),
      must("plugin.foldStateRef", state(L2, psr(kShaA))),  // a fold is not a set
  };
  const auto priors = qlog::capture_priors(inverse);
  // Stops the test here on a wrong count, since `at` throws for a missing key.
  ASSERT_EQ(priors.size(), 2u);
  EXPECT_EQ(priors.at(uL), sB) << "a later pair wins";
  // The key is present with an empty value, meaning "had no state", which differs from having no
  // entry. Had the fold counted, this would be A while the size stayed 2.
  EXPECT_EQ(priors.at(uL2), std::nullopt);

  using Pairs = std::vector<std::pair<qor_model::uuid::Uuid, qlog::StateRef>>;
  // Two levels of empty: a pair holding nullopt sets the state to none, while a nullopt result
  // means the command is no capture at all.
  EXPECT_EQ(qlog::capture_members(must("plugin.setStateRef", state(L, "null"))), (Pairs{{uL, std::nullopt}}));
  // The batch names L2 before L, against their sort order, so this shows that pairs follow member
  // order.
  EXPECT_EQ(qlog::capture_members(must("intent.batch", batch({member("plugin.setStateRef", state(L2, psr(kShaA))),
                                                             member("plugin.setStateRef", state(L, psr(kShaB)))}))),
            (Pairs{{uL2, sA}, {uL, sB}}));
  // One member of another kind voids the whole answer; the valid pair before it isn't returned
  // alone.
  EXPECT_EQ(qlog::capture_members(must("intent.batch", batch({member("plugin.setStateRef", state(L2, psr(kShaA))),
                                                             member("slot.remove", fmt::format(R"({{"slotId":"{}"}})", L))}))),
            std::nullopt);
  EXPECT_EQ(qlog::capture_members(must("plugin.foldStateRef", state(L, "null"))), std::nullopt);
  // An empty batch is never decoded, but one built in code is no capture either.
  EXPECT_EQ(qlog::capture_members(Command(qor_model::command::Batch{})), std::nullopt);
}

TEST(CommandPredicates, EntityAndArrangementInserts) {
  const Command ti = must("track.insert", track_insert());
  const Command si = must("scene.insert", fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[],"scene":{}}})", scene(0xa1)));
  const Command ai = must("arrangement.insert", fmt::format(R"({{"arrangementId":"a","doc":"intent-data/{}.json"}})", kShaA));
  const Command mute = must("mix.setMute", fmt::format(R"({{"strip":"{}","muted":true}})", T));
  // The scene insert sits second, so the predicate has to look past the first member. `to_value`
  // already yields the command-and-params object that `member` builds by hand.
  const Command b_scene = must("intent.batch", batch({member("mix.setMute", canon(mute.params())), canon(si.to_value())}));
  const Command b_plain = must("intent.batch", batch({canon(mute.to_value())}));
  // Arrangement inserts are never batch members when decoded; a built batch may hold one.
  const Command b_arr(qor_model::command::Batch{{mute, ai}});

  EXPECT_TRUE(qlog::has_entity_insert(ti));
  EXPECT_TRUE(qlog::has_entity_insert(si));
  EXPECT_TRUE(qlog::has_entity_insert(b_scene));
  EXPECT_FALSE(qlog::has_entity_insert(b_plain));
  EXPECT_FALSE(qlog::has_entity_insert(ai));
  EXPECT_TRUE(qlog::has_arrangement_insert(ai));
  EXPECT_TRUE(qlog::has_arrangement_insert(b_arr));
  EXPECT_FALSE(qlog::has_arrangement_insert(b_scene));
  EXPECT_FALSE(qlog::has_arrangement_insert(must("arrangement.remove", R"({"arrangementId":"a"})")));
}

TEST(CommandEquality, StructuralNotByIdentity) {
  const std::string lvl = fmt::format(R"({{"strip":"{}","levelDb":-3}})", T);
  EXPECT_EQ(must("mix.setLevel", lvl), must("mix.setLevel", lvl));
  EXPECT_NE(must("mix.setLevel", lvl), must("mix.setLevel", fmt::format(R"({{"strip":"{}","levelDb":-3.5}})", T)));
  // The same numbers written as an integer and as a fraction are one value.
  EXPECT_EQ(must("mix.setLevel", lvl), must("mix.setLevel", fmt::format(R"({{"strip":"{}","levelDb":-3.0}})", T)));
  EXPECT_NE(must("mix.setMute", fmt::format(R"({{"strip":"{}","muted":true}})", T)),
            must("mix.setSolo", fmt::format(R"({{"strip":"{}","soloed":true}})", T)));

  // Two decodes hold the same contents in different shared records.
  const Command a = must("track.insert", track_insert(R"("audioClips":[)" + audio_clip(0xaa) + "]"));
  const Command b = must("track.insert", track_insert(R"("audioClips":[)" + audio_clip(0xaa) + "]"));
  // Confirms that the two decodes hold separate records; if they shared one, the equality below
  // could pass by identity alone.
  ASSERT_NE(a.as<qor_model::command::TrackInsert>()->track, b.as<qor_model::command::TrackInsert>()->track);
  EXPECT_EQ(a, b);
  // Only the id of a nested audio clip differs, so the comparison has to reach inside the record.
  EXPECT_NE(a, must("track.insert", track_insert(R"("audioClips":[)" + audio_clip(0xab) + "]")));

  // A copy shares the records it carries.
  const Command copy = a;
  EXPECT_EQ(copy.as<qor_model::command::TrackInsert>()->track, a.as<qor_model::command::TrackInsert>()->track);

  const std::string m1 = member("track.remove", fmt::format(R"({{"trackId":"{}"}})", T));
  const std::string m2 = member("scene.remove", fmt::format(R"({{"sceneId":"{}"}})", S));
  EXPECT_EQ(must("intent.batch", batch({m1, m2})), must("intent.batch", batch({m1, m2})));
  EXPECT_NE(must("intent.batch", batch({m1, m2})), must("intent.batch", batch({m2, m1}))) << "members keep their order";

  const std::string p1 = fmt::format(R"({{"target":{{"kind":"track","id":"{}"}},"set":{{"app.a":1}},"remove":[]}})", T);
  // Reuses `T` as a scene id on purpose, leaving the kind as the sole difference from `p1`.
  const std::string p2 = fmt::format(R"({{"target":{{"kind":"scene","id":"{}"}},"set":{{"app.a":1}},"remove":[]}})", T);
  EXPECT_EQ(must("meta.patch", p1), must("meta.patch", p1));
  EXPECT_NE(must("meta.patch", p1), must("meta.patch", p2)) << "same id, other kind of target";
  EXPECT_EQ(must("meta.patch", p1),
            must("meta.patch", fmt::format(R"({{"target":{{"kind":"track","id":"{}"}},"set":{{"app.a":1.0}},"remove":[]}})", T)));

  // Settings are held as given: numbers compare by value, whatever their written form.
  auto params = [&](std::string_view settings) {
    return fmt::format(R"({{"slotId":"{}","params":{{"settings":{}}}}})", L, settings);
  };
  EXPECT_EQ(must("slot.setParams", params(R"({"a":1,"b":0})")), must("slot.setParams", params(R"({"a":1.0,"b":-0.0})")));
  EXPECT_NE(must("slot.setParams", params(R"({"a":1})")), must("slot.setParams", params(R"({"a":1.5})")));
  EXPECT_NE(must("slot.setParams", params(R"({"a":1})")), must("slot.setParams", params(R"({"a":true})")));
  EXPECT_NE(must("slot.setParams", params(R"({"a":1})")), must("slot.setParams", params(R"({"b":1})")));

  EXPECT_TRUE(qor_model::command::same_json(Value::i64(5), Value::u64(5)));
  // -1 converted to unsigned 64-bit is exactly 18446744073709551615, so a plain mixed-sign
  // comparison would call these equal; the sign has to be considered first.
  EXPECT_FALSE(qor_model::command::same_json(Value::i64(-1), Value::u64(18446744073709551615u)));
  EXPECT_TRUE(qor_model::command::same_json(json(R"([1e2,{"a":-0.0}])"), json(R"([100,{"a":0}])")));
  // The second object has everything the first has plus `b`, so checking only the first one's keys
  // would wrongly match.
  EXPECT_FALSE(qor_model::command::same_json(json(R"({"a":1})"), json(R"({"a":1,"b":1})")));
}

}  // namespace

}  // namespace command_query_test
