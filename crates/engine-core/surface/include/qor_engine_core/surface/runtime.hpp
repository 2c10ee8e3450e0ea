#pragma once
// The small runtime answers: the output routing, "midi.panic", the fallback
// of "track.materializeChain", and the early answers: the device and
// master-monitor methods served whether or not a project is open. A device's
// outputs are named in the playback library (`playback/outputs.hpp`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_engine_core/playback/outputs.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::runtime {

using Answer = std::expected<qor_json::Value, qor_wire::codes::RpcError>;

/// Control thread: "audio.applyRoutingConfig"; the engine plays on channels 1 and 2 only.
Answer apply_routing_config(const qor_json::Value& params, bool has_playback);
/// Control thread: "midi.panic".
qor_json::Value midi_panic();
/// Control thread: "track.materializeChain" when no live chain serves it; `doc` may be null.
Answer materialize_chain(const qor_model::types::Project* doc, const qor_json::Value& params);
/// {"graphReady": ready, "success": ready}
qor_json::Value prepared(bool ready);

}  // namespace qor_engine_core::runtime

namespace qor_engine_core::early {

/// The device view one request is answered from.
struct Device {
  enum class Kind : std::uint8_t { Hal, Dummy, Absent };
  Kind kind = Kind::Absent;
  HalView hal;
  static Device absent() { return {}; }
  static Device dummy() { return Device{Kind::Dummy, {}}; }
  static Device of(HalView v) { return Device{Kind::Hal, std::move(v)}; }
};

/// One early answer, from the request's params and the device view.
using Handler = runtime::Answer (*)(const qor_json::Value& params, const Device& device);

/// The early answers, one per method: the device reads, a device switch
/// where the engine cannot switch, and the master monitor of an engine
/// without a live host.
runtime::Answer list_devices(const qor_json::Value& params, const Device& device);
runtime::Answer current_device(const qor_json::Value& params, const Device& device);
runtime::Answer device_capabilities(const qor_json::Value& params, const Device& device);
runtime::Answer no_device_switch(const qor_json::Value& params, const Device& device);
runtime::Answer monitor_fx_list(const qor_json::Value& params, const Device& device);
runtime::Answer monitor_status(const qor_json::Value& params, const Device& device);
runtime::Answer monitor_unavailable(const qor_json::Value& params, const Device& device);

/// Control thread: the early answer of the method surface's row of that
/// name, or nothing when the row has none, for callers that hold only a name.
std::optional<runtime::Answer> call(std::string_view method, const qor_json::Value& params, Device device);
/// Control thread: the device read of the surface's row of that name; any
/// other name is answered as a device switch.
runtime::Answer device_read(std::string_view method, const qor_json::Value& params, const Device& device);

}  // namespace qor_engine_core::early
