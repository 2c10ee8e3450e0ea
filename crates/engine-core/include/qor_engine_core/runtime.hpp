#pragma once
// The small runtime answers: how a device's output channels are listed to
// clients (pairs, names and ids, so that one output has one id everywhere),
// the output routing, "midi.panic", the fallback of "track.materializeChain",
// and the early answers: the device and master-monitor methods served
// whether or not a project is open.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::runtime {

using Answer = std::expected<qor_json::Value, qor_wire::codes::RpcError>;

/// One output of a device as clients see it: a channel pair, or a last single channel.
struct WaveOut {
  std::uint64_t left = 1;
  std::optional<std::uint64_t> right;
  std::string id;
  std::string name;
  friend bool operator==(const WaveOut&, const WaveOut&) = default;
};

/// The dummy device's channel names, in channel order.
inline constexpr std::string_view kDummyChannels[] = {"Output 1 (CUE L)", "Output 2 (CUE R)", "Output 3 (MAIN L)",
                                                      "Output 4 (MAIN R)"};

/// Any thread: the outputs of a device with these channel names (pairs, then a last single channel).
std::vector<WaveOut> wave_outputs(const std::vector<std::string>& channel_names);
/// Any thread: the display name of a pair of channels.
std::string merge_two_names(std::string_view a, std::string_view b);
/// Any thread: "out_" and the lower-case hex of the 31-multiplier hash of "Wave Audio Output" + name.
std::string wave_out_device_id(std::string_view name);
/// Any thread: the id of the dummy device's pair of channels a and b (1-based, each 1..4).
std::optional<std::string> dummy_pair_id(std::uint64_t a, std::uint64_t b);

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

/// A hardware device's name and outputs in channel order.
struct HalView {
  std::string name;
  std::vector<runtime::WaveOut> outs;
  /// The (id, name) of the output on exactly channels 1 and 2.
  std::optional<std::pair<std::string, std::string>> pair() const;
  /// The "audio.listDevices" rows, one per output.
  qor_json::Value devices() const;
};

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

/// The names answered early: the method table's rows marked so.
const std::vector<std::string_view>& names();
/// Control thread: the early answer of the method surface's row of that
/// name, or nothing when the row has none, for callers that hold only a name.
std::optional<runtime::Answer> call(std::string_view method, const qor_json::Value& params, Device device);
/// Control thread: the device read of the surface's row of that name; any
/// other name is answered as a device switch.
runtime::Answer device_read(std::string_view method, const qor_json::Value& params, const Device& device);

}  // namespace qor_engine_core::early
