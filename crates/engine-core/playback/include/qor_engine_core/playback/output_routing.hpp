#pragma once
// Output routing requests: the engine plays on one output pair, the device's
// first two channels; a request for any other output is refused. Control thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::output {

/// The pair in use (id, name), or nothing without a playback owner or without such a pair.
std::optional<std::pair<std::string, std::string>> pair(const playback::PlayDesk& d);
/// UNSUPPORTED for routing `subject` to `device_id`.
qor_wire::codes::RpcError unsupported(std::string_view subject, std::string_view device_id);
/// "audio.setOutputDevice": the pair in use, or a failure answer for any other output.
control::Result set_audio_output(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "deck.setOutputDevice": a deck plays on the pair in use.
control::Result set_deck_output(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "track.setOutputDevice": a track plays on the pair in use.
control::Result set_track_output(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::output
