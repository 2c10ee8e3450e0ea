// The project plays: a song with an audio clip on the dummy device, read
// back through the wire and the telemetry region.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "control_fixture.hpp"

namespace {

using namespace control_fixture;
using namespace std::chrono_literals;

/// The telemetry region, mapped read-only.
class Region {
 public:
  explicit Region(std::uint16_t port) {
    const std::string name = fmt::format("/qor-core-{}", port);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    base_ = ::mmap(nullptr, 32768, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base_ == MAP_FAILED) base_ = nullptr;
  }
  ~Region() {
    if (base_) ::munmap(base_, 32768);
  }
  bool ok() const { return base_ != nullptr; }
  /// The left peak of the meter record at `offset` (1280 the fixed meters, 1536 the tracks).
  float peak(std::size_t offset) const {
    float v = 0;
    std::memcpy(&v, static_cast<const char*>(base_) + offset, 4);
    return v;
  }

 private:
  void* base_ = nullptr;
};

constexpr std::size_t kMasterRecord = 1280, kTrack0Record = 1536;

class PlaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "song.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", pkg.string()));
    // The notices of the engine's start and of the new project come out with
    // the new song's compile: once its graph is ready they have been told, so
    // a test reads the opening's own.
    ASSERT_TRUE(
        eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
    c.ok("project.close");
    // The clip's file joins the package as a blob listed in its manifest.
    source = add_package_blob(pkg, sine_wav(4.0, 0.5));
    ASSERT_FALSE(source.empty());
    c.ok("system.ping");
    c.events.clear();
    c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    track = std::string(c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums"}})", scene)).get_string().value_or(""));
    ASSERT_FALSE(track.empty());
    insert_clip(track, "00000000-0000-4000-8000-0000000000c1");
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  }

  /// The package's clip, four seconds at the start of the track.
  void insert_clip(const std::string& on, const std::string& id) {
    c.ok("intent.submit",
         fmt::format(R"({{"command":"audioClip.insert","params":{{"trackId":"{}","index":0,"clip":{{"id":"{}","source":"{}","rate":48000,"startFrames":0,"offsetFrames":0,"lengthFrames":192000,"gainDb":0,"meta":{{}}}}}}}})",
                     on, id, source));
  }
  /// A scene B on deck A while A plays its four-second loop (four bars at
  /// 240 bpm), early in a pass so that the boundary is well ahead; empty when
  /// A does not play.
  std::string scene_b_early() {
    const std::string other(c.ok("scene.create", R"({"name":"B","deckId":"loop-a"})").get_string().value_or(""));
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":240}})");
    c.ok("transport.play");
    if (!eventually([&] { return master_db() > -10; }) || !eventually([&] { return pos() < 30000; }, 6s)) return {};
    return other;
  }
  /// A second track with the same clip, and the two as units 0 and 1 of the
  /// alternate group "g" in a scene of one bar at 240 bpm (a pass a second);
  /// the second track's id.
  std::string alt_pair() {
    const std::string other(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Drums 2"}})", scene)).get_string().value_or(""));
    insert_clip(other, "00000000-0000-4000-8000-0000000000c2");
    set_group(track, "g", 0);
    set_group(other, "g", 1);
    c.ok("intent.submit", fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":1}}}})", scene));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":240}})");
    return other;
  }
  void set_group(const std::string& on, std::string_view group, int order) {
    c.ok("intent.submit",
         fmt::format(R"({{"command":"track.setAltGroup","params":{{"trackId":"{}","altGroupId":"{}","altOrder":{}}}}})",
                     on, group, order));
  }
  /// The first group of the scene's "altGroups.getState".
  Value alt_group(const std::string& of) {
    const Value state = c.ok("altGroups.getState", fmt::format(R"({{"sceneId":"{}"}})", of));
    const auto* groups = at(state, "groups").get_array();
    return groups && !groups->empty() ? groups->front() : Value();
  }
  /// A second track: a sampler whose one zone is an 8 s tone at 0.9 (about
  /// -0.9 dB), played by a MIDI clip that holds one note through the whole
  /// 8 s loop. Empty when the track could not be made.
  std::string keys_track(bool open_ended) {
    const std::string keys(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene)).get_string().value_or(""));
    if (keys.empty()) return {};
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"sampler","id":"00000000-0000-4000-8000-0000000000e1","enabled":true,"zones":[]}}}}}})",
                     keys));
    const fs::path tone = core.dir.path / "keys.wav";
    { std::ofstream(tone, std::ios::binary) << sine_wav(8.0, 0.9, 440.0); }
    c.ok("sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{},"openEnded":{}}})",
                                               keys, text_of(Value(tone.string())), open_ended));
    const auto made = c.ok("midi.createClip", fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":0,"durationQn":16,"pitch":60,"velocity":127}}]}})", keys));
    return text_of(made) == R"({"inserted":1,"success":true})" ? keys : std::string();
  }
  /// The keys track of `keys_track`, with the transport playing and the
  /// note heard above -4 dB; empty when any of that failed.
  std::string playing_keys(bool open_ended) {
    const std::string keys = keys_track(open_ended);
    if (keys.empty() ||
        !eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }))
      return {};
    c.ok("transport.play");
    return eventually([&] { return peak_of(keys) > -4.0; }) ? keys : std::string();
  }
  /// A track's meter peak in dB since the last read (NaN when not listed).
  double peak_of(const std::string& id) {
    const Value tracks = at(c.ok("audio.getAllMeterLevels"), "tracks");
    if (const auto* rows = tracks.get_array())
      for (const auto& row : *rows)
        if (at(row, "trackId") == Value(id)) return num(at(row, "peakDb"));
    return std::nan("");
  }
  /// A track's peak over a window in which the device ran four blocks: a
  /// read right after another may find nothing new, which is not silence.
  double fresh_peak_of(const std::string& id) {
    (void)peak_of(id);
    (void)device_runs(2048, 2s);
    return peak_of(id);
  }
  Value schedule() { return at(c.ok("project.snapshot"), "schedule"); }
  std::uint64_t pos() { return at(item(at(schedule(), "clocks"), 0), "pos").get_u64().value_or(0); }
  double master_db() { return num(at(c.ok("masterMonitor.getLevels"), "leftDb")); }
  /// The device's frame counter.
  std::uint64_t frame() { return at(schedule(), "frame").get_u64().value_or(0); }
  /// The device mix's level once the device has played `frames` more: a read
  /// takes only the blocks that arrived since the one before, and one that
  /// finds none reads as silence, which a loaded machine makes likely.
  double master_db_over(std::uint64_t frames = kFreshFrames) {
    EXPECT_TRUE(device_runs(frames)) << "the device stopped";
    return master_db();
  }
  /// Whether the device played `frames` more within the wait.
  bool device_runs(std::uint64_t frames, std::chrono::milliseconds limit = 20s) {
    const std::uint64_t from = frame();
    return eventually([&] { return frame() >= from + frames; }, limit);
  }
  /// A tenth of a second at 48 kHz: several of the device's blocks.
  static constexpr std::uint64_t kFreshFrames = 4800;

  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string source, scene, track;
};

TEST_F(PlaySession, TheClipPlaysAtTheTempoAndTheMetersFollowItUntilStop) {
  Region region(core.port());
  ASSERT_TRUE(region.ok());
  // Ready once the clip's file is loaded and the graph compiled with it.
  EXPECT_TRUE(eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");
  auto advancing = c.event("transportAdvancing", 20s);
  ASSERT_TRUE(advancing);
  EXPECT_EQ(at(*advancing, "owner"), Value("composition"));
  EXPECT_EQ(at(*advancing, "outputLatencySamples"), Value(std::uint64_t{512}));

  EXPECT_EQ(num(at(c.ok("audio.getEngineSampleRate"), "sampleRate")), 48000.0);
  // The playhead moves at the sample rate: 48,000 frames a second, within the
  // scene's loop of four 4/4 bars at 120 bpm (384,000 frames).
  EXPECT_EQ(at(schedule(), "loopFrames"), Value(std::uint64_t{384000}));
  // The playhead follows the device's frames one for one; the device plays
  // 48,000 a second unless the machine stalled it past a period, which it
  // skips rather than makes up. Each position is read at some moment within
  // its request, so the time between the two lies between the shortest and
  // the longest span the requests allow.
  using SteadyClock = std::chrono::steady_clock;
  struct Read {
    std::uint64_t pos, frame, skipped;
  };
  const auto read = [&] {
    const Value s = schedule();
    return Read{at(item(at(s, "clocks"), 0), "pos").get_u64().value_or(0), at(s, "frame").get_u64().value_or(0),
                at(at(s, "realtime"), "skippedPeriods").get_u64().value_or(0)};
  };
  const auto before0 = SteadyClock::now();
  const Read r0 = read();
  const auto after0 = SteadyClock::now();
  std::this_thread::sleep_for(500ms);
  const auto before1 = SteadyClock::now();
  const Read r1 = read();
  const auto after1 = SteadyClock::now();
  const double moved = static_cast<double>((r1.pos + 384000 - r0.pos) % 384000);
  const double played = static_cast<double>(r1.frame - r0.frame);
  // Position and frame counter are read a block apart at most, at each end.
  EXPECT_NEAR(moved, played, 2048.0) << r0.pos << " -> " << r1.pos;
  if (r1.skipped == r0.skipped) {
    const double longest = std::chrono::duration<double>(after1 - before0).count();
    const double shortest = std::chrono::duration<double>(before1 - after0).count();
    EXPECT_LE(moved / longest, 48000.0 + 12000.0) << r0.pos << " -> " << r1.pos << " in " << longest << " s";
    EXPECT_GE(moved / shortest, 48000.0 - 12000.0) << r0.pos << " -> " << r1.pos << " in " << shortest << " s";
  }

  // The material's level, 0.5 (about -6 dB), at the track and the master.
  ASSERT_TRUE(eventually([&] { return region.peak(kTrack0Record) > 0.45f; }));
  EXPECT_LT(region.peak(kTrack0Record), 0.55f);
  // The device mix reaches the level reads through the peak windows; no
  // meter of the graph publishes it into the region's fixed records.
  EXPECT_EQ(region.peak(kMasterRecord), 0.0f);
  const auto tracks = at(c.ok("audio.getAllMeterLevels"), "tracks");
  ASSERT_EQ(tracks.get_array()->size(), 1u);
  EXPECT_EQ(at(item(tracks, 0), "active"), Value(true));
  EXPECT_NEAR(num(at(item(tracks, 0), "peakDb")), -6.02, 0.5);
  EXPECT_NEAR(master_db(), -6.02, 0.5);
  const auto status = schedule();
  EXPECT_EQ(at(at(status, "realtime"), "missed"), Value(std::uint64_t{0}));
  EXPECT_EQ(at(at(status, "realtime"), "allocations"), Value(std::uint64_t{0}));

  c.ok("transport.stop");
  EXPECT_TRUE(eventually([&] { return region.peak(kTrack0Record) < 0.001f; }, 6s)) << region.peak(kTrack0Record);
}

TEST_F(PlaySession, MidiNotesPlayTheSamplersSoundBesideTheClip) {
  // The note sounds louder than the clip's -6 dB on its own track.
  const std::string keys = playing_keys(true);
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(eventually([&] { return peak_of(track) > -7.0; })) << peak_of(track);
  c.ok("transport.stop");
  // The zone is open-ended: the stop does not cut its voice, which sounds on
  // to the end of the 8 s tone and then falls silent. Half a second of the
  // device's own time is far past the block a cut voice would end in.
  ASSERT_TRUE(device_runs(24000));
  EXPECT_GT(fresh_peak_of(keys), -4.0) << "the open-ended voice plays past the stop";
  EXPECT_TRUE(eventually([&] { return fresh_peak_of(keys) <= -100.0; }, 9s)) << fresh_peak_of(keys);
}

TEST_F(PlaySession, TheStopReleasesASamplersVoiceThatDoesNotPlayOut) {
  const std::string keys = playing_keys(false);
  ASSERT_FALSE(keys.empty());
  c.ok("transport.stop");
  // Released within a block of the stop, though the note and the tone last 8 s.
  EXPECT_TRUE(eventually([&] { return fresh_peak_of(keys) <= -100.0; }, 2s)) << fresh_peak_of(keys);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(fresh_peak_of(keys), -100.0) << "nothing sounds again while stopped";
}

TEST_F(PlaySession, LevelReadsAndStreamsTakeTheWindowsPeaksAndFallSilentAfterStop) {
  Region region(core.port());
  ASSERT_TRUE(region.ok());
  const std::string bus = "11111111-2222-4333-8444-555555555555";
  c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, bus));
  c.ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", bus, track));
  const std::string bus_params = fmt::format(R"({{"panelBusId":"{}"}})", bus);
  auto bus_db = [&] { return num(at(c.ok("panelBus.getLevels", bus_params), "leftDb")); };
  auto track_db = [&] { return num(at(item(at(c.ok("audio.getAllMeterLevels"), "tracks"), 0), "peakDb")); };
  // Before anything plays every meter reads its floor.
  EXPECT_EQ(master_db(), -120.0);
  EXPECT_EQ(bus_db(), -100.0);
  EXPECT_EQ(track_db(), -100.0);

  EXPECT_TRUE(eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");
  // The track, its bus and the device mix each carry the clip's 0.5 (-6.02 dB).
  // (Each read takes what arrived since the last one, so a read may find
  // nothing new while the device thread waits for the machine.)
  auto near6 = [](double db) { return db > -6.52 && db < -5.52; };
  EXPECT_TRUE(eventually([&] { return near6(track_db()); })) << track_db();
  EXPECT_TRUE(eventually([&] { return near6(bus_db()); })) << bus_db();
  EXPECT_TRUE(eventually([&] { return near6(master_db()); })) << master_db();
  EXPECT_GT(region.peak(17920), 0.45f);  // bus meter 0's region record
  // A stream of the scene's meter sees the same level.
  c.ok("scene.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    auto ev = c.event("sceneLevels", 20s);
    ASSERT_TRUE(ev);
    const auto* scenes = at(*ev, "scenes").get_array();
    ASSERT_TRUE(scenes);
    for (const auto& f : *scenes)
      if (at(f, "sceneId") == Value(scene) && num(at(f, "leftDb")) > -7.0) heard = true;
  }
  EXPECT_TRUE(heard);
  c.ok("scene.setLevelStreaming", R"({"enabled":false})");

  // A new track brings a new meter layout: the hold follows it, the playing
  // track keeps its level and the silent one reads its floor.
  const std::string quiet = std::string(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Quiet"}})", scene)).get_string().value_or(""));
  // Each track's peak by id (the new track is listed first: it was created at the scene's top).
  auto peaks = [&] {
    std::map<std::string, double> m;
    const Value levels = c.ok("audio.getAllMeterLevels");
    for (const auto& r : *at(levels, "tracks").get_array())
      m[std::string(at(r, "trackId").get_string().value_or(""))] = num(at(r, "peakDb"));
    return m;
  };
  EXPECT_TRUE(eventually([&] {
    const auto m = peaks();
    return m.size() == 2 && m.count(track) && near6(m.at(track)) && m.at(quiet) == -100.0;
  }));
  EXPECT_TRUE(eventually([&] { return near6(master_db()); })) << master_db();

  c.ok("transport.stop");
  // A second of blocks after the stop (or the device stopped: its windows
  // are drained once): every window written since is silent, and the reads
  // below the first take what came before it.
  auto frame = [&] { return at(schedule(), "frame").get_u64().value_or(0); };
  const std::uint64_t stopped_at = frame();
  ASSERT_TRUE(eventually([&] {
    return frame() >= stopped_at + 48000 || at(schedule(), "deviceRunning") == Value(false);
  }, 10s));
  (void)master_db(), (void)bus_db(), (void)peaks();
  EXPECT_EQ(master_db(), -120.0);
  EXPECT_EQ(bus_db(), -100.0);
  const auto after = peaks();
  EXPECT_EQ(after.at(track), -100.0);
  EXPECT_EQ(after.at(quiet), -100.0);
  // The region's bus record falls with the meter's ballistics (the device runs on).
  EXPECT_TRUE(eventually([&] { return region.peak(17920) < 0.001f; }, 6s)) << region.peak(17920);
}

TEST_F(PlaySession, TempoAndEditsReachThePlayingGraphWithoutAGap) {
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return master_db() > -10; }));
  // A tempo of 60 bpm makes the bars twice as long.
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":60}})");
  EXPECT_TRUE(eventually([&] { return at(schedule(), "loopFrames") == Value(std::uint64_t{768000}); }));
  // Edits while playing: a level change goes out as parameters, the sound never stops.
  for (int i = 0; i < 10; ++i) {
    c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":{}}})", track, i % 2 ? -1 : -2));
    EXPECT_GT(master_db_over(), -20.0) << "edit " << i;
  }
  EXPECT_EQ(at(at(schedule(), "realtime"), "missed"), Value(std::uint64_t{0}));
}

TEST_F(PlaySession, AnotherSceneOnTheDeckTakesOverAtTheLoopBoundary) {
  const std::string other = scene_b_early();
  ASSERT_FALSE(other.empty());
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", other));
  const auto s = schedule();
  EXPECT_NE(at(s, "published"), at(s, "adopted")) << "the new plan waits for the boundary: " << text_of(s);
  EXPECT_TRUE(eventually([&] { return master_db() > -20.0; }, 1s)) << "scene A still plays before the boundary";
  auto boundary = c.event("deckBoundary", 6s);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(at(*boundary, "deckId"), Value("loop-a"));
  // Scene B has no clip: after the boundary the master is silent, and the
  // track of A, which the plan in force no longer lays, reads as inactive.
  EXPECT_TRUE(eventually([&] {
    const auto t = at(c.ok("audio.getAllMeterLevels"), "tracks");
    for (const auto& row : *t.get_array())
      if (at(row, "trackId") == Value(track))
        return at(row, "active") == Value(false) && at(row, "peakDb") == Value(-100.0);
    return false;
  }, 5s));
  EXPECT_TRUE(eventually([&] { return master_db() < -60; }, 5s));
  // Once adopted, the plan published is the one running.
  Value after;
  EXPECT_TRUE(eventually([&] {
    after = schedule();
    return at(after, "published") == at(after, "adopted");
  })) << text_of(after);
  EXPECT_NE(at(after, "adopted"), at(s, "adopted")) << text_of(after);
}

TEST_F(PlaySession, AnEditOfTheNextSceneWhileItsSwitchWaitsKeepsTheBoundary) {
  const std::string other = scene_b_early();
  ASSERT_FALSE(other.empty());
  c.events.clear();
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", other));
  // B gets a track with the clip while the switch waits: the new structure
  // waits for the same boundary, so A's track goes on being heard.
  const std::string lead(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Lead"}})", other)).get_string().value_or(""));
  insert_clip(lead, "00000000-0000-4000-8000-0000000000c2");
  const auto s = schedule();
  EXPECT_NE(at(s, "published"), at(s, "adopted")) << text_of(s);
  const auto row = [&](const std::string& id) {
    const Value levels = c.ok("audio.getAllMeterLevels");
    for (const auto& r : *at(levels, "tracks").get_array())
      if (at(r, "trackId") == Value(id)) return r;
    return Value();
  };
  EXPECT_EQ(at(row(lead), "active"), Value(false)) << "B is not heard before the boundary";
  EXPECT_EQ(at(row(track), "active"), Value(true));
  auto boundary = c.event("deckBoundary", 6s);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(at(*boundary, "deckId"), Value("loop-a"));
  EXPECT_EQ(at(*boundary, "loopBars"), Value(4.0));
  EXPECT_EQ(at(*boundary, "bpm"), Value(240.0));
  // The boundary is a whole number of four-second loops.
  const double t = num(at(*boundary, "boundaryTime"));
  EXPECT_NEAR(t / 4.0, std::round(t / 4.0), 1e-9) << t;
  EXPECT_EQ(num(at(*boundary, "nextBoundaryTime")), t + 4.0);
  EXPECT_TRUE(eventually([&] { return at(row(lead), "active") == Value(true) && at(row(track), "active") == Value(false); }, 3s));
  EXPECT_TRUE(eventually([&] { return num(at(row(lead), "peakDb")) > -10; }, 3s));
  EXPECT_EQ(text_of(at(schedule(), "switchJoin")), R"({"rearmLate":0,"refusedEdited":0})");
}

TEST_F(PlaySession, TheOpeningTellsTheUnheardClipsOnce) {
  const auto told = [&] {
    int n = 0;
    for (const auto& e : c.events)
      if (at(e, "method") == Value("event.projectNotice") && at(at(e, "params"), "kind") == Value("clipsUnheard")) {
        EXPECT_EQ(text_of(at(e, "params")), R"({"items":[],"kind":"clipsUnheard"})");
        ++n;
      }
    c.events.clear();
    return n;
  };
  c.ok("project.snapshot");
  EXPECT_EQ(told(), 1) << "the opening's first compile, not the edits after it";
  EXPECT_EQ(text_of(at(schedule(), "clipsUnheard")), "[]");
  c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-3}})", track));
  EXPECT_EQ(told(), 0);
}

TEST_F(PlaySession, ThePerformanceGainSetsTheLevelOfDeckBsScene) {
  const std::string b(c.ok("scene.create", R"({"name":"B","deckId":"loop-b"})").get_string().value_or(""));
  const std::string lead(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Lead"}})", b)).get_string().value_or(""));
  insert_clip(lead, "00000000-0000-4000-8000-0000000000c3");
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", b));
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  ASSERT_TRUE(eventually([&] { return std::abs(master_db() + 6.02) < 0.5; }));
  struct Row {
    double gain, db;
  };
  for (const Row r : {Row{0.5, -12.04}, Row{2.0, 0.0}, Row{1.0, -6.02}}) {
    EXPECT_EQ(at(c.ok("performanceDeck.setGain", fmt::format(R"({{"gain":{}}})", r.gain)), "gain"), Value(r.gain));
    // A peak read during the change may still hold the old level: wait for two alike.
    EXPECT_TRUE(eventually([&] {
      return std::abs(master_db_over() - r.db) < 0.5 && std::abs(master_db_over() - r.db) < 0.5;
    })) << r.gain << ": " << master_db_over();
  }
  c.ok("performanceDeck.setGain", R"({"gain":0})");
  EXPECT_TRUE(eventually([&] { return master_db_over() < -60; }));
}

TEST_F(PlaySession, APreviewAndTheTestTonePlayBesideTheSong) {
  const fs::path file = core.dir.path / "preview.wav";
  { std::ofstream(file, std::ios::binary) << sine_wav(1.0, 0.25); }
  const auto loaded = c.ok("preview.loadFile", fmt::format(R"({{"filePath":"{}"}})", file.string()));
  EXPECT_EQ(at(loaded, "success"), Value(true)) << text_of(loaded);
  EXPECT_EQ(at(loaded, "durationSeconds"), Value(1.0));
  EXPECT_EQ(text_of(c.ok("preview.play")), R"({"success":true})");
  EXPECT_TRUE(eventually([&] { return at(c.ok("preview.getState"), "isPlaying") == Value(true); }));
  EXPECT_TRUE(eventually([&] { return master_db() > -20; }));
  c.ok("preview.stopAndReset");
  EXPECT_TRUE(eventually([&] { return at(c.ok("preview.getState"), "isPlaying") == Value(false); }));
  EXPECT_EQ(error_of(c.call("preview.loadFile", Value::object())),
            R"({"code":-32603,"data":{"errorCode":"INVALID_PARAMS"},"message":"filePath is required"})");

  const auto tone = c.ok("audio.testTone");
  EXPECT_EQ(text_of(tone),
            R"({"frequency":440.0,"level":0.5,"message":"ToneGenerator loaded and playing","success":true,"trackId":"preview"})");
  const auto state = c.ok("preview.getState");
  EXPECT_EQ(at(state, "durationSeconds"), Value(30.0));
  EXPECT_EQ(at(state, "loadedFilePath"), Value(""));
  EXPECT_TRUE(eventually([&] { return master_db() > -10; }));
  c.ok("transport.stop");
  EXPECT_TRUE(eventually([&] { return at(c.ok("preview.getState"), "isPlaying") == Value(false); }));
  EXPECT_EQ(error_of(c.call("audio.testTone", *qor_json::parse(R"({"frequency":"high"})"))),
            R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is string"})");
}

TEST_F(PlaySession, ADeckCloneOfTheSceneIsHeardOnItsDeckUntilItIsDeleted) {
  const Value cloned = c.ok("deck.cloneScene", R"({"sourceSceneId":"A","deckId":"loop-b"})");
  const std::string clone(at(cloned, "clonedSceneId").get_string().value_or(""));
  ASSERT_EQ(clone.size(), 36u) << text_of(cloned);
  c.ok("deck.play", R"({"deckId":"loop-b"})");
  EXPECT_TRUE(eventually([&] { return master_db() > -20; })) << master_db();
  EXPECT_EQ(text_of(c.ok("deck.deleteClone", fmt::format(R"({{"clonedSceneId":"{}"}})", clone))), R"({"success":true})");
  EXPECT_EQ(at(at(c.ok("deck.getState", R"({"deckId":"loop-b"})"), "state"), "isPlaying"), Value(false));
  EXPECT_TRUE(eventually([&] { return master_db() < -60; })) << master_db();
}

TEST_F(PlaySession, ThePerformanceDeckPlaysALoopAndTakesOverAQueuedOneAtItsEnd) {
  const std::string none = R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"filePath is required"})";
  EXPECT_EQ(error_of(c.call("performanceDeck.loadFile", Value::object())), none);
  EXPECT_EQ(error_of(c.call("performanceDeck.queueLoop", Value::object())), none);
  struct Row {
    const char *method, *params, *want;
  };
  const Row settings[] = {
      {"performanceDeck.setBPM", R"({"bpm":19.99})", R"({"bpm":120.0,"success":true})"},
      {"performanceDeck.setBPM", R"({"bpm":961})", R"({"bpm":120.0,"success":true})"},
      {"performanceDeck.setBPM", R"({"bpm":960})", R"({"bpm":960.0,"success":true})"},
      {"performanceDeck.setBPM", R"({"bpm":20})", R"({"bpm":20.0,"success":true})"},
      {"performanceDeck.setBPM", "{}", R"({"bpm":120.0,"success":true})"},
      {"performanceDeck.setBarCount", R"({"barCount":0})", R"({"barCount":4,"success":true})"},
      {"performanceDeck.setBarCount", R"({"barCount":1})", R"({"barCount":1,"success":true})"},
      {"performanceDeck.setTimeSignature", R"({"timeSigNumerator":0,"timeSigDenominator":8})",
       R"({"success":true,"timeSigDenominator":4,"timeSigNumerator":4})"},
      {"performanceDeck.setBPM", R"({"bpm":"fast"})",
       R"(error{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is string"})"},
      {"performanceDeck.clearQueue", "{}", R"({"clearedSceneId":"","success":true})"},
      {"performanceDeck.checkTransitionEvent", "{}",
       R"({"loopCount":0,"newSceneId":"","occurred":false,"previousSceneId":""})"},
  };
  for (const auto& r : settings) {
    const Value env = c.call_text(r.method, r.params);
    const std::string got = env.find("result") ? text_of(at(env, "result")) : "error" + error_of(env);
    EXPECT_EQ(got, r.want) << r.method << " " << r.params;
  }
  auto cleared = c.event("performanceDeckStateChanged");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(text_of(*cleared), R"({"property":"queuedLoop","value":false})");

  // One bar of 4/4 at 120 bpm is two seconds: the loop of the one-second file is the file.
  const fs::path first = core.dir.path / "first.wav", second = core.dir.path / "second.wav";
  { std::ofstream(first, std::ios::binary) << sine_wav(1.0, 0.5); }
  { std::ofstream(second, std::ios::binary) << sine_wav(1.0, 0.5, 440.0); }
  EXPECT_EQ(text_of(c.ok("performanceDeck.loadFile", fmt::format(R"({{"filePath":"{}","sceneId":"S1"}})", first.string()))),
            fmt::format(R"({{"durationSeconds":1.0,"filePath":"{}","sceneId":"S1","success":true}})", first.string()));
  const Value state = c.ok("performanceDeck.getState");
  EXPECT_EQ(at(state, "hasAudioLoaded"), Value(true));
  EXPECT_EQ(at(state, "sceneId"), Value("S1"));
  EXPECT_EQ(at(state, "barCount"), Value(1));
  EXPECT_EQ(at(state, "durationSeconds"), Value(1.0));
  EXPECT_EQ(text_of(c.ok("performanceDeck.getCurrentSceneId")), R"({"sceneId":"S1","success":true})");
  c.ok("performanceDeck.play");
  EXPECT_TRUE(eventually([&] { return master_db() > -20; })) << master_db();

  c.take_names();
  const Value queued = c.ok("performanceDeck.queueLoop", fmt::format(R"({{"filePath":"{}","sceneId":"S2"}})", second.string()));
  EXPECT_EQ(text_of(queued),
            fmt::format(R"({{"barCount":4,"bpm":120.0,"filePath":"{}","sceneId":"S2","success":true,"timeSigDenominator":4,"timeSigNumerator":4}})",
                        second.string()));
  auto told = c.event("performanceDeckStateChanged");
  ASSERT_TRUE(told);
  EXPECT_EQ(text_of(*told),
            fmt::format(R"({{"filePath":"{}","property":"queuedLoop","sceneId":"S2","value":true}})", second.string()));
  // The take-over is reported once.
  Value transition;
  EXPECT_TRUE(eventually([&] {
    transition = c.ok("performanceDeck.checkTransitionEvent");
    return at(transition, "occurred") == Value(true);
  }));
  EXPECT_EQ(text_of(transition), R"({"loopCount":1,"newSceneId":"S2","occurred":true,"previousSceneId":"S1"})");
  EXPECT_EQ(text_of(c.ok("performanceDeck.getCurrentSceneId")), R"({"sceneId":"S2","success":true})");
  EXPECT_EQ(text_of(c.ok("performanceDeck.checkTransitionEvent")),
            R"({"loopCount":0,"newSceneId":"","occurred":false,"previousSceneId":""})");
  EXPECT_EQ(text_of(c.ok("performanceDeck.getQueuedLoopInfo")), R"({"hasQueuedLoop":false})");
  EXPECT_TRUE(eventually([&] { return master_db() > -20; })) << master_db();
  c.ok("performanceDeck.stopAndReset");
  EXPECT_TRUE(eventually([&] { return master_db() < -60; })) << master_db();
}

TEST_F(PlaySession, TheLaunchersSwitchStopsBothDecksOnlyWhenItChanges) {
  c.ok("deck.play", R"({"deckId":"loop-a"})");
  EXPECT_TRUE(eventually([&] { return master_db() > -20; })) << master_db();
  c.take_names();
  EXPECT_EQ(text_of(c.ok("clipLauncher.setEnabled", R"({"enabled":true})")), R"({"enabled":true,"success":true})");
  auto stopped = c.event("allDecksStopped", 2s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(text_of(*stopped), "{}");
  EXPECT_EQ(at(at(c.ok("deck.getState", R"({"deckId":"loop-a"})"), "state"), "isPlaying"), Value(false));
  // The same value again stops nothing and tells nothing.
  c.ok("deck.play", R"({"deckId":"loop-a"})");
  c.take_names();
  c.ok("clipLauncher.setEnabled", R"({"enabled":true})");
  EXPECT_FALSE(c.event("allDecksStopped", 300ms));
  EXPECT_EQ(at(at(c.ok("deck.getState", R"({"deckId":"loop-a"})"), "state"), "isPlaying"), Value(true));
}

TEST_F(PlaySession, RoutingAcceptsOnlyThePairInUse) {
  const auto dev = c.ok("audio.getCurrentDevice");
  const std::string id(at(dev, "id").get_string().value_or(""));
  EXPECT_EQ(at(c.ok("audio.setOutputDevice", fmt::format(R"({{"deviceId":"{}"}})", id)), "success"), Value(true));
  EXPECT_EQ(text_of(c.ok("audio.setOutputDevice", R"({"deviceId":"elsewhere"})")),
            R"({"error":"Device not found","success":false})");
  EXPECT_EQ(text_of(c.ok("deck.setOutputDevice", R"({"deckId":"loop-a","deviceId":""})")), R"({"success":true})");
  EXPECT_EQ(error_of(c.call("track.setOutputDevice", *qor_json::parse(fmt::format(R"({{"trackId":"{}","deviceId":"elsewhere"}})", track)))),
            R"~({"code":-32603,"data":{"details":{"deviceId":"elsewhere"},"errorCode":"UNSUPPORTED"},"message":"The core plays on one output pair; routing to another output is not supported (a track to \"elsewhere\")"})~");
  EXPECT_EQ(text_of(c.ok("track.setOutputDevice", fmt::format(R"({{"trackId":"{}","deviceId":"x"}})", "ABC"))),
            R"({"success":false})");
}

TEST_F(PlaySession, ADuckerAndAMotionFilterOnTheTrackReachThePlayingGraph) {
  // The loudest of the peak windows over a fifth of a second of the device's
  // blocks.
  const auto level = [&] { return master_db_over(9600); };
  c.ok("transport.play");
  ASSERT_TRUE(eventually([&] { return master_db() > -10; }));
  const double open = level();
  // Onsets every eighth of a quarter over the scene's sixteen quarters keep
  // the classic preset's duck down all the time.
  std::string onsets;
  for (int i = 0; i < 128; ++i) onsets += fmt::format("{}{}", i ? "," : "", i * 0.125);
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":1,"onsetsQn":[{}],"duckLengthQn":0.125}})", track, onsets));
  EXPECT_TRUE(eventually([&] { return level() < open - 4; })) << open << " " << level();
  c.ok("plugin.setSidechain", fmt::format(R"({{"trackId":"{}","amount":0}})", track));
  EXPECT_TRUE(eventually([&] { return level() > open - 1; })) << open << " " << level();
  // A low-pass swept far below the clip's 220 Hz takes most of it away.
  c.ok("plugin.setMotion", fmt::format(R"({{"trackId":"{}","amount":1,"mode":"sweep","sweepFromHz":20,"sweepToHz":20,"baseHz":20,"depthOct":0}})", track));
  EXPECT_TRUE(eventually([&] { return level() < open - 12; })) << open << " " << level();
}

TEST_F(PlaySession, AnAlternateGroupRotatesAtEachLoopPassUntilItIsPinned) {
  const std::string second = alt_pair();
  // The track meters read before the gate, so the mix tells the units apart:
  // the second unit plays 12 dB lower, and both at once would read -4.1 dB.
  c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-12}})", second));
  EXPECT_TRUE(eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  c.ok("transport.play");
  const auto current = [&] { return at(alt_group(scene), "current").get_u64(); };
  std::set<std::uint64_t> seen;
  EXPECT_TRUE(eventually([&] {
    if (auto u = current()) seen.insert(*u);
    return seen.size() == 2;
  }, 8s)) << seen.size();
  // The boundary events name the unit each group stands on.
  std::optional<Value> alts;
  for (int i = 0; i < 6 && !alts; ++i)
    if (auto boundary = c.event("deckBoundary", 10s); boundary && !at(*boundary, "alts").get_array()->empty())
      alts = at(*boundary, "alts");
  ASSERT_TRUE(alts);
  ASSERT_EQ(alts->get_array()->size(), 1u);
  EXPECT_EQ(at(alts->get_array()->at(0), "groupId"), Value("g"));

  EXPECT_EQ(text_of(c.ok("altGroups.setPinned", R"({"groupId":"g","pinned":true})")),
            fmt::format(R"({{"groupId":"g","pinned":true,"sceneId":"{}","success":true}})", scene));
  // The audio side takes the pin up at its next block: the group says so once it holds.
  Value pinned;
  EXPECT_TRUE(eventually(
      [&] {
        pinned = alt_group(scene);
        return at(pinned, "held") == Value("pin");
      },
      4s))
      << text_of(pinned);
  EXPECT_EQ(at(pinned, "pinned"), Value(true));
  const auto held_on = at(pinned, "current").get_u64();
  ASSERT_TRUE(held_on);
  // Three passes later the group still stands on its unit: that track
  // sounds, the other is gated off.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(current(), held_on) << i;
  }
  const double heard = *held_on == 0 ? -6.02 : -18.02;
  (void)master_db();
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(master_db_over(24000), heard, 0.5) << i;

  c.ok("altGroups.setPinned", R"({"groupId":"g","pinned":false})");
  EXPECT_TRUE(eventually([&] { return current() != held_on; }, 4s));
  EXPECT_EQ(at(alt_group(scene), "held"), Value());
  // The rotors stepped and the gates switched inside the blocks without an allocation.
  EXPECT_EQ(at(at(schedule(), "realtime"), "allocations"), Value(std::uint64_t{0}));
}

TEST_F(PlaySession, AltGroupRequestsRefuseWhatTheyCannotServeAndPinAGroupThatDoesNotPlay) {
  (void)alt_pair();
  // Scene B, not active, with a group of its own.
  const std::string other(c.ok("scene.create", R"({"name":"B","deckId":"loop-a"})").get_string().value_or(""));
  for (int order = 0; order < 2; ++order) {
    const std::string t(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"K{}"}})", other, order)).get_string().value_or(""));
    set_group(t, "keys", order);
  }
  struct Row {
    std::string method, params, code, message;
  };
  const std::vector<Row> rows{
      {"altGroups.getState", R"({"sceneId":"nope"})", "SCENE_NOT_FOUND", "No scene 'nope'"},
      {"altGroups.setPinned", R"({"sceneId":"nope","groupId":"g","pinned":true})", "SCENE_NOT_FOUND", "No scene 'nope'"},
      {"altGroups.setPinned", R"({"pinned":true})", "INTERNAL_ERROR", "groupId is required"},
      {"altGroups.setPinned", R"({"groupId":"","pinned":true})", "INTERNAL_ERROR", "groupId is required"},
      {"altGroups.setPinned", R"({"groupId":"g"})", "INVALID_PARAMS", "pinned is required (a boolean)"},
      {"altGroups.setPinned", R"({"groupId":"g","pinned":1})", "INVALID_PARAMS", "pinned is required (a boolean)"},
      {"altGroups.setPinned", R"({"groupId":"keys","pinned":true})", "ALT_GROUP_NOT_FOUND",
       fmt::format("No alt group 'keys' in scene {}", scene)},
  };
  for (const auto& r : rows) {
    const Value env = c.call_text(r.method, r.params);
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value(r.code)) << r.params << " " << text_of(env);
    EXPECT_EQ(at(at(env, "error"), "message"), Value(r.message)) << r.params;
  }
  EXPECT_EQ(at(alt_group(scene), "pinned"), Value(false)) << "a refusal pins nothing";

  // A group of a scene that does not play is pinned for when it does.
  c.ok("altGroups.setPinned", fmt::format(R"({{"sceneId":"{}","groupId":"keys","pinned":true}})", other));
  const Value keys = alt_group(other);
  EXPECT_EQ(at(keys, "pinned"), Value(true));
  EXPECT_EQ(at(keys, "held"), Value("pin"));
  EXPECT_EQ(at(keys, "current"), Value(std::uint64_t{0}));

  c.ok("project.close");
  for (const char* method : {"altGroups.getState", "altGroups.setPinned"}) {
    const Value env = c.call_text(method, R"({"groupId":"g","pinned":true})");
    EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("NO_PROJECT")) << method;
  }
  // A new song has no scene on deck A to default to.
  c.ok("project.new", R"({"name":"Empty"})");
  const Value env = c.call_text("altGroups.getState", "{}");
  EXPECT_EQ(at(at(at(env, "error"), "data"), "errorCode"), Value("SCENE_NOT_FOUND")) << text_of(env);
  EXPECT_EQ(at(at(env, "error"), "message"), Value("No scene is active on deck A"));
}

}  // namespace
