// The method surface's pure parts: parameter readers, lookups, output names
// and ids, the routing and device answers, and the reads built from a view.
#include <gtest/gtest.h>

#include <cmath>

#include "control/state.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/runtime.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_json/write.hpp"
#include "test_values.hpp"

namespace surface_unit {

namespace facade = qor_engine_core::facade;
namespace reads = qor_engine_core::reads;
namespace runtime = qor_engine_core::runtime;
namespace early = qor_engine_core::early;
namespace types = qor_model::types;
using qor_engine_core_testing::js;
using qor_json::Value;
using qor_model::uuid::Uuid;

std::string compact_of(const Value& v) { return qor_json::compact(v); }
// Folds success and failure into one string, so a table can state either outcome; the "error:"
// prefix keeps an error object from passing as a result.
std::string compact_of(const std::expected<Value, qor_wire::codes::RpcError>& r) {
  return r ? compact_of(*r) : "error:" + compact_of(r.error().to_json());
}

// The upper half is fixed and only n varies, so tests can name a record by a small number and work
// out its id again.
Uuid id(std::uint64_t n) { return Uuid(0x1111222233334444ull, n); }

// The track's name and its clip's id both derive from n: track 10 is "t10" with clip id 1010.
// Notes point to an empty list, not to null.
types::TrackPtr track(std::uint64_t n, std::optional<Uuid> bus = std::nullopt, double level = 0,
                      std::vector<types::VolumePoint> lane = {}) {
  auto t = std::make_shared<types::Track>();
  t->id = id(n);
  t->name = "t" + std::to_string(n);
  t->bus_id = bus;
  t->level_db = level;
  t->volume_automation = std::move(lane);
  auto clip = std::make_shared<types::Clip>();
  clip->id = id(1000 + n);
  clip->notes = std::make_shared<const std::vector<types::Note>>();
  t->clip = clip;
  return t;
}

types::ScenePtr scene(std::uint64_t n, std::string name, std::vector<types::TrackPtr> tracks,
                      std::vector<std::uint64_t> buses = {}, std::uint16_t bars = 4, types::Meter meter = {}) {
  auto s = std::make_shared<types::Scene>();
  s->id = id(n);
  s->name = std::move(name);
  s->tracks = std::move(tracks);
  s->length_bars = bars;
  s->meter = meter;
  // Buses are added in the order given, and that order matters to first_position.
  for (auto b : buses) {
    auto bus = std::make_shared<types::Bus>();
    bus->id = id(b);
    s->buses.push_back(bus);
  }
  return s;
}

types::ProjectPtr project(std::vector<types::ScenePtr> a, std::vector<types::ScenePtr> b, double tempo = 120) {
  auto p = std::make_shared<types::Project>();
  p->tempo = tempo;
  auto da = std::make_shared<types::Deck>();
  da->scenes = std::move(a);
  auto db = std::make_shared<types::Deck>();
  // Only the second deck needs its id set; the first keeps the default one.
  db->id = types::DeckId{types::DeckId::LoopB};
  db->scenes = std::move(b);
  p->decks = {da, db};
  return p;
}

// The default of 7 applies only when the key is absent. A null counts as present and is a type
// error. Fractions are cut toward zero, so -2.9 gives -2, and values beyond 64 signed bits stop at
// the nearest limit instead of wrapping.
TEST(SurfaceParams, ReadersTakeDefaultsRefuseOtherTypesAndSaturateIntegers) {
  struct Case {
    const char* params;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", "7"},
      {R"({"n":2.9})", "2"},
      {R"({"n":-2.9})", "-2"},
      {R"({"n":1e300})", "9223372036854775807"},
      {R"({"n":-1e300})", "-9223372036854775808"},
      {R"({"n":18446744073709551615})", "9223372036854775807"},
      {R"({"n":-5})", "-5"},
      {R"({"n":null})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is null"})"},
      {R"({"n":"3"})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is string"})"},
  };
  for (const auto& c : cases) {
    auto got = facade::p_i64(js(c.params), "n", 7);
    EXPECT_EQ(got ? std::to_string(*got) : compact_of(got.error().to_json()), c.want) << c.params;
  }
  // Params that are not an object read as absent.
  EXPECT_EQ(*facade::p_str(js("[1]"), "k", "d"), "d");
  EXPECT_EQ(compact_of(facade::p_bool(js(R"({"k":[]})"), "k", false).error().to_json()),
            R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be boolean, but is array"})");
  // An empty required string is absent; a number is the type error.
  const std::string required =
      R"({"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"trackId is required"})";
  EXPECT_EQ(compact_of(facade::required(js(R"({"trackId":""})"), "trackId").error().to_json()), required);
  EXPECT_EQ(compact_of(facade::required(js(R"({})"), "trackId").error().to_json()), required);
  // The wrong type must not be reported as a missing parameter, so the two errors have to differ.
  EXPECT_NE(compact_of(facade::required(js(R"({"trackId":7})"), "trackId").error().to_json()), required);
}

TEST(SurfaceLookups, ScenesByIdOrFirstNameTracksByIdOnly) {
  // The name "Same" occurs in both decks, so the lookup must settle on the first deck's scene. The
  // id 0xabc3 is picked because its digits include letters, which upper-casing below can change.
  auto p = project({scene(1, "Same", {track(10)}), scene(2, "Other", {})}, {scene(0xabc3, "Same", {track(11)})});
  EXPECT_EQ(facade::scene_of(*p, "Same"), id(1));
  EXPECT_EQ(facade::scene_of(*p, id(0xabc3).str()), id(0xabc3));
  // An upper-case id is no id: it is tried as a name.
  std::string upper = id(0xabc3).str();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(facade::scene_of(*p, upper), std::nullopt);
  EXPECT_EQ(facade::track_of(*p, id(11).str()), id(11));
  // A track with this very name exists, which shows that names are not tried for tracks.
  EXPECT_EQ(facade::track_of(*p, "t11"), std::nullopt);
  EXPECT_EQ(facade::track_of(*p, id(99).str()), std::nullopt);
}

// The position is that of the first other track on the target bus. If there is none, it comes
// after the last track whose bus is listed earlier. The track being placed is left out of the
// search.
TEST(SurfaceLookups, FirstPositionLeadsTheBusGroupAfterTheBusesListedBefore) {
  // Buses A, B, C; tracks t1 (none), t2 (A), t3 (C).
  const Uuid a = id(50), b = id(51), c = id(52);
  auto s = scene(1, "S", {track(1), track(2, a), track(3, c)}, {50, 51, 52});
  EXPECT_EQ(facade::first_position(*s, id(9), b), 2u);  // after t2, the last track of a bus before B
  EXPECT_EQ(facade::first_position(*s, id(9), c), 2u);  // the first C track
  // A track with no bus goes ahead of everything.
  EXPECT_EQ(facade::first_position(*s, id(9), std::nullopt), 0u);
  EXPECT_EQ(facade::first_position(*s, id(3), c), 2u);  // no other C track: after t2
  EXPECT_EQ(facade::first_position(*s, id(9), id(77)), 3u);  // a bus not listed: after every bused track
}

TEST(SurfaceNames, CopyNamesAndRounding) {
  EXPECT_EQ(facade::copy_name("Bass"), "Bass (copy)");
  // The result is held to 256 bytes and the suffix takes 7, so a full name gets no suffix at all,
  // and a name of 250 bytes makes 257 and loses just the closing bracket.
  EXPECT_EQ(facade::copy_name(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(facade::copy_name(std::string(250, 'a')), std::string(250, 'a') + " (copy");
  // A character is cut whole: 249 bytes and a two-byte "é" leave " (co" partly cut at the boundary.
  const std::string cut = facade::copy_name(std::string(254, 'a') + "\xC3\xA9");
  EXPECT_EQ(cut, std::string(254, 'a') + "\xC3\xA9");
  // 255 bytes plus a two-byte character make 257. The limit falls inside that character, so both
  // of its bytes go and 255 remain.
  EXPECT_EQ(facade::copy_name(std::string(255, 'a') + "\xC3\xA9"), std::string(255, 'a'));
  EXPECT_FALSE(facade::plain_name("a\tb"));
  // These two bytes are U+0085, a control character outside ASCII, so a check of single bytes
  // below 0x20 would not catch it.
  EXPECT_FALSE(facade::plain_name("a\xC2\x85"));
  EXPECT_FALSE(facade::plain_name(std::string(257, 'x')));
  EXPECT_TRUE(facade::plain_name(std::string(256, 'x')));
  // A small negative rounds to zero and must print without a minus sign.
  EXPECT_EQ(compact_of(Value(facade::round4(-0.00004))), "0.0");
  EXPECT_EQ(compact_of(Value(facade::round4(-3.33335))), "-3.3334");
}

TEST(SurfaceOutputs, PairsAreNamedByTheirCommonPartAndIdentifiedByName) {
  // In each row the first pair holds the two channel names and the second pair starts with the
  // merged name. Names merge only if they differ in one place: "Out 9" and "Out 10" do, while the
  // CUE names differ in both number and letter and are joined whole.
  const std::pair<const char*, const char*> names[][2] = {
      {{"Speakers (L)", "Speakers (R)"}, {"Speakers (L + R)", ""}},
      {{"Output 1", "Output 2"}, {"Output 1 + 2", ""}},
      {{"Out 9", "Out 10"}, {"Out 9 + 10", ""}},
      {{"Left 1", "Right 2"}, {"Left 1 + Right 2", ""}},
      {{"Output 1 (CUE L)", "Output 2 (CUE R)"}, {"Output 1 (CUE L) + Output 2 (CUE R)", ""}},
  };
  for (const auto& row : names) EXPECT_EQ(runtime::merge_two_names(row[0].first, row[0].second), row[1].first);
  // The ids are pinned as literal text, since a change in how they are derived would give the same
  // output a different id.
  EXPECT_EQ(runtime::dummy_pair_id(1, 2), "out_8cf144fe");
  EXPECT_EQ(runtime::dummy_pair_id(3, 4), "out_1f3f4122");
  EXPECT_EQ(runtime::dummy_pair_id(0, 2), std::nullopt);
  EXPECT_EQ(runtime::dummy_pair_id(1, 5), std::nullopt);
  const auto two = runtime::wave_outputs({"Front Left", "Front Right"});
  ASSERT_EQ(two.size(), 1u);
  // Channels count from 1. These two names differ by a word, and the pair is shown by its channel
  // numbers.
  EXPECT_EQ(two[0], (runtime::WaveOut{1, 2, "out_b7a4b4c1", "Output 1 + 2"}));
  const auto five = runtime::wave_outputs({"A 1", "A 2", "A 3", "A 4", "A 5"});
  ASSERT_EQ(five.size(), 3u);
  EXPECT_EQ(five[1].name, "A 3 + 4");
  // An odd last channel stands alone: it has no right side, and both its name and its id come from
  // the one channel name.
  EXPECT_EQ(five[2], (runtime::WaveOut{5, std::nullopt, runtime::wave_out_device_id("A 5"), "A 5"}));
  EXPECT_TRUE(runtime::wave_outputs({}).empty());
}

// A pair is accepted only as a whole: 2-3 is refused although channel 2 is available. The solo
// pair goes through the same check. A left of 0 is accepted whatever the right side says.
TEST(SurfaceOutputs, RoutingPlaysOnChannelsOneAndTwoOnly) {
  struct Case {
    const char* params;
    bool playback;
    std::string want;
  };
  const Case cases[] = {
      {R"({"outputPair":{"left":0,"right":7}})", true, R"({"success":true})"},
      {R"({})", true, R"({"success":true})"},
      {R"({"outputPair":{"left":3,"right":4}})", true,
       R"(error:{"code":-32603,"data":{"details":{"available":[1,2],"left":3,"right":4},"errorCode":"NOT_AVAILABLE"},"message":"Output channels 3-4 are not available: the core plays on channels 1-2 of its device"})"},
      {R"({"soloOutputPair":{"left":2,"right":3}})", true,
       R"(error:{"code":-32603,"data":{"details":{"available":[1,2],"left":2,"right":3},"errorCode":"NOT_AVAILABLE"},"message":"Output channels 2-3 are not available: the core plays on channels 1-2 of its device"})"},
      {R"({"outputPair":"1-2"})", false,
       R"(error:{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.306] cannot use value() with string"})"},
      {R"({"outputPair":{"left":1,"right":2}})", false,
       R"(error:{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"No audio output device available"})"},
      {R"({"outputDeviceId":3})", true,
       R"(error:{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be string, but is number"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_of(runtime::apply_routing_config(js(c.params), c.playback)), c.want) << c.params;
}

TEST(SurfaceOutputs, DeviceReadsByView) {
  auto hal = [](std::vector<std::string> channels) {
    return early::Device::of(early::HalView{"Card", runtime::wave_outputs(channels)});
  };
  // The answer repeats the deviceId that was asked for, even one that matches no output, such as
  // "any".
  const auto caps = [](const early::Device& d, std::string_view id) {
    return compact_of(early::device_read("audio.getDeviceCapabilities", Value(qor_json::Object{{"deviceId", Value(id)}}), d));
  };
  // Three channels: a pair and a single channel; only the pair counts.
  const auto three = hal({"a", "b", "c"});
  EXPECT_EQ(compact_of(early::device_read("audio.listDevices", Value::object(), three)),
            R"({"devices":[{"id":")" + three.hal.outs[0].id + R"(","isDefault":true,"isEnabled":true,"name":"a + b"},{"id":")" +
                three.hal.outs[1].id + R"(","isDefault":false,"isEnabled":true,"name":"c"}]})");
  EXPECT_EQ(caps(three, "any"), R"({"availablePairs":[{"deviceId":")" + three.hal.outs[0].id +
                                    R"(","deviceName":"a + b","left":1,"right":2}],"channelCount":2,"deviceId":"any","name":"Card"})");
  // One channel: a bare pair only when asked by the output's own id.
  const auto one = hal({"mono"});
  EXPECT_EQ(caps(one, one.hal.outs[0].id),
            R"({"availablePairs":[{"left":1,"right":2}],"channelCount":2,"deviceId":")" + one.hal.outs[0].id + R"(","name":"Card"})");
  EXPECT_EQ(caps(one, "other"), R"({"availablePairs":[],"channelCount":0,"deviceId":"other","name":"Card"})");
  // A single channel makes no pair, so there is nothing to offer as the current stereo output.
  EXPECT_EQ(one.hal.pair(), std::nullopt);
  EXPECT_EQ(three.hal.pair(), (std::pair{three.hal.outs[0].id, std::string("a + b")}));
  // The dummy device: its one pair under the same id in every read.
  const auto dummy = early::Device::dummy();
  // The ~ delimiter is needed because the text contains a bracket followed by a quote, which would
  // end an ordinary raw string early.
  const std::string row = R"~({"id":"out_8cf144fe","isDefault":true,"isEnabled":true,"name":"Output 1 (CUE L) + Output 2 (CUE R)"})~";
  EXPECT_EQ(compact_of(early::device_read("audio.getCurrentDevice", Value::object(), dummy)), row);
  EXPECT_EQ(compact_of(early::device_read("audio.listDevices", Value::object(), dummy)), R"({"devices":[)" + row + "]}");
  EXPECT_EQ(caps(dummy, "x"),
            R"~({"availablePairs":[{"deviceId":"out_8cf144fe","deviceName":"Output 1 (CUE L) + Output 2 (CUE R)","left":1,"right":2}],"channelCount":2,"deviceId":"x","name":"Dummy Audio Device"})~");
  // This method gets no value from the early calls, unlike the device reads above.
  EXPECT_FALSE(early::call("masterMonitor.getLevels", Value::object(), dummy).has_value());
  // Pins the size of the early method list, so adding or removing a name has to be matched here.
  EXPECT_EQ(early::names().size(), 15u);
}

TEST(SurfaceReads, FaderPositionsFollowTheLevelOrTheLane) {
  EXPECT_EQ(reads::track_volume(*track(1, std::nullopt, 6), 0), 1.0);
  // The position is exp((level - 6) * 0.05), so 6 dB gives 1 and 0 dB gives exp(-0.3), about
  // 0.7408. At -100 dB the formula would still leave about 0.005, but the reader returns exactly
  // 0.
  EXPECT_NEAR(reads::track_volume(*track(1, std::nullopt, 0), 0), 0.7408, 1e-4);
  EXPECT_EQ(reads::track_volume(*track(1, std::nullopt, -100), 0), 0.0);
  // With a lane, the track's own level of 0 is ignored. Before the first point and after the last,
  // the nearest point's value holds.
  const auto lane = track(2, std::nullopt, 0, {{0, -20}, {2, 6}});
  const double p0 = reads::track_volume(*lane, -1), p1 = reads::track_volume(*lane, 5);
  EXPECT_NEAR(p0, std::exp(-26 * 0.05), 1e-6);
  EXPECT_EQ(p1, 1.0);
  // Interpolation runs between fader positions, not decibels: halfway from 0.2725 to 1 is about
  // 0.636, whereas the middle level of -7 dB would give about 0.522.
  EXPECT_NEAR(reads::track_volume(*lane, 1), (p0 + p1) / 2, 1e-6);
  EXPECT_TRUE(std::isnan(reads::track_volume(*lane, std::nan(""))));
  // One point: its position everywhere; without a playback owner a plain fader still reads its level.
  const auto single = track(3, std::nullopt, 0, {{1, 6}});
  EXPECT_EQ(reads::track_volume(*single, std::nan("")), 1.0);
  EXPECT_EQ(reads::track_volume(*single, 100), 1.0);
  EXPECT_NEAR(reads::track_volume(*track(4), std::nan("")), 0.7408, 1e-4);
}

TEST(SurfaceReads, DeckRowsListTracksInReverseAndScenesFollowTheSession) {
  auto p = project({scene(1, "A", {track(10), track(11)}), scene(2, "B", {track(12)})}, {scene(3, "C", {}, {}, 8, {3, 4})});
  auto session = qor_model::session::Session();
  session.decks[0].active_scene = id(2);
  session.decks[1].active_scene = id(3);
  const auto v = reads::View::still(p, session);
  auto decks = reads::deck_list(&v);
  const auto& rows = decks.find("decks")->as_array();
  // The reversal runs over the whole deck, not within each scene: 10, 11 and 12 across two scenes
  // come back as 12, 11, 10.
  EXPECT_EQ(compact_of(*rows[0].find("trackIds")),
            "[\"" + id(12).str() + "\",\"" + id(11).str() + "\",\"" + id(10).str() + "\"]");
  // Eight bars of three beats are 24 beats, and at 120 bpm each lasts half a second, hence 12.0
  // seconds.
  EXPECT_EQ(compact_of(*rows[1].find("state")),
            R"({"bpm":120.0,"currentBar":1,"currentBeat":1,"isMuted":false,"isPlaying":false,"loopBars":8,"loopCount":0,"loopLengthSeconds":12.0,"phase":0.0,"timeSigDenominator":4,"timeSigNumerator":3})");
  auto list = reads::read(&v, "scene.list", Value::object());
  // Two layers to check: the call may fail, and a call that succeeds may still hold no answer.
  ASSERT_TRUE(list && *list);
  const auto& scenes = (*list)->as_array();
  // Scene 2 is the active one on this deck, so scene 1 reads as muted and scene 2 as solo.
  EXPECT_EQ(compact_of(*scenes[0].find("muted")) + compact_of(*scenes[0].find("solo")), "truefalse");
  EXPECT_EQ(compact_of(*scenes[1].find("muted")) + compact_of(*scenes[1].find("solo")), "falsetrue");
  EXPECT_EQ(compact_of(*reads::read(&v, "transport.getStateLive", Value::object()).value()),
            compact_of(*reads::read(&v, "transport.getState", Value::object()).value()));
  // A method this reader does not answer is no error: the call succeeds with an empty result.
  EXPECT_EQ(*reads::read(&v, "plugin.getState", Value::object()), std::nullopt);
  // The scene of a second-deck clip counts on loop-b's clock.
  auto notes = reads::read(nullptr, "midi.getTrackNotes", js(R"({"trackId":"x","timeSigDenominator":"4"})"));
  EXPECT_EQ(compact_of(notes.error().to_json()),
            R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be number, but is string"})");
}

TEST(SurfaceReads, PerformanceDeckCountsALoadedLoopOrTheSecondDecksScenes) {
  auto p = project({}, {scene(3, "C", {}, {}, 4)});
  auto v = reads::View::still(p, {});
  // 384000 frames at 48000 per second are 8 seconds, or 16 beats of 24000 frames, which fits 4
  // bars of 4/4.
  v.perf_loop = reads::LoadedLoop{"/l.wav", "s", 384000, 48000, 120, 4, 4, 4};
  struct Case {
    std::uint64_t frame;
    std::string bar_beat_left;
  };
  // Frame 95999 is one short of the fifth beat, so it still reads bar 1, beat 4. The beats left
  // are counted in whole beats, 16 - 3 = 13. Frame 384000 is the loop's full length and wraps to
  // the start.
  const Case loop[] = {{0, "1,1,16.0"}, {95999, "1,4,13.0"}, {384000, "1,1,16.0"}, {96000, "2,1,12.0"}};
  for (const auto& c : loop) {
    // The performance deck reads the second deck's clock.
    v.clocks[1].frame = c.frame;
    const auto got = reads::performance_deck(&v, false);
    EXPECT_EQ(compact_of(*got.find("currentBar")) + "," + compact_of(*got.find("currentBeat")) + "," +
                  compact_of(*got.find("beatsUntilLoopEnd")),
              c.bar_beat_left)
        << c.frame;
  }
  // The clock still stands at frame 96000 from the last case, which read as bar 2. With no bars to
  // count, the answer must stay at 1.
  v.perf_bars = 0;
  EXPECT_EQ(compact_of(*reads::performance_deck(&v, false).find("currentBar")), "1");
  // Scene mode: a beat is 24000 frames at 120 bpm, 4/4, 48 kHz; the bar keeps counting.
  v.perf_loop.reset();
  v.current_scene = id(3);
  v.clocks[1] = {100000, 48000, true};
  const auto pos = reads::performance_deck(&v, true);
  // 100000 / 24000 is just over 4, so four beats have passed and the fifth opens bar 2.
  EXPECT_EQ(compact_of(*pos.find("currentBar")) + "," + compact_of(*pos.find("currentBeat")), "2,1");
  EXPECT_EQ(compact_of(*pos.find("durationSeconds")), "8.0");
  EXPECT_EQ(compact_of(*pos.find("sceneId")), "\"" + id(3).str() + "\"");
  // 20 seconds are 40 beats, well beyond the scene's 16. The remainder stops at zero and does not
  // go negative.
  v.clocks[1].frame = 48000 * 20;
  EXPECT_EQ(compact_of(*reads::performance_deck(&v, false).find("beatsUntilLoopEnd")), "0.0");
  // The queued entry is filled from the scene itself: its 4 bars, its meter and the project's
  // tempo, with an empty file path.
  v.next_scene = id(3);
  EXPECT_EQ(compact_of(reads::queued_loop_info(&v)),
            R"({"barCount":4,"bpm":120.0,"filePath":"","hasQueuedLoop":true,"sceneId":")" + id(3).str() +
                R"(","timeSigDenominator":4,"timeSigNumerator":4})");
}

}  // namespace surface_unit
