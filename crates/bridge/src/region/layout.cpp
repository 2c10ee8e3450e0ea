/*
 * Checks the limits of a region's geometry and derives from it the size and offset of the two
 * halves and the length to map.
 */
#include "qor_bridge/layout.hpp"

namespace qor_bridge::layout {

std::expected<void, qor_ffi::os::Error> Geometry::check() const {
  using qor_ffi::os::Error;
  if (maxFrames < 32 || maxFrames > 8192 || maxFrames % 32 != 0)
    return std::unexpected(Error::invalid_input("maxFrames must be a multiple of 32 in 32..=8192"));
  // Zero inputs are accepted, but at least one output is required.
  if (chIn > 8 || chOut < 1 || chOut > 8) return std::unexpected(Error::invalid_input("chIn <= 8, 1 <= chOut <= 8"));
  if (maxMidi > 1024 || maxParams > 64)
    return std::unexpected(Error::invalid_input("maxMidi <= 1024, maxParams <= 64"));
  if (tapSlot >= kMaxSlots && tapSlot != kNoTap) return std::unexpected(Error::invalid_input("tapSlot < 32 or none"));
  return {};
}

std::uint32_t Geometry::slot_bytes() const noexcept {
  const std::uint32_t raw = static_cast<std::uint32_t>(kHalfHeadBytes) + maxFrames * (chIn + chOut) * 4 +
                            maxMidi * static_cast<std::uint32_t>(kMidiRecordBytes) +
                            maxParams * static_cast<std::uint32_t>(kParamRecordBytes);
  // Rounds up to a multiple of 128, so the second half starts a whole number of 128-byte steps
  // after the first: 1000 becomes 1024.
  return (raw + 127) / 128 * 128;
}

std::uint32_t Geometry::slot_off(std::uint32_t half) const noexcept {
  return static_cast<std::uint32_t>(kRegionHeaderBytes) + (half & 1) * slot_bytes();
}

std::size_t Geometry::mapping_len() const noexcept {
  // Widened to size_t before the round-up to whole units, so the addition is not done in 32 bits.
  return (std::size_t{used_bytes()} + kRegionUnit - 1) / kRegionUnit * kRegionUnit;
}

}  // namespace qor_bridge::layout
