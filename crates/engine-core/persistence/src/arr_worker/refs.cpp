// The reference index of an arrangement document: which scenes and tracks
// of the song it names, so that neither is removed while it is in use.

#include <algorithm>
#include <set>

#include "qor_engine_core/persistence/arr_worker.hpp"

namespace qor_engine_core::arr_worker {

namespace {

using qor_contract::js::J;
using qor_model::uuid::Uuid;

// A missing value and one of the wrong type both give null, so callers skip malformed entries
// without an error.
const std::string* str_of(const J* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

// Sorting comes first because std::unique only drops equal neighbours.
void dedupe(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void sort_refs(qor_model::arrangement::ArrangementRefs& refs) {
  for (auto& [id, s] : refs.scenes) {
    dedupe(s.instances);
    dedupe(s.variants);
  }
  for (auto& [id, list] : refs.tracks) dedupe(list);
}

// Lists are appended first and may hold duplicates until sort_refs cleans up all of `into`. Ids
// new to `into` get an entry on first access.
void merge_refs(qor_model::arrangement::ArrangementRefs& into, const qor_model::arrangement::ArrangementRefs& from) {
  for (const auto& [id, s] : from.scenes) {
    auto& t = into.scenes[id];
    t.instances.insert(t.instances.end(), s.instances.begin(), s.instances.end());
    t.variants.insert(t.variants.end(), s.variants.begin(), s.variants.end());
  }
  for (const auto& [id, list] : from.tracks) {
    auto& t = into.tracks[id];
    t.insert(t.end(), list.begin(), list.end());
  }
  sort_refs(into);
}

// If instance i1 places variant v1 of scene S, then S lists i1 under instances and v1 is not
// listed under variants. A variant v2 of S that no instance places is listed under variants.
// Tracks list each variant that has a layer for them, placed or not.
qor_model::arrangement::ArrangementRefs refs_of_j(const J* doc) {
  qor_model::arrangement::ArrangementRefs out;
  if (!doc) return out;
  const J* variants = doc->get("variants");
  const J* instances = doc->get("instances");
  if (variants && !variants->is_object()) variants = nullptr;
  std::set<std::string> placed;
  // Instances first, so that a variant any instance places never counts as unplaced.
  if (instances && instances->is_object())
    for (const auto& [iid, inst] : instances->as_object()) {
      const std::string* vid = str_of(inst.get("variantId"));
      if (!vid) continue;
      // The id is marked as placed before the variant is looked up, so an instance counts even if
      // its variant has no usable scene.
      placed.insert(*vid);
      const J* variant = variants ? variants->get(*vid) : nullptr;
      if (!variant) continue;
      if (const std::string* sid = str_of(variant->get("sceneId")))
        if (auto u = Uuid::parse(*sid)) out.scenes[*u].instances.push_back(std::string(iid));
    }
  if (variants)
    for (const auto& [vid, variant] : variants->as_object()) {
      if (!placed.contains(std::string(vid)))
        if (const std::string* sid = str_of(variant.get("sceneId")))
          if (auto u = Uuid::parse(*sid)) out.scenes[*u].variants.push_back(std::string(vid));
      // Layer keys are track ids, and a key that does not parse as a UUID is skipped.
      const J* layers = variant.get("layers");
      if (layers && layers->is_object())
        for (const auto& [tid, layer] : layers->as_object())
          if (auto u = Uuid::parse(tid)) out.tracks[*u].push_back(std::string(vid));
    }
  sort_refs(out);
  return out;
}

}  // namespace qor_engine_core::arr_worker
