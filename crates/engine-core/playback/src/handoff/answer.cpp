// A play answer goes out at once, or waits behind the handoff's gate with
// the answers before it; the control releases them when the hold ends.
#include <fmt/core.h>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/handoff.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

void add_gate_fields(Value& v, bool settled) {
  if (!v.is_object()) return;
  v.as_object().insert_or_assign("gateWaitMs", Value(0.0));
  v.as_object().insert_or_assign("gateSettled", Value(settled));
}

}  // namespace

RpcError handoff_busy(std::string_view method) {
  return RpcError::typed("ENGINE_BUSY", fmt::format("{} refused: a playback handoff is under way; retry", method),
                         Value(Object{{"details", Value(Object{{"why", Value("handoff")}})},
                                      {"retryable", Value(true)}}));
}

void answer_play(Session& e, playback::PlayDesk& d, Cx& cx, Reply reply, Result result, bool gate_fields) {
  if (!result) return cx.answer(std::move(reply), std::move(result));
  const auto now = Clock::now();
  if (!d.owner || !d.owner->handoff().open()) {
    if (gate_fields) add_gate_fields(*result, true);
    return cx.answer(std::move(reply), std::move(result));
  }
  if (d.held_plays.empty()) {
    const auto due = d.owner->gate_wait_deadline();
    if (!due || *due <= now) {
      if (gate_fields) add_gate_fields(*result, false);
      return cx.answer(std::move(reply), std::move(result));
    }
  }
  // Once one answer waits, later ones queue behind it, so they go out in order.
  d.held_plays.push_back(HeldPlay{std::move(reply), std::move(*result), now, d.owner->gate_since().value_or(now),
                                  d.owner->gate_count(), gate_fields});
  if (!d.handoff_hold) d.handoff_hold = e.now();
}

}  // namespace qor_engine_core::control
