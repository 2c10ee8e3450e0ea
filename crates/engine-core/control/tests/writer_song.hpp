// The small song the writer tests and their helper programs edit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qor_model/intent/command.hpp"
#include "qor_model/document/types.hpp"

namespace wtest {

namespace types = qor_model::types;
using qor_model::uuid::Uuid;

inline Uuid id(std::uint64_t kind, std::uint64_t n) { return Uuid((kind << 56) | 0x4000, 0x8000000000000000ULL | n); }
inline constexpr std::uint64_t kScene = 1, kTrack = 3, kClip = 4, kProject = 7;

/// Two scenes on deck A with one track each.
inline types::ProjectPtr song() {
  auto p = std::make_shared<types::Project>();
  p->id = id(kProject, 1);
  p->name = "fixture";
  auto da = std::make_shared<types::Deck>();
  da->id = types::DeckId{types::DeckId::LoopA};
  for (std::uint64_t n = 1; n <= 2; ++n) {
    auto t = std::make_shared<types::Track>();
    t->id = id(kTrack, n);
    t->name = "track " + std::to_string(n);
    auto c = std::make_shared<types::Clip>();
    c->id = id(kClip, n);
    c->notes = std::make_shared<const std::vector<types::Note>>();
    t->clip = c;
    auto s = std::make_shared<types::Scene>();
    s->id = id(kScene, n);
    s->name = "scene " + std::to_string(n);
    s->tracks = {t};
    da->scenes.push_back(s);
  }
  auto db = std::make_shared<types::Deck>();
  db->id = types::DeckId{types::DeckId::LoopB};
  p->decks = {da, db};
  return p;
}

/// The edits the tests make: tempo and pan changes, both undoable.
inline qor_model::command::Command tempo(double bpm) { return qor_model::command::ProjectSetTempo{bpm}; }
inline qor_model::command::Command pan(std::uint64_t track, double v) {
  return qor_model::command::MixSetPan{id(kTrack, track), v};
}

}  // namespace wtest
