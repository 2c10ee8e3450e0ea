#pragma once
// One decoder per input format, each delivering interleaved floats with the
// channel count and rate the file declares. Failures are AudioLoadError with
// the messages the split command reports.

#include <string>
#include <vector>

#include "qor_stem_splitter/audio.hpp"

namespace qor_stem_splitter {

struct Decoded {
  std::vector<float> samples;  ///< interleaved
  ChannelCount channels = 0;
  SampleRate rate = 0;
};

Decoded decode_wav(const std::string& path);
Decoded decode_flac(const std::string& path);
Decoded decode_mp3(const std::string& path);
Decoded decode_ogg(const std::string& path);

[[noreturn]] void fail(const std::string& code, const std::string& message);

}  // namespace qor_stem_splitter
