// Application of the scene and bus commands: scenes inserted, removed, moved
// and edited with their deck clones kept a prefix of the deck, chords that
// stop fitting cleared, and transitions that lose their scene let go of it;
// buses inserted and removed with the tracks routed to them.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "apply/exec.hpp"

namespace qor_model::apply {

using command::Command;
using error::LimitKind;
using error::ModelError;

namespace {

// The caller must have checked that pos is at most the size; pos equal to the size appends.
template <class T>
void insert_at(std::vector<T>& list, std::size_t pos, T item) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
}

template <class T>
T take_at(std::vector<T>& list, std::size_t pos) {
  // A position past the end makes at() throw, which run turns into an internal error instead of
  // touching memory outside the list.
  T item = std::move(list.at(pos));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(pos));
  return item;
}

bool scene_has_bus(const types::Scene& s, const uuid::Uuid& id) {
  return std::any_of(s.buses.begin(), s.buses.end(), [&](const types::BusPtr& b) { return b->id == id; });
}

ModelError not_found_scene(const uuid::Uuid& id) { return ModelError::not_found("scene", id); }

// ---- scene.insert ----

// The checks of a new scene's contents, in order: bus chains, the scene's
// alternate groups, each track, the scene's audio clips.
Check check_new_scene(const Work& w, const types::Scene& s) {
  // Reads the new scene without changing the work. The order matters to callers, since the first
  // failure is the one reported.
  for (const auto& b : s.buses)
    if (auto ok = w.check_chain(b->chain, false); !ok) return ok;

  std::set<std::string_view> groups;
  // The set counts distinct groups: three tracks in groups x, x and y make 2. The views point into
  // the scene's own strings, which outlive the set.
  for (const auto& t : s.tracks)
    if (t->alt_group) groups.insert(t->alt_group->id);
  if (groups.size() > types::alt_group::kMaxGroupsPerScene)
    return refuse(ModelError::limit(LimitKind::AltGroups, types::alt_group::kMaxGroupsPerScene, groups.size()));

  std::uint64_t clips = 0;
  for (std::size_t i = 0; i < s.tracks.size(); ++i) {
    const types::Track& t = *s.tracks[i];
    const std::string prefix = de::index("/scene/tracks", i);
    if (auto ok = w.check_chain(t.chain, true); !ok) return ok;
    if (auto ok = w.check_audio_clips(t.audio_clips, prefix); !ok) return ok;
    if (auto ok = check_alt(t.alt_group, prefix); !ok) return ok;
    // A track may be routed only to a bus that arrives in the same scene; a bus elsewhere in the
    // project is refused as not found.
    if (t.bus_id && !scene_has_bus(s, *t.bus_id)) return refuse(ModelError::not_found("bus", *t.bus_id));
    if (t.clip && t.clip->size() > types::kMaxNotes)
      return refuse(ModelError::limit(LimitKind::Notes, types::kMaxNotes, t.clip->size()));
    // check_audio_clips is given one track at a time, so the sum over the scene has to be kept
    // here.
    clips += t.audio_clips.size();
  }
  constexpr std::uint64_t kSceneClips = 512;
  // The limit is inclusive: 512 clips pass and 513 are refused.
  if (clips > kSceneClips) return refuse(ModelError::limit(LimitKind::AudioClipsPerScene, kSceneClips, clips));
  return {};
}

// Checks the ends of a transition that comes with a new scene. The scene is not in the project
// yet, so naming itself must be ruled out before the lookups, which would otherwise report it as
// not found. An end that is not set is accepted.
Check check_transition_refs(const Work& w, const types::Scene& s) {
  if (!s.kind.transition) return {};
  for (const auto& end : {s.kind.from, s.kind.to})
    if (end && *end == s.id)
      return refuse(
          ModelError::params("/scene/kind", fmt::format("a transition never names its own scene ({})", s.id.str())));
  for (const auto& end : {s.kind.from, s.kind.to})
    if (end && !w.find_scene(*end)) return refuse(not_found_scene(*end));
  return {};
}

// Runs every check before the first edit of the deck, in a fixed order: index, contents,
// transition ends, ids, blobs, limits. The inverse needs only the id, because removal finds the
// place by itself.
Done scene_insert(Work& w, const command::SceneInsert& p) {
  const types::Scene& s = *p.scene;
  const std::uint8_t d = p.deck_id.value;
  const std::size_t front = w.clone_front(d);
  const std::size_t count = w.deck(d).scenes.size();
  const bool is_clone = s.is_deck_clone();
  // A clone's index counts from the deck's first scene, any other scene's
  // from the first scene after the clones.
  const std::size_t limit = is_clone ? front : count - front;
  // With 2 clones and 3 other scenes, a clone may take index 0 to 2 and another scene 0 to 3.
  // Index 1 for a non-clone then lands at deck position 3, which keeps the clones a prefix.
  if (p.index > limit) return refuse(ModelError::params("/index", fmt::format("{} > {} scenes", p.index, limit)));
  const std::size_t pos = is_clone ? p.index : front + p.index;

  if (auto ok = check_new_scene(w, s); !ok) return refuse(ok.error());
  if (auto ok = check_transition_refs(w, s); !ok) return refuse(ok.error());

  // The entry list is a buffer shared by commands; without clearing it, entries of an earlier
  // insert would be claimed again.
  w.entries.clear();
  push_scene(w.entries, s, d, kAllKinds);
  if (auto ok = w.claim(w.entries); !ok) return refuse(ok.error());

  const auto data_refs = s.data.blob_refs();
  if (auto ok = w.check_blobs(data_refs); !ok) return refuse(ok.error());
  for (const auto& b : s.buses)
    if (auto ok = w.chain_blobs(b->chain); !ok) return refuse(ok.error());
  for (const auto& t : s.tracks) {
    if (auto ok = w.chain_blobs(t->chain); !ok) return refuse(ok.error());
    if (auto ok = w.audio_blobs(*t); !ok) return refuse(ok.error());
  }

  // Must be read before the insertion: the first call counts the project, and add_scene below
  // would count the new scene a second time.
  auto& counts = w.counts();
  const std::uint64_t nodes = types::scene_nodes(s);
  if (counts.scenes + 1 > types::limits::kScenes)
    return refuse(ModelError::limit(LimitKind::Scenes, types::limits::kScenes, counts.scenes + 1));
  if (counts.tracks + s.tracks.size() > types::limits::kTracks)
    return refuse(ModelError::limit(LimitKind::Tracks, types::limits::kTracks, counts.tracks + s.tracks.size()));
  if (counts.buses + s.buses.size() > types::limits::kBuses)
    return refuse(ModelError::limit(LimitKind::Buses, types::limits::kBuses, counts.buses + s.buses.size()));
  if (counts.nodes + nodes > types::limits::kNodes)
    return refuse(ModelError::limit(LimitKind::Nodes, types::limits::kNodes, counts.nodes + nodes));

  insert_at(w.deck_mut(d).scenes, pos, p.scene);
  counts.add_scene(s);
  // A scene removed earlier in the same list and now put back must not be reported as removed, and
  // the same goes for its tracks.
  w.removed_scenes.erase(s.id);
  for (const auto& t : s.tracks) w.removed_tracks.erase(t->id);
  w.reshaped = true;
  w.key("scene", s.id);
  return one(command::SceneRemove{s.id});
}

// ---- scene.remove ----

Done scene_remove(Work& w, const command::SceneRemove& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  // Taken before the removal, because removing a clone shortens the front and would shift the
  // index used in the inverse.
  const std::size_t front = w.clone_front(at->deck);

  // Holds on to the removed scene: the steps below read its contents, and the inverse carries the
  // same object so that undo brings back everything in it.
  types::ScenePtr removed = take_at(w.deck_mut(at->deck).scenes, at->scene);
  w.release(*removed);
  w.unindex(removed->id);
  // Adjusts only a count already made. If there is none, a later counts() reads the project with
  // the scene already gone.
  if (w.cached_counts) w.cached_counts->sub_scene(*removed);
  w.removed_scenes.insert(removed->id);
  for (const auto& t : removed->tracks) w.removed_tracks.insert(t->id);
  w.reshaped = true;
  w.key("scene", removed->id);

  // Lets go of references to the removed scene and yields the commands that restore them.
  Inv kinds = w.null_kind_refs(removed->id);
  // With 2 clones in front, a non-clone taken from position 4 goes back with index 2.
  const bool is_clone = removed->is_deck_clone();
  // Back at the same place: a clone by its deck position, any other scene
  // by its position after the clones (which may be none).
  const std::size_t index = is_clone || at->scene < front ? at->scene : at->scene - front;
  Inv out;
  out.reserve(1 + kinds.size());
  out.push_back(command::SceneInsert{types::DeckId{static_cast<types::DeckId::Value>(at->deck)}, index, removed});
  // The restored kinds must follow the insertion, since scene_set_kind refuses a transition whose
  // scene is not in the project.
  for (auto& k : kinds) out.push_back(std::move(k));
  return out;
}

// ---- scene.move ----

Done scene_move(Work& w, const command::SceneMove& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  const std::uint8_t s = at->deck, t = p.deck_id.value;
  const bool is_clone = w.scene(*at).is_deck_clone();
  const std::size_t front_s = w.clone_front(s), front_t = w.clone_front(t);
  // A clone moving within its own deck is counted in the front but leaves it first, so there is
  // one place fewer to choose from: 3 clones allow index 0 to 2.
  const std::size_t e = (t == s && is_clone) ? 1 : 0;
  // Also keeps the unsigned front_t - e below from wrapping to a huge limit.
  if (front_t < e) return refuse(ModelError::params("/index", "a deck clone outside its deck's clone front"));

  std::size_t limit = 0, pos = 0;
  if (is_clone) {
    limit = front_t - e;
    pos = p.index;
  } else {
    // The moving scene does not count itself. With 2 clones and 3 others in the same deck, count
    // is 4 and the limit 2, so the scene ends at position 2, 3 or 4.
    const std::size_t count = w.deck(t).scenes.size() - (t == s ? 1 : 0);
    limit = count >= front_t ? count - front_t : 0;
    pos = front_t + p.index;
  }
  if (p.index > limit) return refuse(ModelError::params("/index", fmt::format("{} > {} scenes", p.index, limit)));

  // The scene is taken out before it is put back, so pos refers to the deck without it, as the
  // limits above assume.
  types::ScenePtr moving = take_at(w.deck_mut(s).scenes, at->scene);
  // The id is copied now because the pointer is empty once it has been moved into the deck.
  const uuid::Uuid id = moving->id;
  insert_at(w.deck_mut(t).scenes, pos, std::move(moving));
  if (t != s) {
    if (w.index && w.index->covers(bit(Kind::Scene))) w.index->reparent(id, Parent::of_deck(t));
    // try_emplace keeps the deck of the first move when the scene moves again, which moved_scenes
    // relies on.
    w.scene_origins.try_emplace(id, s);
  }
  w.reshaped = true;
  w.key("scene", id, "deckId");
  w.key("scene", id, "position");
  // Uses the place and front from before the move: position 5 behind 2 clones gives index 3.
  // Applied to the scene in its new place, this returns it to where it was.
  const std::size_t back = is_clone || at->scene < front_s ? at->scene : at->scene - front_s;
  return one(command::SceneMove{id, types::DeckId{static_cast<types::DeckId::Value>(s)}, back});
}

// ---- scene edits ----

Done scene_set_length(Work& w, const command::SceneSetLength& p) {
  // Checked before the lookup, so a bad length is reported even when the scene does not exist.
  if (p.bars < 1 || p.bars > 256)
    return refuse(ModelError::params("/bars", fmt::format("{} is outside [1, 256]", p.bars)));
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  const std::uint16_t old = w.scene(*at).length_bars;
  w.scene_mut(*at).length_bars = p.bars;
  w.key("scene", p.scene_id, "lengthBars");
  // Chords depend on the length, so the last step goes through clear_chords with a flag that says
  // whether the length really changed and the command that restores the old one.
  return w.clear_chords(at->deck, at->scene, p.scene_id, old != p.bars, command::SceneSetLength{p.scene_id, old});
}

Done scene_rename(Work& w, const command::SceneRename& p) {
  if (auto why = de::check_name(p.name)) return refuse(ModelError::params("/name", *why));
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  // A copy, because the stored name is overwritten on the next line and the inverse needs the old
  // one.
  std::string old = w.scene(*at).name;
  w.scene_mut(*at).name = p.name;
  w.key("scene", p.scene_id, "name");
  return one(command::SceneRename{p.scene_id, std::move(old)});
}

// Accepts 7/8 and 32/16, and refuses 33/8 for its numerator and 4/1 for its denominator.
bool meter_ok(const types::Meter& m) noexcept {
  return m.num >= 1 && m.num <= 32 && (m.den == 2 || m.den == 4 || m.den == 8 || m.den == 16);
}

Done scene_set_meter(Work& w, const command::SceneSetMeter& p) {
  if (!meter_ok(p.meter)) return refuse(ModelError::params("/num", "num 1-32, den one of 2, 4, 8, 16"));
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  const types::Meter old = w.scene(*at).meter;
  w.scene_mut(*at).meter = p.meter;
  w.key("scene", p.scene_id, "meter");
  // Setting the meter it already has passes false, since the chord grid stays as it was.
  return w.clear_chords(at->deck, at->scene, p.scene_id, !(old == p.meter), command::SceneSetMeter{p.scene_id, old});
}

Done scene_set_chords(Work& w, const command::SceneSetChords& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  const types::Scene& s = w.scene(*at);
  // The grid is checked against the meter and length the scene has at this moment. In a list, a
  // command that changes either must come before the chords meant for it.
  if (auto bad = app_data::check_grid(p.chords, s.meter.num, s.meter.den, s.length_bars))
    return refuse(ModelError::params("/chords" + bad->path, bad->message));
  // Equal chords give an empty inverse, which unchanged reads as nothing done, and no key is
  // recorded.
  if (s.chords == p.chords) return Inv{};
  // Copied before the write, since s refers to the stored scene.
  app_data::Chords old = s.chords;
  w.scene_mut(*at).chords = p.chords;
  w.key("scene", p.scene_id, "chords");
  return one(command::SceneSetChords{p.scene_id, std::move(old)});
}

Done scene_set_key(Work& w, const command::SceneSetKey& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  // The key it already has ends here, before the scene is written or recorded in the scope.
  if (w.scene(*at).key == p.key) return Inv{};
  auto old = w.scene(*at).key;
  w.scene_mut(*at).key = p.key;
  w.key("scene", p.scene_id, "key");
  return one(command::SceneSetKey{p.scene_id, std::move(old)});
}

Done scene_set_kind(Work& w, const command::SceneSetKind& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  // The ends are checked for a transition only. Either may be unset, but one that is set must name
  // another scene in the project.
  if (p.kind.transition) {
    if (p.kind.from == p.scene_id || p.kind.to == p.scene_id)
      return refuse(ModelError::params("/kind", "a transition never names its own scene"));
    for (const auto& end : {p.kind.from, p.kind.to})
      if (end && !w.find_scene(*end)) return refuse(not_found_scene(*end));
  }
  // Comes after the checks, so an invalid kind is refused even if the scene already has it.
  if (w.scene(*at).kind == p.kind) return Inv{};
  app_data::SceneKind old = w.scene(*at).kind;
  w.scene_mut(*at).kind = p.kind;
  w.key("scene", p.scene_id, "kind");
  return one(command::SceneSetKind{p.scene_id, std::move(old)});
}

// ---- buses ----

Done bus_insert(Work& w, const command::BusInsert& p) {
  const auto at = w.find_scene(p.scene_id);
  if (!at) return refuse(not_found_scene(p.scene_id));
  const types::Bus& b = *p.bus;
  const std::size_t count = w.scene(*at).buses.size();
  // An index equal to the count is allowed and appends the bus.
  if (p.index > count) return refuse(ModelError::params("/index", fmt::format("{} > {} buses", p.index, count)));
  if (auto ok = w.check_chain(b.chain, false); !ok) return refuse(ok.error());

  w.entries.clear();
  push_bus(w.entries, b, p.scene_id, kAllKinds);
  if (auto ok = w.claim(w.entries); !ok) return refuse(ok.error());
  if (auto ok = w.chain_blobs(b.chain); !ok) return refuse(ok.error());

  auto& counts = w.counts();
  // A bus counts as its chain plus 3 nodes, so a chain of 2 adds 5. bus_remove subtracts by the
  // same formula, and the two must change together or the cached count drifts.
  const std::uint64_t nodes = b.chain.size() + 3;
  if (counts.buses + 1 > types::limits::kBuses)
    return refuse(ModelError::limit(LimitKind::Buses, types::limits::kBuses, counts.buses + 1));
  if (counts.nodes + nodes > types::limits::kNodes)
    return refuse(ModelError::limit(LimitKind::Nodes, types::limits::kNodes, counts.nodes + nodes));

  insert_at(w.scene_mut(*at).buses, p.index, p.bus);
  counts.buses += 1;
  counts.nodes += nodes;
  w.reshaped = true;
  w.key("bus", b.id);
  return one(command::BusRemove{b.id});
}

Done bus_remove(Work& w, const command::BusRemove& p) {
  const auto at = w.find_bus(p.bus_id);
  if (!at) return refuse(ModelError::not_found("bus", p.bus_id));
  const SceneLoc sl = at->scene_loc();
  const uuid::Uuid scene_id = w.scene(sl).id;

  // Positions are noted before anything changes, as the links that identify these tracks are
  // cleared below. They stay valid because the edits do not reorder the tracks.
  std::vector<std::size_t> routed;
  const auto& tracks = w.scene(sl).tracks;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i]->bus_id == p.bus_id) routed.push_back(i);

  types::BusPtr removed = take_at(w.scene_mut(sl).buses, at->bus);
  // Clears the routing so that no track of the scene names a bus that is gone.
  for (const std::size_t i : routed) w.track_mut(TrackLoc{sl.deck, sl.scene, i}).bus_id.reset();

  w.release(*removed);
  w.unindex(removed->id);
  // Without a cached count there is nothing to adjust; a later count sees the project without the
  // bus.
  if (w.cached_counts) {
    w.cached_counts->buses -= 1;
    w.cached_counts->nodes -= removed->chain.size() + 3;
  }
  w.reshaped = true;

  w.key("bus", removed->id);
  Inv out;
  out.reserve(1 + routed.size());
  // The bus goes back first, so that it exists again when the track moves after it route to it.
  out.push_back(command::BusInsert{scene_id, at->bus, removed});
  for (const std::size_t i : routed) {
    const uuid::Uuid track_id = w.scene(sl).tracks[i]->id;
    w.key("track", track_id, "busId");
    // A move in place that routes the track to the bus again.
    out.push_back(command::TrackMove{track_id, scene_id, i, removed->id});
  }
  return out;
}

}  // namespace

// Tries the payload types that Work::exec sends to this family. A new scene command needs a case
// there and in kinds_one as well as a branch here, otherwise it ends in the internal error below.
Done exec_scene(Work& w, const Command& c) {
  using namespace command;
  if (const auto* p = c.as<SceneInsert>()) return scene_insert(w, *p);
  if (const auto* p = c.as<SceneRemove>()) return scene_remove(w, *p);
  if (const auto* p = c.as<SceneMove>()) return scene_move(w, *p);
  if (const auto* p = c.as<SceneSetLength>()) return scene_set_length(w, *p);
  if (const auto* p = c.as<SceneRename>()) return scene_rename(w, *p);
  if (const auto* p = c.as<SceneSetMeter>()) return scene_set_meter(w, *p);
  if (const auto* p = c.as<SceneSetChords>()) return scene_set_chords(w, *p);
  if (const auto* p = c.as<SceneSetKey>()) return scene_set_key(w, *p);
  if (const auto* p = c.as<SceneSetKind>()) return scene_set_kind(w, *p);
  return refuse(ModelError::internal("exec_scene given another command"));
}

// Works like exec_scene for the two bus commands, which undo each other: the inverse of either one
// starts with the other.
Done exec_bus(Work& w, const Command& c) {
  using namespace command;
  if (const auto* p = c.as<BusInsert>()) return bus_insert(w, *p);
  if (const auto* p = c.as<BusRemove>()) return bus_remove(w, *p);
  return refuse(ModelError::internal("exec_bus given another command"));
}

}  // namespace qor_model::apply
