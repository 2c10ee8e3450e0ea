#pragma once
// Audio into and out of the separation run. Every failure is thrown as
// AudioLoadError with the code word and message the split command reports.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "qor_stem_splitter/split.hpp"

namespace qor_stem_splitter {

using SampleRate = std::int32_t;
using ChannelCount = std::int32_t;
using FrameCount = std::int64_t;

/// Two rows (left, right), one column per frame, stored column by column so
/// the two samples of a frame are adjacent. Nominal scale -1..1, not clipped.
/// The rate is held by the caller.
using AudioMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

/// Decodes a WAV, FLAC, MP3 or Ogg Vorbis file (chosen by the extension,
/// case-insensitive) into a stereo matrix at `target_rate`.
AudioMatrix load_audio_file(const std::string& path, SampleRate target_rate);

/// Interleaved decoder output to a stereo matrix: refuses more than two
/// channels, duplicates mono, drops an incomplete last frame and converts the
/// rate when it differs.
AudioMatrix finalize(const std::vector<float>& interleaved, ChannelCount channels, SampleRate source_rate,
                     SampleRate target_rate);

/// A converted copy of a stereo matrix (libsamplerate, medium sinc quality);
/// an unchanged copy when the rates are equal or there are no frames.
AudioMatrix resample_stereo(const AudioMatrix& audio, SampleRate from_rate, SampleRate to_rate);

/// Writes a stereo 32-bit float WAV in place (an existing file is replaced).
void write_wav_file(const std::string& path, const AudioMatrix& audio, SampleRate rate);

}  // namespace qor_stem_splitter
