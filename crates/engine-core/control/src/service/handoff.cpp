// Requests and play answers held while the playback owner hands the live
// chains between the decks and the arrangement: parked at the intake,
// answered or released when the handoff ends, its gate wait passes or the
// hold has lasted two seconds.
#include <algorithm>
#include <array>

#include "service.hpp"

namespace qor_engine_core::control {

namespace {

constexpr auto kHandoffHoldMax = std::chrono::seconds(2);

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void release_held_plays(Engine& e, Cx& cx) {
  e.playback.handoff_hold.reset();
  auto held = std::exchange(e.playback.held_plays, {});
  const auto now = Clock::now();
  const std::uint64_t count = e.playback.owner ? e.playback.owner->gate_count() : 0;
  for (auto& h : held) {
    if (h.gate_fields && h.value.is_object()) {
      auto& o = h.value.as_object();
      const double gate_ms = ms_between(h.gate_start, now);
      const Value* before = h.value.find("handoffMs");
      const double prior = before ? before->get_double().value_or(0.0) : 0.0;
      o.insert_or_assign("handoffMs", Value(std::max(gate_ms, ms_between(h.held, now) + prior)));
      o.insert_or_assign("gateWaitMs", Value(gate_ms));
      o.insert_or_assign("gateSettled", Value(e.playback.owner != nullptr && count > h.gate_count));
    }
    cx.answer(std::move(h.reply), std::move(h.value));
  }
  unpark(e, cx);
}

}  // namespace

bool handoff_parks(const Engine& e, std::string_view method) {
  if (!e.playback.owner || !e.playback.owner->handoff().open()) return false;
  const MethodRow* r = row_of(method);
  if (!r) return false;
  // While open, the handoff's owner is the side it hands to.
  return r->play == (e.playback.owner->handoff().owner() == 1 ? method::Play::DeckSide : method::Play::Arrangement);
}

bool is_play_answer(std::string_view method) {
  const MethodRow* r = row_of(method);
  return r && r->play == method::Play::DeckSide;
}

void settle_handoff_hold(Engine& e, Cx& cx) {
  if (!e.playback.handoff_hold) return;
  if (!e.playback.owner) {
    if (!e.playback.held_plays.empty()) return release_held_plays(e, cx);
    e.playback.handoff_hold.reset();
    return unpark(e, cx);
  }
  const bool open = e.playback.owner->handoff().open();
  if (!e.playback.held_plays.empty()) {
    const auto due = e.playback.owner->gate_wait_deadline();
    if (due && *due > Clock::now() && open) return;
    return release_held_plays(e, cx);
  }
  if (!open) {
    e.playback.handoff_hold.reset();
    return unpark(e, cx);
  }
  if (e.now() - *e.playback.handoff_hold < kHandoffHoldMax) return;
  // The handoff outlasted the hold: what waits for it is refused, retryable,
  // and the rest goes on in arrival order.
  e.playback.handoff_hold.reset();
  std::deque<qor_wire::service::Request> rest;
  for (auto& rq : e.parked) {
    if (handoff_parks(e, rq.method)) cx.answer(std::move(rq.reply), std::unexpected(handoff_busy(rq.method)));
    else rest.push_back(std::move(rq));
  }
  e.parked = std::move(rest);
  unpark(e, cx);
}

}  // namespace qor_engine_core::control
