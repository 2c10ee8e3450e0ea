#pragma once
// The kick-profile scene analysis: every stem is one loop that repeats for
// ever, so filters run in their steady state over the loop and windows that
// run past its end continue at its start.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_audio_tool/biquad.hpp"

namespace qor::kick {

using Channel = std::vector<double>;
struct Stereo {
  Channel left, right;
};

/// One layer of a scene: its fields from the job file, then what the analysis finds.
struct Layer {
  std::string track_id, path, content_hash, role, category, family, name, cold_path, tail_path, kind;
  double gain_db = 0, pan_l = 1, pan_r = 1;
  bool has_midi = false;
  std::vector<double> midi_onsets_qn;
  bool is_loop = false;

  Channel left, right, low;
  std::vector<std::int64_t> onsets;
  std::vector<double> decays_ms;
  double prior = 0, evidence = 0, percussive = 0, low_share = 0, presence = 0, on_beat = 0, tonal = 0;
  double midi_coincidence = -1;
  std::string class_label = "unlabeled";
  bool audible = false, member = false, pure_kick = false;
  double share = 0;
  double kel_component = std::numeric_limits<double>::quiet_NaN();
};

/// The program's own SHA-256; a record is hashed once.
class Sha256 {
 public:
  void update(const void* data, std::size_t length);
  /// Finishes the message and returns 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  void compress(const std::uint8_t* block);
  std::array<std::uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t buf_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t bits_ = 0;
};

/// Throws "cannot read " + path.
std::string file_sha256(const std::string& path);

/// ASCII letters lower-cased, other bytes as they are.
std::string lower_ascii(std::string s);

/// The string member `key` of an object; "" when absent, null or not an
/// object; throws "\"key\" must be a string" for another type.
std::string jstr(const nlohmann::json& v, const std::string& key);

// ---- signal helpers ----------------------------------------------------------

/// round(fs × ms / 1000), halves away from zero.
std::int64_t ms_frames(double fs, double ms);
/// The non-negative remainder of p by n.
std::int64_t wrap(std::int64_t p, std::int64_t n);

/// The stem with the layer's gain and pan; `frames` > 0 asks for exactly
/// that many frames (padded with silence or cut), else the file's length.
Stereo read_stem(const std::string& path, const Layer& layer, double fs, std::int64_t frames);

using Chain = std::vector<cmd::Biquad>;
Chain low_band(double fs);
Chain click_band(double fs);
Chain k_weighting(double fs);

/// The chain's steady-state response over the loop.
Channel cyclic(const Channel& x, const Chain& chain);
Stereo kfilter(const Stereo& s, double fs);

/// Mean squares of cyclic frame ranges, from prefix sums over two loops.
class MeanSquare {
 public:
  explicit MeanSquare(const Channel& x);
  /// The mean square of [a, b), taken cyclically; b - a is at most a loop.
  double operator()(std::int64_t a, std::int64_t b) const;

 private:
  std::vector<double> prefix_;
  std::int64_t n_;
};

/// Per onset: the K-weighted loudness of 5 ms before to 80 ms after it.
std::vector<double> event_loudness(const Stereo& kw, const std::vector<std::int64_t>& onsets, double fs);

struct Metered {
  double true_peak_dbtp, sample_peak_dbfs, integrated_lufs, short_term_max_lufs;
};
/// Throws "ebur128_init failed".
Metered meter(const Stereo& s, double fs, int passes);

/// The middle value (or the mean of the two middle values) of a copy.
double median(std::vector<double> v);
/// Σ 10^(L/10) over the finite loudness values L.
double power_sum(const std::vector<double>& loudness);
/// 10·log10 of the mean of 10^(L/10) over the finite values; minus infinity when none is.
double power_mean(const std::vector<double>& loudness);

// ---- the scene ---------------------------------------------------------------

struct Scene {
  std::string id;
  double bpm = 0;
  int qn_per_bar = 4, bars = 0;
  bool nonlinear_after_kick = false;
  std::vector<Layer> layers;  // sorted by track_id
  double fs = 0;
  double spq = 0;
  std::int64_t n = 0;
};

/// Reads every layer and classifies it.
void analyze_layers(Scene& scene);
/// Whether one hit rings at a steady pitch.
bool tonal_onset(const Channel& low, std::int64_t onset, std::int64_t next, double fs);

/// The kick rebuilt from the member layers.
struct Kick {
  Stereo stems;
  std::vector<std::int64_t> onsets;
  std::vector<double> loudness;  ///< per kick onset
  double median_lufs = std::numeric_limits<double>::quiet_NaN();  ///< of `loudness`
  double power_mean_lufs = -std::numeric_limits<double>::infinity();
  int dominant = -1;             ///< index into the layers; -1 without a kick
};
Kick rebuild_kick(Scene& scene);

/// The kick files of one run: a scene's file is named after its id with
/// every byte but letters, digits, "-" and "_" replaced by "_"; when two ids
/// come out as one name, the later gets the first 8 hex digits of its id's
/// SHA-256 appended, so no scene's kick overwrites another's.
class KickNames {
 public:
  explicit KickNames(std::string folder) : folder_(std::move(folder)) {}
  bool enabled() const { return !folder_.empty(); }
  std::string path_for(const std::string& scene_id);

 private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> used_;  // file name, scene id
};

/// The scene's result object; writes the kick file when `names` is enabled
/// and there is a kick.
nlohmann::json scene_result(const Scene& scene, const Kick& kick, const std::string& inputs_hash, KickNames& names);

/// The whole analysis of one scene of the job file. Throws on any failure.
nlohmann::json analyze_scene(const nlohmann::json& scene, KickNames& names);

}  // namespace qor::kick
