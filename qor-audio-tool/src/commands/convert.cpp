// convert: sample rate through libsamplerate, sample format through the WAV writer.

#include <string>

#include "common.hpp"
#include "stream.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/resample.hpp"

namespace qor::cmd {
namespace {

// Float wins over the bit count, so 32-bit float is FLOAT and 32-bit integer is PCM_32. An 8-bit
// source is named UNKNOWN.
std::string format_name(bool is_float, std::uint16_t bits) {
  if (is_float) return "FLOAT";
  switch (bits) {
    case 16: return "PCM_16";
    case 24: return "PCM_24";
    case 32: return "PCM_32";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Loads the whole file, resamples it only if the rate changes, then chooses the output format.
// Rate and format are independent, so either can be changed alone.
int convert(int argc, char** argv) {
  std::string input, output, quality = "medium";
  // Zero stands for "keep what the source has" in both, and is also what remains when the flag is
  // absent.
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
  // Declared outside the branch because samples may point into it until the save is done.
  resample::Samples resampled;
  const float* samples = w.samples.data();
  std::size_t count = w.samples.size();
  // With equal rates the decoded samples go to the writer as they are, without passing through a
  // filter.
  if (target != w.sample_rate) {
    try {
      // The two resamplers take the change differently: best gets both rates as integers, medium
      // gets the ratio of output to input. For 44100 to 48000 that ratio is about 1.0884.
      resampled = quality == "best"
                    ? resample::best(w.samples, w.channels, w.sample_rate, target)
                    : resample::medium(w.samples, w.channels,
                                       static_cast<double>(target) / static_cast<double>(w.sample_rate));
    } catch (...) {
      fail("RESAMPLE_ERROR", current_exception_text());
    }
    // Pointer and count are switched together, since resampling changes the number of samples.
    samples = resampled.data();
    count = resampled.size();
  }
  bool out_float = w.is_float;
  std::uint16_t out_bits = w.bits_per_sample;
  // A requested depth of 32 means float, not 32-bit integer. out_bits may still hold the source's
  // width here; the step below sets it to 32.
  if (depth == 32) {
    out_float = true;
  } else if (depth != 0) {
    out_float = false;
    out_bits = static_cast<std::uint16_t>(depth);
  }
  // The writer keeps only 16- and 24-bit PCM; anything else goes out as float,
  // and the line names what was really written.
  if (out_float || (out_bits != 16 && out_bits != 24)) {
    // This also catches sources converted without --bit-depth: 8-bit and 32-bit PCM and 64-bit
    // float all leave as 32-bit float.
    out_float = true;
    out_bits = 32;
  }
  save_or_error(output, samples, count, target, w.channels, out_bits, out_float, "WRITE_ERROR");
  // bit_depth names the format after that choice, original_bit_depth the one read from the source.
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
