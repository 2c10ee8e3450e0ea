#pragma once
// The play answers held while the playback owner hands the live chains
// between the decks and the arrangement, and the refusal of a start while a
// handoff is under way. Control thread only.

#include <cstdint>
#include <string_view>

#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::playback {
struct PlayDesk;
}

namespace qor_engine_core::control {

/// A play answer held while a playback handoff is under way, answered when
/// the handoff settles or its gate wait ends.
struct HeldPlay {
  Reply reply;
  Value value;
  /// Steady-clock instants, as the playback owner's gate keeps them.
  Clock::time_point held;
  /// When the handoff's gate closed (the hold time when there was none).
  Clock::time_point gate_start;
  /// The owner's gate count when held (0 without an owner).
  std::uint64_t gate_count = 0;
  /// The answer carries "gateWaitMs", "handoffMs" and "gateSettled".
  bool gate_fields = false;
};

/// ENGINE_BUSY "{} refused: a playback handoff is under way; retry".
RpcError handoff_busy(std::string_view method);
/// Control thread: answers a play request's result, or holds a success while
/// a handoff's gate is awaited; `gate_fields` adds "gateWaitMs" and
/// "gateSettled" (and, when held, "handoffMs").
void answer_play(Session& e, playback::PlayDesk& d, Cx& cx, Reply reply, Result result, bool gate_fields);

}  // namespace qor_engine_core::control
