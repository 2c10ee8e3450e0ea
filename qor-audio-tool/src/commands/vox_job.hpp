#pragma once
// The vox command's checked job file (the JSON the front-end names with
// --spec): the syllable record and the reader that refuses a job with the
// first fault it finds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::cmd::vox_job {

enum class PitchMode : std::int32_t { Lock = 0, Natural = 1, Contour = 2 };
enum class TimeMode : std::int32_t { Fill = 0, Natural = 1, Vowel = 2 };
enum class Envelope : std::int32_t { None = 0, Swell = 1, Fall = 2, Accent = 3 };

struct Syllable {
  std::string wav;
  double midi = 60, start_sec = 0, dur_sec = 0.5, formant_warp = 1, breath = 0, jitter = 0;
  PitchMode pitch_mode = PitchMode::Lock;
  double contour_depth = 1, transpose_semitones = 0;
  TimeMode time_mode = TimeMode::Fill;
  double gain = 1;
  bool reverse = false;
  bool inhale = false;
  double retune_ms = 0, scoop_cents = 0, scoop_ms = 120, legato_from_midi = -1;
  double vib_rate = 5.2, vib_depth = 0, vib_onset = 350, vib_rise = 250, vib_amp = 0, vib_phase = 0;
  double drift_cents = 0;
  Envelope envelope = Envelope::None;
  double breathiness_start = -1, breathiness_end = -1;
  std::vector<std::pair<double, double>> pitches;  ///< (midi, durSec)
  bool nucleus_align = false;
  std::int32_t segment_count = 1, segment_index = 0;
  double singers_formant = 0, tilt = 0;
  double pitchOffsetCents = 0;
  double vibratoRateScale = 1;
};

struct Spec {
  std::vector<Syllable> syllables;
  std::uint32_t sample_rate = 44100;
  double duration_sec = 0;
};

inline constexpr int kSpecVersion = 3;

/// Reads and checks the job file; ends the process with the refusal on the first fault.
Spec read(const std::string& path);

/// The number at `key` of `obj`, `def` when absent; refuses a non-number or a
/// value outside [lo, hi] naming "syllables[index]." + shown (or `prefix` when given).
double require_range(const nlohmann::json& obj, const char* key, double def, double lo, double hi, std::size_t index,
                     const std::string& shown, const std::string& prefix = "");

/// One of `allowed` at `key`, `def` when absent.
std::string require_enum(const nlohmann::json& obj, const char* key, const std::vector<std::string>& allowed,
                         const std::string& def, std::size_t index);

}  // namespace qor::cmd::vox_job
