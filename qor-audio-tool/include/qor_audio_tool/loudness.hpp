#pragma once
// EBU R128 / BS.1770 loudness through libebur128.

#include <cstdint>
#include <limits>

namespace qor::loudness {

/// Figures of one measurement; a default value means not measured.
struct Stats {
  double integrated_lufs = -std::numeric_limits<double>::infinity();
  double window_lufs = -std::numeric_limits<double>::infinity();  ///< inputs shorter than 0.4 s only
  double lra = std::numeric_limits<double>::quiet_NaN();           ///< `full` and at least 3 s only
  double true_peak = 0.0;                                          ///< linear, `full` only
  double sample_peak = 0.0;                                        ///< linear, `full` only
  double duration_seconds = 0.0;
};

/// An incremental meter: add any number of times, then finish.
class Meter {
 public:
  /// Throws std::runtime_error "ebur128_init failed" when the library refuses the parameters.
  Meter(std::uint32_t channels, std::uint32_t sample_rate, bool full);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  /// Throws std::runtime_error "ebur128_add_frames_float failed".
  void add(const float* interleaved, std::uint64_t frames);
  Stats finish() const;

 private:
  void* state_ = nullptr;  ///< the library's state, kept opaque here
  std::uint32_t channels_;
  std::uint32_t sample_rate_;
  bool full_;
  std::uint64_t frames_ = 0;
};

/// One meter over a whole buffer.
Stats measure(const float* interleaved, std::uint64_t frames, std::uint32_t channels, std::uint32_t sample_rate,
              bool full);

}  // namespace qor::loudness
