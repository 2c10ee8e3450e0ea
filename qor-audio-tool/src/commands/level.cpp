// gain, normalize and limit: one constant factor over the whole file.

#include <cmath>
#include <optional>
#include <string>

#include "common.hpp"
#include "stream.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

// Multiplies all samples of a file by a single factor and differs per command only in how that
// factor is found. gain gets it from its flag, so it can stream the file in pieces. normalize and
// limit must measure first, so they load the whole file, derive the factor from its loudness or
// peak, and scale in memory. The product is computed in double and rounded to float once per
// sample.
void scale_samples(float* s, std::size_t n, double f) {
  // In blocks of a fixed size, which the compiler turns into vector code.
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    for (std::size_t j = 0; j < kBlock; ++j) s[i + j] = static_cast<float>(static_cast<double>(s[i + j]) * f);
  // Finishes what does not fill a block: of 35 samples, the loop above handles 0 to 31 and this
  // one 32 to 34.
  for (; i < n; ++i) s[i] = static_cast<float>(static_cast<double>(s[i]) * f);
}

void scale_samples(std::vector<float>& samples, double f) { scale_samples(samples.data(), samples.size(), f); }

// Returns 0 for an empty or silent file, which callers must expect before dividing by it.
float level_sample_peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float s : samples) {
    float a = std::fabs(s);
    if (a > p) p = a;  // a NaN never compares greater
  }
  return p;
}

// Amplitude decibels: -20 gives 0.1, and 0 gives 1.
double db_to_factor(double db) { return std::pow(10.0, db / 20.0); }

// A flag callback for one double-valued flag.
FlagCallback double_flag(const char* name, std::string message, std::optional<double>& slot) {
  // The slot is captured by reference, so the optional must outlive the callback. The name is kept
  // as a bare pointer, which suits the string literals passed here.
  return [name, message, &slot](int& i, int argc, char** argv, const std::string& a) {
    if (a != name) return false;
    slot = json_out::parse_double_arg(take_value(i, argc, argv, message), name);
    return true;
  };
}

}  // namespace

int gain(int argc, char** argv) {
  std::optional<double> db;
  InOut io = parse_io(argc, argv, double_flag("--db", "--db requires a value", db));
  // Tested for presence, not value, since 0 dB is a valid request.
  if (!db) fail("MISSING_DB", "--db is required");
  wav::FrameReader in = open_or_error(io.input, "AUDIO_FILE_ERROR");
  const double f = db_to_factor(*db);
  // The callback receives a count of frames, so it multiplies by the channel count to cover every
  // interleaved sample.
  stream_or_error(in, io.output, "GAIN_ERROR", [&in, f](float* s, std::size_t frames) {
    scale_samples(s, frames * in.channels(), f);
  });
  json_out::emit({{"type", "gain"}, {"success", true}, {"gain_db", *db}, {"output", io.output}});
  return 0;
}

int normalize(int argc, char** argv) {
  std::string mode = "lufs";
  double target_lufs = -14.0;
  double target_peak = -1.0;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    if (a == "--mode") {
      mode = take_value(i, n, v, "--mode requires a value");
    } else if (a == "--target-lufs") {
      target_lufs = json_out::parse_double_arg(take_value(i, n, v, "--target-lufs requires a value"), a);
    } else if (a == "--target-peak") {
      target_peak = json_out::parse_double_arg(take_value(i, n, v, "--target-peak requires a value"), a);
    } else {
      return false;
    }
    return true;
  });
  if (mode != "peak" && mode != "lufs") fail("INVALID_MODE", "mode must be 'peak' or 'lufs', got: " + mode);
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  double g = 0.0;
  if (mode == "lufs") {
    try {
      // Comes back as 0 when the loudness is not finite, so a silent file is scaled by 1.
      g = lufs_gain_db_for_target(w, target_lufs);
    } catch (...) {
      fail("LOUDNESS_ERROR", current_exception_text());
    }
    scale_samples(w.samples, db_to_factor(g));
  } else {
    float p = level_sample_peak(w.samples);
    // Skips a silent file, which would divide by zero; it is saved unchanged with a reported gain
    // of 0.
    if (p > 0.0f) {
      // With a target of -1 dB and a peak of 0.5, f is 0.891 / 0.5 = 1.78 and the reported gain is
      // 5.02 dB.
      double f = db_to_factor(target_peak) / p;
      // A very low target can underflow the factor to 0, which is reported as minus infinity.
      g = f > 0.0 ? 20.0 * std::log10(f) : -INFINITY;
      scale_samples(w.samples, f);
    }
  }
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float,
                "NORMALIZE_ERROR");
  json_out::emit({{"type", "normalize"},
                  {"success", true},
                  {"gain_db", json_out::round_to(g, 2)},
                  {"mode", mode},
                  {"output", io.output}});
  return 0;
}

int limit(int argc, char** argv) {
  std::optional<double> threshold;
  InOut io = parse_io(argc, argv, double_flag("--threshold", "--threshold requires a value", threshold));
  const double th = threshold.value_or(-1.0);
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  const double p = level_sample_peak(w.samples);
  const double t = db_to_factor(th);
  // Turns the whole file down, never up: at -1 dB a peak of 1.0 gives a factor of 0.891, and a
  // peak of 0.5 leaves the samples alone. Since t is not negative, t < p also means p is above 0.
  if (t < p) scale_samples(w.samples, t / p);
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "LIMIT_ERROR");
  json_out::emit({{"type", "limit"}, {"success", true}, {"output", io.output}, {"threshold_db", th}});
  return 0;
}

}  // namespace qor::cmd
