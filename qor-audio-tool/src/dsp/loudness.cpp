/*
 * Measures loudness and peaks by feeding interleaved frames to libebur128, in one call or in
 * successive blocks, and collecting the results at the end.
 */
#include "qor_audio_tool/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qor::loudness {
namespace {
ebur128_state* lib(void* p) { return static_cast<ebur128_state*>(p); }
}  // namespace

Meter::Meter(std::uint32_t channels, std::uint32_t sample_rate, bool full)
    : channels_(channels), sample_rate_(sample_rate), full_(full) {
  // The true-peak mode also enables the sample peaks that finish() reads.
  int mode = full ? (EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK) : EBUR128_MODE_I;
  state_ = ebur128_init(channels, sample_rate, mode);
  if (state_ == nullptr) throw std::runtime_error("ebur128_init failed");
}

Meter::~Meter() {
  ebur128_state* st = lib(state_);
  ebur128_destroy(&st);
}

void Meter::add(const float* interleaved, std::uint64_t frames) {
  if (frames == 0) return;
  if (ebur128_add_frames_float(lib(state_), interleaved, static_cast<std::size_t>(frames)) != EBUR128_SUCCESS)
    throw std::runtime_error("ebur128_add_frames_float failed");
  // Counted only after the library accepts the block, since finish() derives the duration from it.
  frames_ += frames;
}

Stats Meter::finish() const {
  Stats s;
  s.duration_seconds = static_cast<double>(frames_) / static_cast<double>(sample_rate_);
  if (frames_ == 0) return s;
  double v = 0.0;
  // A query that fails leaves its field at the default from Stats.
  if (ebur128_loudness_global(lib(state_), &v) == EBUR128_SUCCESS) s.integrated_lufs = v;
  // Integrated loudness is built from 400 ms blocks, so a shorter clip is also measured over its
  // own length in whole milliseconds: 0.25 s gives a 250 ms window. Below 1 ms there is none.
  if (s.duration_seconds < 0.4) {
    auto w = static_cast<unsigned long>(std::floor(s.duration_seconds * 1000.0));
    if (w != 0 && ebur128_loudness_window(lib(state_), w, &v) == EBUR128_SUCCESS) s.window_lufs = v;
  }
  if (!full_) return s;
  if (s.duration_seconds >= 3.0 && ebur128_loudness_range(lib(state_), &v) == EBUR128_SUCCESS) s.lra = v;
  // Each peak is the highest over the channels, as a linear amplitude and not in decibels.
  for (unsigned c = 0; c < channels_; ++c) {
    if (ebur128_true_peak(lib(state_), c, &v) == EBUR128_SUCCESS) s.true_peak = std::max(s.true_peak, v);
    if (ebur128_sample_peak(lib(state_), c, &v) == EBUR128_SUCCESS) s.sample_peak = std::max(s.sample_peak, v);
  }
  return s;
}

Stats measure(const float* interleaved, std::uint64_t frames, std::uint32_t channels, std::uint32_t sample_rate,
              bool full) {
  Meter m(channels, sample_rate, full);
  m.add(interleaved, frames);
  return m.finish();
}

}  // namespace qor::loudness
