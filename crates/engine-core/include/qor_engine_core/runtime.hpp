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

/// The 15 early names.
const std::vector<std::string_view>& names();
/// Control thread: the answer of an early name, or nothing when the name is none of them.
std::optional<runtime::Answer> call(std::string_view method, const qor_json::Value& params, Device device);
/// Control thread: the four "audio." reads.
runtime::Answer device_read(std::string_view method, const qor_json::Value& params, const Device& device);

}  // namespace qor_engine_core::early
