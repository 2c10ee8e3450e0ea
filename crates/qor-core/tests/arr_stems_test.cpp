// An arrangement plays its tracks' registered stems: two scenes of one track
// each, each track rendered and registered as its stem, then planned,
// played and metered; a play whose stem files are still loading is held,
// a second one is refused, and the held one is answered SAMPLES_PENDING once
// the lab clock has passed 20 s; the held play's cancellations.
#include "control_fixture.hpp"

namespace arr_stems_test {

using namespace control_fixture;
using namespace std::chrono_literals;

std::string stems_typed(std::string_view code, std::string_view message, bool retryable) {
  return retryable
             ? fmt::format(
                   R"({{"code":-32603,"data":{{"details":{{"retryable":true}},"errorCode":"{}"}},"message":"{}"}})",
                   code, message)
             : fmt::format(R"({{"code":-32603,"data":{{"errorCode":"{}"}},"message":"{}"}})", code, message);
}

std::string error_text(const Value& env) { return text_of(at(env, "error")); }

/// Two scenes "A" and "B" at 120 bpm, a track in each playing a constant
/// level for the first 4 s (two bars), each registered as the track's stem,
/// and an arrangement "arr" of one bar of A then one bar of B.
class ArrStems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(files.path / "song.qorproject")));
    project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":120}})");
    ASSERT_NO_FATAL_FAILURE(add_stem_scenes(c, files.path, scenes, keys));
    insert("arr", 1);
    c.take_names();
  }

  static std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

  /// An arrangement of `bars` bars of A, then as many of B.
  void insert(std::string_view id, int bars) {
    c.ok("intent.submit", two_scene_arrangement(id, project, scenes, bars));
  }

  void hold_store() { std::ofstream(hold) << ""; }
  void release_store() { fs::remove(hold); }

  /// The arrangement's clock is the lab's, and the store's hold a file:
  /// asked for before the engine below starts.
  bool hooked = lab_hook("QOR_LAB_ARR_CLOCK_FILE and QOR_LAB_STORE_HOLD_FILE");
  TempDir files;
  fs::path hold = files.path / "store-hold";
  LabClock clock{"QOR_LAB_ARR_CLOCK_FILE"};
  Core core{{"--render-cache", (files.path / "cache").string()},
            {clock.env(), {"QOR_LAB_STORE_HOLD_FILE", hold.string()}}};
  Client c{core.port()};
  std::string project;
  std::vector<std::string> scenes, keys;
};

TEST_F(ArrStems, EachTrackPlaysItsStemInsideItsInstanceAndIsSilentOutside) {
  c.ok("arrangement.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  const Value played = c.ok("arrangement.play", R"({"arrangementId":"arr"})");
  ASSERT_EQ(at(played, "playing"), Value(true)) << text_of(played);

  const Value state = c.ok("arrangement.getState");
  EXPECT_EQ(at(state, "missingStems"), Value(qor_json::Array{})) << text_of(state);
  EXPECT_EQ(at(state, "stemsLoading"), Value(false));
  EXPECT_EQ(at(state, "lengthFrames"), Value(192000));
  const auto* tracks = at(state, "tracks").get_array();
  ASSERT_NE(tracks, nullptr);
  std::set<std::string> planned;
  for (const auto& t : *tracks) {
    planned.insert(std::string(at(t, "trackKey").get_string().value_or("")));
    EXPECT_EQ(at(t, "missingStem"), Value(false));
    EXPECT_EQ(at(t, "stemFresh"), Value(true));
  }
  EXPECT_EQ(planned, std::set<std::string>(keys.begin(), keys.end())) << text_of(state);

  // The stream sends a frame when a level moves. Instance A holds seconds 0
  // to 2 and B 2 to 4: each frame away from that edge shows the track of the
  // instance under the playhead and silence on the other.
  auto peak = [&](const Value& levels, std::size_t i) {
    const Value* m = at(levels, "tracks").find(keys[i]);
    return m ? at(*m, "peakDb").get_double().value_or(0) : 0.0;
  };
  std::array<bool, 2> heard{false, false};
  for (;;) {
    auto levels = c.event("arrangementLevels", 8s);
    ASSERT_TRUE(levels) << "the stream stopped before the end";
    const double t = at(*levels, "positionSeconds").get_double().value_or(-1);
    if (t >= 4.0 && peak(*levels, 0) < -90 && peak(*levels, 1) < -90) break;
    for (std::size_t i = 0; i < 2; ++i) {
      const double from = 2.0 * static_cast<double>(i), other = 2.0 - from;
      if (t >= from && t < from + 2.0 && peak(*levels, i) > -20 && peak(*levels, 1 - i) < -90) heard[i] = true;
      if (t > other + 0.05 && t < other + 1.95) {
        EXPECT_LT(peak(*levels, i), -90.0) << "track " << i << " at " << t << ": " << text_of(*levels);
      }
    }
  }
  EXPECT_TRUE(heard[0]);
  EXPECT_TRUE(heard[1]);
  const auto end = c.event("arrangementEnded", 2s);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end), R"({"positionSeconds":4.0})");
}

TEST_F(ArrStems, AStemRenderedBeforeAnEditStillPlaysButIsNoLongerFresh) {
  // A's track is louder now than when its stem was rendered.
  const std::string track = keys[0].substr(keys[0].find('|') + 1);
  c.ok("track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-6}})", track));
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"arr"})"), "playing"), Value(true));
  const Value state = c.ok("arrangement.getState");
  EXPECT_EQ(at(state, "missingStems"), Value(qor_json::Array{})) << text_of(state);
  const auto* tracks = at(state, "tracks").get_array();
  ASSERT_NE(tracks, nullptr);
  std::map<std::string, bool> fresh;
  for (const auto& t : *tracks)
    fresh[std::string(at(t, "trackKey").get_string().value_or(""))] = at(t, "stemFresh") == Value(true);
  EXPECT_EQ(fresh, (std::map<std::string, bool>{{keys[0], false}, {keys[1], true}})) << text_of(state);
  c.ok("arrangement.stop");
}

TEST_F(ArrStems, ALoopOverBeatsFourToEightWrapsInsideTheFirstInstance) {
  // Two bars of A (frames 0 to 192000), then two of B; the loop is A's second bar.
  insert("long", 2);
  const Value range =
      c.ok("arrangement.setLoopRange", R"({"arrangementId":"long","startFrame":96000,"endFrame":192000})");
  EXPECT_EQ(text_of(range),
            R"({"endFrame":192000,"endSeconds":4.0,"looping":true,"startFrame":96000,"startSeconds":2.0})");
  c.ok("arrangement.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"long","fromSeconds":3.0})"), "playing"), Value(true));
  // The heard frame runs from 144000 up to the loop's end and comes back to
  // its start; it never reaches B.
  std::uint64_t last = 144000;
  bool wrapped = false;
  ASSERT_TRUE(eventually(
      [&] {
        const auto frame = at(c.ok("arrangement.getPosition"), "positionFrame").get_u64().value_or(0);
        EXPECT_LT(frame, 192000U);
        wrapped = wrapped || frame + 24000 < last;
        last = frame;
        return wrapped;
      },
      20s));
  // Every level frame sent meanwhile has B silent, and A sounds in its second bar.
  bool a_heard = false;
  for (const auto& e : c.events) {
    if (at(e, "method") != Value("event.arrangementLevels")) continue;
    const Value& tracks = at(at(e, "params"), "tracks");
    const Value* a = tracks.find(keys[0]);
    const Value* b = tracks.find(keys[1]);
    ASSERT_TRUE(a && b) << text_of(e);
    EXPECT_LT(at(*b, "peakDb").get_double().value_or(0), -90.0) << text_of(e);
    a_heard = a_heard || at(*a, "peakDb").get_double().value_or(-100) > -20.0;
  }
  EXPECT_TRUE(a_heard);
  c.ok("arrangement.stop");
}

// A layer far louder than the engine's lane stage: the planner clamps it and
// says so, and each cue that plans tells what the planner said, once.
TEST_F(ArrStems, ThePlannersNoticesAreToldOncePerCue) {
  const std::string track = keys[0].substr(keys[0].find('|') + 1);
  for (auto [id, db] : {std::pair{"loud", 50}, std::pair{"louder", 60}}) {
    std::string doc = two_scene_arrangement(id, project, scenes, 1);
    const std::string layers = R"("layers":{})";
    doc.replace(doc.find(layers), layers.size(), fmt::format(R"("layers":{{"{}":{{"gainDb":{}}}}})", track, db));
    c.ok("intent.submit", doc);
  }
  const auto play_and_stop = [&](std::string_view id) {
    ASSERT_EQ(at(c.ok("arrangement.play", fmt::format(R"({{"arrangementId":"{}"}})", id)), "playing"), Value(true));
    c.ok("arrangement.stop");
  };
  play_and_stop("arr");
  play_and_stop("loud");
  // Nothing changed: the cue keeps its plan and says nothing again.
  play_and_stop("loud");
  play_and_stop("louder");
  const auto clamped = [&](std::string_view id, std::string_view db) {
    const std::string notice =
        fmt::format("{}: lane gain {} dB exceeds the engine's +48 dB lane stage \u2014 clamped", keys[0], db);
    return text_of(Value(qor_json::Object{{"arrangementId", Value(id)},
                                          {"kind", Value("arrangementPlanNotices")},
                                          {"notices", Value(qor_json::Array{Value(notice)})}}));
  };
  std::vector<std::string> told;
  while (told.size() < 2) {
    const auto n = c.event("projectNotice");
    if (!n) break;
    if (at(*n, "kind") == Value("arrangementPlanNotices")) told.push_back(text_of(*n));
  }
  EXPECT_EQ(told, (std::vector<std::string>{clamped("loud", "50.0"), clamped("louder", "60.0")}));
}

TEST_F(ArrStems, APlayWaitingForItsStemsIsHeldThenAnsweredPendingAfterTwentySeconds) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_STORE_HOLD_FILE and QOR_LAB_ARR_CLOCK_FILE");
  hold_store();
  const std::uint64_t first = c.post("arrangement.play", *qor_json::parse(R"({"arrangementId":"arr"})"));
  // The second play finds the first one held.
  EXPECT_EQ(error_text(c.call_text("arrangement.play", R"({"arrangementId":"arr"})")),
            stems_typed("ENGINE_BUSY", "Engine busy: a play is waiting for its stems; retry", true));
  const Value state = c.ok("arrangement.getState");
  EXPECT_EQ(at(state, "stemsLoading"), Value(true));
  EXPECT_EQ(at(state, "playing"), Value(false));
  EXPECT_TRUE(c.answers.empty());
  clock.set(20s);
  EXPECT_EQ(error_text(c.answer(first)),
            stems_typed("SAMPLES_PENDING", "The arrangement's stems are still loading; retry", true));
  EXPECT_EQ(at(c.ok("arrangement.getState"), "playing"), Value(false));

  // Once the files are resident the plan is installed again and a play plays at once.
  release_store();
  ASSERT_TRUE(eventually([&] { return at(c.ok("arrangement.getState"), "stemsLoading") == Value(false); }, 20s));
  EXPECT_EQ(at(c.ok("arrangement.play", "{}"), "playing"), Value(true));
}

TEST_F(ArrStems, AHeldPlayIsCancelledByWhatTakesItsPlaceAway) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_STORE_HOLD_FILE");
  insert("other", 1);
  // Each row: what is asked while a play of "arr" is held, and the reason it is cancelled for.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"arrangement.stop", "{}", "arrangement.stop"},
      {"arrangement.setRenderLock", R"({"held":true})", "a render lock was acquired"},
      {"arrangement.setLoopRange", R"({"arrangementId":"other","clear":true})", "another arrangement was cued"},
      {"transport.play", "{}", "transport.play"},
      {"intent.submit", R"({"command":"arrangement.remove","params":{"arrangementId":"arr"}})",
       "the arrangement was deleted"},
  };
  hold_store();
  for (const auto& [method, params, reason] : rows) {
    const std::uint64_t held = c.post("arrangement.play", *qor_json::parse(R"({"arrangementId":"arr"})"));
    ASSERT_TRUE(at(c.ok("arrangement.getState"), "stemsLoading") == Value(true)) << method;
    (void)c.call_text(method, params);
    EXPECT_EQ(error_text(c.answer(held)),
              stems_typed("PLAY_CANCELLED", fmt::format("The arrangement's play was cancelled: {}; retry", reason),
                          true))
        << method;
    if (method == "arrangement.setRenderLock") c.ok("arrangement.setRenderLock", R"({"held":false})");
  }
  // A play held when the song closes is cancelled with the document.
  insert("arr", 1);
  const std::uint64_t held = c.post("arrangement.play", *qor_json::parse(R"({"arrangementId":"arr"})"));
  ASSERT_TRUE(at(c.ok("arrangement.getState"), "stemsLoading") == Value(true));
  c.ok("project.close");
  EXPECT_EQ(error_text(c.answer(held)),
            stems_typed("PLAY_CANCELLED", "The arrangement's play was cancelled: the document was replaced; retry",
                        true));
}

}  // namespace arr_stems_test
