// The legacy method surface as a front-end meets it beyond the scripted
// session: refusals family by family, composite edits undone as one step with
// their events on every client, the session kept beside the document, a
// read-only package, the routed output and the performance deck's scene reads.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "control_fixture.hpp"

namespace method_surface {

using namespace control_fixture;

/// The compact result, or "error:" and the compact error; asked again
/// while a retry cures the refusal, as a front-end would.
std::string ask(Client& c, std::string_view method, std::string_view params = "{}") {
  Value env = c.retried(method, params);
  if (const Value* r = env.find("result")) return text_of(*r);
  return "error:" + text_of(at(env, "error"));
}

/// The events a client kept, as "name params" in arrival order, without the
/// ones other suites check; forgets them.
std::vector<std::string> take(Client& c, bool with_intents = false) {
  std::vector<std::string> out;
  for (const auto& e : c.events) {
    std::string name(at(e, "method").get_string().value_or("?"));
    if (name.starts_with("event.")) name = name.substr(6);
    if (!with_intents && name == "intentApplied") continue;
    if (name == "telemetryLayout") continue;
    // A save's commit is told when the writer is done, at no fixed point among the answers.
    if (name == "projectCommitted") continue;
    if (name == "projectNotice" && at(at(e, "params"), "kind") == Value("clipsUnheard")) continue;
    out.push_back(name + " " + text_of(at(e, "params")));
  }
  c.events.clear();
  return out;
}

/// Reads events on a client that sent nothing until `n` are kept (or 30 s pass).
std::vector<std::string> take_n(Client& c, std::size_t n, bool with_intents = false) {
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    // A ping's answer comes after every event published before it.
    c.call("ping");
    for (auto& e : take(c, with_intents)) out.push_back(std::move(e));
  }
  return out;
}

std::string typed(std::string_view code, std::string_view text, std::string_view details = "") {
  std::string message = text_of(Value(text));
  message = message.substr(1, message.size() - 2);
  if (details.empty())
    return fmt::format(R"(error:{{"code":-32603,"data":{{"errorCode":"{}"}},"message":"{}"}})", code, message);
  return fmt::format(R"(error:{{"code":-32603,"data":{{"details":{},"errorCode":"{}"}},"message":"{}"}})", details,
                     code, message);
}

std::string invalid(std::string_view message) {
  return fmt::format(
      R"(error:{{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})", message);
}

std::string type_error(std::string_view want, std::string_view found) {
  return invalid(fmt::format("[json.exception.type_error.302] type must be {}, but is {}", want, found));
}

/// The text with each "$NAME" replaced, longest names first.
std::string sub(std::string s, const std::map<std::string, std::string>& vars) {
  for (auto it = vars.rbegin(); it != vars.rend(); ++it)
    for (std::size_t p = 0; (p = s.find(it->first, p)) != std::string::npos; p += it->second.size())
      s.replace(p, it->first.size(), it->second);
  return s;
}

std::string unquote(const std::string& answer) {
  auto v = qor_json::parse(answer);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Row {
  std::string method, params, want;
};

void expect_rows(Client& c, const std::vector<Row>& rows, const std::map<std::string, std::string>& vars = {}) {
  for (const auto& r : rows) {
    const std::string params = sub(r.params, vars);
    EXPECT_EQ(ask(c, r.method, params), sub(r.want, vars)) << r.method << " " << params;
  }
}

std::string path_params(const fs::path& p) { return fmt::format(R"({{"path":"{}"}})", p.string()); }

/// A song of two scenes on deck loop-a ("Verse" with two tracks, "Hook" with
/// one) and one on loop-b ("Loop"); the ids by "$S1".."$S3", "$T1".."$T3".
std::map<std::string, std::string> song(Client& c, const fs::path& pkg) {
  std::map<std::string, std::string> v;
  EXPECT_EQ(at(c.ok("project.new", path_params(pkg)), "success"), Value(true));
  v["$S1"] = unquote(ask(c, "scene.create", R"({"name":"Verse"})"));
  v["$S2"] = unquote(ask(c, "scene.create", R"({"name":"Hook"})"));
  v["$S3"] = unquote(ask(c, "scene.create", R"({"name":"Loop","deckId":"loop-b"})"));
  v["$T1"] = unquote(ask(c, "track.create", R"({"sceneId":"Verse","name":"Bass"})"));
  v["$T2"] = unquote(ask(c, "track.create", R"({"sceneId":"Verse","name":"Keys"})"));
  v["$T3"] = unquote(ask(c, "track.create", R"({"sceneId":"Hook","name":"Pad"})"));
  for (const auto& [k, id] : v) EXPECT_EQ(id.size(), 36u) << k;
  take(c);
  return v;
}

TEST(MethodSurface, EachFamilyRefusesMissingMistypedAndUnknownParameters) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "refusals.qorproject");
  const std::string no_track = "00000000-0000-4000-8000-00000000dead";
  v["$NONE"] = no_track;
  const std::string note_object = invalid("[json.exception.type_error.306] cannot use value() with number");
  std::string many_points = "[";
  for (int i = 0; i < 1025; ++i) many_points += i ? R"(,{"time":1})" : R"({"time":1})";
  many_points += "]";
  v["$POINTS"] = many_points;
  v["$LONG"] = std::string(257, 'n');
  v["$GEN65"] = std::string(65, 'g');
  const std::string index_error =
      R"~(error:{"code":-32602,"data":{"details":{"pointer":"/index","why":"a non-negative integer (the copy's position among the deck's user scenes)"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /index: a non-negative integer (the copy's position among the deck's user scenes)"})~";
  expect_rows(
      c,
      {
          // Tracks: the required id first, then the types, then the lookups.
          {"track.setVolume", "{}", typed("INTERNAL_ERROR", "trackId is required")},
          {"track.setVolume", R"({"trackId":""})", typed("INTERNAL_ERROR", "trackId is required")},
          {"track.setVolume", R"({"trackId":7})", type_error("string", "number")},
          {"track.setVolume", R"({"trackId":"$T1","volumeDb":null})", type_error("number", "null")},
          {"track.setVolume", R"({"trackId":"$NONE","volumeDb":1})", R"({"success":false})"},
          {"track.setPan", R"({"trackId":"$T1","pan":"left"})", type_error("number", "string")},
          {"track.setPan", R"({"trackId":"Bass","pan":0.5})", R"({"success":false})"},
          {"track.setMute", R"({"trackId":"$T1","muted":1})", type_error("boolean", "number")},
          {"track.setSolo", R"({"trackId":"$T1","solo":"yes"})", type_error("boolean", "string")},
          {"track.delete", R"({"trackId":"$NONE"})", R"({"success":false})"},
          {"track.setAppId", R"({"trackId":"$NONE","appId":"$NONE"})", R"({"success":false})"},
          {"track.move", R"({"trackId":"$T1","afterTrackId":"$NONE"})", R"({"success":false})"},
          {"track.move", R"({"trackId":"$T1","afterTrackId":"$T1"})", R"({"success":true})"},
          {"track.move", R"({"trackId":"$T1","afterTrackId":[]})", type_error("string", "array")},
          {"track.create", R"({"sceneId":"Verse","index":"0"})", type_error("number", "string")},
          {"track.create", R"({"sceneId":"Verse","name":5})", type_error("string", "number")},
          {"track.clearAllSolos", R"({"deckId":false})", type_error("string", "boolean")},
          {"track.setVolumeAutomation", "{}", typed("INTERNAL_ERROR", "trackId is required")},
          {"track.setVolumeAutomation", R"({"trackId":"$T1","points":$POINTS})",
           invalid("points: 1025 points (at most 1024)")},
          {"track.setVolumeAutomation", R"({"trackId":"$T1","points":[{"time":"0"}]})", type_error("number", "string")},
          {"track.setVolumeAutomation", R"({"trackId":"$NONE","points":[]})", R"({"success":false})"},
          {"track.copyToScene", "{}", typed("INTERNAL_ERROR", "sourceTrackId is required")},
          {"track.copyToScene", R"({"sourceTrackId":"$T1","destSceneId":"Nowhere"})",
           typed("INTERNAL_ERROR", "Failed to copy track to scene")},
          {"track.copyToScene", R"({"sourceTrackId":"$T1","destSceneId":"Hook","newQorTrackId":3})",
           type_error("string", "number")},
          // MIDI: the notes are checked only once the track was found.
          {"midi.createClip", "{}", typed("INTERNAL_ERROR", "trackId is required")},
          {"midi.createClip", R"({"trackId":"$T1","startTime":"0"})", type_error("number", "string")},
          {"midi.createClip", R"({"trackId":"$T1","notes":[5]})", note_object},
          {"midi.createClip", R"({"trackId":"$T1","notes":[{"startBeat":null,"startQn":1}]})",
           type_error("number", "null")},
          {"midi.createClip", R"({"trackId":"$T1","notes":[{"channel":"1"}]})", type_error("number", "string")},
          {"midi.createClip", R"({"trackId":"$NONE","notes":[5]})",
           typed("INTERNAL_ERROR", "Failed to create MIDI clip")},
          {"midi.clearClips", "{}", typed("INTERNAL_ERROR", "trackId is required")},
          {"midi.getTrackNotes", "{}", typed("INTERNAL_ERROR", "trackId is required")},
          {"midi.getTrackNotes", R"({"trackId":"$T1","timeSigDenominator":"4"})", type_error("number", "string")},
          {"midi.getTrackNotes", R"({"trackId":"$NONE"})", typed("INTERNAL_ERROR", "Track not found: $NONE")},
          // Scenes.
          {"scene.delete", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
          {"scene.delete", R"({"sceneId":4})", type_error("string", "number")},
          {"scene.setMute", R"({"sceneId":"Verse","muted":"yes"})", type_error("boolean", "string")},
          {"scene.setMute", R"({"sceneId":"Nowhere","muted":true})", R"({"success":false})"},
          {"scene.setVolume", R"({"sceneId":5,"volumeDb":1})", typed("INVALID_PARAMS", "sceneId is required")},
          {"scene.setVolume", R"({"sceneId":"Verse"})", typed("INVALID_PARAMS", "volumeDb (a number, dB) is required")},
          {"scene.setVolume", R"({"sceneId":"Nowhere","volumeDb":1})", typed("SCENE_NOT_FOUND", "No scene 'Nowhere'")},
          {"scene.addTrack", R"({"trackId":"$T1"})", typed("INTERNAL_ERROR", "sceneId is required")},
          {"scene.addTrack", R"({"sceneId":"Hook"})", typed("INTERNAL_ERROR", "trackId is required")},
          {"scene.addTrack", R"({"trackId":"Bass","sceneId":"Hook"})", R"({"success":false})"},
          {"scene.addTrack", R"({"trackId":"$T1","sceneId":"Nowhere"})", R"({"success":false})"},
          {"scene.rename", R"({"sceneId":"Verse","newName":7})", type_error("string", "number")},
          {"scene.rename", R"({"sceneId":"Verse","newName":"$LONG"})", R"({"success":false})"},
          {"scene.create", R"({"name":true})", type_error("string", "boolean")},
          {"scene.getOrCreate", R"({"name":"Outro","deckId":"loop-c"})",
           typed("INTERNAL_ERROR", "Failed to get or create scene")},
          {"scene.duplicate", "{}", typed("INTERNAL_ERROR", "sourceSceneId is required")},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"V2","index":1.5})", index_error},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"V2","index":2.0})", index_error},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"V2","index":"2"})", index_error},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"$LONG"})",
           typed("INTERNAL_ERROR", "Failed to duplicate scene")},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"a\nb"})",
           typed("INTERNAL_ERROR", "Failed to duplicate scene")},
          {"scene.info", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
          {"scene.info", R"({"sceneId":5})", type_error("string", "number")},
          {"scene.info", R"({"sceneId":"Nowhere"})", typed("INTERNAL_ERROR", "Scene not found: Nowhere")},
          {"scene.getVolume", R"({"sceneId":"Nowhere"})", typed("SCENE_NOT_FOUND", "No scene 'Nowhere'")},
          {"panelBus.list", R"({"sceneId":"Verse"})", "[]"},
          // Decks.
          {"deck.setBPM", "{}", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.setBPM", R"({"deckId":"loop-a","bpm":"fast"})", type_error("number", "string")},
          {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigDenominator":0})",
           typed("INTERNAL_ERROR", "timeSigNumerator and timeSigDenominator must be positive integers")},
          {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigNumerator":"3"})", type_error("number", "string")},
          {"deck.setLoopBars", "{}", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.setLoopBars", R"({"deckId":"loop-a","bars":"8"})", type_error("number", "string")},
          {"deck.assignScene", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
          {"deck.assignScene", R"({"sceneId":"Verse"})", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.assignScene", R"({"sceneId":"Verse","deckId":"loop-c"})", R"({"success":false})"},
          {"deck.addTrack", R"({"trackId":"$T1"})", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.addTrack", R"({"trackId":"$NONE","deckId":"loop-a"})", R"({"success":false})"},
          {"deck.getState", "{}", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.getPhase", R"({"deckId":"loop-c"})", typed("INTERNAL_ERROR", "Deck not found: loop-c")},
          // Panel buses: each handler's own checks, in its order.
          {"panelBus.create", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
          {"panelBus.create", R"({"sceneId":"Verse"})", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.create", R"({"sceneId":"Verse","generatorType":5})", type_error("string", "number")},
          {"panelBus.create", R"({"sceneId":"Verse","panelBusId":"not-an-id"})",
           typed("INTERNAL_ERROR", "Failed to create panel bus not-an-id under scene Verse")},
          {"panelBus.create", R"({"sceneId":"Verse","panelBusId":"$S2"})",
           typed("INTERNAL_ERROR", "Failed to create panel bus $S2 under scene Verse")},
          {"panelBus.create", R"({"sceneId":"Nowhere","panelBusId":"$NONE"})",
           typed("INTERNAL_ERROR", "Failed to create panel bus $NONE under scene Nowhere")},
          {"panelBus.create", R"({"sceneId":"Verse","panelBusId":"$NONE","generatorType":"$GEN65"})",
           typed("INTERNAL_ERROR", "Failed to create panel bus $NONE under scene Verse")},
          {"panelBus.destroy", "{}", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.destroy", R"({"panelBusId":"$T1"})",
           typed("INTERNAL_ERROR", "PANEL_BUS_NOT_FOUND: no bus with marker $T1")},
          {"panelBus.restamp", "{}", typed("INTERNAL_ERROR", "engineFolderId is required")},
          {"panelBus.restamp", R"({"engineFolderId":"$NONE"})", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.restamp", R"({"engineFolderId":"$NONE","panelBusId":"$NONE"})",
           typed("INTERNAL_ERROR", "Failed to restamp folder $NONE as $NONE")},
          {"panelBus.setMute", "{}", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.setMute", R"({"panelBusId":"$NONE","muted":"on"})", type_error("boolean", "string")},
          {"panelBus.setSolo", "{}", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.setVolume", R"({"panelBusId":"$NONE","volumeDb":null})", type_error("number", "null")},
          {"panelBus.setVolume", R"({"panelBusId":"$NONE","volumeDb":1})",
           typed("INTERNAL_ERROR", "Failed to set volume on bus $NONE")},
          {"panelBus.routeTrack", R"({"panelBusId":"$NONE"})", typed("INTERNAL_ERROR", "trackId is required")},
          {"panelBus.routeTrack", R"({"trackId":"$T1"})", typed("INTERNAL_ERROR", "panelBusId is required")},
          {"panelBus.routeTrack", R"({"panelBusId":"$NONE","trackId":"$T1"})",
           typed("INTERNAL_ERROR", "Failed to route track $T1 into bus $NONE")},
          {"panelBus.unrouteTrack", R"({"panelBusId":"$NONE","trackId":"$T1"})",
           typed("INTERNAL_ERROR", "Failed to unroute track $T1 from bus $NONE")},
          // Session, transport and the settings outside the document.
          {"scene.activate", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
          {"scene.activate", R"({"sceneId":"Nowhere"})", R"({"success":false})"},
          {"deck.mute", "{}", typed("INTERNAL_ERROR", "deckId is required")},
          {"deck.unmute", R"({"deckId":1})", type_error("string", "number")},
          {"transport.setLoopRange", R"({"startSeconds":"0"})", type_error("number", "string")},
          {"transport.setTimeSignature", R"({"timeSigNumerator":4,"timeSigDenominator":32})", R"({"success":false})"},
          {"transport.setTimeSignature", R"({"timeSigNumerator":0})", R"({"success":false})"},
          {"transport.setTimeSignature", R"({"timeSigDenominator":3})", R"({"success":false})"},
          {"performanceDeck.setGain", R"({"gain":"1"})", type_error("number", "string")},
          {"clipLauncher.setQuantisation", R"({"type":5})", type_error("string", "number")},
          {"clipLauncher.getQuantisation", "{}", R"({"quantisation":"bar"})"},
          {"track.materializeChain", R"({"trackId":5})", type_error("string", "number")},
          {"track.materializeChain", R"({"trackId":"$NONE"})", typed("INTERNAL_ERROR", "Track not found: $NONE")},
      },
      v);
  // None of these changed the song: no edit was announced and nothing was journaled.
  EXPECT_EQ(take(c, true), std::vector<std::string>{});
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), Value(6));
}

TEST(MethodSurface, CompositeEditsUndoAsOneStepAndEveryClientSeesTheirEvents) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  Client other(core.port());
  auto v = song(c, core.dir.path / "steps.qorproject");
  // A ping's answer comes after every event published before it.
  other.call("ping");
  other.take_names();
  v["$B1"] = "11111111-2222-4333-8444-555555555555";
  const auto seq = [&] { return at(c.ok("project.snapshot"), "seq"); };
  const auto undo = [&] { return at(c.ok("intent.undo"), "seq").get_u64().has_value(); };

  // An edit's own events come after its "intentApplied", all before its answer.
  EXPECT_EQ(ask(c, "track.setVolume", sub(R"({"trackId":"$T1","volumeDb":-3})", v)), R"({"success":true})");
  const auto first = take(c, true);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("intentApplied ")) << first[0];
  EXPECT_EQ(first[1], sub(R"(trackStateChanged {"property":"volume","trackId":"$T1","value":-3.0})", v));
  // The other client gets the same events, in the same order.
  other.take_names();
  EXPECT_EQ(take_n(other, 2, true), first);

  // A bus with two routed tracks goes in one step, and comes back with its routing.
  ASSERT_EQ(ask(c, "panelBus.create", sub(R"({"sceneId":"Verse","generatorType":"keys","panelBusId":"$B1"})", v)),
            sub(R"({"engineFolderId":"$B1","panelBusId":"$B1"})", v));
  for (auto t : {"$T1", "$T2"})
    ASSERT_EQ(ask(c, "panelBus.routeTrack", sub(fmt::format(R"({{"panelBusId":"$B1","trackId":"{}"}})", t), v)),
              R"({"success":true})");
  const std::string routed = ask(c, "panelBus.list", sub(R"({"sceneId":"$S1"})", v));
  // Each routed track heads its bus's group.
  EXPECT_EQ(routed,
            sub(R"([{"engineFolderId":"$B1","generatorType":"keys","panelBusId":"$B1","trackIds":["$T2","$T1"]}])", v));
  take(c);
  const Value before_destroy = seq();
  EXPECT_EQ(ask(c, "panelBus.destroy", sub(R"({"panelBusId":"$B1"})", v)), R"({"success":true})");
  EXPECT_EQ(seq().get_u64(), before_destroy.get_u64().value_or(0) + 1);
  EXPECT_EQ(take(c), (std::vector<std::string>{sub(R"(panelBusChanged {"op":"destroy","panelBusId":"$B1"})", v)}));
  EXPECT_EQ(ask(c, "panelBus.list", sub(R"({"sceneId":"$S1"})", v)), "[]");
  for (auto t : {"$T1", "$T2"})
    EXPECT_NE(ask(c, "track.info", sub(fmt::format(R"({{"trackId":"{}"}})", t), v)).find(sub(R"("parentId":"$S1")", v)),
              std::string::npos);
  ASSERT_TRUE(undo());
  EXPECT_EQ(ask(c, "panelBus.list", sub(R"({"sceneId":"$S1"})", v)), routed);

  // Clearing the solos of both decks is one step; its undo tells each track's solo again.
  for (auto t : {"$T1", "$T3"})
    ASSERT_EQ(ask(c, "track.setSolo", sub(fmt::format(R"({{"trackId":"{}","solo":true}})", t), v)),
              R"({"success":true})");
  take(c);
  const auto solos = seq().get_u64().value_or(0);
  EXPECT_EQ(ask(c, "track.clearAllSolos"), R"({"success":true})");
  EXPECT_EQ(seq().get_u64(), solos + 1);
  take(c);
  ASSERT_TRUE(undo());
  auto undone = take(c);
  std::vector<std::string> resoloed = {sub(R"(trackStateChanged {"property":"solo","trackId":"$T1","value":true})", v),
                                       sub(R"(trackStateChanged {"property":"solo","trackId":"$T3","value":true})", v)};
  std::sort(undone.begin(), undone.end());
  std::sort(resoloed.begin(), resoloed.end());
  EXPECT_EQ(undone, resoloed);
  for (auto t : {"$T1", "$T3"})
    EXPECT_NE(ask(c, "track.info", sub(fmt::format(R"({{"trackId":"{}"}})", t), v)).find(R"("solo":true)"),
              std::string::npos);
  ASSERT_TRUE(at(c.ok("intent.redo"), "seq").get_u64().has_value());
  EXPECT_NE(ask(c, "track.info", sub(R"({"trackId":"$T3"})", v)).find(R"("solo":false)"), std::string::npos);

  // Every scene goes in one step; the undo brings each back, announced to both clients.
  const std::string scenes = ask(c, "scene.list");
  const std::string tracks = ask(c, "track.list");
  take(c);
  other.call("ping");
  other.take_names();
  // The count is the legacy one: the scenes and the bus that came back, not the tracks.
  EXPECT_EQ(ask(c, "scene.deleteAll"), R"({"deleted":4})");
  EXPECT_EQ(take(c), (std::vector<std::string>{R"(scenesCleared {"deleted":4})"}));
  EXPECT_EQ(ask(c, "scene.list"), "[]");
  EXPECT_EQ(ask(c, "track.list"), "[]");
  ASSERT_TRUE(undo());
  EXPECT_EQ(ask(c, "scene.list"), scenes);
  EXPECT_EQ(ask(c, "track.list"), tracks);
  auto created = take(c);
  std::sort(created.begin(), created.end());
  std::vector<std::string> want;
  for (auto [id, name] : {std::pair{"$S1", "Verse"}, std::pair{"$S2", "Hook"}, std::pair{"$S3", "Loop"}})
    want.push_back(sub(fmt::format(R"(sceneCreated {{"name":"{}","sceneId":"{}"}})", name, id), v));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(created, want);
  auto seen = take_n(other, 4);
  std::sort(seen.begin(), seen.end());
  want.push_back(R"(scenesCleared {"deleted":4})");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);

  // Undoing a legacy edit tells the legacy event of the state it restores.
  ASSERT_EQ(ask(c, "track.setMute", sub(R"({"trackId":"$T2","muted":true})", v)), R"({"success":true})");
  EXPECT_EQ(take(c), (std::vector<std::string>{
                         sub(R"(trackStateChanged {"property":"muted","trackId":"$T2","value":true})", v)}));
  ASSERT_TRUE(undo());
  EXPECT_EQ(take(c), (std::vector<std::string>{
                         sub(R"(trackStateChanged {"property":"muted","trackId":"$T2","value":false})", v)}));
  EXPECT_EQ(ask(c, "track.deleteAll"), R"({"deleted":3})");
  ASSERT_TRUE(undo());
  EXPECT_EQ(ask(c, "track.list"), tracks);
}

TEST(MethodSurface, TheSessionIsKeptBesideTheDocumentAndComesBackAfterAClose) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "session.qorproject";
  auto v = song(c, pkg);
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  const auto journaled = journal_lines(pkg).size();
  const Value seq = at(c.ok("project.snapshot"), "seq");

  expect_rows(c,
              {
                  {"scene.activate", R"({"sceneId":"Hook"})", R"({"success":true})"},
                  {"scene.activate", R"({"sceneId":"$S3"})", R"({"success":true})"},
                  {"deck.mute", R"({"deckId":"loop-b"})", R"({"success":true})"},
                  {"transport.setLoopRange", R"({"startSeconds":1,"endSeconds":3})", R"({"success":true})"},
                  {"clipLauncher.setEnabled", R"({"enabled":true})", R"({"enabled":true,"success":true})"},
              },
              v);
  EXPECT_EQ(take(c, true),
            (std::vector<std::string>{
                R"(sceneActivated {"sceneId":"Hook"})", sub(R"(sceneActivated {"sceneId":"$S3"})", v),
                R"(deckStateChanged {"deck":"loop-b","property":"muted","value":true})",
                R"(transportStateChanged {"endSeconds":3.0,"property":"loopRange","startSeconds":1.0})"}));
  // Nothing of it is a document edit.
  EXPECT_EQ(at(c.ok("project.snapshot"), "seq"), seq);
  EXPECT_EQ(at(c.ok("project.info"), "modified"), Value(false));
  const std::string scenes = ask(c, "scene.list");
  EXPECT_EQ(
      scenes,
      sub(R"([{"id":"$S2","muted":false,"name":"Hook","solo":true,"trackIds":["$T3"]},{"id":"$S1","muted":true,"name":"Verse","solo":false,"trackIds":["$T2","$T1"]},{"id":"$S3","muted":false,"name":"Loop","solo":true,"trackIds":[]}])",
          v));
  const std::string deck_b = ask(c, "deck.getState", R"({"deckId":"loop-b"})");
  EXPECT_NE(deck_b.find(R"("isMuted":true)"), std::string::npos) << deck_b;

  // Closed and opened again: the active scenes and the mute come back, an opened
  // song starts without a transport loop, and the launcher's switch belongs to
  // the engine, not to the project.
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
  // The close wrote the session file beside the document.
  const auto stored = [&] {
    auto file = qor_json::parse(slurp(pkg / ".cache" / "session.json"));
    return file ? *file : Value("<no session file>");
  };
  const Value first = stored();
  EXPECT_EQ(text_of(at(at(first, "transport"), "loopRange")), R"({"endSec":3,"startSec":1})");
  EXPECT_EQ(text_of(at(first, "decks")),
            sub(R"({"loop-a":{"activeSceneId":"$S2","muted":false},"loop-b":{"activeSceneId":"$S3","muted":true}})",
                v));
  ASSERT_EQ(at(c.ok("project.open", path_params(pkg)), "success"), Value(true));
  EXPECT_EQ(journal_lines(pkg).size(), journaled);
  EXPECT_EQ(ask(c, "scene.list"), scenes);
  EXPECT_EQ(ask(c, "deck.getState", R"({"deckId":"loop-b"})"), deck_b);
  EXPECT_EQ(ask(c, "clipLauncher.isEnabled"), R"({"enabled":true})");
  // The range was given in seconds at this tempo: a tempo change drops it.
  take(c);
  EXPECT_EQ(ask(c, "transport.setLoopRange", R"({"startSeconds":1,"endSeconds":3})"), R"({"success":true})");
  EXPECT_EQ(ask(c, "transport.setBPM", R"({"bpm":90})"), R"({"success":true})");
  EXPECT_EQ(ask(c, "deck.unmute", R"({"deckId":"loop-b"})"), R"({"success":true})");
  EXPECT_NE(ask(c, "deck.getState", R"({"deckId":"loop-b"})").find(R"("isMuted":false)"), std::string::npos);
  EXPECT_EQ(take(c), (std::vector<std::string>{
                         R"(transportStateChanged {"endSeconds":3.0,"property":"loopRange","startSeconds":1.0})",
                         R"(transportStateChanged {"property":"bpm","value":90.0})",
                         R"(deckStateChanged {"deck":"loop-b","property":"muted","value":false})"}));
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
  const Value second = stored();
  EXPECT_EQ(at(at(second, "transport"), "loopRange"), Value()) << text_of(second);
  EXPECT_EQ(at(at(at(second, "decks"), "loop-b"), "muted"), Value(false)) << text_of(second);
  // An invalid range clears a set one, and is told as asked either way.
  ASSERT_EQ(at(c.ok("project.open", path_params(pkg)), "success"), Value(true));
  take(c);
  expect_rows(c, {
                     {"transport.setLoopRange", R"({"startSeconds":2,"endSeconds":6})", R"({"success":true})"},
                     {"transport.setLoopRange", R"({"startSeconds":-1,"endSeconds":6})", R"({"success":true})"},
                     {"transport.setLoopRange", R"({"startSeconds":-1,"endSeconds":6})", R"({"success":true})"},
                 });
  EXPECT_EQ(take(c), (std::vector<std::string>{
                         R"(transportStateChanged {"endSeconds":6.0,"property":"loopRange","startSeconds":2.0})",
                         R"(transportStateChanged {"endSeconds":6.0,"property":"loopRange","startSeconds":-1.0})",
                         R"(transportStateChanged {"endSeconds":6.0,"property":"loopRange","startSeconds":-1.0})"}));
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
  EXPECT_EQ(at(at(stored(), "transport"), "loopRange"), Value()) << text_of(stored());
}

TEST(MethodSurface, AReadOnlyPackageRefusesEveryLegacyEditThatWouldWrite) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "reader.qorproject";
  auto v = song(c, pkg);
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
  // A newer format than this core writes: it opens as a reader.
  make_newer(pkg);
  ASSERT_EQ(at(c.ok("project.open", path_params(pkg)), "mode"), Value("reader"));
  const std::string why(at(c.ok("project.snapshot"), "readOnly").get_string().value_or("<none>"));
  ASSERT_TRUE(why.starts_with("reader mode: ")) << why;
  const std::string read_only =
      typed("READ_ONLY", "The project is read-only: " + why, text_of(Value(qor_json::Object{{"why", Value(why)}})));
  const std::string tracks = ask(c, "track.list");
  take(c);
  expect_rows(
      c,
      {
          {"track.create", R"({"sceneId":"Verse"})", read_only},
          {"track.setVolume", R"({"trackId":"$T1","volumeDb":-6})", read_only},
          {"track.setName", R"({"trackId":"$T1","name":"Low"})", read_only},
          {"track.deleteAll", "{}", read_only},
          {"scene.create", R"({"name":"Bridge"})", read_only},
          {"scene.rename", R"({"sceneId":"Verse","newName":"V"})", read_only},
          {"scene.setVolume", R"({"sceneId":"Verse","volumeDb":-6})", read_only},
          {"scene.deleteAll", "{}", read_only},
          {"scene.getOrCreate", R"({"name":"Bridge"})", typed("INTERNAL_ERROR", "Failed to get or create scene")},
          {"midi.createClip", R"({"trackId":"$T1","notes":[{}]})", read_only},
          {"transport.setBPM", R"({"bpm":90})", read_only},
          {"deck.setGlobalBPM", R"({"bpm":90})", read_only},
          {"panelBus.create", R"({"sceneId":"Verse","panelBusId":"11111111-2222-4333-8444-555555555555"})", read_only},
          {"track.copyToScene", R"({"sourceTrackId":"$T1","destSceneId":"Hook"})", read_only},
          {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"V2"})", read_only},
          // What submits nothing still answers.
          {"transport.setBPM", R"({"bpm":120})", R"({"success":true})"},
          {"scene.create", R"({"name":"Verse"})", R"("$S1")"},
          {"scene.addTrack", R"({"trackId":"$T1","sceneId":"Verse"})", R"({"success":true})"},
          {"track.move", R"({"trackId":"$T1","afterTrackId":"$T2"})", R"({"success":true})"},
          {"scene.activate", R"({"sceneId":"Verse"})", R"({"success":true})"},
      },
      v);
  EXPECT_EQ(ask(c, "track.list"), tracks);
  // Only the answers that changed nothing were announced.
  EXPECT_EQ(take(c, true), (std::vector<std::string>{R"(transportStateChanged {"property":"bpm","value":120.0})",
                                                     sub(R"(sceneTrackAdded {"sceneId":"Verse","trackId":"$T1"})", v),
                                                     R"(sceneActivated {"sceneId":"Verse"})"}));
}

TEST(MethodSurface, TheRoutedOutputIsTheDeviceOutputOnChannelsOneAndTwo) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "routing.qorproject");
  const auto output_of = [&](std::string_view deck) {
    auto list = qor_json::parse(ask(c, "deck.list"));
    if (!list) return std::string("<no list>");
    for (const auto& row : at(*list, "decks").as_array())
      if (at(row, "id") == Value(deck)) return std::string(at(row, "outputDeviceId").get_string().value_or("<none>"));
    return std::string("<no deck>");
  };
  EXPECT_EQ(output_of("loop-a"), "");
  const std::string not_34 =
      typed("NOT_AVAILABLE", "Output channels 3-4 are not available: the core plays on channels 1-2 of its device",
            R"({"available":[1,2],"left":3,"right":4})");
  expect_rows(c,
              {
                  {"audio.applyRoutingConfig", R"({"outputPair":{"left":3,"right":4}})", not_34},
                  {"audio.applyRoutingConfig",
                   R"({"outputPair":{"left":3,"right":4},"soloOutputPair":{"left":1,"right":2}})", not_34},
                  {"audio.applyRoutingConfig", R"({"soloOutputPair":{"left":2,"right":3}})",
                   typed("NOT_AVAILABLE",
                         "Output channels 2-3 are not available: the core plays on channels 1-2 of its device",
                         R"({"available":[1,2],"left":2,"right":3})")},
                  {"audio.applyRoutingConfig", R"({"outputPair":[1,2]})",
                   invalid("[json.exception.type_error.306] cannot use value() with array")},
                  {"audio.applyRoutingConfig", R"({"outputPair":{"left":"1"}})", type_error("number", "string")},
                  {"audio.applyRoutingConfig", R"({"outputDeviceId":5})", type_error("string", "number")},
                  // A chain of no external plugin has nothing to materialise.
                  {"track.materializeChain", R"({"trackId":"$T1"})",
                   R"({"deferredUntilStop":false,"materializing":false,"plugins":0,"success":true})"},
              },
              v);
  // A refused routing sets nothing.
  EXPECT_EQ(output_of("loop-a"), "");
  // Channels out of range fall back to 1 and 2; the decks then name the dummy pair.
  EXPECT_EQ(ask(c, "audio.applyRoutingConfig", R"({"outputDeviceId":"anything","outputPair":{"left":0,"right":7}})"),
            R"({"success":true})");
  EXPECT_EQ(output_of("loop-a"), "out_8cf144fe");
  EXPECT_EQ(output_of("loop-b"), "out_8cf144fe");
  EXPECT_EQ(at(c.ok("audio.getCurrentDevice"), "id"), Value("out_8cf144fe"));
}

TEST(MethodSurface, ThePerformanceDeckReadsItsActiveSceneWithoutALoadedLoop) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "perf.qorproject");
  // Before deck loop-b has an active scene: the document's meter and 4 bars, no scene.
  const std::string idle = ask(c, "performanceDeck.getState");
  EXPECT_NE(idle.find(R"("hasAudioLoaded":false)"), std::string::npos) << idle;
  EXPECT_NE(idle.find(R"("sceneId":"")"), std::string::npos) << idle;
  EXPECT_EQ(ask(c, "performanceDeck.getCurrentSceneId"), R"({"sceneId":"","success":true})");

  ASSERT_EQ(ask(c, "scene.activate", R"({"sceneId":"Loop"})"), R"({"success":true})");
  ASSERT_EQ(ask(c, "deck.setTimeSignature", R"({"deckId":"loop-b","timeSigNumerator":7,"timeSigDenominator":8})"),
            R"({"success":true})");
  // 7/8 over 4 bars is 14 quarter notes: 7 s at 120 bpm, 28 eighths to the loop's end.
  const auto state = qor_json::parse(ask(c, "performanceDeck.getState"));
  ASSERT_TRUE(state);
  const std::map<std::string, std::string> want = {
      {"sceneId", sub(R"("$S3")", v)},
      {"currentSceneId", sub(R"("$S3")", v)},
      {"hasAudioLoaded", "true"},
      {"durationSeconds", "7.0"},
      {"barCount", "4"},
      {"beatsPerBar", "7"},
      {"timeSigNumerator", "7"},
      {"timeSigDenominator", "8"},
      {"bpm", "120.0"},
      {"hasQueuedLoop", "false"},
      {"outputLeftChannel", "0"},
      {"outputRightChannel", "1"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(text_of(at(*state, key)), value) << key;
  const auto position = qor_json::parse(ask(c, "performanceDeck.getMusicalPosition"));
  ASSERT_TRUE(position);
  EXPECT_EQ(text_of(at(*position, "totalBars")), "4");
  EXPECT_EQ(text_of(at(*position, "timeSigNumerator")), "7");
  EXPECT_EQ(text_of(at(*position, "timeSigDenominator")), "8");
  // The deck has not played: its clock stands at 0.
  EXPECT_EQ(text_of(at(*position, "beatsUntilLoopEnd")), "28.0");
  EXPECT_EQ(text_of(at(*position, "currentBar")), "1");
  EXPECT_EQ(ask(c, "performanceDeck.getCurrentSceneId"), sub(R"({"sceneId":"$S3","success":true})", v));
  EXPECT_EQ(ask(c, "performanceDeck.getQueuedLoopInfo"), R"({"hasQueuedLoop":false})");
  // The deck row of loop-b reads the same meter and length.
  const std::string row = ask(c, "deck.getState", R"({"deckId":"loop-b"})");
  EXPECT_NE(row.find(R"("loopBars":4,"loopCount":0,"loopLengthSeconds":7.0)"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("timeSigDenominator":8,"timeSigNumerator":7)"), std::string::npos) << row;
}

TEST(MethodSurface, ASceneQueuedOnAPlayingDeckBShowsUntilItsBoundary) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "queued.qorproject");
  v["$S4"] = unquote(ask(c, "scene.create", R"({"name":"Loop 2","deckId":"loop-b"})"));
  ASSERT_EQ(v["$S4"].size(), 36u);
  // A bar of 32/2 at 20 bpm lasts 192 s: deck B stays far from its boundary while the test reads.
  expect_rows(c, {
                     {"transport.setBPM", R"({"bpm":20})", R"({"success":true})"},
                     {"scene.activate", R"({"sceneId":"Loop"})", R"({"success":true})"},
                     {"deck.setTimeSignature", R"({"deckId":"loop-b","timeSigNumerator":32,"timeSigDenominator":2})",
                      R"({"success":true})"},
                     {"deck.play", R"({"deckId":"loop-b"})", R"({"success":true})"},
                 });
  ASSERT_TRUE(eventually([&] { return at(c.ok("performanceDeck.getState"), "isPlaying") == Value(true); }));
  EXPECT_EQ(ask(c, "performanceDeck.getQueuedLoopInfo"), R"({"hasQueuedLoop":false})");
  ASSERT_EQ(ask(c, "scene.activate", R"({"sceneId":"Loop 2"})"), R"({"success":true})");
  // The session names the new scene at once; the deck plays the old one until its boundary.
  EXPECT_EQ(
      ask(c, "performanceDeck.getQueuedLoopInfo"),
      sub(R"({"barCount":4,"bpm":20.0,"filePath":"","hasQueuedLoop":true,"sceneId":"$S4","timeSigDenominator":4,"timeSigNumerator":4})",
          v));
  const auto state = qor_json::parse(ask(c, "performanceDeck.getState"));
  ASSERT_TRUE(state);
  EXPECT_EQ(at(*state, "hasQueuedLoop"), Value(true));
  EXPECT_EQ(at(*state, "sceneId"), Value(v["$S3"]));
  EXPECT_EQ(at(*state, "timeSigNumerator"), Value(32));
  EXPECT_EQ(ask(c, "performanceDeck.getCurrentSceneId"), sub(R"({"sceneId":"$S3","success":true})", v));
  const auto rows = qor_json::parse(ask(c, "scene.list"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(text_of(find_by_id(*rows, v["$S4"])),
            sub(R"({"id":"$S4","muted":false,"name":"Loop 2","solo":true,"trackIds":[]})", v));
}

TEST(MethodSurface, NamesDecksBusesAndNotesAtTheirLimitsAndDefaults) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "limits.qorproject");
  const std::string longest(256, 'a');
  v["$N256"] = longest;
  v["$N257"] = longest + "b";
  const auto name_of = [&](const std::string& answer) {
    const std::string id = unquote(answer);
    auto row = qor_json::parse(ask(c, "track.info", fmt::format(R"({{"trackId":"{}"}})", id)));
    return row ? std::string(at(*row, "name").get_string().value_or("<none>")) : std::string("<no row>");
  };
  // A name is kept at 1 to 256 bytes without control characters; any other is "New Track".
  const std::pair<std::string, std::string> names[] = {
      {R"({"sceneId":"Hook","name":"$N256","index":-5})", longest},
      {R"({"sceneId":"Hook","name":"$N257"})", "New Track"},
      {R"({"sceneId":"Hook","name":""})", "New Track"},
      {R"({"sceneId":"Hook","name":"ab"})", "New Track"},
      {R"({"sceneId":"Hook","name":"café"})", "caf\u00e9"},
  };
  for (const auto& [params, want] : names)
    EXPECT_EQ(name_of(ask(c, "track.create", sub(params, v))), unquote("\"" + want + "\"")) << params;
  // A copy's name is cut back to 256 bytes: here the whole " (copy)" goes.
  const std::string full = unquote(ask(c, "track.create", sub(R"({"sceneId":"Hook","name":"$N256"})", v)));
  const auto copy = qor_json::parse(
      ask(c, "track.copyToScene", fmt::format(R"({{"sourceTrackId":"{}","destSceneId":"Verse"}})", full)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(name_of(text_of(at(*copy, "trackId"))), longest);
  // A 256-byte scene name is a duplicate's limit.
  EXPECT_EQ(at(c.ok("scene.duplicate", sub(R"({"sourceSceneId":"Hook","newName":"$N256"})", v)), "name"),
            Value(longest));

  // A duplicate goes to the deck named, else to its source's deck.
  const auto deck_of = [&](const std::string& scene) {
    auto snap = qor_json::parse(ask(c, "project.snapshot"));
    if (!snap) return std::string("<no snapshot>");
    const auto& decks = at(at(*snap, "project"), "decks").as_array();
    for (std::size_t d = 0; d < decks.size(); ++d)
      for (const auto& row : at(decks[d], "scenes").as_array())
        if (at(row, "id") == Value(scene)) return std::string(d == 0 ? "loop-a" : "loop-b");
    return std::string("<none>");
  };
  for (const auto& [deck, want] :
       {std::pair{"loop-b", "loop-b"}, std::pair{"LOOP-B", "loop-a"}, std::pair{"", "loop-a"}}) {
    const auto dup = qor_json::parse(
        ask(c, "scene.duplicate",
            fmt::format(R"({{"sourceSceneId":"Hook","newName":"Hook {}","targetDeckId":"{}"}})", deck, deck)));
    ASSERT_TRUE(dup);
    EXPECT_EQ(deck_of(std::string(at(*dup, "sceneId").get_string().value_or(""))), want) << deck;
  }
  // A bus created without a generator type has the empty one.
  v["$B9"] = "99999999-2222-4333-8444-555555555555";
  ASSERT_EQ(ask(c, "panelBus.create", sub(R"({"sceneId":"Verse","panelBusId":"$B9"})", v)),
            sub(R"({"engineFolderId":"$B9","panelBusId":"$B9"})", v));
  EXPECT_EQ(ask(c, "panelBus.list", sub(R"({"sceneId":"$S1"})", v)),
            sub(R"([{"engineFolderId":"$B9","generatorType":"","panelBusId":"$B9","trackIds":[]}])", v));

  // Notes: two equal ones are both sent and counted; the read gives them in beats.
  expect_rows(
      c,
      {
          {"midi.createClip", R"({"trackId":"$T3","notes":[{"startQn":1,"pitch":-5},{"startQn":1,"pitch":-5}]})",
           R"({"inserted":2,"success":true})"},
          {"midi.getTrackNotes", R"({"trackId":"$T3"})",
           R"({"clips":[{"endTime":8.0,"notes":[{"channel":0,"durationBeats":0.25,"pitch":0,"startBeat":1.0,"velocity":100},{"channel":0,"durationBeats":0.25,"pitch":0,"startBeat":1.0,"velocity":100}],"startTime":0.0}],"success":true})"},
          {"midi.clearClips", R"({"trackId":"$T3"})", R"({"deleted":1,"success":true})"},
          {"midi.getTrackNotes", R"({"trackId":"$T3"})", R"({"clips":[],"success":true})"},
      },
      v);
  // The clip edits are one step each.
  ASSERT_TRUE(at(c.ok("intent.undo"), "seq").get_u64().has_value());
  EXPECT_NE(ask(c, "midi.getTrackNotes", sub(R"({"trackId":"$T3"})", v)).find(R"("pitch":0)"), std::string::npos);
}

TEST(MethodSurface, ADuplicateListsItsBusesAndTracksInTheReverseOfItsSource) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  auto v = song(c, core.dir.path / "reverse.qorproject");
  v["$T4"] = unquote(ask(c, "track.create", R"({"sceneId":"Verse","name":"Lead"})"));
  v["$BA"] = "aaaaaaaa-2222-4333-8444-555555555555";
  v["$BB"] = "bbbbbbbb-2222-4333-8444-555555555555";
  expect_rows(c,
              {
                  {"panelBus.create", R"({"sceneId":"Verse","generatorType":"first","panelBusId":"$BA"})",
                   R"({"engineFolderId":"$BA","panelBusId":"$BA"})"},
                  {"panelBus.create", R"({"sceneId":"Verse","generatorType":"second","panelBusId":"$BB"})",
                   R"({"engineFolderId":"$BB","panelBusId":"$BB"})"},
                  {"panelBus.routeTrack", R"({"panelBusId":"$BA","trackId":"$T1"})", R"({"success":true})"},
                  {"panelBus.routeTrack", R"({"panelBusId":"$BB","trackId":"$T2"})", R"({"success":true})"},
              },
              v);
  const auto str = [](const Value& x) { return std::string(x.get_string().value_or("<none>")); };
  const auto name_of = [&](const Value& id) {
    auto row = qor_json::parse(ask(c, "track.info", fmt::format(R"({{"trackId":"{}"}})", str(id))));
    return row ? str(at(*row, "name")) : std::string("<no row>");
  };
  // A scene's track names in its order, then one row a bus: its type and its tracks' names.
  using Layout = std::vector<std::vector<std::string>>;
  const auto layout = [&](const std::string& scene) {
    Layout out(1);
    auto info = qor_json::parse(ask(c, "scene.info", fmt::format(R"({{"sceneId":"{}"}})", scene)));
    if (!info) return out;
    for (const auto& t : at(*info, "trackIds").as_array()) out[0].push_back(name_of(t));
    auto buses = qor_json::parse(ask(c, "panelBus.list", fmt::format(R"({{"sceneId":"{}"}})", str(at(*info, "id")))));
    if (!buses) return out;
    for (const auto& b : buses->as_array()) {
      out.push_back({str(at(b, "generatorType"))});
      for (const auto& t : at(b, "trackIds").as_array()) out.back().push_back(name_of(t));
    }
    return out;
  };
  const Layout source = layout("Verse");
  ASSERT_EQ(source.size(), 3u);
  ASSERT_EQ(source[0].size(), 3u);
  // Each bus with its one routed track.
  ASSERT_EQ(source[1].size(), 2u);
  ASSERT_EQ(source[2].size(), 2u);
  ASSERT_TRUE(c.ok("scene.duplicate", R"({"sourceSceneId":"Verse","newName":"Verse 2"})").is_object());
  // Tracks and buses reversed, each copied track on the copy of its bus.
  const auto copied = [](std::vector<std::string> names, std::size_t from) {
    for (std::size_t i = from; i < names.size(); ++i) names[i] += " (copy)";
    return names;
  };
  std::vector<std::string> tracks(source[0].rbegin(), source[0].rend());
  const Layout want{copied(tracks, 0), copied(source[2], 1), copied(source[1], 1)};
  EXPECT_EQ(layout("Verse 2"), want);
}

#ifdef QOR_ALSA_HAL_LIBRARY
TEST(MethodSurface, OnAHardwareDeviceTheDeviceReadsAndTheRoutedOutputNameItsOutputs) {
  TempDir config;
  const fs::path conf = config.path / "asound.conf";
  std::ofstream(conf) << "pcm.sink {\n  type null\n}\npcm.!default {\n  type plug\n  slave.pcm \"sink\"\n}\n";
  Core core({"--audio-device", "default"},
            {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}}, false);
  ASSERT_TRUE(core.started);
  ASSERT_TRUE(core.engine().wait_err([](const std::string& l) { return l.starts_with("qor-core: playing on "); }, 30s));
  Client c(core.port());
  song(c, core.dir.path / "device.qorproject");
  // A stereo device is one output on channels 1 and 2, whatever it calls its channels.
  const std::string output = R"("id":"out_b7a4b4c1","isDefault":true,"isEnabled":true,"name":"Output 1 + 2")";
  expect_rows(
      c,
      {
          {"audio.listDevices", "{}", "{\"devices\":[{" + output + "}]}"},
          {"audio.getCurrentDevice", "{}", "{" + output + "}"},
          // An id that names no output still gets the device's own name and pairs.
          {"audio.getDeviceCapabilities", R"({"deviceId":"none"})",
           R"({"availablePairs":[{"deviceId":"out_b7a4b4c1","deviceName":"Output 1 + 2","left":1,"right":2}],"channelCount":2,"deviceId":"none","name":"default"})"},
      });
  const auto outputs = [&] {
    std::vector<std::string> ids;
    if (auto list = qor_json::parse(ask(c, "deck.list")))
      for (const auto& row : at(*list, "decks").as_array()) ids.push_back(text_of(at(row, "outputDeviceId")));
    return ids;
  };
  EXPECT_EQ(outputs(), (std::vector<std::string>{R"("")", R"("")"}));
  EXPECT_EQ(ask(c, "audio.applyRoutingConfig"), R"({"success":true})");
  EXPECT_EQ(outputs(), (std::vector<std::string>{R"("out_b7a4b4c1")", R"("out_b7a4b4c1")"}));
}
#endif

namespace {

/// One per-method edit: its params, its answer and the legacy events every
/// client sees (without "intentApplied"). An answer of "=$NAME" keeps the
/// (quoted) answer as that name for the rows after it.
struct Edit {
  std::string method, params, want;
  std::vector<std::string> events;
};

/// Whether Node, reading the package's project.json and clip files, finds them
/// equal to `mine` ({"project", "clips"}); else where they differ.
std::string node_same(const fs::path& pkg, const fs::path& mine) {
  const std::string script = R"(
const fs = require('fs');
const path = require('path');
const [pkg, mine] = process.argv.slice(2);
const read = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));
const byId = (clips) => clips.slice().sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
const dir = path.join(pkg, 'clips');
const a = { project: read(path.join(pkg, 'project.json')),
            clips: byId(fs.readdirSync(dir).map((f) => read(path.join(dir, f)))) };
// A clip file names its own form; the clip is the rest.
const forms = new Set(a.clips.map((clip) => clip.schema));
a.clips.forEach((clip) => delete clip.schema);
if (forms.size > 1 || (forms.size === 1 && !forms.has('qor-clip/1'))) a.clipForms = [...forms];
const b = read(mine);
b.clips = byId(b.clips);
const diff = (x, y, at) => {
  if (typeof x !== typeof y || Array.isArray(x) !== Array.isArray(y) || (x === null) !== (y === null))
    return at + ': ' + JSON.stringify(x) + ' vs ' + JSON.stringify(y);
  if (x === null || typeof x !== 'object') return x === y ? null : at + ': ' + JSON.stringify(x) + ' vs ' + JSON.stringify(y);
  const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
  for (const k of keys) { const d = diff(x[k], y[k], at + '/' + k); if (d) return d; }
  return null;
};
process.stdout.write(diff(a, b, '') || 'same');
)";
  const fs::path js = mine.parent_path() / "same.js";
  std::ofstream(js) << script;
  return shell_output(fmt::format("'{}' '{}' '{}' '{}' 2>&1", node_path(), js.string(), pkg.string(), mine.string()));
}

}  // namespace

TEST(MethodSurface, EachEditAnswersTellsEveryClientUndoesAsOneStepAndIsSaved) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  Client other(core.port());
  const fs::path pkg = core.dir.path / "edits.qorproject";
  auto v = song(c, pkg);
  v["$B1"] = "11111111-2222-4333-8444-555555555555";
  v["$T4"] = "22222222-3333-4444-8555-666666666666";
  v["$T5"] = "33333333-4444-4555-8666-777777777777";
  v["$WAV"] = (core.dir.path / "half.wav").string();
  std::ofstream(v["$WAV"], std::ios::binary) << sine_wav(0.5, 0.25);
  // The notes live in the clips, beside the document.
  const auto doc = [&] {
    return fmt::format(R"({{"clips":{},"project":{}}})", text_of(at(c.ok("project.clips"), "clips")),
                       text_of(at(c.ok("project.snapshot"), "project")));
  };
  const auto seq = [&] { return at(c.ok("project.snapshot"), "seq").get_u64().value_or(0); };
  const auto ts = [](std::string_view id, std::string_view property, std::string_view value) {
    return fmt::format(R"(trackStateChanged {{"property":"{}","trackId":"{}","value":{}}})", property, id, value);
  };
  const auto bus = [](std::string_view op) {
    return fmt::format(R"(panelBusChanged {{"op":"{}","panelBusId":"$B1"}})", op);
  };
  // deck.setTimeSignature edits deck A's active scene.
  ASSERT_EQ(ask(c, "scene.activate", sub(R"({"sceneId":"$S1","deckId":"loop-a"})", v)).substr(0, 6), "{\"succ");
  const std::vector<Edit> edits = {
      {"track.setVolume", R"({"trackId":"$T1","volumeDb":12})", R"({"success":true})", {ts("$T1", "volume", "12.0")}},
      {"track.setPan", R"({"trackId":"$T1","pan":-0.5})", R"({"success":true})", {ts("$T1", "pan", "-0.5")}},
      {"track.setMute", R"({"trackId":"$T2","muted":true})", R"({"success":true})", {ts("$T2", "muted", "true")}},
      {"track.setSolo", R"({"trackId":"$T3","solo":true})", R"({"success":true})", {ts("$T3", "solo", "true")}},
      {"track.setName", R"({"trackId":"$T1","name":"Sub"})", R"({"success":true})", {}},
      {"track.move", R"({"trackId":"$T2","afterTrackId":"$T1"})", R"({"success":true})", {}},
      {"track.setVolumeAutomation",
       R"({"trackId":"$T1","points":[{"time":2,"db":-6},{"time":0,"db":-12}]})",
       R"({"success":true})",
       {}},
      {"track.create", R"({"sceneId":"Hook","name":"Lead","appTrackId":"$T4"})", R"("$T4")", {}},
      {"midi.createClip",
       R"({"trackId":"$T4","notes":[{"startQn":0,"durationQn":1,"pitch":64}]})",
       R"({"inserted":1,"success":true})",
       {}},
      {"midi.clearClips", R"({"trackId":"$T4"})", R"({"deleted":1,"success":true})", {}},
      {"midi.createClip",
       R"({"trackId":"$T3","notes":[{"startBeat":1.5,"durationBeats":0.5,"velocity":90}]})",
       R"({"inserted":1,"success":true})",
       {}},
      {"track.copyToScene",
       R"({"sourceTrackId":"$T1","destSceneId":"Hook","newQorTrackId":"$T5"})",
       R"({"trackId":"$T5"})",
       {R"(trackCopiedToScene {"destSceneId":"Hook","newTrackId":"$T5","sourceTrackId":"$T1"})"}},
      {"track.delete", R"({"trackId":"$T4"})", R"({"success":true})", {}},
      {"track.clearAllSolos",
       R"({"deckId":"loop-a"})",
       R"({"success":true})",
       // Every track of both decks, deck B first, as the document now is.
       {ts("$T5", "muted", "false"), ts("$T5", "solo", "false"), ts("$T3", "muted", "false"),
        ts("$T3", "solo", "false"), ts("$T1", "muted", "false"), ts("$T1", "solo", "false"), ts("$T2", "muted", "true"),
        ts("$T2", "solo", "false")}},
      {"scene.rename", R"({"sceneId":"Hook","newName":"Chorus"})", R"({"success":true})", {}},
      {"scene.setVolume",
       R"({"sceneId":"$S1","volumeDb":-4.5})",
       R"({"success":true,"volumeDb":-4.5})",
       {R"(sceneStateChanged {"property":"volume","sceneId":"$S1","value":-4.5})"}},
      {"scene.setMute",
       R"({"sceneId":"Chorus","muted":true})",
       R"({"success":true})",
       {R"(sceneStateChanged {"property":"muted","sceneId":"$S2","value":true})"}},
      {"scene.addTrack",
       R"({"trackId":"$T2","sceneId":"Chorus"})",
       R"({"success":true})",
       {R"(sceneTrackAdded {"sceneId":"Chorus","trackId":"$T2"})"}},
      {"scene.create",
       R"({"name":"Bridge","deckId":"loop-b"})",
       "=$S4",
       {R"(sceneCreated {"name":"Bridge","sceneId":"$S4"})"}},
      {"scene.delete", R"({"sceneId":"$S4"})", R"({"success":true})", {R"(sceneDeleted {"sceneId":"$S4"})"}},
      {"deck.assignScene",
       R"({"sceneId":"$S2","deckId":"loop-b"})",
       R"({"success":true})",
       {R"(sceneAssignedToDeck {"deckId":"loop-b","sceneId":"$S2"})"}},
      {"deck.setBPM", R"({"deckId":"loop-a","bpm":98})", R"({"success":true})", {}},
      {"deck.setGlobalBPM", R"({"bpm":500})", R"({"success":true})", {}},
      {"deck.setTimeSignature",
       R"({"deckId":"loop-a","timeSigNumerator":7,"timeSigDenominator":8})",
       R"({"success":true})",
       {}},
      {"transport.setBPM",
       R"({"bpm":10})",
       R"({"success":true})",
       {R"(transportStateChanged {"property":"bpm","value":10.0})"}},
      {"transport.setTimeSignature",
       R"({"timeSigNumerator":6,"timeSigDenominator":8})",
       R"({"success":true})",
       {R"(transportStateChanged {"property":"timeSignature","timeSigDenominator":8,"timeSigNumerator":6})"}},
      {"panelBus.create",
       R"({"sceneId":"$S1","generatorType":"drums","panelBusId":"$B1"})",
       R"({"engineFolderId":"$B1","panelBusId":"$B1"})",
       {bus("create")}},
      {"panelBus.routeTrack", R"({"panelBusId":"$B1","trackId":"$T1"})", R"({"success":true})", {bus("routeTrack")}},
      {"panelBus.setVolume", R"({"panelBusId":"$B1","volumeDb":9})", R"({"success":true})", {bus("setVolume")}},
      {"panelBus.setMute", R"({"panelBusId":"$B1","muted":true})", R"({"success":true})", {bus("setMute")}},
      {"panelBus.setSolo", R"({"panelBusId":"$B1","solo":true})", R"({"success":true})", {bus("setSolo")}},
      {"panelBus.unrouteTrack",
       R"({"panelBusId":"$B1","trackId":"$T1"})",
       R"({"success":true})",
       {bus("unrouteTrack")}},
      {"scene.duplicate",
       R"({"sourceSceneId":"$S1","newName":"Verse 2"})",
       "=$DUP",
       {R"(sceneDuplicated {"newName":"Verse 2","newSceneId":"$DUP","sourceSceneId":"$S1"})"}},
      {"panelBus.destroy", R"({"panelBusId":"$B1"})", R"({"success":true})", {bus("destroy")}},
      {"audio.addClip", R"({"trackId":"$T1","filePath":"$WAV","position":0.5})", "=$C1", {}},
      // The window stays inside the file: one past its end is told when the
      // store has read the file, at no fixed point among these answers (below).
      {"audioClip.setPlacement",
       R"({"clipId":"$C1","startFrames":96000,"offsetFrames":100,"lengthFrames":23900})",
       R"({"changed":true,"clipId":"$C1","lengthFrames":23900,"offsetFrames":100,"startFrames":96000,"success":true})",
       {}},
      {"audio.clearClips", R"({"trackId":"$T1"})", R"({"deleted":1,"success":true})", {}},
      {"intent.submit",
       R"({"command":"project.setTempo","params":{"bpm":133}})",
       "",
       {R"(transportStateChanged {"property":"bpm","value":133.0})"}},
  };
  other.call("ping");
  take(other);
  for (const auto& e : edits) {
    SCOPED_TRACE(e.method + " " + e.params);
    const std::string params = sub(e.params, v);
    const std::string before = doc();
    const auto before_seq = seq();
    take(c);
    const std::string got = ask(c, e.method, params);
    if (e.want.starts_with("=$")) {
      ASSERT_TRUE(got.starts_with("{") || got.starts_with("\"")) << got;
      const Value answer = qor_json::parse(got).value();
      const Value& id = answer.is_string() ? answer : at(answer, e.method.starts_with("audio") ? "clipId" : "sceneId");
      v[e.want.substr(1)] = std::string(id.get_string().value_or(""));
    } else if (!e.want.empty()) {
      EXPECT_EQ(got, sub(e.want, v));
    }
    std::vector<std::string> want_events;
    for (const auto& ev : e.events) want_events.push_back(sub(ev, v));
    const auto seen = take(c);
    EXPECT_EQ(seen, want_events);
    EXPECT_EQ(take_n(other, want_events.size()), want_events);
    // One step: one seq, and its undo gives back the document exactly.
    const std::string after = doc();
    EXPECT_NE(after, before);
    EXPECT_EQ(seq(), before_seq + 1);
    ASSERT_TRUE(at(c.ok("intent.undo"), "seq").get_u64().has_value());
    EXPECT_EQ(doc(), before);
    // The undo's events reach the other client as they reach the one that asked.
    const auto undone = take(c);
    EXPECT_EQ(take_n(other, undone.size()), undone);
    ASSERT_TRUE(at(c.ok("intent.redo"), "seq").get_u64().has_value());
    EXPECT_EQ(doc(), after);
    take(c);
    other.call("ping");
    take(other);
  }

  // What was edited is what the package holds, read by an outside reader, and what comes back.
  const std::string last = doc();
  ASSERT_EQ(at(c.ok("project.save"), "success"), Value(true));
  ASSERT_EQ(at(c.ok("project.close"), "success"), Value(true));
  ASSERT_EQ(at(c.ok("project.open", path_params(pkg)), "success"), Value(true));
  EXPECT_EQ(doc(), last);
  // A client that stayed connected across the close follows the reopened song.
  take(c);
  other.call("ping");
  take(other);
  ASSERT_EQ(ask(c, "track.setPan", sub(R"({"trackId":"$T5","pan":0.75})", v)), R"({"success":true})");
  const std::vector<std::string> panned = {sub(ts("$T5", "pan", "0.75"), v)};
  EXPECT_EQ(take(c), panned);
  EXPECT_EQ(take_n(other, 1), panned);
  ASSERT_TRUE(at(c.ok("intent.undo"), "seq").get_u64().has_value());
  EXPECT_EQ(doc(), last);
  if (node_path().empty()) GTEST_SKIP() << "node is not installed";
  const fs::path mine = core.dir.path / "edited.json";
  std::ofstream(mine) << last;
  EXPECT_EQ(node_same(pkg, mine), "same");
}

// The store reads a clip's file on its own thread: a window past the file's
// end is told when that read lands, once to every client, and again by
// each edit that brings the window back.
TEST(MethodSurface, AClipWindowPastItsFileIsToldToEveryClientOnceTheFileIsRead) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  Client other(core.port());
  auto v = song(c, core.dir.path / "past.qorproject");
  // Only an active scene's clips are compiled.
  ASSERT_EQ(ask(c, "scene.activate", sub(R"({"sceneId":"$S1","deckId":"loop-a"})", v)).substr(0, 6), "{\"succ");
  v["$WAV"] = (core.dir.path / "half.wav").string();
  std::ofstream(v["$WAV"], std::ios::binary) << sine_wav(0.5, 0.25);
  v["$C1"] = unquote(
      text_of(at(c.ok("audio.addClip", sub(R"({"trackId":"$T1","filePath":"$WAV","position":0})", v)), "clipId")));
  EXPECT_EQ(
      ask(c, "audioClip.setPlacement", sub(R"({"clipId":"$C1","offsetFrames":100})", v)),
      sub(R"({"changed":true,"clipId":"$C1","lengthFrames":24000,"offsetFrames":100,"startFrames":0,"success":true})",
          v));
  const std::string told =
      sub(R"({"clipId":"$C1","field":"frames","found":24000,"kind":"audioClipHeaderMismatch","stored":24100})", v);
  // The next mismatch notice a client reads, however late the read lands.
  const auto mismatch = [](Client& cl) -> std::string {
    while (auto n = cl.event("projectNotice", std::chrono::seconds(30)))
      if (at(*n, "kind") == Value("audioClipHeaderMismatch")) return text_of(*n);
    return "<none>";
  };
  const auto mismatches = [](Client& cl) {
    cl.call("ping");
    auto seen = take(cl);
    std::erase_if(seen, [](const std::string& e) { return e.find("audioClipHeaderMismatch") == std::string::npos; });
    return seen;
  };
  EXPECT_EQ(mismatch(c), told);
  EXPECT_EQ(mismatch(other), told);
  EXPECT_EQ(mismatches(c), std::vector<std::string>{});
  EXPECT_EQ(mismatches(other), std::vector<std::string>{});
  // The file is read now: the undo clears the window, the redo tells it again at once.
  ASSERT_TRUE(at(c.ok("intent.undo"), "seq").get_u64().has_value());
  EXPECT_EQ(mismatches(c), std::vector<std::string>{});
  ASSERT_TRUE(at(c.ok("intent.redo"), "seq").get_u64().has_value());
  const std::vector<std::string> again = {"projectNotice " + told};
  EXPECT_EQ(mismatches(c), again);
  EXPECT_EQ(mismatches(other), again);
}

}  // namespace method_surface
