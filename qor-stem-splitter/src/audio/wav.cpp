// The WAV reader of the input and the writer of the stems.
//
// Read: RIFF/WAVE with a "fmt " chunk before "data"; integer PCM of 8, 16,
// 24 or 32 bits (8-bit unsigned) and IEEE float of 32 or 64 bits, plain or
// as WAVE_FORMAT_EXTENSIBLE. Integers are scaled by 2^-(bits-1), 8-bit codes
// around 128. A data chunk longer than the file gives the frames present.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoders.hpp"

namespace qor_stem_splitter {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// 12 bytes of RIFF header, 24 of "fmt " chunk and 8 of "data" chunk header.
constexpr std::uint32_t kHeaderBytes = 44;
// The largest value a 32-bit size field can hold.
constexpr std::uint64_t kSizeCap = 0xFFFFFFFFu;
constexpr std::uint32_t kFmtBytesRead = 64;  ///< enough for the extensible form

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// decode_wav relies on these checks: a block_align above zero makes its divisions valid, and its
// match with the sample width keeps the sample stride in step with the frames. Stereo at 24 bits
// must declare 2 * 3 = 6. The rate limit keeps the value within a signed 32-bit integer.
bool supported(const Format& f) {
  if (f.channels == 0 || f.rate == 0 || f.rate > 0x7FFFFFFF) return false;
  // The empty branches are the accepted pairs of tag and width; they go on to the block_align
  // check.
  if (f.tag == kTagPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) {
  } else if (f.tag == kTagFloat && (f.bits == 32 || f.bits == 64)) {
  } else {
    return false;
  }
  return f.block_align == f.channels * (f.bits / 8);
}

std::optional<Format> parse_fmt(const std::vector<std::uint8_t>& body) {
  // 16 bytes is the plain form of the chunk. The average byte rate at offset 8 is skipped, as
  // nothing here uses it.
  if (body.size() < 16) return std::nullopt;
  Format f;
  f.tag = u16_at(&body[0]);
  f.channels = u16_at(&body[2]);
  f.rate = u32_at(&body[4]);
  f.block_align = u16_at(&body[12]);
  f.bits = u16_at(&body[14]);
  if (f.tag == kTagExtensible) {
    // The sub-format GUID's first two bytes are the plain format tag.
    if (body.size() < 40) return std::nullopt;
    f.tag = u16_at(&body[24]);
  }
  if (!supported(f)) return std::nullopt;
  return f;
}

float sample_at(const std::uint8_t* p, const Format& f) {
  switch (f.bits) {
    // 0 gives -1.0, 128 gives 0 and 255 gives 127 / 128.
    case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16: return static_cast<float>(static_cast<std::int16_t>(u16_at(p))) / 32768.0f;
    case 24: {
      const auto code = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      // Extends the sign from bit 23: 0xFFFFFF becomes 0x7FFFFF after the exclusive or, and
      // subtracting 0x800000 leaves -1. For 0x000001 the two steps cancel out and give 1.
      return static_cast<float>((code ^ 0x800000) - 0x800000) / 8388608.0f;
    }
    case 32:
      if (f.tag == kTagFloat) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
      }
      // A double holds every 32-bit code exactly, so rounding happens only in the final cast to
      // float.
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32_at(p))) / 2147483648.0);
    // Only 64-bit float gets here, since supported refuses every other width not handled above.
    default: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
  }
}

[[noreturn]] void open_failed() { fail("AUDIO_DECODE_FAILED", "drwav_init_file failed"); }

}  // namespace

Decoded decode_wav(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) open_failed();
  std::array<std::uint8_t, 12> riff{};
  if (std::fread(riff.data(), 1, 12, file.get()) != 12 || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    open_failed();
  }
  std::optional<Format> format;
  std::uint64_t data_size = 0;
  for (;;) {
    std::array<std::uint8_t, 8> head{};
    if (std::fread(head.data(), 1, 8, file.get()) != 8) open_failed();  // no data chunk
    // The chunk size doesn't include its own 8-byte header.
    const std::uint32_t size = u32_at(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      std::vector<std::uint8_t> body(std::min(size, kFmtBytesRead));
      if (std::fread(body.data(), 1, body.size(), file.get()) != body.size()) open_failed();
      format = parse_fmt(body);
      if (!format) open_failed();
      // Skips what wasn't read of the chunk plus the pad byte that RIFF puts after an odd size:
      // size 18 leaves 0, size 17 leaves 1 and size 70 leaves 6.
      const long rest = static_cast<long>(size - body.size()) + (size & 1u);
      if (rest != 0 && std::fseek(file.get(), rest, SEEK_CUR) != 0) open_failed();
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      // Without the format, the data bytes can't be divided into frames.
      if (!format) open_failed();
      data_size = size;
      break;
    } else if (std::fseek(file.get(), static_cast<long>(size) + (size & 1u), SEEK_CUR) != 0) {
      open_failed();
    }
  }

  // A data size beyond the end of the file reads what is there; the buffer
  // never outgrows the file.
  const long here = std::ftell(file.get());
  if (here < 0 || std::fseek(file.get(), 0, SEEK_END) != 0) open_failed();
  const long end = std::ftell(file.get());
  // Returns to the first data byte after measuring the file, ready for the read below.
  if (end < here || std::fseek(file.get(), here, SEEK_SET) != 0) open_failed();
  const std::uint64_t available = std::min<std::uint64_t>(data_size, static_cast<std::uint64_t>(end - here));
  // Rounds down to whole frames: 1003 bytes at a block_align of 4 give 1000.
  std::vector<std::uint8_t> bytes(available / format->block_align * format->block_align);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  // Counts from the bytes really read, so a short read also gives whole frames only.
  const std::uint64_t frames = got / format->block_align;
  if (frames == 0) fail("AUDIO_DECODE_FAILED", "drwav read 0 frames from " + path);

  Decoded out;
  out.channels = format->channels;
  out.rate = static_cast<SampleRate>(format->rate);
  const std::size_t count = frames * format->channels;
  const std::size_t width = format->bits / 8;
  out.samples.resize(count);
  // Samples are packed with no gaps, so sample i starts at i * width; for 24 bits, sample 5 is at
  // byte 15.
  for (std::size_t i = 0; i < count; ++i) out.samples[i] = sample_at(bytes.data() + i * width, *format);
  return out;
}

void write_wav_file(const std::string& path, const AudioMatrix& audio, SampleRate rate) {
  // Checked before the file is opened, so a matrix of the wrong shape leaves an existing file
  // untouched.
  if (audio.rows() != 2) fail("OUTPUT_WRITE_FAILED", "expected 2-channel stereo for WAV write");
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) fail("OUTPUT_WRITE_FAILED", "drwav_init_file_write failed: " + path);

  std::array<std::uint8_t, kHeaderBytes> header{};
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    header[at] = static_cast<std::uint8_t>(v);
    header[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) header[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  std::memcpy(&header[0], "RIFF", 4);
  std::memcpy(&header[8], "WAVE", 4);
  std::memcpy(&header[12], "fmt ", 4);
  // The size of the plain "fmt " body that follows, from offset 20 to 35.
  put32(16, 16);
  put16(20, kTagFloat);
  put16(22, 2);
  put32(24, static_cast<std::uint32_t>(rate));
  // Bytes per second: a frame is two 4-byte floats, so 44100 Hz gives 352800.
  put32(28, static_cast<std::uint32_t>(rate) * 8u);
  put16(32, 8);
  put16(34, 32);
  std::memcpy(&header[36], "data", 4);
  // The sizes stay 0 until the samples are written, as a stream writer would
  // leave them; they are patched below.
  bool header_ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();

  // Column-major with two rows: the matrix's memory is already interleaved.
  const auto frames = static_cast<std::uint64_t>(audio.cols());
  std::uint64_t bytes_written = 0;
  if (header_ok && frames > 0) {
    bytes_written = std::fwrite(audio.data(), 1, frames * 8, file.get());
  }
  // Bytes to bits, to 32-bit samples, to stereo frames, dropping any partial frame: 20 bytes are 5
  // samples and count as 2 frames.
  const std::uint64_t frames_written = bytes_written * 8 / 32 / 2;

  const std::uint64_t data_size = frames_written * 8;
  // The RIFF size leaves out its first 8 bytes, so it is 44 - 8 = 36 plus the data. 44100 frames
  // hold 352800 bytes, which gives 352836 here and 352800 in the data field. Beyond 32 bits both
  // fields stay at the cap instead of wrapping round.
  put32(4, static_cast<std::uint32_t>(std::min(36 + data_size, kSizeCap)));
  put32(40, static_cast<std::uint32_t>(std::min(data_size, kSizeCap)));
  // Rewrites the whole header in place, now with the sizes; the samples after it aren't touched.
  if (header_ok && std::fseek(file.get(), 0, SEEK_SET) == 0) {
    header_ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
  }
  // release hands over the pointer so that the deleter doesn't close it a second time. The result
  // matters because buffered bytes may be written only now, and a full disk can first show up
  // here.
  const bool closed = std::fclose(file.release()) == 0;
  // The file stays on disk after a failure; the exception is what tells the caller that it is
  // incomplete.
  if (frames_written < frames || !header_ok || !closed) {
    fail("OUTPUT_WRITE_FAILED",
         "drwav wrote " + std::to_string(frames_written) + " of " + std::to_string(frames) + " frames");
  }
}

}  // namespace qor_stem_splitter
