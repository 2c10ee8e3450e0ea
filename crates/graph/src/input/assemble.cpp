// The capture thread's reader of one take: which stamps belong to the take
// and where its clock broke. The delivery itself is in the header.

#include "qor_graph/input.hpp"

namespace qor_graph::input {

TakeAssembler::TakeAssembler(std::uint32_t epoch, std::uint32_t channels)
    : scratch_(kScratchFrames * std::max<std::uint32_t>(channels, 1), 0.0f),
      epoch_(epoch),
      channels_(std::max<std::uint32_t>(channels, 1)) {}

TakeAssembler::Step TakeAssembler::classify(const Stamp& s) noexcept {
  if (s.request != epoch_ || broken_) {
    ++skipped_;
    return Step::Skip;
  }
  if (!head_known_) {
    head_known_ = true;
    head_ = s.sample_time;
  } else if ((s.flags & kDiscontinuity) != 0) {
    broken_ = true;
    ++skipped_;
    return Step::Skip;
  }
  // A block that starts before the head or before what was delivered: the clock went back.
  if (s.sample_time < head_ || s.sample_time - head_ < position_) {
    broken_ = true;
    ++skipped_;
    return Step::Skip;
  }
  missing_total_ += s.missing;
  return Step::Deliver;
}

}  // namespace qor_graph::input
