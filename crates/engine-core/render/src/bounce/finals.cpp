// The finals of a render: the raw float pass read back once, normalised,
// limited, trimmed and encoded behind the 104-byte WAV header.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "qor_engine_core/render/bounce.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/files.hpp"

namespace qor_engine_core::bounce {

namespace {

// Turns the raw stereo float pass into the output file and its measured levels. finals derives
// gain, trim and limit from the statistics gathered during the pass, then reads the floats in
// chunks and applies the three to each sample in that order. wav_header and encode append
// little-endian bytes to one buffer, which goes to disk after each chunk. Cancel and deadline are
// looked at between chunks, and an I/O failure ends the work with a stop code.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Bytes per stereo frame: 24 bits take 3 bytes times 2 channels = 6. A depth not listed gets the
// 32-bit value.
std::uint32_t align_of(std::int32_t bits) {
  switch (bits) {
    case 8: return 2;
    case 16: return 4;
    case 24: return 6;
    default: return 8;
  }
}

std::string errno_text() { return std::strerror(errno); }

// A short write advances the pointer and goes round again; an interrupted call is retried, and any
// other error or a zero count gives up.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

/// Reads exactly n bytes; false on a short read or an error.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The default of -1 means nothing is open, which is how the output's closer stays when no file is
// written.
struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Zero, a negative value or NaN gives the floor of -100 dB, and quieter results are raised to it;
// 0.5 gives about -6.02.
float to_db(double x) { return x > 0 ? std::max(-100.0f, static_cast<float>(20.0 * std::log10(x))) : -100.0f; }

// The reason goes to the console alone; the caller gets just the File stop.
std::unexpected<PassStop> file_failed(const std::string& why) {
  qor_ffi::console::err("qor-core: render: the final file failed: {}", why);
  return std::unexpected(PassStop::File);
}

}  // namespace

std::vector<std::uint8_t> wav_header(std::int32_t bits, std::uint64_t frames, double rate) {
  const std::uint32_t a = align_of(bits);
  const auto data = static_cast<std::uint32_t>(frames * a);
  std::vector<std::uint8_t> h;
  h.reserve(104);
  put_tag(h, "RIFF");
  // The RIFF size leaves out its own 8 bytes of tag and length: 104 - 8 = 96, plus the samples.
  put_u32(h, data + 96);
  put_tag(h, "WAVE");
  put_tag(h, "JUNK");
  put_u32(h, 52);
  h.insert(h.end(), 52, 0);
  put_tag(h, "fmt ");
  put_u32(h, 16);
  // Format 3 is IEEE float, 1 is integer PCM.
  put_u16(h, bits == 32 ? 3 : 1);
  put_u16(h, 2);
  // The header holds whole hertz: a fractional render rate is written rounded.
  const auto whole = static_cast<std::uint32_t>(std::lround(rate));
  put_u32(h, whole);
  put_u32(h, whole * a);
  put_u16(h, static_cast<std::uint16_t>(a));
  put_u16(h, static_cast<std::uint16_t>(bits));
  put_tag(h, "data");
  put_u32(h, data);
  return h;
}

// Appends one sample. An input of 0.5 scales to k = 1073741824, which gives 4194304 in 24 bits,
// 16384 in 16 bits and 192 in 8 bits, where silence is 128.
void encode(std::vector<std::uint8_t>& out, std::int32_t bits, float x) {
  if (bits == 32) {
    std::uint32_t u;
    std::memcpy(&u, &x, 4);
    put_u32(out, u);
    return;
  }
  // NaN fails both comparisons and encodes as k = 0.
  const double scaled = static_cast<double>(x) * 2147483647.0;
  const auto k = std::isnan(scaled) ? 0 : static_cast<std::int32_t>(static_cast<std::int64_t>(std::nearbyint(scaled)));
  if (bits == 24) {
    // Full scale is tested on x because k has already wrapped for values beyond it, which a limit
    // above 0 dB lets through.
    const std::int32_t v = x <= -1.0f ? -8388608 : x >= 1.0f ? 8388607 : (k >> 8);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  } else if (bits == 16) {
    const std::int32_t v = x <= -1.0f ? -32768 : x >= 1.0f ? 32767 : (k >> 16);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  } else {
    out.push_back(x <= -1.0f ? 0 : x >= 1.0f ? 255 : static_cast<std::uint8_t>((k >> 24) ^ 0x80));
  }
}

// Removes what stands at the path, then insists on creating the file, so an existing file or a
// symbolic link is not opened. A missing file is the normal case.
std::expected<int, std::string> create_fresh(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text());
  return fd;
}

std::expected<Outcome, PassStop> finals(double rate, const RenderOptions& o, const PassStats& st,
                                        const std::filesystem::path& floats, const std::filesystem::path& output,
                                        const std::atomic<bool>& cancel, Instant deadline) {
  float g = 1.0f;
  bool gained = false;
  if (o.normalise_by_rms) {
    // The mean of the per-block levels, plus a small offset that keeps silence from dividing by
    // zero. A target of -20 dB and a mean of 0.05 give a gain just under 2; silence would ask for
    // about 1638 and is held at 100.
    const float mean = (st.rms_count == 0 ? 0.0f : static_cast<float>(st.rms_sum / static_cast<double>(st.rms_count))) +
                       6.1035156e-05f;
    const double target = std::pow(10.0, static_cast<double>(o.normalise_to_level_db) * 0.05);
    g = std::clamp(static_cast<float>(target / mean), 0.0f, 100.0f);
    gained = true;
  }
  const float p1 = gained ? g * st.peak : st.peak;
  // With the limiter off the ceiling is 40 dB, a linear limit of 100.
  const double c = o.peak_limit_enabled ? static_cast<double>(o.peak_limit_ceiling_db) : 40.0;
  const float lim = c > -100 ? static_cast<float>(std::pow(10.0, c * 0.05)) : 0.0f;
  std::optional<float> trim;
  float applied_trim_db = 0;
  if (o.trim_to_ceiling) {
    const double cd = o.peak_limit_ceiling_db;
    const float ceil = cd > -100 ? static_cast<float>(std::pow(10.0, cd * 0.05)) : 0.0f;
    // A gained peak of 2 under a ceiling of 0 dB gives a trim of 0.5, reported as about -6.02 dB.
    // A peak at or below the ceiling leaves trim empty.
    if (p1 > 0 && p1 > ceil) {
      trim = ceil / p1;
      applied_trim_db = *trim <= 0 ? -100.0f : std::max(-100.0f, static_cast<float>(20.0 * std::log10(*trim)));
    }
  }

  Closer in{::open(floats.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return file_failed(errno_text());
  // Any other depth still runs the whole loop for its measurements but creates no file, and ends
  // as an unsuccessful outcome.
  const bool writes = o.bit_depth == 8 || o.bit_depth == 16 || o.bit_depth == 24 || o.bit_depth == 32;
  Closer out;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(128 * 1024);
  if (writes) {
    auto fd = create_fresh(output);
    if (!fd) return file_failed(fd.error());
    out.fd = *fd;
    // The header waits in the buffer and leaves with the first chunk.
    bytes = wav_header(o.bit_depth, st.frames & 0xFFFFFFFFu, rate);
  }
  constexpr std::uint64_t kChunk = 16384;
  std::vector<float> chunk(kChunk * 2);
  std::int64_t clipped = 0;
  double squares = 0;
  std::uint64_t count = 0;
  for (std::uint64_t done = 0; done < st.frames;) {
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(PassStop::Cancelled);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(PassStop::Deadline);
    const std::uint64_t n = std::min(kChunk, st.frames - done);
    // A frame is two 4-byte floats, hence n * 8.
    if (!read_all(in.fd, reinterpret_cast<std::uint8_t*>(chunk.data()), n * 8))
      return file_failed("a short read of the float pass");
    for (std::uint64_t i = 0; i < 2 * n; ++i) {
      float y = gained ? g * chunk[i] : chunk[i];
      if (trim) y = *trim * y;
      // Counted after gain and trim but before limiting; the count stops at the largest value its
      // 32-bit result field holds.
      if (std::fabs(y) > lim && clipped < 2147483647) ++clipped;
      const float z = y > lim ? lim : y < -lim ? -lim : y;
      if (writes) encode(bytes, o.bit_depth, z);
      squares += static_cast<double>(z) * static_cast<double>(z);
      ++count;
    }
    if (writes) {
      if (!write_all(out.fd, bytes.data(), bytes.size())) return file_failed(errno_text());
      bytes.clear();
    }
    done += n;
  }
  if (writes) {
    // The buffer still holds something here when there were no frames: the header alone is then
    // written.
    if (!bytes.empty() && !write_all(out.fd, bytes.data(), bytes.size())) return file_failed(errno_text());
    if (!qor_ffi::os::fsync(out.fd)) return file_failed("fsync failed");
  }

  Outcome r;
  // With a trim this is the peak before trimming, and applied_trim_db carries the difference.
  r.peak_db = to_db(trim ? p1 : std::min(p1, lim));
  r.applied_trim_db = applied_trim_db;
  const double rms = count == 0 ? 0 : std::sqrt(squares / static_cast<double>(count));
  // A level at or below 2^-150 would round to zero as a float, so it is reported as the floor.
  r.rms_db = (count == 0 || squares == 0 || rms <= std::ldexp(1.0, -150)) ? -100.0f : to_db(static_cast<float>(rms));
  r.clipped_samples_before = static_cast<std::int32_t>(clipped);
  r.peak_limit_applied = c < 40;
  r.silent = st.peak == 0.0f;
  if (!writes) {
    r.error_message = "Render failed - output file not created";
    return r;
  }
  r.success = true;
  return r;
}

}  // namespace qor_engine_core::bounce
