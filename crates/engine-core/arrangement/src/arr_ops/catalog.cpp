// The scene catalogue and bus panels of the open project.

#include "qor_engine_core/arrangement/catalog.hpp"

#include <set>

#include <fmt/format.h>

namespace qor_engine_core::arr_ops {

namespace ct = qor_contract::types;
using qor_model::uuid::Uuid;

bool uuid_like(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Uuid::parse(lowered).has_value();
}

std::optional<std::string> owner_word(const qor_model::types::Track& t) {
  const auto* v = t.meta.get("app.owner");
  if (!v || !v->is_string()) return std::nullopt;
  const auto& word = v->as_string();
  if (word.empty() || uuid_like(word)) return std::nullopt;
  return std::string(word);
}

ct::SceneCatalog catalog_of(const qor_model::types::Project& p) {
  ct::SceneCatalog c;
  // The count runs over the scenes of all decks, named or not, so a placeholder shows the scene's
  // place in the project: if the first two scenes have names and the third has none, the third
  // becomes "Scene 3".
  std::size_t count = 0;
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes) {
      ++count;
      const std::string id = s->id.str();
      const bool placeholder = s->name.empty() || uuid_like(s->name) || s->name == id;
      c.scenes.push_back(ct::CatalogScene{id, placeholder ? fmt::format("Scene {}", count) : s->name,
                                          fmt::format("{}/{}", s->meter.num, s->meter.den),
                                          static_cast<double>(s->length_bars)});
      for (const auto& t : s->tracks) {
        ct::CatalogTrack row;
        row.track_id = t->id.str();
        row.scene_id = id;
        const auto owner = owner_word(*t);
        // A missing owner or role is set to the second state of the TriText, not to an empty text,
        // so the two cases stay apart.
        row.owner = owner ? ct::TriText::of(*owner) : ct::TriText::second();
        row.role = t->role ? ct::TriText::of(*t->role) : ct::TriText::second();
        row.name = ct::TriText::of(t->name);
        if (t->alt_group) {
          row.alt_group = ct::TriText::of(t->alt_group->id);
          row.alt_order = {ct::TriNumber::State::Value, static_cast<double>(t->alt_group->order)};
        }
        c.tracks.push_back(std::move(row));
      }
    }
  return c;
}

std::map<Uuid, std::string> bus_panels(const qor_model::types::Scene& s) {
  // A set per bus, so several tracks of one bus with the same owner word count as one word. Tracks
  // without a bus or without an owner word add nothing.
  std::map<Uuid, std::set<std::string>> words;
  for (const auto& t : s.tracks) {
    if (!t->bus_id) continue;
    if (auto w = owner_word(*t)) words[*t->bus_id].insert(std::move(*w));
  }
  // A word that names two buses alone names neither.
  std::map<std::string, std::size_t> single;
  // Counts for each word the buses that have it as their single word. With A {drums}, B {drums}
  // and C {drums, bass}, drums counts 2: A and B fall back to their ids, and so does C, which has
  // two words. C does not add to the count.
  for (const auto& b : s.buses) {
    auto it = words.find(b->id);
    if (it != words.end() && it->second.size() == 1) ++single[*it->second.begin()];
  }
  std::map<Uuid, std::string> out;
  for (const auto& b : s.buses) {
    auto it = words.find(b->id);
    if (it != words.end() && it->second.size() == 1 && single[*it->second.begin()] == 1) {
      out.emplace(b->id, *it->second.begin());
    } else {
      out.emplace(b->id, b->id.str());
    }
  }
  return out;
}

std::optional<Uuid> bus_of_panel(const qor_model::types::Scene& s, std::string_view panel) {
  // The panel map is built anew on each call and walked in bus id order, which makes the answer
  // stable.
  for (const auto& [bus, id] : bus_panels(s))
    if (id == panel) return bus;
  return std::nullopt;
}

}  // namespace qor_engine_core::arr_ops
