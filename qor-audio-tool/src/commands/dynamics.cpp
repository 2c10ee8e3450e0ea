// compress and reverb.

#include <cmath>
#include <string>

#include "common.hpp"
#include "stream.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/reverb.hpp"

namespace qor::cmd {
namespace {

// The shared argument walk of compress and reverb: paths, --json and the
// command's own numeric flags.
struct NumFlag {
  const char* name;
  // Written only when the flag appears, so the caller's starting value serves as the default. It
  // must point to a variable that outlives the walk.
  double* slot;
};

// Paths and --json are handled first, then the remaining argument is looked up in the command's
// list. A repeated flag overwrites the earlier value. Range checks are left to the caller.
InOut walk_numeric_flags(int argc, char** argv, std::initializer_list<NumFlag> flags) {
  InOut io;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      io.input = take_value(i, argc, argv, "Missing value for --input");
      continue;
    }
    if (a == "-o" || a == "--output") {
      io.output = take_value(i, argc, argv, "Missing value for --output");
      continue;
    }
    if (a == "--json") continue;
    bool known = false;
    for (const auto& f : flags) {
      if (a == f.name) {
        *f.slot = json_out::parse_double_arg(take_value(i, argc, argv, "Missing value for " + a), a);
        known = true;
        break;
      }
    }
    if (!known) fail("UNKNOWN_FLAG", "Unknown flag: " + a);
  }
  if (io.input.empty()) fail("MISSING_INPUT", "--input is required");
  if (io.output.empty()) fail("MISSING_OUTPUT", "--output is required");
  return io;
}

}  // namespace

// Turns the settings into per-sample constants. An attack of 1 ms at 48000 Hz gives exp(-1/48),
// about 0.979; a time of 0 gives 0, which makes the level follow the peak at once. A ratio of 4
// gives a slope of 0.75, the share of the overshoot that is removed. The ratio must not be 0.
Compressor::Compressor(std::uint16_t channels, double sample_rate, double threshold_db, double ratio,
                       double attack_ms, double release_ms)
    : channels_(channels),
      threshold_db_(threshold_db),
      t_(std::pow(10.0, threshold_db / 20)),
      ca_(attack_ms > 0 ? std::exp(-1.0 / (attack_ms * sample_rate / 1000)) : 0.0),
      cr_(release_ms > 0 ? std::exp(-1.0 / (release_ms * sample_rate / 1000)) : 0.0),
      slope_(1.0 - 1.0 / ratio) {}

// Tracks one level from the loudest channel of each frame and applies one gain to all channels,
// which keeps the balance between them. Samples are changed in place.
void Compressor::process(float* samples, std::size_t frames) {
  const double t = t_, ca = ca_, cr = cr_, slope = slope_, th = threshold_db_;
  double e = e_;
  for (std::size_t f = 0; f < frames; ++f) {
    float* fr = samples + f * channels_;
    double p = 0.0;
    for (std::uint16_t c = 0; c < channels_; ++c) {
      const double a = std::fabs(static_cast<double>(fr[c]));
      p = a > p ? a : p;  // a NaN never wins, as with fmax
    }
    // A peak above the level moves it with the attack constant, any other with the release
    // constant.
    e = p > e ? ca * e + (1 - ca) * p : cr * e + (1 - cr) * p;
    // Passing this test means the level is above zero, so the logarithm below is finite for a
    // finite level.
    if (e > t) {
      // With a threshold of -20 dB and a ratio of 4, a level of 1.0 is 20 dB over; 0.75 of that is
      // 15 dB of reduction, a gain of about 0.178.
      const double g = std::pow(10.0, -(20 * std::log10(e) - th) * slope / 20);
      for (std::uint16_t c = 0; c < channels_; ++c) fr[c] = static_cast<float>(fr[c] * g);
    }
  }
  // Stored for the next call, so a signal processed in blocks gives the same result as in one
  // piece.
  e_ = e;
}

void compress_inplace(std::vector<float>& samples, std::uint16_t channels, double sample_rate, double threshold_db,
                      double ratio, double attack_ms, double release_ms) {
  // Zero channels would divide by zero below, and less than one frame leaves nothing to process.
  if (channels == 0 || samples.size() < channels) return;
  Compressor c(channels, sample_rate, threshold_db, ratio, attack_ms, release_ms);
  c.process(samples.data(), samples.size() / channels);
}

// Streams the file through a single Compressor. The lambda holds it by reference, so its level
// carries over from block to block.
int compress(int argc, char** argv) {
  double threshold = -20, ratio = 4, attack = 1, release = 100;
  InOut io = walk_numeric_flags(
      argc, argv, {{"--threshold", &threshold}, {"--ratio", &ratio}, {"--attack", &attack}, {"--release", &release}});
  if (ratio < 1) fail("INVALID_RATIO", "ratio must be >= 1.0");
  if (attack < 0) fail("INVALID_ATTACK", "attack must be >= 0");
  if (release < 0) fail("INVALID_RELEASE", "release must be >= 0");
  wav::FrameReader in = open_or_error(io.input, "AUDIO_FILE_ERROR");
  Compressor c(in.channels(), in.sample_rate(), threshold, ratio, attack, release);
  stream_or_error(in, io.output, "WRITE_ERROR", [&c](float* s, std::size_t frames) { c.process(s, frames); });
  json_out::emit({{"type", "compress"},
                  {"success", true},
                  {"output", io.output},
                  {"threshold_db", threshold},
                  {"ratio", ratio},
                  {"attack_ms", attack},
                  {"release_ms", release}});
  return 0;
}

// Unlike compress, loads the whole file, processes it in place and saves it in the source's sample
// format as far as the writer supports it.
int reverb(int argc, char** argv) {
  double room = 0.5, damping = 0.5, wet = 0.33;
  InOut io =
      walk_numeric_flags(argc, argv, {{"--room-size", &room}, {"--damping", &damping}, {"--wet-level", &wet}});
  // Written as a negated range so that a NaN is refused as well.
  if (!(room >= 0 && room <= 1)) fail("INVALID_ROOM_SIZE", "room_size in [0,1]");
  if (!(damping >= 0 && damping <= 1)) fail("INVALID_DAMPING", "damping in [0,1]");
  if (!(wet >= 0 && wet <= 1)) fail("INVALID_WET_LEVEL", "wet_level in [0,1]");
  wav::WavData w = load_or_error(io.input, "AUDIO_FILE_ERROR");
  reverb_inplace(w.samples, w.channels, w.sample_rate, room, damping, wet);
  save_or_error(io.output, w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float, "WRITE_ERROR");
  json_out::emit({{"type", "reverb"},
                  {"success", true},
                  {"output", io.output},
                  {"room_size", room},
                  {"damping", damping},
                  {"wet_level", wet}});
  return 0;
}

}  // namespace qor::cmd
