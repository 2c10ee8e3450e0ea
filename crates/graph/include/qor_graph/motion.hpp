#pragma once
// The motion filter: a filter cutoff, a gain or a pan position moved by an
// LFO or a sweep locked to the clock's beats.

#include <cstdint>
#include <span>

#include "qor_graph/payloads.hpp"

namespace qor_graph::motion {

struct MotionState {
  double coef = 0.015003467355686029;
  double log2_cutoff = 14.0;
  double gain = 1.0;
  double pan = 0.0;
  /// The state-variable filter's two values per channel.
  double s1[2] = {0, 0}, s2[2] = {0, 0};
  bool initialised = false;
  /// The filter's damping and log2 base frequency, and the resonance and
  /// base (their bits) they were computed from: a filter that keeps its
  /// settings computes them once.
  struct Settings {
    bool valid = false;
    std::uint64_t resonance = 0, base = 0;
    double k = 0, lbase = 0;
  } settings;
  /// Any thread: a fresh state with a 1.5 ms smoother at `rate`.
  static MotionState make(double rate) noexcept;

  /// Realtime: an inactive node marks the state uninitialised and leaves the
  /// audio alone; an active one runs from the beat of frame `frame`.
  void process(const MotionDesc& d, double tempo, bool active, std::int64_t frame, std::uint64_t offset,
               std::span<float> left, float mix, double rate, std::span<float> right) noexcept;
  /// Realtime: moves `left` and `right` whose first frame is at beat
  /// `first_beat` (`offset` frames further on).
  void run(const MotionDesc& d, double tempo, double first_beat, std::uint64_t offset, std::span<float> left,
           std::span<float> right, float mix, double rate) noexcept;
};

/// Any thread: how open the motion is (0 to 1) at `t` beats of motion time.
double openness(double t, const MotionDesc& d) noexcept;

/// Any thread: the sweep phase at `t` beats (squared when exponential).
double sweep_phase(double t, const MotionDesc& d) noexcept;

}  // namespace qor_graph::motion
