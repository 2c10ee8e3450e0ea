// Arrangements heard where the sound leaves the engine (the ALSA default
// device writes what the engine plays to a file): a bus ducks on the beats
// it follows (a grid, or a kick track's notes) frame for frame; the level
// stream meters every planned track, bus and scene under its key; the bus
// effects live playback leaves out are told; a loop wraps at its frames.
#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace arr_heard_test {

using namespace control_fixture;
using namespace std::chrono_literals;

#if defined(QOR_ALSA_HAL_LIBRARY)

constexpr float kDuckStemLevel = 0.5f;
constexpr std::size_t kDuckBeat = 24000;  // frames of a beat at 120 bpm, 48 kHz
constexpr std::size_t kDuckInstance = 4 * kDuckBeat;
const std::string kDuckBus = "00000000-0000-4000-8000-0000000000d1";
const std::string kDuckSlot = "00000000-0000-4000-8000-0000000000d2";

/// A ducker preset's shape: velocity sensitivity, release steepness,
/// release and hold in beats, attack in seconds, depth in dB.
struct DuckShape {
  double sensitivity, steepness, release, hold, attack, depth;
};
constexpr DuckShape kDuckShapes[] = {{0.5, 4, 0.5, 0.0, 0.006, 3},
                                     {0.5, 5, 0.9, 0.05, 0.005, 7},
                                     {0.4, 6, 1.1, 0.1, 0.004, 12}};

/// The ducker's envelope over `frames` frames from beat 0 at 120 bpm and
/// 48 kHz, full amount, `length` beats long, on `onsets` (beats) with their
/// velocities: each frame's gain is the deeper of the current and the
/// previous onset's duck, followed by a 1 ms smoother.
std::vector<float> duck_envelope(const DuckShape& p, const std::vector<double>& onsets,
                                 const std::vector<double>& velocities, double length, std::size_t frames) {
  const double attack = 2.0 * p.attack;
  double hold = p.hold, release = p.release;
  if (length > 0 && hold + release > 1e-9) {
    hold *= length / (p.hold + p.release);
    release *= length / (p.hold + p.release);
  } else if (length > 0) {
    release = length;
  }
  release = std::max(release, 1e-9);
  auto gain = [&](double d, double v) {
    double s = 0;
    if (d < attack) s = d / attack;
    else if (d - attack < hold) s = 1;
    else if (const double u = (d - attack - hold) / release; u < 1)
      s = (std::exp(-p.steepness * u) - std::exp(-p.steepness)) / (1 - std::exp(-p.steepness));
    const double db = -p.depth * std::clamp(1 - p.sensitivity * (1 - v), 0.0, 1.0) * s;
    return db <= -100 ? 0.0 : std::pow(10.0, db / 20);
  };
  const auto coefficient = static_cast<float>(1 - std::exp(-1.0 / 48.0));
  std::vector<float> out(frames);
  float envelope = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const double b = static_cast<double>(i) * 120.0 / 60.0 / 48000.0;
    const auto j = static_cast<std::size_t>(std::upper_bound(onsets.begin(), onsets.end(), b) - onsets.begin());
    double target = 1;
    if (j >= 1) target = gain(b - onsets[j - 1], velocities[j - 1]);
    if (j >= 2) target = std::min(target, gain(b - onsets[j - 2], velocities[j - 2]));
    envelope += coefficient * (static_cast<float>(target) - envelope);
    out[i] = envelope;
  }
  return out;
}

/// Scene A's track plays through a bus with a ducker, scene B's plays
/// alone; each plays a constant for two bars, and both are rendered and
/// registered as their tracks' stems with the bus already in place.
class ArrDuck : public file_device::Song {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    open("Duck");
    project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
    scenes = {scene, std::string(c.ok("scene.create", R"({"name":"B","deckId":"loop-a"})").get_string().value_or(""))};
    const fs::path wav = file("level.wav", float_wav(std::vector<float>(2 * 4 * 48000, kDuckStemLevel), 2, 48000));
    for (std::size_t i = 0; i < 2; ++i) {
      tracks.push_back(track(i == 0 ? "TA" : "TB", scenes[i]));
      add_clip(tracks[i], wav, 0.0);
    }
    c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scenes[0], kDuckBus));
    c.ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", kDuckBus, tracks[0]));
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"ducker",)"
                     R"("id":"{}","enabled":true,"amount":1,"preset":"hard","onsetsTicks":[],"onsetVelocities":[],)"
                     R"("duckLengthTicks":24000}}}}}})",
                     kDuckBus, kDuckSlot));
    for (std::size_t i = 0; i < 2; ++i) {
      const Value done = c.ok(
          "scene.renderOnly",
          fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                      R"("trackId":"{}","recipe":"mix"}}}})",
                      scenes[i], tracks[i], scenes[i], tracks[i]));
      ASSERT_TRUE(at(done, "registered").is_object()) << text_of(done);
    }
  }

  /// The ducker's preset and length (beats).
  void ducker(std::string_view preset, double length) {
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.setParams","params":{{"slotId":"{}","params":{{"preset":"{}",)"
                     R"("duckLengthTicks":{}}}}}}})",
                     kDuckSlot, preset, static_cast<std::uint64_t>(length * 48000)));
  }
  /// The scene's choice of what the bus ducks on; none leaves the kicks.
  void duck_source(std::optional<std::string_view> source) {
    const std::string set =
        source ? fmt::format(R"({{"app.busDuck":{{"{}":{{"source":"{}"}}}}}})", kDuckBus, *source) : "{}";
    c.ok("intent.submit", fmt::format(R"({{"command":"meta.patch","params":{{"target":{{"kind":"scene","id":"{}"}},)"
                                      R"("set":{},"remove":[{}]}}}})",
                                      scenes[0], set, source ? "" : R"("app.busDuck")"));
  }
  /// A kick track of scene A, outside the bus, as a user makes one: `notes`
  /// as (beat, velocity).
  void kicks(const std::vector<std::pair<double, int>>& notes) {
    const std::string kick = track("Kick", scenes[0]);
    std::string list;
    for (const auto& [beat, vel] : notes)
      list += fmt::format(R"({}{{"startQn":{},"durationQn":0.25,"pitch":36,"velocity":{}}})", list.empty() ? "" : ",",
                          beat, vel);
    const Value made = c.ok("midi.createClip", fmt::format(R"({{"trackId":"{}","notes":[{}]}})", kick, list));
    ASSERT_EQ(at(made, "inserted"), Value(static_cast<std::uint64_t>(notes.size()))) << text_of(made);
    c.ok("intent.submit", fmt::format(R"({{"command":"meta.patch","params":{{"target":{{"kind":"track","id":"{}"}},)"
                                      R"("set":{{"app.role":"Kick"}},"remove":[]}}}})",
                                      kick));
  }
  /// Inserts arrangement `id`: one bar of A, then one of B.
  void arrangement(std::string_view id) {
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"arrangement.insert","params":{{"arrangementId":"{}","doc":{{"schema":"qor-arrangement/1",)"
            R"("id":"{}","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}},)"
            R"("i2":{{"id":"i2","orderKey":"a1","variantId":"v2"}}}},"variants":{{)"
            R"("v1":{{"id":"v1","sceneId":"{}","lengthBars":1,"newLayers":"on","layers":{{}}}},)"
            R"("v2":{{"id":"v2","sceneId":"{}","lengthBars":1,"newLayers":"on","layers":{{}}}}}}}}}}}})",
            id, id, project, scenes[0], scenes[1]));
  }
  /// Plays arrangement `id` to its end; what the device wrote, and the
  /// frame it had written before the play.
  std::pair<std::vector<float>, std::size_t> play_through(std::string_view id) {
    const std::size_t from = written();
    const Value answer = c.ok("arrangement.play", fmt::format(R"({{"arrangementId":"{}","fromSeconds":0}})", id));
    EXPECT_EQ(at(answer, "playing"), Value(true)) << text_of(answer);
    EXPECT_TRUE(c.event("arrangementEnded", 20s));
    hear(4800);
    c.ok("arrangement.stop");
    return {file_device::samples(played), from};
  }

  /// The level stream's frames of the last play, judged.
  void levels_heard();

  std::string project;
  std::vector<std::string> scenes, tracks;
};

struct DuckCase {
  const char* what;
  std::string_view preset;
  double length;                              // beats
  std::optional<std::string_view> source;     // the scene's choice, when it makes one
  std::vector<std::pair<double, int>> notes;  // the kick track's, when there is one
  std::vector<double> onsets, velocities;     // what the bus ducks on, within scene A's bar
};

// The bus of scene A dips on the beats its duck follows and stands at full
// level between them, frame for frame as the ducker's curve gives it from
// the arrangement's first frame (so the stem itself was rendered without
// the bus's duck); scene B's track, outside the bus, plays flat. The kicks
// are a user's track, whose owner word names who made it.
TEST_F(ArrDuck, ABusDucksOnItsBeatsAndStandsAtFullLevelBetweenThem) {
  const DuckCase cases[] = {
      {"four on the floor, hard", "hard", 0.5, "four-floor", {}, {0, 1, 2, 3}, {1, 1, 1, 1}},
      {"eighths, classic", "classic", 0.25, "eighths", {}, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"the kicks of another track, subtle", "subtle", 0.75, std::nullopt, {{0, 100}, {2.5, 50}}, {0, 2.5}, {1, 0.5}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const DuckCase& k = cases[n];
    ducker(k.preset, k.length);
    duck_source(k.source);
    if (!k.notes.empty()) kicks(k.notes);
    const std::string id = fmt::format("arr{}", n);
    arrangement(id);
    const auto [s, from] = play_through(id);
    const Value state = c.ok("arrangement.getState");
    EXPECT_EQ(at(state, "duck"), Value("applied")) << k.what << ": " << text_of(state);

    // The install fade starts from silence on the arrangement's first frame;
    // scene B's clip fades in from silence one bar later.
    const std::size_t zero = first_sound(s, from) - 1;
    ASSERT_LT(2 * (zero + 2 * kDuckInstance), s.size()) << k.what << ": not all of it was heard";
    EXPECT_EQ(s[2 * (zero + kDuckInstance)], 0.0f) << k.what;
    const float full = s[2 * (zero + kDuckInstance + 1000)];
    EXPECT_GT(full, 0.25f) << k.what;
    for (std::size_t f = zero + kDuckInstance + 200; f < zero + 2 * kDuckInstance - 300; ++f)
      ASSERT_EQ(s[2 * f], full) << k.what << ": B at " << f - zero;

    const DuckShape& shape = kDuckShapes[k.preset == "subtle" ? 0 : k.preset == "classic" ? 1 : 2];
    const auto envelope = duck_envelope(shape, k.onsets, k.velocities, k.length, kDuckInstance);
    for (std::size_t i = 200; i < kDuckInstance - 300; ++i) {
      ASSERT_NEAR(s[2 * (zero + i)], full * envelope[i], 2e-5) << k.what << ": A at " << i;
      ASSERT_EQ(s[2 * (zero + i)], s[2 * (zero + i) + 1]) << k.what << ": A at " << i;
    }
    // Measurably: just after each duck's attack the bus is nearly its depth
    // down (less for a softer kick); a quarter beat before the next onset it
    // is back at full.
    const double attack = 2.0 * shape.attack;
    for (std::size_t j = 0; j < k.onsets.size(); ++j) {
      const auto on = static_cast<std::size_t>((k.onsets[j] + attack) * kDuckBeat) + 96;
      const double down = 20 * std::log10(s[2 * (zero + on)] / full);
      EXPECT_LT(down, -0.8 * shape.depth * (1 - shape.sensitivity * (1 - k.velocities[j]))) << k.what << " " << j;
      const double next = j + 1 < k.onsets.size() ? k.onsets[j + 1] : 4.0;
      const auto between = static_cast<std::size_t>((next - 0.125) * kDuckBeat);
      EXPECT_GT(20 * std::log10(s[2 * (zero + between)] / full), -0.05) << k.what << " " << j;
    }
  }
}

// The level stream names every planned track, bus and scene by its key, and
// each meter sounds while the playhead is inside its scene's instance and
// stays silent outside; the bus reads below the track it carries while it
// ducks. The engine is held stopped for moments during the play, as a busy
// machine holds it, shorter than its device's buffer: the device plays on,
// and so do the meters (a stream that polls before the next block has
// nothing to read). A play the device's overloads cover (a hold the machine
// made longer than its buffer) is played again; a hold that falls inside a
// block makes that block late, but not the device.
TEST_F(ArrDuck, TheLevelStreamMetersEachTrackBusAndSceneUnderItsKey) {
  duck_source("four-floor");
  arrangement("arr");
  c.ok("arrangement.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  judge_uncovered(
      [&] {
        c.events.clear();
        std::atomic<bool> ended = false;
        std::thread holds([&] {
          for (int n = 0; n < 60 && !ended; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (!core.engine().signal(SIGSTOP)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(18));
            (void)core.engine().signal(SIGCONT);
          }
        });
        (void)play_through("arr");
        ended = true;
        holds.join();
      },
      [&] { levels_heard(); });
}

void ArrDuck::levels_heard() {
  const Value state = c.ok("arrangement.getState");
  auto keys_of = [](const Value& list, std::string_view key) {
    std::set<std::string> out;
    for (const auto& v : list.as_array()) out.insert(std::string(at(v, key).get_string().value_or("")));
    return out;
  };
  const auto planned_tracks = keys_of(at(state, "tracks"), "trackKey");
  const auto planned_buses = keys_of(at(state, "buses"), "busKey");
  ASSERT_EQ(planned_tracks.size(), 2u) << text_of(state);
  ASSERT_EQ(planned_buses.size(), 1u) << text_of(state);
  EXPECT_EQ(keys_of(at(state, "scenes"), "sceneKey"), std::set<std::string>(scenes.begin(), scenes.end()));
  const std::string bus = *planned_buses.begin();
  const std::string a_track = scenes[0] + "|" + tracks[0], b_track = scenes[1] + "|" + tracks[1];

  auto db = [](const Value& m, const std::string& key) {
    const Value* v = m.find(key);
    return v ? at(*v, "leftDb").get_double().value_or(0) : 0.0;
  };
  std::size_t in_a = 0;
  double ducked = 0;  // the bus below its track, at most
  std::optional<Value> b_last;
  // The stream runs before the play too, with nothing cued: its frames
  // count from the play on.
  bool playing = false;
  for (const auto& e : c.events) {
    if (at(e, "method") == Value("event.arrangementStateChanged") && at(at(e, "params"), "value") == Value(true))
      playing = true;
    if (!playing || at(e, "method") != Value("event.arrangementLevels")) continue;
    const Value& l = at(e, "params");
    auto names = [](const Value& m) {
      std::set<std::string> out;
      for (const auto& [k, v] : m.as_object()) out.insert(k);
      return out;
    };
    ASSERT_EQ(names(at(l, "tracks")), planned_tracks) << text_of(l);
    ASSERT_EQ(names(at(l, "buses")), planned_buses) << text_of(l);
    ASSERT_EQ(names(at(l, "scenes")), std::set<std::string>(scenes.begin(), scenes.end())) << text_of(l);
    const double t = at(l, "positionSeconds").get_double().value_or(-1);
    const Value &tr = at(l, "tracks"), &bu = at(l, "buses"), &sc = at(l, "scenes");
    if (t > 0.1 && t < 1.9) {
      ++in_a;
      EXPECT_GT(db(tr, a_track), -20) << t << " " << text_of(l);
      EXPECT_GT(db(bu, bus), -40) << t << " " << text_of(l);
      EXPECT_GT(db(sc, scenes[0]), -40) << t << " " << text_of(l);
      EXPECT_LT(db(tr, b_track), -90) << t << " " << text_of(l);
      EXPECT_LT(db(sc, scenes[1]), -90) << t << " " << text_of(l);
      EXPECT_LE(db(bu, bus), db(tr, a_track) + 0.01) << t << " " << text_of(l);
      ducked = std::min(ducked, db(bu, bus) - db(tr, a_track));
    } else if (t > 2.0 && t < 3.9) {
      b_last = l;
    }
  }
  EXPECT_GT(in_a, 0u);
  EXPECT_LT(ducked, -3.0);
  // B's levels stand still once its bar has begun, so the last frame sent
  // inside it shows what it holds: B's track and scene, nothing on the bus.
  ASSERT_TRUE(b_last) << "no frame inside B's bar";
  const Value &tr = at(*b_last, "tracks"), &bu = at(*b_last, "buses"), &sc = at(*b_last, "scenes");
  EXPECT_GT(db(tr, b_track), -20) << text_of(*b_last);
  EXPECT_GT(db(sc, scenes[1]), -20) << text_of(*b_last);
  EXPECT_LT(db(tr, a_track), -90) << text_of(*b_last);
  EXPECT_LT(db(bu, bus), -90) << text_of(*b_last);
  EXPECT_LT(db(sc, scenes[0]), -90) << text_of(*b_last);
}

// The bus effects live arrangement playback does not play are told once
// each, in a "notCompiled" notice, counted without the ducker and with the
// reason for each kind; the state read marks them the same way. A later
// effect is told alone.
TEST_F(ArrDuck, BusEffectsTheLiveArrangementLeavesOutAreToldOnceWithTheirReason) {
  const std::string ext = "00000000-0000-4000-8000-0000000000e1", off = "00000000-0000-4000-8000-0000000000e2",
                    verb = "00000000-0000-4000-8000-0000000000e3", late = "00000000-0000-4000-8000-0000000000e4";
  auto insert = [&](std::size_t index, const std::string& slot) {
    c.ok("intent.submit", fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":{},"slot":{}}}}})",
                                      kDuckBus, index, slot));
  };
  auto external = [](const std::string& id, bool enabled) {
    return fmt::format(
        R"({{"type":"external","id":"{}","enabled":{},"format":"vst3","identifier":"VST3:absent","stateRef":null}})",
        id, enabled);
  };
  // The ducker stays first: the plugin is effect 0, the disabled one 1, the reverb 2.
  insert(1, external(ext, true));
  insert(2, external(off, false));
  insert(3, fmt::format(R"({{"type":"tracktion","id":"{}","enabled":true,"builtin":"reverb",)"
                        R"("params":[0.25,0.5,0.5,0.5,1,0],"settings":{{}}}})",
                        verb));
  duck_source("four-floor");
  arrangement("arr");
  auto told = [&] {
    std::optional<Value> n;
    while ((n = c.event("projectNotice", 20s)) && at(*n, "kind") != Value("notCompiled")) {}
    return n;
  };
  const std::string live =
      "this bus effect is not played in live arrangement playback by the new engine yet "
      "(arrangement renders include it); the live bus plays without it";
  const std::string builtin = "this built-in bus effect is not played in arrangements; the bus plays without it";
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"arr"})"), "playing"), Value(true));
  const Value state = c.ok("arrangement.getState");
  ASSERT_EQ(at(state, "buses").as_array().size(), 1u) << text_of(state);
  const Value& bus = at(state, "buses").as_array()[0];
  const std::string key(at(bus, "busKey").get_string().value_or(""));
  auto item = [&](std::size_t index, std::string_view kind, std::string_view plugin, const std::string& reason,
                  const std::string& slot) {
    return fmt::format(
        R"({{"busKey":"{}","fxIndex":{},"kind":"{}","pluginId":"{}","reason":"{}","slot":"{}","what":"arrangementBusFx"}})",
        key, index, kind, plugin, reason, slot);
  };
  const auto first = told();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first),
            fmt::format(R"({{"items":[{},{}],"kind":"notCompiled"}})", item(0, "external", "VST3:absent", live, ext),
                        item(2, "tracktion", "reverb", builtin, verb)));
  EXPECT_EQ(at(bus, "duck"), Value(true));
  EXPECT_EQ(at(bus, "motion"), Value(false));
  const auto fx = [&](const std::string& slot, bool enabled, std::string_view kind, std::string_view plugin,
                      const std::string& reason) {
    return fmt::format(R"({{"createMs":0,"editorOpen":false,"enabled":{},"error":"{}","hosting":"notCompiled",)"
                       R"("kind":"{}","name":"{}","pluginId":"{}","slotId":"{}"}})",
                       enabled, reason, kind, plugin, plugin, slot);
  };
  EXPECT_EQ(text_of(at(bus, "fx")), fmt::format("[{},{},{}]", fx(ext, true, "external", "VST3:absent", live),
                                                fx(off, false, "external", "VST3:absent", live),
                                                fx(verb, true, "tracktion", "reverb", builtin)));
  c.ok("arrangement.stop");

  // One more plugin after the reverb: the next install tells it alone.
  insert(4, external(late, true));
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"arr","fromSeconds":0})"), "playing"), Value(true));
  const auto second = told();
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second),
            fmt::format(R"({{"items":[{}],"kind":"notCompiled"}})", item(3, "external", "VST3:absent", live, late)));
  c.ok("arrangement.stop");
}

/// One scene of two bars whose track plays a ramp (file_device's: each
/// frame tells which frame of the stem it is), rendered as its stem, and an
/// arrangement "ramp" of those two bars.
class ArrLoopHeard : public file_device::Song {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    open("Loop");
    const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
    const std::string t = track("Ramp");
    add_clip(t, file("ramp.wav", file_device::ramp_wav(4 * 48000)), 0.0);
    const Value done = c.ok(
        "scene.renderOnly",
        fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                    R"("trackId":"{}","recipe":"mix"}}}})",
                    scene, t, scene, t));
    ASSERT_TRUE(at(done, "registered").is_object()) << text_of(done);
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"arrangement.insert","params":{{"arrangementId":"ramp","doc":{{"schema":"qor-arrangement/1",)"
            R"("id":"ramp","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
            R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":2,"newLayers":"on","layers":{{}}}}}}}}}}}})",
            project, scene));
  }
};

// Beats 4 to 8 at 120 bpm and 48 kHz: the heard stem runs up to its frame
// 191999 and goes on from frame 96000, the loop's length back, each time.
TEST_F(ArrLoopHeard, AFourToEightBeatLoopWrapsFromFrame192000ToFrame96000) {
  const Value range =
      c.ok("arrangement.setLoopRange", R"({"arrangementId":"ramp","startFrame":96000,"endFrame":192000})");
  EXPECT_EQ(text_of(range),
            R"({"endFrame":192000,"endSeconds":4.0,"looping":true,"startFrame":96000,"startSeconds":2.0})");
  const std::size_t from = written();
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"ramp","fromSeconds":3.0})"), "playing"), Value(true));
  hear(48000 + 2 * 96000 + 4800);
  c.ok("arrangement.stop");
  const auto s = file_device::samples(played);
  const std::size_t first = first_sound(s, from);
  // The stem frame each heard frame plays: from 144000 on, frame for frame,
  // through two turns of the loop.
  auto stem = [&](std::size_t f) { return std::llround(file_device::ramp_frame(s, f)); };
  const std::size_t frames = 48000 + 2 * 96000 + 1000;
  ASSERT_GT(s.size() / 2, first + frames);
  for (std::size_t k = 0; k < frames; ++k) {
    std::size_t want = 144000 + k;
    if (want >= 192000) want = 96000 + (want - 96000) % 96000;
    ASSERT_EQ(stem(first + k), static_cast<long long>(want)) << "heard frame " << k << " of the play";
  }
}

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr std::size_t kBusBars = 4 * 96000;  // four bars at 120 bpm: whole periods of the sine
constexpr double kBusPeriod = 48;            // a 1 kHz sine
constexpr std::size_t kBusWindow = 2400;     // frames the steady level is measured over
const std::string kEditBus = "00000000-0000-4000-8000-0000000000b1";

/// An arrangement of four turns of a scene whose one track, played as its
/// stem, goes through a bus that holds ZaM's graphic equaliser turned down
/// by its master gain (to about half the stem's level); the bus's chain is
/// edited while the arrangement plays.
class ArrBusEdits : public file_device::Song {
 protected:
  ArrBusEdits() : Song(Plugins{{}, {{"QOR_LAB_HOST_RESTART_MS", "50"}}}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    if (!zam_installed(kZam)) GTEST_SKIP() << "zam-plugins is not installed in " << kZamRoot;
    fs::create_directories(conf.parent_path() / "plugins/VST3");
    for (const auto& b : kZam)
      fs::copy(kZamRoot / (b + ".vst3"), conf.parent_path() / "plugins/VST3" / (b + ".vst3"),
               fs::copy_options::recursive);
    ASSERT_TRUE(child_up(core.engine(), {}));
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    // The host's depth changes are logged at debug.
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    open("BusEdits");
    c.ok("transport.setBPM", R"({"bpm":120})");
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":4}}}})", scene));
    const std::string t = track("T");
    std::vector<float> sine(2 * kBusBars);
    for (std::size_t i = 0; i < kBusBars; ++i)
      sine[2 * i] = sine[2 * i + 1] =
          static_cast<float>(0.25 * std::sin(2.0 * M_PI * static_cast<double>(i) / kBusPeriod));
    add_clip(t, file("sine.wav", float_wav(sine, 2, 48000)), 0.0);
    c.ok("panelBus.create", fmt::format(R"({{"sceneId":"{}","panelBusId":"{}"}})", scene, kEditBus));
    c.ok("panelBus.routeTrack", fmt::format(R"({{"panelBusId":"{}","trackId":"{}"}})", kEditBus, t));
    // The stem is the track alone; the bus plays live.
    const Value done = c.ok(
        "scene.renderOnly",
        fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                    R"("trackId":"{}","recipe":"mix"}}}})",
                    scene, t, scene, t));
    ASSERT_TRUE(at(done, "registered").is_object()) << text_of(done);
    load("ZamGEQ31", 0);
    ASSERT_TRUE(eventually([&] { return hosted(0); }, std::chrono::seconds(30))) << "the equaliser never hosted";
    const Value params = c.ok("plugin.listParameters", slot(0));
    bool set = false;
    for (const auto& p : params.get_array() ? *params.get_array() : std::vector<Value>{})
      if (at(p, "name").get_string() == std::optional<std::string_view>("Master Gain")) {
        c.ok("plugin.setParameter", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"paramIndex":{},"value":0.4}})",
                                                kEditBus, *at(p, "index").get_u64()));
        set = true;
      }
    ASSERT_TRUE(set) << "no master gain in " << text_of(params);
    // The arrangement's own copy of the chain loads the stored state.
    std::optional<Value> applied;
    while ((applied = c.event("intentApplied", 30s)) && at(*applied, "actor") != Value("core:autosave:self")) {}
    ASSERT_TRUE(applied) << "the equaliser's state was not captured";
    arrangement("bus", 4);
    block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
    ASSERT_GT(block, 0u);
  }
  /// Inserts arrangement `id`: `turns` turns of the scene (at most 62).
  void arrangement(std::string_view id, int turns) {
    static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    std::string instances;
    for (int i = 0; i < turns; ++i)
      instances += fmt::format(R"({}"i{}":{{"id":"i{}","orderKey":"a{}","variantId":"v1"}})", i == 0 ? "" : ",", i, i,
                               kDigits[i]);
    c.ok("intent.submit",
         fmt::format(
             R"({{"command":"arrangement.insert","params":{{"arrangementId":"{}","doc":{{)"
             R"("schema":"qor-arrangement/1","id":"{}","projectId":"{}","name":"Song","instances":{{{}}},)"
             R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"on","layers":{{}}}}}}}}}}}})",
             id, id, project, instances, scene));
  }
  /// Plays `id` from its start and hears the chain settle.
  void play(std::string_view id) {
    const Value answer = c.ok("arrangement.play", fmt::format(R"({{"arrangementId":"{}","fromSeconds":0}})", id));
    ASSERT_EQ(at(answer, "playing"), Value(true)) << text_of(answer);
    hear(8 * block + 2 * kBusWindow);
  }
  std::string slot(std::size_t index) const {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{}}})", kEditBus, index);
  }
  Value load(std::string_view plugin, std::size_t index) {
    return c.ok("plugin.load",
                fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", kEditBus, plugin, index));
  }
  /// The bus's plug-in at `index` answers from its host.
  bool hosted(std::size_t index) {
    const Value v = c.call_text("plugin.getParameter",
                                fmt::format(R"({{"trackId":"{}","pluginIndex":{},"paramIndex":0}})", kEditBus, index));
    return v.find("result") != nullptr && at(*v.find("result"), "name").is_string();
  }
  /// The arrangement's own bus chains are all built and the graph has
  /// taken every plan published.
  bool built() {
    const Value st = c.ok("arrangement.getState");
    const Value& p = at(st, "buildProgress");
    const Value s = at(c.ok("project.snapshot"), "schedule");
    return at(p, "done") == at(p, "total") && at(s, "published") == at(s, "adopted");
  }
  /// The bus's effects as the arrangement's state lists them, by slot.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const Value st = c.ok("arrangement.getState");
    for (const auto& b : at(st, "buses").as_array())
      for (const auto& f : at(b, "fx").as_array()) out.emplace_back(at(f, "slotId").get_string().value_or(""));
    return out;
  }
  /// The bus's slots in the document, in chain order.
  std::vector<std::string> chain() {
    std::vector<std::string> out;
    const Value list = c.ok("plugin.list", fmt::format(R"({{"trackId":"{}"}})", kEditBus));
    for (const auto& p : list.get_array() ? *list.get_array() : std::vector<Value>{})
      if (p.find("classId") != nullptr) out.emplace_back(at(p, "pluginId").get_string().value_or(""));
    return out;
  }

  /// A try of an edit of the bus's chain: `send` sends it, then the bus
  /// chain is built, the plan that lets the old chain go is taken, and a
  /// window more is heard; the bus then holds `slots` effects, as the
  /// arrangement lists them. The samples, with `rules` steady before the
  /// request; nothing when a late result of the host covers the stretch.
  template <class Send>
  std::optional<Stretch> bus_try(Send&& send, std::size_t slots, std::vector<file_device::TrackRule>& rules) {
    const auto edit = [&] {
      send();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(eventually([&] { return built(); }, std::chrono::seconds(30))) << "the bus chain was never built";
    };
    const auto after = [&] {
      hear(8 * block);
      ASSERT_TRUE(eventually([&] { return built(); }, std::chrono::seconds(30)));
      hear(8 * block + kBusWindow);
      if (HasFatalFailure()) return;
      const auto now = chain();
      EXPECT_EQ(now.size(), slots);
      EXPECT_EQ(listed(), now) << "the arrangement lists the bus's effects as edited";
    };
    auto t = heard_try(kBusWindow, edit, after);
    if (!t) return t;
    file_device::steady_tones(t->s, t->asked - kBusWindow, t->asked, block, rules);
    // The stem through the equaliser, about half its dry level.
    EXPECT_LT(rules[0].steady.amp, 0.7 * 0.25) << "the bus plays dry before the edit";
    return t;
  }

  inline static const std::vector<std::string> kZam = {"ZamGEQ31", "ZamComp", "ZamEQ2"};
  std::uint64_t block = 0;
};

// Chain edits on the bus of a playing arrangement, each heard as nothing
// but its own crossfade: the stem through the bus stays at the chain's
// level and delay at every block (never the dry stem, twice the level, nor
// a silent block), and the arrangement lists the bus's effects as edited.
TEST_F(ArrBusEdits, AnEditOfAPlayingArrangementsBusChainIsHeardAsItsCrossfadeOnly) {
  const Value answer = c.ok("arrangement.play", R"({"arrangementId":"bus","fromSeconds":0})");
  ASSERT_EQ(at(answer, "playing"), Value(true)) << text_of(answer);
  hear(8 * block + 2 * kBusWindow);
  std::vector<file_device::TrackRule> rules{{"bus", kBusPeriod}};
  rules[0].level_within = 1.4;
  struct Edit {
    const char* what;
    std::string method, params;
    std::size_t slots;  // the bus's after it
  };
  const Edit edits[] = {
      {"ZamComp loaded at the head", "plugin.load",
       fmt::format(R"({{"trackId":"{}","pluginId":"ZamComp","index":0}})", kEditBus), 2},
      {"the head's load undone", "intent.undo", "{}", 1},
      {"ZamEQ2 loaded second", "plugin.load",
       fmt::format(R"({{"trackId":"{}","pluginId":"ZamEQ2","index":1}})", kEditBus), 2},
      {"the second removed", "plugin.remove", slot(1), 1},
      {"the removal undone", "intent.undo", "{}", 2},
  };
  int judged = 0, covered = 0;
  for (std::size_t n = 0; n < std::size(edits); ++n) {
    const Edit& e = edits[n];
    SCOPED_TRACE(e.what);
    const auto send = [&] {
      const Value r = c.call_text(e.method, e.params);
      ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    };
    const auto t = bus_try(send, e.slots, rules);
    if (HasFatalFailure()) return;
    if (!t) {
      ++covered;
      continue;
    }
    ++judged;
    EXPECT_EQ(file_device::every_track(t->s, t->asked - kBusWindow, t->end, block, t->asked, rules), "")
        << "steady level " << rules[0].steady.amp;
  }
  EXPECT_GE(judged, 3) << covered << " edits covered by late results";
  RecordProperty("coveredEdits", covered);
  c.ok("arrangement.stop");
}

// A second edit of the bus's chain a few ms after the first, while the
// first one's chain is taking the bus over, on a long arrangement: each is
// heard as its own crossfade only (never a block of silence between the
// chains), on a bus of one slot and of two. Every pair is judged: one a
// late result of the host covers is undone and made again.
TEST_F(ArrBusEdits, ASecondEditWhileTheFirstTakesTheBusOverIsHeardAsItsCrossfadeOnly) {
  arrangement("long", 32);
  play("long");
  if (HasFatalFailure()) return;
  std::vector<file_device::TrackRule> rules{{"bus", kBusPeriod}};
  rules[0].level_within = 1.4;
  const auto at_ = [&](std::size_t i) { return slot(i); };
  const auto load_at = [&](std::string_view plugin, std::size_t i) {
    return fmt::format(R"({{"trackId":"{}","pluginId":"{}","index":{}}})", kEditBus, plugin, i);
  };
  const auto move = [&](std::size_t from, std::size_t to) {
    return fmt::format(R"({{"trackId":"{}","fromIndex":{},"toIndex":{}}})", kEditBus, from, to);
  };
  struct Request {
    std::string method, params;
  };
  struct Pair {
    const char* what;
    std::vector<Request> requests;  // each after the previous one's answer and the gap
    int gap_ms;
    std::size_t slots;  // the bus's after it
    // The removal of the only slot is heard as the dry bus (about twice the
    // chain's level here, and earlier by the chain's latency) until the
    // undo's chain crosses back in: never as silence.
    bool dry_between = false;
  };
  const Pair pairs[] = {
      {"two loads at the head 6 ms apart",
       {{"plugin.load", load_at("ZamComp", 0)}, {"plugin.load", load_at("ZamEQ2", 0)}},
       6,
       3},
      {"the head removed", {{"plugin.remove", at_(0)}}, 0, 2},
      {"the head removed again", {{"plugin.remove", at_(0)}}, 0, 1},
      {"the only slot removed and the removal undone 10 ms later",
       {{"plugin.remove", at_(0)}, {"intent.undo", "{}"}},
       10,
       1,
       true},
      {"two loads second 6 ms apart",
       {{"plugin.load", load_at("ZamComp", 1)}, {"plugin.load", load_at("ZamEQ2", 1)}},
       6,
       3},
      {"the second removed", {{"plugin.remove", at_(1)}}, 0, 2},
      {"the second removed and the removal undone 10 ms later",
       {{"plugin.remove", at_(1)}, {"intent.undo", "{}"}},
       10,
       2},
      {"a load last undone 5 ms later", {{"plugin.load", load_at("ZamEQ2", 2)}, {"intent.undo", "{}"}}, 5, 2},
      {"the second moved first and the move undone 10 ms later",
       {{"plugin.move", move(1, 0)}, {"intent.undo", "{}"}},
       10,
       2},
  };
  int judged = 0, covered = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    const auto send = [&] {
      for (std::size_t i = 0; i < p.requests.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.gap_ms));
        const Value r = c.call_text(p.requests[i].method, p.requests[i].params);
        ASSERT_NE(r.find("result"), nullptr) << text_of(r);
      }
    };
    // A try a late result covers is put back (its edits undone) and made again.
    const auto undos = static_cast<int>(std::count_if(p.requests.begin(), p.requests.end(),
                                                      [](const Request& r) { return r.method == "intent.undo"; }));
    const int back = static_cast<int>(p.requests.size()) - 2 * undos;
    std::optional<Stretch> t;
    for (int tried = 0; !t && tried < file_device::kTries; ++tried) {
      if (tried > 0) {
        for (int i = 0; i < back; ++i) (void)c.ok("intent.undo");
        ASSERT_TRUE(eventually([&] { return built(); }, std::chrono::seconds(30)));
        hear(8 * block);
      }
      t = bus_try(send, p.slots, rules);
      if (HasFatalFailure()) return;
      if (!t) ++covered;
    }
    if (!t) {
      ADD_FAILURE() << "could not be heard uncovered in " << file_device::kTries << " tries";
      continue;
    }
    ++judged;
    const auto& [s, asked, end] = *t;
    auto heard = rules;
    if (p.dry_between) {
      heard[0].level_within = 2.2;
      heard[0].late_within = kBusPeriod;
    }
    EXPECT_EQ(file_device::every_track(s, asked - kBusWindow, end, block, asked, heard), "")
        << "steady level " << rules[0].steady.amp;
  }
  EXPECT_EQ(judged, static_cast<int>(std::size(pairs))) << covered << " tries covered by late results";
  RecordProperty("coveredEdits", covered);
  c.ok("arrangement.stop");
}

#endif

#endif

}  // namespace arr_heard_test
