#pragma once
// Commands whose processing runs forward through the file, frame after
// frame, pass it through in blocks instead of holding it whole: the output
// is the same, and no buffer of the whole file is ever touched.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qor_audio_tool/wav.hpp"

namespace qor::cmd {

/// Opens `path` for block reading; a failure ends the process with `code`
/// and the reader's message, as `load_or_error` does.
wav::FrameReader open_or_error(const std::string& path, std::string_view code);

/// (interleaved samples, frames) → changed in place.
using BlockFn = std::function<void(float*, std::size_t)>;

/// Reads every frame of `in`, hands it to `process` block by block in order
/// and writes the result to `output` in the input's rate, channels and
/// format, as `save_or_error` writes a whole buffer. A read failure ends the
/// process with "AUDIO_FILE_ERROR", a write failure with `code`; the target
/// is replaced only once all was written.
void stream_or_error(wav::FrameReader& in, const std::string& output, std::string_view code,
                     const BlockFn& process);

/// `save_or_error` for `count` samples at `samples`.
void save_or_error(const std::string& path, const float* samples, std::size_t count, std::uint32_t sample_rate,
                   std::uint16_t channels, std::uint16_t bits_per_sample, bool is_float, std::string_view code);

}  // namespace qor::cmd
