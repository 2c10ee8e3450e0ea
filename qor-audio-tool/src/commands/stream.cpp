/*
 * Moves audio from a reader to a writer in fixed blocks, letting a callback change each block in
 * place. Exceptions from the wav classes become an error code and message that end the process.
 * The two smaller helpers do the same for opening a reader and for saving a whole buffer.
 */
#include "stream.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "common.hpp"

namespace qor::cmd {
namespace {

// Small enough to stay in the cache between reading, processing and packing.
constexpr std::size_t kBlockFrames = 16384;

}  // namespace

wav::FrameReader open_or_error(const std::string& path, std::string_view code) {
  try {
    return wav::FrameReader(path);
  } catch (...) {
    fail(code, current_exception_text());
  }
}

void save_or_error(const std::string& path, const float* samples, std::size_t count, std::uint32_t sample_rate,
                   std::uint16_t channels, std::uint16_t bits_per_sample, bool is_float, std::string_view code) {
  try {
    wav::write_atomic(path, samples, count, sample_rate, channels, bits_per_sample, is_float);
  } catch (...) {
    fail(code, current_exception_text());
  }
}

void stream_or_error(wav::FrameReader& in, const std::string& output, std::string_view code,
                     const BlockFn& process) {
  // fail() ends the process without unwinding: the writer is released (and
  // its temporary removed) before the error line.
  std::optional<std::pair<std::string_view, std::string>> error;
  {
    std::unique_ptr<wav::FrameWriter> out;
    std::vector<float> block;
    try {
      out = std::make_unique<wav::FrameWriter>(output, in.sample_rate(), in.channels(), in.bits_per_sample(),
                                               in.is_float(), in.frames());
      // The block size counts frames, the vector samples: stereo needs 32768 floats.
      block.resize(kBlockFrames * in.channels());
    } catch (...) {
      error.emplace(code, current_exception_text());
    }
    while (!error) {
      std::size_t n = 0;
      // Reading has its own try block so that its failures get their own code; the break leaves
      // without a commit.
      try {
        n = in.read(block.data(), kBlockFrames);
      } catch (...) {
        error.emplace("AUDIO_FILE_ERROR", current_exception_text());
        break;
      }
      try {
        // Zero frames mark the end of the input, the one place where the output is committed.
        if (n == 0) {
          out->commit();
          break;
        }
        // An exception thrown by the callback is reported under the caller's code, just like a
        // write failure.
        process(block.data(), n);
        out->write(block.data(), n);
      } catch (...) {
        error.emplace(code, current_exception_text());
      }
    }
  }
  if (error) fail(error->first, error->second);
}

}  // namespace qor::cmd
