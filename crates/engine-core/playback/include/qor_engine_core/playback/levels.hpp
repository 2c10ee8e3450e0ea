#pragma once
// Level reads and level streams: meters found in the playback owner's peak
// hold by the meter numbering of the compile, in decibels. Control thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/state.hpp"
#include "qor_engine_core/playback/level_streams.hpp"

namespace qor_engine_core::levels {

control::Result bus_levels(control::Engine& e, const qor_json::Value& params);
control::Result channel_levels(control::Engine& e);
control::Result all_meter_levels(control::Engine& e);
control::Result master_monitor_levels(control::Engine& e);
control::Result set_streaming(control::Engine& e, bool bus, const qor_json::Value& params);
control::Result set_arrangement_streaming(control::Engine& e, const qor_json::Value& params);
/// Polls every enabled stream and publishes its event when it has something to send.
void poll_streams(control::Engine& e, control::Cx& cx);

}  // namespace qor_engine_core::levels
