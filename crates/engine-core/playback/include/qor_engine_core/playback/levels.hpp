#pragma once
// Level reads and level streams: meters found in the playback owner's peak
// hold by the meter numbering of the compile, in decibels; the requests take
// the session and the playback desk. Control thread only.

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/level_streams.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::levels {

/// "panelBus.getLevels".
control::Result bus_levels(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "audio.getChannelLevels".
control::Result channel_levels(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "audio.getAllMeterLevels".
control::Result all_meter_levels(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "masterMonitor.getLevels".
control::Result master_monitor_levels(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "panelBus.setLevelStreaming".
control::Result bus_level_streaming(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "scene.setLevelStreaming".
control::Result scene_level_streaming(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// "arrangement.setLevelStreaming".
control::Result arrangement_level_streaming(control::Session& s, playback::PlayDesk& d, control::Cx& cx,
                                            control::Call& c);
/// Polls every enabled stream and publishes its event when it has something
/// to send; while an arrangement renders (`arrangement_renders`), its stream
/// stands still and its peaks stay held.
void poll_streams(const control::Session& s, playback::PlayDesk& d, control::Cx& cx, bool arrangement_renders);

}  // namespace qor_engine_core::levels
