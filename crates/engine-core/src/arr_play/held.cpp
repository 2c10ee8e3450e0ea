// The one held "arrangement.play": a play whose arrangement's own bus
// chains are still loading waits for them, 8 s at most, and is then played
// (without the chains still loading, which a notice lists). A second play
// meanwhile is refused as busy; a stop, another cue or a new document
// cancel the held one.
#include <fmt/core.h>

#include "arr_play/arr_play.hpp"
#include "service/service.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Array;
using qor_json::Object;

// Both limits are counted from the moment the play was held, not from when its stems arrived. If
// the stems finish after 9 s, the 8 s for chains has already passed, so the play goes ahead on
// that tick even with chains still loading.
constexpr auto kChainWait = std::chrono::seconds(8);
constexpr auto kStemWait = std::chrono::seconds(20);

/// The arrangement's bus chains still loading (their first slots).
std::vector<qor_model::uuid::Uuid> chains_loading(const Engine& e) { return e.arrangement_chains.loading(false); }

// With nothing cued, only loading chains can make a play wait.
bool waits(const Engine& e) {
  const auto& c = e.arr_play.cued;
  return (c && c->stems_loading) || !chains_loading(e).empty();
}

}  // namespace

// The held request and its id are taken out before the reply is sent, so a cancelled play no
// longer blocks a new one. With nothing held, this only clears the id.
void cancel_held(Engine& e, Cx& cx, std::string_view reason) {
  auto held = std::move(e.arr_play.held);
  e.arr_play.held_id.reset();
  if (!held) return;
  cx.answer(std::move(held->reply),
            std::unexpected(RpcError::typed("PLAY_CANCELLED",
                                            fmt::format("The arrangement's play was cancelled: {}; retry", reason),
                                            Value(Object{{"retryable", Value(true)}}))));
}

// A play held while nothing was cued has no id and is left alone here. Callers must test the held
// request again afterwards, since this may have ended it.
void cancel_held_if_uncued(Engine& e, Cx& cx) {
  auto& ap = e.arr_play;
  if (!ap.held || !ap.held_id) return;
  if (e.proj && !e.proj->arrangements.contains(*ap.held_id)) return cancel_held(e, cx, "the arrangement was deleted");
  if (ap.cued && ap.cued->arrangement_id != *ap.held_id) cancel_held(e, cx, "another arrangement was cued");
}

void play_request(Engine& e, Cx& cx, const Value& params, qor_wire::service::Reply reply) {
  // Moves the reply away, so it can run only once per request; that is why each use returns at
  // once.
  const auto answer_now = [&](Result r) { control::answer_play(e, cx, std::move(reply), std::move(r), true); };
  if (const Value* f = params.find("fromSeconds"); f && !f->is_null() && !f->is_number())
    return answer_now(std::unexpected(RpcError::typed("INVALID_PARAMS", "fromSeconds has the wrong type")));
  if (e.arr_render.holders() > 0)
    return answer_now(std::unexpected(
        RpcError::typed("ARRANGEMENT_RENDER_LOCKED", "A render lock is held; arrangement play is refused")));
  if (e.arr_render.running)
    return answer_now(
        std::unexpected(RpcError::typed("RENDER_IN_PROGRESS", "The engine is rendering; arrangement play is refused")));
  if (e.owner)
    if (auto ok = cue(e, params); !ok) return answer_now(std::unexpected(ok.error()));
  // The cue above may have switched arrangements. Dropping the older held play first lets this one
  // take its place instead of being refused as busy.
  cancel_held_if_uncued(e, cx);
  if (!waits(e)) return answer_now(play(e, cx, params));
  auto& ap = e.arr_play;
  if (ap.held)
    return answer_now(
        std::unexpected(RpcError::typed("ENGINE_BUSY", "Engine busy: a play is waiting for its stems; retry",
                                        Value(Object{{"retryable", Value(true)}}))));
  // The request keeps its own copy of the params, because the play may run many ticks after this
  // call has returned. The time stored here starts both waits.
  ap.held = std::make_unique<HeldRequest>(HeldRequest{std::move(reply), params, e.now()});
  if (ap.cued) ap.held_id = ap.cued->arrangement_id;
  else ap.held_id.reset();
}

void held_tick(Engine& e, Cx& cx) {
  auto& ap = e.arr_play;
  // Stems that were loading at the install are compiled in once they are all in.
  if (ap.cued && ap.cued->stems_loading && !gather(e, ap.cued->stem_files).loading) install(e);
  if (!ap.held) return;
  if (!ap.cued) return cancel_held(e, cx, "the document was replaced");
  cancel_held_if_uncued(e, cx);
  if (!ap.held) return;
  const auto waited = e.now() - ap.held->at;
  // While stems load, only the 20 s limit counts and the chains are not looked at.
  if (ap.cued->stems_loading && waited < kStemWait) return;
  if (!ap.cued->stems_loading && waited < kChainWait && !chains_loading(e).empty()) return;
  // Emptied before the play runs or any answer goes out, so the request is answered once and is no
  // longer held meanwhile.
  HeldRequest held = std::move(*ap.held);
  ap.held.reset();
  ap.held_id.reset();
  if (ap.cued->stems_loading)
    return cx.answer(std::move(held.reply),
                     std::unexpected(RpcError::typed("SAMPLES_PENDING",
                                                     "The arrangement's stems are still loading; retry",
                                                     Value(Object{{"retryable", Value(true)}}))));
  // Read before the play starts, so the notice lists the chains that were missing at that point. A
  // failed play sends no notice.
  const auto loading = chains_loading(e);
  Result r = play(e, cx, held.params);
  if (r && !loading.empty() && e.owner) {
    Array items;
    for (const auto& id : loading)
      items.push_back(Value(Object{{"slot", Value(id.str())}, {"what", Value("arrangementBusFx")}}));
    e.owner->push_notice(Value(Object{{"flagged", Value(true)},
                                      {"items", Value(std::move(items))},
                                      {"kind", Value("arrangementBusFxLoading")}}));
  }
  control::answer_play(e, cx, std::move(held.reply), std::move(r), true);
}

}  // namespace qor_engine_core::arr_play
