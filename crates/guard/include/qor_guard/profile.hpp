#pragma once
// The output-device choice of the command line.

#include <expected>
#include <optional>
#include <string>

namespace qor_guard::profile {

/// "default", "dummy" or the given device text; the only refusal is
/// "--use-dummy-device cannot be used with --audio-device {}".
std::expected<std::string, std::string> resolve_audio_device(const std::optional<std::string>& device,
                                                             bool use_dummy);

}  // namespace qor_guard::profile
