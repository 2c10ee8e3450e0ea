/*
 * Feeds command names and JSON params to the decoder and compares a one-line outcome: "ok", or the
 * pointer and reason of the fault it reports. Each test fills a table of Case; check() walks it,
 * and run() picks the decoding function from via, so a row can show what a submitted, a logged or
 * an inverse command may hold. Several rows carry two faults at once, which fixes the order in
 * which the decoder looks at things. Small lambdas build the params as text, where doubled braces
 * in a fmt pattern stand for single ones.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace command_decode_test {

using namespace cmdtest;
using qor_model::command::Command;
using qor_model::command::Kind;

namespace {

// The three ways in are not equally strict: a logged track may lack audioClips, which a submitted
// one may not, and an inverse may set an empty zone list, which the other two refuse.
enum class Via { submitted, logged, inverse };

// via comes last and has a default, so a row that leaves it out tests a submitted command.
// expected starts with a space when the pointer is empty, that is, when the params as a whole are
// at fault. Limit errors appear with their full text instead.
struct Case {
  const char* what;
  std::string name;
  std::string params;
  std::string expected;  // "ok", or "pointer sentence"
  Via via = Via::submitted;
};

std::string run(const Case& c) {
  switch (c.via) {
    case Via::submitted: return outcome(Command::decode(c.name, json(c.params)));
    case Via::logged: return outcome(Command::decode_logged(c.name, json(c.params)));
    case Via::inverse: {
      // An inverse is one value holding both name and params, so its pointers start with /params:
      // the fault that is /zones for a submitted command is /params/zones here.
      qor_json::Object m{{"command", c.name}, {"params", json(c.params)}};
      return outcome(Command::decode_value_logged(Value(std::move(m))));
    }
  }
  return "";
}

void check(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a failure, and the message prints the params, since
  // the row's label alone would not show them.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.what << ": " << c.name << " " << c.params;
}

const std::string T = id(0xf1), S = id(0xa1), B = id(0xd1), L = id(0xe1), C = id(0xc1);

TEST(CommandNames, AllFortyOneRoundTripAndMatchExactly) {
  // The cast relies on the kinds running from 0 to kCommandCount - 1 without gaps. Each name has
  // to lead back to its own kind, so two commands cannot share one.
  for (std::size_t i = 0; i < qor_model::command::kCommandCount; ++i) {
    const auto k = static_cast<Kind>(i);
    EXPECT_EQ(qor_model::command::kind_of(qor_model::command::name_of(k)), k);
  }
  EXPECT_EQ(qor_model::command::name_of(Kind::TrackInsert), "track.insert");
  EXPECT_EQ(qor_model::command::name_of(Kind::EntitySetData), "entity.setData");
  // The lookup is exact, with no folding of case and no trimming. intent.undo is not a kind at
  // all; decode answers it with a sentence of its own, tested below.
  EXPECT_FALSE(qor_model::command::kind_of("Track.insert"));
  EXPECT_FALSE(qor_model::command::kind_of(" track.insert"));
  EXPECT_FALSE(qor_model::command::kind_of("intent.undo"));
}

TEST(CommandDecode, FrameRules) {
  // Params must be an object before the name is looked at, so null params win over the name
  // "nope". For track.remove the field is checked next and unknown keys last, in sorted order: of
  // "b" and "a" the error names /a. A slash inside a key becomes ~1 in the pointer, so "a/b" gives
  // /a~1b. Undo and redo are told where they belong, whereas intent.undoStep and intent.skipped
  // are plain unknown names.
  check({
      {"array params", "track.remove", "[]", " expected an object"},
      {"string params", "scene.remove", R"("x")", " expected an object"},
      {"null params, unknown name", "nope", "null", " expected an object"},
      {"capital letter", "Track.insert", "{}", R"(/command unknown command "Track.insert")"},
      {"quote and backslash escaped", "a\"b\\c", "{}", R"(/command unknown command "a\"b\\c")"},
      {"undo is a history line", "intent.undo", "{}",
       " intent.undo is not a command here: it is submitted on its own and logged with {seq}"},
      {"redo is a history line", "intent.redo", "{}",
       " intent.redo is not a command here: it is submitted on its own and logged with {seq}"},
      {"undoStep", "intent.undoStep", "{}", R"(/command unknown command "intent.undoStep")"},
      {"skipped", "intent.skipped", "{}", R"(/command unknown command "intent.skipped")"},
      {"extra key after valid fields", "track.remove", fmt::format(R"({{"trackId":"{}","x":1}})", T), "/x unknown field"},
      {"field fault wins over unknown key", "track.remove", R"({"trackId":"nope","x":1})",
       "/trackId expected a lowercase hyphenated uuid"},
      {"first unknown key in sorted order", "track.remove", fmt::format(R"({{"trackId":"{}","b":1,"a":2}})", T),
       "/a unknown field"},
      {"unknown key escaped", "track.remove", fmt::format(R"({{"trackId":"{}","a/b":1}})", T), "/a~1b unknown field"},
      {"missing field", "track.remove", "{}", "/trackId missing field"},
      {"id with an upper-case digit", "track.remove", R"({"trackId":"00000000-0000-4000-8000-0000000000F1"})",
       "/trackId expected a lowercase hyphenated uuid"},
      {"id that is a number", "track.remove", R"({"trackId":5})", "/trackId expected a lowercase hyphenated uuid"},
      {"first failing field ends it", "track.move", R"({"trackId":"x","sceneId":"y"})",
       "/trackId expected a lowercase hyphenated uuid"},
  });
}

TEST(CommandDecode, SharedFieldRules) {
  // The argument goes in as JSON text just as it stands, so a row can pass 1.0, -1 or a wrong
  // type; a string has to bring its own quotes.
  auto move = [&](std::string_view index) {
    return fmt::format(R"({{"slotId":"{}","index":{}}})", L, index);
  };
  auto rename = [&](std::string_view name) { return fmt::format(R"({{"trackId":"{}","name":{}}})", T, name); };
  auto group = [&](std::string_view g, std::string_view o) {
    return fmt::format(R"({{"trackId":"{}","altGroupId":{},"altOrder":{}}})", T, g, o);
  };
  check({
      {"index at the limit", "slot.move", move("1048576"), "ok"},
      {"index over the limit", "slot.move", move("1048577"), "/index 1048577 is outside [0, 1048576]"},
      {"index written with a fraction", "slot.move", move("1.0"), "/index expected a non-negative integer"},
      {"negative index", "slot.move", move("-1"), "/index expected a non-negative integer"},
      {"name of 256 bytes", "track.rename", rename("\"" + std::string(256, 'n') + "\""), "ok"},
      {"name of 257 bytes", "track.rename", rename("\"" + std::string(257, 'n') + "\""),
       "/name a name is 1-256 bytes, this is 257"},
      {"empty name", "track.rename", rename(R"("")"), "/name a name is 1-256 bytes, this is 0"},
      {"control character", "track.rename", rename(R"("a\u0007")"), "/name a name holds no control characters"},
      {"C1 control character", "track.rename", rename(R"("a\u0085")"), "/name a name holds no control characters"},
      {"name not a string", "track.rename", rename("1"), "/name expected a string"},
      {"boolean", "track.setDormant", fmt::format(R"({{"trackId":"{}","dormant":1}})", T), "/dormant expected a boolean"},
      {"group and order", "track.setAltGroup", group(R"("g1")", "3"), "ok"},
      {"both null", "track.setAltGroup", group("null", "null"), "ok"},
      {"group without order", "track.setAltGroup", group(R"("g1")", "null"),
       "/altOrder altGroupId and altOrder are both values or both null"},
      {"order without group", "track.setAltGroup", group("null", "3"),
       "/altGroupId altGroupId and altOrder are both values or both null"},
      {"order out of range", "track.setAltGroup", group(R"("g1")", "1024"), "/altOrder 1024 is outside [0, 1023]"},
      {"order range before the pairing", "track.setAltGroup", group("null", "1024"),
       "/altOrder 1024 is outside [0, 1023]"},
      {"order not an integer", "track.setAltGroup", group(R"("g1")", R"("3")"),
       "/altOrder expected a non-negative integer"},
      {"group id characters", "track.setAltGroup", group(R"("g 1")", "0"),
       "/altGroupId a group id is made of A-Z, a-z, 0-9, _ and -"},
      {"group id length", "track.setAltGroup", group(R"("")", "0"), "/altGroupId a group id is 1-64 bytes"},
      {"group not a string", "track.setAltGroup", group("7", "0"), "/altGroupId expected a string or null"},
      {"order key required", "track.setAltGroup", fmt::format(R"({{"trackId":"{}","altGroupId":null}})", T),
       "/altOrder missing field"},
  });
}

TEST(CommandDecode, TrackCommands) {
  // sceneId and index are fixed and valid, so the rows differ in the track and the clip alone.
  auto ins = [&](std::string_view track_json, std::string_view clip_json) {
    return fmt::format(R"({{"sceneId":"{}","index":0,"clip":{},"track":{}}})", S, clip_json, track_json);
  };
  // The track names its clip by id and the clip travels beside it, so the two must agree: c1
  // against c2 is refused at /track/clipId. The clip is read first, as the row with track 5 shows:
  // it reports the missing clip. Ids inside the record must differ, so an audio clip that reuses
  // f1, the track's own id, is a duplicate. busId has to be present even when it is null; leaving
  // it out is an error, not a move without a bus.
  check({
      {"track with its clip", "track.insert", ins(track(0xf1, 0xc1), clip(0xc1)), "ok"},
      {"clip ids differ", "track.insert", ins(track(0xf1, 0xc1), clip(0xc2)),
       fmt::format("/track/clipId the track names clip {}, the params carry {}", id(0xc1), id(0xc2))},
      {"no audioClips submitted", "track.insert", ins(track(0xf1, 0xc1, ""), clip(0xc1)),
       "/track/audioClips missing field"},
      {"no audioClips logged", "track.insert", ins(track(0xf1, 0xc1, ""), clip(0xc1)), "ok", Via::logged},
      {"repeated id inside the track", "track.insert",
       ins(track(0xf1, 0xc1, fmt::format(R"("audioClips":[{}])", audio_clip(0xf1))), clip(0xc1)),
       fmt::format("/track/audioClips/0/id duplicate uuid {}", id(0xf1))},
      {"record id not a string", "track.insert",
       ins(R"({"id":7})", clip(0xc1)), "/track/id expected a lowercase hyphenated uuid"},
      {"clip read strictly", "track.insert", ins(track(0xf1, 0xc1), R"({"id":")" + id(0xc1) + R"(","notes":[],"x":1})"),
       "/clip/x unknown field"},
      {"clip before track", "track.insert", fmt::format(R"({{"sceneId":"{}","index":0,"track":5}})", S),
       "/clip missing field"},
      {"move needs busId", "track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":0}})", T, S),
       "/busId missing field"},
      {"move to no bus", "track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":0,"busId":null}})", T, S),
       "ok"},
      {"bus id malformed", "track.move", fmt::format(R"({{"trackId":"{}","sceneId":"{}","index":0,"busId":"b"}})", T, S),
       "/busId expected a lowercase hyphenated uuid or null"},
  });
}

TEST(CommandDecode, MixCommands) {
  auto level = [](std::string_view strip, std::string_view db) {
    return fmt::format(R"({{"strip":{},"levelDb":{}}})", strip, db);
  };
  auto pan = [](std::string_view strip, std::string_view p) { return fmt::format(R"({{"strip":{},"pan":{}}})", strip, p); };
  // Quoted because the lambdas paste strip in as JSON text.
  const std::string t = "\"" + T + "\"";
  // The strip is judged before the value, so the pan of a deck is refused without a word about
  // "x". Level is the one command here that takes a deck; pan, mute, solo and the lane each refuse
  // it with a reason of their own. Deck words match in lower case alone. The ends of a range
  // belong to it: 6 and -60 pass and 6.5 fails, pan -1 passes and -1.01 fails.
  check({
      {"deck level", "mix.setLevel", level(R"("loop-b")", "6"), "ok"},
      {"strip level", "mix.setLevel", level(t, "-60"), "ok"},
      {"level too high", "mix.setLevel", level(R"("loop-b")", "6.5"), "/levelDb 6.5 is outside [-60, 6]"},
      {"deck word in capitals", "mix.setLevel", level(R"("LOOP-B")", "0"), "/strip expected a uuid or a deck id"},
      {"strip not a string", "mix.setLevel", level("1", "0"), "/strip expected a string"},
      {"level not a number", "mix.setLevel", level(t, "\"0\""), "/levelDb expected a number"},
      {"pan on a deck, before pan is read", "mix.setPan", pan(R"("loop-a")", "\"x\""), "/strip pan is a track's"},
      {"pan -1", "mix.setPan", pan(t, "-1"), "ok"},
      {"pan -1.01", "mix.setPan", pan(t, "-1.01"), "/pan -1.01 is outside [-1, 1]"},
      {"pan strip not an id", "mix.setPan", pan(R"("master")", "0"), "/strip expected a uuid"},
      {"deck mute", "mix.setMute", R"({"strip":"loop-a","muted":true})",
       "/strip a deck's mute is session state (deck.mute), not an intent"},
      {"mute", "mix.setMute", fmt::format(R"({{"strip":{},"muted":true}})", t), "ok"},
      {"deck solo", "mix.setSolo", R"({"strip":"loop-b","soloed":true})", "/strip a deck has no solo"},
      {"deck lane", "mix.setVolumeAutomation", R"({"strip":"loop-b","points":[]})",
       "/strip volume automation is a track's"},
  });
}

TEST(CommandDecode, VolumeAutomationPoints) {
  auto lane = [&](const std::string& points) { return fmt::format(R"({{"strip":"{}","points":{}}})", T, points); };
  // The times rise from 0 to n - 1 and db stays 0, so a list from here can fail on nothing but its
  // count.
  auto many = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += fmt::format(R"({}{{"time":{},"db":0}})", i ? "," : "", i);
    return s + "]";
  };
  // Each element is the number 1, which is no point. If the elements were read before the count
  // was checked, the error would be at /points/0.
  auto bad = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  // Only a decrease in time is refused, so equal times pass. A db value must be exactly
  // representable as a 32-bit float: 0.5 is, 0.1 is not. Faults in one point's shape or range have
  // a pointer down to it, such as /points/0/db, while the time order and the f32 rule point to
  // /points and name the point in the sentence.
  check({
      {"empty lane", "mix.setVolumeAutomation", lane("[]"), "ok"},
      {"1024 points", "mix.setVolumeAutomation", lane(many(1024)), "ok"},
      {"1025 bad points: the count is refused first", "mix.setVolumeAutomation", lane(bad(1025)),
       "/points 1025 points (at most 1024)"},
      {"1025 points", "mix.setVolumeAutomation", lane(many(1025)), "/points 1025 points (at most 1024)"},
      {"equal times", "mix.setVolumeAutomation", lane(R"([{"time":1,"db":0},{"time":1,"db":-3}])"), "ok"},
      {"times decrease", "mix.setVolumeAutomation", lane(R"([{"time":2,"db":0},{"time":1,"db":0}])"),
       "/points point 1: the times decrease"},
      {"db not an f32 value", "mix.setVolumeAutomation", lane(R"([{"time":0,"db":0.1}])"),
       "/points point 0: 0.1 dB is not an f32 value in [-80, 6]"},
      {"db an f32 value", "mix.setVolumeAutomation", lane(R"([{"time":0,"db":0.5}])"), "ok"},
      {"db out of range", "mix.setVolumeAutomation", lane(R"([{"time":0,"db":7}])"), "/points/0/db 7 is outside [-80, 6]"},
      {"point not an object", "mix.setVolumeAutomation", lane("[1]"), "/points/0 expected an object"},
      {"point with an extra key", "mix.setVolumeAutomation", lane(R"([{"time":0,"db":0,"x":1}])"),
       "/points/0/x unknown field"},
      {"time not a number", "mix.setVolumeAutomation", lane(R"([{"time":"0","db":0}])"), "/points/0/time expected a number"},
      {"points not an array", "mix.setVolumeAutomation", lane("{}"), "/points expected an array"},
  });
}

TEST(CommandDecode, ClipProjectAndSceneCommands) {
  // Holds just the sceneId member, without braces, so that a row can add its own fields. The rows
  // for length, key, kind, move and chords use it too.
  const std::string meter = fmt::format(R"("sceneId":"{}")", S);
  // The two meter commands check in a different order: with den 6 and an extra x, project.setMeter
  // reports /x and scene.setMeter reports /den. A scene's key may be null but not absent. Notes
  // may arrive with start 5 before start 0. The two chord segments meet at 10 with the same root
  // and quality, and such neighbours are accepted.
  check({
      {"notes in any order", "clip.editNotes",
       fmt::format(R"({{"clipId":"{}","remove":[],"add":[{{"start":5,"dur":1,"pitch":1,"vel":1}},{{"start":0,"dur":1,"pitch":1,"vel":1}}]}})", C),
       "ok"},
      {"note out of range", "clip.editNotes",
       fmt::format(R"({{"clipId":"{}","remove":[{{"start":0,"dur":0,"pitch":1,"vel":1}}],"add":[]}})", C),
       "/remove/0/dur 0 is outside [1, 4294967295]"},
      {"tempo", "project.setTempo", R"({"bpm":300})", "ok"},
      {"tempo too low", "project.setTempo", R"({"bpm":19.5})", "/bpm 19.5 is outside [20, 300]"},
      {"meter", "project.setMeter", R"({"num":7,"den":8})", "ok"},
      {"meter den", "project.setMeter", R"({"num":7,"den":6})", "/den den is one of 2, 4, 8, 16"},
      {"meter: unknown key before den", "project.setMeter", R"({"num":7,"den":6,"x":1})", "/x unknown field"},
      {"scene meter: den before unknown key", "scene.setMeter", "{" + meter + R"(,"num":7,"den":6,"x":1})",
       "/den den is one of 2, 4, 8, 16"},
      {"scene meter num", "scene.setMeter", "{" + meter + R"(,"num":33,"den":4})", "/num 33 is outside [1, 32]"},
      {"length 0", "scene.setLength", "{" + meter + R"(,"bars":0})", "/bars 0 is outside [1, 256]"},
      {"length 256", "scene.setLength", "{" + meter + R"(,"bars":256})", "ok"},
      {"key null", "scene.setKey", "{" + meter + R"(,"key":null})", "ok"},
      {"key needs the key", "scene.setKey", "{" + meter + "}", "/key missing field"},
      {"plain kind", "scene.setKind", "{" + meter + R"(,"kind":{"type":"scene"}})", "ok"},
      {"move deck", "scene.move", "{" + meter + R"(,"deckId":"loop-c","index":0})", "/deckId expected loop-a or loop-b"},
      {"chords merged", "scene.setChords",
       "{" + meter +
           R"(,"chords":{"locked":false,"seed":null,"segments":[{"start":0,"end":10,"root":"A","quality":"min"},{"start":10,"end":20,"root":"A","quality":"min"}]}})",
       "ok"},
  });
}

TEST(CommandDecode, SceneInsertClipMatching) {
  auto ins = [&](std::string_view tracks, std::string_view clips) {
    return fmt::format(R"({{"deckId":"loop-a","index":0,"clips":{},"scene":{}}})", clips, scene(0xa1, tracks));
  };
  // Track f1 names clip c1, and track f2 names clip c2.
  const std::string two = "[" + track(0xf1, 0xc1) + "," + track(0xf2, 0xc2) + "]";
  // Clips are matched to tracks by id and not by position, so c2 before c1 is fine. Of c9, c1 and
  // c5 a track names just c1; the lowest id left over is c5, at index 2, so the error is at
  // /clips/2 although c9 stands earlier. Scene and tracks share one set of ids: a track with the
  // scene's own a1 is a duplicate, and so is c1 named by a second track. deckId is read first, as
  // the last row lacks the other fields and still gets the deck error.
  check({
      {"each track takes its clip", "scene.insert", ins(two, "[" + clip(0xc2) + "," + clip(0xc1) + "]"), "ok"},
      {"no tracks, no clips", "scene.insert", ins("[]", "[]"), "ok"},
      {"one id twice in clips", "scene.insert", ins(two, "[" + clip(0xc1) + "," + clip(0xc1) + "]"),
       "/clips/1/id duplicate clip id"},
      {"track names a clip not given", "scene.insert", ins(two, "[" + clip(0xc1) + "]"),
       fmt::format("/scene/tracks/1/clipId clip {} is not in the params' clips", id(0xc2))},
      {"a clip no track names, lowest id reported", "scene.insert",
       ins("[" + track(0xf1, 0xc1) + "]", "[" + clip(0xc9) + "," + clip(0xc1) + "," + clip(0xc5) + "]"),
       "/clips/2 a clip no track of the scene names"},
      {"two tracks naming one clip", "scene.insert", ins("[" + track(0xf1, 0xc1) + "," + track(0xf2, 0xc1) + "]", "[" + clip(0xc1) + "]"),
       fmt::format("/scene/tracks/1/clipId duplicate uuid {}", id(0xc1))},
      {"the scene's ids share one context", "scene.insert",
       ins("[" + track(0xa1, 0xc1) + "]", "[" + clip(0xc1) + "]"),
       fmt::format("/scene/tracks/0/id duplicate uuid {}", id(0xa1))},
      {"tracks without audioClips, logged", "scene.insert",
       ins("[" + track(0xf1, 0xc1, "") + "]", "[" + clip(0xc1) + "]"), "ok", Via::logged},
      {"tracks without audioClips, submitted", "scene.insert",
       ins("[" + track(0xf1, 0xc1, "") + "]", "[" + clip(0xc1) + "]"), "/scene/tracks/0/audioClips missing field"},
      {"deck", "scene.insert", R"({"deckId":"LOOP-A"})", "/deckId expected loop-a or loop-b"},
  });
}

TEST(CommandDecode, BusSlotAndSamplerCommands) {
  auto zones = [&](const std::string& z) { return fmt::format(R"({{"slotId":"{}","zones":{}}})", L, z); };
  std::string many = "[";
  // i % 128 keeps the arguments within 0 to 127, so the 129th zone is built from 0 again. What the
  // row expects is the refusal of the count.
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + zone(i % 128, i % 128);
  many += "]";
  auto state = [&](std::string_view s) { return fmt::format(R"({{"slotId":"{}","stateRef":{}}})", L, s); };
  // Too many zones is a limit error with count and limit, while none at all is a params error at
  // /zones. A null stateRef is a value, a missing one a fault, and the path must lie in
  // plugin-state: a well-formed path in audio is refused. A bus and the slots of its chain must
  // have different ids, so d1 used for both is a duplicate. slot.setParams with no field in it is
  // refused and not treated as a no-op.
  check({
      {"bus", "bus.insert", fmt::format(R"({{"sceneId":"{}","index":0,"bus":{}}})", S, bus(0xd1, "[" + external(0xe1) + "]")), "ok"},
      {"bus ids distinct", "bus.insert", fmt::format(R"({{"sceneId":"{}","index":0,"bus":{}}})", S, bus(0xd1, "[" + external(0xd1) + "]")),
       fmt::format("/bus/chain/0/id duplicate uuid {}", id(0xd1))},
      {"slot", "slot.insert", fmt::format(R"({{"owner":"{}","index":3,"slot":{}}})", T, external(0xe1)), "ok"},
      {"slot record", "slot.insert", fmt::format(R"({{"owner":"{}","index":3,"slot":{{}}}})", T), "/slot/type missing field"},
      {"empty params set", "slot.setParams", fmt::format(R"({{"slotId":"{}","params":{{}}}})", L), "/params set at least one field"},
      {"zones", "sampler.setZones", zones("[" + zone(0, 10) + "," + zone(11, 127) + "]"), "ok"},
      {"129 zones", "sampler.setZones", zones(many), R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"zones","limit":128})"},
      {"no zones submitted", "sampler.setZones", zones("[]"), "/zones a sampler has 1-128 zones"},
      {"no zones logged", "sampler.setZones", zones("[]"), "/zones a sampler has 1-128 zones", Via::logged},
      {"no zones in an inverse", "sampler.setZones", zones("[]"), "ok", Via::inverse},
      {"inverse failures under /params", "sampler.setZones", zones("5"), "/params/zones expected an array", Via::inverse},
      {"state null", "plugin.setStateRef", state("null"), "ok"},
      {"state missing", "plugin.setStateRef", fmt::format(R"({{"slotId":"{}"}})", L), "/stateRef missing field"},
      {"state in the audio folder", "plugin.setStateRef", state("\"audio/" + kShaA + ".wav\""),
       "/stateRef expected plugin-state/<sha>.<ext> or null"},
      {"state not a string", "plugin.foldStateRef", state("3"), "/stateRef expected a string or null"},
      {"fold state", "plugin.foldStateRef", state("\"plugin-state/" + kShaA + ".vstpreset\""), "ok"},
  });
}

TEST(CommandDecode, Batches) {
  const std::string remove = fmt::format(R"({{"command":"track.remove","params":{{"trackId":"{}"}}}})", T);
  // Valid by itself, so its refusal inside a batch comes from the kind of command and not from a
  // faulty field.
  const std::string data = fmt::format(
      R"({{"command":"entity.setData","params":{{"target":{{"kind":"project"}},"key":"com.x/k","ref":null,"blobs":[],"ids":[],"undo":true}}}})");
  // members is the text between the brackets, so a row with two members writes the comma itself.
  auto batch = [](const std::string& members) { return "{\"intents\":[" + members + "]}"; };
  const std::string empty_zones = fmt::format(R"({{"command":"sampler.setZones","params":{{"slotId":"{}","zones":[]}}}})", L);
  // A member's own pointer goes under /intents/<n>/params: a bad trackId in the second member is
  // /intents/1/params/trackId, and an unknown name becomes /intents/0/params/command. A nested
  // batch is refused before its content is read, since "whatever" draws no complaint.
  // entity.setData is decoded first, so a faulty one reports its field and a valid one is then
  // refused. The leave for empty zones in an inverse does not reach into a batch.
  check({
      {"one member", "intent.batch", batch(remove), "ok"},
      {"no members", "intent.batch", batch(""), "/intents a batch holds at least one intent"},
      {"intents not an array", "intent.batch", R"({"intents":{}})", "/intents expected an array"},
      {"member without params", "intent.batch", batch(R"({"command":"track.remove"})"), "/intents/0/params missing field"},
      {"member with an extra key", "intent.batch", batch(R"({"command":"track.remove","params":{},"id":1})"),
       "/intents/0/id unknown field"},
      {"member not an object", "intent.batch", batch("3"), "/intents/0 expected an object"},
      {"member command not a string", "intent.batch", batch(R"({"command":1,"params":{}})"),
       "/intents/0/command expected a string"},
      {"member params path", "intent.batch", batch(remove + R"(,{"command":"track.remove","params":{"trackId":1}})"),
       "/intents/1/params/trackId expected a lowercase hyphenated uuid"},
      {"member of unknown name", "intent.batch", batch(R"({"command":"x","params":{}})"),
       R"(/intents/0/params/command unknown command "x")"},
      {"nested batch", "intent.batch", batch(remove + R"(,{"command":"intent.batch","params":{"intents":"whatever"}})"),
       "/intents/1/params a batch is never nested"},
      {"entity data member", "intent.batch", batch(data), "/intents/0 entity.setData is never a batch member"},
      {"entity data member, faulty", "intent.batch",
       batch(R"({"command":"entity.setData","params":{"target":1}})"), "/intents/0/params/target expected an object"},
      {"empty zones in a batch of an inverse", "intent.batch", batch(empty_zones),
       "/params/intents/0/params/zones a sampler has 1-128 zones", Via::inverse},
  });
}

TEST(CommandDecode, ArrangementAndAudioClipCommands) {
  // The rows below swap the two endings to show that each field takes only its own: doc needs
  // .json and log needs .jsonl.
  const std::string doc = "intent-data/" + kShaA + ".json", log = "intent-data/" + kShaB + ".jsonl";
  // rest follows the id directly, so it has to begin with a comma.
  auto arr = [](const std::string& rest) { return R"({"arrangementId":"arr-1")" + rest + "}"; };
  // log may be left out but may not be null, the reverse of busId and stateRef, which must be
  // present and may be null. An arrangement id is checked as a name and not as a uuid: "arr-1"
  // passes, and an empty one fails by its length. The list of slots to strip must name at least
  // one, but may name the same slot twice.
  check({
      {"doc and log", "arrangement.insert", arr(R"(,"doc":")" + doc + R"(","log":")" + log + "\""), "ok"},
      {"doc alone", "arrangement.insert", arr(R"(,"doc":")" + doc + "\""), "ok"},
      {"log null", "arrangement.insert", arr(R"(,"doc":")" + doc + R"(","log":null)"), "/log expected a string"},
      {"doc ending .jsonl", "arrangement.insert", arr(R"(,"doc":"intent-data/)" + kShaA + ".jsonl\""),
       "/doc expected intent-data/<sha>.json"},
      {"log ending .json", "arrangement.insert", arr(R"(,"doc":")" + doc + R"(","log":")" + doc + "\""),
       "/log expected intent-data/<sha>.jsonl"},
      {"doc in another folder", "arrangement.insert", arr(R"(,"doc":"data/)" + kShaA + ".json\""),
       "/doc expected intent-data/<sha>.json"},
      {"arrangement id is a name", "arrangement.remove", R"({"arrangementId":""})",
       "/arrangementId a name is 1-256 bytes, this is 0"},
      {"audio clip", "audioClip.insert", fmt::format(R"({{"trackId":"{}","index":0,"clip":{}}})", T, audio_clip(0xaa)), "ok"},
      {"audio clip rules", "audioClip.insert",
       fmt::format(R"({{"trackId":"{}","index":0,"clip":{}}})", T,
                   R"({"id":")" + id(0xaa) + R"(","source":"audio/)" + kShaA +
                       R"(.mp3","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":100,"gainDb":0})"),
       "/clip/source expected audio/<sha256>.wav or .aiff"},
      {"strip list", "project.stripBuiltInFx", fmt::format(R"({{"slotIds":["{}","{}"]}})", L, L), "ok"},
      {"strip list empty", "project.stripBuiltInFx", R"({"slotIds":[]})", "/slotIds names at least one slot"},
      {"strip list number", "project.stripBuiltInFx", R"({"slotIds":[5]})", "/slotIds/0 expected a lowercase hyphenated uuid"},
  });
}

TEST(CommandDecode, MetaPatch) {
  // The three arguments are JSON text, so a row can put a number or an array where an object
  // belongs.
  auto patch = [](std::string_view target, std::string_view set, std::string_view remove) {
    return fmt::format(R"({{"target":{},"set":{},"remove":{}}})", target, set, remove);
  };
  const std::string track_target = fmt::format(R"({{"kind":"track","id":"{}"}})", T);
  // The target is read to its end, unknown keys included, before set is looked at: the extra x
  // wins over a set of 5. A project target needs no id, a track target does. A patch that changes
  // nothing is accepted. A key in both lists is reported by its place in remove: app.a is the
  // second entry there, hence /remove/1. A null in set does not delete the key; the error says to
  // use remove.
  check({
      {"project without id", "meta.patch", patch(R"({"kind":"project"})", R"({"app.x":1})", "[]"), "ok"},
      {"empty patch", "meta.patch", patch(track_target, "{}", "[]"), "ok"},
      {"track without id", "meta.patch", patch(R"({"kind":"track"})", "{}", "[]"), "/target/id missing field"},
      {"unknown kind", "meta.patch", patch(R"({"kind":"bus"})", "{}", "[]"),
       R"(/target/kind expected one of ["project", "scene", "track", "audioClip"])"},
      {"extra target key wins over a bad set", "meta.patch", patch(R"({"kind":"project","x":1})", "5", "[]"),
       "/target/x unknown field"},
      {"both set and remove", "meta.patch", patch(track_target, R"({"app.a":1})", R"(["app.b","app.a"])"),
       "/remove/1 a key is in both set and remove"},
      {"null value", "meta.patch", patch(track_target, R"({"app.a":null})", "[]"),
       "/set/app.a null is not a meta value: remove the key instead"},
      {"bad key in set", "meta.patch", patch(track_target, R"({"x":1})", "[]"),
       "/set/x a meta key is app.<name> or plugin.<pluginId>.<name>"},
      {"remove not a string", "meta.patch", patch(track_target, "{}", "[1]"), "/remove/0 expected a string"},
      {"set not an object", "meta.patch", patch(track_target, "[]", "[]"), "/set expected an object"},
  });
}

TEST(CommandDecode, EntitySetData) {
  // rest is a run of members without braces, pasted in after key.
  auto set = [](std::string_view target, std::string_view key, std::string_view rest) {
    return fmt::format(R"({{"target":{},"key":{},{}}})", target, key, rest);
  };
  // A null ref marks a deletion; blobs, ids and undo are still written out.
  const std::string del = R"("ref":null,"blobs":[],"ids":[],"undo":false)";
  // Both values of undo pass, false in the delete row and true in the set row. The ref of the set
  // row lies in the data folder, while its blobs entry names a file in audio. A scene target needs
  // its id, as a track does in meta.patch.
  check({
      {"delete", "entity.setData", set(R"({"kind":"project"})", R"("com.x/k")", del), "ok"},
      {"set", "entity.setData",
       set(fmt::format(R"({{"kind":"track","id":"{}"}})", T), R"("com.x/k")",
           R"("ref":"data/)" + kShaA + R"(.json","blobs":["audio/)" + kShaB + R"(.wav"],"ids":[],"undo":true)"),
       "ok"},
      {"scene target without id", "entity.setData", set(R"({"kind":"scene"})", R"("com.x/k")", del),
       "/target/id missing field"},
      {"key not a string", "entity.setData", set(R"({"kind":"project"})", "1", del), "/key expected a string"},
  });
}

}  // namespace

}  // namespace command_decode_test
