// Application of "entity.setData": one key of the entity data of the
// project, a scene or a track, set or deleted, with the entry it held as the
// inverse. A key keeps the undo class it was created with.
#include <fmt/format.h>

#include "apply/exec.hpp"

namespace qor_model::apply {

using command::Command;
using error::LimitKind;
using error::ModelError;
using entity_data::DataTarget;

namespace {

// Where the target's data lives: the project, or a scene or a track.
struct DataSite {
  std::string_view word;
  uuid::Uuid id;
  std::optional<SceneLoc> scene;
  std::optional<TrackLoc> track;
};

std::expected<DataSite, ModelError> locate(const Work& w, const DataTarget& t) {
  switch (t.kind) {
    case DataTarget::Kind::Project:
      if (t.id && *t.id != w.project.id) return refuse(ModelError::not_found("project", *t.id));
      return DataSite{"project", w.project.id, {}, {}};
    case DataTarget::Kind::Scene: {
      const uuid::Uuid id = t.id.value_or(uuid::Uuid{});
      auto at = w.find_scene(id);
      if (!t.id || !at) return refuse(ModelError::not_found("scene", id));
      return DataSite{"scene", id, at, {}};
    }
    case DataTarget::Kind::Track: {
      const uuid::Uuid id = t.id.value_or(uuid::Uuid{});
      auto at = w.find_track(id);
      if (!t.id || !at) return refuse(ModelError::not_found("track", id));
      return DataSite{"track", id, {}, at};
    }
  }
  return refuse(ModelError::internal("unknown data target"));
}

const entity_data::EntityData& data_at(const Work& w, const DataSite& s) {
  if (s.scene) return w.scene(*s.scene).data;
  if (s.track) return w.track(*s.track).data;
  return w.project.data;
}

entity_data::EntityData& data_mut(Work& w, const DataSite& s) {
  if (s.scene) return w.scene_mut(*s.scene).data;
  if (s.track) return w.track_mut(*s.track).data;
  return w.project.data;
}

Done set_data(Work& w, const command::EntitySetData& p) {
  auto site = locate(w, p.target);
  if (!site) return refuse(std::move(site.error()));
  const entity_data::EntityData& data = data_at(w, *site);
  const entity_data::DataEntry* held = data.get(p.key);
  const bool undo = p.set.undo;

  if (held && held->undo != undo) {
    // An undo or a redo of a key whose class changed since is passed over.
    if (w.listed) return Inv{};
    return refuse(ModelError::params(
        "/undo", fmt::format("the key {} holds an entry of undo class {}: a write keeps the key's class",
                             quoted(p.key), held->undo ? "true" : "false")));
  }

  std::optional<entity_data::DataEntry> next = p.set.entry;
  if (next) next->undo = undo;
  if (!next && !held) return Inv{};
  if (next && held && *next == *held) return Inv{};

  if (next) {
    std::vector<types::BlobRef> refs;
    refs.reserve(1 + (next->blobs ? next->blobs->size() : 0));
    refs.push_back(next->ref);
    if (next->blobs) refs.insert(refs.end(), next->blobs->begin(), next->blobs->end());
    if (auto ok = w.check_blobs(refs); !ok) return refuse(ok.error());
    if (!held && data.size() + 1 > entity_data::kMaxKeys)
      return refuse(ModelError::limit(LimitKind::Data, entity_data::kMaxKeys, data.size() + 1));
  }

  command::EntitySetData inverse{p.target, p.key,
                                 entity_data::SetRequest{held ? std::optional(*held) : std::nullopt, undo}};
  entity_data::EntityData written = data.with(p.key, std::move(next));
  data_mut(w, *site) = std::move(written);
  w.key(site->word, site->id, "data");
  Inv out;
  out.push_back(std::move(inverse));
  return out;
}

}  // namespace

Done exec_entity_data(Work& w, const Command& c) {
  if (const auto* p = c.as<command::EntitySetData>()) return set_data(w, *p);
  return refuse(ModelError::internal("exec_entity_data given another command"));
}

}  // namespace qor_model::apply
