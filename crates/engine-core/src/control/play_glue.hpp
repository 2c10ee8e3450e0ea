#pragma once
// The engine control's side of the playback owner: its start, the recompile
// inputs, the follow-up after each request and tick, the handlers of the
// playback methods and the transport-advancing watches. Control thread only.
#include "control/state.hpp"

namespace qor_engine_core::control {

/// Starting thread: the playback owner of the configuration, with the
/// region's meter writer; none (a line on standard error) when it cannot start.
void start_playback(Engine& e, qor_telemetry::writer::AudioWriter audio);
/// Control thread: the recompile of the open document (or of none).
void play_recompile(Engine& e);
/// Control thread: hands the playback owner a new arrangement cue and recompiles.
void play_cue(Engine& e, play::ArrCue cue);
/// Control thread: recompiles when the open project, its document or its
/// session changed since the last compile; another project (or none) gets its
/// meter layout announced.
void play_follow(Engine& e, Cx& cx);
/// Control thread: what "transport.isGraphReady" answers: a project open, no
/// project operation in flight, and its graph compiled with every sample in.
bool graph_ready(const Engine& e);
/// Control thread: answers a "transport.prepare" (ready: "transportStateChanged"
/// {"property": "graphReady", "value": true} first).
void prepare_answer(Engine& e, Cx& cx, Reply reply, bool ready);
/// Control thread: answers the graph-ready waiters: all once the graph is
/// ready or cannot become so, else those past the prepare wait.
void settle_prepares(Engine& e, Cx& cx);
/// Control thread: the graph-ready waiters settled, then the owner's notices and events, published.
void publish_play(Engine& e, Cx& cx);
/// Control thread: the owner's periodic step, the streams and the watches.
void play_tick(Engine& e, Cx& cx);
/// Control thread: the earliest instant the playback side wants a turn.
std::optional<Clock::time_point> play_deadline(Engine& e);
/// Control thread: a wake message of the playback side; false when it is none.
bool play_wake(Engine& e, Cx& cx, std::any& value);
/// Control thread: at the engine's stop, the owner last.
void stop_playback(Engine& e);

/// Arms a "transportAdvancing" watch (slot 0 the transport, 1 the arrangement).
void arm_advancing(Engine& e, std::size_t slot);
void disarm_advancing(Engine& e, std::size_t slot);
void poll_advancing(Engine& e, Cx& cx);
/// The latency the front-end adds to a heard frame, saturating at the u32
/// maximum: the device's (the dummy device's block; 0 without a playback
/// owner), plus the master monitor chain's while it is hosted and not down
/// (in blocks of 512 frames without a playback owner).
std::uint32_t output_latency(const Engine& e);

// The handlers of the playback methods: the preview and the test tone.
Result preview_load(Engine& e, Cx& cx, Call& c);
Result preview_state(Engine& e, Cx& cx, Call& c);
Result preview_play(Engine& e, Cx& cx, Call& c);
Result preview_stop(Engine& e, Cx& cx, Call& c);
Result preview_stop_and_reset(Engine& e, Cx& cx, Call& c);
Result tone_method(Engine& e, Cx& cx, Call& c);
Result system_default_device(Engine& e, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
