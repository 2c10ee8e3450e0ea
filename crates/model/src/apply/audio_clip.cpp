// Application of "audioClip.insert" and "audioClip.remove".
#include <fmt/format.h>

#include "apply/exec.hpp"

namespace qor_model::apply {

using command::Command;
using error::LimitKind;
using error::ModelError;

namespace {

// The track's clip list, the node count and the scope are written only after the last check, so a
// refusal leaves those three as they were. When several checks would fail, their order decides
// which error is reported.
Done audio_clip_insert(Work& w, const command::AudioClipInsert& p) {
  const auto at = w.find_track(p.track_id);
  if (!at) return refuse(ModelError::not_found("track", p.track_id));
  const types::AudioClip& clip = *p.clip;
  const std::size_t count = w.track(*at).audio_clips.size();
  // An index equal to the count is allowed and appends: with 3 clips, 3 goes to the end and 4 is
  // refused.
  if (p.index > count)
    return refuse(ModelError::params("/index", fmt::format("{} > {} audio clips", p.index, count)));

  const IndexEntry entry{clip.id, Kind::AudioClip, Parent::of_owner(p.track_id)};
  if (auto ok = w.claim(std::span<const IndexEntry>(&entry, 1)); !ok) return refuse(ok.error());
  if (auto ok = w.check_blobs(std::span<const types::BlobRef>(&clip.source, 1)); !ok) return refuse(ok.error());
  if (auto fault = clip.check())
    return refuse(ModelError::params(fmt::format("/clip/{}", fault->field), fault->message));
  // This limit is per track; the refusal reports the size the list would have reached, count + 1.
  if (count >= types::kMaxAudioClips)
    return refuse(ModelError::limit(LimitKind::AudioClips, types::kMaxAudioClips, count + 1));
  if (auto ok = w.scene_clip_room(at->deck, at->scene, 1); !ok) return refuse(ok.error());
  auto& counts = w.counts();
  if (counts.nodes + 1 > types::limits::kNodes)
    return refuse(ModelError::limit(LimitKind::Nodes, types::limits::kNodes, counts.nodes + 1));

  auto& clips = w.track_mut(*at).audio_clips;
  clips.insert(clips.begin() + static_cast<std::ptrdiff_t>(p.index), p.clip);
  counts.nodes += 1;
  w.key("track", p.track_id, "audioClips");
  w.key("audioClip", clip.id);
  return one(command::AudioClipRemove{clip.id});
}

Done audio_clip_remove(Work& w, const command::AudioClipRemove& p) {
  const auto at = w.find_audio_clip(p.clip_id);
  if (!at) return refuse(ModelError::not_found("audioClip", p.clip_id));
  auto& track = w.track_mut(at->track);
  const uuid::Uuid track_id = track.id;
  // Taken before the erase, because the release, the unindexing, the scope key and the inverse
  // still read the clip afterwards.
  types::AudioClipPtr removed = track.audio_clips.at(at->clip);
  track.audio_clips.erase(track.audio_clips.begin() + static_cast<std::ptrdiff_t>(at->clip));
  w.release(*removed);
  w.unindex(removed->id);
  // Only counts that are already cached are corrected; without them there is no total to keep in
  // step.
  if (w.cached_counts) w.cached_counts->nodes -= 1;
  w.key("track", track_id, "audioClips");
  w.key("audioClip", removed->id);
  // The inverse carries the old position and the removed record: taking 1 out of a, b, c leaves a,
  // c, and inserting at 1 restores the order. `removed` is moved from here, so its other uses must
  // stay above.
  return one(command::AudioClipInsert{track_id, at->clip, std::move(removed)});
}

}  // namespace

Done exec_audio_clip(Work& w, const Command& c) {
  if (const auto* p = c.as<command::AudioClipInsert>()) return audio_clip_insert(w, *p);
  if (const auto* p = c.as<command::AudioClipRemove>()) return audio_clip_remove(w, *p);
  return refuse(ModelError::internal("exec_audio_clip given another command"));
}

}  // namespace qor_model::apply
