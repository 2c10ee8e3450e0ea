// filter, eq and filter-sweep: one biquad section over every channel.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/biquad.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

// Each command parses its flags, refuses values it can judge without the audio, loads the whole
// file, filters the samples in memory, saves them and then emits the JSON result. The limit at
// half the sample rate has to wait until the file is loaded, because the rate comes from there.
// filter and eq design one set of coefficients and run it over the file. filter_sweep designs a
// new set for every block of 256 frames and carries the filter state from block to block.
constexpr double kButterworthQ = 0.7071067811865475;

// At or above half the sample rate the section's poles leave the unit circle
// and the output is infinities; such a frequency is refused.
void refuse_above_nyquist(double f, const wav::WavData& w, const char* code, const std::string& flag) {
  // Divided as a double, so an odd rate keeps its half: 11025 gives 5512.5. The limit itself is
  // refused too: at 48000 Hz, 24000 fails and 23999 passes.
  const double half = w.sample_rate / 2.0;
  if (f >= half) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", half);
    fail(code, flag + " must be below half the sample rate (" + buf + " Hz)");
  }
}

}  // namespace

int filter(int argc, char** argv) {
  std::string type;
  double cutoff = 0;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    if (a == "--type") {
      type = take_value(i, n, v, "--type requires a value");
    } else if (a == "--cutoff-hz") {
      cutoff = json_out::parse_double_arg(take_value(i, n, v, "--cutoff-hz requires a value"), a);
    } else {
      // False tells parse_io that the flag is not one of this command's own; the same convention
      // holds in the other callbacks.
      return false;
    }
    return true;
  });
  if (type != "highpass" && type != "lowpass") fail("INVALID_TYPE", "--type must be 'highpass' or 'lowpass'");
  // The initial 0 doubles as "not given", so a missing --cutoff-hz is refused here as well.
  if (cutoff <= 0) fail("INVALID_CUTOFF", "--cutoff-hz must be > 0");
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  refuse_above_nyquist(cutoff, w, "INVALID_CUTOFF", "--cutoff-hz");
  const Biquad bq = type == "lowpass" ? biquad_lowpass(cutoff, w.sample_rate, kButterworthQ)
                                      : biquad_highpass(cutoff, w.sample_rate, kButterworthQ);
  apply_biquad_inplace(w.samples, w.channels, bq);
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "FILTER_ERROR");
  json_out::emit({{"type", "filter"},
                  {"success", true},
                  {"output", io.output},
                  {"filter_type", type},
                  {"cutoff_hz", cutoff}});
  return 0;
}

int eq(int argc, char** argv) {
  // Optional rather than a default, because 0 dB is a valid gain and must be told apart from a
  // missing flag.
  std::optional<double> freq, gain_db;
  double q = 1.0;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    if (a == "--freq") {
      freq = json_out::parse_double_arg(take_value(i, n, v, "--freq requires a value"), a);
    } else if (a == "--gain-db") {
      gain_db = json_out::parse_double_arg(take_value(i, n, v, "--gain-db requires a value"), a);
    } else if (a == "--q") {
      q = json_out::parse_double_arg(take_value(i, n, v, "--q requires a value"), a);
    } else {
      return false;
    }
    return true;
  });
  if (!freq || *freq <= 0) fail("INVALID_FREQ", "--freq must be > 0");
  if (!gain_db) fail("MISSING_GAIN", "--gain-db is required");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(q > 0 && q <= 100)) fail("INVALID_Q", "--q must be in (0, 100]");
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  refuse_above_nyquist(*freq, w, "INVALID_FREQ", "--freq");
  apply_biquad_inplace(w.samples, w.channels, biquad_peaking(*freq, w.sample_rate, q, *gain_db));
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "EQ_ERROR");
  json_out::emit({{"type", "eq"},
                  {"success", true},
                  {"output", io.output},
                  {"freq", *freq},
                  {"gain_db", *gain_db},
                  {"q", q}});
  return 0;
}

int filter_sweep(int argc, char** argv) {
  std::string type, curve = "exp";
  std::optional<double> start_hz, end_hz;
  double q = kButterworthQ;
  std::int64_t start_frame = 0, end_frame = 0;
  InOut io = parse_io(argc, argv, [&](int& i, int n, char** v, const std::string& a) {
    // i is passed on by reference, so take_value can step the caller's index past the value it
    // consumes.
    auto value = [&] { return std::string(take_value(i, n, v, "Missing value for " + a)); };
    if (a == "--type") {
      type = value();
    } else if (a == "--start-hz") {
      start_hz = json_out::parse_double_arg(value(), a);
    } else if (a == "--end-hz") {
      end_hz = json_out::parse_double_arg(value(), a);
    } else if (a == "--q") {
      q = json_out::parse_double_arg(value(), a);
    } else if (a == "--curve") {
      curve = value();
    } else if (a == "--start-frame") {
      start_frame = json_out::parse_ll_arg(value(), a);
    } else if (a == "--end-frame") {
      end_frame = json_out::parse_ll_arg(value(), a);
    } else {
      return false;
    }
    return true;
  });
  if (type != "highpass" && type != "lowpass") fail("INVALID_TYPE", "--type must be 'highpass' or 'lowpass'");
  if (!start_hz || *start_hz <= 0) fail("INVALID_CUTOFF", "--start-hz must be > 0");
  if (!end_hz || *end_hz <= 0) fail("INVALID_CUTOFF", "--end-hz must be > 0");
  if (!(q > 0)) fail("INVALID_Q", "--q must be > 0");
  if (curve != "exp" && curve != "linear") fail("INVALID_CURVE", "--curve must be 'exp' or 'linear'");
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  const std::uint16_t ch = w.channels;
  const auto frames = static_cast<std::int64_t>(w.samples.size() / ch);
  if (frames >= 1) {
    // A start outside the file falls back to frame 0 instead of failing.
    std::int64_t s = (start_frame > 0 && start_frame < frames) ? start_frame : 0;
    // The default 0 and an end past the file both mean the last frame: with 48000 frames, e
    // becomes 47999.
    std::int64_t e = (end_frame >= 1 && end_frame <= frames) ? end_frame : frames - 1;
    // A reversed or empty range is replaced by the whole file, so a start of 3000 with an end of
    // 1000 sweeps from the first frame to the last.
    if (s >= e) {
      s = 0;
      e = frames - 1;
    }
    const double sr = w.sample_rate;
    // One pair of state values per channel, kept outside the loop so the filter continues across
    // blocks. Clearing them for each block would cause a jump every 256 frames.
    std::vector<double> s1(ch, 0.0), s2(ch, 0.0);
    constexpr std::int64_t kBlock = 256;
    for (std::int64_t i = 0; i < frames; i += kBlock) {
      const std::int64_t j = std::min(frames, i + kBlock);
      // The cutoff is taken at the middle of the block, frame 128 for the first one. A last block
      // of 100 frames uses its own middle, i + 50.
      const std::int64_t m = i + (j - i) / 2;
      double p = 0;
      // Progress is held at 0 up to s and at 1 from e on, so the audio outside the range is still
      // filtered, at the start or end frequency. When s equals e, as in a one-frame file with
      // default flags, p stays 0 and nothing is divided by zero.
      if (e > s) p = m <= s ? 0.0 : (m >= e ? 1.0 : static_cast<double>(m - s) / static_cast<double>(e - s));
      // From 100 to 10000 Hz, halfway gives 1000 Hz on the exponential curve (equal ratios in
      // equal times) and 5050 Hz on the linear one.
      double fc = curve == "exp" ? *start_hz * std::pow(*end_hz / *start_hz, p) : *start_hz + (*end_hz - *start_hz) * p;
      if (fc < 1.0) fc = 1.0;
      // A sweep end beyond half the sample rate is clamped here, not refused as in filter and eq:
      // at 48000 Hz the cutoff stops at 23760.
      if (fc > 0.99 * sr / 2) fc = 0.99 * sr / 2;
      const Biquad bq = type == "lowpass" ? biquad_lowpass(fc, sr, q) : biquad_highpass(fc, sr, q);
      run_biquad(w.samples.data(), static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j), ch, bq, s1.data(),
                 s2.data());
    }
  }
  // Also reached when the file has no whole frame; the samples are then written unfiltered.
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float,
                "FILTER_SWEEP_ERROR");
  // The frequencies reported are those requested, not the clamped ones.
  json_out::emit({{"type", "filter-sweep"},
                  {"success", true},
                  {"output", io.output},
                  {"filter_type", type},
                  {"start_hz", *start_hz},
                  {"end_hz", *end_hz},
                  {"curve", curve}});
  return 0;
}

}  // namespace qor::cmd
