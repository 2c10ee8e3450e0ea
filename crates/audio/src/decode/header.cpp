/*
 * Parses the start of a WAV, RF64/BW64, AIFF or AIFC file into a Header giving the position,
 * encoding and frame count of its samples. parse_header picks a walk from the first 12 bytes;
 * parse_wav or parse_aiff then steps from chunk to chunk until both format and sound are found.
 * The bytes come through a Source, backed here by a file with a cached prefix or by a memory
 * buffer that may hold less than the total length. Sizes stated in the file are clipped to its
 * real length, so cut-off sound is recorded as a Truncation, whereas a cut-off format chunk is an
 * error.
 */
#include "qor_audio/decode/header.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>


namespace qor_audio::decode {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The array parameter holds four characters plus the terminator, so a literal of another length
// does not compile. That is why "fmt " needs its trailing space.
constexpr ChunkId id_of(const char (&s)[5]) { return {std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]), std::uint8_t(s[3])}; }
constexpr ChunkId kFmt = id_of("fmt ");
constexpr ChunkId kData = id_of("data");
constexpr ChunkId kDs64 = id_of("ds64");
constexpr ChunkId kComm = id_of("COMM");
constexpr ChunkId kSsnd = id_of("SSND");

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift: p[3] << 24 on a promoted int could reach the sign bit.
// The 16-bit readers can do without, since their result fits an int.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
ChunkId id_at(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

/// a + b, or nothing on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return add(a, b).value_or(kU64Max); }

/// True when [offset, offset + n) lies within [0, end), without overflow.
bool fits(std::uint64_t offset, std::uint64_t n, std::uint64_t end) {
  auto e = add(offset, n);
  return e && *e <= end;
}

using Fail = std::unexpected<DecodeError>;

// Keeps whole frames and drops the tail: 10 kept bytes at 4 bytes a frame give frames = 2,
// data_bytes = 8 and partial_frame = true. It divides by the frame size, so h.fmt must be filled
// in before the call.
std::expected<Header, DecodeError> finish_frames(Header h, std::uint64_t kept) {
  const std::uint64_t fb = h.fmt.frame_bytes();
  h.frames = kept / fb;
  h.partial_frame = kept % fb != 0;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(h.frames, fb, &bytes)) return Fail(DecodeError::overflow());
  h.data_bytes = bytes;
  return h;
}

}  // namespace

// The first test in the guard keeps b.size() - off from wrapping when off lies past the end.
std::uint64_t u64le(std::span<const std::uint8_t> b, std::size_t off) noexcept {
  // Callers pass fixed offsets inside fixed-size buffers; anything else is a bug.
  if (off > b.size() || b.size() - off < 8) std::abort();
  return std::uint64_t(le32(b.data() + off)) | (std::uint64_t(le32(b.data() + off + 4)) << 32);
}

std::optional<ByteCount> Header::decoded_bytes(std::uint64_t channels) const noexcept {
  const std::uint64_t c = kept_channels(channels).first;
  std::uint64_t n;
  // The product counts samples and each takes 4 bytes once decoded. Below 2^62 samples the
  // multiplication by 4 cannot wrap, as 2^62 * 4 is exactly 2^64.
  if (__builtin_mul_overflow(frames, c, &n) || n >= (std::uint64_t{1} << 62)) return std::nullopt;
  return n * 4;
}

// Clamps the request to at least 1 and at most the file's channel count, and hands the request
// back unchanged as the second value. For a stereo file, 0 gives {1, 0} and 8 gives {2, 8}.
std::pair<ChannelCount, std::uint64_t> Header::kept_channels(std::uint64_t requested) const noexcept {
  const std::uint64_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(requested, 1), fmt.channels);
  return {static_cast<ChannelCount>(k), requested};
}

// ---- errors ----

std::string_view DecodeError::name() const noexcept {
  switch (code) {
    case Code::NotAudio: return "NotAudio";
    case Code::UnexpectedEof: return "UnexpectedEof";
    case Code::TooManyChunks: return "TooManyChunks";
    case Code::MissingFormat: return "MissingFormat";
    case Code::MissingData: return "MissingData";
    case Code::DuplicateChunk: return "DuplicateChunk";
    case Code::BadChunk: return "BadChunk";
    case Code::UnsupportedEncoding: return "UnsupportedEncoding";
    case Code::UnsupportedChannels: return "UnsupportedChannels";
    case Code::BadSampleRate: return "BadSampleRate";
    case Code::Overflow: return "Overflow";
    case Code::Read: return "Read";
    case Code::Truncated: return "Truncated";
    case Code::OutputSize: return "OutputSize";
    case Code::DatabaseFile: return "DatabaseFile";
  }
  // Reached only for a code value outside the enumerators above; the switch has no default, which
  // lets a compiler warn when a new code gets no case.
  return "NotAudio";
}

std::string DecodeError::debug() const {
  using std::to_string;
  // Prints the id as four decimal byte values, not as text, so "fmt " appears as [102, 109, 116,
  // 32].
  const auto ids = [this] {
    return "[" + to_string(id[0]) + ", " + to_string(id[1]) + ", " + to_string(id[2]) + ", " + to_string(id[3]) + "]";
  };
  switch (code) {
    case Code::UnexpectedEof: return "UnexpectedEof { offset: " + to_string(a) + " }";
    case Code::DuplicateChunk: return "DuplicateChunk(" + ids() + ")";
    case Code::BadChunk: return "BadChunk { id: " + ids() + ", why: \"" + why + "\" }";
    case Code::UnsupportedEncoding: return "UnsupportedEncoding { tag: " + to_string(a) + ", bits: " + to_string(b) + " }";
    case Code::UnsupportedChannels: return "UnsupportedChannels(" + to_string(a) + ")";
    case Code::Read: return "Read(" + std::string(io_kind_name(kind)) + ")";
    case Code::Truncated:
      return "Truncated { expected_frames: " + to_string(a) + ", decoded_frames: " + to_string(b) + " }";
    case Code::OutputSize: return "OutputSize { expected: " + to_string(a) + ", got: " + to_string(b) + " }";
    default: return std::string(name());
  }
}

// why is compared by its text, so two errors built from different copies of the same message are
// equal; it must point to a string even for codes that do not print it. kind counts only for Read
// errors.
bool DecodeError::operator==(const DecodeError& o) const noexcept {
  return code == o.code && a == o.a && b == o.b && id == o.id && std::strcmp(why, o.why) == 0 &&
         (code != Code::Read || kind == o.kind);
}

// ---- sources ----

std::expected<void, DecodeError> PrefixFileSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  // Checking against len_ first also proves that offset + buf.size() does not overflow in the next
  // line.
  if (!fits(offset, buf.size(), len_)) return Fail(DecodeError::eof(offset));
  const std::uint64_t end = offset + buf.size();
  // The prefix serves a request only if it covers the whole range. A range that crosses its end is
  // read entirely from the file, so the two sources are not mixed in one buffer.
  if (end <= prefix_.size()) {
    if (!buf.empty()) std::memcpy(buf.data(), prefix_.data() + offset, buf.size());
    return {};
  }
  // pread may return fewer bytes than asked, so the loop goes on from done until the buffer is
  // full. It takes an explicit position and leaves the descriptor's own file offset alone. EINTR
  // just repeats the call.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(DecodeError::read(io_kind_of_errno(errno)));
    }
    // Zero bytes here means the file ends before len_ promised. The error names the start of the
    // request, not the point where the data ran out.
    if (n == 0) return Fail(DecodeError::eof(offset));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Tells two kinds of shortage apart. With total_ = 1000 and 100 bytes held, reading 8 bytes at 996
// is an end-of-file error, while reading 8 bytes at 96 gives WouldBlock: the range belongs to the
// stream but is not in the buffer.
std::expected<void, DecodeError> MemorySource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  if (!fits(offset, buf.size(), total_)) return Fail(DecodeError::eof(offset));
  if (!fits(offset, buf.size(), bytes_.size())) return Fail(DecodeError::read(IoKind::WouldBlock));
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + offset, buf.size());
  return {};
}

// ---- fmt and COMM ----

namespace {

// Compared with bytes 26 to 39 of an extensible fmt payload. Only when they match are the two
// bytes before them, at 24, taken as the real format code.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

/// The fmt rules over the first 40 payload bytes (zero beyond the chunk).
std::expected<FormatInfo, DecodeError> parse_fmt(const std::uint8_t* p, std::uint64_t declared, Header& h,
                                                 Container c) {
  // declared is the size the chunk header states, not the count of bytes in p. Since p is
  // zero-filled to 40 bytes, the reads below stay in bounds, and this check stops the padding from
  // being taken for real fields.
  if (declared < 16) return Fail(DecodeError::bad_chunk(kFmt, "shorter than 16 bytes"));
  const std::uint16_t channels = le16(p + 2);
  if (channels < 1 || channels > kMaxChannels) return Fail(DecodeError::channels(channels));
  const std::uint32_t rate = le32(p + 4);
  if (rate < 1 || rate > 1'536'000) return Fail(DecodeError::bad_rate());
  std::uint32_t code = le16(p);
  const std::uint16_t container_bits = le16(p + 14);
  std::uint16_t bits = container_bits;
  // The extensible form moves the format code into the sub-format field and adds a count of valid
  // bits. A 24-bit container with 20 valid bits ends up as I24 with bits = 20: the container picks
  // the storage format, the valid count is only reported.
  if (code == 0xFFFE) {
    if (declared < 40) return Fail(DecodeError::bad_chunk(kFmt, "WAVE_FORMAT_EXTENSIBLE shorter than 40 bytes"));
    if (le16(p + 16) < 22) return Fail(DecodeError::bad_chunk(kFmt, "WAVE_FORMAT_EXTENSIBLE cbSize below 22"));
    const std::uint16_t valid = le16(p + 18);
    if (valid > container_bits) return Fail(DecodeError::bad_chunk(kFmt, "valid bits above the container's bits"));
    if (std::memcmp(p + 26, kGuidTail, sizeof kGuidTail) != 0)
      return Fail(DecodeError::unsupported(0xFFFE, container_bits));
    code = le16(p + 24);
    bits = valid;
  }
  SampleFormat f;
  if (code == 1) {
    switch (container_bits) {
      case 8: f = SampleFormat::U8; break;
      case 16: f = SampleFormat::I16; break;
      case 24: f = SampleFormat::I24; break;
      case 32: f = SampleFormat::I32; break;
      default: return Fail(DecodeError::unsupported(1, container_bits));
    }
  } else if (code == 3) {
    if (container_bits == 32) f = SampleFormat::F32;
    else if (container_bits == 64) f = SampleFormat::F64;
    else return Fail(DecodeError::unsupported(3, container_bits));
  } else {
    return Fail(DecodeError::unsupported(code, container_bits));
  }
  // A block size that disagrees with channels times sample size is flagged but accepted; the value
  // in the file is not stored.
  if (le16(p + 12) != channels * sample_bytes(f)) h.block_align_mismatch = true;
  return FormatInfo{double(rate), channels, bits, f, c, false};
}

/// The 80-bit extended rate; NaN for an all-ones exponent.
double extended_rate(const std::uint8_t* p) {
  const bool negative = (p[0] & 0x80) != 0;
  const int exponent = ((p[0] & 0x7F) << 8) | p[1];
  const std::uint64_t mantissa = be64(p + 2);
  if (exponent == 0x7FFF) return std::numeric_limits<double>::quiet_NaN();
  if (mantissa == 0) return 0.0;
  double v;
  if (exponent < 0x3C56) v = 0.0;
  else if (exponent > 0x4426) v = std::numeric_limits<double>::infinity();
  else v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return negative ? -v : v;
}

struct Comm {
  FormatInfo fmt;
  std::uint32_t frames = 0;
};

// Reads the literal big-endian, the same way parse_comm reads the compression tag, so the two
// numbers can be compared directly.
std::uint32_t fourcc(const char (&s)[5]) { return be32(reinterpret_cast<const std::uint8_t*>(s)); }

// p must hold 18 bytes, or 22 for AIFC, where the compression tag follows the rate. Plain AIFF has
// no tag and is treated as "NONE".
std::expected<Comm, DecodeError> parse_comm(const std::uint8_t* p, bool aifc) {
  const std::uint16_t raw_channels = be16(p);
  const auto channels = static_cast<std::int16_t>(raw_channels);
  // The count is signed in the file, so 0xFFFF is read as -1 and refused, but the error carries
  // the raw 65535.
  if (channels < 1 || channels > kMaxChannels) return Fail(DecodeError::channels(raw_channels));
  const std::uint32_t frames = be32(p + 2);
  const std::uint16_t size = be16(p + 6);
  const double rate = extended_rate(p + 8);
  // isfinite comes first because NaN would pass both range comparisons, each of which is false for
  // it.
  if (!std::isfinite(rate) || rate < 1.0 || rate > kMaxSampleRate) return Fail(DecodeError::bad_rate());
  const std::uint32_t tag = aifc ? be32(p + 18) : fourcc("NONE");
  bool big = true;
  std::optional<SampleFormat> f;
  if (tag == fourcc("NONE") || tag == fourcc("twos")) {
  } else if (tag == fourcc("sowt")) {
    big = false;
  } else if (tag == fourcc("fl32") || tag == fourcc("FL32")) {
    f = SampleFormat::F32;
  } else if (tag == fourcc("fl64") || tag == fourcc("FL64")) {
    f = SampleFormat::F64;
  } else {
    return Fail(DecodeError::unsupported(tag, size));
  }
  // Integer tags leave the format open, and the bit size is rounded up to the next whole byte: 12
  // bits are stored as I16, 20 bits as I24. Float tags have already fixed the format, so their bit
  // size is passed on without a check.
  if (!f) {
    const auto s = static_cast<std::int16_t>(size);
    if (s >= 1 && s <= 8) f = SampleFormat::I8;
    else if (s >= 9 && s <= 16) f = SampleFormat::I16;
    else if (s >= 17 && s <= 24) f = SampleFormat::I24;
    else if (s >= 25 && s <= 32) f = SampleFormat::I32;
    else return Fail(DecodeError::unsupported(tag, size));
  }
  return Comm{FormatInfo{rate, static_cast<ChannelCount>(channels), size, *f, aifc ? Container::Aifc : Container::Aiff, big},
              frames};
}

// ---- walks ----

std::expected<Header, DecodeError> parse_wav(Source& src, std::uint32_t riff_size, bool rf64) {
  const std::uint64_t len = src.length();
  Header h;
  std::uint64_t end = len;
  if (!rf64) {
    // The stated size leaves out the 8 bytes of magic and size field, so a 1000-byte file should
    // say 992. A mismatch is only flagged; the walk stops at the smaller of the two ends.
    const std::uint64_t declared = std::uint64_t{riff_size} + 8;
    h.size_mismatch = declared != len;
    end = std::min(len, declared);
  }
  // 12 bytes of file header plus one 8-byte chunk header is the least that can hold a chunk.
  if (end < 20) return Fail(DecodeError::missing_format());

  std::uint8_t hdr[8];
  std::uint64_t pos = 12;
  unsigned headers = 0;
  std::uint64_t ds64_data = 0;
  // In RF64 the 64-bit sizes live in ds64, which must come first because both the end of the walk
  // and the data size depend on it. Its header counts towards kMaxChunks like any other.
  if (rf64) {
    if (auto r = src.read_exact_at(pos, hdr); !r) return Fail(r.error());
    headers = 1;
    const std::uint32_t size = le32(hdr + 4);
    if (id_at(hdr) != kDs64) return Fail(DecodeError::bad_chunk(kDs64, "RF64 without ds64 as its first chunk"));
    if (size < 24) return Fail(DecodeError::bad_chunk(kDs64, "shorter than 24 bytes"));
    if (!fits(20, size, end)) return Fail(DecodeError::eof(20));
    std::uint8_t ds[24];
    if (auto r = src.read_exact_at(20, ds); !r) return Fail(r.error());
    // Saturates, so that a huge stated size still compares as larger than the file instead of
    // wrapping to a small one.
    const std::uint64_t declared = sat_add(u64le(ds, 0), 8);
    h.size_mismatch = declared != len;
    end = std::min(len, declared);
    ds64_data = u64le(ds, 8);
    pos = 20 + std::uint64_t{size} + (size & 1);
  }

  bool have_fmt = false, have_data = false;
  std::uint64_t kept = 0;
  // The loop condition leaves payload at or below end. A few stray bytes too short for a chunk
  // header end the walk quietly.
  while (fits(pos, 8, end)) {
    if (headers == kMaxChunks) return Fail(DecodeError::too_many_chunks());
    if (auto r = src.read_exact_at(pos, hdr); !r) return Fail(r.error());
    ++headers;
    const ChunkId id = id_at(hdr);
    const std::uint32_t size32 = le32(hdr + 4);
    std::uint64_t size = size32;
    const std::uint64_t payload = pos + 8;
    if (id == kFmt) {
      if (have_fmt) return Fail(DecodeError::duplicate(kFmt));
      // The whole chunk must lie in the file, not only the bytes read of it.
      if (!fits(payload, size, end)) return Fail(DecodeError::eof(payload));
      std::uint8_t buf[40] = {};
      const std::size_t n = std::min<std::uint64_t>(size, 40);
      if (auto r = src.read_exact_at(payload, std::span(buf, n)); !r) return Fail(r.error());
      auto f = parse_fmt(buf, size, h, rf64 ? Container::Rf64 : Container::Wav);
      if (!f) return Fail(f.error());
      h.fmt = *f;
      have_fmt = true;
    } else if (id == kData) {
      if (have_data) return Fail(DecodeError::duplicate(kData));
      // All ones in the 32-bit field refers to the 64-bit size from ds64. In plain RIFF the same
      // value is taken literally and then clipped to the room left.
      if (rf64 && size32 == 0xFFFFFFFFu) size = ds64_data;
      const std::uint64_t room = end > payload ? end - payload : 0;
      kept = std::min(size, room);
      // With a stated size of 1000 and 600 bytes left, kept is 600 and the Truncation records both
      // numbers.
      if (room < size) h.truncated = Truncation{size, kept};
      h.data_offset = payload;
      have_data = true;
    }
    // Stopping here means chunks after the second of the pair are not looked at, duplicates
    // included. The two may come in either order.
    if (have_fmt && have_data) break;
    auto next = add(payload, size);
    if (!next) break;
    // Chunks start on even offsets: a payload at 44 with size 5 puts the next header at 50.
    // Overflow means no further chunk can exist, so the walk ends and the checks below decide.
    next = add(*next, size & 1);
    if (!next) break;
    pos = *next;
  }
  if (!have_fmt) return Fail(DecodeError::missing_format());
  if (!have_data) return Fail(DecodeError::missing_data());
  return finish_frames(h, kept);
}

std::expected<Header, DecodeError> parse_aiff(Source& src, std::uint32_t form_size, bool aifc) {
  const std::uint64_t len = src.length();
  Header h;
  const std::uint64_t declared = std::uint64_t{form_size} + 8;
  h.size_mismatch = declared != len;
  const std::uint64_t end = std::min(len, declared);
  const std::uint64_t need = aifc ? 22 : 18;

  std::uint8_t hdr[8];
  std::uint64_t pos = 12;
  unsigned headers = 0;
  std::optional<Comm> comm;
  bool have_ssnd = false;
  std::uint64_t kept = 0;
  while (fits(pos, 8, end)) {
    if (headers == kMaxChunks) return Fail(DecodeError::too_many_chunks());
    if (auto r = src.read_exact_at(pos, hdr); !r) return Fail(r.error());
    ++headers;
    const ChunkId id = id_at(hdr);
    const std::uint64_t size = be32(hdr + 4);
    const std::uint64_t payload = pos + 8;
    if (id == kComm) {
      if (comm) return Fail(DecodeError::duplicate(kComm));
      if (size < need) return Fail(DecodeError::bad_chunk(kComm, "too short"));
      // The whole COMM chunk has to be present, whereas SSND needs just its first 8 bytes, because
      // missing sound can be reported as truncation.
      if (!fits(payload, size, end)) return Fail(DecodeError::eof(payload));
      std::uint8_t buf[22] = {};
      if (auto r = src.read_exact_at(payload, std::span(buf, need)); !r) return Fail(r.error());
      auto c = parse_comm(buf, aifc);
      if (!c) return Fail(c.error());
      comm = *c;
    } else if (id == kSsnd) {
      if (have_ssnd) return Fail(DecodeError::duplicate(kSsnd));
      if (size < 8) return Fail(DecodeError::bad_chunk(kSsnd, "shorter than 8 bytes"));
      if (!fits(payload, 8, end)) return Fail(DecodeError::eof(payload));
      std::uint8_t buf[8];
      if (auto r = src.read_exact_at(payload, buf); !r) return Fail(r.error());
      // The offset counts bytes to skip after the 8-byte SSND preamble. With size 1008 and offset
      // 8 the sound is 992 bytes and starts at payload + 16. The start is capped at end so that
      // room cannot go below zero.
      const std::uint64_t offset = be32(buf);
      if (offset > size - 8) return Fail(DecodeError::bad_chunk(kSsnd, "offset past the chunk"));
      const std::uint64_t sound = size - 8 - offset;
      const std::uint64_t start = std::min(payload + 8 + offset, end);
      const std::uint64_t room = end - start;
      kept = std::min(sound, room);
      if (room < sound) h.truncated = Truncation{sound, kept};
      h.data_offset = start;
      have_ssnd = true;
    }
    if (comm && have_ssnd) break;
    pos = payload + size + (size & 1);  // at most 2^32 + 2^33: no overflow
  }
  if (!comm) return Fail(DecodeError::missing_format());
  h.fmt = comm->fmt;
  if (!have_ssnd) {
    // A file whose COMM declares zero frames may leave out SSND. Only the format and the size flag
    // are then set in the result.
    if (comm->frames != 0) return Fail(DecodeError::missing_data());
    Header empty;
    empty.size_mismatch = h.size_mismatch;
    empty.fmt = comm->fmt;
    return empty;
  }
  const std::uint64_t fb = h.fmt.frame_bytes();
  const std::uint64_t whole = kept / fb;
  // COMM's frame count is the reference here. With 4-byte frames, 100 declared and 250 bytes kept,
  // frames is 62, the Truncation becomes {400, 248} and partial_frame is true. If there is more
  // sound than declared, the surplus is ignored.
  if (whole < comm->frames) {
    h.frames = whole;
    std::uint64_t declared_bytes;
    if (__builtin_mul_overflow(std::uint64_t{comm->frames}, fb, &declared_bytes)) declared_bytes = kU64Max;
    h.truncated = Truncation{declared_bytes, whole * fb};
    h.partial_frame = kept % fb != 0;
  } else {
    h.frames = comm->frames;
    h.partial_frame = false;
  }
  std::uint64_t bytes;
  if (__builtin_mul_overflow(h.frames, fb, &bytes)) return Fail(DecodeError::overflow());
  h.data_bytes = bytes;
  return h;
}

}  // namespace

std::expected<Header, DecodeError> parse_header(Source& src) {
  std::uint8_t head[12];
  if (auto r = src.read_exact_at(0, head); !r) {
    // A file shorter than 12 bytes is simply not audio. Other read errors pass through, so
    // WouldBlock from a partly filled MemorySource stays recognisable to the caller.
    if (r.error().code == DecodeError::Code::UnexpectedEof) return Fail(DecodeError::not_audio());
    return Fail(r.error());
  }
  const ChunkId magic = id_at(head), type = id_at(head + 8);
  if (magic == id_of("RIFF") && type == id_of("WAVE")) return parse_wav(src, le32(head + 4), false);
  if (magic == id_of("FORM") && (type == id_of("AIFF") || type == id_of("AIFC")))
    return parse_aiff(src, be32(head + 4), type == id_of("AIFC"));
  // The size argument is 0 because parse_wav does not use it for RF64; the length comes from ds64.
  if ((magic == id_of("RF64") || magic == id_of("BW64")) && type == id_of("WAVE")) return parse_wav(src, 0, true);
  return Fail(DecodeError::not_audio());
}

}  // namespace qor_audio::decode
