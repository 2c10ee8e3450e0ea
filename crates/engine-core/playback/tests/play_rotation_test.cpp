// The playback owner's side of the alternate-group rotation: what the
// recompile hands the graph and the rotation, and the live pin.
#include <gtest/gtest.h>

#include "one_scene_doc.hpp"
#include "qor_compile/ids.hpp"
#include "qor_engine_core/playback/play.hpp"

namespace rotation_play_cases {

namespace play = qor_engine_core::play;
namespace mt = qor_model::types;
namespace gd = qor_graph::desc;

/// The one-scene song with a second track, the two forming group "g".
play::Doc grouped_doc(double tempo) {
  play::Doc d = play_docs::one_scene_doc(tempo);
  auto project = std::make_shared<mt::Project>(*d.project);
  auto deck = std::make_shared<mt::Deck>(*project->decks[0]);
  auto scene = std::make_shared<mt::Scene>(*deck->scenes[0]);
  auto first = std::make_shared<mt::Track>(*scene->tracks[0]);
  first->alt_group = mt::AltGroup{"g", 0};
  auto second = std::make_shared<mt::Track>(*first);
  second->id = qor_model::uuid::Uuid(0x7acc000000004000ull, 2);
  second->alt_group = mt::AltGroup{"g", 1};
  scene->tracks = {first, second};
  deck->scenes = {scene};
  project->decks[0] = deck;
  d.project = project;
  return d;
}

std::vector<double> params_of(const play::Play& p, const qor_model::uuid::Uuid& id, gd::Role role) {
  const auto* n = p.graph().model().node(qor_compile::gid(id), role);
  return n ? n->params : std::vector<double>{};
}

TEST(PlayRotation, TheRecompileGatesTheGroupOpensTheGatesOfHeardTracksAndThePinHoldsTheRotor) {
  auto started = play::Play::start(play::AudioConfig{}, {});
  ASSERT_TRUE(started) << started.error();
  play::Play& p = **started;
  const play::Doc doc = grouped_doc(120);
  const auto& scene = doc.project->decks[0]->scenes[0];
  ASSERT_EQ(p.recompile(doc), play::Outcome::Published);
  const auto plan = p.rotation().planned();
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->rotors.size(), 1u);
  ASSERT_FALSE(p.rotation().history().empty());
  EXPECT_EQ(p.rotation().history().back().second, plan) << "the publication carries the plan";
  // New tracks' gates start closed; the rotor node sits on the scene's id
  // with its counter in the low byte of the high half.
  for (const auto& t : scene->tracks) EXPECT_EQ(params_of(p, t->id, qor_compile::role::kGate), std::vector<double>{0.0});
  const qor_model::uuid::Uuid rotor_id(scene->id.hi() ^ plan->rotors[0].slot, scene->id.lo());
  const auto rotor = params_of(p, rotor_id, qor_compile::role::kRotor);
  ASSERT_EQ(rotor.size(), 5u);
  EXPECT_EQ(rotor[3], 0.0);
  EXPECT_EQ(rotor[4], 1.0) << "a fresh rotor";

  // Another compile of the same tracks: they are heard already, so their gates start open.
  ASSERT_LT(p.recompile(grouped_doc(121)), play::Outcome::Deferred);
  for (const auto& t : scene->tracks) EXPECT_EQ(params_of(p, t->id, qor_compile::role::kGate), std::vector<double>{1.0});
  EXPECT_EQ(p.rotation().planned()->rotors[0].count_b, plan->rotors[0].count_b);

  p.alt_set_pinned(scene->id, "g", true);
  EXPECT_TRUE(p.rotation().pinned(scene->id, "g"));
  EXPECT_EQ(params_of(p, rotor_id, qor_compile::role::kRotor)[3], 1.0);
  p.alt_set_pinned(scene->id, "g", false);
  EXPECT_EQ(params_of(p, rotor_id, qor_compile::role::kRotor)[3], 0.0);
  EXPECT_FALSE(p.rotor_held(scene->id));
}

}  // namespace rotation_play_cases
