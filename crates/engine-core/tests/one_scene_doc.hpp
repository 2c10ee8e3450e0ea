// The playback owner's smallest song: deck A playing one scene with one
// empty track, deck B empty.
#pragma once

#include <memory>

#include "qor_engine_core/play.hpp"

namespace play_docs {

inline qor_engine_core::play::Doc one_scene_doc(double tempo = 120) {
  namespace mt = qor_model::types;
  auto t = std::make_shared<mt::Track>();
  t->id = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000d1");
  auto s = std::make_shared<mt::Scene>();
  s->id = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000e1");
  s->length_bars = 4;
  s->tracks.push_back(t);
  auto project = std::make_shared<mt::Project>();
  project->tempo = tempo;
  auto a = std::make_shared<mt::Deck>();
  a->scenes = {s};
  project->decks[0] = a;
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  project->decks[1] = b;
  qor_engine_core::play::Doc d;
  d.project = project;
  d.session.decks[0].active_scene = s->id;
  return d;
}

}  // namespace play_docs
