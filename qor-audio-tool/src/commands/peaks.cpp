// peaks: a small JSON overview of a file's waveform, min and max per bucket.

#include <unistd.h>

#include <cmath>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/atomic_file.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

int peak_code(float v) {
  double r = std::round(static_cast<double>(v) * 127.0);
  return static_cast<int>(std::fmin(127.0, std::fmax(-127.0, r)));
}

void write_peaks_file(const std::string& output, const std::string& text) {
  const std::filesystem::path target = output;
  const std::filesystem::path tmp = output + ".tmp";
  try {
    fileio::ensure_parent(target);
    // The helper reports failure as text, not as an exception. Throwing it here sends both kinds
    // of failure through the same cleanup below.
    if (auto err = fileio::write_text_atomic(tmp, target, text); !err.empty()) throw std::runtime_error(err);
  } catch (...) {
    // The message is taken first, while the exception is being handled; the temporary file must go
    // before fail() ends the process.
    std::string msg = current_exception_text();
    ::unlink(tmp.c_str());
    fail("WRITE_ERROR", msg);
  }
}

}  // namespace

int peaks(int argc, char** argv) {
  std::string input, output;
  std::int32_t buckets = 2048;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "Missing value for --input");
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a == "--buckets") {
      buckets = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --buckets"), a);
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  if (buckets < 16 || buckets > 65536) fail("INVALID_BUCKETS", "--buckets must be in [16, 65536]");

  wav::WavData w = load_or_error(input, "AUDIO_FILE_ERROR");
  const std::uint64_t ch = w.channels;
  const std::uint64_t n = w.samples.size() / ch;
  if (n == 0) fail("EMPTY_AUDIO", "Input has zero frames: " + input);
  // With no more buckets than frames, each bucket covers at least one frame, so a short file
  // yields fewer buckets than requested.
  const std::uint64_t b = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(buckets));
  nlohmann::json mins = nlohmann::json::array(), maxs = nlohmann::json::array();
  for (std::uint64_t j = 0; j < b; ++j) {
    // Integer edges leave no gap or overlap, and the last one is n. For 40 frames in 16 buckets
    // they run 0, 2, 5, 7, 10, so sizes differ by at most one.
    const std::uint64_t from = j * n / b, to = (j + 1) * n / b;
    // Starting from the opposite ends lets the first in-range value set both. If a whole bucket
    // lies above 1, lo stays 1.0, which peak_code maps to the same 127.
    float lo = 1.0f, hi = -1.0f;
    for (std::uint64_t f = from; f < to; ++f) {
      // The channels are averaged before min and max are taken, so 0.5 and -0.5 in one frame
      // cancel to 0.
      double sum = 0.0;
      for (std::uint64_t c = 0; c < ch; ++c) sum += w.samples[f * ch + c];
      const auto v = static_cast<float>(sum / static_cast<double>(ch));
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    mins.push_back(peak_code(lo));
    maxs.push_back(peak_code(hi));
  }
  nlohmann::json file = {{"buckets", b},   {"channels", w.channels},       {"frames", n},
                         {"max", maxs},    {"min", mins},                  {"sample_rate", w.sample_rate},
                         {"scale", 127},   {"type", "peaks"},              {"version", 1}};
  write_peaks_file(output, json_out::dump_line(file));
  json_out::emit({{"type", "peaks"},
                  {"success", true},
                  {"buckets", b},
                  {"channels", w.channels},
                  {"frames", n},
                  {"output", output},
                  {"sample_rate", w.sample_rate}});
  return 0;
}

}  // namespace qor::cmd
