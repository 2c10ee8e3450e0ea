#pragma once
// The preview player and the test tone: one player node of the graph, fed
// with a decoded file or a generated tone and steered by parameters, over
// the session and the playback desk. Control thread only.

#include <cstdint>
#include <string_view>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::preview {

/// What a preview verb does to the player.
enum class Verb : std::uint8_t { Play, Stop, StopAndReset };
control::Result verb(control::Session& s, playback::PlayDesk& d, Verb verb);
control::Result get_state(control::Session& s, playback::PlayDesk& d);
/// `method` names the request in the texts of a refused hand-back.
control::Result test_tone(control::Session& s, playback::PlayDesk& d, control::Cx& cx, std::string_view method,
                          const qor_json::Value& params);
void stop_tone(control::Session& s, playback::PlayDesk& d);
/// The tone's buffer id: FNV-1a over frequency, level and rate.
std::uint64_t tone_id(double frequency, double level, double rate);

}  // namespace qor_engine_core::preview

namespace qor_engine_core::control {

// The handlers of the preview player's methods and of the test tone.
Result preview_state(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result preview_play(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result preview_stop(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result preview_stop_and_reset(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result tone_method(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
