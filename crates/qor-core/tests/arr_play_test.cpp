// An arrangement plays on the dummy device: cued by "arrangement.play",
// its position read against the frames the device ran, stopped, moved,
// looped, played to its end and handed back to the composition; and the
// refusals of its requests, each with its exact text.
#include <cmath>
#include <thread>

#include "control_fixture.hpp"

namespace arr_play_test {

using namespace control_fixture;
using namespace std::chrono_literals;

// The device's frames and a play's position take a loaded machine's time.
template <class F>
bool within(F&& f) {
  // The result comes back rather than being asserted here, so each caller wraps it in ASSERT_TRUE;
  // false means the 30 seconds ran out.
  return eventually(std::forward<F>(f), 30s);
}

// A value that get_double cannot give becomes NaN, which equals nothing and is not >= anything, so
// a missing field fails a comparison instead of passing as 0.
double number(const Value& v) { return v.get_double().value_or(std::nan("")); }

// Keys stand in the order the answers are compared in: code, data, message. The message goes in
// unescaped, so it must hold no double quote or backslash.
std::string typed(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"{}"}},"message":"{}"}})", code, message);
}

// Each test gets an engine and client of its own, with a project holding "a1" (four bars) and
// "empty" (no instance). Both are inserted but not cued, so a test starts with nothing cued.
class ArrPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", (core.dir.path / "song.qorproject").string()));
    // The project's id goes into each arrangement document that insert writes, so it must be read
    // before the first insert. The same holds for the scene's id, which the variants name.
    project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ASSERT_FALSE(scene.empty());
    // 240 bpm: a bar of 4/4 is one second, 48,000 frames.
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":240}})");
    // Four bars at one second each make a1 last 4.0 s, or 192,000 frames, the length the tests
    // below count on.
    insert("a1", 4);
    insert("empty", 0);
    // Drops what the setup announced, so that the events a test waits for come from its own
    // requests.
    c.take_names();
  }

  /// An arrangement of one instance of `bars` bars of the scene (none for 0).
  void insert(std::string_view id, int bars) {
    // This text is passed to fmt as an argument and not as a format, so its braces stay single;
    // those of the variant below are doubled because that text is itself formatted.
    const std::string instances = bars ? R"({"i1":{"id":"i1","orderKey":"a0","variantId":"v1"}})" : std::string("{}");
    const std::string variants =
        bars ? fmt::format(R"({{"v1":{{"id":"v1","sceneId":"{}","lengthBars":{},"newLayers":"off","layers":{{}}}}}})",
                           scene, bars)
             : std::string("{}");
    c.ok("intent.submit",
         fmt::format(
             R"({{"command":"arrangement.insert","params":{{"arrangementId":"{}","doc":{{"schema":"qor-arrangement/1",)"
             R"("id":"{}","projectId":"{}","name":"Song","instances":{},"variants":{}}}}}}})",
             id, id, project, instances, variants));
  }

  // Each call is a new request, so two fields read through two calls may belong to different
  // moments of a running playhead.
  Value position() { return c.ok("arrangement.getPosition"); }
  // A snapshot without the frame reads as 0, so device_runs then times out and answers false
  // instead of passing.
  std::uint64_t device_frame() { return at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0); }
  /// Waits until the device ran `frames` more frames.
  bool device_runs(std::uint64_t frames) {
    // The starting frame is taken once, before the wait, so the count runs from the call. At
    // 48,000 frames a second, device_runs(24000) waits for half a second of audio.
    const std::uint64_t from = device_frame();
    return within([&] { return device_frame() >= from + frames; });
  }

  // The core must stay declared before the client: members are built in this order, and the client
  // needs the core's port. They are destroyed in reverse, so the client goes before its engine.
  Core core;
  Client c{core.port()};
  std::string project, scene;
};

TEST_F(ArrPlay, NothingCuedReadsAsEmpty) {
  const Value state = c.ok("arrangement.getState");
  // The 21 keys do not include arrangementId or seq, which the state does carry once an
  // arrangement has been played.
  EXPECT_EQ(state.get_object()->size(), 21u) << text_of(state);
  // Whole texts are compared, so key order and number form count too: lengthFrames is the integer
  // 0, lengthSeconds the decimal 0.0. The device's rate is already known here while sampleRate is
  // still 0.0.
  EXPECT_EQ(
      text_of(state),
      R"({"buildProgress":{"done":0,"total":0},"building":false,"built":false,"busFxHosting":"sandbox-policy",)"
      R"("buses":[],"capabilities":{"seekRollIn":true},"deviceSampleRate":48000.0,"duck":"none","lengthFrames":0,)"
      R"("lengthSeconds":0.0,"loopRange":null,"missingStems":[],"owner":"composition","planId":null,"playing":false,)"
      R"("positionSeconds":0.0,"render":null,"renderLock":{"held":false,"holders":0,"kinds":[]},"sampleRate":0.0,)"
      R"("scenes":[],"tracks":[]})");
  EXPECT_EQ(text_of(position()),
            R"({"bar":1,"beat":1,"instanceId":null,"lengthFrames":0,"lengthSeconds":0.0,"loopDisarmed":false,)"
            R"("looping":false,"playing":false,"positionFrame":0,"positionSeconds":0.0})");
  // With nothing cued a seek is no error: 12.5 is answered as 0.0. A play or a loop range is
  // refused in the same state, as the next test shows.
  EXPECT_EQ(text_of(c.ok("arrangement.setPosition", R"({"seconds":12.5})")), R"({"positionSeconds":0.0})");
  EXPECT_EQ(text_of(c.ok("arrangement.stop")), R"({"playing":false,"positionSeconds":0.0})");
  EXPECT_FALSE(c.event("arrangementStateChanged", 300ms)) << "a stop while nothing plays tells nothing";
}

TEST_F(ArrPlay, RefusalsCarryTheirExactTexts) {
  struct Row {
    const char* method;
    const char* params;
    std::string error;
  };
  const std::string empty = typed("ARRANGEMENT_EMPTY", "Nothing is cued; play or cue an arrangement first");
  // These rows need an engine with nothing cued, and they also show that a refused play cues
  // nothing: the loop range row after the refused plays of "a1" and "empty" is still told that
  // nothing is cued. The later loop range rows show that bad parameters are reported ahead of the
  // missing cue. The stop row has code -32602 and so cannot be built with typed.
  const Row before_cue[] = {
      {"arrangement.play", "{}", typed("ARRANGEMENT_EMPTY", "No arrangement is cued: name one (arrangementId)")},
      {"arrangement.play", R"({"arrangementId":5})", typed("INVALID_PARAMS", "arrangementId must be a string")},
      {"arrangement.play", R"({"arrangementId":"a1","fromSeconds":"1"})",
       typed("INVALID_PARAMS", "fromSeconds has the wrong type")},
      {"arrangement.play", R"({"arrangementId":"empty"})",
       typed("ARRANGEMENT_EMPTY", "The arrangement has no instance; nothing plays")},
      {"arrangement.setLoopRange", R"({"startFrame":0,"endFrame":10})", empty},
      {"arrangement.setLoopRange", R"({"startFrame":5})",
       typed("INVALID_PARAMS", "startFrame and endFrame are required (integers)")},
      {"arrangement.setLoopRange", R"({"startFrame":"0","endFrame":10})",
       typed("INVALID_PARAMS", "startFrame has the wrong type")},
      {"arrangement.setPosition", "{}", typed("INVALID_PARAMS", "seconds is required")},
      {"arrangement.setPosition", R"({"seconds":"2"})", typed("INVALID_PARAMS", "seconds has the wrong type")},
      {"arrangement.setPosition", R"({"seconds":2,"rollIn":1})", typed("INVALID_PARAMS", "rollIn has the wrong type")},
      {"arrangement.setHearWithout", R"({"sceneGains":1})",
       typed("INVALID_PARAMS", "sceneGains (boolean) is required")},
      {"arrangement.stop", R"({"returnToStart":1})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be boolean, but is number"})"},
  };
  for (const auto& r : before_cue) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params);
    EXPECT_EQ(error_of(c.call_text(r.method, r.params)), r.error);
  }
  const Value unknown = c.call_text("arrangement.play", R"({"arrangementId":"nope"})");
  // Only the error code is compared here; the message is left open and the whole answer is printed
  // on a failure.
  EXPECT_EQ(at(at(at(unknown, "error"), "data"), "errorCode"), Value("NOT_FOUND")) << text_of(unknown);

  // Cued (four seconds, 192,000 frames), stopped.
  ASSERT_EQ(text_of(c.ok("arrangement.setLoopRange", R"({"arrangementId":"a1","clear":true})")),
            R"({"looping":false})");
  const std::string bad_range =
      typed("INVALID_PARAMS", "loop range must satisfy 0 <= startFrame < endFrame <= lengthFrames");
  // One text covers an empty range, a negative start and an end past the length. 192001 is a
  // single frame too far, while 192000 is accepted further down. Starting at 99 s, past the 4 s
  // length, is refused as being at the end.
  const Row cued[] = {
      {"arrangement.setLoopRange", R"({"startFrame":10,"endFrame":10})", bad_range},
      {"arrangement.setLoopRange", R"({"startFrame":-1,"endFrame":10})", bad_range},
      {"arrangement.setLoopRange", R"({"startFrame":0,"endFrame":192001})", bad_range},
      {"arrangement.play", R"({"fromSeconds":99})",
       typed("ARRANGEMENT_AT_END", "The playhead is at the end of the arrangement; setPosition first")},
  };
  for (const auto& r : cued) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params);
    EXPECT_EQ(error_of(c.call_text(r.method, r.params)), r.error);
  }
  // A fractional frame is cut, not rounded: 10.9 becomes 10, and 10 / 48000 gives the startSeconds
  // shown. The end is exclusive, so it may equal the length of 192,000 frames, which is 4.0 s.
  EXPECT_EQ(
      text_of(c.ok("arrangement.setLoopRange", R"({"startFrame":10.9,"endFrame":192000})")),
      R"({"endFrame":192000,"endSeconds":4.0,"looping":true,"startFrame":10,"startSeconds":0.00020833333333333335})");
  // With clear set, the frames sent along are ignored and no loop is left.
  EXPECT_EQ(text_of(c.ok("arrangement.setLoopRange", R"({"clear":true,"startFrame":5,"endFrame":9})")),
            R"({"looping":false})");
  EXPECT_EQ(text_of(c.ok("arrangement.setHearWithout", R"({"sceneGains":true})")), R"({"sceneGains":true})");
}

TEST_F(ArrPlay, PlaysAgainstTheDeviceStopsAndSeeks) {
  const Value played = c.ok("arrangement.play", R"({"arrangementId":"a1"})");
  EXPECT_EQ(at(played, "playing"), Value(true));
  EXPECT_EQ(number(at(played, "positionSeconds")), 0.0);
  // Nothing was playing before, so every flag is false. The transport.play near the end of this
  // test answers with arrangement true.
  EXPECT_EQ(text_of(at(played, "stopped")),
            R"({"arrangement":false,"loopA":false,"loopB":false,"preview":false,"transport":false})");
  // Only the type is checked; either value passes.
  EXPECT_TRUE(at(played, "gateSettled").is_bool());
  const auto owner = c.event("playbackOwnerChanged");
  ASSERT_TRUE(owner);
  EXPECT_EQ(at(*owner, "owner"), Value("arrangement"));
  EXPECT_EQ(at(*owner, "reason"), Value("arrangement.play"));
  const auto started = c.event("arrangementStateChanged");
  ASSERT_TRUE(started);
  // The number in the plan's id matches the document's seq, which is 0 before any edit; after one
  // edit, a later test reads "arr:1".
  EXPECT_EQ(text_of(*started), R"({"planId":"arr:0","property":"playing","value":true})");
  const auto advancing = c.event("transportAdvancing");
  ASSERT_TRUE(advancing);
  EXPECT_EQ(at(*advancing, "owner"), Value("arrangement"));

  const Value state = c.ok("arrangement.getState");
  EXPECT_EQ(at(state, "owner"), Value("arrangement"));
  EXPECT_EQ(at(state, "arrangementId"), Value("a1"));
  EXPECT_EQ(at(state, "lengthFrames"), Value(192000));
  EXPECT_EQ(at(state, "planId"), Value("arr:0"));
  EXPECT_EQ(at(state, "seq"), Value(0));

  // The arrangement clock runs with the device: between two reads it moves
  // forward, never by more frames than the device ran meanwhile.
  ASSERT_TRUE(within([&] { return at(position(), "playing") == Value(true); }));
  // The order of the four reads matters. The device frame is read before the first position and
  // after the second, so its span encloses the position's span, and frames run between the
  // requests can only widen the upper bound. Swapping either pair could make the EXPECT_LE fail on
  // a correct engine.
  const std::uint64_t f0 = device_frame();
  const std::uint64_t p0 = at(position(), "positionFrame").get_u64().value_or(0);
  ASSERT_TRUE(device_runs(24000));
  const std::uint64_t p1 = at(position(), "positionFrame").get_u64().value_or(0);
  const std::uint64_t f1 = device_frame();
  // Both values are unsigned, so a playhead that moved backwards would fail here and also wrap to
  // a huge difference in the next check.
  EXPECT_GT(p1, p0);
  EXPECT_LE(p1 - p0, f1 - f0);
  EXPECT_EQ(at(position(), "instanceId"), Value("i1"));

  EXPECT_EQ(text_of(c.ok("arrangement.setPosition", R"({"seconds":2.5})")), R"({"positionSeconds":2.5})");
  ASSERT_TRUE(within([&] { return number(at(position(), "positionSeconds")) >= 2.5; }));
  // Bars count from 1 and last one second each, so 2.5 s lies in bar 3, which runs from 2.0 s up
  // to 3.0 s.
  EXPECT_EQ(number(at(position(), "bar")), 3.0);

  EXPECT_EQ(text_of(c.ok("arrangement.stop", R"({"returnToStart":true})")),
            R"({"playing":false,"positionSeconds":0.0})");
  const auto stopped = c.event("arrangementStateChanged");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(text_of(*stopped), R"({"planId":"arr:0","property":"playing","value":false})");
  // A tenth of a second of device time gives a playhead that was still running the chance to leave
  // frame 0 before it is read.
  ASSERT_TRUE(device_runs(4800));
  const Value after = position();
  EXPECT_EQ(at(after, "positionFrame"), Value(0));
  EXPECT_EQ(at(after, "playing"), Value(false));

  // A start before the beginning starts at it; the composition takes
  // playback back with the transport, which stops the arrangement.
  EXPECT_EQ(number(at(c.ok("arrangement.play", R"({"fromSeconds":-3})"), "positionSeconds")), 0.0);
  // Clears what the play above announced, so that the owner change read next is the one
  // transport.play causes.
  c.events.clear();
  const Value transport = c.ok("transport.play");
  EXPECT_EQ(at(at(transport, "stopped"), "arrangement"), Value(true)) << text_of(transport);
  const auto back = c.event("playbackOwnerChanged");
  ASSERT_TRUE(back);
  EXPECT_EQ(at(*back, "owner"), Value("composition"));
  EXPECT_EQ(at(*back, "reason"), Value("transport.play"));
  EXPECT_EQ(at(c.ok("arrangement.getState"), "owner"), Value("composition"));
  EXPECT_EQ(at(position(), "playing"), Value(false));
}

TEST_F(ArrPlay, ALoopKeepsPlayingUntilARollInRunsThroughIt) {
  // Naming the arrangement cues it as well as setting its loop. The loop is the second bar, from
  // 1.0 s to 2.0 s.
  const Value set = c.ok("arrangement.setLoopRange", R"({"arrangementId":"a1","startFrame":48000,"endFrame":96000})");
  EXPECT_EQ(text_of(set),
            R"({"endFrame":96000,"endSeconds":2.0,"looping":true,"startFrame":48000,"startSeconds":1.0})");
  EXPECT_EQ(text_of(at(c.ok("arrangement.getState"), "loopRange")), R"({"endFrame":96000,"startFrame":48000})");
  // Before the loop and stopped, a roll-in leaves the loop armed: looping stays true, and the
  // answer says the roll-in happens on play.
  EXPECT_EQ(text_of(c.ok("arrangement.setPosition", R"({"seconds":0.5,"rollIn":true})")),
            R"({"loop":"roll-in-on-play","looping":true,"positionSeconds":0.5})");
  // A start inside the loop keeps the playhead in it.
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"fromSeconds":1.2})"), "playing"), Value(true));
  // Takes the event of this start, so that the state change read at the end of the test is the one
  // for the ending.
  ASSERT_TRUE(c.event("arrangementStateChanged"));
  // Three seconds are enough to tell: without the loop, 57,600 + 144,000 = 201,600 frames would
  // already be past the end at 192,000.
  ASSERT_TRUE(device_runs(3 * 48000));
  for (int i = 0; i < 5; ++i) {
    const Value p = position();
    EXPECT_GE(at(p, "positionFrame").get_u64().value_or(0), 48000u) << text_of(p);
    EXPECT_LT(at(p, "positionFrame").get_u64().value_or(0), 96000u) << text_of(p);
    EXPECT_EQ(at(p, "looping"), Value(true));
  }
  EXPECT_FALSE(c.event("arrangementEnded", 200ms)) << "a loop in force never ends the arrangement";

  // Rolled in past the loop, playback runs through it to the end.
  EXPECT_EQ(text_of(c.ok("arrangement.setPosition", R"({"seconds":3,"rollIn":true})")),
            R"({"loop":"through","looping":false,"positionSeconds":3.0})");
  EXPECT_EQ(at(position(), "loopDisarmed"), Value(true));
  const auto ended = c.event("arrangementEnded");
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended), R"({"positionSeconds":4.0})");
  const auto state = c.event("arrangementStateChanged");
  ASSERT_TRUE(state);
  // An ending by itself carries a reason of "ended"; the event of a requested stop has no reason
  // key.
  EXPECT_EQ(text_of(*state), R"({"planId":"arr:0","property":"playing","reason":"ended","value":false})");
  EXPECT_EQ(at(position(), "playing"), Value(false));
  EXPECT_FALSE(c.event("arrangementEnded", 300ms)) << "the end is told once";
}

TEST_F(ArrPlay, AnEditOfTheArrangementPlansItAgain) {
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"a1"})"), "playing"), Value(true));
  c.ok("arrangement.stop");
  // baseSeq is the seq the edit was made against, 0 for a document just inserted. A rename changes
  // nothing audible, yet it is enough to give the next plan a new id.
  c.ok(
      "arrangement.applyOps",
      R"({"arrangementId":"a1","baseSeq":0,"source":"edit","ops":[{"op":"rename_arrangement","arrangementId":"a1","name":"B"}]})");
  ASSERT_TRUE(c.event("arrangementChanged"));
  // The cue still holds the old plan until the next cue asks for one.
  EXPECT_EQ(at(c.ok("arrangement.getState"), "planId"), Value("arr:0"));
  // No arrangement is named, so this plays the one still cued, planned again from the edited
  // document.
  ASSERT_EQ(at(c.ok("arrangement.play"), "playing"), Value(true));
  EXPECT_EQ(at(c.ok("arrangement.getState"), "planId"), Value("arr:1"));
  // Closing the project forgets the cue.
  c.ok("project.close");
  EXPECT_EQ(at(c.ok("arrangement.getState"), "built"), Value(false));
}

}  // namespace arr_play_test
