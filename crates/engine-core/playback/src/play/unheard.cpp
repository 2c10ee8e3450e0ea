// What a compile that was published reports: the items that did not
// compile and the audio clips that cannot be heard, each told only when it
// differs from what was told last.
#include <algorithm>
#include <set>

#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::play {

namespace mt = qor_model::types;
using qor_json::Object;
using qor_json::Value;

namespace {

// Shared by the clipsDropped items and the clipsUnheard list, so both carry the same sentence.
constexpr std::string_view kUnheardReason =
    "The track's instrument takes no audio input, so its audio clips are not heard.";

// Two items count as equal when their described text is equal; a difference that describe does not
// show is no change here.
bool same_item(const qor_compile::NotCompiled& a, const qor_compile::NotCompiled& b) {
  return qor_compile::describe(a) == qor_compile::describe(b);
}

/// The (clip, bytes) pairs of the clips over the wired budget, in list order.
std::vector<std::pair<qor_model::uuid::Uuid, std::uint64_t>> unwired_clips(
    const std::vector<qor_compile::NotCompiled>& list) {
  std::vector<std::pair<qor_model::uuid::Uuid, std::uint64_t>> out;
  for (const auto& n : list)
    if (const auto* c = std::get_if<qor_compile::silent::ClipUnwired>(&n)) out.emplace_back(c->clip, c->bytes);
  return out;
}

}  // namespace

// Narrows the project down to tracks whose clips may go unheard; unheard_set asks about their
// instruments later. A track kept here has at least one audio clip and an enabled External slot at
// the head of its chain, and unheard_set relies on that without checking again.
D9Basis D9Basis::of(const mt::Project& p, const qor_compile::Report& report, const qor_compile::Bridges* bridges) {
  D9Basis out;
  for (const auto& [deck, id] : report.scenes) {
    const auto s = p.scene(id);
    if (!s) continue;
    for (const auto& t : s->tracks) {
      if (t->audio_clips.empty() || t->chain.empty()) continue;
      const mt::Slot& head = *t->chain.front();
      if (!head.enabled || !std::holds_alternative<mt::External>(head.kind)) continue;
      // A head that is not hosted, or whose dry signal is heard, keeps its track out of the basis.
      if (qor_compile::head_hosted(head, bridges) && !qor_compile::head_dry_heard(head, bridges))
        out.tracks.push_back(t);
    }
  }
  return out;
}

std::vector<UnheardItem> unheard_set(const D9Basis& basis, const Doc& doc) {
  std::vector<UnheardItem> out;
  if (!doc.takes_no_audio) return out;
  for (const auto& t : basis.tracks) {
    const mt::Slot& head = *t->chain.front();
    // std::get would throw for another kind of slot, so this depends on the filter in D9Basis::of.
    if (!doc.takes_no_audio(std::get<mt::External>(head.kind))) continue;
    // The count is stored in 16 bits: 70000 clips are reported as 65535 instead of wrapping round
    // to 4464.
    const auto clips = std::min<std::size_t>(t->audio_clips.size(), 65535);
    out.push_back(UnheardItem{t->id, head.id, static_cast<std::uint16_t>(clips)});
  }
  return out;
}

std::vector<Value> unheard_json(const std::vector<UnheardItem>& items) {
  std::vector<Value> out;
  for (const auto& u : items)
    out.push_back(Value(Object{{"slotId", Value(u.slot.str())}, {"trackId", Value(u.track.str())},
                               {"count", Value(static_cast<std::uint64_t>(u.count))}, {"reason", Value(kUnheardReason)}}));
  return out;
}

// While last_unheard_ holds nothing, even an empty list is sent; after that an equal list sends
// nothing. The comparison follows list order, so the same items in another order are sent again.
void Play::tell_unheard(std::vector<UnheardItem> list) {
  if (!last_unheard_ || *last_unheard_ != list) {
    qor_json::Array items;
    for (auto& j : unheard_json(list)) items.push_back(std::move(j));
    notices_.push_back(Value(Object{{"kind", Value("clipsUnheard")}, {"items", Value(std::move(items))}}));
  }
  last_unheard_ = std::move(list);
}

// The order of steps matters. tell_unheard overwrites last_unheard_, which the loop for fresh
// items compares against, and tell_zone_budget reads the updated not_compiled_, so both calls come
// last.
void Play::accept_compile(const qor_compile::Report& report, D9Basis basis, std::vector<UnheardItem> unheard) {
  unheard_basis_ = std::move(basis);
  qor_json::Array fresh;
  for (const auto& u : unheard) {
    if (last_unheard_ && std::find(last_unheard_->begin(), last_unheard_->end(), u) != last_unheard_->end()) continue;
    fresh.push_back(Value(Object{{"what", Value("clipsDropped")}, {"slotId", Value(u.slot.str())},
                                 {"trackId", Value(u.track.str())}, {"count", Value(static_cast<std::uint64_t>(u.count))},
                                 {"reason", Value(kUnheardReason)}}));
  }
  const auto& next = report.not_compiled;
  // The sizes are compared first because std::equal with three iterators would read past the end
  // of a shorter not_compiled_.
  const bool equal = next.size() == not_compiled_.size() &&
                     std::equal(next.begin(), next.end(), not_compiled_.begin(), same_item);
  if (!equal) {
    // An item whose key was in the last list is not raised again, even if its described text
    // changed. A list that merely lost items or changed order therefore adds nothing to the
    // notCompiled notice.
    std::set<ItemKey> known;
    for (const auto& o : not_compiled_) known.insert(item_key(o));
    qor_json::Array items;
    // These point into the report's own list, which outlives them, and let the mismatch notices
    // follow the notCompiled notice.
    std::vector<const qor_compile::silent::ClipHeaderMismatch*> mismatches;
    for (const auto& n : next) {
      if (known.contains(item_key(n))) continue;
      if (auto j = raised(n)) items.push_back(std::move(*j));
      if (const auto* m = std::get_if<qor_compile::silent::ClipHeaderMismatch>(&n)) mismatches.push_back(m);
    }
    // Newly unheard tracks share one notice with the new compile items; clearing fresh keeps the
    // check after this block from sending a second one.
    for (auto& u : fresh) items.push_back(std::move(u));
    fresh.clear();
    if (!items.empty()) notices_.push_back(Value(Object{{"kind", Value("notCompiled")}, {"items", Value(std::move(items))}}));
    for (const auto* m : mismatches)
      notices_.push_back(Value(Object{{"kind", Value("audioClipHeaderMismatch")}, {"clipId", Value(m->clip.str())},
                                      {"field", Value(m->field)}, {"stored", Value(m->stored)},
                                      {"found", Value(m->found)}}));
    // The clips over the wired budget, told whenever the (clip, bytes) pairs
    // change, an emptied list too, so the front-end can clear its report.
    const auto over = unwired_clips(next);
    // The old pairs are still read from not_compiled_, so this has to come before the assignment
    // below.
    if (over != unwired_clips(not_compiled_)) {
      qor_json::Array ids;
      std::uint64_t bytes = 0;
      for (const auto& [clip, b] : over) {
        ids.push_back(Value(clip.str()));
        bytes += b;
      }
      notices_.push_back(Value(Object{{"kind", Value("clipOverBudget")}, {"clipIds", Value(std::move(ids))},
                                      {"unwiredBytes", Value(bytes)}, {"budget", Value(budget())}}));
    }
    not_compiled_ = next;
  }
  // Still holds items when the compile list is unchanged but a track has become unheard.
  if (!fresh.empty()) notices_.push_back(Value(Object{{"kind", Value("notCompiled")}, {"items", Value(std::move(fresh))}}));
  tell_unheard(std::move(unheard));
  tell_zone_budget();
}

// Called even when the compile list is unchanged, because a zone's reason comes from the store and
// can differ from one compile to the next.
void Play::tell_zone_budget() {
  std::vector<ZoneBudget> list;
  for (const auto& n : not_compiled_) {
    const auto* z = std::get_if<qor_compile::silent::ZoneUnwired>(&n);
    if (!z) continue;
    // "refused": the store could not lock the buffer; "budget": no room in the wired budget.
    bool refused = false;
    // Without a store, a hash for the sample or an answer from the store, the reason stays
    // "budget".
    if (store_)
      if (const auto h = qor_compile::samples::blob_sha(z->sample)) refused = store_->zone_unwired(*h).value_or(false);
    list.push_back({z->track.str(), z->slot.str(), z->sample.str(), refused ? "refused" : "budget", z->bytes});
  }
  // Sorting makes the comparison independent of the report's order.
  std::sort(list.begin(), list.end());
  // A list that has become empty differs from the stored one and is sent, with no zones and 0
  // bytes.
  if (list == zone_budget_) return;
  qor_json::Array zones;
  std::uint64_t bytes = 0;
  bool any_refused = false;
  for (const auto& e : list) {
    zones.push_back(Value(Object{{"trackId", Value(e.track)}, {"slotId", Value(e.slot)}, {"sample", Value(e.sample)},
                                 {"reason", Value(e.reason)}}));
    bytes += e.bytes;
    // One refused zone makes the whole notice "refused"; the zones keep their own reasons.
    any_refused |= e.reason == "refused";
  }
  notices_.push_back(Value(Object{{"kind", Value("zoneOverBudget")}, {"reason", Value(any_refused ? "refused" : "budget")},
                                  {"zones", Value(std::move(zones))}, {"unwiredBytes", Value(bytes)},
                                  {"budget", Value(budget())}}));
  zone_budget_ = std::move(list);
}

}  // namespace qor_engine_core::play
