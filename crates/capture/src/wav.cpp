/*
 * Streams float audio into a WAV file and keeps its header truthful while the file grows. A new
 * file starts with zero sizes, append encodes whole frames behind the header, and checkpoint makes
 * audio durable before the sizes that describe it. written_ counts audio bytes written and
 * durable_ those a barrier has covered; the header sizes never claim more than durable_.
 * finalize_with pads, trims and syncs the temporary file, then hard-links it to its final name and
 * unlinks the old one.
 */
#include "qor_capture/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "le.hpp"
#include "qor_capture/sync.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::wav {

namespace {

using le::put16;
using le::put32;
using le::put64;

constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The ds64 body: RIFF size, data size, sample count, table length.
std::array<std::uint8_t, kJunkBody> ds64_body(std::uint64_t riff, std::uint64_t data, std::uint64_t frames) {
  std::array<std::uint8_t, kJunkBody> b{};
  put64(b.data(), riff);
  put64(b.data() + 8, data);
  put64(b.data() + 16, frames);
  return b;
}

// Wrapping 128-bit arithmetic absorbs a smaller nanosecond part: 1.9 s to 2.1 s gives
// 1,000,000,000 + 100,000,000 - 900,000,000 = 200,000,000. A negative span wraps to a huge value
// and comes back as the 64-bit maximum.
std::uint64_t elapsed_ns(const timespec& a, const timespec& b) {
  const auto s = static_cast<unsigned __int128>(b.tv_sec - a.tv_sec) * 1000000000u;
  const auto total = s + static_cast<unsigned __int128>(b.tv_nsec) - static_cast<unsigned __int128>(a.tv_nsec);
  return total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(total);
}

// What is at a path: nothing, or a file's device and inode.
struct Identity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The identity of what is at the path, not following a final link; absent
// when nothing is there; the error otherwise.
IoResult<Identity> identity_of(const Path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Identity{};
    return std::unexpected(IoError::last());
  }
  return Identity{true, st.st_dev, st.st_ino};
}

// Both must be present, since two absent identities hold equal zeros and would otherwise match.
bool same_file(const Identity& a, const Identity& b) {
  return a.present && b.present && a.dev == b.dev && a.ino == b.ino;
}

IoResult<Identity> identity_required(const Path& p) {
  auto id = identity_of(p);
  if (!id) return std::unexpected(id.error());
  if (!id->present) return std::unexpected(IoError::os(ENOENT));
  return *id;
}

// Links `tmp` at `at`: true when a new link was made or the name already is
// the same file; false when the name is another file (EEXIST).
IoResult<bool> link_or_same(const Path& tmp, const Identity& tid, const Path& at) {
  if (::link(tmp.c_str(), at.c_str()) == 0) return true;
  const int e = errno;
  if (e != EEXIST) return std::unexpected(IoError::os(e));
  // The name may come from an earlier attempt that already linked this file, so a retry counts as
  // success. If the lookup fails, the name is treated as taken.
  auto there = identity_of(at);
  if (there && same_file(*there, tid)) return true;
  return false;
}

}  // namespace

SampleFormat from_bit_depth(std::uint32_t bits) {
  if (bits < 21) return SampleFormat::Pcm16;
  if (bits <= 28) return SampleFormat::Pcm24;
  return SampleFormat::Float32;
}

// The RIFF and data sizes stay zero until write_sizes fills them. The JUNK chunk reserves room
// that can become ds64 in place, without moving the audio.
std::vector<std::uint8_t> header(const WavFormat& f) {
  const std::uint32_t hl = f.header_len();
  std::vector<std::uint8_t> h(hl, 0);
  std::uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "JUNK", 4);
  put32(p + 16, kJunkBody);
  std::memcpy(p + 48, "fmt ", 4);
  const bool ext = hl == 104;
  put32(p + 52, ext ? 40 : 16);
  put16(p + 56, ext ? 0xFFFE : format_code(f.sample));
  put16(p + 58, f.channels);
  put32(p + 60, f.rate);
  put32(p + 64, f.rate * f.block_align());
  put16(p + 68, static_cast<std::uint16_t>(f.block_align()));
  put16(p + 70, static_cast<std::uint16_t>(bits_per_sample(f.sample)));
  if (ext) {
    put16(p + 72, 22);
    put16(p + 74, static_cast<std::uint16_t>(bits_per_sample(f.sample)));
    put32(p + 76, (1u << f.channels) - 1);
    put16(p + 80, format_code(f.sample));
    std::memcpy(p + 82, kGuidTail, sizeof kGuidTail);
  }
  std::memcpy(p + hl - 8, "data", 4);
  return h;
}

void encode(SampleFormat f, std::span<const float> samples, std::vector<std::uint8_t>& out) {
  const std::uint32_t bps = bytes_per_sample(f);
  out.resize(samples.size() * bps);
  std::uint8_t* p = out.data();
  auto scaled = [](float s, double scale, double lo, double hi) -> std::int32_t {
    const double v = static_cast<double>(s);
    if (std::isnan(v)) return 0;
    // Clamping comes before the cast, because converting an out-of-range double to an integer is
    // undefined. For 16 bits, 1.0 scales to 32768 and is cut to 32767, while -1.0 fits exactly as
    // -32768.
    return static_cast<std::int32_t>(std::clamp(std::nearbyint(v * scale), lo, hi));
  };
  switch (f) {
    case SampleFormat::Pcm16:
      for (float s : samples) {
        put16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled(s, 32768.0, -32768.0, 32767.0))));
        p += 2;
      }
      break;
    case SampleFormat::Pcm24:
      for (float s : samples) {
        const auto v = static_cast<std::uint32_t>(scaled(s, 8388608.0, -8388608.0, 8388607.0));
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p += 3;
      }
      break;
    case SampleFormat::Float32: std::memcpy(p, samples.data(), samples.size() * 4); break;
  }
}

IoResult<WavWriter> WavWriter::create_logged(const Path& path, const WavFormat& format) {
  if (!format.valid()) return std::unexpected(IoError::os(EINVAL));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  WavWriter w(qor_ffi::Fd(fd), path, format);
  const auto h = header(format);
  if (auto r = w.pw(0, h); !r) return std::unexpected(r.error());
  return w;
}

// Repeats after short writes and EINTR until all bytes are out. An error here does not set
// failed_, and write_data advances written_ only on success, so a later append writes over the
// same offset.
IoResult<void> WavWriter::pw(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(n);
  }
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  sync::note_write_ns(elapsed_ns(t0, t1));
  return {};
}

IoResult<void> WavWriter::pw32(std::uint64_t offset, std::uint32_t v) {
  std::uint8_t b[4];
  put32(b, v);
  return pw(offset, b);
}

// Makes a sync error permanent: write_data, barrier and full_fsync then return the same code. A
// later sync could succeed although the kernel has dropped the pages that failed, and durable_
// would advance wrongly.
IoResult<void> WavWriter::fail_with(int code) {
  failed_ = code;
  return std::unexpected(IoError::os(code));
}

IoResult<void> WavWriter::append(std::span<const float> samples) {
  // Drops a trailing partial frame, which keeps written_ a multiple of the block size: 7 samples
  // in 2 channels encode 6.
  const std::size_t whole = samples.size() / format_.channels * format_.channels;
  encode(format_.sample, samples.first(whole), buf_);
  return write_data(buf_.size());
}

IoResult<void> WavWriter::write_data(std::size_t n) {
  if (failed_) return std::unexpected(IoError::os(*failed_));
  while (prealloc_step_ != 0 && written_ + n > prealloc_end_) {
    auto r = qor_ffi::os::preallocate(fd_.get(), prealloc_step_);
    if (r) {
      prealloc_end_ += prealloc_step_;
      continue;
    }
    // A file system that cannot reserve space still records; others fail this write.
    if (r.error().kind == qor_ffi::os::ErrorKind::Os && sync::unsupported(r.error().code)) {
      prealloc_step_ = 0;
      break;
    }
    return std::unexpected(IoError::from(r.error()));
  }
  if (auto r = pw(format_.header_len() + written_, std::span(buf_.data(), n)); !r) return r;
  written_ += n;
  return {};
}

// The extra bytes are padding, counted in the RIFF size but not in the data size. With an 80-byte
// header, 999 durable bytes and 1 pad byte, the RIFF size is 80 + 999 + 1 - 8 = 1072.
IoResult<void> WavWriter::write_sizes(ByteCount data, ByteCount extra) {
  const std::uint64_t d = std::min(data, durable_);
  const std::uint64_t riff = format_.header_len() + d + extra - 8;
  const auto body = ds64_body(riff, d, d / format_.block_align());
  // Written on every call, even while the chunk is still tagged JUNK. After promotion only this
  // body needs updating, since the 32-bit fields hold 0xFFFFFFFF.
  if (auto r = pw(20, body); !r) return r;
  if (promoted_) return {};
  if (riff < kPromoteAt) {
    if (auto r = pw32(4, static_cast<std::uint32_t>(riff)); !r) return r;
    return pw32(format_.data_size_at(), static_cast<std::uint32_t>(d));
  }
  // The 64-bit sizes reach the disk before any reader can see "RF64".
  if (auto r = barrier(); !r) return r;
  static constexpr std::uint8_t kDs64[4] = {'d', 's', '6', '4'};
  static constexpr std::uint8_t kRf64[4] = {'R', 'F', '6', '4'};
  if (auto r = pw(12, kDs64); !r) return r;
  if (auto r = pw(0, kRf64); !r) return r;
  if (auto r = pw32(4, 0xFFFFFFFF); !r) return r;
  if (auto r = pw32(format_.data_size_at(), 0xFFFFFFFF); !r) return r;
  // Set after all four writes, so a promotion that fails partway is repeated in full by the next
  // call that reaches the limit.
  promoted_ = true;
  return {};
}

IoResult<void> WavWriter::barrier() {
  if (failed_) return std::unexpected(IoError::os(*failed_));
  if (auto r = sync::barrier(fd_.get()); !r) return fail_with(r.error());
  durable_ = written_;
  return {};
}

IoResult<void> WavWriter::full_fsync() {
  if (failed_) return std::unexpected(IoError::os(*failed_));
  auto r = sync::full(fd_.get());
  if (r) {
    durable_ = written_;
    return {};
  }
  if (sync::unsupported(r.error())) return barrier();
  return fail_with(r.error());
}

// The first barrier raises durable_ to written_, so the sizes may cover all audio so far; the
// second makes those sizes durable. With sizes first, a crash could leave a header counting audio
// the disk never received.
IoResult<void> WavWriter::checkpoint() {
  if (auto r = barrier(); !r) return r;
  if (auto r = write_sizes(durable_, 0); !r) return r;
  return barrier();
}

IoResult<void> WavWriter::set_len(ByteCount length) {
  for (;;) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Syncs the smaller sizes before cutting the file, so an interruption leaves extra bytes rather
// than a size reaching past the end. With 1000 frames of 4 bytes, asking for 600 keeps 2400 bytes
// and asking for 2000 keeps all 4000.
IoResult<void> WavWriter::truncate_frames(FrameCount frames) {
  if (auto r = barrier(); !r) return r;
  const std::uint64_t keep = static_cast<std::uint64_t>(format_.block_align()) * std::min(this->frames(), frames);
  written_ = keep;
  durable_ = std::min(durable_, keep);
  if (auto r = write_sizes(keep, 0); !r) return r;
  if (auto r = barrier(); !r) return r;
  return set_len(format_.header_len() + keep);
}

// Can be called again after a failure: linked_ remembers the name already taken, so a retry does
// not claim a second one. After success the stored path is returned at once.
IoResult<Path> WavWriter::finalize_with(const Path& final_path, bool exact) {
  if (finalized_) return *finalized_;
  if (auto r = checkpoint(); !r) return std::unexpected(r.error());
  const std::uint64_t v = written_;
  const std::uint64_t end = format_.header_len() + v;
  // RIFF chunks are padded to even lengths, so odd audio, such as 333 mono 24-bit frames (999
  // bytes), gets one zero byte.
  if (v % 2 == 1) {
    static constexpr std::uint8_t kPad[1] = {0};
    if (auto r = pw(end, kPad); !r) return std::unexpected(r.error());
    if (auto r = write_sizes(v, 1); !r) return std::unexpected(r.error());
  }
  if (auto r = set_len(end + v % 2); !r) return std::unexpected(r.error());
  // The contents are synced before the final name exists, so that name does not appear on a
  // half-written file.
  if (auto r = full_fsync(); !r) return std::unexpected(r.error());
  if (!linked_) {
    auto l = exact ? link_exact(path_, final_path) : link_no_clobber(path_, final_path);
    if (!l) return std::unexpected(l.error());
    linked_ = *l;
  }
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  if (auto r = sync::dir_of(*linked_); !r) return std::unexpected(r.error());
  finalized_ = linked_;
  return *finalized_;
}

// With n = 2, take.wav becomes take-2.wav and take becomes take-2.
Path suffixed(const Path& path, unsigned n) {
  const Path name = path.filename();
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  const std::string next =
      ext.empty() ? fmt::format("{}-{}", stem, n) : fmt::format("{}-{}.{}", stem, n, ext.substr(1));
  return path.parent_path() / next;
}

Path parent_dir(const Path& path) {
  Path p = path.parent_path();
  return p.empty() ? Path(".") : p;
}

// Tries first, then want, then want with -2 to -999. It reserves nothing; the later link decides
// who gets the name.
IoResult<Path> free_name(const Path& first, const Path& want, const Path& temporary) {
  auto tid = identity_of(temporary);
  const Identity tmp_id = tid ? *tid : Identity{};
  // A name is free if nothing is there or it is the temporary file itself. It is also refused
  // while its sibling is another file: a foreign take.wav.tmp blocks take.wav.
  auto judge = [&](const Path& p) -> IoResult<bool> {
    Path sibling = p;
    sibling.replace_extension("wav.tmp");
    if (auto s = identity_of(sibling); s && s->present && !same_file(*s, tmp_id)) return false;
    auto here = identity_of(p);
    if (!here) return std::unexpected(here.error());
    return !here->present || same_file(*here, tmp_id);
  };
  for (const Path* cand : {&first, &want}) {
    auto ok = judge(*cand);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return *cand;
  }
  for (unsigned n = 2; n <= 999; ++n) {
    const Path cand = suffixed(want, n);
    auto ok = judge(cand);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return cand;
  }
  return std::unexpected(IoError::os(EEXIST));
}

IoResult<Path> link_exact(const Path& temporary, const Path& final_path) {
  auto tid = identity_required(temporary);
  if (!tid) return std::unexpected(tid.error());
  auto r = link_or_same(temporary, *tid, final_path);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(IoError::os(EEXIST));
  return final_path;
}

// Lets link test and claim each name in one step, so no other process can slip in between. The
// first try is final_path unchanged.
IoResult<Path> link_no_clobber(const Path& temporary, const Path& final_path) {
  auto tid = identity_required(temporary);
  if (!tid) return std::unexpected(tid.error());
  for (unsigned i = 1; i <= 999; ++i) {
    const Path at = i == 1 ? final_path : suffixed(final_path, i);
    auto r = link_or_same(temporary, *tid, at);
    if (!r) return std::unexpected(r.error());
    if (*r) return at;
  }
  return std::unexpected(IoError::os(EEXIST));
}

}  // namespace qor_capture::wav
