#pragma once
// Building blocks of the fader and latency ops: the per-channel gain
// smoother and the stereo delay line that compensates latency. Both run in
// the block and allocate nothing after they are made.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_graph::dsp {

/// Ramps each channel's gain to its target over a fixed length.
class FaderState {
 public:
  struct Channel {
    float gain = 0, target = 0, step = 0;
    std::uint32_t ramp = 0, left = 0;
  };
  /// A smoother whose ramps last `ramp_frames` (floor(rate × 0.05) for a fader).
  explicit FaderState(std::uint32_t ramp_frames = 0) noexcept {
    for (auto& c : ch_) c.ramp = ramp_frames;
  }
  /// Ramp length of floor(rate × 0.05) frames.
  static FaderState for_rate(double rate) noexcept;
  /// Realtime: multiplies both channels in place, ramping to the targets.
  /// The first call takes the targets at once.
  void process(std::span<float> left, std::span<float> right, float left_target, float right_target) noexcept;
  const Channel& channel(std::size_t i) const noexcept { return ch_[i]; }
  bool initialised() const noexcept { return init_; }

 private:
  std::array<Channel, 2> ch_{};
  bool init_ = false;
};

/// A ring of interleaved stereo frames whose delay changes crossfade, and
/// which plays dry while held until it has history for its delay.
class DelayLine {
 public:
  /// Control thread: a ring of the smallest power of two above `max_delay`
  /// frames (2 for none), touched in advance.
  explicit DelayLine(std::uint32_t max_delay);
  /// Realtime: delays both channels in place by `delay` frames; a change of
  /// delay crossfades over `xfade` frames; `hold` keeps the line dry until it
  /// has written more frames than its delay.
  void process_held(std::uint32_t delay, std::uint32_t xfade, bool hold, std::span<float> left,
                    std::span<float> right) noexcept;
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(ring_.size() / 2); }
  std::uint32_t delay() const noexcept { return delay_; }
  std::uint64_t written() const noexcept { return written_; }
  bool held() const noexcept { return held_; }
  /// The hand-over mark, for the latency op's change between two lines.
  std::uint64_t mark = 0;

 private:
  std::vector<float> ring_;
  std::uint32_t write_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hold_end_ = 0;
  std::uint32_t delay_ = 0, prev_ = 0;
  std::uint32_t xpos_ = 0, xlen_ = 0;
  bool held_ = false;
};

}  // namespace qor_graph::dsp
