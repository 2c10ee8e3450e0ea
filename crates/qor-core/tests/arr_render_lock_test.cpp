// The render lock and the render job requests: held and released by kind,
// announced, refusing arrangement play while held and leaving ownership with
// the composition; cancel and status of jobs the engine does not know; the
// level stream of a cued arrangement.
#include "control_fixture.hpp"

namespace arr_render_lock_test {

using namespace control_fixture;
using namespace std::chrono_literals;

// As with any text put in unescaped, the message must hold no double quote; the single quotes
// around a job id are fine.
std::string lock_typed(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"code":-32603,"data":{{"errorCode":"{}"}},"message":"{}"}})", code, message);
}

// Each test starts with one four-bar arrangement, "a1", inserted but not cued, and with no lock
// held.
class ArrRenderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.started);
    c.ok("project.new", fmt::format(R"({{"path":"{}","name":"Song"}})", (core.dir.path / "song.qorproject").string()));
    project = std::string(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ASSERT_FALSE(scene.empty());
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"arrangement.insert","params":{{"arrangementId":"a1","doc":{{"schema":"qor-arrangement/1",)"
            R"("id":"a1","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
            R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":4,"newLayers":"off","layers":{{}}}}}}}}}}}})",
            project, scene));
    c.take_names();
  }

  std::string lock(std::string_view params) { return text_of(c.ok("arrangement.setRenderLock", params)); }
  std::string lock_event() {
    auto ev = c.event("arrangementStateChanged", 2s);
    return ev ? text_of(*ev) : "<none>";
  }

  // Declared before the client, which needs its port when it is built and is destroyed first.
  Core core;
  Client c{core.port()};
  std::string project, scene;
};

TEST_F(ArrRenderLock, HoldersByKind) {
  EXPECT_EQ(lock(R"({"held":true,"kind":"export"})"),
            R"({"held":true,"holders":1,"kinds":["export"],"stoppedPlayback":false})");
  EXPECT_EQ(lock_event(), R"({"holders":1,"kind":"export","property":"renderLock","value":true})");
  lock(R"({"held":true,"kind":"export"})");
  // A request without a kind is counted as "unspecified". Holders counts each hold while kinds
  // lists each kind once: two exports and one unspecified make 3 holders of 2 kinds.
  EXPECT_EQ(lock(R"({"held":true})"),
            R"({"held":true,"holders":3,"kinds":["export","unspecified"],"stoppedPlayback":false})");
  EXPECT_EQ(text_of(at(c.ok("arrangement.getState"), "renderLock")),
            R"({"held":true,"holders":3,"kinds":["export","unspecified"]})");
  // Drops the announcements of the last two holds, so the next lock_event reads that of the
  // release.
  c.take_names();

  // A kind that holds nothing releases the first kind held; the event names the request's kind.
  EXPECT_EQ(lock(R"({"held":false,"kind":"other"})"),
            R"({"held":true,"holders":2,"kinds":["export","unspecified"],"stoppedPlayback":false})");
  EXPECT_EQ(lock_event(), R"({"holders":2,"kind":"other","property":"renderLock","value":true})");
  lock(R"({"held":false,"kind":"unspecified"})");
  EXPECT_EQ(lock(R"({"held":false,"kind":"export"})"),
            R"({"held":false,"holders":0,"kinds":[],"stoppedPlayback":false})");
  c.take_names();
  // Nothing held: nothing released, still announced.
  EXPECT_EQ(lock(R"({"held":false})"), R"({"held":false,"holders":0,"kinds":[],"stoppedPlayback":false})");
  EXPECT_EQ(lock_event(), R"({"holders":0,"kind":"unspecified","property":"renderLock","value":false})");
}

TEST_F(ArrRenderLock, RefusalsLeaveTheStateAsItWas) {
  struct Row {
    const char* method;
    const char* params;
    std::string error;
  };
  const std::string held = lock_typed("INVALID_PARAMS", "held (boolean) is required");
  const std::string job = lock_typed("INVALID_PARAMS", "jobId is required");
  // A missing kind is accepted, but a null one is refused as a type error, with code -32602 and so
  // written out in full. An empty job id counts as missing, while a well-formed one that no render
  // was given is not found.
  const Row rows[] = {
      {"arrangement.setRenderLock", R"({"held":"yes"})", held},
      {"arrangement.setRenderLock", R"({"kind":"export"})", held},
      {"arrangement.setRenderLock", R"({"held":true,"kind":null})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be string, but is null"})"},
      {"arrangement.setRenderLock", R"({"held":true,"kind":7})",
       R"({"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: [json.exception.type_error.302] type must be string, but is number"})"},
      {"arrangement.renderCancel", R"({"jobId":""})", job},
      {"arrangement.renderCancel", R"({"jobId":3})", job},
      {"arrangement.renderStatus", "{}", job},
      {"arrangement.renderStatus", R"({"jobId":"x"})", lock_typed("JOB_NOT_FOUND", "No render job 'x'")},
      {"arrangement.renderCancel", R"({"jobId":"arr-render-1"})",
       lock_typed("JOB_NOT_FOUND", "No render job 'arr-render-1'")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params);
    EXPECT_EQ(error_of(c.call_text(r.method, r.params)), r.error);
  }
  // Two of the rows ask for held true with a bad kind, so this shows that the kind is checked
  // before the hold is counted.
  EXPECT_EQ(text_of(at(c.ok("arrangement.getState"), "renderLock")), R"({"held":false,"holders":0,"kinds":[]})");
  EXPECT_FALSE(c.event("arrangementStateChanged", 300ms)) << "a refused lock request tells nothing";
}

TEST_F(ArrRenderLock, AHeldLockStopsAndRefusesPlay) {
  ASSERT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"a1"})"), "playing"), Value(true));
  ASSERT_TRUE(c.event("playbackOwnerChanged"));
  // stoppedPlayback tells whether this very request stopped a play: true here, false for the
  // second hold below, which finds nothing playing.
  EXPECT_EQ(lock(R"({"held":true,"kind":"export"})"),
            R"({"held":true,"holders":1,"kinds":["export"],"stoppedPlayback":true})");
  EXPECT_EQ(at(c.ok("arrangement.getPosition"), "playing"), Value(false));
  EXPECT_EQ(lock(R"({"held":true,"kind":"export"})"),
            R"({"held":true,"holders":2,"kinds":["export"],"stoppedPlayback":false})");
  // Holds are counted, so two need two releases. Neither names a kind, and as "unspecified" holds
  // nothing, each takes one export hold.
  lock(R"({"held":false})");
  lock(R"({"held":false})");

  // Back with the composition, a play refused for the lock leaves it there.
  ASSERT_TRUE(c.ok("transport.play", "{}").is_object());
  ASSERT_TRUE(c.event("playbackOwnerChanged"));
  ASSERT_EQ(at(c.ok("arrangement.getState"), "owner"), Value("composition"));
  lock(R"({"held":true})");
  // Emptied after the lock and before the refused play, so an owner change seen below could only
  // come from that play.
  c.take_names();
  EXPECT_EQ(error_of(c.call_text("arrangement.play", R"({"arrangementId":"a1"})")),
            lock_typed("ARRANGEMENT_RENDER_LOCKED", "A render lock is held; arrangement play is refused"));
  const Value state = c.ok("arrangement.getState");
  EXPECT_EQ(at(state, "owner"), Value("composition"));
  EXPECT_EQ(at(state, "playing"), Value(false));
  EXPECT_FALSE(c.event("playbackOwnerChanged", 300ms));
  // Once the last hold is gone, the same play request is accepted again, so the refusal left
  // nothing behind.
  lock(R"({"held":false})");
  EXPECT_EQ(at(c.ok("arrangement.play", R"({"arrangementId":"a1"})"), "playing"), Value(true));
}

TEST_F(ArrRenderLock, ACuedPlanStreamsItsMeters) {
  // Cued, its plan (no stem rendered: no track, bus or scene) matches the
  // compiled one, so the master is read rather than held at -120 dB.
  c.ok("arrangement.setLoopRange", R"({"arrangementId":"a1","clear":true})");
  c.ok("arrangement.setLevelStreaming", R"({"enabled":true,"intervalMs":16})");
  auto first = c.event("arrangementLevels", 5s);
  ASSERT_TRUE(first);
  // A silent master that is really read gives -100.0 dB, which sets it apart from the held value
  // of -120 dB.
  EXPECT_EQ(
      text_of(*first),
      R"({"buses":{},"master":{"leftDb":-100.0,"rightDb":-100.0},"positionSeconds":0.0,"scenes":{},"tracks":{}})");
  c.ok("arrangement.setLevelStreaming", R"({"enabled":false})");
}

}  // namespace arr_render_lock_test
