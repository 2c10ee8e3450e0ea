// The operations of the work that the commands rely on: lookups, reads and
// copy-on-write writes at locations, id claims, scope keys, blob checks and
// the shared rules.
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "apply/exec.hpp"
#include "qor_json/write.hpp"
#include "qor_model/apply/work.hpp"

namespace qor_model::apply {

using error::ModelError;

namespace {

template <class T>
const T& at(const std::vector<std::shared_ptr<const T>>& list, std::size_t pos) {
  // A position past the end throws from list.at, and an empty pointer throws here. Locations come
  // from the find functions, so either one means a stale location and not bad input.
  const auto& p = list.at(pos);
  if (!p) throw std::logic_error("a record is missing");
  return *p;
}

}  // namespace

// ---- free rules ----

void KeyPart::push_to(std::string& out) const {
  // A part is a fixed word or an id, and both are appended straight to the key without a temporary
  // string.
  if (is_word_) out += word_;
  else id_.push_to(out);
}

std::string quoted(std::string_view text) {
  std::string out;
  // Written as a JSON string, so quotes and control characters in the text come out escaped.
  qor_json::append_string(out, text);
  return out;
}

// The prefix makes the pointer fit the command: "/track" gives /track/altGroupId for an inserted
// track, and an empty prefix gives /altGroupId.
Check check_alt(const std::optional<types::AltGroup>& group, std::string_view prefix) {
  if (!group) return {};
  if (auto why = types::alt_group::check_id(group->id))
    return refuse(ModelError::params(fmt::format("{}/altGroupId", prefix), *why));
  // Orders 0 to 1023 are valid. The 1023 in the message is written out separately and has to
  // follow this bound.
  if (group->order >= 1024)
    return refuse(ModelError::params(fmt::format("{}/altOrder", prefix),
                                     fmt::format("{} is outside [0, {}]", group->order, 1023)));
  return {};
}

// Equal neighbours count as sorted, so a list may hold the same note twice.
bool is_sorted(std::span<const types::Note> notes) noexcept { return std::is_sorted(notes.begin(), notes.end()); }

bool sampler_rule(std::span<const bool> samplers, bool first_allowed) noexcept {
  // A sampler is accepted at index 0 alone, and there only if first_allowed. {true, false} passes
  // for a track and fails for a bus; {false, true} fails for both.
  for (std::size_t i = 0; i < samplers.size(); ++i)
    if (samplers[i] && (i > 0 || !first_allowed)) return false;
  return true;
}

// ---- lookups ----

namespace {

// Plain scans of the document, in deck and list order.
std::optional<SceneLoc> scan_scene(const types::Project& p, const uuid::Uuid& id) {
  for (std::uint8_t d = 0; d < 2; ++d) {
    // A deck may be absent, so its pointer is tested before its scenes are read.
    if (!p.decks[d]) continue;
    const auto& scenes = p.decks[d]->scenes;
    for (std::size_t i = 0; i < scenes.size(); ++i)
      if (scenes[i]->id == id) return SceneLoc{d, i};
  }
  return std::nullopt;
}

// Calls f for each scene in deck order and stops as soon as f returns true. Callers that find what
// they seek return true to skip the rest.
template <class F>
void each_scene(const types::Project& p, F f) {
  for (std::uint8_t d = 0; d < 2; ++d) {
    if (!p.decks[d]) continue;
    const auto& scenes = p.decks[d]->scenes;
    for (std::size_t i = 0; i < scenes.size(); ++i)
      if (f(d, i, *scenes[i])) return;
  }
}

// The index holds no positions, so the indexed lookups and the plain scans both use helpers like
// this one to find the place within a list.
std::optional<std::size_t> pos_in_tracks(const types::Scene& s, const uuid::Uuid& id) {
  for (std::size_t i = 0; i < s.tracks.size(); ++i)
    if (s.tracks[i]->id == id) return i;
  return std::nullopt;
}

std::optional<std::size_t> pos_in_buses(const types::Scene& s, const uuid::Uuid& id) {
  for (std::size_t i = 0; i < s.buses.size(); ++i)
    if (s.buses[i]->id == id) return i;
  return std::nullopt;
}

std::optional<std::size_t> pos_in_chain(const types::Chain& c, const uuid::Uuid& id) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c[i]->id == id) return i;
  return std::nullopt;
}

std::optional<std::size_t> pos_in_clips(const types::Track& t, const uuid::Uuid& id) {
  for (std::size_t i = 0; i < t.audio_clips.size(); ++i)
    if (t.audio_clips[i]->id == id) return i;
  return std::nullopt;
}

}  // namespace

std::optional<SceneLoc> Work::find_scene(const uuid::Uuid& id) const {
  // The index may cover some kinds only. Its answer counts when it covers this kind, and then a
  // missing entry means the id is unknown; otherwise the document is scanned.
  if (index && index->covers(bit(Kind::Scene))) {
    const IndexEntry* e = index->find(id);
    // The deck number is tested before it is used to pick from the two decks. An id that belongs
    // to another kind is treated as not found.
    if (!e || e->kind != Kind::Scene || !e->parent.is_deck || e->parent.deck > 1) return std::nullopt;
    const std::uint8_t d = e->parent.deck;
    if (!project.decks[d]) return std::nullopt;
    const auto& scenes = project.decks[d]->scenes;
    for (std::size_t i = 0; i < scenes.size(); ++i)
      if (scenes[i]->id == id) return SceneLoc{d, i};
    // The entry named this deck but the scene is not in it, so the result is not found and no
    // second search is made.
    return std::nullopt;
  }
  return scan_scene(project, id);
}

std::optional<TrackLoc> Work::find_track(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::Track))) {
    const IndexEntry* e = index->find(id);
    if (!e || e->kind != Kind::Track) return std::nullopt;
    // Goes from the track's entry to its scene by id. find_scene decides for itself whether to use
    // the index or scan, so this works even if scenes are not indexed.
    const auto s = find_scene(e->parent.owner);
    if (!s) return std::nullopt;
    const auto t = pos_in_tracks(scene(*s), id);
    if (!t) return std::nullopt;
    return TrackLoc{s->deck, s->scene, *t};
  }
  std::optional<TrackLoc> out;
  // Writing out from inside the callback and returning whether it is set ends the scan at the
  // first match.
  each_scene(project, [&](std::uint8_t d, std::size_t i, const types::Scene& s) {
    if (const auto t = pos_in_tracks(s, id)) out = TrackLoc{d, i, *t};
    return out.has_value();
  });
  return out;
}

std::optional<BusLoc> Work::find_bus(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::Bus))) {
    const IndexEntry* e = index->find(id);
    if (!e || e->kind != Kind::Bus) return std::nullopt;
    // The same climb as in find_track: from the entry to the parent scene, then the position in
    // its bus list.
    const auto s = find_scene(e->parent.owner);
    if (!s) return std::nullopt;
    const auto b = pos_in_buses(scene(*s), id);
    if (!b) return std::nullopt;
    return BusLoc{s->deck, s->scene, *b};
  }
  std::optional<BusLoc> out;
  each_scene(project, [&](std::uint8_t d, std::size_t i, const types::Scene& s) {
    if (const auto b = pos_in_buses(s, id)) out = BusLoc{d, i, *b};
    return out.has_value();
  });
  return out;
}

std::optional<OwnerLoc> Work::find_owner(const uuid::Uuid& id) const {
  // Asks for buses and tracks together, because the kind stored in one entry then tells which of
  // the two lookups to run.
  if (index && index->covers(bit(Kind::Bus) | bit(Kind::Track))) {
    const IndexEntry* e = index->find(id);
    if (!e) return std::nullopt;
    if (e->kind == Kind::Track) {
      if (auto t = find_track(id)) return OwnerLoc{*t};
    } else if (e->kind == Kind::Bus) {
      if (auto b = find_bus(id)) return OwnerLoc{*b};
    }
    // The id is known but belongs to neither a track nor a bus, for example to a scene or a slot,
    // or its parent could not be found.
    return std::nullopt;
  }
  // Without that coverage both lookups are tried, tracks first. Ids are unique across kinds, so
  // the order affects the cost and not the result.
  if (auto t = find_track(id)) return OwnerLoc{*t};
  if (auto b = find_bus(id)) return OwnerLoc{*b};
  return std::nullopt;
}

std::optional<StripLoc> Work::find_strip(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::Scene) | bit(Kind::Bus) | bit(Kind::Track))) {
    const IndexEntry* e = index->find(id);
    if (!e) return std::nullopt;
    // The entry's kind picks a single lookup. An id of a slot or clip falls through to not found,
    // as it has no mixer strip.
    switch (e->kind) {
      case Kind::Scene:
        if (auto s = find_scene(id)) return StripLoc{*s};
        break;
      case Kind::Bus:
        if (auto b = find_bus(id)) return StripLoc{*b};
        break;
      case Kind::Track:
        if (auto t = find_track(id)) return StripLoc{*t};
        break;
      default:
        break;
    }
    return std::nullopt;
  }
  if (auto s = find_scene(id)) return StripLoc{*s};
  if (auto b = find_bus(id)) return StripLoc{*b};
  if (auto t = find_track(id)) return StripLoc{*t};
  return std::nullopt;
}

std::optional<SlotLoc> Work::find_slot(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::Slot))) {
    const IndexEntry* e = index->find(id);
    if (!e || e->kind != Kind::Slot) return std::nullopt;
    // Works upwards: the owner first, which itself finds its scene, and then the position in the
    // owner's chain. If the owner was removed, the search ends here even when the slot's entry is
    // still in the index.
    const auto o = find_owner(e->parent.owner);
    if (!o) return std::nullopt;
    const auto p = pos_in_chain(chain(*o), id);
    if (!p) return std::nullopt;
    return SlotLoc{*o, *p};
  }
  std::optional<SlotLoc> out;
  each_scene(project, [&](std::uint8_t d, std::size_t i, const types::Scene& s) {
    // Tracks are searched before buses, and the location records which of the two owns the chain.
    for (std::size_t t = 0; t < s.tracks.size(); ++t)
      if (const auto p = pos_in_chain(s.tracks[t]->chain, id)) {
        out = SlotLoc{TrackLoc{d, i, t}, *p};
        return true;
      }
    for (std::size_t b = 0; b < s.buses.size(); ++b)
      if (const auto p = pos_in_chain(s.buses[b]->chain, id)) {
        out = SlotLoc{BusLoc{d, i, b}, *p};
        return true;
      }
    return false;
  });
  return out;
}

std::optional<ClipLoc> Work::find_clip(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::Clip))) {
    const IndexEntry* e = index->find(id);
    if (!e || e->kind != Kind::Clip) return std::nullopt;
    const auto t = find_track(e->parent.owner);
    if (!t) return std::nullopt;
    const auto& tr = track(*t);
    // The track may have lost its clip or been given another since the entry was made, so the id
    // is compared again.
    if (!tr.clip || tr.clip->id != id) return std::nullopt;
    // A track holds at most one such clip, so the track's location serves as the clip's location.
    return *t;
  }
  std::optional<ClipLoc> out;
  each_scene(project, [&](std::uint8_t d, std::size_t i, const types::Scene& s) {
    for (std::size_t t = 0; t < s.tracks.size(); ++t)
      if (s.tracks[t]->clip && s.tracks[t]->clip->id == id) {
        out = TrackLoc{d, i, t};
        return true;
      }
    return false;
  });
  return out;
}

std::optional<AudioClipLoc> Work::find_audio_clip(const uuid::Uuid& id) const {
  if (index && index->covers(bit(Kind::AudioClip))) {
    const IndexEntry* e = index->find(id);
    if (!e || e->kind != Kind::AudioClip) return std::nullopt;
    const auto t = find_track(e->parent.owner);
    if (!t) return std::nullopt;
    // Audio clips are a list, so unlike find_clip this needs a position besides the track.
    const auto p = pos_in_clips(track(*t), id);
    if (!p) return std::nullopt;
    return AudioClipLoc{*t, *p};
  }
  std::optional<AudioClipLoc> out;
  each_scene(project, [&](std::uint8_t d, std::size_t i, const types::Scene& s) {
    for (std::size_t t = 0; t < s.tracks.size(); ++t)
      if (const auto p = pos_in_clips(*s.tracks[t], id)) {
        out = AudioClipLoc{TrackLoc{d, i, t}, *p};
        return true;
      }
    return false;
  });
  return out;
}

// ---- reads ----

const types::Deck& Work::deck(std::uint8_t d) const {
  // An index above the array's range throws from at, and an absent deck throws below. Lookups skip
  // absent decks, so a location they return does not lead here.
  const auto& p = project.decks.at(d);
  if (!p) throw std::logic_error("a deck is missing");
  return *p;
}

// Each read goes down from the deck through the checked helper, so a stale position throws instead
// of reading past the end of a list.
const types::Scene& Work::scene(std::uint8_t d, std::size_t pos) const { return at(deck(d).scenes, pos); }
const types::Track& Work::track(const TrackLoc& l) const { return at(scene(l.deck, l.scene).tracks, l.track); }
const types::Bus& Work::bus(const BusLoc& l) const { return at(scene(l.deck, l.scene).buses, l.bus); }

const types::Chain& Work::chain(const OwnerLoc& l) const {
  // An owner is a track or a bus, so a location that is not a track must hold a bus.
  if (const auto* t = std::get_if<TrackLoc>(&l)) return track(*t).chain;
  return bus(std::get<BusLoc>(l)).chain;
}

const types::Slot& Work::slot(const SlotLoc& l) const { return at(chain(l.owner), l.slot); }
const types::AudioClip& Work::audio_clip(const AudioClipLoc& l) const { return at(track(l.track).audio_clips, l.clip); }

// Returned by value, so the caller may go on to change the chain without losing the id.
uuid::Uuid Work::owner_id(const OwnerLoc& l) const {
  if (const auto* t = std::get_if<TrackLoc>(&l)) return track(*t).id;
  return bus(std::get<BusLoc>(l)).id;
}

// ---- copy-on-write writes ----

types::Deck& Work::deck_mut(std::uint8_t d) { return own(project.decks.at(d)); }
// Writing starts at the deck and makes every record on the way down this work's own before handing
// it out. Other holders of the old records see no change. A reference taken earlier through the
// read functions may still point to the old record, so read what is needed first.
types::Scene& Work::scene_mut(std::uint8_t d, std::size_t pos) { return own(deck_mut(d).scenes.at(pos)); }
types::Track& Work::track_mut(const TrackLoc& l) { return own(scene_mut(l.deck, l.scene).tracks.at(l.track)); }
types::Bus& Work::bus_mut(const BusLoc& l) { return own(scene_mut(l.deck, l.scene).buses.at(l.bus)); }

// The reference is good until the chain or a record above it is replaced, so it should be fetched
// again after other writes.
types::Chain& Work::chain_mut(const OwnerLoc& l) {
  if (const auto* t = std::get_if<TrackLoc>(&l)) return track_mut(*t).chain;
  return bus_mut(std::get<BusLoc>(l)).chain;
}

// Owns the slot record as well as the chain that holds it, since slots are shared pointers and a
// copied chain still points to the old ones.
types::Slot& Work::slot_mut(const SlotLoc& l) { return own(chain_mut(l.owner).at(l.slot)); }
types::AudioClip& Work::audio_clip_mut(const AudioClipLoc& l) {
  return own(track_mut(l.track).audio_clips.at(l.clip));
}

// ---- ids ----

Check Work::claim(std::span<const IndexEntry> news) {
  // Two ways to keep ids unique. With a set of all ids at hand each new id is inserted, and a
  // failed insert shows a clash with the document or with an earlier id of the same batch. Without
  // it the document is scanned once.
  if (ids) {
    for (const auto& e : news)
      if (!ids->insert(e.id).second) return refuse(error::IdInUse{e.id});
  } else {
    claimed.clear();
    for (const auto& e : news) claimed.push_back(e.id);
    // Sorting brings repeated ids within the batch next to each other and allows the binary search
    // in the scan below.
    std::sort(claimed.begin(), claimed.end());
    if (const auto dup = std::adjacent_find(claimed.begin(), claimed.end()); dup != claimed.end())
      return refuse(error::IdInUse{*dup});
    std::optional<uuid::Uuid> taken;
    // Remembers the first clash and answers true from then on, which ends the loops and the scan.
    const auto check = [&](const uuid::Uuid& id) {
      if (!taken && std::binary_search(claimed.begin(), claimed.end(), id)) taken = id;
      return taken.has_value();
    };
    // Visits scenes, buses, tracks, clips, audio clips and the slots of both kinds of chain. A new
    // kind of record with an id has to be added here, or its ids could be claimed twice.
    each_scene(project, [&](std::uint8_t, std::size_t, const types::Scene& s) {
      if (check(s.id)) return true;
      for (const auto& b : s.buses) {
        if (check(b->id)) return true;
        for (const auto& sl : b->chain)
          if (check(sl->id)) return true;
      }
      for (const auto& t : s.tracks) {
        if (check(t->id)) return true;
        if (t->clip && check(t->clip->id)) return true;
        for (const auto& sl : t->chain)
          if (check(sl->id)) return true;
        for (const auto& c : t->audio_clips)
          if (check(c->id)) return true;
      }
      return false;
    });
    if (taken) return refuse(error::IdInUse{*taken});
  }
  // Entries reach the index after the whole batch has passed, so a refused claim leaves the index
  // as it was.
  if (index)
    for (const auto& e : news) index->put(e);
  return {};
}

namespace {
void erase_ids(std::set<uuid::Uuid>& ids, const std::vector<IndexEntry>& entries) {
  for (const auto& e : entries) ids.erase(e.id);
}
}  // namespace

void Work::release(const types::Scene& s) {
  // Without the set there is nothing to give back: claim then reads the document itself, where the
  // removed record no longer is.
  if (!ids) return;
  entries.clear();
  // The deck number 0 is a filler. The entries are used for their ids alone and the parent is
  // ignored, which is also why the track and bus versions pass an empty one.
  push_scene(entries, s, 0, kAllKinds);
  erase_ids(*ids, entries);
}

void Work::release(const types::Track& t) {
  if (!ids) return;
  entries.clear();
  push_track(entries, t, {}, kAllKinds);
  erase_ids(*ids, entries);
}

void Work::release(const types::Bus& b) {
  if (!ids) return;
  entries.clear();
  push_bus(entries, b, {}, kAllKinds);
  erase_ids(*ids, entries);
}

void Work::release(const types::Slot& s) {
  // A slot has no records with ids below it, so its own id is all there is to free.
  if (ids) ids->erase(s.id);
}

void Work::release(const types::AudioClip& c) {
  if (ids) ids->erase(c.id);
}

void Work::unindex(const uuid::Uuid& id) {
  // Kept apart from release, since ids and index are separate and either may be absent.
  if (index) index->erase(id);
}

// ---- scope ----

void Work::key(std::string_view kind, KeyPart part, std::string_view field) {
  std::string k;
  // 36 is the length of a UUID in text form. A slot key such as slot:<id>:position needs 4 + 1 +
  // 36 + 1 + 8 = 50 characters.
  k.reserve(kind.size() + 1 + 36 + (field.empty() ? 0 : 1 + field.size()));  // one allocation for the key
  k += kind;
  k += ':';
  part.push_to(k);
  // Without a field the key stands for the record as a whole, as used for inserts and removals.
  if (!field.empty()) {
    k += ':';
    k += field;
  }
  // Keys are appended without looking for repeats, so a record written twice appears twice.
  scope.push_back(std::move(k));
}

// ---- blobs ----

Check Work::check_blobs(std::span<const types::BlobRef> refs) const {
  // Stops at the first unknown blob and reports that one. An empty list passes.
  for (const auto& r : refs)
    if (!known.contains(r.str())) return refuse(error::BlobMissing{r.str()});
  return {};
}

Check Work::audio_blobs(const types::Track& t) const {
  // Covers the audio clips' sources and then the references in the track's own data. The chain's
  // blobs are left to chain_blobs, so an inserted track needs both calls.
  for (const auto& c : t.audio_clips)
    if (!known.contains(c->source.str())) return refuse(error::BlobMissing{c->source.str()});
  const auto refs = t.data.blob_refs();
  return check_blobs(refs);
}

Check Work::chain_blobs(const types::Chain& c) const {
  std::vector<types::BlobRef> refs;
  for (const auto& s : c) {
    // One buffer serves all slots. It must be emptied for each, or earlier references would be
    // checked again.
    refs.clear();
    types::slot_refs(s->kind, refs);
    if (auto ok = check_blobs(refs); !ok) return ok;
  }
  return {};
}

// ---- rules and limits ----

Check Work::check_chain(const types::Chain& c, bool is_track) const {
  if (c.size() > types::kMaxChain) return refuse(ModelError::limit(error::LimitKind::Slots, types::kMaxChain, c.size()));
  // The same rule as sampler_rule, written out here so that the error can name the offending
  // position, such as /chain/2.
  for (std::size_t i = 0; i < c.size(); ++i)
    if (is_sampler(*c[i]) && (i > 0 || !is_track))
      return refuse(ModelError::params(de::index("/chain", i), "a sampler is an instrument: only chain[0] of a track"));
  return {};
}

Check Work::check_audio_clips(const std::vector<types::AudioClipPtr>& clips, std::string_view prefix) const {
  if (clips.size() > types::kMaxAudioClips)
    return refuse(ModelError::limit(error::LimitKind::AudioClips, types::kMaxAudioClips, clips.size()));
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (auto fault = clips[i]->check())
      return refuse(
          ModelError::params(fmt::format("{}/audioClips/{}/{}", prefix, i, fault->field), std::move(fault->message)));
  return {};
}

Check Work::scene_clip_room(std::uint8_t d, std::size_t scene_pos, std::uint64_t adding) const {
  // Adding no clips passes at once, even in a scene that is already full.
  if (adding == 0) return {};
  constexpr std::uint64_t kLimit = 512;
  std::uint64_t sum = adding;
  // Counts what the scene holds plus what is coming. With 510 clips present, 2 more make 512 and
  // pass, and 3 more make 513 and are refused.
  for (const auto& t : scene(d, scene_pos).tracks) sum += t->audio_clips.size();
  if (sum > kLimit) return refuse(ModelError::limit(error::LimitKind::AudioClipsPerScene, kLimit, sum));
  return {};
}

Check Work::alt_room(std::uint8_t d, std::size_t scene_pos, const std::optional<uuid::Uuid>& leave_out,
                     const std::optional<types::AltGroup>& group) const {
  if (!group) return {};
  // A set counts distinct groups, so joining a group already used in the scene adds nothing. The
  // views point into the argument and the tracks, both of which outlive this call.
  std::set<std::string_view> groups{group->id};
  for (const auto& t : scene(d, scene_pos).tracks)
    if (t->alt_group && !(leave_out && t->id == *leave_out)) groups.insert(t->alt_group->id);
  // The order inside a group plays no part here; check_alt tests that.
  if (groups.size() > types::alt_group::kMaxGroupsPerScene)
    return refuse(ModelError::limit(error::LimitKind::AltGroups, types::alt_group::kMaxGroupsPerScene, groups.size()));
  return {};
}

// ---- deck clones, chords, scene kinds ----

std::size_t Work::clone_front(std::uint8_t d) const {
  // Counts the clones at the front and stops at the first scene that is not one. For clone, clone,
  // other, clone the result is 2.
  std::size_t n = 0;
  for (const auto& s : deck(d).scenes) {
    if (!s->is_deck_clone()) break;
    ++n;
  }
  return n;
}

Inv Work::clear_chords(std::uint8_t d, std::size_t pos, const uuid::Uuid& id, bool clear, command::Command inverse) {
  Inv out;
  out.push_back(std::move(inverse));
  // Empty chords need no clearing, so no key is recorded and the caller's inverse is returned
  // alone.
  if (!clear || scene(d, pos).chords.is_empty_value()) return out;
  // Copied before scene_mut replaces the value, since the second inverse command has to put the
  // old chords back.
  app_data::Chords old = scene(d, pos).chords;
  scene_mut(d, pos).chords = app_data::Chords{};
  key("scene", id, "chords");
  // Comes after the caller's inverse, so on undo the scene is first restored by that command and
  // then gets its chords back.
  out.push_back(command::SceneSetChords{id, std::move(old)});
  return out;
}

Inv Work::null_kind_refs(const uuid::Uuid& scene_id) {
  // Clears each transition's link to the given scene and returns one command per changed scene
  // that restores its former kind.
  Inv out;
  for (std::uint8_t d = 0; d < 2; ++d) {
    if (!project.decks[d]) continue;
    for (std::size_t i = 0; i < deck(d).scenes.size(); ++i) {
      const auto& kind = scene(d, i).kind;
      if (!kind.transition) continue;
      // Both ends may name the same scene. They are noted now because kind refers to the record as
      // it was before scene_mut.
      const bool from = kind.from == scene_id, to = kind.to == scene_id;
      if (!from && !to) continue;
      // The whole kind is saved, so a single inverse brings back both ends even if both are
      // cleared.
      app_data::SceneKind old = kind;
      auto& s = scene_mut(d, i);
      if (from) s.kind.from.reset();
      if (to) s.kind.to.reset();
      key("scene", s.id, "kind");
      out.push_back(command::SceneSetKind{s.id, std::move(old)});
    }
  }
  return out;
}

// ---- arrangements ----

Check Work::touch_arrangement(std::string_view id) {
  // The set remembers the ids touched in this work, so a second add or remove of the same
  // arrangement is refused, whichever of the two came first.
  if (!touched_arrangements.emplace(id).second)
    return refuse(ModelError::params("/arrangementId",
                                     fmt::format("one intent adds or removes the arrangement {} at most once", quoted(id))));
  return {};
}

const arrangement::Holder* Work::arrangement_holder(std::string_view id) const {
  const auto it = held.find(id);
  // Null when no arrangement with this id is held. Otherwise the pointer leads into held, so it
  // must not be used after that entry is removed.
  return it == held.end() ? nullptr : &it->second;
}

}  // namespace qor_model::apply
