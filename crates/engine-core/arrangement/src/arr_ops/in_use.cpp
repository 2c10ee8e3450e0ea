// What the arrangements still use: the references of their derived
// indexes, their pending batches, the jobs on the worker and the parked
// steps, asked before an edit removes or moves a scene or a track.
#include <fmt/core.h>

#include <set>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::arrangement {

namespace {

using qor_json::Value;
using qor_wire::codes::RpcError;

/// Every reference source in its order: the arrangements' derived indexes
/// and their pending batches, the jobs on the worker, the parked steps.
template <class F>
void each_source(const ArrDesk& s, F&& f) {
  // The visitor returns false to end the whole walk, not just the current source. The same id can
  // turn up in several sources, so a visitor that collects ids has to drop repeats itself.
  for (const auto& [id, st] : s.states) {
    if (st.refs && !f(*st.refs)) return;
    for (const auto& pr : st.pending)
      if (!f(pr.second)) return;
  }
  for (const auto& [tag, job] : s.jobs)
    if (job.refs && !f(*job.refs)) return;
  for (const auto& [id, pk] : s.parked)
    if (pk.first.refs && !f(*pk.first.refs)) return;
}

// Caps the instance ids and the variant ids of a scene separately, and the (track, variant) pairs
// of the removed and moved tracks together.
constexpr std::size_t kInUseRoom = 64;

RpcError in_use_rpc(const qor_model::error::ModelError& m, bool truncated) {
  Value details = m.details();
  if (truncated && details.is_object()) details.as_object().insert_or_assign("truncated", Value(true));
  const std::string code(m.code_word());
  return RpcError::typed(code, fmt::format("{} {}", code, qor_json::compact(details)), details);
}

}  // namespace

std::optional<qor_wire::codes::RpcError> in_use(const ArrDesk& s, const qor_model::apply::Effects& fx) {
  using qor_model::uuid::Uuid;
  // The first removed scene still in use decides the answer. Tracks are looked at only when no
  // removed scene is in use.
  for (const Uuid& scene : fx.removed_scenes) {
    std::set<std::string> instances, variants;
    bool truncated = false;
    // Returns false only when a new id finds the set full. With 64 ids held, a known id still
    // gives true, while a 65th sets `truncated`.
    auto add = [&](std::set<std::string>& set, const std::string& id) {
      if (set.contains(id)) return true;
      if (set.size() >= kInUseRoom) {
        truncated = true;
        return false;
      }
      set.insert(id);
      return true;
    };
    each_source(s, [&](const qor_model::arrangement::ArrangementRefs& r) {
      auto it = r.scenes.find(scene);
      if (it == r.scenes.end()) return true;
      bool room = true;
      // `add` stands before `room` so that it runs for every instance even after one did not fit.
      // The variants of this source are then still collected before the walk ends.
      for (const auto& i : it->second.instances) room = add(instances, i) && room;
      for (const auto& v : it->second.variants)
        if (!add(variants, v)) return false;
      return room;
    });
    if (!instances.empty() || !variants.empty() || truncated)
      return in_use_rpc(qor_model::error::ModelError(qor_model::error::SceneInUse{scene,
                                                                                  {instances.begin(), instances.end()},
                                                                                  {variants.begin(), variants.end()}}),
                        truncated);
  }
  if (fx.removed_tracks.empty() && fx.moved_tracks.empty()) return std::nullopt;
  // Ordered by track first, so the variants of one track lie together and the lower_bound below
  // finds the first of them with an empty text.
  std::set<std::pair<Uuid, std::string>> pairs;
  bool truncated = false;
  for (const auto* list : {&fx.removed_tracks, &fx.moved_tracks}) {
    for (const Uuid& track : *list) {
      each_source(s, [&](const qor_model::arrangement::ArrangementRefs& r) {
        auto it = r.tracks.find(track);
        if (it == r.tracks.end()) return true;
        for (const auto& v : it->second) {
          if (pairs.contains({track, v})) continue;
          if (pairs.size() >= kInUseRoom) {
            truncated = true;
            return false;
          }
          pairs.insert({track, v});
        }
        return true;
      });
      // The cap is shared by both lists, so a full set ends the search over the remaining tracks
      // as well.
      if (truncated) break;
    }
    if (truncated) break;
  }
  if (pairs.empty()) return std::nullopt;
  // The layers follow the order of the edit's own track lists; within a track they follow the
  // order of the variant ids.
  std::vector<qor_model::error::Layer> layers;
  for (const auto* list : {&fx.removed_tracks, &fx.moved_tracks})
    for (const Uuid& track : *list)
      for (auto it = pairs.lower_bound({track, std::string()}); it != pairs.end() && it->first == track; ++it)
        layers.push_back({track, it->second});
  return in_use_rpc(qor_model::error::ModelError(qor_model::error::TrackInUse{std::move(layers)}), truncated);
}

}  // namespace qor_engine_core::arrangement

namespace qor_engine_core::arr_ops {

bool scene_referenced(const arrangement::ArrDesk& s, const qor_model::uuid::Uuid& scene,
                      const std::vector<qor_model::uuid::Uuid>& tracks) {
  bool found = false;
  arrangement::each_source(s, [&](const qor_model::arrangement::ArrangementRefs& r) {
    // A scene entry with neither instances nor variants does not count as a use, while a track
    // counts as soon as its key is present.
    if (auto it = r.scenes.find(scene);
        it != r.scenes.end() && (!it->second.instances.empty() || !it->second.variants.empty()))
      found = true;
    for (const auto& t : tracks)
      if (r.tracks.contains(t)) found = true;
    // Ends the walk at the first hit, as one use is enough.
    return !found;
  });
  return found;
}

}  // namespace qor_engine_core::arr_ops
