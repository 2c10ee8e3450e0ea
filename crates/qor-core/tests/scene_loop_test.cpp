// Scene loop ranges over the wire: the transport loops inside the active
// deck-A scene's window on the dummy device, bad ranges are refused, edits
// re-fit the ranges, and they stay with their package for the engine's run.
// Beside them, the performance metrics read.
#include <thread>

#include "control_fixture.hpp"

namespace scene_loop_test {

using namespace control_fixture;
using namespace std::chrono_literals;

std::string code_of(const Value& env) {
  return std::string(at(at(at(env, "error"), "data"), "errorCode").get_string().value_or(""));
}
class SceneLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    pkg = core.dir.path / "loops.qorproject";
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Loops"}})", pkg.string()));
    // 240 bpm in 4/4: a bar is one second, 48,000 frames.
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":240}})");
    scene = make_scene("loop-a", "A");
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
  }

  std::string make_scene(std::string_view deck, std::string_view name) {
    return std::string(c.ok("scene.create", fmt::format(R"({{"name":"{}","deckId":"{}"}})", name, deck))
                           .get_string()
                           .value_or(""));
  }
  Value set(std::string_view params) { return c.call_text("scene.setLoopRange", params); }
  Value set_bars(const std::string& id, int start, int end) {
    return set(fmt::format(R"({{"sceneId":"{}","startBar":{},"endBar":{}}})", id, start, end));
  }
  void set_length(const std::string& id, int bars) {
    c.ok("intent.submit", fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":{}}}}})", id, bars));
  }
  std::string ranges() { return text_of(c.ok("scene.getLoopRanges")); }
  Value clock0() { return item(at(at(c.ok("project.snapshot"), "schedule"), "clocks"), 0); }
  std::uint64_t pos() { return at(clock0(), "pos").get_u64().value_or(0); }
  /// Whether the transport clock's window is [start, end) and its playhead has
  /// stayed inside it for a second and a half (more than one pass).
  bool loops_inside(std::uint64_t start, std::uint64_t end) {
    if (!eventually(
            [&] {
              const Value c0 = clock0();
              const auto p = at(c0, "pos").get_u64().value_or(0);
              return at(c0, "loopStart") == Value(start) && at(c0, "loopFrames") == Value(end) && p >= start && p < end;
            },
            8s))
      return false;
    // A second and a half of the device's own time, however slowly the machine runs it.
    const auto frame = [&] { return at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0); };
    const std::uint64_t until = frame() + 72000;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::uint64_t low = end, high = 0;
    while (frame() < until && std::chrono::steady_clock::now() < limit) {
      const auto p = pos();
      low = std::min(low, p);
      high = std::max(high, p);
      std::this_thread::sleep_for(15ms);
    }
    EXPECT_GE(frame(), until) << "the device stopped";
    EXPECT_GE(low, start);
    EXPECT_LT(high, end);
    // It moved across the window, not stood still.
    EXPECT_GT(high - low, (end - start) / 2) << low << ".." << high;
    return low >= start && high < end;
  }

  Core core;
  Client c{core.port()};
  fs::path pkg;
  std::string scene;
};

TEST_F(SceneLoops, TheTransportLoopsInsideTheActiveSceneWindowAndFollowsItsChanges) {
  EXPECT_EQ(text_of(c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":2}})", scene))),
            fmt::format(R"({{"endBar":2,"sceneBars":4,"sceneId":"{}","startBar":1,"success":true}})", scene));
  auto changed = c.event("sceneLoopRangeChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(text_of(*changed), fmt::format(R"({{"endBar":2,"sceneId":"{}","startBar":1}})", scene));
  EXPECT_EQ(ranges(), fmt::format(R"({{"ranges":{{"{}":{{"endBar":2,"startBar":1}}}}}})", scene));

  // The start snaps from frame 0 into the window and the playhead wraps inside it.
  EXPECT_TRUE(
      eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }, 8s));
  c.ok("transport.play");
  EXPECT_TRUE(loops_inside(48000, 96000));

  // A new window while playing: the playhead is moved into it once the plan is in force.
  set_bars(scene, 2, 3);
  EXPECT_TRUE(loops_inside(96000, 144000));

  // Cleared: the whole scene loops again.
  c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","clear":true}})", scene));
  EXPECT_TRUE(eventually(
      [&] {
        return at(clock0(), "loopStart") == Value(std::uint64_t{0}) &&
               at(clock0(), "loopFrames") == Value(std::uint64_t{192000});
      },
      8s));
  c.ok("transport.stop");

  // Stopped near the window's end, a start begins at the window's start.
  set_bars(scene, 1, 3);
  EXPECT_TRUE(eventually([&] { return at(clock0(), "loopStart") == Value(std::uint64_t{48000}); }, 8s));
  // The realtime side has taken the new window once it runs the plan published last.
  ASSERT_TRUE(eventually(
      [&] {
        const Value s = at(c.ok("project.snapshot"), "schedule");
        return at(s, "running").get_u64() && at(s, "running") == at(s, "published");
      },
      8s))
      << text_of(at(c.ok("project.snapshot"), "schedule"));
  c.ok("transport.setPosition", R"({"seconds":2.95})");
  ASSERT_TRUE(eventually([&] { return pos() == 141600; }, 8s)) << pos();
  c.ok("transport.play");
  std::uint64_t first = 141600;
  EXPECT_TRUE(eventually([&] { return (first = pos()) != 141600; }, 3s));
  EXPECT_GE(first, 48000u);
  EXPECT_LT(first, 96000u) << "the start did not snap to the window's start";
  c.ok("transport.stop");
}

TEST_F(SceneLoops, ARangeOnAnotherSceneIsStoredWithoutTouchingTheTransport) {
  const std::string other = make_scene("loop-a", "B");
  c.events.clear();
  EXPECT_EQ(at(c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":0,"endBar":1}})", other)),
               "startBar"),
            Value(std::uint64_t{0}));
  EXPECT_TRUE(c.event("sceneLoopRangeChanged"));
  EXPECT_EQ(at(clock0(), "loopFrames"), Value(std::uint64_t{192000}));
  // Activating it brings its window to the transport clock.
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", other));
  EXPECT_TRUE(eventually([&] { return at(clock0(), "loopFrames") == Value(std::uint64_t{48000}); }, 8s));
}

TEST_F(SceneLoops, BadRangesAreRefusedAndChangeNothing) {
  const std::string id = scene;
  struct Case {
    std::string params, code, message;
  };
  const std::vector<Case> cases = {
      {"{}", "INTERNAL_ERROR", "sceneId is required"},
      {R"({"sceneId":""})", "INTERNAL_ERROR", "sceneId is required"},
      {R"({"sceneId":"nope","startBar":0,"endBar":1})", "SCENE_NOT_FOUND", "No scene 'nope'"},
      {fmt::format(R"({{"sceneId":"{}","startBar":3,"endBar":3}})", id), "INVALID_LOOP_RANGE",
       "loop range must span at least one bar (got [3, 3))"},
      {fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":5}})", id), "INVALID_LOOP_RANGE",
       "loop range [1, 5) is outside the scene's 0..4 bars"},
      {fmt::format(R"({{"sceneId":"{}","startBar":-1,"endBar":2}})", id), "INVALID_LOOP_RANGE",
       "loop range [-1, 2) is outside the scene's 0..4 bars"},
      {fmt::format(R"({{"sceneId":"{}","startBar":2.5,"endBar":3}})", id), "INVALID_PARAMS",
       "Invalid params: startBar must be an integer (got 2.5)"},
      {fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":"3"}})", id), "INVALID_PARAMS",
       R"(Invalid params: endBar must be an integer (got "3"))"},
      {fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":18446744073709551615}})", id), "INVALID_PARAMS",
       "Invalid params: endBar must be an integer (got 18446744073709551615)"},
      {fmt::format(R"({{"sceneId":"{}","startBar":1}})", id), "INVALID_PARAMS",
       "Invalid params: Pass integer startBar AND endBar, or clear=true to remove the loop range"},
      {fmt::format(R"({{"sceneId":"{}","clear":"yes"}})", id), "INVALID_PARAMS",
       "Invalid params: [json.exception.type_error.302] type must be boolean, but is string"},
  };
  for (const auto& k : cases) {
    const Value env = set(k.params);
    EXPECT_EQ(code_of(env), k.code) << k.params << " -> " << text_of(env);
    EXPECT_EQ(message_of(env), k.message) << k.params;
  }
  const Value wide = set(fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":5}})", id));
  EXPECT_EQ(text_of(at(at(at(wide, "error"), "data"), "details")),
            fmt::format(R"({{"endBar":5,"sceneBars":4,"sceneId":"{}","startBar":1}})", id));
  EXPECT_EQ(ranges(), R"({"ranges":{}})");
  EXPECT_FALSE(c.event("sceneLoopRangeChanged", 100ms));

  // A whole float is a bar; a window over the whole scene is no range at all,
  // and clearing does not read the bars.
  EXPECT_EQ(at(c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":2.0,"endBar":3}})", id)),
               "startBar"),
            Value(std::uint64_t{2}));
  ASSERT_TRUE(c.event("sceneLoopRangeChanged"));
  const Value whole = c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":0,"endBar":4}})", id));
  EXPECT_EQ(text_of(whole), fmt::format(R"({{"endBar":null,"sceneBars":4,"sceneId":"{}","startBar":null,"success":true}})", id));
  auto gone = c.event("sceneLoopRangeChanged");
  ASSERT_TRUE(gone);
  EXPECT_EQ(at(*gone, "startBar"), Value());
  c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","clear":true,"startBar":"x"}})", id));
  EXPECT_FALSE(c.event("sceneLoopRangeChanged", 100ms)) << "nothing was stored, so nothing changed";

  // No project: refused, and nothing to list.
  c.ok("project.close");
  EXPECT_EQ(code_of(set(fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":2}})", id))), "NO_PROJECT");
  EXPECT_EQ(ranges(), R"({"ranges":{}})");
}

TEST_F(SceneLoops, EditsRefitTheRanges) {
  set_length(scene, 16);
  set_bars(scene, 4, 12);
  ASSERT_TRUE(c.event("sceneLoopRangeChanged"));
  const auto refit = [&](int bars) {
    set_length(scene, bars);
    auto ev = c.event("sceneLoopRangeChanged", 500ms);
    return ev ? text_of(*ev) : std::string("none");
  };
  EXPECT_EQ(refit(8), fmt::format(R"({{"endBar":8,"sceneId":"{}","startBar":4}})", scene));
  EXPECT_EQ(refit(4), fmt::format(R"({{"endBar":4,"sceneId":"{}","startBar":3}})", scene));
  // Lengthening keeps the range as it is.
  EXPECT_EQ(refit(16), "none");
  EXPECT_EQ(ranges(), fmt::format(R"({{"ranges":{{"{}":{{"endBar":4,"startBar":3}}}}}})", scene));
  // The transport clock follows the re-fitted window: bars 3 to 4 of 16.
  EXPECT_TRUE(eventually(
      [&] {
        return at(clock0(), "loopStart") == Value(std::uint64_t{144000}) &&
               at(clock0(), "loopFrames") == Value(std::uint64_t{192000});
      },
      8s));

  // A range that a shorter scene makes whole goes.
  const std::string other = make_scene("loop-b", "B");
  set_length(other, 16);
  set_bars(other, 0, 12);
  ASSERT_TRUE(c.event("sceneLoopRangeChanged"));
  set_length(other, 8);
  auto whole = c.event("sceneLoopRangeChanged");
  ASSERT_TRUE(whole);
  EXPECT_EQ(text_of(*whole), fmt::format(R"({{"endBar":null,"sceneId":"{}","startBar":null}})", other));

  // Deleting the scene removes its range.
  c.ok("scene.delete", fmt::format(R"({{"sceneId":"{}"}})", scene));
  auto deleted = c.event("sceneLoopRangeChanged");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(text_of(*deleted), fmt::format(R"({{"endBar":null,"sceneId":"{}","startBar":null}})", scene));
  EXPECT_EQ(ranges(), R"({"ranges":{}})");
}

TEST_F(SceneLoops, RangesStayWithTheirPackageForTheRun) {
  set_bars(scene, 1, 3);
  const std::string mine = fmt::format(R"({{"ranges":{{"{}":{{"endBar":3,"startBar":1}}}}}})", scene);
  // Closed and opened again (by another spelling of its path), the package finds its range.
  c.ok("project.close");
  const fs::path again = pkg.parent_path() / "." / pkg.filename();
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", again.string()));
  EXPECT_EQ(ranges(), mine);
  EXPECT_TRUE(eventually([&] { return at(clock0(), "loopStart") == Value(std::uint64_t{48000}); }, 8s));

  // A save as leaves the range under both packages.
  const fs::path copy = core.dir.path / "copy.qorproject";
  c.ok("project.saveAs", fmt::format(R"({{"path":"{}"}})", copy.string()));
  EXPECT_EQ(ranges(), mine);
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", pkg.string()));
  EXPECT_EQ(ranges(), mine);

  // An unsaved song's ranges move into its package at its first save, and a
  // new song starts with none.
  c.ok("project.new", R"({"name":"Draft"})");
  EXPECT_EQ(ranges(), R"({"ranges":{}})");
  const std::string draft = make_scene("loop-a", "D");
  set_bars(draft, 2, 4);
  const fs::path saved = core.dir.path / "draft.qorproject";
  EXPECT_EQ(at(c.ok("project.save", fmt::format(R"({{"path":"{}"}})", saved.string())), "success"), Value(true));
  const std::string drafted = fmt::format(R"({{"ranges":{{"{}":{{"endBar":4,"startBar":2}}}}}})", draft);
  EXPECT_EQ(ranges(), drafted);
  c.ok("project.new", R"({"name":"Other"})");
  EXPECT_EQ(ranges(), R"({"ranges":{}})");
  c.ok("project.open", fmt::format(R"({{"path":"{}"}})", saved.string()));
  EXPECT_EQ(ranges(), drafted);
  // Nothing of it is written into the package.
  EXPECT_EQ(slurp(saved / "project.json").find("startBar"), std::string::npos);
}

// ------------------------------------------------------------ metrics ----

constexpr std::string_view kMetricKeys[] = {
    "activeOutputChannels", "audioCpuPercent", "audioHeadBytes", "audioHeadGrantedBytes", "bridgeChainsSplit",
    "bridgeHandoverFrames", "bridgeHandoverLate", "bridgeHandovers", "bufferSizeSamples", "childUnwiredBytes",
    "childWiredBytes", "commandQueueUtilization", "coreWiredBytes", "decksPlaying", "graphLatencySamples",
    "handoverRekeyMissed", "handoverStuck", "outputLatencySamples", "outputOwner", "ringPoolHits", "ringPoolMisses",
    "ringPoolRings", "ringPoolShort", "rtArenaLiveBytes", "rtArenaOrphaned", "rtArenaUnwiredBytes",
    "rtArenaWiredBytes", "sampleRate", "sceneCount", "scratchUnwired", "tablesUnwired", "trackCount",
    "uptimeSeconds", "xrunCount", "xrunsSinceLastQuery"};

std::uint64_t u(const Value& m, std::string_view key) { return at(m, key).get_u64().value_or(~0ull); }

TEST(PerformanceMetrics, AnswerTheirShapeIdleAndWhilePlaying) {
  Core core;
  ASSERT_TRUE(core.started);
  Client c(core.port());
  c.ok("project.close");
  const Value idle = c.ok("engine.getPerformanceMetrics");
  const auto* members = idle.get_object();
  ASSERT_NE(members, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *members) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kMetricKeys), std::end(kMetricKeys)));
  for (const auto& [k, v] : *members)
    EXPECT_TRUE(k == "outputOwner" ? v.is_string() : v.is_number()) << k;
  EXPECT_EQ(at(idle, "outputOwner"), Value("composition"));
  EXPECT_EQ(u(idle, "sceneCount"), 0u);
  EXPECT_EQ(u(idle, "trackCount"), 0u);
  EXPECT_EQ(u(idle, "decksPlaying"), 0u);
  EXPECT_EQ(at(idle, "commandQueueUtilization").get_double(), 0.0);
  // The dummy device at its default 512-frame block, and no monitor chain.
  EXPECT_EQ(u(idle, "bufferSizeSamples"), 512u);
  EXPECT_EQ(u(idle, "outputLatencySamples"), 512u);
  EXPECT_EQ(u(idle, "activeOutputChannels"), 2u);
  EXPECT_EQ(at(idle, "sampleRate").get_double(), 48000.0);

  // Two decks with 3 and 2 scenes of 2 tracks each.
  c.ok("project.new", R"({"name":"Counted"})");
  std::string first;
  for (const auto& [deck, n] : {std::pair{"loop-a", 3}, std::pair{"loop-b", 2}})
    for (int i = 0; i < n; ++i) {
      const std::string s(
          c.ok("scene.create", fmt::format(R"({{"name":"S{}{}","deckId":"{}"}})", deck, i, deck)).get_string().value_or(""));
      if (first.empty()) first = s;
      for (int t = 0; t < 2; ++t) c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T{}"}})", s, t));
    }
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", first));
  c.ok("transport.play");
  // A third of a second of the device's own time.
  const std::uint64_t from = at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0);
  ASSERT_TRUE(eventually(
      [&] { return at(at(c.ok("project.snapshot"), "schedule"), "frame").get_u64().value_or(0) >= from + 16000; },
      20s));
  const Value a = c.ok("engine.getPerformanceMetrics");
  const Value b = c.ok("engine.getPerformanceMetrics");
  EXPECT_EQ(u(a, "sceneCount"), 5u);
  EXPECT_EQ(u(a, "trackCount"), 10u);
  EXPECT_EQ(u(a, "decksPlaying"), 1u);
  const double cpu = at(a, "audioCpuPercent").get_double().value_or(-1);
  EXPECT_GE(cpu, 0.0);
  EXPECT_LT(cpu, 1000.0);
  EXPECT_GT(at(b, "uptimeSeconds").get_double().value_or(0), at(idle, "uptimeSeconds").get_double().value_or(0));
  // The second read counts only what came after the first.
  EXPECT_GE(u(b, "xrunCount"), u(a, "xrunCount"));
  EXPECT_EQ(u(b, "xrunsSinceLastQuery"), u(b, "xrunCount") - u(a, "xrunCount"));
  c.ok("transport.stop");
}

}  // namespace scene_loop_test
