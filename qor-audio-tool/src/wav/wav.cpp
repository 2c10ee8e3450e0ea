/*
 * Decodes RIFF/WAVE files to interleaved floats and writes floats or integer codes back as WAV
 * files that appear under their final name only once complete. Reading runs from read_layout
 * through decodable to a frame count checked against the file's length, then decode turns bytes
 * into samples chunk by chunk. Both writers fill a temporary file and rename it over the target in
 * commit; a writer destroyed before that removes the temporary file. FrameWriter is told its
 * length at the start and writes a final header at once, while AtomicWavWriter counts bytes as
 * they come and rewrites the header on closing.
 */
#include "qor_audio_tool/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "qor_audio_tool/atomic_file.hpp"
#include "qor_audio_tool/big_buffer.hpp"

namespace qor::wav {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The largest sample count whose size in 4-byte floats still fits in 64 bits.
constexpr std::uint64_t kMaxSamples = (std::uint64_t{1} << 62) - 1;
constexpr std::size_t kChunkFrames = 65536;
constexpr std::size_t kBlock = 16;

// Bytes are combined by shifts, so the result is little-endian on hosts of either byte order and p
// needs no alignment.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What read_layout learns from the headers. For an extensible file, tag holds the sub-format's
// tag, so later code only has to compare with kTagPcm and kTagFloat.
struct Layout {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint16_t block_align = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
};

// Walks the chunks up to the first data chunk after a format chunk; false when
// the file is no WAV this reader decodes.
bool read_layout(std::FILE* f, Layout& out) {
  unsigned char head[12];
  if (std::fread(head, 1, 12, f) != 12) return false;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  bool have_fmt = false;
  std::uint64_t pos = 12;
  for (;;) {
    unsigned char ch[8];
    // Seeking beyond the end can succeed, but the following read then fails. That ends the walk
    // for a file with no data chunk.
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) return false;
    std::uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return false;
      // The chunk size comes from the file, so the buffer is capped at 64 bytes. That covers the
      // 40 bytes the extensible case needs, and the next seek starts from pos and not from where
      // this read stopped.
      std::vector<unsigned char> fmt(std::min<std::uint32_t>(size, 64));
      if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size()) return false;
      out.tag = le16(&fmt[0]);
      out.channels = le16(&fmt[2]);
      out.rate = le32(&fmt[4]);
      out.block_align = le16(&fmt[12]);
      out.bits = le16(&fmt[14]);
      if (out.tag == kTagExtensible) {
        if (fmt.size() < 40) return false;
        out.tag = le16(&fmt[24]);  // the sub-format GUID starts with the plain tag
      }
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // Data before a format chunk cannot be interpreted, so the file is turned down.
      if (!have_fmt) return false;
      out.data_offset = pos + 8;
      out.data_size = size;
      return true;
    }
    // Chunks start on even offsets, and the pad byte is not part of the stored size. A 5-byte
    // chunk at offset 12 puts the next one at 12 + 8 + 5 + 1 = 26. The sum is made in 64 bits so
    // that a size near 4 GiB does not wrap.
    pos += 8 + std::uint64_t{size} + (size & 1u);
  }
}

// Converts count samples, not frames, to floats with integer full scale at ±1. The layout must
// have passed decodable, because an unlisted format leaves out untouched.
void decode(const unsigned char* in, float* out, std::size_t count, const Layout& l) {
  // Float formats are switched on as negative widths, so 32-bit PCM is case 32 and 32-bit float is
  // case -32.
  switch (l.tag == kTagFloat ? -l.bits : l.bits) {
    case 8:
      // 8-bit WAV samples are unsigned around 128: byte 0 gives -1.0, 128 gives 0.0 and 255 gives
      // 0.9921875.
      for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<int>(in[i]) - 128) / 128.0f;
      break;
    case 16: {
      // In blocks of a fixed size, which the compiler turns into vector code.
      std::size_t i = 0;
      for (; i + kBlock <= count; i += kBlock) {
        std::int16_t v[kBlock];
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(v, in + 2 * i, sizeof v);
        } else {
          for (std::size_t j = 0; j < kBlock; ++j) v[j] = static_cast<std::int16_t>(le16(in + 2 * (i + j)));
        }
        for (std::size_t j = 0; j < kBlock; ++j) out[i + j] = static_cast<float>(v[j]) * (1.0f / 32768.0f);
      }
      // Handles the last count % 16 samples with the same scale, so a sample's value does not
      // depend on which loop reads it.
      for (; i < count; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(in + 2 * i))) * (1.0f / 32768.0f);
      break;
    }
    case 24:
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = in + 3 * i;
        // The three bytes go into the top of a 32-bit word, and the signed shift back down copies
        // the sign bit. Bytes FF FF FF become 0xFFFFFF00, which is -256, and then -1.
        std::int32_t v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                                   (std::uint32_t{p[2]} << 24)) >> 8;
        out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    case 32:
      // The division is done in double, which holds each 32-bit integer exactly, so only the
      // conversion to float rounds.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(static_cast<std::int32_t>(le32(in + 4 * i)) / 2147483648.0);
      break;
    case -32:
      for (std::size_t i = 0; i < count; ++i) {
        // The bit pattern is copied as it stands, so NaN, infinities and values beyond ±1 reach
        // the caller.
        std::uint32_t u = le32(in + 4 * i);
        std::memcpy(&out[i], &u, 4);
      }
      break;
    case -64:
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t u = std::uint64_t{le32(in + 8 * i)} | (std::uint64_t{le32(in + 8 * i + 4)} << 32);
        double d;
        std::memcpy(&d, &u, 8);
        out[i] = static_cast<float>(d);
      }
      break;
    default:
      break;
  }
}

bool decodable(const Layout& l) {
  if (l.tag == kTagPcm) return l.bits == 8 || l.bits == 16 || l.bits == 24 || l.bits == 32;
  if (l.tag == kTagFloat) return l.bits == 32 || l.bits == 64;
  return false;
}

// Fills exactly 44 bytes at h: the RIFF header, a 16-byte format chunk and the data chunk's
// header. Both writers depend on that length for where the samples begin.
void make_header(unsigned char* h, std::uint64_t data_size, std::uint16_t tag, std::uint16_t channels,
                 std::uint32_t rate, std::uint16_t bits) {
  constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  // The RIFF size counts the 36 header bytes after this field, the data and its pad byte, while
  // the data field leaves the pad out. Three bytes of data give 40 here and 3 there.
  std::uint64_t riff = 36 + data_size + (data_size & 1u);
  std::memcpy(h, "RIFF", 4);
  // A size too large for its 32-bit field is stored as the largest value instead of wrapping to a
  // small one.
  put32(h + 4, static_cast<std::uint32_t>(std::min(riff, kMax32)));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, tag);
  put16(h + 22, channels);
  put32(h + 24, rate);
  // Bytes per second, multiplied in 64 bits before dividing: 44100 Hz, 2 channels and 16 bits give
  // 176400.
  put32(h + 28, static_cast<std::uint32_t>(std::uint64_t{rate} * channels * bits / 8));
  put16(h + 32, static_cast<std::uint32_t>(channels * bits / 8));
  put16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<std::uint32_t>(std::min(data_size, kMax32)));
}

// A float times a power of two is exact, so a fraction within 1e-12 of one
// half is an exact half here, and round-half-to-even is the rule. Adding and
// subtracting 1.5 * 2^52 rounds that way in the default rounding mode; the
// clamps come after the rounding (the same codes as clamping the sample to
// ±1 first) and are selects, so the packing loops become vector code.
template <int Bits>
inline std::int32_t pcm_code(float x) noexcept {
  constexpr double kScale = Bits == 16 ? 32768.0 : 8388608.0;
  // The extra half keeps the sum between 2^52 and 2^53 for negative samples too, where
  // neighbouring doubles are 1 apart. The addition and subtraction must stay in this order;
  // cancelling them algebraically would remove the rounding.
  constexpr double kMagic = 6755399441055744.0;
  double r = (static_cast<double>(x) * kScale + kMagic) - kMagic;
  // Positive full scale has no code of its own: 1.0 scales to 32768 and becomes 32767 at 16 bits,
  // while -1.0 keeps -32768. Infinities end at the same limits.
  r = r < kScale - 1.0 ? r : kScale - 1.0;
  r = r > -kScale ? r : -kScale;
  // NaN fails the first comparison above and would come out as the top code. The test x == x is
  // false only for NaN, which is therefore written as 0.
  r = x == x ? r : 0.0;
  return static_cast<std::int32_t>(r);
}

// Here 32 bits means float, copied bit for bit without clamping. A width other than 32 or 16 is
// packed as 24-bit PCM, so callers must pass a width they have already checked.
void pack(const float* in, std::size_t count, int bits, unsigned char* out) {
  if (bits == 32) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t u;
      std::memcpy(&u, &in[i], 4);
      put32(out + 4 * i, u);
    }
  } else if (bits == 16) {
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
      std::int16_t v[kBlock];
      for (std::size_t j = 0; j < kBlock; ++j) v[j] = static_cast<std::int16_t>(pcm_code<16>(in[i + j]));
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out + 2 * i, v, sizeof v);
      } else {
        for (std::size_t j = 0; j < kBlock; ++j) put16(out + 2 * (i + j), static_cast<std::uint16_t>(v[j]));
      }
    }
    for (; i < count; ++i) put16(out + 2 * i, static_cast<std::uint32_t>(pcm_code<16>(in[i])));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      auto v = static_cast<std::uint32_t>(pcm_code<24>(in[i]));
      out[3 * i] = static_cast<unsigned char>(v);
      out[3 * i + 1] = static_cast<unsigned char>(v >> 8);
      out[3 * i + 2] = static_cast<unsigned char>(v >> 16);
    }
  }
}

}  // namespace

// Gives the same codes as the packing loops. Any width other than 16 yields a 24-bit code.
std::int32_t float_to_pcm(float x, int bits) noexcept { return bits == 16 ? pcm_code<16>(x) : pcm_code<24>(x); }

// The file position and done move together: f stands at the first frame not yet decoded.
struct FrameReader::Impl {
  File f;
  std::string path;
  Layout layout;
  std::size_t frame_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t done = 0;
  std::vector<unsigned char> buf;
};

FrameReader::FrameReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.path = path.string();
  m.f.reset(std::fopen(path.c_str(), "rb"));
  if (!m.f) throw std::runtime_error("Failed to open WAV: " + m.path);
  Layout& l = m.layout;
  if (!read_layout(m.f.get(), l) || !decodable(l)) throw std::runtime_error("Failed to open WAV: " + m.path);
  // Must come before the divisions by frame_bytes and channels below, which would otherwise divide
  // by zero.
  if (l.channels == 0) throw std::runtime_error("WAV header invalid or file too large: " + m.path);
  m.frame_bytes = std::size_t{l.bits / 8u} * l.channels;
  // A trailing partial frame is dropped: 10 data bytes of 16-bit stereo make 2 frames.
  m.frames = l.data_size / m.frame_bytes;
  // Comparing against a quotient tests frames * channels without the product being able to
  // overflow.
  if (m.frames > kMaxSamples / l.channels) throw std::runtime_error("WAV header invalid or file too large: " + m.path);
  if (std::fseek(m.f.get(), static_cast<long>(l.data_offset), SEEK_SET) != 0)
    throw std::runtime_error("Failed to open WAV: " + m.path);
  // A file cut short is refused before anything is decoded.
  struct stat st {};
  // If the length cannot be obtained or the file is not a regular one, this check is skipped and a
  // shortfall is found later in read.
  if (::fstat(::fileno(m.f.get()), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file ending at or before the data offset counts as 0 frames, since the unsigned
    // subtraction would wrap.
    const std::uint64_t there = size > l.data_offset ? (size - l.data_offset) / m.frame_bytes : 0;
    if (there < m.frames) {
      throw std::runtime_error("Short read on WAV: expected " + std::to_string(m.frames) + " frames, got " +
                               std::to_string(there));
    }
  }
}

// The destructor and moves are defined here, where Impl is a complete type.
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

std::uint32_t FrameReader::sample_rate() const { return impl_->layout.rate; }
std::uint16_t FrameReader::channels() const { return impl_->layout.channels; }
std::uint16_t FrameReader::bits_per_sample() const { return impl_->layout.bits; }
bool FrameReader::is_float() const { return impl_->layout.tag == kTagFloat; }
std::uint64_t FrameReader::frames() const { return impl_->frames; }

// Decodes up to max_frames frames into out, which needs room for max_frames * channels floats. The
// result is smaller than max_frames only at the end of the data, and 0 once everything has been
// read.
std::size_t FrameReader::read(float* out, std::size_t max_frames) {
  auto& m = *impl_;
  const std::uint16_t ch = m.layout.channels;
  std::size_t total = 0;
  while (total < max_frames && m.done < m.frames) {
    // The smallest of the chunk size, the room left in out and the frames left in the file.
    // Reading 150000 frames at once takes chunks of 65536, 65536 and 18928.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({kChunkFrames, max_frames - total, m.frames - m.done}));
    // Sized for the largest chunk this file can ever need, not for this request, so one allocation
    // serves all later calls.
    if (m.buf.size() < want * m.frame_bytes) m.buf.resize(std::min<std::uint64_t>(m.frames, kChunkFrames) * m.frame_bytes);
    const std::size_t got = std::fread(m.buf.data(), 1, want * m.frame_bytes, m.f.get()) / m.frame_bytes;
    decode(m.buf.data(), out + total * ch, got * ch, m.layout);
    // Counted before the check below so that the error reports how many frames were decoded.
    m.done += got;
    total += got;
    if (got < want) {
      throw std::runtime_error("Short read on WAV: expected " + std::to_string(m.frames) + " frames, got " +
                               std::to_string(m.done));
    }
  }
  return total;
}

WavData read(const std::filesystem::path& path) {
  FrameReader r(path);
  WavData out;
  out.sample_rate = r.sample_rate();
  out.channels = r.channels();
  out.bits_per_sample = r.bits_per_sample();
  out.is_float = r.is_float();
  // The constructor has already compared a regular file's length with its header, so an inflated
  // size field is refused before memory is taken for it.
  const std::uint64_t frames = r.frames();
  reserve_big(out.samples, frames * out.channels);
  out.samples.assign(frames * out.channels, 0.0f);
  // The returned count needs no check, because a shortfall throws.
  r.read(out.samples.data(), frames);
  return out;
}

// Set committed whenever the destructor has nothing left to do, which includes failures that have
// already cleaned up.
struct FrameWriter::Impl {
  int fd = -1;
  std::filesystem::path final_path;
  std::filesystem::path tmp_path;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint64_t frames = 0;
  std::uint64_t written = 0;
  bool committed = false;
  std::vector<unsigned char> buf;

  [[noreturn]] void fail_short() {
    // The descriptor is already -1 when commit calls this after closing it.
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp_path.c_str());
    committed = true;  // nothing left to remove
    throw std::runtime_error("Short write on WAV: expected " + std::to_string(frames) + " frames, wrote " +
                             std::to_string(written));
  }
};

// The frame count is fixed here and goes straight into the header, so commit later insists on
// exactly that many. Integer widths other than 16 and 24 are stored as 32-bit float.
FrameWriter::FrameWriter(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                         std::uint16_t bits_per_sample, bool is_float, std::uint64_t frames)
    : impl_(std::make_unique<Impl>()) {
  if (channels == 0) throw std::runtime_error("write_atomic: channels must be > 0");
  fileio::ensure_parent(path);
  auto& m = *impl_;
  m.final_path = path;
  m.tmp_path = make_tmp_path(path);
  const bool pcm = !is_float && (bits_per_sample == 16 || bits_per_sample == 24);
  m.channels = channels;
  m.bits = pcm ? bits_per_sample : 32;
  m.frames = frames;
  m.fd = fileio::open_exclusive(m.tmp_path);
  if (m.fd < 0) {
    m.committed = true;
    throw std::runtime_error("Failed to open temp WAV for write: " + m.tmp_path.string());
  }
  unsigned char header[44];
  make_header(header, frames * channels * (m.bits / 8u), pcm ? kTagPcm : kTagFloat, channels, sample_rate, m.bits);
  // A constructor that throws does not get its destructor run, so fail_short has to close and
  // remove the temporary file itself.
  if (!fileio::write_all(m.fd, header, sizeof header)) m.fail_short();
}

FrameWriter::~FrameWriter() {
  if (!impl_ || impl_->committed) return;
  if (impl_->fd >= 0) ::close(impl_->fd);
  ::unlink(impl_->tmp_path.c_str());
}

// Takes interleaved samples in pieces of any length. Frames beyond the number given to the
// constructor are ignored.
void FrameWriter::write(const float* samples, std::size_t frames) {
  auto& m = *impl_;
  const std::size_t frame_bytes = std::size_t{m.channels} * m.bits / 8;
  while (frames > 0 && m.written < m.frames) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({kChunkFrames, frames, m.frames - m.written}));
    if (m.buf.size() < n * frame_bytes) m.buf.resize(std::min<std::uint64_t>(m.frames, kChunkFrames) * frame_bytes);
    pack(samples, n * m.channels, m.bits, m.buf.data());
    if (!fileio::write_all(m.fd, m.buf.data(), n * frame_bytes)) m.fail_short();
    m.written += n;
    samples += n * m.channels;
    frames -= n;
  }
}

// Pads, closes and then renames, in that order, so the final name never points to a file still
// being written. It also fails when fewer frames were written than promised.
void FrameWriter::commit() {
  auto& m = *impl_;
  bool ok = m.written == m.frames;
  const std::uint64_t data_size = m.frames * m.channels * (m.bits / 8u);
  // Only 24-bit audio can end on an odd byte: 3 mono frames take 9 bytes and need one pad byte.
  if (ok && (data_size & 1u)) {
    unsigned char pad = 0;
    ok = fileio::write_all(m.fd, &pad, 1);
  }
  const int fd = m.fd;
  // Cleared before the close so that fail_short cannot close the same descriptor twice.
  m.fd = -1;
  // Write errors may surface only at close, so a failed close counts as a failed write.
  if (::close(fd) != 0) ok = false;
  if (!ok) m.fail_short();
  if (auto err = fileio::rename_over(m.tmp_path, m.final_path); !err.empty()) {
    ::unlink(m.tmp_path.c_str());
    m.committed = true;
    throw std::runtime_error("Atomic rename failed: " + err);
  }
  m.committed = true;
}

void write_atomic(const std::filesystem::path& path, const float* samples, std::size_t count,
                  std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits_per_sample,
                  bool is_float) {
  // Checked here as well as in the constructor, because the division below comes first. A trailing
  // partial frame is dropped: 7 stereo samples give 3 frames.
  if (channels == 0) throw std::runtime_error("write_atomic: channels must be > 0");
  const std::uint64_t frames = count / channels;
  FrameWriter w(path, sample_rate, channels, bits_per_sample, is_float, frames);
  w.write(samples, static_cast<std::size_t>(frames));
  w.commit();
}

void write_atomic(const std::filesystem::path& path, const std::vector<float>& samples,
                  std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits_per_sample,
                  bool is_float) {
  write_atomic(path, samples.data(), samples.size(), sample_rate, channels, bits_per_sample, is_float);
}

// data_size holds the sample bytes written so far, without header or pad byte, and supplies the
// header's sizes on closing.
struct AtomicWavWriter::Impl {
  int fd = -1;
  std::filesystem::path final_path;
  std::filesystem::path tmp_path;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
  bool open = false;
  bool committed = false;
  std::uint64_t data_size = 0;
  std::vector<unsigned char> pack_buffer;

  void write_bytes(const void* data, std::size_t n) {
    if (!fileio::write_all(fd, data, n)) throw std::runtime_error("Short write on WAV: " + tmp_path.string());
    data_size += n;
  }
  // The header is written up front with zero sizes and patched on close.
  bool close_file() {
    bool ok = true;
    // The pad byte bypasses write_bytes, so data_size keeps the unpadded length that the header
    // needs.
    if (data_size & 1u) {
      unsigned char pad = 0;
      ok = fileio::write_all(fd, &pad, 1);
    }
    unsigned char header[44];
    make_header(header, data_size, is_float ? kTagFloat : kTagPcm, channels, sample_rate, bits_per_sample);
    // pwrite replaces the 44 placeholder bytes at offset 0 with a header of the same length,
    // leaving the samples after it in place.
    ok = ok && ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    fd = -1;
    open = false;
    return ok;
  }
};

AtomicWavWriter::AtomicWavWriter(const std::filesystem::path& path, std::uint32_t sample_rate,
                                 std::uint16_t channels, std::uint16_t bits_per_sample, bool is_float)
    : impl_(std::make_unique<Impl>()) {
  if (channels == 0) throw std::runtime_error("AtomicWavWriter: channels must be > 0");
  // Unlike FrameWriter, an unsupported width is refused and not turned into float.
  bool ok = is_float ? bits_per_sample == 32 : (bits_per_sample == 16 || bits_per_sample == 24);
  if (!ok) throw std::runtime_error("AtomicWavWriter: unsupported format");
  fileio::ensure_parent(path);
  auto& m = *impl_;
  m.final_path = path;
  m.tmp_path = make_tmp_path(path);
  m.sample_rate = sample_rate;
  m.channels = channels;
  m.bits_per_sample = bits_per_sample;
  m.is_float = is_float;
  m.fd = fileio::open_exclusive(m.tmp_path);
  if (m.fd < 0) throw std::runtime_error("Failed to open temp WAV for write: " + m.tmp_path.string());
  unsigned char header[44];
  make_header(header, 0, is_float ? kTagFloat : kTagPcm, channels, sample_rate, bits_per_sample);
  if (!fileio::write_all(m.fd, header, sizeof header)) {
    ::close(m.fd);
    throw std::runtime_error("Failed to open temp WAV for write: " + m.tmp_path.string());
  }
  m.open = true;
}

// Without a commit the temporary file is closed and removed, and the target path is left as it
// was.
AtomicWavWriter::~AtomicWavWriter() {
  if (!impl_) return;
  if (impl_->open) impl_->close_file();
  if (!impl_->committed) ::unlink(impl_->tmp_path.c_str());
}

// Writes the low two or three bytes of each code, lowest first. Nothing is clamped, so codes must
// already be in range, as float_to_pcm returns them: 40000 at 16 bits would be read back as
// -25536.
void AtomicWavWriter::write_pcm(const std::int32_t* samples, std::uint64_t frames) {
  auto& m = *impl_;
  if (m.is_float) throw std::runtime_error("AtomicWavWriter: write_pcm on a float writer");
  const std::size_t bps = m.bits_per_sample / 8u;
  const std::size_t count = static_cast<std::size_t>(frames) * m.channels;
  m.pack_buffer.resize(count * bps);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = static_cast<std::uint32_t>(samples[i]);
    for (std::size_t b = 0; b < bps; ++b) m.pack_buffer[i * bps + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  m.write_bytes(m.pack_buffer.data(), m.pack_buffer.size());
}

void AtomicWavWriter::write_float(const float* samples, std::uint64_t frames) {
  auto& m = *impl_;
  if (!m.is_float) throw std::runtime_error("AtomicWavWriter: write_float on a PCM writer");
  const std::size_t count = static_cast<std::size_t>(frames) * m.channels;
  m.pack_buffer.resize(count * 4);
  pack(samples, count, 32, m.pack_buffer.data());
  m.write_bytes(m.pack_buffer.data(), m.pack_buffer.size());
}

// On any failure committed stays false, so the destructor still removes the temporary file.
void AtomicWavWriter::commit() {
  auto& m = *impl_;
  if (m.open && !m.close_file()) throw std::runtime_error("Short write on WAV: " + m.tmp_path.string());
  if (auto err = fileio::rename_over(m.tmp_path, m.final_path); !err.empty())
    throw std::runtime_error("Atomic rename failed: " + err);
  m.committed = true;
}

}  // namespace qor::wav
