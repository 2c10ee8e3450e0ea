#pragma once
// Named units of the audio store: frames, channels and rates.

#include <cstdint>

namespace qor_audio {

/// Frames of audio (one sample per channel each).
using FrameCount = std::uint64_t;
/// Channels of a file or of a decoded copy.
using ChannelCount = std::uint16_t;
/// Frames per second; a float, since AIFF rates may be fractional.
using SampleRate = double;
/// Bytes of a file or of memory.
using ByteCount = std::uint64_t;

}  // namespace qor_audio
