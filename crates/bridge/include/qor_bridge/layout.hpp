#pragma once
// The byte layout of a chain's shared region "QORC" and of the child status
// page. No audio crosses the socket: every block of a hosted chain goes
// through its region, a 384-byte header and two halves of a double buffer
// (block n uses half n mod 2). All integers little-endian; offsets in bytes.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "qor_ffi/os_error.hpp"

namespace qor_bridge::layout {

/// A chain has at most this many slots.
inline constexpr std::uint32_t kMaxSlots = 32;
inline constexpr std::uint32_t kNoTap = 4294967295u;
inline constexpr std::size_t kRegionUnit = 16384;

/// Region header.
inline constexpr std::uint32_t kRegionVersion = 0x40000;
inline constexpr std::uint32_t kRegionVersionMax = 0x4FFFF;
inline constexpr std::uint32_t kRegionFlagsLive = 0;
inline constexpr std::uint32_t kRegionFlagsRender = 3;
inline constexpr std::size_t kRegionHeaderBytes = 384;
namespace hdr {
inline constexpr std::size_t kMagic = 0, kVersion = 4, kUsedBytes = 8, kFlags = 12, kChainKey = 16,
                             kInstanceId = 24, kSampleRate = 32, kMaxFrames = 40, kChIn = 44, kChOut = 48,
                             kMaxMidi = 52, kMaxParams = 56, kTapSlot = 60, kHalfBytes = 64, kHalf0 = 68,
                             kHalf1 = 72, kInputOff = 76, kOutputOff = 80, kMidiOff = 84, kParamOff = 88;
/// Live words: the engine writes the first two, the child the rest.
inline constexpr std::size_t kPosted = 128, kProbeToken = 136, kCompleted = 256, kBlocksDone = 264,
                             kProbeEcho = 272, kRunningSlot = 280, kRingGroup = 284, kLoadBuckets = 288;
inline constexpr std::size_t kLoadBucketCount = 16;
}  // namespace hdr

/// A half's head: the engine's request part, then the child's result part.
inline constexpr std::size_t kHalfHeadBytes = 256;
namespace head {
inline constexpr std::size_t kSequence = 0, kFrames = 8, kTransport = 12, kMidiCount = 16, kParamCount = 20,
                             kTimeSig = 24, kPosQuarters = 32, kTempo = 40, kPosSeconds = 48, kPosFrames = 56,
                             kLoopStart = 64, kLoopEnd = 72, kBarStart = 80, kHostStamp = 88;
inline constexpr std::size_t kResultSequence = 128, kResultWord = 136, kResultNs = 144;
}  // namespace head

/// Transport flag bits.
inline constexpr std::uint32_t kTransportPlays = 1u << 0;
inline constexpr std::uint32_t kTransportLoop = (1u << 1) | (1u << 3);
inline constexpr std::uint32_t kTransportAlways = 1u << 4;
inline constexpr std::uint32_t kTransportReset = 1u << 8;
inline constexpr std::uint32_t kTransportDiscontinuity = 1u << 9;

/// Result word: low two bits processed (1) or not (2, silence); 4 a
/// processor failed; 8 a slot was heard dry.
inline constexpr std::uint32_t kResultProcessed = 1, kResultNotProcessed = 2, kResultFailed = 4, kResultDry = 8;

inline constexpr std::size_t kMidiRecordBytes = 24;
inline constexpr std::size_t kParamRecordBytes = 8;

/// The child status page.
inline constexpr std::size_t kChildPageBytes = 16384;
namespace page {
inline constexpr std::size_t kDoorbellStride = 128;  ///< group g's doorbell at g × 128, its stamp 8 after
inline constexpr std::size_t kRingGroups = 4;
inline constexpr std::size_t kOperation = 1024, kSlot = 1028, kChainKey = 1032, kStartStamp = 1040, kName = 1048,
                             kIdleWakeups = 1152, kMachCounter = 1160;
inline constexpr std::size_t kNameBytes = 64;
}  // namespace page

/// The plugin operation the child is carrying out, as the status page records it.
enum class Operation : std::uint32_t { None = 0, Load = 1, Prepare = 2, SetState = 3, GetState = 4, Editor = 5, Unload = 6 };

/// The shape of one chain's blocks, as chain.load carries it.
struct Geometry {
  std::uint32_t maxFrames = 0;  ///< a multiple of 32 in 32..=8192
  std::uint32_t chIn = 0;       ///< 0..=8
  std::uint32_t chOut = 0;      ///< 1..=8
  std::uint32_t maxMidi = 0;    ///< 0..=1024
  std::uint32_t maxParams = 0;  ///< 0..=64
  std::uint32_t tapSlot = 0;    ///< below 32, or kNoTap

  /// The limits, each failure an invalid-input error with its fixed text.
  std::expected<void, qor_ffi::os::Error> check() const;

  /// Half size S: 256 + audio + MIDI + parameters, rounded up to 128.
  std::uint32_t slot_bytes() const noexcept;
  /// Offset of half 0 or 1.
  std::uint32_t slot_off(std::uint32_t half) const noexcept;
  std::uint32_t used_bytes() const noexcept { return static_cast<std::uint32_t>(kRegionHeaderBytes) + 2 * slot_bytes(); }
  /// used_bytes rounded up to 16 KiB.
  std::size_t mapping_len() const noexcept;
  std::uint32_t input_off() const noexcept { return static_cast<std::uint32_t>(kHalfHeadBytes); }
  std::uint32_t output_off() const noexcept { return input_off() + maxFrames * chIn * 4; }
  std::uint32_t midi_off() const noexcept { return output_off() + maxFrames * chOut * 4; }
  std::uint32_t param_off() const noexcept { return midi_off() + maxMidi * static_cast<std::uint32_t>(kMidiRecordBytes); }

  bool operator==(const Geometry&) const = default;
};

}  // namespace qor_bridge::layout
