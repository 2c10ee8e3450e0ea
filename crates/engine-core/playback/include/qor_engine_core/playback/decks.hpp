#pragma once
// The deck verbs and the transport over the session and the playback desk:
// they change what plays, never the document. Control thread only.

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/stopped.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::control {

// The deck verbs and the transport, one handler of the method table each.
Result deck_play(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result deck_stop(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result deck_stop_all(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result perf_deck_play(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result perf_deck_stop_and_reset(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result transport_set_position(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result transport_play(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result transport_stop(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
