#pragma once
// The tempo ducker: lowers a bus after each kick onset of a beat grid
// (rather than following an audio sidechain), with a preset's attack, hold
// and release in beats and a 1 ms smoother on the envelope.

#include <cstdint>
#include <span>

#include "qor_graph/payloads.hpp"

namespace qor_graph::ducker {

/// A preset's shape of one duck.
struct Preset {
  double sensitivity, steepness, release_beats, hold_beats, attack_seconds, depth_db;
};
/// Preset 0, 1 or 2 (a larger number reads preset 2).
const Preset& preset(std::uint8_t p) noexcept;

/// The controls the node's parameters give a run.
struct Controls {
  float amount = 0, length = 0, loop_length = 0;
};

struct DuckerState {
  float envelope = 1.0f;
  float coefficient = 0.022420574740847354f;
  /// Any thread: a fresh state at `level` with a 1 ms smoother at `rate`.
  static DuckerState make(double rate, float level) noexcept;

  /// Realtime: an inactive node resets the envelope to 1 and leaves the
  /// audio alone; an active one runs from the beat of frame `frame`.
  void process(const DuckerDesc& d, double tempo, bool active, std::int64_t frame, std::uint64_t offset,
               std::span<float> left, const Controls& c, double rate, std::span<float> right) noexcept;
  /// Realtime: ducks `frames` frames whose first is at beat `first_beat`
  /// (`offset` frames further on); empty spans run the envelope alone.
  void run(const DuckerDesc& d, double tempo, double first_beat, std::uint64_t offset, std::span<float> left,
           std::span<float> right, std::size_t frames, const Controls& c, double rate) noexcept;
};

/// Any thread: the gain (0..1) the grid asks for at beat `b` (the smaller of
/// the current and the previous onset's).
float target_gain(const DuckerDesc& d, double b, double tempo, const Controls& c) noexcept;

}  // namespace qor_graph::ducker
