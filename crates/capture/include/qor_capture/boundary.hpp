#pragma once
// The boundary mapper: turns the host time of a chunk-boundary mark into a
// position in a take's recorded samples, from the stamps of the blocks the
// take writer has drained so far. One mapper lives in each take writer and is
// used only on the capture thread; both rings are reserved at full size when
// it is made, so appending never allocates while a take is recorded.

#include <cstdint>
#include <optional>
#include <vector>

namespace qor_capture::boundary {

/// One captured block as the mapper sees it.
struct BlockTime {
  /// Host time of the block's first frame, ns.
  std::uint64_t host_ns = 0;
  /// The recorder's sample position of that frame.
  std::uint64_t position = 0;
  std::uint32_t frames = 0;
};

/// A pending chunk-boundary mark: its value (0 without a host time) and host time.
struct Mark {
  std::uint64_t value = 0;
  std::int64_t host_ns = 0;
};

/// Where a host time falls.
struct Mapped {
  enum class Kind : std::uint8_t {
    Placed,  ///< at `position`
    Beyond,  ///< more than 2 s past the newest block: cut at what is written
    NotYet,  ///< not captured yet: wait for more blocks
  };
  Kind kind = Kind::NotYet;
  std::uint64_t position = 0;
  bool operator==(const Mapped&) const = default;
};

class Mapper {
 public:
  static constexpr std::size_t kStamps = 8192;
  static constexpr std::size_t kMarks = 64;
  /// How far past the newest block's host time a mark still waits.
  static constexpr std::uint64_t kBeyondNs = 2'000'000'000;

  explicit Mapper(double sample_rate);

  /// Capture thread: one more drained block; the newest 8192 are kept.
  void push(const BlockTime& b) noexcept;
  /// Capture thread: one more mark; the oldest pending one goes first when 64 are pending.
  void mark(const Mark& m) noexcept;
  /// The oldest pending mark, or nothing.
  [[nodiscard]] std::optional<Mark> front_mark() const noexcept;
  void pop_mark() noexcept;
  [[nodiscard]] std::size_t pending_marks() const noexcept { return mark_count_; }
  [[nodiscard]] std::size_t stamps() const noexcept { return stamp_count_; }

  /// Capture thread: where host time `t_ns` falls among the kept blocks.
  [[nodiscard]] Mapped map(std::uint64_t t_ns) const noexcept;

 private:
  const BlockTime& at(std::size_t i) const noexcept { return stamps_[(stamp_first_ + i) % kStamps]; }

  std::vector<BlockTime> stamps_;
  std::vector<Mark> marks_;
  std::size_t stamp_first_ = 0, stamp_count_ = 0;
  std::size_t mark_first_ = 0, mark_count_ = 0;
  double rate_;
};

}  // namespace qor_capture::boundary
