// concat: joins PCM clips end to end without decoding a sample.

#include <limits>
#include <string>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/pcmwav.hpp"

namespace qor::cmd {
namespace {

// One input in command-line order, with the number of times its data is written in a row.
struct Clip {
  std::string path;
  std::int32_t repeat = 1;
};

std::string describe_format(const pcmwav::PcmWav& w) {
  return std::to_string(w.channels) + "ch " + std::to_string(w.sample_rate) + "Hz " +
         std::to_string(w.bits_per_sample) + "-bit";
}

// Bytes of one frame, or 0 when the format gives no whole-byte frame.
std::uint64_t concat_frame_bytes(const pcmwav::PcmWav& w) {
  if (w.bits_per_sample == 0 || w.bits_per_sample % 8 != 0 || w.channels == 0) return 0;
  return std::uint64_t{w.bits_per_sample} / 8 * w.channels;
}

}  // namespace

// Works in three stages: parse the clip list, read and check every clip, then write. The output is
// not touched until all clips have passed, so a bad last clip leaves no partial result.
int concat(int argc, char** argv) {
  std::vector<Clip> clips;
  std::string output;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" || a == "--input") {
      clips.push_back({take_value(i, argc, argv, "Missing value for --input"), 1});
    } else if (a == "--repeat") {
      std::int32_t n = json_out::parse_int_arg(take_value(i, argc, argv, "Missing value for --repeat"), a);
      // A repeat count belongs to the input just before it: "-i a -i b --repeat 3" writes a once
      // and b three times.
      if (clips.empty()) fail("INVALID_REPEAT", "--repeat must follow an --input");
      clips.back().repeat = n;
    } else if (a == "-o" || a == "--output") {
      output = take_value(i, argc, argv, "Missing value for --output");
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (clips.empty()) fail("MISSING_INPUT", "At least one --input is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  // The range test waits until the whole command line is read. It must come before the sizes are
  // summed, where a negative count cast to unsigned would become huge.
  for (const auto& c : clips)
    if (c.repeat < 1 || c.repeat > 10000) fail("INVALID_REPEAT", "--repeat must be in [1, 10000]");

  // Each file's bytes stay in memory until the write, because the output is copied straight from
  // them.
  std::vector<pcmwav::PcmWav> wavs;
  wavs.reserve(clips.size());
  for (std::size_t k = 0; k < clips.size(); ++k) {
    try {
      wavs.push_back(pcmwav::read(clips[k].path));
    } catch (...) {
      fail("AUDIO_FILE_ERROR", current_exception_text());
    }
    const auto& w = wavs.back();
    // Each later clip is compared with the first, whose format chunk is the one written. The clip
    // number in the message counts from 0.
    if (k > 0 && !pcmwav::fmt_compatible(wavs.front(), w)) {
      fail("FORMAT_MISMATCH", "WAV format mismatch at clip " + std::to_string(k) + " (" + clips[k].path +
                                  "): all inputs must share the same sample rate, bit depth, and channel layout (got " +
                                  describe_format(w) + ", expected " + describe_format(wavs.front()) + ")");
    }
    // A ragged clip would shift every later clip's channels and samples.
    const std::uint64_t fb = concat_frame_bytes(w);
    // A 16-bit stereo frame is 4 bytes, so 10 bytes of data are refused. The zero test skips
    // formats without a whole-byte frame and keeps the remainder from dividing by zero.
    if (fb != 0 && w.data_size % fb != 0) {
      fail("AUDIO_FILE_ERROR", "Input data size (" + std::to_string(w.data_size) + ") is not a multiple of frame size (" +
                                   std::to_string(fb) + ") in " + clips[k].path);
    }
  }
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    // Both factors are widened to 64 bits before multiplying, so a long clip repeated many times
    // does not wrap at 32 bits.
    std::uint64_t part = std::uint64_t{wavs[k].data_size} * static_cast<std::uint64_t>(clips[k].repeat);
    // An overflowing sum is pinned to the largest value instead of wrapping to a small, plausible
    // total. Once pinned it stays there, as any further non-empty clip overflows again.
    if (__builtin_add_overflow(total, part, &total)) total = std::numeric_limits<std::uint64_t>::max();
  }
  try {
    // The total is passed ahead of the data, so the callback must write exactly that many bytes.
    // Both come from the same data_size and repeat values.
    pcmwav::write_atomic(output, wavs.front().format_chunk, total, [&](std::ostream& out) {
      for (std::size_t k = 0; k < clips.size(); ++k) {
        const auto* p = reinterpret_cast<const char*>(wavs[k].bytes.data() + wavs[k].data_offset);
        for (std::int32_t r = 0; r < clips[k].repeat; ++r) out.write(p, wavs[k].data_size);
      }
    });
  } catch (...) {
    fail("WRITE_ERROR", current_exception_text());
  }
  const auto& first = wavs.front();
  nlohmann::json j = {{"type", "concat"},
                      {"success", true},
                      {"bit_depth", first.bits_per_sample},
                      {"channels", first.channels},
                      {"clips", clips.size()},
                      {"data_bytes", total},
                      {"output", output},
                      {"sample_rate", first.sample_rate}};
  // The frame count is added only when the data divides evenly into whole frames; otherwise the
  // field is left out.
  const std::uint64_t fb = concat_frame_bytes(first);
  if (fb != 0 && total % fb == 0) j["frames"] = total / fb;
  json_out::emit(j);
  return 0;
}

}  // namespace qor::cmd
