// The playback desk's requests served on a bare session and desk, with no
// control record behind them: what they need from above reaches them
// through the session's hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "one_scene_doc.hpp"
#include "qor_engine_core/playback/methods.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/server.hpp"

namespace {

namespace ctl = qor_engine_core::control;
namespace pb = qor_engine_core::playback;
using qor_json::Value;
using qor_model::uuid::Uuid;

const Uuid kActive = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kOther = *Uuid::parse("00000000-0000-4000-8000-0000000000a2");

/// A session holding a 4-bar deck-A song of two scenes, the first active,
/// whose recompile hook counts its calls; the desk has no playback owner.
struct Rig {
  std::shared_ptr<qor_wire::server::Channel> channel = std::make_shared<qor_wire::server::Channel>(16);
  qor_wire::server::Hub hub;
  qor_telemetry::ballistics::ControlLatency latency;
  qor_wire::service::Cx cx{hub, latency, nullptr};
  ctl::Session s{qor_wire::service::Waker(channel)};
  pb::PlayDesk d;
  int recompiles = 0;

  Rig() {
    s.edit.recompile = [this] { ++recompiles; };
    auto project =
        play_docs::one_track_project(kActive, *Uuid::parse("00000000-0000-4000-8000-0000000000d1"), {}, false, 4);
    auto other = std::make_shared<qor_model::types::Scene>(*project->decks[0]->scenes[0]);
    other->id = kOther;
    other->tracks.clear();
    auto deck = std::make_shared<qor_model::types::Deck>(*project->decks[0]);
    deck->scenes.push_back(other);
    project->decks[0] = deck;
    s.proj = ctl::fresh(project);
    s.proj->session.decks[0].active_scene = kActive;
  }

  ctl::Result call(std::string_view method, const std::string& params) {
    const auto row =
        std::find_if(std::begin(pb::kMethods), std::end(pb::kMethods), [&](const auto& r) { return r.name == method; });
    EXPECT_NE(row, std::end(pb::kMethods)) << method;
    const Value p = *qor_json::parse(params);
    std::optional<qor_wire::service::Reply> reply;
    qor_engine_core::request::Context rq;
    ctl::Call c{method, p, reply, rq};
    return row->handler(s, d, cx, c);
  }
};

TEST(PlayDeskRequests, AChangedWindowOfDeckAsActiveSceneRecompilesThroughTheSessionAndOwesTheSnap) {
  Rig rig;
  struct Step {
    const char* what;
    Uuid scene;
    const char* range;
    bool recompiles;
    /// Only a window in force is snapped into; without an owner the snap
    /// stays owed for the tick to take.
    bool snap;
  };
  const Step steps[] = {
      {"another scene's range", kOther, R"("startBar": 1, "endBar": 2)", false, false},
      {"the active scene's range", kActive, R"("startBar": 1, "endBar": 3)", true, true},
      {"the same range again", kActive, R"("startBar": 1, "endBar": 3)", false, false},
      {"the whole scene, which is no range", kActive, R"("startBar": 0, "endBar": 4)", true, false},
      {"a clear of no range", kActive, R"("clear": true)", false, false},
      {"a range again", kActive, R"("startBar": 2, "endBar": 4)", true, true},
      {"its clear", kActive, R"("clear": true)", true, false},
  };
  for (const auto& step : steps) {
    const int before = rig.recompiles;
    rig.d.snap_pending = false;
    const auto r =
        rig.call("scene.setLoopRange", "{\"sceneId\": \"" + step.scene.str() + "\", " + std::string(step.range) + "}");
    ASSERT_TRUE(r.has_value()) << step.what << ": " << r.error().message;
    EXPECT_EQ(rig.recompiles - before, step.recompiles ? 1 : 0) << step.what;
    EXPECT_EQ(rig.d.snap_pending, step.snap) << step.what;
  }
  const auto ranges = rig.call("scene.getLoopRanges", "{}");
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(qor_json::compact(*ranges), "{\"ranges\":{\"" + kOther.str() + "\":{\"endBar\":2,\"startBar\":1}}}");
}

}  // namespace
