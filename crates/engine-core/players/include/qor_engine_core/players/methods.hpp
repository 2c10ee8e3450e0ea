#pragma once
// The players' rows of the method table: each method's handler beside the
// rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/players/desk.hpp"
#include "qor_engine_core/players/perf_deck.hpp"
#include "qor_engine_core/players/preview.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::players {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, PlayersDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The desk's rows, one per method it serves (the arrangement playback and
/// its bus effects, the preview's file load, the performance deck's loads,
/// queue, settings and transitions); the control binds each handler to the
/// desk its record holds.
inline constexpr MethodRow kMethods[] = {
    {.name = "arrangement.getBusFxState", .handler = &arr_play::bus_fx_state, .admit = method::Group},
    {.name = "arrangement.getPosition", .handler = &arr_play::serve_get_position, .admit = method::Group},
    {.name = "arrangement.getState", .handler = &arr_play::serve_get_state, .admit = method::Group},
    {.name = "arrangement.hideBusFxEditor", .handler = &arr_play::hide_bus_fx_editor, .admit = method::Group},
    {.name = "arrangement.play",
     .handler = &arr_play::serve_play,
     .admit = method::Group,
     .play = method::Play::Arrangement},
    {.name = "arrangement.setHearWithout", .handler = &arr_play::serve_hear_without, .admit = method::Group},
    {.name = "arrangement.setLoopRange", .handler = &arr_play::serve_loop_range, .admit = method::Group},
    {.name = "arrangement.setPosition", .handler = &arr_play::serve_set_position, .admit = method::Group},
    {.name = "arrangement.showBusFxEditor", .handler = &arr_play::show_bus_fx_editor, .admit = method::Group},
    {.name = "arrangement.stop", .handler = &arr_play::serve_stop, .admit = method::Group},
    {.name = "performanceDeck.checkTransitionEvent", .handler = &perf_deck::check_transition, .admit = method::Group},
    {.name = "performanceDeck.clearQueue", .handler = &perf_deck::clear_queue, .admit = method::Group},
    {.name = "performanceDeck.loadFile", .handler = &perf_deck::load_file, .admit = method::Group},
    {.name = "performanceDeck.loadScene",
     .handler = &perf_deck::load_scene,
     .admit = method::Group,
     .capture = method::Capture::Render},
    {.name = "performanceDeck.queueLoop", .handler = &perf_deck::queue_loop, .admit = method::Group},
    {.name = "performanceDeck.setBPM", .handler = &perf_deck::set_bpm, .admit = method::Group},
    {.name = "performanceDeck.setBarCount", .handler = &perf_deck::set_bar_count, .admit = method::Group},
    {.name = "performanceDeck.setTimeSignature", .handler = &perf_deck::set_time_signature, .admit = method::Group},
    {.name = "preview.loadFile", .handler = &preview::load_file, .admit = method::Group},
};

inline std::span<const MethodRow> methods() { return kMethods; }

}  // namespace qor_engine_core::players
