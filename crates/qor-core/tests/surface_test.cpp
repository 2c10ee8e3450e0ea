// The method surface driven the way a front-end drives it: a running
// qor-core, one scripted session over JSON-RPC through every method family,
// checked answer by answer, and the same reads after save, close and reopen.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>

#include "control_fixture.hpp"
#include "engine.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "wire_client.hpp"

namespace surface_e2e {

using namespace engine_test;
using control_fixture::item;
using qor_json::Value;

// Expected answers are written in this compact form and compared as whole strings, so key order
// and number form count: 120.0 is not 120, and the expected objects list their keys
// alphabetically. A new expectation has to be spelled exactly as the writer prints it.
std::string text(const Value& v) { return qor_json::compact(v); }

// Gives a null value for an absent key instead of a null pointer, so lookups can be nested without
// a check at each step. The reference points either into the given value or at the shared static,
// so the value passed in must outlive its use.
const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* f = v.find(key);
  return f ? *f : none;
}

/// The text with each "$NAME" replaced (ids are known only while the session runs).
std::string sub(std::string s, const std::map<std::string, std::string>& vars) {
  // Names are walked from last to first so that a longer name is replaced before a shorter one
  // that begins it: "$T10" sorts after "$T1" and is therefore handled first. The other way round,
  // "$T1" would eat the front of "$T10" and leave a stray 0. After each replacement the search
  // resumes behind the inserted text, so a value is not searched again for the same name.
  for (auto it = vars.rbegin(); it != vars.rend(); ++it)
    for (std::size_t at = 0; (at = s.find(it->first, at)) != std::string::npos; at += it->second.size())
      s.replace(at, it->first.size(), it->second);
  // A name with no entry in the map stays in the text as it is. An id has to be stored before an
  // expectation that uses it is built, or the comparison shows the bare "$S3".
  return s;
}

/// One engine with its own machine folders, and one client of it.
class Session {
 public:
  // Starts the engine inside this session's own folder and connects only when a port came back; 0
  // means it did not start. There is then no reader, so a test must assert on the started flag
  // before it sends its first request.
  Session() {
    // The dummy device makes the audio answers predictable: the device cases in the first test
    // expect its single pair of outputs and its fixed id.
    const auto port = start_on_own_machine(engine_, dir.path, {"--use-dummy-device"}, {});
    started = port != 0;
    if (started) {
      fd_ = wire_client::connect_tcp(port);
      // The reader works on the raw descriptor, so it can only be built once the connection
      // exists, and the descriptor must stay open for as long as the reader is used.
      reader_.emplace(fd_.get());
    }
  }
  // Asks the process to end and then waits for it. The wait runs before any member is destroyed,
  // so the engine has exited by the time its connection and its folder go away.
  ~Session() {
    engine_->signal(SIGTERM);
    engine_->wait();
  }

  /// The whole envelope of one request; events that arrive first are kept.
  Value call(std::string_view method, std::string_view params = "{}") {
    // Ids count up from 1 and are not reused within a session, which lets the loop below match an
    // answer to its request.
    const std::uint64_t id = ++next_;
    // The parameters are pasted in as raw JSON, not quoted or escaped. Callers must pass a
    // complete JSON value, and a path or id placed in it has to be valid inside a JSON string.
    const std::string line = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"{}","params":{}}})", id, method, params);
    // One message is one line: the newline ends the request, so the parameter text must not
    // contain a raw line break.
    wire_client::send_all(fd_.get(), line + "\n");
    for (;;) {
      // The 30 seconds apply to each line read, not to the whole request. Every event that arrives
      // starts the wait afresh, so a call may last longer while events keep coming.
      auto got = reader_->line(std::chrono::seconds(30));
      // A timeout or an ended connection comes back as a plain JSON string in place of an
      // envelope. The caller's comparison then fails with a readable text, and the test does not
      // hang. The next check does the same for a line that is not JSON.
      if (!got) return Value("<no answer>");
      auto v = qor_json::parse(*got);
      if (!v) return Value("<bad line>");
      // An event is told from an answer by having no id at all. It is stored and the loop reads
      // on, so events sent ahead of an answer are in the list, in arrival order, when the call
      // returns.
      if (v->find("id") == nullptr) {
        events.push_back(std::move(*v));
        continue;
      }
      // Only the answer with this request's id ends the loop. A message with another id, or with
      // one that is not an unsigned number, is dropped and reading goes on.
      if (member(*v, "id").get_u64() == id) return std::move(*v);
    }
  }
  /// The compact result, or "error:" and the compact error.
  std::string ask(std::string_view method, std::string_view params = "{}") {
    // The whole exchange becomes one string, so that success and failure can be checked by the
    // same comparison. A result of JSON null still counts as a result, because the test below is
    // on the key being present.
    Value env = call(method, params);
    if (const Value* r = env.find("result")) return text(*r);
    // The prefix keeps an error from being mistaken for a result that looks alike, and it also
    // makes the text invalid as JSON, which the id helper further down relies on.
    return "error:" + text(member(env, "error"));
  }
  /// The events kept since the last take, as "name params", in order.
  std::vector<std::string> take(bool with_intents = false) {
    // Reads nothing from the connection: it sees only events that some call collected while
    // waiting for its answer. The exact lists in the tests therefore depend on the engine sending
    // a request's events before that request's answer.
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string name(member(e, "method").get_string().value_or("?"));
      // The six characters of "event." are cut off, so "event.sceneCreated" is listed as
      // "sceneCreated". A name without the prefix is kept whole.
      if (name.starts_with("event.")) name = name.substr(6);
      // Left out by default, so the expected lists hold just the events meant for a front-end of
      // this surface and not one extra entry for each applied intent.
      if (!with_intents && name == "intentApplied") continue;
      if (name == "telemetryLayout") continue;  // the service side's own suite checks these
      // The playback's report of an opening's first compile; its own suite checks it.
      if (name == "projectNotice" && member(member(e, "params"), "kind").get_string() == std::optional<std::string_view>("clipsUnheard"))
        continue;
      out.push_back(name + " " + text(member(e, "params")));
    }
    // Everything is forgotten here, the skipped events included. A later call with intents
    // switched on cannot bring back what an earlier take passed over.
    events.clear();
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the engine handle, the descriptor
  // and the reader below it. The order of the members after it matters too, since the reader uses
  // the descriptor declared just before it and must go first.
  TempDir dir;
  bool started = false;
  // Grows with every call until it is taken. A test that wants an exact list has to empty it
  // first, or it also gets the events of all the steps since the last take.
  std::vector<Value> events;

 private:
  // Optional because the constructor hands the empty holder to the start helper, which fills it.
  std::optional<Engine> engine_;
  qor_ffi::Fd fd_;
  std::optional<wire_client::Reader> reader_;
  std::uint64_t next_ = 0;
};

// Builds the text that ask gives for a failure carrying an error code of its own. Code and message
// are pasted in unescaped, so a quote inside a message has to be written as it appears in JSON,
// with its backslash. Doubled braces are the formatter's way to print a single one.
std::string typed(std::string_view code, std::string_view message, std::string_view details = "") {
  if (details.empty())
    return fmt::format(R"(error:{{"code":-32603,"data":{{"errorCode":"{}"}},"message":"{}"}})", code, message);
  // The details go in front of the error code because the keys are compared in alphabetical order.
  // They are raw JSON, normally an object, and get no quotes here.
  return fmt::format(R"(error:{{"code":-32603,"data":{{"details":{},"errorCode":"{}"}},"message":"{}"}})", details, code,
                     message);
}

// For parameters refused with the JSON-RPC code -32602. This differs from typed with
// "INVALID_PARAMS", which has the same error code text but the number -32603: the volume reads and
// edits of a scene answer in that second form when a field is missing or of the wrong type.
std::string invalid(std::string_view message) {
  return fmt::format(R"(error:{{"code":-32602,"data":{{"errorCode":"INVALID_PARAMS"}},"message":"Invalid params: {}"}})",
                     message);
}

// Creating requests answer in different shapes: a bare string, or an object with a scene or track
// id. This takes the id from either, so that the tests can store it under a "$" name.
std::string id_of(const std::string& answer) {
  auto v = qor_json::parse(answer);
  // An "error:" text does not parse, so a failed creation yields an empty id. The tests notice
  // through a length check on the id or through the comparisons that follow.
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  for (auto key : {"sceneId", "trackId"})
    if (const Value* s = v->find(key); s && s->is_string()) return std::string(s->as_string());
  return "";
}

// The fields are owned strings because many expectations are put together at run time. Parameters
// and expectation may both hold "$" names, which are filled in only when the case runs.
struct Case {
  std::string method, params, want;
};

// Cases run in the order listed against one live session, so each may depend on the edits before
// it; moving one can change the answers of those after it. A mismatch is reported with its method
// and filled-in parameters, and the rest still run.
void expect_all(Session& s, const std::vector<Case>& cases, const std::map<std::string, std::string>& vars = {}) {
  for (const auto& c : cases) {
    const std::string params = sub(c.params, vars);
    EXPECT_EQ(s.ask(c.method, params), sub(c.want, vars)) << c.method << " " << params;
  }
}

// Sends requests from each family with no project open and pins three kinds of answer: fixed
// defaults for reads, NO_PROJECT for some edits, and a plain success or failure for others.
// Several bad requests are there to show which check comes first, the parameters or the missing
// project.
TEST(SurfaceSession, WithNoProjectOpenEveryFamilyGivesItsFixedAnswer) {
  Session s;
  ASSERT_TRUE(s.started);
  // Closing first makes the starting point certain whatever the engine had open at its start. It
  // has to succeed, since all the answers below are those of a closed project.
  ASSERT_EQ(s.ask("project.close"), R"({"success":true})");
  const std::string no_project = typed("NO_PROJECT", "No project is open");
  // The 8 seconds follow from the other defaults: 4 bars of 4 beats are 16 beats, and a beat at
  // 120 bpm lasts half a second.
  const std::string fixed_state =
      R"({"bpm":120.0,"currentBar":1,"currentBeat":1,"isMuted":false,"isPlaying":false,"loopBars":4,"loopCount":0,"loopLengthSeconds":8.0,"phase":0.0,"timeSigDenominator":4,"timeSigNumerator":4})";
  // The state text is shared because the deck answer nests it whole. The "state" key falls between
  // "quantizeMode" and "trackIds", so the pieces are joined there.
  const std::string deck_a = R"({"id":"loop-a","name":"Deck A","outputDeviceId":"","quantizeMode":"bar","state":)" +
                             fixed_state + R"(,"trackIds":[],"type":"loop"})";
  // Order matters where a case reads back an earlier one: the clip launcher is off, refuses "on"
  // as no boolean, is switched on, and then reads true. Values may also come back changed: a gain
  // of 5 is held at 4.0, and 0.1 returns as 0.10000000149011612 because it passes through a 32-bit
  // float before it is printed as a double.
  expect_all(s, {
      // Reads.
      {"transport.getBPM", "{}", "120.0"},
      {"transport.getPosition", "{}", "0.0"},
      {"transport.getState", "{}",
       R"({"bpm":120.0,"isPaused":false,"isPlaying":false,"isRecording":false,"looping":false,"position":0.0,"timeSignatureDenominator":4,"timeSignatureNumerator":4})"},
      {"project.info", "{}",
       R"({"bpm":120.0,"filePath":null,"modified":false,"name":"No Project","sampleRate":44100,"trackCount":0})"},
      {"jobs.list", "{}", R"({"jobs":[]})"},
      {"track.list", "{}", "[]"},
      {"scene.list", "{}", "[]"},
      {"deck.getState", R"({"deckId":"loop-a"})", deck_a},
      {"deck.getPhase", R"({"deckId":"loop-b"})", R"({"currentBar":1,"currentBeat":1,"loopCount":0,"phase":0.0})"},
      {"deck.getPhase", R"({"deckId":"Loop-A"})", typed("INTERNAL_ERROR", "Deck not found: Loop-A")},
      {"deck.getState", R"({"deckId":7})", typed("INTERNAL_ERROR", "deckId is required")},
      {"panelBus.list", R"({"sceneId":"x"})", "[]"},
      {"panelBus.list", "{}", typed("INTERNAL_ERROR", "sceneId is required")},
      {"scene.info", R"({"sceneId":"Verse"})", typed("INTERNAL_ERROR", "Scene not found: Verse")},
      {"track.info", R"({"trackId":7})", invalid("[json.exception.type_error.302] type must be string, but is number")},
      {"track.info", R"({"trackId":"t"})", typed("INTERNAL_ERROR", "Track not found: t")},
      {"scene.getVolume", R"({"sceneId":"x"})", typed("SCENE_NOT_FOUND", "No scene 'x'")},
      {"scene.getVolume", "{}", typed("INVALID_PARAMS", "sceneId is required")},
      {"performanceDeck.getMusicalPosition", "{}",
       R"({"beatsPerBar":4,"beatsUntilLoopEnd":16.0,"bpm":120.0,"currentBar":1,"currentBeat":1,"timeSigDenominator":4,"timeSigNumerator":4,"totalBars":4})"},
      {"performanceDeck.getState", "{}",
       R"({"barCount":4,"beatsPerBar":4,"bpm":120.0,"currentBar":1,"currentBeat":1,"currentSceneId":"","durationSeconds":0.0,"hasAudioLoaded":false,"hasQueuedLoop":false,"isPlaying":false,"outputLeftChannel":0,"outputRightChannel":1,"playPositionSeconds":0.0,"sampleRate":0.0,"sceneId":"","timeSigDenominator":4,"timeSigNumerator":4})"},
      {"performanceDeck.getQueuedLoopInfo", "{}", R"({"hasQueuedLoop":false})"},
      {"performanceDeck.getCurrentSceneId", "{}", R"({"sceneId":"","success":true})"},
      // Edits: the legacy answers of a closed project.
      {"track.create", R"({"sceneId":"Verse"})", no_project},
      {"track.create", R"({"index":0})",
       typed("INTERNAL_ERROR",
             "track.create: positional insert by index is not implemented on the audio engine; create the track at root "
             "and reorder via scene.addTrack")},
      {"track.create", "{}", typed("INTERNAL_ERROR", "track.create requires sceneId. Every track must belong to a scene.")},
      {"track.setName", "{}", typed("INTERNAL_ERROR", "trackId is required")},
      {"track.setName", R"({"trackId":"x"})", no_project},
      {"track.deleteAll", "{}", R"({"deleted":0})"},
      {"track.clearAllSolos", "{}", R"({"success":false})"},
      {"transport.setBPM", R"({"bpm":"fast"})", invalid("[json.exception.type_error.302] type must be number, but is string")},
      {"transport.setBPM", "{}", R"({"success":false})"},
      {"transport.setTimeSignature", "{}", R"({"success":false})"},
      {"deck.setBPM", R"({"deckId":"loop-c","bpm":"fast"})", R"({"success":true})"},
      {"deck.setBPM", R"({"deckId":"loop-a","bpm":90})", R"({"success":true})"},
      {"deck.setTimeSignature", R"({"deckId":"none","timeSigNumerator":0})",
       typed("INTERNAL_ERROR", "timeSigNumerator and timeSigDenominator must be positive integers")},
      {"deck.setLoopBars", R"({"deckId":"loop-a"})", R"({"success":true})"},
      {"deck.addTrack", R"({"trackId":"t","deckId":"loop-c"})", R"({"success":false})"},
      {"deck.addTrack", R"({"trackId":"t","deckId":"loop-a"})", no_project},
      {"scene.addTrack", R"({"trackId":"same","sceneId":"same"})", R"({"success":false})"},
      {"scene.setVolume", R"({"sceneId":"x","volumeDb":1})", typed("SCENE_NOT_FOUND", "No scene 'x'")},
      {"scene.setVolume", R"({"sceneId":"x","volumeDb":"1"})", typed("INVALID_PARAMS", "volumeDb (a number, dB) is required")},
      {"scene.deleteAll", "{}", no_project},
      {"midi.clearClips", R"({"trackId":"t"})", no_project},
      {"panelBus.setVolume", R"({"panelBusId":"b"})", typed("INTERNAL_ERROR", "volumeDb is required")},
      {"scene.activate", R"({"sceneId":"x"})", R"({"success":false})"},
      {"transport.setLoopRange", "{}", R"({"success":false})"},
      {"deck.mute", R"({"deckId":"anything"})", R"({"success":true})"},
      {"performanceDeck.setGain", R"({"gain":5})", R"({"gain":4.0,"success":true})"},
      {"performanceDeck.setGain", R"({"gain":0.1})", R"({"gain":0.10000000149011612,"success":true})"},
      {"performanceDeck.setCurrentSceneId", R"({"sceneId":3})",
       invalid("[json.exception.type_error.302] type must be string, but is number")},
      // Clip launcher, runtime and early answers.
      {"clipLauncher.isEnabled", "{}", R"({"enabled":false})"},
      {"clipLauncher.getQuantisation", "{}", R"({"quantisation":"bar"})"},
      {"clipLauncher.setQuantisation", R"({"type":""})", R"({"quantisation":"","success":true})"},
      {"clipLauncher.setQuantisation", "{}", R"({"quantisation":"bar","success":true})"},
      {"clipLauncher.setEnabled", R"({"enabled":"on"})",
       invalid("[json.exception.type_error.302] type must be boolean, but is string")},
      {"clipLauncher.setEnabled", R"({"enabled":true})", R"({"enabled":true,"success":true})"},
      {"clipLauncher.isEnabled", "{}", R"({"enabled":true})"},
      {"midi.panic", "{}", R"({"pluginsReset":0,"success":true})"},
      {"audio.applyRoutingConfig", R"({"outputPair":null})",
       invalid("[json.exception.type_error.306] cannot use value() with null")},
      {"audio.applyRoutingConfig", "{}", R"({"success":true})"},
      {"track.materializeChain", "{}", typed("INTERNAL_ERROR", "trackId is required")},
      {"track.materializeChain", R"({"trackId":"t"})", typed("INTERNAL_ERROR", "Track not found: t")},
      // The engine plays on the dummy device: its one pair of outputs.
      {"audio.listDevices", "{}",
       R"~({"devices":[{"id":"out_8cf144fe","isDefault":true,"isEnabled":true,"name":"Output 1 (CUE L) + Output 2 (CUE R)"}]})~"},
      {"audio.getCurrentDevice", "{}",
       R"~({"id":"out_8cf144fe","isDefault":true,"isEnabled":true,"name":"Output 1 (CUE L) + Output 2 (CUE R)"})~"},
      {"audio.getDeviceCapabilities", R"({"deviceId":"d"})",
       R"~({"availablePairs":[{"deviceId":"out_8cf144fe","deviceName":"Output 1 (CUE L) + Output 2 (CUE R)","left":1,"right":2}],"channelCount":2,"deviceId":"d","name":"Dummy Audio Device"})~"},
      {"audio.getDeviceCapabilities", "{}", typed("INTERNAL_ERROR", "deviceId is required")},
      {"audio.useSystemDefaultDevice", "{}",
       R"~({"error":"Hardware device switching unavailable (virtual/dummy device active)","success":false})~"},
      {"masterMonitor.getStatus", "{}", R"({"available":true,"fxCount":0,"latencySamples":0})"},
      {"masterMonitor.listFx", "{}", R"({"available":true,"fx":[]})"},
      {"masterMonitor.clear", "{}",
       typed("INTERNAL_ERROR",
             "MASTER_MONITOR_UNAVAILABLE: the master monitor chain is disabled (QOR_MASTER_MONITOR=0, or no audio device "
             "type could be wrapped)")},
      // Names are matched whole and by case.
      {"Track.create", "{}", R"(error:{"code":-32601,"message":"Method not found: Track.create"})"},
      {"track.createX", "{}", R"(error:{"code":-32601,"message":"Method not found: track.createX"})"},
      {"masterMonitor.getLevels", "{}", R"({"active":false,"leftDb":-120.0,"rightDb":-120.0})"},
  });
  // "deck.mute" publishes with any deck text, project or not.
  const auto events = s.take();
  // Searched for, not compared as a whole list, as the many requests above may have published
  // other events. The request gave no "muted" field, so the true shown here is the default, and
  // the deck name is passed on unchecked.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"(deckStateChanged {"deck":"anything","property":"muted","value":true})"),
            events.end());
}

/// Every read whose answer comes from the document alone, by name.
std::map<std::string, std::string> document_reads(Session& s, const std::map<std::string, std::string>& vars) {
  // Collects answers under readable names so that two collections, taken before and after a
  // reopen, can be compared entry by entry. The caller must pass the same ids both times, as part
  // of the names comes from them.
  std::map<std::string, std::string> out;
  for (auto m : {"track.list", "transport.getBPM", "transport.getState", "project.info"}) out[m] = s.ask(m);
  // The deck rows' track lists and the scene rows without their session flags.
  auto decks = qor_json::parse(s.ask("deck.list"));
  // The key holds the id as JSON text, quotes included, and the value only the track list. The
  // deck's playing state is left out because it need not survive a reopen.
  for (const auto& d : member(*decks, "decks").as_array()) out["deck " + text(member(d, "id"))] = text(member(d, "trackIds"));
  auto scenes = qor_json::parse(s.ask("scene.list"));
  for (const auto& row : scenes->as_array())
    out["scene " + text(member(row, "id"))] = text(member(row, "name")) + text(member(row, "trackIds"));
  // The variable's name decides which reads apply: "$S" is a scene, with its buses and its level,
  // and "$T" a track, with its notes. A "$B" entry matches neither and adds nothing of its own,
  // since buses are covered by the listing of their scene.
  for (const auto& [name, id] : vars) {
    if (name.starts_with("$S")) {
      out["buses " + name] = s.ask("panelBus.list", fmt::format(R"({{"sceneId":"{}"}})", id));
      out["volume " + name] = s.ask("scene.getVolume", fmt::format(R"({{"sceneId":"{}"}})", id));
    }
    if (name.starts_with("$T")) out["notes " + name] = s.ask("midi.getTrackNotes", fmt::format(R"({{"trackId":"{}"}})", id));
  }
  return out;
}

// One long session in which each block builds on the ones before it: ids are stored in a map as
// they become known, and later requests and expectations refer to them by name. The exact event
// lists also depend on this order, because each take covers everything since the previous one.
TEST(SurfaceSession, EveryFamilyEditsAndReadsAndTheReadsSurviveSaveCloseAndReopen) {
  Session s;
  ASSERT_TRUE(s.started);
  const fs::path pkg = s.dir.path / "song.qorproject";
  // An error answer is not JSON and becomes a null value here, so the assertion fails cleanly
  // instead of reading from an empty parse result.
  ASSERT_EQ(member(qor_json::parse(s.ask("project.new", fmt::format(R"({{"name":"Song","path":"{}"}})", pkg.string())))
                       .value_or(Value()),
                   "success"),
            Value(true));
  std::map<std::string, std::string> v;
  const std::string no_project = typed("NO_PROJECT", "No project is open");

  // Scenes: created, found again by name, got or created.
  v["$S1"] = id_of(s.ask("scene.create", R"({"name":"Verse"})"));
  // 36 characters is the length of a UUID in its usual text form. Checking it here stops the test
  // early, before an empty id is filled into all the later requests.
  ASSERT_EQ(v["$S1"].size(), 36u);
  v["$S2"] = id_of(s.ask("scene.create", R"({"name":"Chorus","deckId":"loop-b"})"));
  // Exactly two events, in request order. The names are those given at creation; "Chorus" is
  // renamed further down, and from then on the scene is addressed as "Hook".
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(sceneCreated {"name":"Verse","sceneId":"$S1"})", v),
                                                  sub(R"(sceneCreated {"name":"Chorus","sceneId":"$S2"})", v)}));
  // The answer is kept as text because its id must be stored before the expected text can be
  // built. It is checked after the block below, which asks for the same name again and expects the
  // same id with "created" false.
  const std::string bridge = s.ask("scene.getOrCreate", R"({"name":"Bridge"})");
  v["$S3"] = id_of(bridge);
  expect_all(s, {
      {"scene.create", R"({"name":"Verse","deckId":"nowhere"})", R"("$S1")"},
      {"scene.create", R"({"name":"Outro","deckId":"nowhere"})", typed("INTERNAL_ERROR", "Failed to create scene")},
      {"scene.getOrCreate", R"({"name":"Bridge"})", R"({"created":false,"sceneId":"$S3"})"},
      {"scene.getOrCreate", "{}", typed("INTERNAL_ERROR", "name is required")},
      {"scene.rename", R"({"sceneId":"Chorus"})", typed("INTERNAL_ERROR", "sceneId and newName are required")},
      {"scene.rename", R"({"sceneId":"Chorus","newName":"Hook"})", R"({"success":true})"},
      {"scene.rename", R"({"sceneId":"nothing","newName":"Hook"})", R"({"success":false})"},
      {"scene.delete", R"({"sceneId":"nothing"})", R"({"success":false})"},
  }, v);
  EXPECT_EQ(bridge, sub(R"({"created":true,"sceneId":"$S3"})", v));

  // Tracks: created in a scene found by name, at the head of the scene.
  v["$T1"] = id_of(s.ask("track.create", R"({"sceneId":"Verse","name":"Bass"})"));
  // The backslash and t are sent as a JSON escape, so the name really contains a tab. Such a name
  // is not kept: the read below shows the track as "New Track" until it is renamed to "Keys".
  v["$T2"] = id_of(s.ask("track.create", sub(R"({"sceneId":"$S1","name":"Keys\tL"})", v)));
  v["$T3"] = "7a1b9c2d-0000-4000-8000-00000000abcd";
  EXPECT_EQ(s.ask("track.create", R"({"sceneId":"Hook","name":"Pad","appTrackId":"7a1b9c2d-0000-4000-8000-00000000abcd"})"),
            R"("7a1b9c2d-0000-4000-8000-00000000abcd")");
  s.take();
  expect_all(s, {
      {"track.create", R"({"sceneId":"Nowhere"})",
       typed("INTERNAL_ERROR", "Failed to assign track to scene Nowhere \u2014 track creation rolled back")},
      {"scene.info", R"({"sceneId":"Verse"})",
       R"({"id":"$S1","muted":false,"name":"Verse","solo":false,"trackIds":["$T2","$T1"]})"},
      {"track.info", R"({"trackId":"$T2"})",
       R"({"id":"$T2","index":0,"muted":false,"name":"New Track","pan":0.0,"parentId":"$S1","qorTrackId":"$T2","solo":false,"volume":0.740818202495575})"},
      {"track.setName", R"({"trackId":"$T2","name":"Keys"})", R"({"success":true})"},
      {"track.setName", R"({"trackId":"$T2","name":""})", R"({"success":false})"},
      {"track.setName", R"({"trackId":"7A1B9C2D-0000-4000-8000-00000000ABCD","name":"x"})", R"({"success":false})"},
      {"track.setAppId", R"({"trackId":"$T1","appId":"$T1"})", R"({"success":true})"},
      {"track.setAppId", R"({"trackId":"$T1","appId":"other"})",
       typed("ID_IN_USE", "track $T1 keeps its id: ids are immutable (ADR 0006 D1 Ids)",
             R"({"appId":"other","id":"$T1","kind":"track"})")},
      {"track.setVolume", R"({"trackId":"$T1","volumeDb":12})", R"({"success":true})"},
      {"track.setPan", R"({"trackId":"$T1","pan":3})", R"({"success":true})"},
      {"track.setMute", R"({"trackId":"$T1","muted":true})", R"({"success":true})"},
      {"track.setSolo", R"({"trackId":"$T2","solo":true})", R"({"success":true})"},
      {"track.setSolo", R"({"trackId":"nothing","solo":true})", R"({"success":false})"},
  }, v);
  // Track events carry the value as requested, 12.0 and 3.0, although the read that follows shows
  // both limited. The list is exact, so it also proves that the renames, the unchanged app id and
  // the refused requests published nothing here.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          sub(R"(trackStateChanged {"property":"volume","trackId":"$T1","value":12.0})", v),
                          sub(R"(trackStateChanged {"property":"pan","trackId":"$T1","value":3.0})", v),
                          sub(R"(trackStateChanged {"property":"muted","trackId":"$T1","value":true})", v),
                          sub(R"(trackStateChanged {"property":"solo","trackId":"$T2","value":true})", v)}));
  // Pan 3 is held at 1.0, and 12 dB reads as a fader position of 1.0. The positions in this test
  // fit exp((dB - 6) / 20): 6 dB gives 1.0, 0 dB gives about 0.7408 and -80 dB about 0.01357.
  EXPECT_EQ(s.ask("track.info", sub(R"({"trackId":"$T1"})", v)),
            sub(R"({"id":"$T1","index":1,"muted":true,"name":"Bass","pan":1.0,"parentId":"$S1","qorTrackId":"$T1","solo":false,"volume":1.0})", v));
  // Clearing the solos unsolos loop-a and shows every track's flags, loop-b first.
  EXPECT_EQ(s.ask("track.clearAllSolos", R"({"deckId":"loop-a"})"), R"({"success":true})");
  // The track on the other deck is announced as well, although the request named only loop-a.
  // Muted is sent with its current value, so the true for the first track shows that clearing
  // solos leaves mutes alone.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          sub(R"(trackStateChanged {"property":"muted","trackId":"$T3","value":false})", v),
                          sub(R"(trackStateChanged {"property":"solo","trackId":"$T3","value":false})", v),
                          sub(R"(trackStateChanged {"property":"muted","trackId":"$T2","value":false})", v),
                          sub(R"(trackStateChanged {"property":"solo","trackId":"$T2","value":false})", v),
                          sub(R"(trackStateChanged {"property":"muted","trackId":"$T1","value":true})", v),
                          sub(R"(trackStateChanged {"property":"solo","trackId":"$T1","value":false})", v)}));
  // Moving a track to where it already stands succeeds, while a target in another scene is
  // refused. The malformed point list is refused as a whole: the track read after it still shows
  // the lane set earlier, whose first point in time is the -100 dB one, held at -80 dB.
  expect_all(s, {
      {"track.move", R"({"trackId":"$T2","afterTrackId":"$T1"})", R"({"success":true})"},
      {"track.move", R"({"trackId":"$T2","afterTrackId":"$T1"})", R"({"success":true})"},
      {"track.move", R"({"trackId":"$T2","afterTrackId":"$T3"})", R"({"success":false})"},
      {"scene.info", R"({"sceneId":"$S1"})",
       R"({"id":"$S1","muted":false,"name":"Verse","solo":false,"trackIds":["$T1","$T2"]})"},
      {"track.setVolumeAutomation", R"({"trackId":"$T2","points":[{"time":2,"db":6},{"time":0,"db":-100}]})", R"({"success":true})"},
      {"track.setVolumeAutomation", R"({"trackId":"$T1","points":[{"time":1,"db":-6},{"time":1,"db":0},{"time":-0.0,"db":-90}]})",
       R"({"success":true})"},
      {"track.setVolumeAutomation", R"({"trackId":"$T1","points":[{"time":1,"db":-6},{"time":1,"db":0},{"time":-0.0,"db":-90}]})",
       R"({"success":true})"},
      {"track.setVolumeAutomation", R"({"trackId":"$T2","points":[1]})",
       invalid("[json.exception.type_error.306] cannot use value() with number")},
      // The stopped clock stands at 0: an automated fader reads its first point's level.
      {"track.info", R"({"trackId":"$T2"})",
       R"({"id":"$T2","index":1,"muted":false,"name":"Keys","pan":0.0,"parentId":"$S1","qorTrackId":"$T2","solo":false,"volume":0.013568558730185032})"},
  }, v);

  // Sorted by time, equal times in the request's order, levels normalised; sent twice it is unchanged, and no points clear it.
  {
    auto snap = qor_json::parse(s.ask("project.snapshot"));
    ASSERT_TRUE(snap);
    std::string lane;
    // Looks only at the first deck, where the track's scene lives. If the track were not found,
    // the lane text would stay empty and the comparison below would fail.
    for (const auto& scene : member(item(member(member(*snap, "project"), "decks"), 0), "scenes").as_array())
      for (const auto& t : member(scene, "tracks").as_array())
        if (member(t, "id") == Value(v["$T1"])) lane = text(member(t, "volumeAutomation"));
    // Sent as (1, -6), (1, 0), (-0.0, -90): the last point moves to the front, its time becomes a
    // plain 0.0 and its level is raised to -80. The two points at 1 s keep their order, so the
    // level jumps there from -6 to 0.
    EXPECT_EQ(lane, R"([{"db":-80.0,"time":0.0},{"db":-6.0,"time":1.0},{"db":0.0,"time":1.0}])");
    // A request without a point list clears the lane. This matters later: the copy of this track
    // then reads its fixed level and not an automated one.
    EXPECT_EQ(s.ask("track.setVolumeAutomation", sub(R"({"trackId":"$T1"})", v)), R"({"success":true})");
  }

  // MIDI notes in quarter notes, read back in beats.
  expect_all(s, {
      {"midi.createClip", R"({"trackId":"$T1","notes":[{"startBeat":1,"startQn":5,"durationQn":0.5,"pitch":200},{"startQn":0,"velocity":0}]})",
       R"({"inserted":2,"success":true})"},
      {"midi.createClip", R"({"trackId":"nothing","notes":[1]})", typed("INTERNAL_ERROR", "Failed to create MIDI clip")},
      {"midi.createClip", R"({"trackId":"$T1","notes":{}})", invalid("[json.exception.type_error.302] type must be array, but is object")},
      {"midi.createClip", R"({"trackId":"$T1","notes":[]})", R"({"inserted":0,"success":true})"},
      {"midi.getTrackNotes", R"({"trackId":"$T1"})",
       R"({"clips":[{"endTime":8.0,"notes":[{"channel":0,"durationBeats":0.25,"pitch":60,"startBeat":0.0,"velocity":1},{"channel":0,"durationBeats":0.5,"pitch":127,"startBeat":1.0,"velocity":100}],"startTime":0.0}],"success":true})"},
      {"midi.getTrackNotes", R"({"trackId":"$T2"})", R"({"clips":[],"success":true})"},
      {"midi.clearClips", R"({"trackId":"$T2"})", R"({"deleted":0,"success":true})"},
      {"midi.clearClips", R"({"trackId":"nothing"})", R"({"deleted":-1,"success":true})"},
      // "startTime" in seconds shifts every note: 2 s at 120 bpm is 4 quarter notes.
      {"midi.createClip", R"({"trackId":"$T2","startTime":2,"notes":[{"startQn":0,"durationBeats":100000},{"startQn":-9,"durationQn":0}]})",
       R"({"inserted":2,"success":true})"},
      {"midi.getTrackNotes", R"({"trackId":"$T2"})",
       R"({"clips":[{"endTime":8.0,"notes":[{"channel":0,"durationBeats":0.000020833333333333333,"pitch":60,"startBeat":0.0,"velocity":100},{"channel":0,"durationBeats":89478.4853125,"pitch":60,"startBeat":4.0,"velocity":100}],"startTime":0.0}],"success":true})"},
      {"midi.clearClips", R"({"trackId":"$T2"})", R"({"deleted":1,"success":true})"},
      {"midi.getTrackNotes", R"({"trackId":"$T2"})", R"({"clips":[],"success":true})"},
  }, v);

  // Transport tempo and meter, and the deck forms of them.
  s.take();
  // Tempo is limited to between 20 and 300: 1000 reads as 300.0, and 10 sent to one deck reads as
  // 20.0 on the transport, since the tempo is shared. Leaving the value out sets 120, as the event
  // below shows.
  expect_all(s, {
      {"transport.setBPM", R"({"bpm":1000})", R"({"success":true})"},
      {"transport.getBPM", "{}", "300.0"},
      {"transport.setTimeSignature", R"({"timeSigNumerator":17})", R"({"success":false})"},
      {"transport.setTimeSignature", R"({"timeSigNumerator":3,"timeSigDenominator":4})", R"({"success":true})"},
      {"deck.setGlobalBPM", "{}", R"({"success":true})"},
      {"deck.setBPM", R"({"deckId":"loop-b","bpm":10})", R"({"success":true})"},
      {"transport.getBPM", "{}", "20.0"},
      {"transport.setBPM", "{}", R"({"success":true})"},
  }, v);
  // The event shows the 1000 that was asked for, not the 300 that was stored. The refused meter of
  // 17 publishes nothing, and neither do the two deck forms of the tempo change, although both
  // succeed.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          R"(transportStateChanged {"property":"bpm","value":1000.0})",
                          R"(transportStateChanged {"property":"timeSignature","timeSigDenominator":4,"timeSigNumerator":3})",
                          R"(transportStateChanged {"property":"bpm","value":120.0})"}));

  // Session: the active scene drives the deck's meter and loop length.
  expect_all(s, {
      {"scene.activate", R"({"sceneId":"Verse"})", R"({"success":true})"},
      {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigNumerator":7,"timeSigDenominator":8})", R"({"success":true})"},
      {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigNumerator":33})", R"({"success":true})"},
      {"deck.setLoopBars", R"({"deckId":"loop-a","bars":4})", R"({"success":true})"},
      {"deck.setLoopBars", R"({"deckId":"loop-a","bars":16})",
       typed("LOOP_IS_SCENE_LENGTH",
             R"(deck loop-a loops its active scene $S1, which is 4 bars: a deck's loop length is its active scene's length (ADR 0003), so deck.setLoopBars changed nothing; change the length with scene.setLength {sceneId: \"$S1\", bars: 16})",
             R"({"bars":16,"deck":"loop-a","lengthBars":4,"sceneId":"$S1","use":"scene.setLength"})")},
      {"deck.mute", R"({"deckId":"loop-b"})", R"({"success":true})"},
      {"transport.setLoopRange", R"({"startSeconds":4,"endSeconds":2})", R"({"success":true})"},
      {"transport.setLoopRange", "{}", R"({"success":true})"},
      {"scene.list", "{}",
       R"([{"id":"$S3","muted":true,"name":"Bridge","solo":false,"trackIds":[]},{"id":"$S1","muted":false,"name":"Verse","solo":true,"trackIds":["$T1","$T2"]},{"id":"$S2","muted":false,"name":"Hook","solo":false,"trackIds":["$T3"]}])"},
  }, v);
  const std::string state = s.ask("deck.getState", R"({"deckId":"loop-a"})");
  // Four bars of 7/8 are 28 eighths of a quarter second each at 120 bpm, which makes 7.0 seconds.
  // The later request for 33 beats answered success but did not change the meter, so 7 and 8 still
  // stand here.
  EXPECT_NE(state.find(R"("loopBars":4,"loopCount":0,"loopLengthSeconds":7.0,"phase":0.0,"timeSigDenominator":8,"timeSigNumerator":7)"),
            std::string::npos)
      << state;
  EXPECT_NE(s.ask("deck.getState", R"({"deckId":"loop-b"})").find(R"("isMuted":true)"), std::string::npos);
  // The activation event repeats the scene as the request named it, by name and not by id. A loop
  // range is published as sent, even with its end before its start, and an empty request gives the
  // default 0 to 8 seconds. The meter and length requests on the deck add no event.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          sub(R"(sceneActivated {"sceneId":"Verse"})", v),
                          R"(deckStateChanged {"deck":"loop-b","property":"muted","value":true})",
                          R"(transportStateChanged {"endSeconds":2.0,"property":"loopRange","startSeconds":4.0})",
                          R"(transportStateChanged {"endSeconds":8.0,"property":"loopRange","startSeconds":0.0})"}));

  // Decks: scene assignment and deck tracks.
  expect_all(s, {
      {"deck.assignScene", R"({"sceneId":"Bridge","deckId":"loop-b"})", R"({"success":true})"},
      {"deck.assignScene", R"({"sceneId":"Bridge","deckId":"LOOP-B"})", R"({"success":false})"},
      {"deck.assignScene", R"({"sceneId":"Nope","deckId":"x"})", typed("INTERNAL_ERROR", "Scene not found: Nope")},
      {"deck.addTrack", R"({"trackId":"$T3","deckId":"loop-b"})", R"({"success":true})"},
      {"deck.addTrack", R"({"trackId":"$T3","deckId":"loop-a"})",
       typed("DECK_MISMATCH",
             "track $T3 plays on its scene's deck loop-b, not loop-a: a track's deck is its scene's (ADR 0006 D1); move the scene with deck.assignScene",
             R"({"deckId":"loop-a","sceneDeck":"loop-b","trackId":"$T3"})")},
  }, v);
  // Just the two requests that succeeded are announced. Adding a track to the deck its scene
  // already plays on counts as one of them, though nothing moves.
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(sceneAssignedToDeck {"deckId":"loop-b","sceneId":"Bridge"})", v),
                                                  sub(R"(trackAssignedToDeck {"deckId":"loop-b","trackId":"$T3"})", v)}));

  // Panel buses: a bus of Verse with a routed track.
  v["$B1"] = "11111111-2222-4333-8444-555555555555";
  // Creating the same bus twice in one scene gives the same answer, but the id is refused in
  // another scene, and so is an id that belongs to a track. The listing takes only a scene id:
  // asked by the name "Verse" it gives an empty list and no error.
  expect_all(s, {
      {"panelBus.create", R"({"sceneId":"Verse","generatorType":"drums","panelBusId":"$B1"})",
       R"({"engineFolderId":"$B1","panelBusId":"$B1"})"},
      {"panelBus.create", R"({"sceneId":"Verse","generatorType":"drums","panelBusId":"$B1"})",
       R"({"engineFolderId":"$B1","panelBusId":"$B1"})"},
      {"panelBus.create", R"({"sceneId":"Hook","panelBusId":"$B1"})",
       typed("INTERNAL_ERROR", "Failed to create panel bus $B1 under scene Hook")},
      {"panelBus.create", R"({"sceneId":"Hook","panelBusId":"$T1"})",
       typed("INTERNAL_ERROR", "Failed to create panel bus $T1 under scene Hook")},
      {"panelBus.routeTrack", R"({"panelBusId":"$B1","trackId":"$T2"})", R"({"success":true})"},
      {"panelBus.routeTrack", R"({"panelBusId":"$B1","trackId":"$T2"})", R"({"success":true})"},
      {"panelBus.list", R"({"sceneId":"$S1"})",
       R"([{"engineFolderId":"$B1","generatorType":"drums","panelBusId":"$B1","trackIds":["$T2"]}])"},
      {"panelBus.list", R"({"sceneId":"Verse"})", "[]"},
      {"panelBus.setVolume", R"({"panelBusId":"$B1","volumeDb":9})", R"({"success":true})"},
      {"panelBus.setMute", R"({"panelBusId":"$B1","muted":true})", R"({"success":true})"},
      {"panelBus.setMute", R"({"panelBusId":"nothing"})", typed("INTERNAL_ERROR", "Failed to set mute on bus nothing")},
      {"panelBus.setSolo", R"({"panelBusId":"nothing"})", typed("INTERNAL_ERROR", "PANEL_BUS_NOT_FOUND: no bus with marker nothing")},
      {"panelBus.restamp", R"({"engineFolderId":"$B1","panelBusId":"$B1"})", R"({"success":true})"},
      {"panelBus.restamp", R"({"engineFolderId":"$B1","panelBusId":"other"})",
       typed("ID_IN_USE", "bus $B1 keeps its id: ids are immutable (ADR 0006 D1 Ids)",
             R"({"id":"$B1","kind":"bus","panelBusId":"other"})")},
      // Routed to the head of its bus's group, which leads the scene.
      {"track.info", R"({"trackId":"$T2"})",
       R"({"id":"$T2","index":0,"muted":false,"name":"Keys","pan":0.0,"parentId":"$B1","qorTrackId":"$T2","solo":false,"volume":0.013568558730185032})"},
  }, v);
  const auto bus_events = s.take();
  // One event for each request that succeeded: two creates, two routings, level, mute and restamp.
  // Repeats are announced too, which puts the level change at index 4. This has to be an
  // assertion, because the lines below index into the list.
  ASSERT_EQ(bus_events.size(), 7u);
  EXPECT_EQ(bus_events[0], sub(R"(panelBusChanged {"op":"create","panelBusId":"$B1"})", v));
  EXPECT_EQ(bus_events[4], sub(R"(panelBusChanged {"op":"setVolume","panelBusId":"$B1"})", v));

  // Scene level and mute, and a track moved between scenes.
  expect_all(s, {
      {"scene.setVolume", R"({"sceneId":"Verse","volumeDb":12})", R"({"success":true,"volumeDb":6.0})"},
      {"scene.getVolume", R"({"sceneId":"$S1"})", R"({"volumeDb":6.0})"},
      {"scene.setVolume", R"({"sceneId":"Hook","volumeDb":-3.33335})", R"({"success":true,"volumeDb":-3.3334})"},
      {"scene.setMute", R"({"sceneId":"Hook","muted":true})", R"({"success":true})"},
      {"scene.addTrack", R"({"trackId":"$T3","sceneId":"Hook"})", R"({"success":true})"},
      {"scene.addTrack", R"({"trackId":"$T3","sceneId":"Bridge"})", R"({"success":true})"},
      {"scene.addTrack", R"({"trackId":"$T3","sceneId":"Hook"})", R"({"success":true})"},
  }, v);
  // Unlike a track's level, a scene's level is published as stored: 12 becomes 6.0, and -3.33335
  // is rounded to four decimals. The level events repeat the name from the request while the mute
  // event gives the id. Adding a track to the scene it is already in still publishes.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          R"(sceneStateChanged {"property":"volume","sceneId":"Verse","value":6.0})",
                          R"(sceneStateChanged {"property":"volume","sceneId":"Hook","value":-3.3334})",
                          sub(R"(sceneStateChanged {"property":"muted","sceneId":"$S2","value":true})", v),
                          sub(R"(sceneTrackAdded {"sceneId":"Hook","trackId":"$T3"})", v),
                          sub(R"(sceneTrackAdded {"sceneId":"Bridge","trackId":"$T3"})", v),
                          sub(R"(sceneTrackAdded {"sceneId":"Hook","trackId":"$T3"})", v)}));

  // Copies: a track into another scene, a whole scene with its bus.
  v["$T4"] = id_of(s.ask("track.copyToScene", sub(R"({"sourceTrackId":"$T1","destSceneId":"Hook"})", v)));
  // Stops here if the copy failed, since its id is needed for many of the later checks.
  ASSERT_EQ(v["$T4"].size(), 36u);
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(
                          R"(trackCopiedToScene {"destSceneId":"Hook","newTrackId":"$T4","sourceTrackId":"$T1"})", v)}));
  EXPECT_EQ(s.ask("track.info", sub(R"({"trackId":"$T4"})", v)),
            sub(R"~({"id":"$T4","index":2,"muted":true,"name":"Bass (copy)","pan":1.0,"parentId":"$S2","qorTrackId":"$T4","solo":false,"volume":1.0})~", v));
  // The same notes; the clip's end is its new scene's length (4/4 here, 7/8 in the source's).
  EXPECT_EQ(s.ask("midi.getTrackNotes", sub(R"({"trackId":"$T4"})", v)),
            R"({"clips":[{"endTime":8.0,"notes":[{"channel":0,"durationBeats":0.25,"pitch":60,"startBeat":0.0,"velocity":1},{"channel":0,"durationBeats":0.5,"pitch":127,"startBeat":1.0,"velocity":100}],"startTime":0.0}],"success":true})");
  expect_all(s, {
      {"track.copyToScene", R"({"sourceTrackId":"$T1"})", typed("INTERNAL_ERROR", "destSceneId is required")},
      {"track.copyToScene", R"({"sourceTrackId":"Bass","destSceneId":"Hook"})", typed("INTERNAL_ERROR", "Failed to copy track to scene")},
      {"scene.duplicate", R"({"sourceSceneId":"Verse","newName":"V2","index":-1})",
       R"~(error:{"code":-32602,"data":{"details":{"pointer":"/index","why":"a non-negative integer (the copy's position among the deck's user scenes)"},"errorCode":"INVALID_PARAMS"},"message":"Invalid params: /index: a non-negative integer (the copy's position among the deck's user scenes)"})~"},
      {"scene.duplicate", R"({"sourceSceneId":"Verse"})", typed("INTERNAL_ERROR", "newName is required")},
      {"scene.duplicate", R"({"sourceSceneId":"Nope","newName":"V2"})", typed("INTERNAL_ERROR", "Failed to duplicate scene")},
  }, v);
  // A null index is accepted like a missing one, whereas the -1 above is refused. The answer holds
  // both the name and the new id, so the id is taken out first and the whole text checked
  // afterwards.
  const std::string dup = s.ask("scene.duplicate", R"({"sourceSceneId":"Verse","newName":"Verse 2","index":null})");
  v["$S4"] = id_of(dup);
  EXPECT_EQ(dup, sub(R"({"name":"Verse 2","sceneId":"$S4"})", v));
  auto copy = qor_json::parse(s.ask("scene.info", R"({"sceneId":"Verse 2"})"));
  ASSERT_TRUE(copy);
  // This is a reference into the parsed answer, which must stay alive until both ids have been
  // taken. The size check that follows guards the two index reads.
  const auto& copied = member(*copy, "trackIds").as_array();
  ASSERT_EQ(copied.size(), 2u);
  // The source lists Keys then Bass; the copy lists them the other way round, each copied track on
  // the copy of its bus.
  v["$T6"] = std::string(copied[0].as_string());
  // Numbered by source track and not by position: the second entry is the copy of "Keys", the
  // first that of "Bass". The bus check and the deck order further down depend on this pairing.
  v["$T5"] = std::string(copied[1].as_string());
  auto buses = qor_json::parse(s.ask("panelBus.list", sub(R"({"sceneId":"$S4"})", v)));
  ASSERT_TRUE(buses && buses->as_array().size() == 1u);
  v["$B2"] = std::string(member(buses->as_array()[0], "panelBusId").as_string());
  // The copied scene gets a bus of its own. With a shared id, editing the copy would also reach
  // the source.
  EXPECT_NE(v["$B2"], v["$B1"]);
  // Only the copy of "Keys" is on the new bus, because in the source only that track was routed;
  // "Bass" stays directly in its scene.
  EXPECT_EQ(text(member(buses->as_array()[0], "trackIds")), sub(R"(["$T5"])", v));
  EXPECT_NE(s.ask("track.info", sub(R"({"trackId":"$T6"})", v)).find(R"~("name":"Bass (copy)")~"), std::string::npos);
  // The whole duplication is announced once. The new bus and the two new tracks get no events of
  // their own, so a client has to read the scene again to learn them.
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(
                          R"(sceneDuplicated {"newName":"Verse 2","newSceneId":"$S4","sourceSceneId":"Verse"})", v)}));

  // The intent requests publish the same legacy events, undo and redo included.
  EXPECT_NE(s.ask("intent.submit", sub(R"({"command":"mix.setLevel","params":{"strip":"$T4","levelDb":-6}})", v)).find(R"("seq")"),
            std::string::npos);
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(trackStateChanged {"property":"volume","trackId":"$T4","value":-6.0})", v)}));
  EXPECT_NE(s.ask("intent.submit", sub(R"({"command":"mix.setMute","params":{"strip":"$S1","muted":true}})", v)).find(R"("seq")"),
            std::string::npos);
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(sceneStateChanged {"property":"muted","sceneId":"$S1","value":true})", v)}));
  EXPECT_NE(s.ask("intent.undo").find("undoes"), std::string::npos);
  // Undoing publishes the value that is restored, in the same form as an ordinary edit, so a
  // client can follow undo without treating it specially.
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(sceneStateChanged {"property":"muted","sceneId":"$S1","value":false})", v)}));
  EXPECT_NE(s.ask("intent.redo").find("redoes"), std::string::npos);
  EXPECT_EQ(s.take(), (std::vector<std::string>{sub(R"(sceneStateChanged {"property":"muted","sceneId":"$S1","value":true})", v)}));

  // A batch's members publish in their order: the new scene, then the level of a track.
  ASSERT_NE(s.ask("intent.submit", sub(R"({"command":"intent.batch","params":{"intents":[{"command":"scene.insert","params":{"deckId":"loop-b","index":0,"clips":[],"scene":{"id":"00000000-0000-4000-8000-0000000000e1","name":"Tag","lengthBars":1,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}},{"command":"mix.setLevel","params":{"strip":"$T3","levelDb":-12}},{"command":"mix.setSolo","params":{"strip":"$T3","soloed":false}}]}})", v)).find(R"("seq")"),
            std::string::npos);
  // Three events for one request, in the order of the batch. The solo event appears although the
  // track was not soloed before, so an unchanged value is published as well.
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          R"(sceneCreated {"name":"Tag","sceneId":"00000000-0000-4000-8000-0000000000e1"})",
                          sub(R"(trackStateChanged {"property":"volume","trackId":"$T3","value":-12.0})", v),
                          sub(R"(trackStateChanged {"property":"solo","trackId":"$T3","value":false})", v)}));
  EXPECT_NE(s.ask("intent.undo").find("undoes"), std::string::npos);
  const auto undone = s.take();
  // A single undo takes back the entire batch. The list is searched because the level and solo
  // changes are undone in the same step and may be announced alongside the removed scene.
  EXPECT_NE(std::find(undone.begin(), undone.end(), R"(sceneDeleted {"sceneId":"00000000-0000-4000-8000-0000000000e1"})"),
            undone.end());

  // A deck row lists its tracks in reverse document order.
  auto decks = qor_json::parse(s.ask("deck.list"));
  ASSERT_TRUE(decks);
  // The copied scene lists its tracks as T6, T5 and the source as T2, T1. With the copy first, the
  // document order is T6, T5, T2, T1, and the deck row is that order reversed.
  EXPECT_EQ(text(member(item(member(*decks, "decks"), 0), "trackIds")), sub(R"(["$T1","$T2","$T5","$T6"])", v));
  // The transport keeps the 3/4 set on it earlier, even though the active scene on the first deck
  // now plays in 7/8: the two meters are separate.
  EXPECT_EQ(s.ask("transport.getState"),
            R"({"bpm":120.0,"isPaused":false,"isPlaying":false,"isRecording":false,"looping":true,"position":0.0,"timeSignatureDenominator":4,"timeSignatureNumerator":3})");

  // Save, close and open again: every document read answers as before.
  ASSERT_NE(s.ask("project.save").find(R"("success":true)"), std::string::npos);
  // Taken after the save, so that the project reads as unmodified in both collections. Taken
  // earlier, the flag itself would make them differ.
  const auto before = document_reads(s, v);
  EXPECT_NE(before.at("project.info").find(R"("modified":false)"), std::string::npos) << before.at("project.info");
  ASSERT_NE(s.ask("project.close").find(R"("success":true)"), std::string::npos);
  // Shows that the close really emptied the engine. Without this, the equal reads below could come
  // from a project that had simply stayed in memory.
  EXPECT_EQ(s.ask("track.list"), "[]");
  ASSERT_NE(s.ask("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())).find(R"("success":true)"), std::string::npos);
  const auto after = document_reads(s, v);
  // A name missing after the reopen makes the lookup throw, which fails the test. The size check
  // below covers the opposite case, an entry that appears only afterwards.
  for (const auto& [name, answer] : before) EXPECT_EQ(after.at(name), answer) << name;
  EXPECT_EQ(after.size(), before.size());

  // Removing everything: the legacy counts.
  expect_all(s, {
      {"panelBus.destroy", R"({"panelBusId":"$B1"})", R"({"success":true})"},
      {"panelBus.list", R"({"sceneId":"$S1"})", "[]"},
      {"track.delete", R"({"trackId":"$T1"})", R"({"success":true})"},
      {"track.delete", R"({"trackId":"$T1"})", R"({"success":false})"},
      {"track.deleteAll", "{}", R"({"deleted":5})"},
      {"scene.delete", R"({"sceneId":"Bridge"})", R"({"success":true})"},
      {"scene.deleteAll", "{}", R"({"deleted":4})"},
      {"scene.list", "{}", "[]"},
      {"scene.deleteAll", "{}", R"({"deleted":0})"},
  }, v);
  // Five tracks were deleted in one go: six had been made, and one was removed singly before. So
  // the track on the destroyed bus was still there, which means that removing a bus keeps its
  // tracks. This list also holds whatever the save, close and reopen published.
  const auto tail = s.take();
  EXPECT_NE(std::find(tail.begin(), tail.end(), R"(scenesCleared {"deleted":4})"), tail.end());
  // The scene was deleted by its name, yet the event gives its id, so clients can match it against
  // the rows they hold.
  EXPECT_NE(std::find(tail.begin(), tail.end(), sub(R"(sceneDeleted {"sceneId":"$S3"})", v)), tail.end());

  // The legacy load announces the project in the read forms.
  ASSERT_NE(s.ask("project.close").find(R"("success":true)"), std::string::npos);
  EXPECT_EQ(s.ask("project.load", fmt::format(R"({{"filePath":"{}"}})", pkg.string())), R"({"success":true})");
  // Read after the load and before the events are taken, so that events arriving during this read
  // are in the list too.
  const std::string info = s.ask("project.info");
  const auto loaded = s.take();
  // The expected event is assembled from the engine's own answers, so it must equal what the reads
  // give at this moment. The path goes through the JSON writer to get its quotes and escapes. The
  // track list is empty although no save request followed the removals above.
  EXPECT_NE(std::find(loaded.begin(), loaded.end(),
                      R"(projectLoaded {"decks":)" + s.ask("deck.list") + R"(,"filePath":)" +
                          qor_json::compact(Value(pkg.string())) + R"(,"project":)" + info + R"(,"tracks":[]})"),
            loaded.end());
}

}  // namespace surface_e2e
