// The steps of the package format ledger: each package format version is the
// number of the last step whose changes a package may hold. The document model
// and the journal ask here which format a feature needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor_package::ledger {

/// The step names in version order: index i is format version i + 1.
inline constexpr std::array<std::string_view, 15> kSteps = {
    "create",           "arrangements",      "audio-clips",  "empty-samplers", "tracktion-builtins",
    "app-data",         "entity-data",       "arr-batch-ids", "intent-batch-ids", "volume-automation",
    "intent-skipped",   "media-index",       "host-mix",     "track-dormant",  "track-alt-group",
};

/// The newest format this engine knows.
inline constexpr std::uint32_t kLatestFormat = 15;
/// The lowest format this engine writes.
inline constexpr std::uint32_t kFormatFloor = 13;

/// The format version that introduced the step; nothing for any other text
/// (the whole name compared exactly, case included).
constexpr std::optional<std::uint32_t> step_format(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSteps.size(); ++i)
    if (kSteps[i] == name) return static_cast<std::uint32_t>(i + 1);
  return std::nullopt;
}

/// The step name of a format version 1 to 15; nothing outside.
constexpr std::optional<std::string_view> step_name(std::uint64_t format) noexcept {
  if (format < 1 || format > kSteps.size()) return std::nullopt;
  return kSteps[format - 1];
}

/// Format versions of the steps the document model gates on.
namespace format {
inline constexpr std::uint32_t kArrangements = *step_format("arrangements");
inline constexpr std::uint32_t kAudioClips = *step_format("audio-clips");
inline constexpr std::uint32_t kEmptySamplers = *step_format("empty-samplers");
inline constexpr std::uint32_t kTracktionBuiltins = *step_format("tracktion-builtins");
inline constexpr std::uint32_t kAppData = *step_format("app-data");
inline constexpr std::uint32_t kEntityData = *step_format("entity-data");
inline constexpr std::uint32_t kVolumeAutomation = *step_format("volume-automation");
inline constexpr std::uint32_t kMediaIndex = *step_format("media-index");
inline constexpr std::uint32_t kHostMix = *step_format("host-mix");
inline constexpr std::uint32_t kTrackDormant = *step_format("track-dormant");
inline constexpr std::uint32_t kTrackAltGroup = *step_format("track-alt-group");
}  // namespace format

}  // namespace qor_package::ledger
