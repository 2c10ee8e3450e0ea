// A song as it starts: its two decks and nothing else, under an id and a
// name. A new project starts so, and a song whose project.json is lost is
// rebuilt from one by replaying its journal.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "qor_model/document/types.hpp"

namespace qor_model::types {

inline ProjectPtr fresh_project(std::string name, uuid::Uuid id) {
  auto p = std::make_shared<Project>();
  p->id = id;
  p->name = std::move(name);
  auto a = std::make_shared<Deck>();
  a->id = DeckId{DeckId::LoopA};
  auto b = std::make_shared<Deck>();
  b->id = DeckId{DeckId::LoopB};
  p->decks = {a, b};
  return p;
}

}  // namespace qor_model::types
