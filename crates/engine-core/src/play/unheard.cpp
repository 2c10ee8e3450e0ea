// What a compile that was published reports: the items that did not
// compile and the audio clips that cannot be heard, each told only when it
// differs from what was told last.
#include <algorithm>

#include "qor_engine_core/play.hpp"

namespace qor_engine_core::play {

namespace mt = qor_model::types;
using qor_json::Object;
using qor_json::Value;

namespace {

constexpr std::string_view kUnheardReason =
    "The track's instrument takes no audio input, so its audio clips are not heard.";

// Two items are the same when their descriptions match, so a difference that the description does
// not show raises no new notice.
bool same_item(const qor_compile::NotCompiled& a, const qor_compile::NotCompiled& b) {
  return qor_compile::describe(a) == qor_compile::describe(b);
}

}  // namespace

// Collects the tracks with audio clips whose first chain slot is an enabled external plugin that
// is hosted and whose dry signal is not heard. Only the first slot decides; later ones are not
// looked at. Scenes the project no longer finds are skipped.
D9Basis D9Basis::of(const mt::Project& p, const qor_compile::Report& report, const qor_compile::Bridges* bridges) {
  D9Basis out;
  for (const auto& [deck, id] : report.scenes) {
    const auto s = p.scene(id);
    if (!s) continue;
    for (const auto& t : s->tracks) {
      // The check for an empty chain must come before `front()` below, which is undefined on an
      // empty one.
      if (t->audio_clips.empty() || t->chain.empty()) continue;
      const mt::Slot& head = *t->chain.front();
      if (!head.enabled || !std::holds_alternative<mt::External>(head.kind)) continue;
      if (qor_compile::head_hosted(head, bridges) && !qor_compile::head_dry_heard(head, bridges))
        out.tracks.push_back(t);
    }
  }
  return out;
}

std::vector<UnheardItem> unheard_set(const D9Basis& basis) {
  (void)basis;
  return {};
}

std::vector<Value> unheard_json(const std::vector<UnheardItem>& items) {
  std::vector<Value> out;
  for (const auto& u : items)
    out.push_back(Value(Object{{"slotId", Value(u.slot.str())}, {"trackId", Value(u.track.str())},
                               {"count", Value(static_cast<std::uint64_t>(u.count))}, {"reason", Value(kUnheardReason)}}));
  return out;
}

// Posts the whole list, not just the changes, when it differs from the last one told. Nothing told
// yet counts as different, so a first empty list is posted too. For the lists [], [], [A], [] the
// first, third and fourth post a notice; the last one tells that the clips are no longer unheard.
// The comparison follows order, so a reordered list is posted again.
void Play::tell_unheard(std::vector<UnheardItem> list) {
  if (!last_unheard_ || *last_unheard_ != list) {
    qor_json::Array items;
    for (auto& j : unheard_json(list)) items.push_back(std::move(j));
    notices_.push_back(Value(Object{{"kind", Value("clipsUnheard")}, {"items", Value(std::move(items))}}));
  }
  last_unheard_ = std::move(list);
}

// Compares a published compile with the one accepted before it and queues notices for what is new.
// `fresh` must be built before `tell_unheard` runs at the end, since that call overwrites
// `last_unheard_`. If A was told last and the list is now A and B, only B goes into `fresh`, while
// the "clipsUnheard" notice carries both.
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
  // The sizes are compared first because this form of `std::equal` reads as many elements from the
  // second range as the first one has. A mere change of order also counts as unequal, but then
  // each item is known below and raises nothing.
  const bool equal = next.size() == not_compiled_.size() &&
                     std::equal(next.begin(), next.end(), not_compiled_.begin(), same_item);
  if (!equal) {
    qor_json::Array items;
    std::vector<const qor_compile::silent::ClipHeaderMismatch*> mismatches;
    for (const auto& n : next) {
      const bool known =
          std::any_of(not_compiled_.begin(), not_compiled_.end(), [&](const auto& o) { return same_item(o, n); });
      if (known) continue;
      // An item for which `raised` gives nothing stays out of the list, yet a header mismatch
      // still gets its own notice below.
      if (auto j = raised(n)) items.push_back(std::move(*j));
      if (const auto* m = std::get_if<qor_compile::silent::ClipHeaderMismatch>(&n)) mismatches.push_back(m);
    }
    for (auto& u : fresh) items.push_back(std::move(u));
    // The loop moved the values out but left the array's size unchanged; without the clear, the
    // check further down would post a second notice of emptied entries.
    fresh.clear();
    if (!items.empty()) notices_.push_back(Value(Object{{"kind", Value("notCompiled")}, {"items", Value(std::move(items))}}));
    for (const auto* m : mismatches)
      notices_.push_back(Value(Object{{"kind", Value("audioClipHeaderMismatch")}, {"clipId", Value(m->clip.str())},
                                      {"field", Value(m->field)}, {"stored", Value(m->stored)},
                                      {"found", Value(m->found)}}));
    // Replacing the record also forgets items that have gone, so one that disappears and later
    // returns is told again.
    not_compiled_ = next;
  }
  // Reached with entries only when the items that did not compile are unchanged; otherwise the new
  // unheard clips already went out in the joint notice.
  if (!fresh.empty()) notices_.push_back(Value(Object{{"kind", Value("notCompiled")}, {"items", Value(std::move(fresh))}}));
  tell_unheard(std::move(unheard));
}

}  // namespace qor_engine_core::play
