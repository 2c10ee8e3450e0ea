// The smallest songs: deck A with one scene of one track, deck B empty.
#pragma once

#include <memory>

#include "qor_engine_core/playback/play.hpp"

namespace play_docs {

/// Deck A with one scene `scene` of `bars` bars holding one track `track`
/// with `chain` (left out of play when `dormant`), deck B empty.
inline std::shared_ptr<qor_model::types::Project> one_track_project(qor_model::uuid::Uuid scene,
                                                                    qor_model::uuid::Uuid track,
                                                                    qor_model::types::Chain chain = {},
                                                                    bool dormant = false, std::uint16_t bars = 1) {
  namespace mt = qor_model::types;
  auto t = std::make_shared<mt::Track>();
  t->id = track;
  t->chain = std::move(chain);
  t->dormant = dormant;
  auto s = std::make_shared<mt::Scene>();
  s->id = scene;
  s->length_bars = bars;
  s->tracks.push_back(t);
  auto project = std::make_shared<mt::Project>();
  auto a = std::make_shared<mt::Deck>();
  a->scenes = {s};
  project->decks[0] = a;
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  project->decks[1] = b;
  return project;
}

inline qor_engine_core::play::Doc one_scene_doc(double tempo = 120) {
  const auto scene = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000e1");
  qor_engine_core::play::Doc d;
  auto project =
      one_track_project(scene, *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000d1"), {}, false, 4);
  project->tempo = tempo;
  d.project = project;
  d.session.decks[0].active_scene = scene;
  return d;
}

}  // namespace play_docs
