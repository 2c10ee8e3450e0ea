#pragma once
// The sample processing of compress and reverb, callable without the command frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::cmd {

/// Linked-peak, hard-knee downward compressor: one envelope over all
/// channels, carried from block to block.
class Compressor {
 public:
  Compressor(std::uint16_t channels, double sample_rate, double threshold_db, double ratio, double attack_ms,
             double release_ms);
  /// Compresses `frames` whole interleaved frames in place, after those
  /// already processed.
  void process(float* samples, std::size_t frames);

 private:
  std::uint16_t channels_;
  double threshold_db_;
  double t_;
  double ca_;
  double cr_;
  double slope_;
  double e_ = 0.0;
};

/// Linked-peak, hard-knee downward compressor over whole frames, in place.
void compress_inplace(std::vector<float>& samples, std::uint16_t channels, double sample_rate, double threshold_db,
                      double ratio, double attack_ms, double release_ms);

/// Delay lengths for `sample_rate`: eight combs, then four allpasses in series order.
std::array<std::size_t, 12> reverb_delay_lengths(std::uint32_t sample_rate);

/// Eight combs and four allpasses per channel, mixed wet/dry, in place; the
/// output keeps the input's length.
void reverb_inplace(std::vector<float>& samples, std::uint16_t channels, std::uint32_t sample_rate, double room_size,
                    double damping, double wet_level);

}  // namespace qor::cmd
