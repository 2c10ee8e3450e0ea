/*
 * Measures loudness for two purposes. lufs_gain_db_for_target runs libebur128 itself and returns
 * just the gain that normalize needs, throwing on failure. The loudness command takes a fuller set
 * of figures from loudness::measure, converts the linear peaks to decibels and emits them rounded.
 */
#include <ebur128.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/loudness.hpp"

namespace qor::cmd {

double lufs_gain_db_for_target(const wav::WavData& w, double target) {
  ebur128_state* st = ebur128_init(w.channels, w.sample_rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  if (st == nullptr) throw std::runtime_error("ebur128_init failed");
  const std::size_t frames = w.samples.size() / w.channels;
  // With no frames the call is skipped and the loudness stays at minus infinity. The library state
  // is a plain C handle, so it must be destroyed by hand before the throw.
  if (frames > 0 && ebur128_add_frames_float(st, w.samples.data(), frames) != EBUR128_SUCCESS) {
    ebur128_destroy(&st);
    throw std::runtime_error("ebur128_add_frames_float failed");
  }
  double l = -std::numeric_limits<double>::infinity();
  if (ebur128_loudness_global(st, &l) != EBUR128_SUCCESS) l = -std::numeric_limits<double>::infinity();
  ebur128_destroy(&st);
  // A file at -20 LUFS with a target of -14 needs +6 dB. Silence has no finite loudness and gets
  // 0, meaning no change.
  return std::isfinite(l) ? target - l : 0.0;
}

int loudness(int argc, char** argv) {
  std::string input;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "--input requires a path");
    } else if (a != "--json") {
      // --json is accepted and has no effect here.
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  wav::WavData w = load_or_error(input, "AUDIO_FILE_ERROR");
  loudness::Stats s;
  try {
    s = loudness::measure(w.samples.data(), w.samples.size() / w.channels, w.channels, w.sample_rate, true);
  } catch (...) {
    fail("LOUDNESS_ERROR", current_exception_text());
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Narrowed to float once, so the linear and the decibel figure come from the same value.
  const double sp = static_cast<double>(static_cast<float>(s.sample_peak));
  // log10 is kept away from 0; digital silence becomes minus infinity, and 0.5 becomes -6.02 dB.
  const double peak_db = sp > 0 ? 20.0 * std::log10(sp) : -inf;
  const double tp = s.true_peak;
  const double tp_db = tp > 0 ? 20.0 * std::log10(tp) : -inf;
  using json_out::round_to;
  // plr_db is true peak minus loudness, taken before rounding: -1 dBTP at -14 LUFS gives 13.
  json_out::emit({{"type", "loudness"},
                  {"success", true},
                  {"lra", round_to(s.lra, 2)},
                  {"lufs", round_to(s.integrated_lufs, 2)},
                  {"peak_db", round_to(peak_db, 2)},
                  {"peak_linear", round_to(sp, 6)},
                  {"plr_db", round_to(tp_db - s.integrated_lufs, 2)},
                  {"true_peak_dbtp", round_to(tp_db, 2)},
                  {"true_peak_linear", round_to(tp, 6)}});
  return 0;
}

}  // namespace qor::cmd
