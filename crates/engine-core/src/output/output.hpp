#pragma once
// Output routing requests: the engine plays on one output pair, the device's
// first two channels; a request for any other output is refused. Control thread.
#include "control/state.hpp"

namespace qor_engine_core::output {

/// The pair in use (id, name), or nothing without a playback owner or without such a pair.
std::optional<std::pair<std::string, std::string>> pair(const control::Engine& e);
/// UNSUPPORTED for routing `subject` to `device_id`.
qor_wire::codes::RpcError unsupported(std::string_view subject, std::string_view device_id);
/// "audio.setOutputDevice", "deck.setOutputDevice", "track.setOutputDevice".
control::Result call(control::Engine& e, std::string_view method, const qor_json::Value& params);

}  // namespace qor_engine_core::output
