// Stems: the media index's renders of a scene's tracks, resolved for the
// planner, and the poll that installs the plan again once its stem files are
// resident and finishes the one play held for them.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/handoff.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/render/media.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Array;
using qor_json::Object;

// Searches every deck, scene and track in order and returns the first match, or null. The pointer
// belongs to the project and must not outlive the track.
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

// The same test that play_request uses to decide whether to hold a play; with skip_chain_wait set,
// loading chains never delay one.
bool chains_wait(const PlayersDesk& d) {
  return !d.settings.skip_chain_wait && !d.plugins->arrangement_chains.loading(false).empty();
}

/// Plays the held params and answers the held reply as a play request is answered.
void resume(Session& e, PlayersDesk& d, Cx& cx, HeldPlay held) {
  // Collected before play runs, so the notice names the chains that were unready when playback was
  // asked for. With skip_chain_wait the list stays empty and no notice goes out.
  std::vector<qor_model::uuid::Uuid> loading;
  if (!d.settings.skip_chain_wait) loading = d.plugins->arrangement_chains.loading(false);
  Result r = play(e, d, cx, held.params);
  // Only a play that succeeded while chains were still loading is flagged; a failed one has its
  // error as the answer.
  if (r && !loading.empty() && d.play->owner) {
    Array items;
    for (const auto& slot : loading)
      items.push_back(Value(Object{{"slot", Value(slot.str())}, {"what", Value("arrangementBusFx")}}));
    d.play->owner->push_notice(Value(Object{{"flagged", Value(true)},
                                            {"items", Value(std::move(items))},
                                            {"kind", Value("arrangementBusFxLoading")}}));
  }
  control::answer_play(e, *d.play, cx, std::move(held.reply), std::move(r), true);
}

}  // namespace

// Used both to stamp a held play and to measure its wait. Both sides must include the offset;
// comparing a stamp with plain e.now() would skew the wait by that amount.
std::chrono::steady_clock::time_point held_now(const Session& e, const PlayersDesk& d) {
  return e.now() + std::chrono::milliseconds(d.arr_clock.offset_ms());
}

// Returns at most one stem for each scene and track pair, ordered by scene id and then track id
// because the map's key sorts that way. Entries that are not stems, have an unparsable track id or
// name a track no longer in the project are skipped.
std::vector<Stem> stems_of(const qor_model::types::Project& p, const qor_model::media::MediaIndex& index) {
  const auto& entries = index.entries();
  // Lets basis_now look up the stored basis of any key it asks about; a key absent from the index
  // gives an empty optional.
  const media::StoredBasis stored = [&](const qor_model::media::MediaKey& k) -> std::optional<std::string> {
    const auto it = entries.find(k);
    if (it == entries.end()) return std::nullopt;
    return it->second.basis;
  };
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
    // A basis that cannot be worked out now counts as not current, the same as one that differs.
    s.current = now && *now == entry.basis;
    s.resolved.key = key.track_id;
    s.resolved.track_name = track->name;
    s.resolved.file = product->roles.cyclic;
    s.resolved.cold = product->roles.cold;
    s.resolved.tail = product->roles.tail;
    // Capped at the largest signed 64-bit value, so the length still fits if it is handled as
    // signed.
    s.resolved.tail_length = std::min<std::uint64_t>(product->tail_frames, 9223372036854775807ULL);
    s.resolved.rate = static_cast<double>(entry.rate);
    s.resolved.trim_db = product->applied_trim_db;
    // One stem a scene's track, whatever the recipe: a current one stays
    // against a later one that is not.
    auto [at, fresh] = kept.try_emplace({key.scene_id, key.track_id}, s);
    // Current then stale keeps the first; stale then stale, or current then current, takes the
    // later one. The map was given a copy of s, so s is still whole and can be moved in here.
    if (!fresh && (!at->second.current || s.current)) at->second = std::move(s);
  }
  std::vector<Stem> out;
  out.reserve(kept.size());
  for (auto& [k, s] : kept) out.push_back(std::move(s));
  return out;
}

// Clears held_id even when no play is held. The held play is moved out and its slot emptied before
// the answer is sent, so the desk no longer shows a play that has been answered.
void cancel_held(PlayersDesk& d, Cx& cx, std::string_view reason) {
  auto& ap = d.play->arr_play;
  ap.held_id.reset();
  if (!ap.held) return;
  HeldPlay held = std::move(*ap.held);
  ap.held.reset();
  cx.answer(std::move(held.reply), std::unexpected(cancelled(reason)));
}

// Does nothing for a play held without an arrangement id; stems_tick settles those.
void cancel_held_if_uncued(Session& e, PlayersDesk& d, Cx& cx) {
  auto& ap = d.play->arr_play;
  if (!ap.held || !ap.held_id) return;
  // The return is required: cancel_held has reset held_id, and the test below would dereference
  // it.
  if (e.proj && !e.proj->arrangements.contains(*ap.held_id)) {
    cancel_held(d, cx, "the arrangement was deleted");
    return;
  }
  if (ap.cued && ap.cued->arrangement_id != *ap.held_id) cancel_held(d, cx, "another arrangement was cued");
}

// Each path either answers the reply once or stores it in the held play, never both.
void play_request(Session& e, PlayersDesk& d, Cx& cx, const Value& params, qor_wire::service::Reply reply) {
  // Moves the reply away, so every use must return at once.
  auto refuse = [&](RpcError err) {
    control::answer_play(e, *d.play, cx, std::move(reply), std::unexpected(std::move(err)), true);
  };
  // Checked ahead of the cue so that a bad start position is refused before the cued arrangement
  // changes.
  if (auto from = opt_seconds(params, "fromSeconds"); !from) return refuse(from.error());
  if (auto r = render_refusal(d)) return refuse(std::move(*r));
  if (d.play->owner)
    if (auto ok = cue(e, d, params); !ok) return refuse(ok.error());
  // The cue above may have switched arrangements. Cancelling the play held for the former one here
  // frees the slot, so this request is not refused as busy on its account.
  cancel_held_if_uncued(e, d, cx);
  auto& ap = d.play->arr_play;
  const bool stems = ap.cued && ap.cued->stems_loading;
  if (!stems && !chains_wait(d)) {
    control::answer_play(e, *d.play, cx, std::move(reply), play(e, d, cx, params), true);
    return;
  }
  // There is one slot for a waiting play. A second request for the same arrangement is refused as
  // retryable and the first keeps its place.
  if (ap.held)
    return refuse(RpcError::typed("ENGINE_BUSY", "Engine busy: a play is waiting for its stems; retry",
                                  Value(Object{{"retryable", Value(true)}})));
  ap.held.emplace(HeldPlay{std::move(reply), params, held_now(e, d)});
  // Left empty when the play waits on chains with nothing cued. stems_tick relies on this to tell
  // such a play from one whose cue has since gone.
  ap.held_id = ap.cued ? std::optional(ap.cued->arrangement_id) : std::nullopt;
}

// Runs in order: settle a held play if the cue is gone, install the plan again once its files are
// resident, drop a play whose arrangement is no longer cued, then judge what remains.
void stems_tick(Session& e, PlayersDesk& d, Cx& cx) {
  auto& ap = d.play->arr_play;
  if (!ap.cued) {
    // A play held with nothing cued was answered as a fresh play would be:
    // nothing is left to wait for, so it ends with that play's answer.
    if (ap.held && !ap.held_id) {
      HeldPlay held = std::move(*ap.held);
      ap.held.reset();
      control::answer_play(e, *d.play, cx, std::move(held.reply),
                           std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY",
                                                           "Nothing is cued; play or cue an arrangement first")),
                           true);
      return;
    }
    cancel_held(d, cx, "the document was replaced");
    return;
  }
  if (ap.cued->stems_loading) {
    const auto files = ap.cued->stem_files;
    if (!gather(*d.play, files).loading) install(e, d);
  }
  cancel_held_if_uncued(e, d, cx);
  if (!ap.held) return;
  // Read afresh, because the install above may have changed the cue and its loading flag within
  // this same tick.
  const bool stems = ap.cued && ap.cued->stems_loading;
  const auto verdict = held_verdict(held_now(e, d) - ap.held->at, stems,
                                    !d.plugins->arrangement_chains.loading(false).empty(), d.settings.skip_chain_wait);
  if (verdict == HeldVerdict::Hold) return;
  // The slot is emptied before either answer, so a new play can be held as soon as this one is
  // settled.
  HeldPlay held = std::move(*ap.held);
  ap.held.reset();
  ap.held_id.reset();
  // Pending ends the wait with a retryable error and starts nothing; any verdict other than Hold
  // or Pending goes on to play.
  if (verdict == HeldVerdict::Pending) {
    cx.answer(std::move(held.reply),
              std::unexpected(RpcError::typed("SAMPLES_PENDING", "The arrangement's stems are still loading; retry",
                                              Value(Object{{"retryable", Value(true)}}))));
    return;
  }
  resume(e, d, cx, std::move(held));
}

}  // namespace qor_engine_core::arr_play
