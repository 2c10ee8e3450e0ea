// The lookup index of heavy intents and the entry walks it is built from.
#include <algorithm>

#include "qor_model/apply/work.hpp"

namespace qor_model::apply {

// The mask picks the kinds one by one, so a mask with only the slot bit still lists the chain
// without listing the bus. Slots name the bus as their parent, not the scene.
void push_bus(std::vector<IndexEntry>& out, const types::Bus& b, const uuid::Uuid& scene, std::uint8_t mask) {
  if (mask & bit(Kind::Bus)) out.push_back({b.id, Kind::Bus, Parent::of_owner(scene)});
  if (mask & bit(Kind::Slot))
    for (const auto& s : b.chain) out.push_back({s->id, Kind::Slot, Parent::of_owner(b.id)});
}

// The clip, the chain's slots and the audio clips all name the track as their parent; only the
// track's own entry names the scene. A track without a clip adds no clip entry.
void push_track(std::vector<IndexEntry>& out, const types::Track& t, const uuid::Uuid& scene, std::uint8_t mask) {
  if (mask & bit(Kind::Track)) out.push_back({t.id, Kind::Track, Parent::of_owner(scene)});
  if ((mask & bit(Kind::Clip)) && t.clip) out.push_back({t.clip->id, Kind::Clip, Parent::of_owner(t.id)});
  if (mask & bit(Kind::Slot))
    for (const auto& s : t.chain) out.push_back({s->id, Kind::Slot, Parent::of_owner(t.id)});
  if (mask & bit(Kind::AudioClip))
    for (const auto& c : t.audio_clips) out.push_back({c->id, Kind::AudioClip, Parent::of_owner(t.id)});
}

void push_scene(std::vector<IndexEntry>& out, const types::Scene& s, std::uint8_t deck, std::uint8_t mask) {
  if (mask & bit(Kind::Scene)) out.push_back({s.id, Kind::Scene, Parent::of_deck(deck)});
  // Buses are walked when either bit is set, since slots also live in bus chains.
  if (mask & (bit(Kind::Bus) | bit(Kind::Slot))) {
    for (const auto& b : s.buses) {
      if (mask & bit(Kind::Bus)) out.push_back({b->id, Kind::Bus, Parent::of_owner(s.id)});
      if (mask & bit(Kind::Slot))
        for (const auto& sl : b->chain) out.push_back({sl->id, Kind::Slot, Parent::of_owner(b->id)});
    }
  }
  // Slots count as a track kind too. A mask with none of these bits, such as scenes alone, skips
  // the walk over the tracks.
  constexpr std::uint8_t kTrackKinds = bit(Kind::Track) | bit(Kind::Clip) | bit(Kind::Slot) | bit(Kind::AudioClip);
  if (mask & kTrackKinds)
    for (const auto& t : s.tracks) push_track(out, *t, s.id, mask);
}

// Deck `a` is recorded as deck 0 and `b` as deck 1 in the parents of their scenes.
Index Index::build(const types::Deck& a, const types::Deck& b, std::uint8_t mask) {
  std::vector<IndexEntry> entries;
  entries.reserve(1024);
  for (const auto& s : a.scenes) push_scene(entries, *s, 0, mask);
  for (const auto& s : b.scenes) push_scene(entries, *s, 1, mask);
  // One bulk build: sorted input makes each hinted insert constant time. A
  // document never repeats an id; if one did, its first entry would stay.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& x, const IndexEntry& y) { return x.id < y.id; });
  Index ix;
  // The mask is kept so that `put` lets in the same kinds the index was built with.
  ix.mask_ = mask;
  for (const auto& e : entries) ix.map_.emplace_hint(ix.map_.end(), e.id, e);
  return ix;
}

// Null means only that the index has no such entry: a record of a kind outside the mask is not
// found even when the document holds it.
const IndexEntry* Index::find(const uuid::Uuid& id) const noexcept {
  const auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

// Unlike the bulk build, a repeated id here replaces the earlier entry. Kinds outside the mask are
// ignored.
void Index::put(const IndexEntry& e) {
  if (mask_ & bit(e.kind)) map_.insert_or_assign(e.id, e);
}

// Changes one entry and does nothing for an unknown id. Entries below it name their owner by id,
// so moving a track to another scene leaves its slots and clips correct.
void Index::reparent(const uuid::Uuid& id, const Parent& p) {
  if (const auto it = map_.find(id); it != map_.end()) it->second.parent = p;
}

}  // namespace qor_model::apply
