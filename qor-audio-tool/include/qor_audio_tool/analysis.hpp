#pragma once
// The analysis stages of analyze, onset, detect-key and rhythm: the mono
// signal, the onset-strength envelope, the tempo comb, onset peaks, the
// chroma key match and the rhythm feature set.

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_audio_tool/wav.hpp"

namespace qor::analysis {

/// One channel as it is, several averaged per frame in 32-bit floats.
std::vector<float> mono_signal(const wav::WavData& w);

/// Spectral flux of 2048-sample Hann frames at a hop of 512 with about one
/// second of local mean removed; empty below 2048 samples.
std::vector<float> onset_envelope(const std::vector<float>& mono, std::uint32_t sample_rate);

/// The best of the candidates 60 … 200 BPM in steps of 0.1 (comb score
/// weighted by a log-normal prior at 120 BPM); 0 for an empty envelope.
double tempo_bpm(const std::vector<float>& envelope, std::uint32_t sample_rate);

/// Onset times in seconds: strict local maxima over ±3 frames, at least
/// `threshold` × the local median, at least `min_interval_s` apart.
std::vector<double> pick_onsets(const std::vector<float>& envelope, std::uint32_t sample_rate, double threshold,
                                double min_interval_s);

using Chroma = std::array<double, 12>;

/// Mean per-pitch-class magnitude of 4096-sample frames at a hop of 2048
/// (bins from 65 Hz to 0.45 × the rate); all zero below 4096 samples.
Chroma chroma(const std::vector<float>& mono, std::uint32_t sample_rate);

/// Pearson correlation; quiet NaN when either array has no variance.
double pearson(const Chroma& a, const Chroma& b);

struct Key {
  int tonic = 0;  ///< pitch class, 0 = C
  bool minor = false;
  double r = 0;   ///< the winning correlation
};
/// The best of the 24 rotated major and minor key profiles; false when no
/// correlation is defined (no tonal content).
bool best_key(const Chroma& c, Key& out);

/// Level of the rhythm command's mono signal.
struct Levels {
  double rms = 0;
  double peak = 0;
};

/// The rhythm result object ("rf-1"). Needs n >= 1, a rate above 0,
/// 0 < bpm <= 999, 1 <= qn_per_bar <= 64, 1 <= bars <= 1024, peak > 0.
nlohmann::json rhythm_features(const std::vector<double>& x, std::uint32_t sample_rate, double bpm,
                               int qn_per_bar, int bars, const Levels& levels);

}  // namespace qor::analysis
