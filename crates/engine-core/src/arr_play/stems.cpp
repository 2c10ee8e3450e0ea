// Stems: the media index's renders of a scene's tracks, resolved for the
// planner, and the poll that installs the plan again once its stem files are
// resident and finishes the one play held for them.
#include <fmt/core.h>

#include <algorithm>

#include "arr_play/arr_play.hpp"
#include "qor_engine_core/render/media.hpp"
#include "service/service.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Array;
using qor_json::Object;

// Searches each deck's scenes in order and returns the first match, or null when the document no
// longer has the track. The pointer is borrowed from the project and must not outlive the
// project's hold on that track.
const qor_model::types::Track* track_named(const qor_model::types::Project& p, const qor_model::uuid::Uuid& id) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks)
        if (t->id == id) return t.get();
  return nullptr;
}

RpcError cancelled(std::string_view reason) {
  return RpcError::typed("PLAY_CANCELLED", fmt::format("The arrangement's play was cancelled: {}; retry", reason),
                         Value(Object{{"retryable", Value(true)}}));
}

// With skip_chain_wait set, loading chains never hold a play back.
bool chains_wait(const Engine& e) {
  return !e.config.skip_chain_wait && !e.plugins.arrangement_chains.loading(false).empty();
}

/// Plays the held params and answers the held reply as a play request is answered.
void resume(Engine& e, Cx& cx, HeldPlay held) {
  // Taken before the play, so the notice names what was missing at its start. It stays empty under
  // skip_chain_wait, which also suppresses the notice.
  std::vector<qor_model::uuid::Uuid> loading;
  if (!e.config.skip_chain_wait) loading = e.plugins.arrangement_chains.loading(false);
  Result r = play(e, cx, held.params);
  if (r && !loading.empty() && e.playback.owner) {
    Array items;
    for (const auto& slot : loading)
      items.push_back(Value(Object{{"slot", Value(slot.str())}, {"what", Value("arrangementBusFx")}}));
    e.playback.owner->push_notice(Value(Object{{"flagged", Value(true)},
                                               {"items", Value(std::move(items))},
                                               {"kind", Value("arrangementBusFxLoading")}}));
  }
  control::answer_play(e, e.playback, cx, std::move(held.reply), std::move(r), true);
}

}  // namespace

// Both the stamp on a held play and the later reading go through this, so a constant offset
// cancels out of the wait. Raising the offset from 0 to 5000 ms in between makes the measured wait
// 5 s longer.
std::chrono::steady_clock::time_point held_now(const Engine& e) {
  return e.now() + std::chrono::milliseconds(e.arr_clock.offset_ms());
}

// Walks the whole index and builds one stem for each scene and track pair. Entries that are not
// stem products, whose track id does not parse, or whose track is gone from the document are
// passed over silently.
std::vector<Stem> stems_of(const qor_model::types::Project& p, const qor_model::media::MediaIndex& index) {
  const auto& entries = index.entries();
  const media::StoredBasis stored = [&](const qor_model::media::MediaKey& k) -> std::optional<std::string> {
    const auto it = entries.find(k);
    if (it == entries.end()) return std::nullopt;
    return it->second.basis;
  };
  // Keyed by scene, then track, so the result comes out sorted that way whatever the order of the
  // index.
  std::map<std::pair<std::string, std::string>, Stem> kept;
  for (const auto& [key, entry] : entries) {
    const auto* product = std::get_if<qor_model::media::StemProduct>(&entry.product);
    if (!product) continue;
    const auto id = qor_model::uuid::Uuid::parse(key.track_id);
    if (!id) continue;
    const auto* track = track_named(p, *id);
    if (!track) continue;
    const auto now = media::basis_now(p, key, product->render_options, stored);
    Stem s;
    s.scene_id = key.scene_id;
    s.basis = entry.basis;
    // A basis that cannot be worked out now counts as not current, the same as one that differs
    // from the stored basis.
    s.current = now && *now == entry.basis;
    s.resolved.key = key.track_id;
    s.resolved.track_name = track->name;
    s.resolved.file = product->roles.cyclic;
    s.resolved.cold = product->roles.cold;
    s.resolved.tail = product->roles.tail;
    // Capped at 2^63 - 1, so the length fits a signed 64-bit integer; a larger count is cut to
    // that value rather than wrapping negative.
    s.resolved.tail_length = std::min<std::uint64_t>(product->tail_frames, 9223372036854775807ULL);
    s.resolved.rate = static_cast<double>(entry.rate);
    s.resolved.trim_db = product->applied_trim_db;
    // One stem a scene's track, whatever the recipe: a current one stays
    // against a later one that is not.
    auto [at, fresh] = kept.try_emplace({key.scene_id, key.track_id}, s);
    // The later entry wins unless it would replace a current stem with a stale one: stale then
    // stale keeps the second, current then stale keeps the first, current then current keeps the
    // second. The insertion above copied s, so it is still whole when moved here.
    if (!fresh && (!at->second.current || s.current)) at->second = std::move(s);
  }
  std::vector<Stem> out;
  out.reserve(kept.size());
  for (auto& [k, s] : kept) out.push_back(std::move(s));
  return out;
}

void cancel_held(Engine& e, Cx& cx, std::string_view reason) {
  auto& ap = e.playback.arr_play;
  ap.held_id.reset();
  if (!ap.held) return;
  HeldPlay held = std::move(*ap.held);
  // Moving out of the optional's value leaves the optional engaged, so without this reset the
  // emptied request would still count as held.
  ap.held.reset();
  cx.answer(std::move(held.reply), std::unexpected(cancelled(reason)));
}

void cancel_held_if_uncued(Engine& e, Cx& cx) {
  auto& ap = e.playback.arr_play;
  if (!ap.held || !ap.held_id) return;
  if (e.proj && !e.proj->arrangements.contains(*ap.held_id)) {
    cancel_held(e, cx, "the arrangement was deleted");
    return;
  }
  if (ap.cued && ap.cued->arrangement_id != *ap.held_id) cancel_held(e, cx, "another arrangement was cued");
}

// The refusals come before the cue, so a play with a bad fromSeconds or one refused because of a
// render leaves the current cue as it was. Without a playback owner the cue step is skipped.
void play_request(Engine& e, Cx& cx, const Value& params, qor_wire::service::Reply reply) {
  auto refuse = [&](RpcError err) {
    control::answer_play(e, e.playback, cx, std::move(reply), std::unexpected(std::move(err)), true);
  };
  if (auto from = opt_seconds(params, "fromSeconds"); !from) return refuse(from.error());
  if (auto r = render_refusal(e)) return refuse(std::move(*r));
  if (e.playback.owner)
    if (auto ok = cue(e, params); !ok) return refuse(ok.error());
  // Must follow the cue: a play held for another arrangement is cancelled here, which frees the
  // place this request may need below.
  cancel_held_if_uncued(e, cx);
  auto& ap = e.playback.arr_play;
  const bool stems = ap.cued && ap.cued->stems_loading;
  if (!stems && !chains_wait(e)) {
    control::answer_play(e, e.playback, cx, std::move(reply), play(e, cx, params), true);
    return;
  }
  if (ap.held)
    return refuse(RpcError::typed("ENGINE_BUSY", "Engine busy: a play is waiting for its stems; retry",
                                  Value(Object{{"retryable", Value(true)}})));
  ap.held.emplace(HeldPlay{std::move(reply), params, held_now(e)});
  // An empty id records that nothing was cued when the play was held; stems_tick uses it to choose
  // between its two answers once it finds no cue.
  ap.held_id = ap.cued ? std::optional(ap.cued->arrangement_id) : std::nullopt;
}

void stems_tick(Engine& e, Cx& cx) {
  auto& ap = e.playback.arr_play;
  if (!ap.cued) {
    // A play held with nothing cued was answered as a fresh play would be:
    // nothing is left to wait for, so it ends with that play's answer.
    if (ap.held && !ap.held_id) {
      HeldPlay held = std::move(*ap.held);
      ap.held.reset();
      control::answer_play(e, e.playback, cx, std::move(held.reply),
                           std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY",
                                                           "Nothing is cued; play or cue an arrangement first")),
                           true);
      return;
    }
    // Here a held play has an id, so it did have a cue, which has since gone. With nothing held,
    // the call only clears the id.
    cancel_held(e, cx, "the document was replaced");
    return;
  }
  if (ap.cued->stems_loading) {
    const auto files = ap.cued->stem_files;
    if (!gather(e.playback, files).loading) install(e);
  }
  cancel_held_if_uncued(e, cx);
  if (!ap.held) return;
  // Read again after the install above, which can change whether stems are still loading.
  const bool stems = ap.cued && ap.cued->stems_loading;
  const auto verdict = held_verdict(held_now(e) - ap.held->at, stems,
                                    !e.plugins.arrangement_chains.loading(false).empty(), e.config.skip_chain_wait);
  // Hold leaves the request in place for the next tick. Pending gives up with a retryable error,
  // and any other verdict plays it.
  if (verdict == HeldVerdict::Hold) return;
  HeldPlay held = std::move(*ap.held);
  ap.held.reset();
  ap.held_id.reset();
  if (verdict == HeldVerdict::Pending) {
    cx.answer(std::move(held.reply),
              std::unexpected(RpcError::typed("SAMPLES_PENDING", "The arrangement's stems are still loading; retry",
                                              Value(Object{{"retryable", Value(true)}}))));
    return;
  }
  resume(e, cx, std::move(held));
}

}  // namespace qor_engine_core::arr_play
