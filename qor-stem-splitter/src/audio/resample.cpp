#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <samplerate.h>

#include "audio/decoders.hpp"

namespace qor_stem_splitter {
namespace {

constexpr int kMediumSinc = SRC_SINC_MEDIUM_QUALITY;

AudioMatrix to_matrix(const std::vector<float>& interleaved, FrameCount frames) {
  AudioMatrix out(2, frames);
  std::copy(interleaved.begin(), interleaved.begin() + frames * 2, out.data());
  return out;
}

// One-shot conversion of interleaved stereo; the capacity leaves one frame
// over the exact length, and the frame count is what the converter delivers.
AudioMatrix convert(const float* interleaved, FrameCount frames, SampleRate from_rate, SampleRate to_rate) {
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // A ratio the converter refuses gets no output room: it fails before
  // writing, and a far-off ratio must not size a huge buffer first.
  const auto capacity =
      src_is_valid_ratio(ratio) != 0 ? static_cast<FrameCount>(std::fma(static_cast<double>(frames), ratio, 1.0)) : 0;
  std::vector<float> out(static_cast<std::size_t>(std::max<FrameCount>(capacity, 1)) * 2);
  SRC_DATA data{};
  data.data_in = interleaved;
  data.input_frames = frames;
  data.data_out = out.data();
  data.output_frames = capacity;
  data.end_of_input = 1;
  data.src_ratio = ratio;
  const int rc = src_simple(&data, kMediumSinc, 2);
  if (rc != 0) fail("RESAMPLE_FAILED", src_strerror(rc));
  return to_matrix(out, data.output_frames_gen);
}

}  // namespace

AudioMatrix finalize(const std::vector<float>& interleaved, ChannelCount channels, SampleRate source_rate,
                     SampleRate target_rate) {
  if (channels != 1 && channels != 2) {
    fail("UNSUPPORTED_CHANNELS",
         "Only mono or stereo audio is supported (got " + std::to_string(channels) + " channels)");
  }
  const auto frames = static_cast<FrameCount>(interleaved.size()) / channels;
  if (channels == 2 && source_rate != target_rate) {
    return convert(interleaved.data(), frames, source_rate, target_rate);
  }
  // Mono is duplicated into both rows; the matrix's memory is interleaved.
  std::vector<float> stereo(static_cast<std::size_t>(frames) * 2);
  for (FrameCount t = 0; t < frames; ++t) {
    const float left = interleaved[t * channels];
    const float right = interleaved[t * channels + channels - 1];
    stereo[t * 2] = left;
    stereo[t * 2 + 1] = right;
  }
  if (source_rate == target_rate) return to_matrix(stereo, frames);
  return convert(stereo.data(), frames, source_rate, target_rate);
}

AudioMatrix resample_stereo(const AudioMatrix& audio, SampleRate from_rate, SampleRate to_rate) {
  if (from_rate == to_rate || audio.cols() == 0) return audio;
  if (audio.rows() != 2) fail("RESAMPLE_FAILED", "expected 2-channel stereo for resample");
  return convert(audio.data(), audio.cols(), from_rate, to_rate);
}

}  // namespace qor_stem_splitter
