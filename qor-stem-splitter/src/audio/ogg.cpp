// Ogg Vorbis through libvorbisfile, decoded to signed 16-bit samples and
// scaled by 2^-15.

#include <vorbis/vorbisfile.h>

#include <array>
#include <string>

#include "audio/decoders.hpp"

namespace qor_stem_splitter {
namespace {

constexpr int kLittleEndian = 0;
constexpr int kWordBytes = 2;
constexpr int kSigned = 1;
// Maps code -32768 to -1.0 and 32767 to just under 1.0.
constexpr float kScale = 1.0f / 32768.0f;

}  // namespace

Decoded decode_ogg(const std::string& path) {
  const std::string failed = "stb_vorbis_decode_filename failed: " + path;
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) != 0) fail("AUDIO_DECODE_FAILED", failed);
  Decoded out;
  const vorbis_info* info = ov_info(&vf, -1);
  if (info == nullptr || info->channels < 1) {
    // fail throws and vf has no owning wrapper, so it must be cleared first.
    ov_clear(&vf);
    fail("AUDIO_DECODE_FAILED", failed);
  }
  out.channels = info->channels;
  out.rate = static_cast<SampleRate>(info->rate);
  std::array<char, 16384> buffer{};
  for (;;) {
    int section = 0;
    const long got =
        ov_read(&vf, buffer.data(), static_cast<int>(buffer.size()), kLittleEndian, kWordBytes, kSigned, &section);
    // A hole is a gap in the stream's data, not its end; decoding goes on with what follows.
    if (got == OV_HOLE) continue;
    // Zero is the end of the stream and other negative values are errors; both keep the samples
    // decoded so far.
    if (got <= 0) break;
    // A later chained stream with another layout is not mixed in.
    const vorbis_info* now = ov_info(&vf, section);
    if (now == nullptr || now->channels != out.channels) break;
    // got counts bytes, two to a sample, low byte first: 0x00 0x80 joins to 0x8000, which is
    // -32768 as a signed value and -1.0 once scaled.
    for (long i = 0; i + 1 < got; i += 2) {
      const auto code = static_cast<std::int16_t>(static_cast<unsigned char>(buffer[i]) |
                                                  (static_cast<unsigned char>(buffer[i + 1]) << 8));
      out.samples.push_back(static_cast<float>(code) * kScale);
    }
  }
  ov_clear(&vf);
  // Less than one whole frame counts as a failed decode.
  if (out.samples.size() < static_cast<std::size_t>(out.channels)) fail("AUDIO_DECODE_FAILED", failed);
  return out;
}

}  // namespace qor_stem_splitter
