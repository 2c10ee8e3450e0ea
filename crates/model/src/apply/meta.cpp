// Application of "meta.patch": the app-data of the project, a scene, a track
// or an audio clip, written through the copy-on-write path with the exact
// inverse patch.
#include <algorithm>

#include "apply/exec.hpp"
#include "apply/meta_diff.hpp"

namespace qor_model::apply {

using command::MetaTarget;
using error::ModelError;

namespace {

constexpr std::string_view kCloneKey = "app.qorDeckClone";
constexpr std::string_view kCloneRule = "app.qorDeckClone keeps a deck's clones a prefix of its scenes";

// Where the target's app-data lives.
struct MetaSite {
  MetaTarget::Kind kind = MetaTarget::Kind::Project;
  uuid::Uuid id;  // the project's own id for a project target
  // At most one of the three locations is set, matching `kind`; with none set the target is the
  // project. `meta_at` and `meta_mut` choose by these fields and do not look at `kind`.
  std::optional<SceneLoc> scene;
  std::optional<TrackLoc> track;
  std::optional<AudioClipLoc> clip;
};

std::expected<MetaSite, ModelError> locate(const Work& w, const MetaTarget& t) {
  // A target without an id starts with the project's id, which is what lets a project target leave
  // its id out.
  MetaSite site{t.kind, t.id.value_or(w.project.id), {}, {}, {}};
  switch (t.kind) {
    case MetaTarget::Kind::Project:
      if (t.id && *t.id != w.project.id) return refuse(ModelError::not_found("project", *t.id));
      site.id = w.project.id;
      break;
    case MetaTarget::Kind::Scene:
      site.scene = w.find_scene(site.id);
      if (!site.scene) return refuse(ModelError::not_found("scene", site.id));
      break;
    case MetaTarget::Kind::Track:
      site.track = w.find_track(site.id);
      if (!site.track) return refuse(ModelError::not_found("track", site.id));
      break;
    case MetaTarget::Kind::AudioClip:
      site.clip = w.find_audio_clip(site.id);
      if (!site.clip) return refuse(ModelError::not_found("audioClip", site.id));
      break;
  }
  return site;
}

const app_data::Meta& meta_at(const Work& w, const MetaSite& s) {
  if (s.scene) return w.scene(*s.scene).meta;
  if (s.track) return w.track(*s.track).meta;
  if (s.clip) return w.audio_clip(*s.clip).meta;
  return w.project.meta;
}

// The writing twin of `meta_at`: it goes through the copy-on-write accessors, so it is called only
// once the patch has passed its checks.
app_data::Meta& meta_mut(Work& w, const MetaSite& s) {
  if (s.scene) return w.scene_mut(*s.scene).meta;
  if (s.track) return w.track_mut(*s.track).meta;
  if (s.clip) return w.audio_clip_mut(*s.clip).meta;
  return w.project.meta;
}

bool holds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

Done Work::meta_patch(const command::MetaPatch& p) {
  auto site = locate(*this, p.target);
  if (!site) return refuse(std::move(site.error()));
  const app_data::Meta& current = meta_at(*this, *site);

  const auto change = meta_diff::effective(current, p.set, p.remove);
  // A patch that would change nothing succeeds with an empty inverse and adds no scope key.
  if (change.empty()) return Inv{};

  // Deck clones stay the leading scenes of their deck: one is added only
  // right after the clone prefix and removed only from its end.
  if (site->scene) {
    const bool sets = change.set.contains(kCloneKey);
    // Setting wins: the key counts as removed only when the same change does not set it.
    const bool removes = !sets && holds(change.remove, kCloneKey);
    if (sets || removes) {
      const std::size_t pos = site->scene->scene;
      // `front` is the length of the clone prefix, and so also the position just after it. With
      // clones at 0 and 1 it is 2: the key may be set on scene 2 and removed from scene 1.
      const std::size_t front = clone_front(site->scene->deck);
      if (sets && pos != front) return refuse(ModelError::params("/set", kCloneRule));
      // With no clones there is no end to remove from; testing for 0 first also keeps the unsigned
      // `front - 1` from wrapping.
      if (removes && (front == 0 || pos != front - 1)) return refuse(ModelError::params("/remove", kCloneRule));
    }
  }

  // The patch is applied to a separate value and the limit is tested on the result, so what a
  // patch removes makes room for what it sets, and a refusal leaves the document's app-data
  // unchanged.
  app_data::Meta next = current.patched(change.set, change.remove);
  if (next.size_bytes() > app_data::kMetaMapMax)
    return refuse(ModelError::limit(error::LimitKind::Meta, app_data::kMetaMapMax, next.size_bytes()));

  // Must come before the write below: `current` refers to the app-data that the write replaces,
  // and the inverse needs the old values.
  auto back = meta_diff::inverse(current, change);
  command::MetaPatch inverse{p.target, std::move(back.set), std::move(back.remove)};

  meta_mut(*this, *site) = std::move(next);
  // Uses the located id, since the target's own id may be absent for the project.
  key(p.target.word(), site->id, "meta");
  Inv out;
  out.push_back(std::move(inverse));
  return out;
}

Done exec_meta(Work& w, const command::Command& c) {
  const auto* p = c.as<command::MetaPatch>();
  if (!p) return refuse(ModelError::internal("exec_meta given another command"));
  return w.meta_patch(*p);
}

}  // namespace qor_model::apply
