#pragma once
// Passing a slot's processor between the child's chain thread (realtime,
// every block) and its message thread (which takes it out to reactivate it
// and puts it back), inaudibly: the handover cell, the realtime side's
// per-slot reading of it, the 144-frame raised-cosine fade, the delay line
// that keeps a bypassed slot's dry signal aligned with the plugin latency,
// and the time bounds derived from a chain's block period.
//
// The cell's state word and in-use flag are 32-bit atomics changed only by
// compare-exchange or plain stores of their owning side, all sequentially
// consistent. The realtime thread never waits on a cell: whatever it cannot
// acquire it skips for one block. The message thread sleeps between polls.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

namespace qor_bridge::handover {

/// Frames of every fade.
inline constexpr std::uint32_t kFadeFrames = 144;

/// 145 gains: (1 − cos(π i / 144)) / 2, the last exactly 1.
struct Fade {
  std::array<float, kFadeFrames + 1> gain{};
  static Fade make() noexcept;
};

/// The cell's state word.
enum CellState : std::uint32_t {
  Normal = 0,         ///< the realtime thread uses the processor
  TakeRequested = 1, ///< message thread
  Acknowledged = 2,   ///< realtime thread: fading the slot out
  Out = 3,            ///< the realtime thread no longer touches the processor
  Returned = 4,       ///< message thread: back, to be faded in
};

/// A processor shared by the two threads of a chain slot.
template <class P>
struct Cell {
  P processor{};
  std::atomic<std::uint32_t> in_use{0};  ///< 0 free, 1 held
  std::atomic<std::uint32_t> state{Normal};

  /// Either thread: takes the in-use flag (0 → 1).
  bool try_acquire() noexcept {
    std::uint32_t free = 0;
    return in_use.compare_exchange_strong(free, 1);
  }
  void release() noexcept { in_use.store(0); }
};

/// What the realtime side does with a slot this block.
struct Dispatch {
  bool run = false;           ///< run the processor
  std::uint32_t state = 0;    ///< the state acted on
  std::uint32_t p = 0;        ///< fade position: 0 heard, 144 replaced by the dry signal
  std::uint32_t a = 0;        ///< frames since the dry signal started, 144 settled
  std::int32_t direction = 0; ///< −1 fading in, 0 steady, +1 fading out
  bool dry_only = false;      ///< the slot's output is its dry signal
};

/// The chain thread's record of one slot.
struct SideEntry {
  enum Mode : std::uint8_t { Steady = 0, FadingOut = 1, HeldOut = 2, FadingIn = 3 };
  std::uint32_t p = 0;
  std::uint32_t a = kFadeFrames;
  Mode mode = Steady;
  void reset() noexcept { *this = SideEntry{}; }
  bool operator==(const SideEntry&) const = default;
};

/// Realtime: reads the cell for one block (`state` loaded with acquire by
/// the caller). Never waits; an acquired in-use flag is released by
/// `after_block`.
template <class P>
Dispatch dispatch(SideEntry& e, Cell<P>& cell, std::uint32_t state, bool retry) noexcept;

/// Realtime: after the block, moves the fade on by `frames` and completes
/// the fades (2 → 3 when faded out, 4 → 0 when faded in); releases the
/// in-use flag when this block held it.
template <class P>
void after_block(SideEntry& e, Cell<P>& cell, const Dispatch& d, std::uint32_t frames) noexcept;

struct Taken {
  std::chrono::nanoseconds waited{};
  std::uint32_t contentions = 0;
  bool forced = false;  ///< the take bound passed while the request was unanswered
};
struct NotOut {
  std::uint32_t state = 0;  ///< the last state seen
};

/// Message thread: waits for a requested take to be out and holds the cell
/// (in-use flag taken). After `bound` an unanswered request (1) is forced to
/// 3; after `give_up` the result is NotOut.
template <class P>
std::expected<Taken, NotOut> take_blocking(Cell<P>& cell, std::chrono::nanoseconds bound,
                                           std::chrono::nanoseconds poll, std::chrono::nanoseconds give_up);

/// How long a chain thread may take to fade a slot out: enough whole
/// blocks for 144 frames plus one.
std::chrono::nanoseconds take_bound(std::uint32_t max_frames, double sample_rate);
/// Four block periods.
std::chrono::nanoseconds cycle_budget(std::uint32_t frames, double sample_rate);

/// A ring of C channels × K floats; delays up to M = max(maxDelay, 16384).
class DelayLine {
 public:
  DelayLine(std::uint32_t channels, std::uint32_t max_delay, std::uint32_t block_frames);
  std::uint32_t channels() const noexcept { return channels_; }
  std::uint32_t capacity() const noexcept { return capacity_; }  ///< K
  std::uint32_t max_delay() const noexcept { return max_delay_; }  ///< M
  std::uint32_t write_pos() const noexcept { return w_; }
  /// Realtime: the ring of channel c.
  float* channel(std::uint32_t c) noexcept { return ring_.data() + std::size_t{c} * capacity_; }
  /// Realtime: w = (w + min(K − M, n)) mod K.
  void advance(std::uint32_t frames) noexcept;

 private:
  std::uint32_t channels_, capacity_, max_delay_;
  std::uint32_t w_ = 0;
  std::vector<float> ring_;
};

}  // namespace qor_bridge::handover

#include "qor_bridge/handover_impl.hpp"
