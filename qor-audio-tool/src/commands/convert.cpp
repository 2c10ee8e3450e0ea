// convert: sample rate through libsamplerate, sample format through the WAV writer.

#include <samplerate.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"

namespace qor::cmd {
namespace {

std::string format_name(bool is_float, std::uint16_t bits) {
  if (is_float) return "FLOAT";
  switch (bits) {
    case 16: return "PCM_16";
    case 24: return "PCM_24";
    case 32: return "PCM_32";
    default: return "UNKNOWN";
  }
}

std::vector<float> resample_medium(const std::vector<float>& in, int channels, double ratio) {
  const long frames = static_cast<long>(in.size() / static_cast<std::size_t>(channels));
  const long capacity = static_cast<long>(std::ceil(ratio * static_cast<double>(frames))) + 8;
  std::vector<float> out(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels), 0.0f);
  SRC_DATA d{};
  d.data_in = in.data();
  d.data_out = out.data();
  d.input_frames = frames;
  d.output_frames = capacity;
  d.end_of_input = 1;
  d.src_ratio = ratio;
  int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, channels);
  if (err != 0) throw std::runtime_error(std::string("libsamplerate error: ") + src_strerror(err));
  out.resize(static_cast<std::size_t>(d.output_frames_gen) * static_cast<std::size_t>(channels));
  return out;
}

struct SrcDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};

std::vector<float> resample_best(const std::vector<float>& in, int channels, std::uint32_t src_rate,
                                 std::uint32_t dst_rate) {
  if (channels <= 0 || src_rate == 0 || dst_rate == 0)
    throw std::runtime_error("sample rates and channel count must be > 0");
  const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
  if (!src_is_valid_ratio(ratio)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", ratio);
    throw std::runtime_error(std::string("sample-rate ratio ") + buf + " is outside libsamplerate's 1/256..256");
  }
  const auto ch = static_cast<std::uint64_t>(channels);
  const std::uint64_t frames = in.size() / ch;
  if (frames != 0 && frames > std::numeric_limits<std::uint64_t>::max() / 2 / dst_rate)
    throw std::runtime_error("input too long to resample");
  const std::uint64_t n = (2 * std::uint64_t{dst_rate} * frames + src_rate) / (2 * std::uint64_t{src_rate});
  std::vector<float> out(n * ch, 0.0f);
  if (n == 0) return out;
  int err = 0;
  std::unique_ptr<SRC_STATE, SrcDeleter> st(src_new(SRC_SINC_BEST_QUALITY, channels, &err));
  if (!st) throw std::runtime_error(std::string("libsamplerate error: ") + src_strerror(err));
  const auto tail_frames = static_cast<std::uint64_t>(std::ceil(2.0 / ratio)) + 4;
  const std::vector<float> tail(tail_frames * ch, 0.0f);
  std::uint64_t pos = 0, tail_pos = 0, produced = 0;
  while (produced < n) {
    SRC_DATA d{};
    const bool in_source = pos < frames;
    if (in_source) {
      const std::uint64_t take = std::min<std::uint64_t>(frames - pos, 65536);
      d.data_in = in.data() + pos * ch;
      d.input_frames = static_cast<long>(take);
    } else {
      d.data_in = tail.data() + tail_pos * ch;
      d.input_frames = static_cast<long>(tail_frames - tail_pos);
      d.end_of_input = 1;
    }
    d.data_out = out.data() + produced * ch;
    d.output_frames = static_cast<long>(std::min<std::uint64_t>(n - produced, 262144));
    d.src_ratio = ratio;
    if (int e = src_process(st.get(), &d); e != 0)
      throw std::runtime_error(std::string("libsamplerate error: ") + src_strerror(e));
    const bool idle = d.input_frames_used == 0 && d.output_frames_gen == 0;
    if (in_source && idle) throw std::runtime_error("libsamplerate made no progress");
    if (in_source) {
      pos += static_cast<std::uint64_t>(d.input_frames_used);
    } else {
      tail_pos += static_cast<std::uint64_t>(d.input_frames_used);
    }
    produced += static_cast<std::uint64_t>(d.output_frames_gen);
    if (!in_source && idle) break;
  }
  if (produced < n)
    throw std::runtime_error("libsamplerate produced " + std::to_string(produced) + " of " + std::to_string(n) +
                             " frames");
  return out;
}

}  // namespace

int convert(int argc, char** argv) {
  std::string input, output, quality = "medium";
  std::int32_t rate = 0, depth = 0;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      input = take_value(i, argc, argv, "Missing value for --input");
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a == "--sample-rate") {
      rate = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --sample-rate"), a);
    } else if (a == "--bit-depth") {
      depth = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --bit-depth"), a);
    } else if (a == "--quality") {
      quality = take_value(i, argc, argv, "Missing value for --quality");
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (input.empty()) fail("MISSING_INPUT", "--input is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  if (rate < 0) fail("INVALID_SAMPLE_RATE", "sample-rate must be > 0");
  if (depth != 0 && depth != 16 && depth != 24 && depth != 32)
    fail("INVALID_BIT_DEPTH", "bit-depth must be 16, 24, or 32");
  if (quality != "best" && quality != "medium")
    fail("INVALID_QUALITY", "quality must be best or medium, got '" + quality + "'");

  wav::WavData w = load_or_error(input, "AUDIO_FILE_ERROR");
  const std::uint32_t target = rate > 0 ? static_cast<std::uint32_t>(rate) : w.sample_rate;
  std::vector<float> samples;
  if (target == w.sample_rate) {
    samples = std::move(w.samples);
  } else {
    try {
      samples = quality == "best"
                    ? resample_best(w.samples, w.channels, w.sample_rate, target)
                    : resample_medium(w.samples, w.channels,
                                      static_cast<double>(target) / static_cast<double>(w.sample_rate));
    } catch (...) {
      fail("RESAMPLE_ERROR", current_exception_text());
    }
  }
  bool out_float = w.is_float;
  std::uint16_t out_bits = w.bits_per_sample;
  if (depth == 32) {
    out_float = true;
  } else if (depth != 0) {
    out_float = false;
    out_bits = static_cast<std::uint16_t>(depth);
  }
  // The writer keeps only 16- and 24-bit PCM; anything else goes out as float,
  // and the line names what was really written.
  if (out_float || (out_bits != 16 && out_bits != 24)) {
    out_float = true;
    out_bits = 32;
  }
  save_or_error(output, samples, target, w.channels, out_bits, out_float, "WRITE_ERROR");
  json_out::emit({{"type", "convert"},
                  {"success", true},
                  {"bit_depth", format_name(out_float, out_bits)},
                  {"original_bit_depth", format_name(w.is_float, w.bits_per_sample)},
                  {"original_sample_rate", w.sample_rate},
                  {"output", output},
                  {"quality", quality},
                  {"sample_rate", target}});
  return 0;
}

}  // namespace qor::cmd
