#pragma once
// How a device's output channels are listed to clients: pairs, names and
// ids, so that one output has one id everywhere (the device reads, the
// routing answer, the owner's "audioDevicesChanged" after a switch).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_engine_core::runtime {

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

}  // namespace qor_engine_core::runtime

namespace qor_engine_core::early {

/// One "audio.listDevices" row {"id", "isDefault", "isEnabled": true, "name"}.
qor_json::Value device_row(std::string_view id, std::string_view name, bool is_default);

/// A hardware device's name and outputs in channel order.
struct HalView {
  std::string name;
  std::vector<runtime::WaveOut> outs;
  /// The (id, name) of the output on exactly channels 1 and 2.
  std::optional<std::pair<std::string, std::string>> pair() const;
  /// The "audio.listDevices" rows, one per output.
  qor_json::Value devices() const;
};

}  // namespace qor_engine_core::early
