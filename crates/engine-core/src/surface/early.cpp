// The early answers: the device reads and the master monitor of an engine without one.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "qor_engine_core/runtime.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::early {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

namespace {

// Acts as the gate of `call`: a name missing here gets nullopt, whatever the branches below could
// answer. A name added here without a branch of its own falls to the last answer of its prefix.
constexpr std::array<std::string_view, 15> kEarly = {
    "audio.listDevices",        "audio.getCurrentDevice",     "audio.getDeviceCapabilities",
    "audio.useSystemDefaultDevice", "masterMonitor.listFx",   "masterMonitor.getStatus",
    "masterMonitor.clear",      "masterMonitor.loadFx",       "masterMonitor.moveFx",
    "masterMonitor.removeFx",   "masterMonitor.getFxState",   "masterMonitor.setFxState",
    "masterMonitor.setFxEnabled", "masterMonitor.showFxEditor", "masterMonitor.setMonitorChannels",
};

constexpr std::string_view kDummyDevice = "Dummy Audio Device";

std::string dummy_pair_name() { return runtime::merge_two_names(runtime::kDummyChannels[0], runtime::kDummyChannels[1]); }

}  // namespace

const std::vector<std::string_view>& names() {
  static const std::vector<std::string_view> n(kEarly.begin(), kEarly.end());
  return n;
}

// Returns nullopt for a method that is not an early one, which differs from an error: an early
// method that cannot be served still gets an answer.
std::optional<runtime::Answer> call(std::string_view method, const Value& params, Device device) {
  if (std::find(kEarly.begin(), kEarly.end(), method) == kEarly.end()) return std::nullopt;
  if (method.starts_with("audio.")) return device_read(method, params, device);
  if (method == "masterMonitor.listFx") return Value(Object{{"available", Value(true)}, {"fx", Value::array()}});
  if (method == "masterMonitor.getStatus")
    return Value(Object{{"available", Value(true)}, {"fxCount", Value(0)}, {"latencySamples", Value(0)}});
  // Reached by the master monitor methods other than listFx and getStatus, since the gate has
  // already turned unknown names away.
  return std::unexpected(facade::internal(
      "MASTER_MONITOR_UNAVAILABLE: the master monitor chain is disabled (QOR_MASTER_MONITOR=0, or no audio device "
      "type could be wrapped)"));
}

// Serves the three kinds of device: Hal answers from its output list, Dummy from one made-up
// stereo pair, and an absent device with empty or null values.
runtime::Answer device_read(std::string_view method, const Value& params, const Device& device) {
  const std::string dummy_name = dummy_pair_name();
  const std::string dummy_id = runtime::wave_out_device_id(dummy_name);
  if (method == "audio.listDevices") {
    Array rows;
    if (device.kind == Device::Kind::Hal) rows = std::move(device.hal.devices().as_array());
    else if (device.kind == Device::Kind::Dummy) rows.push_back(device_row(dummy_id, dummy_name, true));
    return Value(Object{{"devices", Value(std::move(rows))}});
  }
  if (method == "audio.getCurrentDevice") {
    if (device.kind == Device::Kind::Dummy) return device_row(dummy_id, dummy_name, true);
    // A Hal device without outputs falls through to the null id and name, so front() is not called
    // on an empty list.
    if (device.kind == Device::Kind::Hal && !device.hal.outs.empty())
      return device_row(device.hal.outs.front().id, device.hal.outs.front().name, true);
    return Value(Object{{"id", Value()}, {"name", Value()}});
  }
  if (method == "audio.getDeviceCapabilities") {
    // The id is demanded before the kind is looked at, so a request without it fails even when
    // there is no device.
    auto asked = facade::required(params, "deviceId");
    if (!asked) return std::unexpected(asked.error());
    std::string name = "Unknown";
    std::uint64_t channels = 0;
    Array pairs;
    if (device.kind == Device::Kind::Hal) {
      name = device.hal.name;
      for (const auto& o : device.hal.outs) {
        // Mono outputs have no right channel: they are neither listed as pairs nor counted.
        if (!o.right) continue;
        pairs.push_back(Value(Object{{"deviceId", Value(o.id)}, {"deviceName", Value(o.name)}, {"left", Value(o.left)},
                                     {"right", Value(*o.right)}}));
        // The count is the highest right channel seen, not the number of pairs: outputs 1/2, 3/4
        // and a mono 5 give 4.
        channels = std::max(channels, *o.right);
      }
      const bool named = std::any_of(device.hal.outs.begin(), device.hal.outs.end(),
                                     [&](const runtime::WaveOut& o) { return o.id == *asked; });
      // When no output is stereo but the asked id names one of them, a plain 1/2 pair without id
      // or name is offered. An unknown id leaves the list empty and the count at 0.
      if (pairs.empty() && named) {
        pairs.push_back(Value(Object{{"left", Value(1)}, {"right", Value(2)}}));
        channels = 2;
      }
    } else if (device.kind == Device::Kind::Dummy) {
      name = std::string(kDummyDevice);
      channels = 2;
      pairs.push_back(Value(Object{{"deviceId", Value(dummy_id)}, {"deviceName", Value(dummy_name)}, {"left", Value(1)},
                                   {"right", Value(2)}}));
    }
    // The asked id is echoed back even if no output has it; with no device the name stays
    // "Unknown" and the count 0.
    return Value(Object{{"availablePairs", Value(std::move(pairs))},
                        {"channelCount", Value(channels)},
                        {"deviceId", Value(*asked)},
                        {"name", Value(name)}});
  }
  // What is left of the gated audio names is audio.useSystemDefaultDevice. The refusal is a normal
  // result with success false, not an RPC error.
  return Value(Object{{"error", Value("Hardware device switching unavailable (virtual/dummy device active)")},
                      {"success", Value(false)}});
}

}  // namespace qor_engine_core::early
