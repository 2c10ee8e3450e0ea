#pragma once
// The playback desk's rows of the method table: each method's handler beside
// the rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/playback/decks.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/levels.hpp"
#include "qor_engine_core/playback/metrics.hpp"
#include "qor_engine_core/playback/output_routing.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/playback/preview.hpp"
#include "qor_engine_core/playback/rotation_requests.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::playback {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, PlayDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The desk's rows, one per method it serves (the alternate groups'
/// rotation, the level reads and streams, the scene loop ranges, the output
/// routes, the deck verbs and the transport, the preview player and the test
/// tone, the graph-ready requests, the output's rate and the performance
/// figures); the control
/// binds each handler to the desk its record holds.
inline constexpr MethodRow kMethods[] = {
    {.name = "altGroups.getState", .handler = &alt_rotation::get_state, .admit = method::Group},
    {.name = "altGroups.setPinned", .handler = &alt_rotation::set_pinned, .admit = method::Group},
    {.name = "arrangement.setLevelStreaming", .handler = &levels::arrangement_level_streaming, .admit = method::Group},
    {.name = "audio.getAllMeterLevels",
     .handler = &levels::all_meter_levels,
     .admit = method::Group | method::PassSaveAs},
    {.name = "audio.getChannelLevels", .handler = &levels::channel_levels, .admit = method::Group},
    {.name = "audio.getEngineSampleRate",
     .handler = &control::audio_get_engine_sample_rate,
     .admit = method::Group | method::PassSaveAs},
    {.name = "audio.setOutputDevice", .handler = &output::set_audio_output, .admit = method::Group},
    {.name = "audio.testTone",
     .handler = &control::tone_method,
     .admit = method::Group,
     .play = method::Play::DeckSide},
    {.name = "deck.play", .handler = &control::deck_play, .admit = method::Group, .play = method::Play::DeckSide},
    {.name = "deck.setOutputDevice", .handler = &output::set_deck_output, .admit = method::Group},
    {.name = "deck.stop", .handler = &control::deck_stop, .admit = method::Group | method::PassSaveAs},
    {.name = "deck.stopAll", .handler = &control::deck_stop_all, .admit = method::Group | method::PassSaveAs},
    {.name = "engine.getPerformanceMetrics", .handler = &perf::metrics, .admit = method::Group | method::PassSaveAs},
    {.name = "masterMonitor.getLevels", .handler = &levels::master_monitor_levels, .admit = method::Group},
    {.name = "panelBus.getLevels", .handler = &levels::bus_levels, .admit = method::Group | method::PassSaveAs},
    {.name = "panelBus.setLevelStreaming", .handler = &levels::bus_level_streaming, .admit = method::Group},
    {.name = "performanceDeck.play", .handler = &control::perf_deck_play, .admit = method::Group},
    {.name = "performanceDeck.stopAndReset",
     .handler = &control::perf_deck_stop_and_reset,
     .admit = method::Group | method::PassSaveAs},
    {.name = "preview.getState", .handler = &control::preview_state, .admit = method::Group},
    {.name = "preview.play", .handler = &control::preview_play, .admit = method::Group, .play = method::Play::DeckSide},
    {.name = "preview.stop", .handler = &control::preview_stop, .admit = method::Group},
    {.name = "preview.stopAndReset", .handler = &control::preview_stop_and_reset, .admit = method::Group},
    {.name = "scene.getLoopRanges", .handler = &scene_loops::get_loop_ranges, .admit = method::Group},
    {.name = "scene.setLevelStreaming", .handler = &levels::scene_level_streaming, .admit = method::Group},
    {.name = "scene.setLoopRange", .handler = &scene_loops::set_loop_range, .admit = method::Group},
    {.name = "track.setOutputDevice", .handler = &output::set_track_output, .admit = method::Group},
    {.name = "transport.isGraphReady",
     .handler = &control::transport_is_graph_ready,
     .admit = method::Group | method::PassSaveAs},
    {.name = "transport.play",
     .handler = &control::transport_play,
     .admit = method::Group,
     .play = method::Play::DeckSide},
    {.name = "transport.prepare", .handler = &control::transport_prepare, .admit = method::Group},
    {.name = "transport.setPosition", .handler = &control::transport_set_position, .admit = method::Group},
    {.name = "transport.stop", .handler = &control::transport_stop, .admit = method::Group | method::PassSaveAs},
};

inline std::span<const MethodRow> methods() { return kMethods; }

}  // namespace qor_engine_core::playback
