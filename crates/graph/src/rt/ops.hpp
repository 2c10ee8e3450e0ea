#pragma once
// What the interpreter's ops share: the plan's buffers, parameter reads and
// the input sum, and the ops that follow a clock's timeline. Realtime only.

#include <algorithm>
#include <cstdint>
#include <span>

#include "qor_graph/rt.hpp"

namespace qor_graph::rt::ops {

inline constexpr float kPi = 3.14159265358979323846f;
/// A peak below this (-96 dB) is silence.
inline constexpr float kSilenceFloor = 1.0f / 65536.0f;

/// Region A of a plan: buffer b's left channel at 2b × stride, its right at (2b + 1) × stride.
struct Buffers {
  float* base = nullptr;
  std::size_t size = 0;
  std::uint64_t stride = 0;
  std::uint32_t count = 0;
  float* left(std::uint32_t b) const noexcept { return base + 2 * std::size_t{b} * stride; }
  float* right(std::uint32_t b) const noexcept { return base + (2 * std::size_t{b} + 1) * stride; }
  bool has(std::uint32_t b) const noexcept { return b < count; }
};

/// Zeroes both channels of buffer b for n frames (b must exist).
inline void silence(const Buffers& B, std::uint32_t b, std::size_t n) noexcept {
  std::fill(B.left(b), B.left(b) + n, 0.0f);
  std::fill(B.right(b), B.right(b) + n, 0.0f);
}

/// Parameter slot `s`, `dflt` outside the table.
inline double param(const RunContext& cx, std::uint32_t s, double dflt = 0.0) noexcept {
  return s < cx.values.size() ? cx.values[s] : dflt;
}

/// A slot read as unsigned: truncated, negative and NaN read 0.
inline std::uint64_t param_unsigned(const RunContext& cx, std::uint32_t s) noexcept {
  const double v = param(cx, s);
  if (!(v > 0.0)) return 0;
  return v >= 18446744073709551615.0 ? ~0ull : static_cast<std::uint64_t>(v);
}

/// The op's input buffer numbers (empty for a bad range).
inline std::span<const std::uint32_t> inputs(const schedule::Schedule& s, const schedule::Node& op) noexcept {
  if (op.in_start > op.in_end || op.in_end > s.inputs.size()) return {};
  return std::span<const std::uint32_t>(s.inputs).subspan(op.in_start, op.in_end - op.in_start);
}

/// No input zeroes `out`; one is copied; the first of several is copied and
/// the others added, all into the left channel first, then the right.
void sum_inputs(const Buffers& B, std::span<const std::uint32_t> in, std::uint32_t out, std::size_t n) noexcept;

/// The one input buffer an op may read in place of its summed copy (a
/// single input that exists and is not the output), or null.
inline const float* single_source(const Buffers& B, std::span<const std::uint32_t> in, std::uint32_t out,
                                  bool right) noexcept {
  if (in.size() != 1 || !B.has(in[0]) || in[0] == out) return nullptr;
  return right ? B.right(in[0]) : B.left(in[0]);
}

/// The rising raised cosine at p of a fade of length len (1 at or past the end).
float rise(std::uint64_t p, std::uint32_t len) noexcept;

/// Fader: gain and pan of its summed input, with timed commands and lanes.
void fader(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
           std::span<const std::uint32_t> in, std::size_t n) noexcept;
/// Clip: plays its clip entry on the op's time base into the op's buffer.
void clip(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
          std::size_t n) noexcept;

/// Sampler: adds the notes of its clock's timeline, played on its zones, to its summed input.
void sampler(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
             std::span<const std::uint32_t> in, std::size_t n) noexcept;

/// Rotor gate: open while its rotor stands on its member step (seen through
/// its lag); false when the op must skip its install fade.
bool rotor_gate(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
                std::span<const std::uint32_t> in, std::size_t n) noexcept;

/// Loop player: its file in step with the clock, the loop's tail crossfaded into the file's start.
void loop_player(RunContext& cx, const Buffers& B, const schedule::Node& op, std::size_t n) noexcept;
/// One-shot: its file once per trigger.
void one_shot(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
              std::size_t n) noexcept;

/// Parameter slot `s + k`, saturating (a slot past the table reads its default).
constexpr std::uint32_t slot_at(std::uint32_t s, std::uint32_t k) noexcept { return s > ~0u - k ? ~0u : s + k; }

/// Ducker: ducks its summed input on its clock's beat grid, `lag` frames behind the clock.
void ducker(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::span<const std::uint32_t> in, std::size_t n) noexcept;
/// Motion: moves a filter, gain or pan of its summed input on its clock's beats.
void motion(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::span<const std::uint32_t> in, std::size_t n) noexcept;

/// Lane gain: gain points on its clock's timeline and a smoothed lane gain.
void lane_gain(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
               std::span<const std::uint32_t> in, std::size_t n) noexcept;
/// Placed: the arrangement's placed clips on its clock's timeline, faded across jumps, stops and starts.
void placed(RunContext& cx, const Buffers& B, const schedule::Node& op, schedule::StateCell* cell,
            std::size_t n) noexcept;

/// The fader gain law: left and right amplitudes for a volume (dB), the
/// summed VCA offset, a pan and a pan law.
std::array<float, 2> fader_gains(double volume_db, double vca_offset, double pan, std::uint8_t law) noexcept;

}  // namespace qor_graph::rt::ops
