#pragma once
// The stream's defaults, written once: the rate and the block length that the
// device libraries, the graph, the compiler and the engine's device owner start
// from until a device or a project names its own.
#include <cstdint>

namespace qor_ffi::stream {

/// Frames per second of a stream no device has named a rate for.
inline constexpr std::uint32_t kDefaultRate = 48000;
/// Frames per block (a device's buffer, the graph's block) no device has named.
inline constexpr std::uint32_t kDefaultBlockFrames = 512;

}  // namespace qor_ffi::stream
