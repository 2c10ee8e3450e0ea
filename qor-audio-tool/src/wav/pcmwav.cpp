/*
 * Reads a WAV file whole into memory and finds its format and sample data, and writes a new one
 * from a format chunk and a callback that streams the samples. read() keeps the format chunk with
 * its 8-byte header, the form in which write_atomic() puts it out again, so a format can pass from
 * input to output untouched. The sample helpers convert single little-endian values of 2, 3 or 4
 * bytes. read() and write_atomic() report failure by throwing std::runtime_error.
 */
#include "qor_audio_tool/pcmwav.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "qor_audio_tool/atomic_file.hpp"

namespace qor::pcmwav {
namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// Widening before the shift keeps a high top byte out of the sign bit of an int.
std::uint32_t pcm_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint16_t pcm_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Stores the low 32 bits alone; write_atomic checks beforehand that its sizes fit.
void pcm_put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct PcmFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The data chunk is returned as an offset and size into w.bytes, not as a copy. Scanning ends at
// the first data chunk, so a format chunk has to come before it.
PcmWav read(const std::filesystem::path& path) {
  const std::string p = path.string();
  std::unique_ptr<std::FILE, PcmFileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("Failed to open WAV: " + p);
  // A folder opens for reading here, and its end lies at the largest offset:
  // it is refused before that is taken for the file's length.
  struct stat st{};
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) throw std::runtime_error("Failed to open WAV: " + p);
  if (std::fseek(f.get(), 0, SEEK_END) != 0) throw std::runtime_error("Failed to open WAV: " + p);
  long len_l = std::ftell(f.get());
  // This also catches the -1 that ftell() returns on error, before the cast to unsigned would turn
  // it into a huge length.
  if (len_l < 12) throw std::runtime_error("WAV file too small: " + p);
  const auto len = static_cast<std::uint64_t>(len_l);
  PcmWav w;
  w.bytes.resize(len);
  std::rewind(f.get());
  if (std::fread(w.bytes.data(), 1, len, f.get()) != len) throw std::runtime_error("Short read on WAV: " + p);
  const std::uint8_t* b = w.bytes.data();
  if (std::memcmp(b, "RIFF", 4) != 0) throw std::runtime_error("Not a RIFF file: " + p);
  if (std::memcmp(b + 8, "WAVE", 4) != 0) throw std::runtime_error("Not a WAVE file: " + p);
  bool have_fmt = false;
  std::uint64_t h = 12;
  while (h + 8 <= len) {
    // Positions are 64-bit, so adding a 32-bit chunk size can't wrap round and slip past the
    // length checks.
    const std::uint64_t payload = h + 8;
    const std::uint32_t size = pcm_le32(b + h + 4);
    if (std::memcmp(b + h, "fmt ", 4) == 0) {
      // The fields read below end at byte 16 of the payload, so a smaller chunk can't hold them.
      if (size < 16 || payload + size > len) throw std::runtime_error("Truncated 'fmt ' chunk: " + p);
      w.format_chunk.assign(b + h, b + payload + size);
      w.format_tag = pcm_le16(b + payload);
      w.channels = pcm_le16(b + payload + 2);
      w.sample_rate = pcm_le32(b + payload + 4);
      w.bits_per_sample = pcm_le16(b + payload + 14);
      have_fmt = true;
    } else if (std::memcmp(b + h, "data", 4) == 0) {
      if (payload + size > len) throw std::runtime_error("Truncated 'data' chunk: " + p);
      if (!have_fmt) throw std::runtime_error("Missing 'fmt ' chunk: " + p);
      if (w.channels == 0) throw std::runtime_error("WAV declares zero channels: " + p);
      w.data_offset = payload;
      w.data_size = size;
      return w;
    }
    // Skips a chunk of another kind with its padding byte: a size of 5 takes 6 bytes. A size that
    // runs past the end of the file ends the loop.
    h = payload + size + (size & 1u);
  }
  throw std::runtime_error(std::string(have_fmt ? "Missing 'data' chunk: " : "Missing 'fmt ' chunk: ") + p);
}

bool fmt_compatible(const PcmWav& a, const PcmWav& b) {
  if (a.channels != b.channels || a.sample_rate != b.sample_rate || a.bits_per_sample != b.bits_per_sample)
    return false;
  // Tag 1 is plain PCM and 0xFFFE the extensible form of the header. They count as equal here,
  // since the same samples may be stored under either; other tags must match exactly.
  auto pcm_like = [](std::uint16_t t) { return t == 1 || t == 0xFFFE; };
  if (pcm_like(a.format_tag) && pcm_like(b.format_tag)) return true;
  return a.format_tag == b.format_tag;
}

std::int32_t read_signed_le(const std::uint8_t* p, int n) {
  if (n == 4) return static_cast<std::int32_t>(pcm_le32(p));
  if (n == 2) return static_cast<std::int16_t>(pcm_le16(p));
  // Three bytes go into the top of a 32-bit word, and the shift back down carries the sign along.
  // FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 24)) >> 8;
}

// Keeps the low n bytes without clamping, so v must already fit the width. Here n is 2, 3 or 4.
void write_signed_le(std::uint8_t* p, int n, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  if (n == 2) return;
  p[2] = static_cast<std::uint8_t>(u >> 16);
  if (n == 4) p[3] = static_cast<std::uint8_t>(u >> 24);
}

// The header is written before the samples, so writer has to put out exactly data_size bytes. fmt
// must include its own chunk id and size.
void write_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& fmt,
                  std::uint64_t data_size, const std::function<void(std::ostream&)>& writer) {
  constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  const std::uint64_t pad = data_size & 1u;
  // The first test rules out sizes so large that the sum in the second could wrap round.
  if (data_size > kMax32 - 1 || data_size + pad + fmt.size() + 12 > kMax32)
    throw std::runtime_error("Output WAV would exceed the 4 GiB RIFF size limit (" + std::to_string(data_size) +
                             " bytes)");
  if (fmt.empty()) throw std::runtime_error("write_atomic: empty fmt chunk");
  fileio::ensure_parent(path);
  const auto tmp = wav::make_tmp_path(path);
  int fd = fileio::open_exclusive(tmp);
  if (fd < 0) throw std::runtime_error("Failed to open temp WAV for write: " + tmp.string());
  bool ok;
  {
    // From here the buffer owns the descriptor. The inner scope ends its life, and the stream's,
    // before the file is renamed or removed.
    fileio::FdStreamBuf buf(fd);
    std::ostream out(&buf);
    std::uint8_t riff[12];
    std::memcpy(riff, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes. With a 24-byte fmt, 5 data bytes and 1 of
    // padding it is 42, for a file of 50 bytes.
    pcm_put32(riff + 4, data_size + pad + fmt.size() + 12);
    std::memcpy(riff + 8, "WAVE", 4);
    out.write(reinterpret_cast<const char*>(riff), 12);
    out.write(reinterpret_cast<const char*>(fmt.data()), static_cast<std::streamsize>(fmt.size()));
    std::uint8_t data_head[8];
    std::memcpy(data_head, "data", 4);
    pcm_put32(data_head + 4, data_size);
    out.write(reinterpret_cast<const char*>(data_head), 8);
    writer(out);
    // RIFF chunks are word-aligned: an odd payload is followed by a zero byte.
    if (pad) out.put('\0');
    out.flush();
    ok = static_cast<bool>(out);
    // close() stands first so that it runs even when the stream has failed; it also reports errors
    // that appear only on closing.
    ok = buf.close() && ok;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Short write on WAV: " + path.string());
  }
  if (auto err = fileio::rename_over(tmp, path); !err.empty()) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Atomic rename failed: " + err);
  }
}

}  // namespace qor::pcmwav
