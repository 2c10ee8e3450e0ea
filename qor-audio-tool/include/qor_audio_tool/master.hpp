#pragma once
// The pieces of the master command: a lookahead limiter that works on the
// whole file at once, a loudness model of its output with a bounded gain
// search on it, and the render pass that quantises, dithers and meters what
// it writes. `qor::cmd::master` (commands.hpp) runs them in order; they are
// declared here so that each can be checked on its own.
//
// Every figure here is meant to come out the same on every run and machine:
// fused multiply-adds are written out where they are wanted and the sources
// are compiled without contraction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qor_audio_tool/loudness.hpp"
#include "qor_audio_tool/wav.hpp"

namespace qor::master {

// ---- limiter -------------------------------------------------------------

/// The interpolation taps: 4 phases × 32 taps (phase 0 unused, all zero),
/// built once per process on first use.
const std::vector<float>& interpolator();

/// The largest estimated absolute value over all channels at and between
/// each frame's samples (two oversampling estimators, the larger wins).
std::vector<float> peak_envelope(const float* samples, std::uint64_t frames, std::uint32_t channels,
                                 std::uint32_t sample_rate);

/// Raises `env` with a padded peak buffer of frames + 32 values (16 margin
/// positions before and after); the ringing outside the file is charged to
/// the first and last 16 frames.
void fold_edges(const std::vector<float>& padded, std::uint64_t frames, std::vector<float>& env);

/// n values; value j is the largest v[i] for i in [j - back, j + ahead] within
/// the sequence, or 0 when that range is empty. Linear time.
std::vector<float> sliding_max(const std::vector<float>& v, std::uint64_t n, std::uint64_t back,
                               std::uint64_t ahead);

/// One per-frame decay factor of the gain reduction (in dB) per 256-frame block.
struct Release {
  std::vector<float> coefficients;
  double mean_ms = 0;  ///< automatic mode: the mean release time over all blocks
};
Release fixed_release(double release_ms, std::uint32_t sample_rate, std::uint64_t frames);
Release auto_release(const float* samples, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t sample_rate);

/// What the gain curve depends on besides the pre-gain.
struct LimiterInput {
  std::vector<float> detector;  ///< frames + span - 1 positions
  Release release;
  std::uint64_t smoothing = 1;  ///< S
  std::uint64_t frames = 0;
  double ceiling_dbtp = -1;     ///< the working ceiling
  int bit_depth = 24;           ///< 16, 24 or 32 (float)
};

/// Lengths in frames derived from the settings.
struct Lengths {
  std::uint64_t lookahead = 1;  ///< L
  std::uint64_t smoothing = 1;  ///< S
  std::uint64_t span = 1;       ///< 3S - 2
  std::uint64_t hold = 0;       ///< H: 10 ms
};
Lengths lengths(double lookahead_ms, std::uint32_t sample_rate);

/// The detector: the envelope's sliding maximum, held for H frames and
/// looking 4 frames ahead, over frames + span - 1 positions.
std::vector<float> detector(const std::vector<float>& envelope, const Lengths& len);

/// Writes one linear gain in (0, 1] per frame for the linear pre-gain `a`.
/// `scratch` is reused between calls.
void limiter_curve(double a, const LimiterInput& in, std::vector<float>& curve, std::vector<float>& scratch);

// ---- loudness model and gain search ---------------------------------------

/// The K-weighted, channel-weighted power of each input frame.
struct WeightedPower {
  std::vector<float> power;
  std::uint64_t hop = 0;            ///< frames per 100 ms sub-block
  bool ungated = false;             ///< the input lasts less than 0.4 s
  std::uint64_t window_frames = 0;  ///< ungated: the final frames measured
};
WeightedPower weighted_power(const float* samples, std::uint64_t frames, std::uint32_t channels,
                             std::uint32_t sample_rate, double duration_seconds);

/// The model's loudness in LUFS of the limited output at gain `gain_db`
/// (minus infinity when nothing passes the gates); leaves that gain's curve
/// in `curve`.
class Predictor {
 public:
  Predictor(const LimiterInput& limiter, const WeightedPower& power, std::vector<float>& curve)
      : limiter_(limiter), power_(power), curve_(curve) {}
  double operator()(double gain_db);

 private:
  const LimiterInput& limiter_;
  const WeightedPower& power_;
  std::vector<float>& curve_;
  std::vector<float> scratch_;
};

struct Solved {
  double gain_db = 0;
  double predicted_lufs = 0;
};

/// The gain in [lo, hi] whose predicted loudness is closest to `aim` (within
/// 0.005 LU when reachable); at most 16 evaluations plus one more so that the
/// predictor's last curve is that of the returned gain. `evaluations` grows by
/// one per call of `predict`.
Solved solve_gain(double start, double aim, double lo, double hi, std::uint64_t& evaluations,
                  const std::function<double(double)>& predict);

// ---- rendering -------------------------------------------------------------

struct RenderSettings {
  double total_gain_db = 0;  ///< the searched gain minus the trim
  int bit_depth = 24;        ///< 16, 24 or 32 (float)
  bool dither = true;        ///< TPDF; never for 32-bit output
  std::uint64_t seed = 0;
};

struct Rendered {
  std::unique_ptr<wav::AtomicWavWriter> writer;  ///< open: commit it, or drop it to remove the file
  loudness::Stats stats;                         ///< of exactly what was written
};

/// One pass over the whole file in blocks of 65,536 frames. Throws what the
/// writer or the meter throw.
Rendered render_pass(const wav::WavData& input, const std::vector<float>& curve, const RenderSettings& settings,
                     const std::string& output_path);

/// The two TPDF draws of one dithered sample: u1 - u2 on (-1, 1).
double tpdf(std::uint64_t& state) noexcept;

}  // namespace qor::master
