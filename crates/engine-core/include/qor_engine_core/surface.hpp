#pragma once
// The method surface: the front-end's per-method requests beside the intent
// requests. Legacy edits become intents submitted through the control's
// submit path and are answered in the legacy shapes, with the legacy change
// events; reads answer from a snapshot of the open project, built off the
// control thread; the session, clip-launcher, routing and runtime methods
// change what plays, never the document; the early answers serve the device
// and master-monitor methods whether or not a project is open.
//
// Each of the surface's rows of the engine control's method table names
// what answers it (`surface/rows.hpp`); a read's row answers deferred, taking
// the reply out of the call.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Engine;
struct Call;
}  // namespace qor_engine_core::control

namespace qor_engine_core::surface {

/// What the surface keeps in the engine control between requests; none of
/// it is part of the document or the session file.
struct State {
  bool launcher_enabled = false;
  std::string launcher_quantisation = "bar";
  /// The performance deck's gain, in [0, 4], with the id of the document it
  /// was set for; it plays on deck B's scene of that document only.
  std::optional<std::pair<qor_model::uuid::Uuid, float>> performance_gain;
  /// The routed output's id ("outputDeviceId" of the deck rows); empty when none is set.
  std::string output_device_id;
  /// When the open project's session last changed (deck scenes, mutes, loop range).
  std::optional<std::chrono::steady_clock::time_point> session_changed;
  /// The document's tempo when the transport loop range was last given.
  double loop_tempo = 0;
};

/// The names of the surface's rows, sorted.
const std::vector<std::string>& methods();
/// Whether the surface has a row of the name.
bool serves(std::string_view method);

// The runtime answers: "midi.panic", "audio.applyRoutingConfig" (which
// also keeps the routed output's id) and "track.materializeChain".
using Answer = std::expected<qor_json::Value, qor_wire::codes::RpcError>;
Answer midi_panic(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);
Answer apply_routing_config(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);
Answer materialize_chain(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);

/// Control thread: after an edit whose row publishes the legacy events
/// succeeded with `result` (its "seq"), the legacy change events of what the
/// entry ran.
void after_edit(control::Engine& e, qor_wire::service::Cx& cx, const qor_json::Value& result);

}  // namespace qor_engine_core::surface
