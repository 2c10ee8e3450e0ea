/*
 * Turns host times into frame positions, using a ring of recent block stamps; a second ring holds
 * waiting marks in arrival order. Stamps must be pushed in ascending host time, because the lookup
 * bisects them.
 */
#include "qor_capture/boundary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_capture::boundary {

Mapper::Mapper(double sample_rate) : stamps_(kStamps), marks_(kMarks), rate_(sample_rate) {}

void Mapper::push(const BlockTime& b) noexcept {
  if (stamp_count_ == kStamps) {
    stamps_[stamp_first_] = b;
    stamp_first_ = (stamp_first_ + 1) % kStamps;
    return;
  }
  stamps_[(stamp_first_ + stamp_count_) % kStamps] = b;
  ++stamp_count_;
}

void Mapper::mark(const Mark& m) noexcept {
  // A full ring gives up its oldest waiting mark to make room for the new one.
  if (mark_count_ == kMarks) pop_mark();
  marks_[(mark_first_ + mark_count_) % kMarks] = m;
  ++mark_count_;
}

std::optional<Mark> Mapper::front_mark() const noexcept {
  if (mark_count_ == 0) return std::nullopt;
  return marks_[mark_first_];
}

void Mapper::pop_mark() noexcept {
  if (mark_count_ == 0) return;
  mark_first_ = (mark_first_ + 1) % kMarks;
  --mark_count_;
}

Mapped Mapper::map(std::uint64_t t) const noexcept {
  if (stamp_count_ == 0) return {Mapped::Kind::NotYet, 0};
  const BlockTime& newest = at(stamp_count_ - 1);
  const std::uint64_t limit = newest.host_ns > std::numeric_limits<std::uint64_t>::max() - kBeyondNs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : newest.host_ns + kBeyondNs;
  if (t > limit) return {Mapped::Kind::Beyond, 0};
  // The first kept block whose host time is past t; the one before it holds t.
  std::size_t lo = 0, hi = stamp_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).host_ns <= t) lo = mid + 1;
    else hi = mid;
  }
  // A time before the oldest kept stamp is placed at that block's start.
  if (lo == 0) return {Mapped::Kind::Placed, at(0).position};
  const std::size_t i = lo - 1;
  const BlockTime& b = at(i);
  // At 48000 Hz, a time 1 ms past the block's stamp gives 48 frames. In the newest block an offset
  // past the end is NotYet; in an older one it is capped at b.frames, so a time in a gap lands on
  // that block's end.
  const double exact = rate_ * static_cast<double>(t - b.host_ns) / 1e9;
  const auto offset = static_cast<std::uint64_t>(std::round(exact));
  if (i == stamp_count_ - 1 && offset > b.frames) return {Mapped::Kind::NotYet, 0};
  return {Mapped::Kind::Placed, b.position + std::min<std::uint64_t>(offset, b.frames)};
}

}  // namespace qor_capture::boundary
