// The early answers: the device reads and the master monitor of an engine without one.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/runtime.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::early {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

namespace {

constexpr std::string_view kDummyDevice = "Dummy Audio Device";

// The dummy device's id is derived from this name, so the device list, the current device and the
// capabilities all report the same pair.
std::string dummy_pair_name() {
  return runtime::merge_two_names(runtime::kDummyChannels[0], runtime::kDummyChannels[1]);
}

std::string dummy_id() { return runtime::wave_out_device_id(dummy_pair_name()); }

}  // namespace

// Looks for an answer that needs no running host. A row's early handler takes precedence over its
// hostless one, and nullopt means that the method is unknown or has neither.
std::optional<runtime::Answer> call(std::string_view method, const Value& params, Device device) {
  const surface::Row* row = surface::row(method);
  if (row == nullptr) return std::nullopt;
  if (row->early != nullptr) return row->early(params, device);
  if (row->hostless != nullptr) return row->hostless(params, device);
  return std::nullopt;
}

// Unlike call, this yields an answer for any method name: without an early handler it falls back
// to the device switching refusal, and it does not try the hostless handler.
runtime::Answer device_read(std::string_view method, const Value& params, const Device& device) {
  const surface::Row* row = surface::row(method);
  if (row == nullptr || row->early == nullptr) return no_device_switch(params, device);
  return row->early(params, device);
}

// With no device at all the list is empty, not an error.
runtime::Answer list_devices(const Value&, const Device& device) {
  Array rows;
  if (device.kind == Device::Kind::Hal) rows = std::move(device.hal.devices().as_array());
  else if (device.kind == Device::Kind::Dummy) rows.push_back(device_row(dummy_id(), dummy_pair_name(), true));
  return Value(Object{{"devices", Value(std::move(rows))}});
}

runtime::Answer current_device(const Value&, const Device& device) {
  if (device.kind == Device::Kind::Dummy) return device_row(dummy_id(), dummy_pair_name(), true);
  // The first output stands for the current device. A hardware device without outputs falls
  // through to the null id and name, as does an absent device.
  if (device.kind == Device::Kind::Hal && !device.hal.outs.empty())
    return device_row(device.hal.outs.front().id, device.hal.outs.front().name, true);
  return Value(Object{{"id", Value()}, {"name", Value()}});
}

// The deviceId is required and echoed back, but it does not select what is described: the pairs
// and the name come from the device in use. An absent device gives "Unknown", no pairs and 0
// channels.
runtime::Answer device_capabilities(const Value& params, const Device& device) {
  auto asked = facade::required(params, "deviceId");
  if (!asked) return std::unexpected(asked.error());
  std::string name = "Unknown";
  std::uint64_t channels = 0;
  Array pairs;
  if (device.kind == Device::Kind::Hal) {
    name = device.hal.name;
    for (const auto& o : device.hal.outs) {
      // An output without a right channel forms no pair and adds nothing to the channel count.
      if (!o.right) continue;
      pairs.push_back(Value(Object{{"deviceId", Value(o.id)},
                                   {"deviceName", Value(o.name)},
                                   {"left", Value(o.left)},
                                   {"right", Value(*o.right)}}));
      // The count is the highest right channel number, not the number of pairs: right channels 2
      // and 4 give 4.
      channels = std::max(channels, *o.right);
    }
    const bool named = std::any_of(device.hal.outs.begin(), device.hal.outs.end(),
                                   [&](const runtime::WaveOut& o) { return o.id == *asked; });
    // When no output is stereo, pair 1/2 is still offered, provided the asked id is one of the
    // device's outputs. For any other id the pairs stay empty and the count stays 0.
    if (pairs.empty() && named) {
      pairs.push_back(Value(Object{{"left", Value(1)}, {"right", Value(2)}}));
      channels = 2;
    }
  } else if (device.kind == Device::Kind::Dummy) {
    name = std::string(kDummyDevice);
    channels = 2;
    pairs.push_back(Value(Object{{"deviceId", Value(dummy_id())},
                                 {"deviceName", Value(dummy_pair_name())},
                                 {"left", Value(1)},
                                 {"right", Value(2)}}));
  }
  return Value(Object{{"availablePairs", Value(std::move(pairs))},
                      {"channelCount", Value(channels)},
                      {"deviceId", Value(*asked)},
                      {"name", Value(name)}});
}

runtime::Answer no_device_switch(const Value&, const Device&) {
  return Value(Object{{"error", Value("Hardware device switching unavailable (virtual/dummy device active)")},
                      {"success", Value(false)}});
}

// The chain is reported as available but empty, in line with the zero counts of monitor_status.
runtime::Answer monitor_fx_list(const Value&, const Device&) {
  return Value(Object{{"available", Value(true)}, {"fx", Value::array()}});
}

runtime::Answer monitor_status(const Value&, const Device&) {
  return Value(Object{{"available", Value(true)}, {"fxCount", Value(0)}, {"latencySamples", Value(0)}});
}

// The one monitor answer here that is an error; the two above describe an empty chain as a
// success.
runtime::Answer monitor_unavailable(const Value&, const Device&) {
  return std::unexpected(facade::internal(
      "MASTER_MONITOR_UNAVAILABLE: the master monitor chain is disabled (QOR_MASTER_MONITOR=0, or no audio device "
      "type could be wrapped)"));
}

}  // namespace qor_engine_core::early
