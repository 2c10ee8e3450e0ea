/*
 * Checks that a command decoded from submitted JSON can be written out and decoded again with
 * nothing changed, and pins the exact text of selected written forms. Input comes from inline JSON
 * strings and from a sample project on disk, whose tracks and clips are assembled into large
 * insert intents. A single table of intents feeds the round-trip test, which also compares the
 * table with the number of commands. The remaining tests look at what a round trip alone cannot
 * prove: member order, dropped duplicates, explicit nulls, negative zero and the order of clips.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "command_fixture.hpp"

namespace command_encode_test {

using namespace cmdtest;
using qor_model::command::Command;

namespace {

// Reads a file below the test data directory as raw bytes. A file that can't be opened records a
// failure but does not stop the caller, which then gets an empty string, so look for the path in
// the first failure before studying any later JSON error.
std::string file(const std::string& rel) {
  std::ifstream f(std::string(QOR_TEST_DATA_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(f) << rel;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The first scene of the sample project (buses, every slot kind, audio clips,
// a dormant grouped track with a volume lane, chords, key and kind) as a
// "scene.insert" with the clips its tracks name.
std::string rich_scene_insert() {
  // The lookups below are dereferenced unchecked, so the sample project must keep at least one
  // deck holding one scene with tracks. `scene` refers into `project`, which therefore has to stay
  // alive until the result is built.
  const Value project = json(file("project/valid.json"));
  const Value& scene = project.find("decks")->as_array()[0].find("scenes")->as_array()[0];
  qor_json::Array clips;
  for (const auto& t : scene.find("tracks")->as_array()) {
    // Clips live in their own files, named by the track's clipId. Each is appended as its track is
    // visited, so the list follows track order, and two tracks naming the same clip would add it
    // twice.
    Value c = json(file("project/clips/" + std::string(*t.find("clipId")->get_string()) + ".json"));
    // A clip file carries its own "schema" member, which is taken out before the clip is embedded
    // in an intent.
    c.as_object().erase("schema");
    clips.push_back(std::move(c));
  }
  return canon(Value(qor_json::Object{
      {"deckId", "loop-b"}, {"index", 2}, {"scene", scene}, {"clips", Value(std::move(clips))}}));
}

// Builds a "track.insert" from the first track of the same sample scene together with the clip it
// names. The clip must be the one in the track's clipId, and its "schema" member is removed as for
// a scene.
std::string rich_track_insert() {
  const Value project = json(file("project/valid.json"));
  const Value& track = project.find("decks")->as_array()[0].find("scenes")->as_array()[0].find("tracks")->as_array()[0];
  Value c = json(file("project/clips/" + std::string(*track.find("clipId")->get_string()) + ".json"));
  c.as_object().erase("schema");
  return canon(Value(qor_json::Object{{"sceneId", id(0x01)}, {"index", 0}, {"clip", std::move(c)}, {"track", track}}));
}

// One table row: the command's name and its parameters as JSON text, still undecoded.
struct Valid {
  std::string name;
  std::string params;
};

// One valid submitted intent per command (two for a few), covering every record kind.
std::vector<Valid> every_command() {
  // The rows share these ids, so one id can stand as a track, a mixer strip or a slot owner
  // depending on the member it fills. Each intent is decoded on its own, with no project for the
  // ids to be looked up in.
  const std::string T = id(0xf1), S = id(0xa1), L = id(0xe1), C = id(0xc1);
  // The notes are listed out of time order, start 9 before start 0, so the rows using them also
  // exercise input that is not already sorted.
  const std::string notes = R"([{"start":9,"dur":2,"pitch":60,"vel":100},{"start":0,"dur":1,"pitch":61,"vel":1}])";
  // A new command needs a row here or the count check in the round-trip test fails; row order does
  // not matter. Rows repeat a command where its parameters have distinct shapes: null against a
  // value, an optional member left out (the "log" of "arrangement.insert"), empty lists, repeated
  // entries, and numbers spelled 1.0, -0.0, 2.50 or 1e2. In the formatted strings a doubled brace
  // yields one literal brace, while a lone pair takes an argument.
  return {
      {"track.insert", fmt::format(R"({{"sceneId":"{}","index":4,"clip":{},"track":{}}})", S, clip(0xc1, notes), track(0xf1, 0xc1))},
      {"track.insert", rich_track_insert()},
      {"track.remove", fmt::format(R"({{"trackId":"{}"}})", T)},
      {"track.rename", fmt::format(R"({{"trackId":"{}","name":"Bass \u00e9"}})", T)},
      {"track.setDormant", fmt::format(R"({{"trackId":"{}","dormant":false}})", T)},
      {"track.setAltGroup", fmt::format(R"({{"trackId":"{}","altGroupId":"g_1","altOrder":1023}})", T)},
      {"track.setAltGroup", fmt::format(R"({{"trackId":"{}","altGroupId":null,"altOrder":null}})", T)},
      {"track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":1,"busId":"{}"}})", T, S, id(0xd1))},
      {"track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":1,"busId":null}})", T, S)},
      {"mix.setLevel", R"({"strip":"loop-a","levelDb":-0.25})"},
      {"mix.setLevel", fmt::format(R"({{"strip":"{}","levelDb":-60}})", T)},
      {"mix.setPan", fmt::format(R"({{"strip":"{}","pan":0.5}})", T)},
      {"mix.setMute", fmt::format(R"({{"strip":"{}","muted":true}})", T)},
      {"mix.setSolo", fmt::format(R"({{"strip":"{}","soloed":false}})", T)},
      {"mix.setVolumeAutomation", fmt::format(R"({{"strip":"{}","points":[{{"time":0,"db":-80}},{{"time":1.5,"db":0.5}}]}})", T)},
      {"mix.setVolumeAutomation", fmt::format(R"({{"strip":"{}","points":[]}})", T)},
      {"clip.editNotes", fmt::format(R"({{"clipId":"{}","remove":{},"add":{}}})", C, notes, notes)},
      {"project.setTempo", R"({"bpm":128.5})"},
      {"project.setMeter", R"({"num":7,"den":8})"},
      {"scene.setLength", fmt::format(R"({{"sceneId":"{}","bars":256}})", S)},
      {"scene.rename", fmt::format(R"({{"sceneId":"{}","name":"Drop"}})", S)},
      {"scene.setMeter", fmt::format(R"({{"sceneId":"{}","num":3,"den":4}})", S)},
      {"scene.insert", rich_scene_insert()},
      {"scene.insert", fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[],"scene":{}}})", scene(0xa1))},
      {"scene.remove", fmt::format(R"({{"sceneId":"{}"}})", S)},
      {"scene.move", fmt::format(R"({{"sceneId":"{}","deckId":"loop-b","index":7}})", S)},
      {"bus.insert", fmt::format(R"({{"sceneId":"{}","index":0,"bus":{}}})", S, bus(0xd1, "[" + external(0xe1) + "]"))},
      {"bus.remove", fmt::format(R"({{"busId":"{}"}})", id(0xd1))},
      {"slot.insert", fmt::format(R"({{"owner":"{}","index":0,"slot":{}}})", T,
                                  external(0xe1, "\"plugin-state/" + kShaA + ".bin\""))},
      {"slot.insert", fmt::format(R"({{"owner":"{}","index":0,"slot":{{"type":"sampler","id":"{}","enabled":true,"zones":[]}}}})", T, L)},
      {"slot.remove", fmt::format(R"({{"slotId":"{}"}})", L)},
      {"slot.move", fmt::format(R"({{"slotId":"{}","index":2}})", L)},
      {"slot.setEnabled", fmt::format(R"({{"slotId":"{}","enabled":false}})", L)},
      {"slot.setParams", fmt::format(R"({{"slotId":"{}","params":{{"amount":0.5,"preset":"hard"}}}})", L)},
      {"sampler.setZones", fmt::format(R"({{"slotId":"{}","zones":[{},{}]}})", L, zone(0, 59), zone(60, 127, kShaB))},
      {"plugin.setStateRef", fmt::format(R"({{"slotId":"{}","stateRef":"plugin-state/{}.vstpreset"}})", L, kShaA)},
      {"plugin.setStateRef", fmt::format(R"({{"slotId":"{}","stateRef":null}})", L)},
      {"plugin.foldStateRef", fmt::format(R"({{"slotId":"{}","stateRef":"plugin-state/{}.bin"}})", L, kShaB)},
      {"intent.batch",
       fmt::format(R"({{"intents":[{{"command":"track.remove","params":{{"trackId":"{}"}}}},{{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{}}}}}]}})",
                   T, T, external(0xe2))},
      {"arrangement.insert", fmt::format(R"({{"arrangementId":"a1","doc":"intent-data/{}.json","log":"intent-data/{}.jsonl"}})", kShaA, kShaB)},
      {"arrangement.insert", fmt::format(R"({{"arrangementId":"a1","doc":"intent-data/{}.json"}})", kShaA)},
      {"arrangement.remove", R"({"arrangementId":"a1"})"},
      {"audioClip.insert", fmt::format(R"({{"trackId":"{}","index":0,"clip":{}}})", T, audio_clip(0xaa))},
      {"audioClip.remove", fmt::format(R"({{"clipId":"{}"}})", id(0xaa))},
      {"project.stripBuiltInFx", fmt::format(R"({{"slotIds":["{}","{}","{}"]}})", L, id(0x02), L)},
      {"meta.patch", fmt::format(R"({{"target":{{"kind":"audioClip","id":"{}"}},"set":{{"app.b":[1,2.5],"app.a":"x"}},"remove":["app.z","app.c","app.z"]}})", id(0xaa))},
      {"meta.patch", R"({"target":{"kind":"project"},"set":{},"remove":[]})"},
      {"meta.patch", R"({"target":{"kind":"project"},"set":{"app.n":[1.0,-0.0,2.50,1e2,{"x":3.0}]},"remove":[]})"},
      {"slot.setParams", fmt::format(R"({{"slotId":"{}","params":{{"settings":{{"a":1.0,"b":true,"c":-0.0}},"values":[1,0.5]}}}})", L)},
      {"scene.setChords",
       fmt::format(R"({{"sceneId":"{}","chords":{{"locked":true,"seed":3,"segments":[{{"start":0,"end":10,"root":"A","quality":"min"}}]}}}})", S)},
      {"scene.setKey", fmt::format(R"({{"sceneId":"{}","key":{{"tonic":"A","mode":"minor"}}}})", S)},
      {"scene.setKey", fmt::format(R"({{"sceneId":"{}","key":null}})", S)},
      {"scene.setKind", fmt::format(R"({{"sceneId":"{}","kind":{{"type":"transition","from":"{}","to":null}}}})", S, id(0xb1))},
      {"entity.setData",
       fmt::format(R"({{"target":{{"kind":"scene","id":"{}"}},"key":"com.x/k","ref":"data/{}.json","blobs":["audio/{}.wav"],"ids":["{}"],"undo":true}})",
                   S, kShaA, kShaB, T)},
      {"entity.setData", R"({"target":{"kind":"project"},"key":"com.x/k","ref":null,"blobs":[],"ids":[],"undo":false})"},
  };
}

// Sends each row through two decoders: one is given the name separately from the parameters, the
// other finds both inside a single value. The fatal assertions end the whole test at the first bad
// row, leaving later rows untried, and the trace names the row that failed.
TEST(CommandEncode, EveryCommandRoundTrips) {
  std::set<std::string> seen;
  for (const auto& v : every_command()) {
    SCOPED_TRACE(v.name + " " + v.params);
    const Command c = must(v.name, v.params);
    ASSERT_EQ(c.name(), v.name);
    // Counted only after the decoded command has reported the same name, so a row can't stand in
    // for another command.
    seen.insert(v.name);
    const Value p = c.params();
    ASSERT_TRUE(p.is_object());
    // The journal stores the canonical text and reads it back.
    auto again = Command::decode_logged(v.name, json(canon(p)));
    // Must hold before `again` is dereferenced. The two checks after it differ: equality shows
    // that the decoded command lost nothing, and the text comparison shows that writing it a
    // second time gives the same characters.
    ASSERT_TRUE(again) << again.error().text() << " " << canon(p);
    EXPECT_EQ(*again, c);
    EXPECT_EQ(canon(again->params()), canon(p)) << "the written form is stable";
    // The self-describing form, with the name under "command" beside "params", is the shape that
    // members of an "intent.batch" have in the table above.
    const Value member = c.to_value();
    EXPECT_EQ(member.find("command")->get_string(), v.name);
    auto back = Command::decode_value_logged(json(canon(member)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c);
  }
  // `seen` is a set, so the three "meta.patch" rows add one name, and the sizes match only when no
  // command is left out.
  EXPECT_EQ(seen.size(), qor_model::command::kCommandCount) << "a command has no round-trip case";
}

// Compares written parameters with literal text. A round trip would still pass if, say, duplicates
// were kept on both sides, so the normalising rules are fixed here.
TEST(CommandEncode, WrittenForms) {
  const std::string T = id(0xf1), L = id(0xe1);
  // `params` is the submitted text and `written` the exact canonical text expected from it.
  struct Case {
    std::string name, params, written;
  };
  // Members come out in alphabetical order whatever order they arrived in. Explicit nulls stay,
  // but an absent "log" is not turned into null. The "remove" keys y, x, y become x, y, whereas
  // repeated slotIds are both kept. Two added notes that both start at 5 are ordered by pitch, so
  // pitch 1 precedes pitch 2.
  const std::vector<Case> cases = {
      {"track.setAltGroup", fmt::format(R"({{"trackId":"{}","altGroupId":null,"altOrder":null}})", T),
       fmt::format(R"({{"altGroupId":null,"altOrder":null,"trackId":"{}"}})", T)},
      {"track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":1,"busId":null}})", T, T),
       fmt::format(R"({{"busId":null,"index":1,"sceneId":"{}","trackId":"{}"}})", T, T)},
      {"scene.setKey", fmt::format(R"({{"sceneId":"{}","key":null}})", T), fmt::format(R"({{"key":null,"sceneId":"{}"}})", T)},
      {"plugin.setStateRef", fmt::format(R"({{"slotId":"{}","stateRef":null}})", L),
       fmt::format(R"({{"slotId":"{}","stateRef":null}})", L)},
      {"arrangement.insert", fmt::format(R"({{"arrangementId":"a","doc":"intent-data/{}.json"}})", kShaA),
       fmt::format(R"({{"arrangementId":"a","doc":"intent-data/{}.json"}})", kShaA)},
      {"meta.patch", R"({"target":{"kind":"project"},"set":{"app.n":0.5},"remove":["app.y","app.x","app.y"]})",
       R"({"remove":["app.x","app.y"],"set":{"app.n":0.5},"target":{"kind":"project"}})"},
      {"entity.setData", R"({"target":{"kind":"project"},"key":"com.x/k","ref":null,"blobs":[],"ids":[],"undo":true})",
       R"({"blobs":[],"ids":[],"key":"com.x/k","ref":null,"target":{"kind":"project"},"undo":true})"},
      {"clip.editNotes",
       fmt::format(R"({{"clipId":"{}","remove":[],"add":[{{"start":5,"dur":1,"pitch":2,"vel":3}},{{"start":5,"dur":1,"pitch":1,"vel":3}}]}})", T),
       fmt::format(R"({{"add":[{{"dur":1,"pitch":1,"start":5,"vel":3}},{{"dur":1,"pitch":2,"start":5,"vel":3}}],"clipId":"{}","remove":[]}})", T)},
      {"project.stripBuiltInFx", fmt::format(R"({{"slotIds":["{}","{}"]}})", L, L), fmt::format(R"({{"slotIds":["{}","{}"]}})", L, L)},
      {"project.setMeter", R"({"num":7,"den":8})", R"({"den":8,"num":7})"},
      {"mix.setLevel", R"({"strip":"loop-b","levelDb":-0.0})", R"({"levelDb":0,"strip":"loop-b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(must(c.name, c.params).params()), c.written) << c.name;
  // Inspects the decoded field itself, because the text check would also pass if the sign were
  // lost only while writing. An equality test would not help, as -0.0 == 0.0 is true.
  EXPECT_FALSE(std::signbit(must("mix.setLevel", R"({"strip":"loop-b","levelDb":-0.0})")
                                .as<qor_model::command::MixSetLevel>()
                                ->level_db))
      << "a negative zero reads as zero";

  EXPECT_EQ(canon(must("track.remove", fmt::format(R"({{"trackId":"{}"}})", T)).to_value()),
            fmt::format(R"({{"command":"track.remove","params":{{"trackId":"{}"}}}})", T));
}

// Uses the sample project's first track to check that the written intent holds the full track
// record and the clip that record points to.
TEST(CommandEncode, TrackInsertWritesTheTrackAndItsClip) {
  const Command c = must("track.insert", rich_track_insert());
  const Value p = c.params();
  const auto* track = p.find("track");
  ASSERT_TRUE(track);
  // Only the presence of these members is tested, not their values. A failure names the missing
  // key and the loop carries on.
  for (const char* key : {"id", "name", "busId", "chain", "clipId", "audioClips", "dormant", "altGroupId", "volumeAutomation"})
    EXPECT_TRUE(track->find(key)) << key;
  EXPECT_EQ(*p.find("clip")->find("id"), *track->find("clipId"));
  // The count belongs to the sample data: editing the notes of the first track's clip file means
  // changing this number as well.
  EXPECT_EQ(p.find("clip")->find("notes")->as_array().size(), 2u);
}

// The clips are submitted as 0xc1, 0xc9 while the tracks name 0xc9 and then 0xc1. The written list
// must start with 0xc9, which shows that the tracks set the order and not the submitted list.
TEST(CommandEncode, SceneInsertWritesClipsInTrackOrder) {
  const std::string tracks = "[" + track(0xf1, 0xc9) + "," + track(0xf2, 0xc1) + "]";
  const Command c = must("scene.insert", fmt::format(R"({{"deckId":"loop-a","index":0,"clips":[{},{}],"scene":{}}})",
                                                     clip(0xc1), clip(0xc9), scene(0xa1, tracks)));
  const Value p = c.params();
  const auto& clips = p.find("clips")->as_array();
  // Fatal, since the two lookups below index the array directly and would read past its end if a
  // clip were missing.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(*clips[0].find("id")->get_string(), id(0xc9));
  EXPECT_EQ(*clips[1].find("id")->get_string(), id(0xc1));
}

}  // namespace

}  // namespace command_encode_test
