// Least forms of the deck clone services the open's clean-up calls.
#include "qor_engine_core/clones.hpp"

namespace qor_engine_core::arr_worker {

namespace {

// Gathers each string that parses as a UUID, object keys included, because a map may be keyed by
// id. An object {A: [B, 3]} with ids A and B yields both; the number is ignored.
void collect(const qor_json::Value& v, Refs& out) {
  if (auto s = v.get_string()) {
    if (auto id = qor_model::uuid::Uuid::parse(*s)) out.insert(*id);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect(e, out);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      if (auto id = qor_model::uuid::Uuid::parse(k)) out.insert(*id);
      collect(e, out);
    }
  }
}

}  // namespace

// The scan cannot tell a reference from an object's own id, so a value that contains a clone also
// reports that clone's id.
Refs refs_of_value(const qor_json::Value& doc) {
  Refs out;
  collect(doc, out);
  return out;
}

void merge_refs(Refs& into, const Refs& more) { into.insert(more.begin(), more.end()); }

}  // namespace qor_engine_core::arr_worker

namespace qor_engine_core::clones {

std::vector<qor_model::types::ScenePtr> deck_clones(const qor_model::types::Project& doc) {
  std::vector<qor_model::types::ScenePtr> out;
  for (const auto& [deck, scene] : doc.scenes())
    if (scene->is_deck_clone()) out.push_back(scene);
  return out;
}

// A reference to one of the clone's tracks keeps it just as a reference to the scene does.
bool needed(const qor_model::types::Scene& clone, const arr_worker::Refs& refs) {
  if (refs.contains(clone.id)) return true;
  for (const auto& t : clone.tracks)
    if (refs.contains(t->id)) return true;
  return false;
}

// No staying clones means no notice at all, rather than one with count 0.
std::optional<qor_json::Value> converted_notice(const std::vector<qor_model::uuid::Uuid>& staying) {
  if (staying.empty()) return std::nullopt;
  qor_json::Array ids;
  for (const auto& id : staying) ids.emplace_back(id.str());
  return qor_json::Value(qor_json::Object{{"kind", qor_json::Value("deckClonesKept")},
                                          {"count", qor_json::Value(staying.size())},
                                          {"sceneIds", qor_json::Value(std::move(ids))}});
}

// One id gives a plain removal; three ids give a batch of three removals in the order given. An
// empty list gives a batch with no intents.
qor_model::command::Command end_clones(const qor_model::types::Project&, const std::vector<qor_model::uuid::Uuid>& ids) {
  if (ids.size() == 1) return qor_model::command::SceneRemove{ids.front()};
  qor_model::command::Batch batch;
  for (const auto& id : ids) batch.intents.emplace_back(qor_model::command::SceneRemove{id});
  return batch;
}

}  // namespace qor_engine_core::clones
