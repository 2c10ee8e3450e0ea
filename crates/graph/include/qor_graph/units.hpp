#pragma once
// Named units of the graph: frames, channels and rates are never bare
// integers of varying width.

#include <cstdint>

namespace qor_graph {

/// A count or position of sample frames.
using FrameCount = std::uint64_t;
/// A frame count that fits a schedule operand (latencies, delays, block sizes).
using BlockFrames = std::uint32_t;
/// Audio channels of one buffer.
using ChannelCount = std::uint32_t;
/// Frames per second.
using SampleRate = double;
/// A byte count.
using ByteCount = std::uint64_t;

/// The reference that names no buffer, no slot and no table entry.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

}  // namespace qor_graph
