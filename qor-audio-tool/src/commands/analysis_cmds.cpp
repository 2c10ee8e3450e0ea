// analyze, onset, detect-key and rhythm: read-only commands that print one
// result line about a WAV file.

#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "qor_audio_tool/analysis.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

// The single-input argument walk of analyze and detect-key.
std::string input_only(int argc, char** argv) {
  // A repeated input flag keeps the last path. take_value moves i onto the value, so the loop's
  // own increment lands on the next flag.
  std::string input;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "--input requires a path");
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  // An explicitly empty path is refused here in the same way as a missing flag.
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  return input;
}

// A file whose header declares no rate would divide every time by zero.
wav::WavData load_for_analysis(const std::string& path) {
  // Zero channels is refused as well, because duration_3 and the callers divide by the channel
  // count to get frames.
  wav::WavData w = load_or_error(path, "AUDIO_FILE_ERROR");
  if (w.sample_rate == 0 || w.channels == 0) {
    fail("AUDIO_FILE_ERROR", "Invalid WAV header (no channels or sample rate)");
  }
  return w;
}

double duration_3(const wav::WavData& w) {
  const auto frames = static_cast<double>(w.samples.size() / w.channels);
  return json_out::round_to(frames / w.sample_rate, 3);
}

// Indexed by semitones above C and spelled with sharps only, so B flat prints as A#. The index
// must stay within 0 to 11.
constexpr const char* kKeyNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

}  // namespace

// The tempo is taken from the onset envelope of the mono signal, the same envelope that onset
// picks its times from. The rate goes to both steps.
int analyze(int argc, char** argv) {
  const wav::WavData w = load_for_analysis(input_only(argc, argv));
  const auto env = analysis::onset_envelope(analysis::mono_signal(w), w.sample_rate);
  const double bpm = analysis::tempo_bpm(env, w.sample_rate);
  json_out::emit({{"type", "analyze"},
                  {"success", true},
                  {"bpm", json_out::round_to(bpm, 1)},
                  {"channels", w.channels},
                  {"duration_seconds", duration_3(w)},
                  {"sample_rate", w.sample_rate}});
  return 0;
}

// Has its own argument loop because input_only refuses every flag except the input and --json. The
// values are checked as they are parsed, so a bad number is reported before a missing input and
// before the file is opened.
int onset(int argc, char** argv) {
  std::string input;
  double threshold = 1.5, min_interval_ms = 30;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "--input requires a path");
    } else if (a == "--threshold") {
      threshold = json_out::parse_double_arg(take_value(i, argc, argv, "--threshold requires a value"), a);
      // The negated comparison also refuses a NaN, which a plain threshold <= 0 test would let
      // through.
      if (!(threshold > 0)) fail("BAD_VALUE", "--threshold must be > 0");
    } else if (a == "--min-interval-ms") {
      min_interval_ms = json_out::parse_double_arg(take_value(i, argc, argv, "--min-interval-ms requires a value"), a);
      if (!(min_interval_ms >= 0)) fail("BAD_VALUE", "--min-interval-ms must be >= 0");
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  const wav::WavData w = load_for_analysis(input);
  const auto env = analysis::onset_envelope(analysis::mono_signal(w), w.sample_rate);
  // pick_onsets takes its interval in seconds, so the default 30 ms is passed as 0.03.
  const auto times = analysis::pick_onsets(env, w.sample_rate, threshold, min_interval_ms / 1000.0);
  nlohmann::json list = nlohmann::json::array();
  // Times are rounded to the millisecond for output only, after picking, so rounding has no
  // influence on which onsets are kept.
  for (double t : times) list.push_back(json_out::round_to(t, 3));
  json_out::emit({{"type", "onset"},
                  {"success", true},
                  {"channels", w.channels},
                  {"count", times.size()},
                  {"duration_seconds", duration_3(w)},
                  {"min_interval_ms", static_cast<long long>(std::round(min_interval_ms))},
                  {"onsets", list},
                  {"sample_rate", w.sample_rate},
                  {"threshold", threshold}});
  return 0;
}

// Folds the signal into a chroma vector and matches it to a key. best_key reports through its
// return value whether it found one, and key is read only after it returned true.
int detect_key(int argc, char** argv) {
  const wav::WavData w = load_for_analysis(input_only(argc, argv));
  analysis::Key key;
  if (!analysis::best_key(analysis::chroma(analysis::mono_signal(w), w.sample_rate), key)) {
    fail("INSUFFICIENT_SIGNAL", "audio has no tonal content to estimate a key from");
  }
  const std::string name = kKeyNames[key.tonic];
  const std::string mode = key.minor ? "minor" : "major";
  json_out::emit({{"type", "detect-key"},
                  {"success", true},
                  {"confidence", json_out::round_to(key.r, 4)},
                  {"key", name},
                  {"key_label", name + " " + mode},
                  {"mode", mode}});
  return 0;
}

// Checks every argument before loading the file, then mixes to mono, measures peak and RMS,
// settles the bar count and hands all of it to rhythm_features, whose JSON is printed as it comes.
int rhythm(int argc, char** argv) {
  std::string input;
  // These flags separate "not given" from a given 0: an explicit --bars 0 is refused, while
  // leaving --bars out derives the count from the length.
  bool have_bpm = false, have_bars = false;
  double bpm = 0;
  std::int32_t qn_per_bar = 4, bars = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "Missing value for --input");
    } else if (a == "--bpm") {
      bpm = json_out::parse_double_arg(take_value(i, argc, argv, "Missing value for --bpm"), a);
      have_bpm = true;
    } else if (a == "--qn-per-bar") {
      qn_per_bar = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --qn-per-bar"), a);
    } else if (a == "--bars") {
      bars = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --bars"), a);
      have_bars = true;
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  if (!have_bpm) fail("MISSING_BPM", "--bpm is required");
  // The upper limit is inclusive, and a NaN fails both comparisons and is refused too.
  if (!(bpm > 0 && bpm <= 999)) fail("INVALID_BPM", "--bpm must be in (0, 999], got " + fixed6_text(bpm));
  if (qn_per_bar < 1 || qn_per_bar > 64) {
    fail("INVALID_QN_PER_BAR", "--qn-per-bar must be an integer in [1, 64], got " + std::to_string(qn_per_bar));
  }
  if (have_bars && (bars < 1 || bars > 1024)) {
    fail("INVALID_BARS", "--bars must be an integer in [1, 1024], got " + std::to_string(bars));
  }
  const wav::WavData w = load_for_analysis(input);
  const std::size_t ch = w.channels;
  // An incomplete last frame is dropped, which keeps the index f * ch + c inside the samples.
  const std::size_t frames = w.samples.size() / ch;
  std::vector<double> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t c = 0; c < ch; ++c) sum += w.samples[f * ch + c];
    // One test per frame is enough: a NaN or infinity in any channel leaves the sum non-finite,
    // and opposite infinities add up to NaN. Finite floats cannot overflow the double sum.
    if (!std::isfinite(sum)) fail("AUDIO_FILE_ERROR", "Input has non-finite samples");
    mono[f] = sum / static_cast<double>(ch);
  }
  analysis::Levels levels;
  double squares = 0;
  for (double x : mono) {
    levels.peak = std::max(levels.peak, std::fabs(x));
    // The fused form adds each square with a single rounding.
    squares = std::fma(x, x, squares);
  }
  if (!mono.empty()) levels.rms = std::sqrt(squares / static_cast<double>(mono.size()));
  // The empty test comes first because no RMS is computed for an empty signal. Near-silence below
  // 1e-9 is refused like true silence.
  if (mono.empty() || levels.peak == 0 || levels.rms < 1e-9) fail("INSUFFICIENT_SIGNAL", "silent input");
  // Length in seconds, over seconds per beat, over beats per bar: 8 s at 120 BPM is 16 beats, or 4
  // bars of 4. At 9 s the result is 4.5, which becomes 4; at 11 s it is 5.5, which becomes 6.
  if (!have_bars) {
    // Halves go to the even count (the default rounding mode).
    const double derived = std::nearbyint((static_cast<double>(frames) / w.sample_rate) / (60.0 / bpm) / qn_per_bar);
    // Tested while still a double, because converting a value too large for int32 would be
    // undefined.
    if (derived > 1024) fail("INVALID_BARS", "Input is longer than 1024 bars at this grid; pass --bars");
    // An input shorter than about half a bar rounds to 0 and is raised to one bar.
    bars = static_cast<std::int32_t>(std::max(1.0, derived));
  }
  nlohmann::json result;
  try {
    // Only the computation sits inside the try, so a failure while printing is not reported as
    // RHYTHM_ERROR.
    result = analysis::rhythm_features(mono, w.sample_rate, bpm, qn_per_bar, bars, levels);
  } catch (...) {
    fail("RHYTHM_ERROR", current_exception_text());
  }
  json_out::emit(result);
  return 0;
}

}  // namespace qor::cmd
