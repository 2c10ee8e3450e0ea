#pragma once
// The engine control's side of the playback owner: its start, the recompile
// inputs, the follow-up after each request and tick, the graph-ready
// requests and the transport-advancing watches. Control thread only.

#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_telemetry/telemetry.hpp"

namespace qor_engine_core::control {

/// Starting thread: the playback owner of the desk's audio settings, with the
/// region's meter writer; none (a line on standard error) when it cannot start.
void start_playback(Session& s, playback::PlayDesk& d, qor_telemetry::writer::AudioWriter audio);
/// Control thread: the recompile of the open document (or of none).
void play_recompile(Session& s, playback::PlayDesk& d);
/// Control thread: hands the playback owner a new arrangement cue and recompiles.
void play_cue(Session& s, playback::PlayDesk& d, play::ArrCue cue);
/// Control thread: recompiles when the open project, its document or its
/// session changed since the last compile; another project (or none) gets its
/// meter layout announced.
void play_follow(Session& s, playback::PlayDesk& d, Cx& cx);
/// Control thread: the song the record `from` held goes on under the open
/// record (the package its first save made): it is followed as the same
/// song, recompiled, not started over.
void play_carried_on(Session& s, playback::PlayDesk& d, const Proj* from);
/// Control thread: what "transport.isGraphReady" answers: a project open, no
/// project operation in flight, and its graph compiled with every sample in.
bool graph_ready(const Session& s, const playback::PlayDesk& d);
/// Control thread: answers a "transport.prepare" (ready: "transportStateChanged"
/// {"property": "graphReady", "value": true} first).
void prepare_answer(Cx& cx, Reply reply, bool ready);
/// Control thread: answers the graph-ready waiters: all once the graph is
/// ready or cannot become so, else those past the prepare wait.
void settle_prepares(Session& s, playback::PlayDesk& d, Cx& cx);
/// Control thread: the graph-ready waiters settled, then the owner's notices and events, published.
void publish_play(Session& s, playback::PlayDesk& d, Cx& cx);
/// Control thread: the owner's periodic step, the streams and the watches.
void play_tick(Session& s, playback::PlayDesk& d, Cx& cx);
/// Control thread: the earliest instant the playback side wants a turn.
std::optional<Clock::time_point> play_deadline(Session& s, playback::PlayDesk& d);
/// Control thread: a wake message of the playback side; false when it is none.
bool play_wake(Session& s, playback::PlayDesk& d, Cx& cx, std::any& value);
/// Control thread: a playing transport stops, and "transportStateChanged"
/// tells it with the position it stopped at.
void stop_transport(playback::PlayDesk& d, Cx& cx);
/// Control thread: at the engine's stop, the owner last.
void stop_playback(Session& s, playback::PlayDesk& d);

/// Arms a "transportAdvancing" watch (slot 0 the transport, 1 the arrangement).
void arm_advancing(Session& s, playback::PlayDesk& d, std::size_t slot);
void disarm_advancing(Session& s, playback::PlayDesk& d, std::size_t slot);
void poll_advancing(Session& s, playback::PlayDesk& d, Cx& cx);
/// The latency the front-end adds to a heard frame, saturating at the u32
/// maximum: the device's (the dummy device's block; 0 without a playback
/// owner), plus the master monitor chain's while it is hosted and not down
/// (in blocks of 512 frames without a playback owner).
std::uint32_t output_latency(const Session& s, const playback::PlayDesk& d);

// The handlers of the graph-ready requests and the output's rate.
Result transport_prepare(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result transport_is_graph_ready(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);
Result audio_get_engine_sample_rate(Session& s, playback::PlayDesk& d, Cx& cx, Call& c);

}  // namespace qor_engine_core::control
