// A user's session on the dummy device, driven as the front-end drives it: a
// song with a clip on each deck, played, sought, re-timed and edited while it
// plays, beside a preview and the test tone; the events each request tells,
// the levels over windows in which the device ran, and the positions against
// the device's frame counter.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/ranges.h>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace deck_session {

using namespace control_fixture;
using namespace std::chrono_literals;

/// Deck A's scene "A" holds the clip at full gain (0.5, about -6 dB); deck
/// B's scene "B" holds it at -6 dB (about -12 dB). Both scenes are active,
/// nothing plays, and the graph is ready.
class DeckSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "session.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Session"}})", pkg.string()));
    c.ok("project.close");
    source = add_package_blob(pkg, sine_wav(4.0, 0.5));
    ASSERT_FALSE(source.empty());
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    for (auto [deck, name, gain, out] :
         {std::tuple{"loop-a", "A", 0, &track_a}, std::tuple{"loop-b", "B", -6, &track_b}}) {
      const std::string scene(
          c.ok("scene.create", fmt::format(R"({{"name":"{}","deckId":"{}"}})", name, deck)).get_string().value_or(""));
      *out = std::string(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", scene, name))
                             .get_string()
                             .value_or(""));
      ASSERT_FALSE(out->empty());
      insert_clip(*out, gain);
      c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
      (deck == std::string_view("loop-a") ? scene_a : scene_b) = scene;
    }
    ASSERT_TRUE(
        eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
    settle();
  }

  /// The package's four-second clip at the start of a track.
  void insert_clip(const std::string& on, int gain_db) {
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"audioClip.insert","params":{{"trackId":"{}","index":0,"clip":{{"id":"{}","source":"{}","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":192000,"gainDb":{},"meta":{{}}}}}}}})",
            on, qor_uuid(++clips), source, gain_db));
  }
  static std::string qor_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", 0xc100 + n); }
  /// Forgets every event told so far. What the set-up's work tells later (its
  /// commits, the position, layouts and notices) is none of the state changes
  /// `told` reports.
  void settle() {
    c.ok("system.ping");
    c.events.clear();
  }
  /// The events told so far but level frames, commits, edits, layouts and
  /// project notices, as "name payload", and forgets them.
  std::vector<std::string> told() {
    c.ok("system.ping");
    std::vector<std::string> out;
    for (const auto& e : c.events) {
      std::string name(at(e, "method").get_string().value_or("?"));
      if (name.starts_with("event.")) name.erase(0, 6);
      if (name.ends_with("Levels") || name == "projectCommitted" || name == "transportAdvancing" ||
          name == "intentApplied" || name == "telemetryLayout" || name == "projectNotice")
        continue;
      out.push_back(name + " " + text_of(at(e, "params")));
    }
    c.events.clear();
    return out;
  }
  Value schedule() { return at(c.ok("project.snapshot"), "schedule"); }
  Value clock(std::size_t i) {
    const Value s = schedule();
    const auto* clocks = at(s, "clocks").get_array();
    return clocks && clocks->size() > i ? clocks->at(i) : Value();
  }
  bool running(std::size_t i) { return at(clock(i), "running") == Value(true); }
  std::uint64_t frame() { return at(schedule(), "frame").get_u64().value_or(0); }
  /// Whether the device played `frames` more within the wait.
  bool device_runs(std::uint64_t frames, std::chrono::milliseconds limit = 20s) {
    const std::uint64_t from = frame();
    return eventually([&] { return frame() >= from + frames; }, limit);
  }
  /// The device mix's level over a window in which the device ran a tenth
  /// of a second: a read takes only what arrived since the one before.
  double master_db() {
    (void)c.ok("masterMonitor.getLevels");
    EXPECT_TRUE(device_runs(4800)) << "the device stopped";
    return num(at(c.ok("masterMonitor.getLevels"), "leftDb"));
  }
  /// The four deck channels over such a window.
  std::vector<double> channels() {
    (void)c.ok("audio.getChannelLevels");
    EXPECT_TRUE(device_runs(4800)) << "the device stopped";
    const Value v = c.ok("audio.getChannelLevels");
    return {num(at(v, "channel1")), num(at(v, "channel2")), num(at(v, "channel3")), num(at(v, "channel4"))};
  }
  Value realtime() { return at(schedule(), "realtime"); }

  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string source, scene_a, scene_b, track_a, track_b;
  int clips = 0;
};

bool near(double got, double want, double within = 0.5) { return std::abs(got - want) < within; }

TEST_F(DeckSession, TheDeckVerbsAndTheTransportTellEachChangeAndMoveOnlyTheirClocks) {
  struct Row {
    const char *method, *params, *answer;
    std::vector<std::string> events;
    bool clock0, clock1;  // which clocks run afterwards
  };
  const auto deck = [](const char* id, bool v) {
    return fmt::format(R"(deckStateChanged {{"deck":"{}","property":"playing","value":{}}})", id, v);
  };
  const std::string perf_on = R"(performanceDeckStateChanged {"property":"playing","value":true})";
  const std::string perf_off = R"(performanceDeckStateChanged {"property":"playing","value":false})";
  const Row rows[] = {
      // Starting a deck stops the other one silently: one event, for the deck started.
      {"deck.play", R"({"deckId":"loop-b"})", R"({"success":true})", {deck("loop-b", true)}, false, true},
      {"deck.play", R"({"deckId":"loop-a"})", R"({"success":true})", {deck("loop-a", true)}, true, false},
      {"deck.stop", R"({"deckId":"loop-b"})", R"({"success":true})", {deck("loop-b", false)}, true, false},
      {"deck.stopAll", "{}", R"({"success":true})", {"allDecksStopped {}"}, false, false},
      {"performanceDeck.play", "{}", R"({"success":true})", {perf_on}, false, true},
      {"deck.play", R"({"deckId":"loop-a"})", R"({"success":true})", {deck("loop-a", true)}, true, false},
      {"performanceDeck.play", "{}", R"({"success":true})", {perf_on}, false, true},
      {"performanceDeck.stopAndReset", "{}", R"({"success":true})", {perf_off}, false, false},
      {"transport.setPosition",
       "{}",
       R"({"success":true})",
       {R"(transportStateChanged {"property":"position","value":0.0})"},
       false,
       false},
      {"transport.setPosition",
       R"({"seconds":3})",
       R"({"success":true})",
       {R"(transportStateChanged {"property":"position","value":3.0})"},
       false,
       false},
      {"transport.setPosition",
       R"({"seconds":"soon"})",
       R"({"success":true})",
       {R"(transportStateChanged {"property":"position","value":0.0})"},
       false,
       false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_of(c.ok(r.method, r.params)), r.answer) << r.method << " " << r.params;
    EXPECT_EQ(told(), r.events) << r.method << " " << r.params;
    EXPECT_EQ(running(0), r.clock0) << r.method << " " << r.params;
    EXPECT_EQ(running(1), r.clock1) << r.method << " " << r.params;
  }
  // The stop and reset puts deck B back at its start.
  EXPECT_TRUE(eventually([&] { return at(clock(1), "pos") == Value(std::uint64_t{0}); }));

  // The transport: play tells what it stopped, stop does not; both tell the heard position.
  const Value play = c.ok("transport.play");
  EXPECT_EQ(
      text_of(play),
      R"({"stopped":{"arrangement":false,"loopA":false,"loopB":false,"preview":false,"transport":false},"success":true})");
  auto events = told();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(transportStateChanged {"position":)")) << events[0];
  EXPECT_TRUE(events[0].ends_with(R"(,"property":"playing","value":true})")) << events[0];
  EXPECT_TRUE(running(0));
  ASSERT_TRUE(device_runs(24000));
  EXPECT_EQ(text_of(c.ok("transport.stop")), R"({"success":true})");
  events = told();
  ASSERT_EQ(events.size(), 1u);
  const auto stopped = qor_json::parse(events[0].substr(events[0].find(' ') + 1));
  ASSERT_TRUE(stopped) << events[0];
  EXPECT_EQ(at(*stopped, "value"), Value(false));
  EXPECT_GT(num(at(*stopped, "position")), 0.4) << "the heard position after half a second of play";
  EXPECT_FALSE(running(0));
}

// A deck whose playing scene moves to the other deck has nothing left to
// play: it stops, and says so, rather than reading as playing a scene that
// is no longer its own.
TEST_F(DeckSession, ADeckWhoseActiveSceneMovesAwayStops) {
  EXPECT_EQ(text_of(c.ok("deck.play", R"({"deckId":"loop-a"})")), R"({"success":true})");
  ASSERT_TRUE(running(0));
  (void)told();
  EXPECT_EQ(text_of(c.ok("deck.assignScene", fmt::format(R"({{"sceneId":"{}","deckId":"loop-b"}})", scene_a))),
            R"({"success":true})");
  const auto events = told();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"(deckStateChanged {"deck":"loop-a","property":"playing","value":false})"),
            events.end())
      << fmt::format("{}", fmt::join(events, "\n"));
  EXPECT_FALSE(running(0));
  const Value decks = c.ok("deck.list");
  const Value a = find_by_id(decks, "loop-a");
  EXPECT_EQ(at(at(a, "state"), "isPlaying"), Value(false)) << text_of(decks);
  EXPECT_FALSE(running(1)) << "the scene's new deck does not start by itself";
}

TEST_F(DeckSession, BadDeckIdsAreRefusedAndNothingMoves) {
  struct Row {
    const char *method, *params, *message;
  };
  const Row rows[] = {
      {"deck.play", R"({"deckId":"Loop-A"})", "Deck not found: Loop-A"},
      {"deck.play", R"({"deckId":"loop-c"})", "Deck not found: loop-c"},
      {"deck.stop", R"({"deckId":"deck B"})", "Deck not found: deck B"},
      {"deck.play", R"({"deckId":1})", "deckId is required"},
      {"deck.play", R"({"deckId":""})", "deckId is required"},
      {"deck.stop", "{}", "deckId is required"},
  };
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  (void)told();
  for (const auto& r : rows) {
    const Value env = c.call_text(r.method, r.params);
    EXPECT_EQ(error_of(env),
              fmt::format(R"({{"code":-32603,"data":{{"errorCode":"INTERNAL_ERROR"}},"message":"{}"}})", r.message))
        << r.method << " " << r.params;
    EXPECT_EQ(told(), std::vector<std::string>{}) << r.method << " " << r.params;
  }
  EXPECT_FALSE(running(0));
  EXPECT_TRUE(running(1)) << "a refused verb stops nothing";

  // Without a project every verb answers false and tells nothing.
  c.ok("project.close");
  (void)told();
  for (const char* method :
       {"deck.play", "deck.stop", "deck.stopAll", "performanceDeck.play", "performanceDeck.stopAndReset",
        "transport.setPosition", "transport.play", "transport.stop"}) {
    EXPECT_EQ(text_of(c.ok(method, R"({"deckId":"loop-a","seconds":1})")), R"({"success":false})") << method;
    EXPECT_EQ(told(), std::vector<std::string>{}) << method;
  }
}

TEST_F(DeckSession, EachDeckIsHeardOnItsOwnChannelsAndTheMasterFollowsTheOneThatPlays) {
  // Before anything plays each deck with a metered track reads its floor.
  EXPECT_EQ(text_of(c.ok("audio.getChannelLevels")),
            R"({"channel1":-100.0,"channel2":-100.0,"channel3":-100.0,"channel4":-100.0})");
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  EXPECT_TRUE(eventually([&] {
    const auto ch = channels();
    return ch[0] == -100 && ch[1] == -100 && near(ch[2], -12.04) && near(ch[3], -12.04);
  })) << fmt::format("{}", channels()[2]);
  EXPECT_TRUE(eventually([&] { return near(master_db(), -12.04); })) << master_db();
  // Deck A takes over: its channels carry the clip at full gain, deck B's fall to their floor.
  c.ok("deck.play", R"({"deckId":"loop-a"})");
  EXPECT_TRUE(eventually([&] {
    const auto ch = channels();
    return near(ch[0], -6.02) && near(ch[1], -6.02) && ch[2] == -100 && ch[3] == -100;
  })) << fmt::format("{}", channels()[0]);
  EXPECT_TRUE(eventually([&] { return near(master_db(), -6.02); })) << master_db();
  c.ok("deck.stop", R"({"deckId":"loop-a"})");
  EXPECT_TRUE(eventually([&] { return master_db() == -120.0; })) << master_db();
  EXPECT_EQ(at(c.ok("masterMonitor.getLevels"), "active"), Value(true)) << "the device runs on after a stop";
}

TEST_F(DeckSession, ASeekWhilePlayingMovesThePlayheadWhichThenFollowsTheDevice) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return master_db() > -10; }));
  // Each seek lands half a loop (4 s) away from where the playhead is, so
  // the playhead before it is not taken for the one after; the second goes
  // a loop further, past the loop's end, and wraps back into it.
  for (const bool past_the_end : {false, true}) {
    const std::uint64_t now = at(clock(0), "pos").get_u64().value_or(0);
    const std::uint64_t from = (now / 48000 + 4) % 8 * 48000;
    const double seconds = static_cast<double>(from) / 48000.0 + (past_the_end ? 8.0 : 0.0);
    const std::uint64_t before = frame();
    c.ok("transport.setPosition", fmt::format(R"({{"seconds":{}}})", seconds));
    std::uint64_t pos = 0, at_frame = 0;
    // Once the seek is in force the playhead lies past its frame by no more
    // than the device played since the request (position and frame counter
    // are read a block apart at most).
    ASSERT_TRUE(eventually([&] {
      const Value s = schedule();
      pos = at(item(at(s, "clocks"), 0), "pos").get_u64().value_or(0);
      at_frame = at(s, "frame").get_u64().value_or(0);
      return pos >= from && pos < from + 96000;
    })) << seconds
        << ": " << pos;
    EXPECT_LE(pos - from, at_frame - before + 2048) << seconds;
    // The heard position lies between the playhead's two reads around it,
    // less at most the graph's latency to the output (a block at most here).
    const std::uint64_t p0 = at(clock(0), "pos").get_u64().value_or(0);
    const double heard = num(c.ok("transport.getPosition")) * 48000.0;
    const std::uint64_t p1 = at(clock(0), "pos").get_u64().value_or(0);
    ASSERT_LT(p0, p1 + 1) << "the loop wrapped between the reads";
    EXPECT_GE(heard, static_cast<double>(p0) - 512.0 - 1.0) << seconds;
    EXPECT_LE(heard, static_cast<double>(p1) + 0.5) << seconds;
    // The deck's phase is its heard share of the loop, and its bar the
    // quarter of the loop that share falls in (four bars of 2 s).
    const Value phase = c.ok("deck.getPhase", R"({"deckId":"loop-a"})");
    const double share = num(at(phase, "phase"));
    EXPECT_GE(share, static_cast<double>(from) / 384000.0 - 0.001) << seconds << " " << text_of(phase);
    EXPECT_EQ(at(phase, "currentBar"), Value(static_cast<std::uint64_t>(share * 4) + 1)) << text_of(phase);
  }
  EXPECT_TRUE(eventually([&] { return master_db() > -10; })) << "the clip plays on after the seeks";
}

TEST_F(DeckSession, ASeekWhileStoppedIsHeardAtOnceAndReadsAsAPause) {
  // 3 s into four bars of 4/4 at 120 bpm: bar 2, beat 3.
  c.ok("transport.setPosition", R"({"seconds":3})");
  EXPECT_TRUE(eventually([&] { return num(c.ok("transport.getPosition")) == 3.0; }))
      << text_of(c.ok("transport.getPosition"));
  const Value state = c.ok("transport.getState");
  EXPECT_EQ(at(state, "isPlaying"), Value(false));
  EXPECT_EQ(at(state, "isPaused"), Value(true));
  EXPECT_EQ(at(state, "position"), Value(3.0));
  EXPECT_EQ(text_of(c.ok("deck.getPhase", R"({"deckId":"loop-a"})")),
            R"({"currentBar":2,"currentBeat":3,"loopCount":0,"phase":0.375})");
  // A play goes on from there.
  c.ok("transport.play");
  EXPECT_TRUE(eventually([&] { return num(c.ok("transport.getPosition")) > 3.1; }));
  EXPECT_GE(num(c.ok("transport.getPosition")), 3.0);
}

TEST_F(DeckSession, TheAdvancingNoticeFollowsOnlyThePlayThatStands) {
  // A stop read together with its play cancels the notice, even past its 2 s deadline.
  const auto stopped = c.pipeline({{"transport.play", "{}"}, {"transport.stop", "{}"}});
  ASSERT_EQ(at(stopped[1], "result"), Value(qor_json::Object{{"success", Value(true)}}));
  EXPECT_FALSE(c.event("transportAdvancing", 3s));
  // A second play re-arms it: one notice follows, of the heard sample.
  const auto played = c.pipeline({{"transport.play", "{}"}, {"transport.play", "{}"}});
  ASSERT_NE(played[1].find("result"), nullptr) << text_of(played[1]);
  const auto notice = c.event("transportAdvancing", 5s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(at(*notice, "owner"), Value("composition"));
  EXPECT_EQ(at(*notice, "blockFrames"), Value(std::uint64_t{512}));
  EXPECT_EQ(at(*notice, "outputLatencySamples"), Value(std::uint64_t{512}));
  const auto sample = at(*notice, "atSample").get_u64();
  ASSERT_TRUE(sample) << text_of(*notice);
  EXPECT_EQ(num(at(*notice, "positionSeconds")), static_cast<double>(*sample) / 48000.0);
  EXPECT_FALSE(c.event("transportAdvancing", 2500ms)) << "one notice for the two plays";
}

TEST_F(DeckSession, TempoAndMeterChangesWhilePlayingResizeTheLoopWithoutADropout) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return master_db() > -10; }));
  struct Row {
    const char *method, *params;
    std::uint64_t loop_frames;  // four bars of the scene
  };
  const Row rows[] = {
      {"transport.setBPM", R"({"bpm":60})", 768000},  // 4 x 4 beats of a second
      // The meter is the playing scene's own.
      {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigNumerator":3,"timeSigDenominator":4})", 576000},
      {"transport.setBPM", R"({"bpm":240})", 144000},
      {"deck.setTimeSignature", R"({"deckId":"loop-a","timeSigNumerator":7,"timeSigDenominator":8})", 168000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_of(c.ok(r.method, r.params)), R"({"success":true})") << r.method << " " << r.params;
    EXPECT_TRUE(eventually([&] { return at(schedule(), "loopFrames") == Value(r.loop_frames); }))
        << r.params << " " << text_of(at(schedule(), "loopFrames"));
    EXPECT_GT(master_db(), -10.0) << r.params;
    EXPECT_TRUE(running(0)) << r.params;
    // The playhead stays inside the new loop.
    EXPECT_TRUE(eventually([&] { return at(clock(0), "pos").get_u64().value_or(~0ull) < r.loop_frames; })) << r.params;
  }
  const Value rt = realtime();
  EXPECT_EQ(at(rt, "allocations"), Value(std::uint64_t{0})) << text_of(rt);
  EXPECT_EQ(at(rt, "missed"), Value(std::uint64_t{0})) << text_of(rt);
}

TEST_F(DeckSession, EditsWhilePlayingRecompileTheGraphWithoutAGapOrAnAllocation) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return master_db() > -10; }));
  const auto published = [&] { return at(schedule(), "published").get_u64().value_or(0); };
  const std::uint64_t first = published();
  // New structure: a track with the clip; then parameters; then the track muted away.
  const std::string added(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"More"}})", scene_a)).get_string().value_or(""));
  insert_clip(added, -12);
  for (int i = 0; i < 6; ++i) {
    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":{}}})", added, -10 - i));
    c.ok("track.setPan", fmt::format(R"({{"trackId":"{}","pan":{}}})", track_a, i % 2 ? 0.2 : -0.2));
    EXPECT_GT(master_db(), -10.0) << "edit " << i;
  }
  EXPECT_TRUE(eventually([&] {
    const Value tracks = at(c.ok("audio.getAllMeterLevels"), "tracks");
    for (const auto& row : *tracks.get_array())
      if (at(row, "trackId") == Value(added)) return num(at(row, "peakDb")) > -60;
    return false;
  })) << "the added track is heard";
  c.ok("track.setMute", fmt::format(R"({{"trackId":"{}","muted":true}})", track_a));
  c.ok("track.delete", fmt::format(R"({{"trackId":"{}"}})", added));
  EXPECT_TRUE(eventually([&] { return master_db() < -60; })) << "the one track left is muted";
  EXPECT_GT(published(), first) << "the edits published new plans";
  const Value rt = realtime();
  EXPECT_EQ(at(rt, "allocations"), Value(std::uint64_t{0})) << text_of(rt);
  EXPECT_EQ(at(rt, "missed"), Value(std::uint64_t{0})) << text_of(rt);
  EXPECT_TRUE(running(0));
}

TEST_F(DeckSession, APreviewPlaysOverTheTransportPausesWhereItStoppedAndOutlivesTheTransportStop) {
  const fs::path file = core.dir.path / "audition.wav";
  { std::ofstream(file, std::ios::binary) << sine_wav(6.0, 0.25, 440.0); }
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return near(master_db(), -6.02); }));
  const Value loaded = c.ok("preview.loadFile", fmt::format(R"({{"filePath":"{}"}})", file.string()));
  EXPECT_EQ(text_of(loaded), fmt::format(R"({{"durationSeconds":6.0,"filePath":"{}","success":true}})", file.string()));
  EXPECT_EQ(text_of(c.ok("preview.play")), R"({"success":true})");
  // The two sines add up above the clip alone.
  EXPECT_TRUE(eventually([&] { return master_db() > -5.0; })) << master_db();
  const auto state = [&] { return c.ok("preview.getState"); };
  const auto position = [&] { return at(state(), "playPositionSamples").get_u64().value_or(0); };
  ASSERT_TRUE(eventually([&] { return position() > 24000; }));
  c.ok("preview.stop");
  // Paused: the position holds still, and play resumes from it rather than from the start.
  ASSERT_TRUE(eventually([&] { return at(state(), "isPlaying") == Value(false); }));
  const std::uint64_t paused = position();
  ASSERT_TRUE(device_runs(9600));
  EXPECT_EQ(position(), paused);
  c.ok("preview.play");
  ASSERT_TRUE(eventually([&] { return at(state(), "isPlaying") == Value(true); }));
  EXPECT_GE(position(), paused);
  // Stopping the transport leaves a file preview playing; only its own stop ends it.
  c.ok("transport.stop");
  ASSERT_TRUE(device_runs(9600));
  EXPECT_EQ(at(state(), "isPlaying"), Value(true));
  EXPECT_TRUE(eventually([&] { return near(master_db(), -12.04); })) << master_db();
  c.ok("preview.stopAndReset");
  EXPECT_TRUE(eventually([&] { return at(state(), "isPlaying") == Value(false) && position() == 0; }));
  EXPECT_TRUE(eventually([&] { return master_db() == -120.0; })) << master_db();
}

TEST_F(DeckSession, TheTestToneSoundsAtItsLevelUntilTheTransportStops) {
  struct Row {
    const char* params;
    double db;  // the device mix
  };
  // 1 kHz at 48 kHz reaches its peak on a sample.
  const Row rows[] = {
      {R"({"frequency":1000,"level":0.25})", -12.04},
      {R"({"frequency":1000})", -6.02},
      {R"({"frequency":0,"level":0.9})", -120.0},  // a still phase: silence
  };
  for (const auto& r : rows) {
    const Value tone = c.ok("audio.testTone", r.params);
    EXPECT_EQ(at(tone, "success"), Value(true)) << r.params;
    EXPECT_EQ(at(tone, "trackId"), Value("preview"));
    EXPECT_TRUE(eventually([&] { return near(master_db(), r.db, 0.3); })) << r.params << ": " << master_db();
    EXPECT_TRUE(running(0)) << "the tone plays the transport";
    EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(true));
  }
  c.ok("audio.testTone", R"({"level":0.5})");
  ASSERT_TRUE(eventually([&] { return master_db() > -7; }));
  (void)told();
  c.ok("transport.stop");
  EXPECT_TRUE(eventually([&] { return master_db() == -120.0; })) << master_db();
  EXPECT_EQ(at(c.ok("preview.getState"), "isPlaying"), Value(false));
  const auto events = told();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("transportStateChanged ")) << events[0];
}

TEST_F(DeckSession, TheTestToneTakesPlaybackBackFromAPlayingArrangement) {
  const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
  c.ok(
      "intent.submit",
      fmt::format(
          R"({{"command":"arrangement.insert","params":{{"arrangementId":"song","doc":{{"schema":"qor-arrangement/1",)"
          R"("id":"song","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
          R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"off","layers":{{}}}}}}}}}}}})",
          project, scene_a));
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"song"})"), "playing"), Value(true));
  ASSERT_TRUE(eventually([&] { return at(c.ok("arrangement.getPosition"), "playing") == Value(true); }));
  settle();
  // A tone refused for its params leaves the arrangement playing.
  EXPECT_EQ(
      error_of(c.call_text("audio.testTone", R"({"frequency":"high"})")),
      R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is string"})");
  EXPECT_FALSE(c.event("playbackOwnerChanged", 300ms));
  EXPECT_EQ(at(c.ok("arrangement.getState"), "owner"), Value("arrangement"));
  EXPECT_EQ(at(c.ok("arrangement.getPosition"), "playing"), Value(true));
  ASSERT_EQ(at(c.ok("audio.testTone", R"({"frequency":1000,"level":0.25})"), "success"), Value(true));
  const auto back = c.event("playbackOwnerChanged", 5s);
  ASSERT_TRUE(back) << "the tone left the arrangement playing";
  EXPECT_EQ(at(*back, "owner"), Value("composition"));
  EXPECT_EQ(at(*back, "reason"), Value("audio.testTone"));
  EXPECT_EQ(at(at(*back, "stopped"), "arrangement"), Value(true)) << text_of(*back);
  EXPECT_TRUE(eventually([&] { return at(c.ok("arrangement.getState"), "owner") == Value("composition"); }));
  EXPECT_EQ(at(c.ok("arrangement.getPosition"), "playing"), Value(false));
  // Once the hand-back is done the transport plays, and the tone with it.
  EXPECT_TRUE(eventually([&] { return running(0) && !running(2); }));
  EXPECT_EQ(at(c.ok("preview.getState"), "isPlaying"), Value(true));
  EXPECT_TRUE(eventually([&] { return master_db() > -10; })) << master_db();
}

TEST_F(DeckSession, ReplacingTheSongWhilePlayingSilencesItAndStopsEveryClock) {
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  ASSERT_TRUE(eventually([&] { return master_db() > -20; }));
  c.ok("project.save");
  struct Step {
    const char* method;
    std::string params;
  };
  const Step steps[] = {{"project.close", "{}"},
                        {"project.open", fmt::format(R"({{"path":"{}"}})", pkg.string())},
                        {"project.new", R"({"name":"Other"})"}};
  for (const auto& s : steps) {
    ASSERT_EQ(at(c.ok(s.method, s.params), "success"), Value(true)) << s.method;
    // The device fades out and stops; nothing plays and the master falls silent.
    EXPECT_TRUE(eventually([&] { return at(c.ok("masterMonitor.getLevels"), "active") == Value(false); }, 5s))
        << s.method;
    EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(false)) << s.method;
    EXPECT_EQ(num(at(c.ok("masterMonitor.getLevels"), "leftDb")), -120.0) << s.method;
    if (c.call("project.snapshot").find("result")) {
      EXPECT_FALSE(running(0)) << s.method;
      EXPECT_FALSE(running(1)) << s.method;
      EXPECT_EQ(at(clock(1), "pos"), Value(std::uint64_t{0})) << s.method;
    }
    // A play of the song now open starts the device again.
    if (std::string_view(s.method) == "project.open") {
      c.ok("deck.play", R"({"deckId":"loop-b"})");
      EXPECT_TRUE(eventually([&] { return near(master_db(), -12.04); })) << master_db();
    }
  }
  EXPECT_EQ(at(realtime(), "allocations"), Value(std::uint64_t{0}));
}

TEST_F(DeckSession, PlayAndStopTwiceAndASwitchToAnEmptySongWhilePlaying) {
  // Events kept during a call arrived before its answer.
  const auto before_answer = [&](const char* method) {
    const Value answer = c.ok(method);
    std::vector<Value> payloads;
    for (const auto& e : c.events)
      if (at(e, "method") == Value("event.transportStateChanged")) payloads.push_back(at(e, "params"));
    c.events.clear();
    return std::pair{text_of(answer), payloads};
  };
  const std::string none_stopped =
      R"({"stopped":{"arrangement":false,"loopA":false,"loopB":false,"preview":false,"transport":false},"success":true})";
  c.ok("transport.setPosition", R"({"seconds":2})");
  (void)told();
  auto [first, first_told] = before_answer("transport.play");
  EXPECT_EQ(first, none_stopped);
  ASSERT_EQ(first_told.size(), 1u);
  EXPECT_EQ(num(at(first_told[0], "position")), 2.0) << text_of(first_told[0]);
  ASSERT_TRUE(device_runs(24000));
  // A second play changes nothing: the clock goes on from where it is.
  const std::uint64_t pos = at(clock(0), "pos").get_u64().value_or(0);
  auto [second, second_told] = before_answer("transport.play");
  EXPECT_EQ(second, none_stopped);
  ASSERT_EQ(second_told.size(), 1u);
  EXPECT_EQ(at(second_told[0], "value"), Value(true));
  EXPECT_GE(num(at(second_told[0], "position")) * 48000.0, static_cast<double>(pos) - 512.0) << "not rewound";
  EXPECT_GE(at(clock(0), "pos").get_u64().value_or(0), pos);
  // Two stops: each tells the same heard position, where the clock stands.
  auto [stop1, stop1_told] = before_answer("transport.stop");
  auto [stop2, stop2_told] = before_answer("transport.stop");
  EXPECT_EQ(stop1, R"({"success":true})");
  EXPECT_EQ(stop2, R"({"success":true})");
  ASSERT_EQ(stop1_told.size(), 1u);
  ASSERT_EQ(stop2_told.size(), 1u);
  EXPECT_EQ(at(stop1_told[0], "value"), Value(false));
  EXPECT_EQ(text_of(stop1_told[0]), text_of(stop2_told[0]));
  EXPECT_EQ(num(c.ok("transport.getPosition")), num(at(stop1_told[0], "position")));
  EXPECT_GT(num(at(stop1_told[0], "position")), 2.4);

  // Switching to an empty song while playing: it stands at zero, and plays and stops as any other.
  c.ok("transport.play");
  ASSERT_TRUE(device_runs(24000));
  ASSERT_EQ(at(c.ok("project.new", R"({"name":"Empty"})"), "success"), Value(true));
  (void)told();
  EXPECT_EQ(num(c.ok("transport.getPosition")), 0.0);
  EXPECT_EQ(text_of(c.ok("deck.getPhase", R"({"deckId":"loop-a"})")),
            R"({"currentBar":1,"currentBeat":1,"loopCount":0,"phase":0.0})");
  EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(false));
  auto [empty_play, empty_told] = before_answer("transport.play");
  EXPECT_EQ(empty_play, none_stopped);
  ASSERT_EQ(empty_told.size(), 1u);
  EXPECT_EQ(text_of(empty_told[0]), R"({"position":0.0,"property":"playing","value":true})");
  EXPECT_TRUE(c.event("transportAdvancing", 5s)) << "the empty song's clock moves";
  EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(true));
  auto [empty_stop, empty_stop_told] = before_answer("transport.stop");
  EXPECT_EQ(empty_stop, R"({"success":true})");
  ASSERT_EQ(empty_stop_told.size(), 1u);
  EXPECT_EQ(at(empty_stop_told[0], "value"), Value(false));
  EXPECT_EQ(at(c.ok("transport.getState"), "isPlaying"), Value(false));
  EXPECT_EQ(at(realtime(), "allocations"), Value(std::uint64_t{0}));
}

TEST_F(DeckSession, ALoopRangeSetWhilePlayingHoldsTheTransportInsideItUntilItIsCleared) {
  c.ok("transport.play");
  ASSERT_TRUE(device_runs(24000));
  struct Row {
    const char* params;
    std::uint64_t start, end;  // clock 0's loop afterwards
  };
  const Row rows[] = {
      {R"({"startSeconds":1,"endSeconds":2.5})", 48000, 120000},
      {R"({"startSeconds":6,"endSeconds":7})", 288000, 336000},
      // Past the scene's end the window ends with the scene.
      {R"({"startSeconds":7,"endSeconds":20})", 336000, 384000},
      // Not a range: the whole scene loops again.
      {R"({"startSeconds":3,"endSeconds":3})", 0, 384000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_of(c.ok("transport.setLoopRange", r.params)), R"({"success":true})") << r.params;
    EXPECT_TRUE(eventually([&] {
      const Value k = clock(0);
      return at(k, "loopStart") == Value(r.start) && at(k, "loopFrames") == Value(r.end);
    })) << r.params
        << " " << text_of(clock(0));
    // The playhead goes on inside the window, wrapping at its end.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(device_runs(r.end - r.start < 96000 ? 24000 : 4800));
      const std::uint64_t pos = at(clock(0), "pos").get_u64().value_or(0);
      EXPECT_TRUE(eventually([&] {
        const std::uint64_t p = at(clock(0), "pos").get_u64().value_or(0);
        return p >= r.start && p < r.end;
      })) << r.params
          << " " << pos;
    }
    EXPECT_TRUE(running(0)) << r.params;
  }
  EXPECT_EQ(at(realtime(), "allocations"), Value(std::uint64_t{0}));
}

TEST_F(DeckSession, TheLauncherSwitchStopsTheDecksInPlaceOnAndRewindsThemOff) {
  c.ok("deck.play", R"({"deckId":"loop-a"})");
  ASSERT_TRUE(device_runs(24000));
  (void)told();
  c.ok("clipLauncher.setEnabled", R"({"enabled":true})");
  EXPECT_EQ(told(), std::vector<std::string>{"allDecksStopped {}"});
  EXPECT_FALSE(running(0));
  EXPECT_TRUE(eventually([&] { return at(clock(0), "pos").get_u64().value_or(0) > 0; })) << "stopped in place";
  const auto held = at(clock(0), "pos");
  c.ok("deck.play", R"({"deckId":"loop-a"})");
  ASSERT_TRUE(eventually([&] { return at(clock(0), "pos") != held; }));
  (void)told();
  c.ok("clipLauncher.setEnabled", R"({"enabled":false})");
  EXPECT_EQ(told(), std::vector<std::string>{"allDecksStopped {}"});
  EXPECT_TRUE(eventually([&] { return at(clock(0), "pos") == Value(std::uint64_t{0}); })) << "rewound";
  EXPECT_FALSE(running(0));

  struct Row {
    const char *method, *params, *answer;
  };
  const Row rows[] = {
      {"clipLauncher.isEnabled", "{}", R"({"enabled":false})"},
      {"clipLauncher.getQuantisation", "{}", R"({"quantisation":"bar"})"},
      {"clipLauncher.setQuantisation", R"({"type":"beat"})", R"({"quantisation":"beat","success":true})"},
      {"clipLauncher.getQuantisation", "{}", R"({"quantisation":"beat"})"},
      {"clipLauncher.setQuantisation", R"({"type":""})", R"({"quantisation":"","success":true})"},
      {"clipLauncher.setQuantisation", "{}", R"({"quantisation":"bar","success":true})"},
      {"clipLauncher.setQuantisation", R"({"type":4})",
       R"(error{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be string, but is number"})"},
      {"clipLauncher.setEnabled", R"({"enabled":"on"})",
       R"(error{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be boolean, but is string"})"},
      {"clipLauncher.getQuantisation", "{}", R"({"quantisation":"bar"})"},
  };
  for (const auto& r : rows) {
    const Value env = c.call_text(r.method, r.params);
    const std::string got = env.find("result") ? text_of(at(env, "result")) : "error" + error_of(env);
    EXPECT_EQ(got, r.answer) << r.method << " " << r.params;
  }
  EXPECT_EQ(told(), std::vector<std::string>{}) << "a refused switch and the same value again stop nothing";
}

TEST_F(DeckSession, LevelStreamsTakeTheirSettingsAndTellEachChangeOnce) {
  const std::string typed = R"(error{"code":-32603,"data":{"errorCode":"INVALID_PARAMS"},"message":)";
  const std::string wrong =
      R"(error{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be boolean, but is )";
  const std::vector<std::pair<std::string, std::string>> rows{
      {R"(panelBus.setLevelStreaming {"enabled":true,"intervalMs":5})", R"({"enabled":true,"intervalMs":16})"},
      {R"(panelBus.setLevelStreaming {"enabled":true,"intervalMs":5000})", R"({"enabled":true,"intervalMs":1000})"},
      {R"(panelBus.setLevelStreaming {"enabled":true,"intervalMs":33.5})", R"({"enabled":true,"intervalMs":1000})"},
      {R"(panelBus.setLevelStreaming {"enabled":"yes"})", wrong + R"(string"})"},
      {R"(panelBus.setLevelStreaming {"enabled":null})", wrong + R"(null"})"},
      {R"(panelBus.setLevelStreaming {})", R"({"enabled":false,"intervalMs":1000})"},
      {R"(scene.setLevelStreaming {"enabled":[true]})", wrong + R"(array"})"},
      {R"(scene.setLevelStreaming {"enabled":false,"intervalMs":100})", R"({"enabled":false,"intervalMs":100})"},
      {R"(arrangement.setLevelStreaming {})", typed + R"("enabled (boolean) is required"})"},
      {R"(arrangement.setLevelStreaming {"enabled":1})", typed + R"("enabled has the wrong type"})"},
      {R"(arrangement.setLevelStreaming {"enabled":false,"intervalMs":"fast"})",
       typed + R"("intervalMs has the wrong type"})"},
      {R"(arrangement.setLevelStreaming {"enabled":false,"intervalMs":33.7})", R"({"enabled":false,"intervalMs":33})"},
      {R"(arrangement.setLevelStreaming {"enabled":false,"intervalMs":true})", R"({"enabled":false,"intervalMs":16})"},
      {R"(arrangement.setLevelStreaming {"enabled":false,"intervalMs":-5})", R"({"enabled":false,"intervalMs":16})"},
  };
  for (const auto& [call, want] : rows) {
    const auto space = call.find(' ');
    const Value env = c.call_text(call.substr(0, space), call.substr(space + 1));
    const std::string got = env.find("result") ? text_of(at(env, "result")) : "error" + error_of(env);
    EXPECT_EQ(got, want) << call;
  }
  settle();

  // The arrangement stream with nothing cued: one frame of the silent master
  // and the position read's own position, then nothing while that holds.
  c.ok("arrangement.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  auto first = c.event("arrangementLevels", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      text_of(*first),
      R"({"buses":{},"master":{"leftDb":-120.0,"rightDb":-120.0},"positionSeconds":0.0,"scenes":{},"tracks":{}})");
  EXPECT_FALSE(c.event("arrangementLevels", 300ms));
  c.ok("arrangement.setLevelStreaming", R"({"enabled":false})");

  // The scene stream: deck B's scene is heard once it plays; after the
  // project closes one empty frame list goes out, then nothing.
  c.ok("scene.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  bool heard = false;
  for (int i = 0; i < 50 && !heard; ++i) {
    auto ev = c.event("sceneLevels", 5s);
    ASSERT_TRUE(ev);
    for (const auto& f : *at(*ev, "scenes").get_array())
      if (at(f, "sceneId") == Value(scene_b) && near(num(at(f, "leftDb")), -12.04)) heard = true;
  }
  EXPECT_TRUE(heard);
  c.ok("project.close");
  EXPECT_TRUE(eventually(
      [&] {
        auto ev = c.event("sceneLevels", 1s);
        return ev && text_of(*ev) == R"({"scenes":[]})";
      },
      10s));
  EXPECT_FALSE(c.event("sceneLevels", 300ms));
  c.ok("scene.setLevelStreaming", R"({"enabled":false})");
}

TEST_F(DeckSession, TheDroppedLevelReadsAreNotServed) {
  for (const char* method : {"audio.getMeterLevel", "deck.getMeterLevel", "scene.getLevels", "audio.resetMeters"})
    EXPECT_EQ(error_of(c.call(method, *qor_json::parse(R"({"deckId":"loop-a"})"))),
              fmt::format(R"({{"code":-32601,"message":"Method not found: {}"}})", method));
}

#if defined(QOR_ALSA_HAL_LIBRARY)
// The song on a device that writes what it plays to a file: sox finds the
// clip's 220 Hz sine at 0.5 in it, and the meters agree.
TEST(DeckSessionOnAFile, TheDeviceOutputHoldsTheClipAsSoxMeasuresIt) {
  if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
  TempDir out;
  const fs::path played = out.path / "played.raw", conf = out.path / "asound.conf";
  std::ofstream(conf) << file_device::asound_conf(played);
  Core core({"--audio-device", "default"},
            {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}}, false);
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "file.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"File"}})", pkg.string()));
  const fs::path clip = core.dir.path / "clip.wav";
  { std::ofstream(clip, std::ios::binary) << sine_wav(4.0, 0.5); }
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                        text_of(Value(clip.string()))));
  ASSERT_EQ(at(added, "success"), Value(true)) << text_of(added);
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");
  // Two seconds of sound past the silence the device began with.
  std::size_t first = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<float> s = file_device::samples(played);
        first = 0;
        while (first < s.size() && s[first] == 0.0f) ++first;
        return first < s.size() && s.size() >= first + 2 * 2 * 48000;
      },
      20s));
  const double meter = at(c.ok("masterMonitor.getLevels"), "leftDb").get_double().value_or(-200);
  c.ok("transport.stop");
  const auto stat = file_device::sox_stat(played, first / 2, 48000);
  ASSERT_TRUE(stat.contains("Maximum amplitude")) << "sox said nothing";
  EXPECT_NEAR(stat.at("Maximum amplitude"), 0.5, 0.005);
  EXPECT_NEAR(stat.at("RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.005);
  EXPECT_NEAR(stat.at("Rough   frequency"), 220.0, 5.0);
  EXPECT_NEAR(meter, 20 * std::log10(0.5), 0.5);
}
#endif

// A stop that no plan can carry for now (the command ring takes no batch and
// every publication fails) is still answered, without waiting for blocks
// that cannot bring it, and the engine answers the next request; once plans
// go out again the stop comes in force and the clock rests.
TEST(DeckStop, AStopNoPlanCanCarryIsAnsweredAndComesInForceOncePlansGoOut) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_PUBLISH_FAULT_FILE");
  TempDir faults;
  const fs::path fault = faults.path / "publish-fault";
  Core core({}, {{"QOR_LAB_PUBLISH_FAULT_FILE", fault.string()}});
  ASSERT_TRUE(core.started);
  Client c{core.port()};
  const fs::path pkg = core.dir.path / "stop.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Stop"}})", pkg.string()));
  ASSERT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  const auto schedule = [&] { return at(c.ok("project.snapshot"), "schedule"); };
  const auto pos = [](const Value& s) {
    const auto* clocks = at(s, "clocks").get_array();
    return clocks && !clocks->empty() ? at(clocks->at(0), "pos").get_u64().value_or(0) : std::uint64_t{0};
  };
  const auto frame = [](const Value& s) { return at(s, "frame").get_u64().value_or(0); };
  c.ok("transport.play");
  const std::uint64_t from = pos(schedule());
  ASSERT_TRUE(eventually([&] { return pos(schedule()) >= from + 9600; })) << "the transport's clock never ran";

  { std::ofstream(fault.string()) << "fail\n"; }
  const Value stopped = c.call("transport.stop");
  ASSERT_NE(stopped.find("result"), nullptr) << text_of(stopped);
  EXPECT_EQ(text_of(at(stopped, "result")), R"({"success":true})");
  EXPECT_EQ(at(c.ok("system.ping"), "pong"), Value(true));
  // The stop is not lost: with plans going out again the clock rests over
  // the device's next blocks (or the device, idle, stopped).
  fs::remove(fault);
  EXPECT_TRUE(eventually([&] {
    const Value before = schedule();
    if (at(before, "deviceRunning") == Value(false)) return true;
    Value after;
    const bool ran = eventually([&] {
      after = schedule();
      return frame(after) >= frame(before) + 2048 || at(after, "deviceRunning") == Value(false);
    });
    return ran && pos(after) == pos(before);
  })) << "the transport's clock still runs after the stop";
}

}  // namespace deck_session
