// Application of the track, mix, clip and project commands.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "apply/exec.hpp"
#include "qor_json/number.hpp"

namespace qor_model::apply {

using command::Command;
using error::ModelError;

namespace {

// "{value} is outside [{min}, {max}]" with the value in its plain shortest form.
ModelError outside(std::string_view pointer, double v, std::string_view range) {
  // The range text is only printed. Each caller tests the bounds itself, so the two have to be
  // changed together.
  return ModelError::params(pointer, fmt::format("{} is outside {}", qor_json::plain_text(v), range));
}

bool has_bus(const types::Scene& s, const uuid::Uuid& id) {
  // Bus ids are looked up within one scene, which is how the callers keep a track from being sent
  // to a bus of another scene.
  return std::any_of(s.buses.begin(), s.buses.end(), [&](const types::BusPtr& b) { return b->id == id; });
}

// ---- track commands ----

Done track_insert(Work& w, const command::TrackInsert& p) {
  // All tests come before scene_mut, so the scene's track list is not touched by a refused insert.
  // The order also decides which error is reported when several apply.
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(ModelError::not_found("scene", p.scene_id));
  const types::Track& t = *p.track;
  const std::size_t count = w.scene(*at).tracks.size();
  if (p.index > count) return refuse(ModelError::params("/index", fmt::format("{} > {} tracks", p.index, count)));
  if (t.bus_id && !has_bus(w.scene(*at), *t.bus_id)) return refuse(ModelError::not_found("bus", *t.bus_id));
  // The track arrives whole with its chain and clips, so the rules that the single-slot commands
  // apply step by step are checked here for everything at once.
  if (auto ok = w.check_chain(t.chain, true); !ok) return refuse(ok.error());
  if (auto ok = w.check_audio_clips(t.audio_clips, "/track"); !ok) return refuse(ok.error());
  if (auto ok = w.scene_clip_room(at->deck, at->scene, t.audio_clips.size()); !ok) return refuse(ok.error());
  if (auto ok = check_alt(t.alt_group, "/track"); !ok) return refuse(ok.error());
  // No track is left out of the count, since the new one is not yet in the scene.
  if (auto ok = w.alt_room(at->deck, at->scene, std::nullopt, t.alt_group); !ok) return refuse(ok.error());

  // entries is a buffer shared across the work, also used by the release functions, so it has to
  // be emptied before it is filled.
  w.entries.clear();
  // All kinds are listed, so the ids of the track's slots and clips are claimed along with its
  // own, and a clash in any of them refuses the insert.
  push_track(w.entries, t, p.scene_id, kAllKinds);
  if (auto ok = w.claim(w.entries); !ok) return refuse(ok.error());
  if (auto ok = w.chain_blobs(t.chain); !ok) return refuse(ok.error());
  if (auto ok = w.audio_blobs(t); !ok) return refuse(ok.error());

  auto& counts = w.counts();
  // track_remove subtracts the same sum, and the two must stay equal or the totals drift. A track
  // with 2 slots and 4 audio clips counts as 2 + 4 + 3 = 9 nodes.
  const std::uint64_t nodes = t.chain.size() + t.audio_clips.size() + 3;
  if (counts.tracks + 1 > types::limits::kTracks)
    return refuse(ModelError::limit(error::LimitKind::Tracks, types::limits::kTracks, counts.tracks + 1));
  if (counts.nodes + nodes > types::limits::kNodes)
    return refuse(ModelError::limit(error::LimitKind::Nodes, types::limits::kNodes, counts.nodes + nodes));
  // The clip is optional, so its size is asked for only when there is one.
  if (t.clip && t.clip->size() > types::kMaxNotes)
    return refuse(ModelError::limit(error::LimitKind::Notes, types::kMaxNotes, t.clip->size()));

  auto& tracks = w.scene_mut(*at).tracks;
  tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(p.index), p.track);
  counts.tracks += 1;
  counts.nodes += nodes;
  // A track that was removed earlier in the same work and now comes back no longer counts as
  // removed.
  w.removed_tracks.erase(t.id);
  w.reshaped = true;
  w.key("track", t.id);
  return one(command::TrackRemove{t.id});
}

// The inverse carries the removed record itself together with its scene and old position, so undo
// brings back the chain and clips without rebuilding them.
Done track_remove(Work& w, const command::TrackRemove& p) {
  const auto at = w.find_track(p.track_id);
  if (!at) return refuse(ModelError::not_found("track", p.track_id));
  auto& scene = w.scene_mut(at->scene_loc());
  // Held before the erase, because release and the node sum below still read the track.
  types::TrackPtr removed = scene.tracks.at(at->track);
  scene.tracks.erase(scene.tracks.begin() + static_cast<std::ptrdiff_t>(at->track));
  // Gives back the ids of the track and of all that hangs below it, so that undo can claim them
  // again.
  w.release(*removed);
  // Only the track's own index entry goes. Entries of its slots and clips may remain, but lookups
  // go through the parent track, so they find nothing until the track returns.
  w.unindex(p.track_id);
  if (w.cached_counts) {
    w.cached_counts->tracks -= 1;
    w.cached_counts->nodes -= removed->chain.size() + removed->audio_clips.size() + 3;
  }
  w.removed_tracks.insert(p.track_id);
  w.reshaped = true;
  w.key("track", p.track_id);
  return one(command::TrackInsert{scene.id, at->track, std::move(removed)});
}

Done track_rename(Work& w, const command::TrackRename& p) {
  // check_name returns the reason when the name is bad and nothing when it is good.
  if (auto why = de::check_name(p.name)) return refuse(ModelError::params("/name", *why));
  const auto at = w.find_track(p.track_id);
  if (!at) return refuse(ModelError::not_found("track", p.track_id));
  auto& t = w.track_mut(*at);
  std::string old = std::exchange(t.name, p.name);
  w.key("track", p.track_id, "name");
  return one(command::TrackRename{p.track_id, std::move(old)});
}

Done track_set_dormant(Work& w, const command::TrackSetDormant& p) {
  const auto at = w.find_track(p.track_id);
  if (!at) return refuse(ModelError::not_found("track", p.track_id));
  // A command that would change nothing is refused, which is why the inverse can simply be the
  // opposite flag.
  if (w.track(*at).dormant == p.dormant)
    return refuse(ModelError::params(
        "/dormant", p.dormant ? "the track is already dormant" : "the track is already not dormant"));
  w.track_mut(*at).dormant = p.dormant;
  w.key("track", p.track_id, "dormant");
  return one(command::TrackSetDormant{p.track_id, !p.dormant});
}

Done track_set_alt_group(Work& w, const command::TrackSetAltGroup& p) {
  if (auto ok = check_alt(p.group, ""); !ok) return refuse(ok.error());
  const auto at = w.find_track(p.track_id);
  if (!at) return refuse(ModelError::not_found("track", p.track_id));
  // The same group and order again is accepted as a no-op: no key and nothing to undo.
  if (w.track(*at).alt_group == p.group) return Inv{};
  // The track's own present group is left out of the count because it is being replaced. If this
  // track alone uses one of the scene's groups, it may switch to a new one even at the limit.
  if (auto ok = w.alt_room(at->deck, at->scene, p.track_id, p.group); !ok) return refuse(ok.error());
  auto old = std::exchange(w.track_mut(*at).alt_group, p.group);
  w.key("track", p.track_id, "altGroup");
  return one(command::TrackSetAltGroup{p.track_id, std::move(old)});
}

// Moves a track within its scene or to another, and sets its bus in the same step. The command's
// bus replaces the old one even when it is absent, so a bus of the old scene is not carried along.
Done track_move(Work& w, const command::TrackMove& p) {
  const auto from = w.find_track(p.track_id);
  if (!from) return refuse(ModelError::not_found("track", p.track_id));
  const auto to = w.find_scene(p.scene_id);
  if (!to) return refuse(ModelError::not_found("scene", p.scene_id));
  if (p.bus_id && !has_bus(w.scene(*to), *p.bus_id)) return refuse(ModelError::not_found("bus", *p.bus_id));

  const types::Track& t = w.track(*from);
  // Copied now, since the inverse needs the scene's id after both scenes may have been rewritten.
  const uuid::Uuid origin = w.scene(from->scene_loc()).id;
  const bool same = *to == from->scene_loc();
  if (!same) {
    // try_emplace keeps the first entry, so a track moved from scene A to B and then to C is still
    // recorded as coming from A.
    w.track_origins.try_emplace(p.track_id, origin);
    // Room is checked for another scene only; within one scene the clip and group totals do not
    // change.
    if (auto ok = w.scene_clip_room(to->deck, to->scene, t.audio_clips.size()); !ok) return refuse(ok.error());
    if (auto ok = w.alt_room(to->deck, to->scene, std::nullopt, t.alt_group); !ok) return refuse(ok.error());
  }
  // The index counts positions after the track has been taken out. In a scene of 5 tracks, a move
  // inside it accepts 0 to 4, while a track coming from elsewhere may use 0 to 5.
  const std::size_t limit = w.scene(*to).tracks.size() - (same ? 1 : 0);
  if (p.index > limit) return refuse(ModelError::params("/index", fmt::format("{} > {} tracks", p.index, limit)));

  auto& source = w.scene_mut(from->scene_loc()).tracks;
  types::TrackPtr moving = source.at(from->track);
  source.erase(source.begin() + static_cast<std::ptrdiff_t>(from->track));
  const std::optional<uuid::Uuid> old_bus = moving->bus_id;
  // The track record is copied only when the bus really changes; otherwise the same record moves
  // across.
  if (old_bus != p.bus_id) w.own(moving).bus_id = p.bus_id;
  // Fetched after the erase. For a move inside one scene this is the shortened list, which the
  // index was checked against.
  auto& target = w.scene_mut(*to).tracks;
  target.insert(target.begin() + static_cast<std::ptrdiff_t>(p.index), std::move(moving));
  // Index entries hold a parent and no position, so the track's entry alone has to change. Its
  // slots and clips name the track as their parent and stay correct.
  if (w.index && w.index->covers(bit(Kind::Track))) w.index->reparent(p.track_id, Parent::of_owner(p.scene_id));

  w.key("track", p.track_id, "position");
  w.key("track", p.track_id, "busId");
  return one(command::TrackMove{p.track_id, origin, from->track, old_bus});
}

// ---- mix commands ----

Done mix_set_level(Work& w, const command::MixSetLevel& p) {
  // Written as a negated "in range" test so that NaN, which fails every comparison, is refused as
  // well.
  if (!(p.level_db >= -60 && p.level_db <= 6)) return refuse(outside("/levelDb", p.level_db, "[-60, 6]"));
  double old = 0;
  // A strip is either a deck number or the id of a scene, bus or track. The deck's level lives in
  // another field, vca_db, and gets its own key.
  if (const auto* deck = std::get_if<types::DeckId>(&p.strip)) {
    old = std::exchange(w.deck_mut(deck->value).vca_db, p.level_db);
    w.key("deck", *deck, "vcaDb");
  } else {
    const auto& id = std::get<uuid::Uuid>(p.strip);
    const auto at = w.find_strip(id);
    if (!at) return refuse(ModelError::not_found("strip", id));
    if (const auto* s = std::get_if<SceneLoc>(&*at)) {
      old = std::exchange(w.scene_mut(*s).level_db, p.level_db);
      w.key("scene", id, "levelDb");
    } else if (const auto* b = std::get_if<BusLoc>(&*at)) {
      old = std::exchange(w.bus_mut(*b).level_db, p.level_db);
      w.key("bus", id, "levelDb");
    } else {
      // find_strip yields a scene, a bus or a track, so after the two tests above this is a track.
      old = std::exchange(w.track_mut(std::get<TrackLoc>(*at)).level_db, p.level_db);
      w.key("track", id, "levelDb");
    }
  }
  return one(command::MixSetLevel{p.strip, old});
}

// The track a track-only mix command names; `refusal` for a scene or a bus.
std::expected<TrackLoc, ModelError> track_strip(Work& w, const uuid::Uuid& id, std::string_view refusal) {
  // Tells an unknown id, reported as not found, from a known scene or bus, which gets the caller's
  // refusal text.
  const auto at = w.find_strip(id);
  if (!at) return refuse(ModelError::not_found("strip", id));
  if (const auto* t = std::get_if<TrackLoc>(&*at)) return *t;
  return refuse(ModelError::params("/strip", refusal));
}

Done mix_set_pan(Work& w, const command::MixSetPan& p) {
  // NaN is refused here too, because the comparison is false for it. Both ends, -1 and 1, are
  // allowed.
  if (!(std::fabs(p.pan) <= 1)) return refuse(outside("/pan", p.pan, "[-1, 1]"));
  const auto at = track_strip(w, p.strip, "pan is a track's");
  if (!at) return refuse(at.error());
  const double old = std::exchange(w.track_mut(*at).pan, p.pan);
  w.key("track", p.strip, "pan");
  return one(command::MixSetPan{p.strip, old});
}

Done mix_set_mute(Work& w, const command::MixSetMute& p) {
  const auto at = w.find_strip(p.strip);
  if (!at) return refuse(ModelError::not_found("strip", p.strip));
  bool old = false;
  // Each branch records the key under the kind it really wrote, so one command can yield a scene,
  // bus or track key.
  if (const auto* s = std::get_if<SceneLoc>(&*at)) {
    old = std::exchange(w.scene_mut(*s).muted, p.muted);
    w.key("scene", p.strip, "muted");
  } else if (const auto* b = std::get_if<BusLoc>(&*at)) {
    old = std::exchange(w.bus_mut(*b).muted, p.muted);
    w.key("bus", p.strip, "muted");
  } else {
    old = std::exchange(w.track_mut(std::get<TrackLoc>(*at)).muted, p.muted);
    w.key("track", p.strip, "muted");
  }
  return one(command::MixSetMute{p.strip, old});
}

Done mix_set_solo(Work& w, const command::MixSetSolo& p) {
  const auto at = w.find_strip(p.strip);
  if (!at) return refuse(ModelError::not_found("strip", p.strip));
  bool old = false;
  // Scenes have levels and mutes but no solo, so a valid scene id is refused as a bad parameter
  // and not as not found.
  if (std::holds_alternative<SceneLoc>(*at)) return refuse(ModelError::params("/strip", "a scene has no solo"));
  if (const auto* b = std::get_if<BusLoc>(&*at)) {
    old = std::exchange(w.bus_mut(*b).soloed, p.soloed);
    w.key("bus", p.strip, "soloed");
  } else {
    old = std::exchange(w.track_mut(std::get<TrackLoc>(*at)).soloed, p.soloed);
    w.key("track", p.strip, "soloed");
  }
  return one(command::MixSetSolo{p.strip, old});
}

Done mix_set_volume_automation(Work& w, const command::MixSetVolumeAutomation& p) {
  // The whole lane is checked before the track is looked up, and the new points replace the old
  // lane entirely.
  if (auto why = types::VolumePoint::check_lane(p.points)) return refuse(ModelError::params("/points", *why));
  const auto at = track_strip(w, p.strip, "volume automation is a track's");
  if (!at) return refuse(at.error());
  auto old = std::exchange(w.track_mut(*at).volume_automation, p.points);
  w.key("track", p.strip, "volumeAutomation");
  return one(command::MixSetVolumeAutomation{p.strip, std::move(old)});
}

// ---- clip and project commands ----

Done clip_edit_notes(Work& w, const command::ClipEditNotes& p) {
  // Both lists must be in note order because the code walks them side by side with the clip's
  // notes in one pass. Equal neighbours are allowed.
  if (!is_sorted(p.remove) || !is_sorted(p.add))
    return refuse(ModelError::params("/remove", "remove and add are sorted"));
  const auto at = w.find_clip(p.clip_id);
  if (!at) return refuse(ModelError::not_found("clip", p.clip_id));

  // Gives the reference below something to bind to when the clip has no note list.
  static const std::vector<types::Note> kNone;
  const auto& clip = w.track(*at).clip;
  const std::vector<types::Note>& notes = clip->notes ? *clip->notes : kNone;
  std::vector<types::Note> kept;
  kept.reserve(notes.size());
  std::size_t i = 0;
  // Notes before each removed one are kept, and the match itself is skipped. With notes 1, 2, 2, 3
  // and a single 2 to remove, 1 is kept, the first 2 skipped, and the tail 2, 3 is copied
  // afterwards.
  for (const auto& r : p.remove) {
    while (i < notes.size() && notes[i] < r) kept.push_back(notes[i++]);
    if (i < notes.size() && notes[i] == r) {
      ++i;  // one clip note per remove note
      continue;
    }
    // The sorted walk has passed the place where the note would be, so it is not there. One
    // missing note refuses the whole edit, and the clip is still unchanged.
    return refuse(error::NotFoundValue{types::note_value(r), "note"});
  }
  kept.insert(kept.end(), notes.begin() + static_cast<std::ptrdiff_t>(i), notes.end());

  // The limit applies to the result, so an edit that removes as many notes as it adds passes on a
  // full clip.
  const std::uint64_t total = kept.size() + p.add.size();
  if (total > types::kMaxNotes) return refuse(ModelError::limit(error::LimitKind::Notes, types::kMaxNotes, total));

  auto merged = std::make_shared<std::vector<types::Note>>();
  merged->reserve(total);
  // At equal notes the kept one comes first: std::merge takes from the first range.
  std::merge(kept.begin(), kept.end(), p.add.begin(), p.add.end(), std::back_inserter(*merged));
  // A new record replaces the old one and is not written over it, so whoever still holds the old
  // clip keeps its notes.
  auto next = std::make_shared<types::Clip>();
  next->id = p.clip_id;
  next->notes = std::move(merged);
  w.track_mut(*at).clip = std::move(next);
  w.key("clip", p.clip_id, "notes");
  // Swapping the two lists gives the inverse. Both were checked as sorted, so the inverse passes
  // the same test.
  return one(command::ClipEditNotes{p.clip_id, p.add, p.remove});
}

Done project_set_tempo(Work& w, const command::ProjectSetTempo& p) {
  // NaN is refused by the negated form, as for levels.
  if (!(p.bpm >= 20 && p.bpm <= 300)) return refuse(outside("/bpm", p.bpm, "[20, 300]"));
  // The tempo sits in the project value itself, so no record has to be copied first.
  const double old = std::exchange(w.project.tempo, p.bpm);
  w.key("project", w.project.id, "tempo");
  return one(command::ProjectSetTempo{old});
}

Done project_set_meter(Work& w, const command::ProjectSetMeter& p) {
  const auto den = p.meter.den;
  // 6/8 passes; 4/3 is refused for its denominator and 33/4 for its numerator. Both faults are
  // reported under /num.
  if (p.meter.num < 1 || p.meter.num > 32 || !(den == 2 || den == 4 || den == 8 || den == 16))
    return refuse(ModelError::params("/num", "num 1-32, den one of 2, 4, 8, 16"));
  const types::Meter old = std::exchange(w.project.meter, p.meter);
  w.key("project", w.project.id, "meter");
  return one(command::ProjectSetMeter{old});
}

Done wrong_family(const Command& c) {
  // The command's name goes into the message, since this error means that the routing, not the
  // sender, chose the wrong handler.
  return refuse(ModelError::internal(fmt::format("{} reached the wrong family", c.name())));
}

}  // namespace

// Handlers are tried in turn by the command's type, and a command that matches none goes to
// wrong_family. The three functions below follow the same pattern.
Done exec_track(Work& w, const Command& c) {
  if (const auto* p = c.as<command::TrackInsert>()) return track_insert(w, *p);
  if (const auto* p = c.as<command::TrackRemove>()) return track_remove(w, *p);
  if (const auto* p = c.as<command::TrackRename>()) return track_rename(w, *p);
  if (const auto* p = c.as<command::TrackSetDormant>()) return track_set_dormant(w, *p);
  if (const auto* p = c.as<command::TrackSetAltGroup>()) return track_set_alt_group(w, *p);
  if (const auto* p = c.as<command::TrackMove>()) return track_move(w, *p);
  return wrong_family(c);
}

Done exec_mix(Work& w, const Command& c) {
  if (const auto* p = c.as<command::MixSetLevel>()) return mix_set_level(w, *p);
  if (const auto* p = c.as<command::MixSetPan>()) return mix_set_pan(w, *p);
  if (const auto* p = c.as<command::MixSetMute>()) return mix_set_mute(w, *p);
  if (const auto* p = c.as<command::MixSetSolo>()) return mix_set_solo(w, *p);
  if (const auto* p = c.as<command::MixSetVolumeAutomation>()) return mix_set_volume_automation(w, *p);
  return wrong_family(c);
}

Done exec_clip(Work& w, const Command& c) {
  if (const auto* p = c.as<command::ClipEditNotes>()) return clip_edit_notes(w, *p);
  return wrong_family(c);
}

Done exec_project(Work& w, const Command& c) {
  if (const auto* p = c.as<command::ProjectSetTempo>()) return project_set_tempo(w, *p);
  if (const auto* p = c.as<command::ProjectSetMeter>()) return project_set_meter(w, *p);
  return wrong_family(c);
}

}  // namespace qor_model::apply
