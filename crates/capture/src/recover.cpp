#include "qor_capture/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

#include "le.hpp"
#include "qor_capture/sync.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::recover {

namespace {

using le::put32;
using le::put64;

using K = RecoverError::Kind;

std::unexpected<RecoverError> fail(K k, std::string what = {}) {
  return std::unexpected(RecoverError{k, std::move(what)});
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
}
bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

std::uint32_t header_len(std::uint16_t channels) { return channels <= 2 ? 80 : 104; }
std::uint64_t frame_bytes(const Spec& s) {
  return static_cast<std::uint64_t>(s.channels) * wav::bytes_per_sample(s.sample);
}

IoResult<void> pwrite_all(int fd, std::uint64_t off, std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> pwrite32(int fd, std::uint64_t off, std::uint32_t v) {
  std::uint8_t b[4];
  put32(b, v);
  return pwrite_all(fd, off, b);
}

// One read of up to 128 bytes from the start.
IoResult<std::vector<std::uint8_t>> read_head(int fd) {
  std::vector<std::uint8_t> b(128);
  for (;;) {
    const auto n = ::pread(fd, b.data(), b.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
}

std::optional<dev_t> device_of(const Path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The first backup name nothing is at: "{tmp}.orig", then "{tmp}.orig-2", ...
Path backup_name(const Path& tmp) {
  struct stat st{};
  Path p = tmp.string() + ".orig";
  for (unsigned n = 2; ::lstat(p.c_str(), &st) == 0; ++n) p = fmt::format("{}.orig-{}", tmp.string(), n);
  return p;
}

bool trust(const std::optional<journal::Sidecar>& sc, std::string_view boot_session, const Path& tmp) {
  return sc && !boot_session.empty() && sc->boot_session == boot_session && sc->volume == "boot" &&
         on_boot_volume(wav::parent_dir(tmp));
}

// Rewrites sizes for `frames` frames: the 64-bit body, a barrier, then the
// 32-bit fields (or RF64 ids), a full flush; then the pad byte and length.
IoResult<void> rewrite(int fd, const Plan& p, std::uint64_t file_len, bool cut) {
  const std::uint64_t hl = header_len(p.spec.channels);
  const std::uint64_t s = frame_bytes(p.spec) * p.frames;
  const std::uint64_t r = hl + s + (s % 2);
  std::array<std::uint8_t, wav::kJunkBody> body{};
  put64(body.data(), r - 8);
  put64(body.data() + 8, s);
  put64(body.data() + 16, p.frames);
  if (auto w = pwrite_all(fd, 20, body); !w) return w;
  if (auto b = barrier(fd); !b) return b;
  if (p.rf64) {
    static constexpr std::uint8_t kDs64[4] = {'d', 's', '6', '4'};
    static constexpr std::uint8_t kRf64[4] = {'R', 'F', '6', '4'};
    if (auto w = pwrite_all(fd, 12, kDs64); !w) return w;
    if (auto w = pwrite_all(fd, 0, kRf64); !w) return w;
    if (auto w = pwrite32(fd, 4, 0xFFFFFFFF); !w) return w;
    if (auto w = pwrite32(fd, hl - 4, 0xFFFFFFFF); !w) return w;
  } else {
    if (auto w = pwrite32(fd, 4, static_cast<std::uint32_t>(r - 8)); !w) return w;
    if (auto w = pwrite32(fd, hl - 4, static_cast<std::uint32_t>(s)); !w) return w;
  }
  if (auto f = full_sync(fd); !f) return f;
  static constexpr std::uint8_t kPad[1] = {0};
  if (cut) {
    if (s % 2 == 1) {
      if (auto w = pwrite_all(fd, hl + s, kPad); !w) return w;
    }
    if (::ftruncate(fd, static_cast<off_t>(r)) != 0) return std::unexpected(IoError::last());
    return full_sync(fd);
  }
  if (s % 2 == 1 && file_len <= hl + s) {
    if (auto w = pwrite_all(fd, hl + s, kPad); !w) return w;
    return full_sync(fd);
  }
  return {};
}

}  // namespace

std::string RecoverError::message() const {
  switch (kind) {
    case K::Short: return "the file is shorter than its header";
    case K::NotHeader: return fmt::format("not a take header: {}", what);
    case K::Unsupported: return fmt::format("unsupported format: {}", what);
    case K::Disagree: return fmt::format("sidecar and header disagree on {}", what);
    case K::Unusable: return "neither the header nor the sidecar is usable";
    case K::Io: return what;
  }
  return what;
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

RecoverResult<Spec> spec_of(std::span<const std::uint8_t> h, std::uint32_t fmt_size) {
  const std::uint16_t tag = u16_at(h, 56);
  bool is_float = false;
  if (tag == 1 && fmt_size == 16) {
    is_float = false;
  } else if (tag == 3 && fmt_size == 16) {
    is_float = true;
  } else if (tag == 0xFFFE && fmt_size == 40) {
    is_float = u16_at(h, 80) == 3;
  } else {
    return fail(K::Unsupported, "format tag");
  }
  const std::uint16_t bits = u16_at(h, 70);
  Spec s;
  if (is_float) {
    if (bits != 32) return fail(K::Unsupported, "bits");
    s.sample = wav::SampleFormat::Float32;
  } else if (bits == 16) {
    s.sample = wav::SampleFormat::Pcm16;
  } else if (bits == 24) {
    s.sample = wav::SampleFormat::Pcm24;
  } else {
    return fail(K::Unsupported, "bits");
  }
  const auto rate = static_cast<std::int32_t>(u32_at(h, 60));
  const std::uint16_t channels = u16_at(h, 58);
  if (rate <= 0 || rate > static_cast<std::int32_t>(wav::kMaxRate) || channels == 0 || channels > wav::kMaxChannels) {
    return fail(K::Unsupported, "channels or rate");
  }
  if ((fmt_size == 40) != (channels > 2)) return fail(K::NotHeader, "EXTENSIBLE iff more than 2 channels");
  s.rate = static_cast<std::uint32_t>(rate);
  s.channels = channels;
  return s;
}

RecoverResult<ParsedHeader> parse_take_header(std::span<const std::uint8_t> h) {
  if (h.size() < 80) return fail(K::Short);
  ParsedHeader out;
  if (tag_is(h, 0, "RF64")) {
    out.size64 = true;
  } else if (!tag_is(h, 0, "RIFF")) {
    return fail(K::NotHeader, "RIFF");
  }
  if (!tag_is(h, 8, "WAVE")) return fail(K::NotHeader, "WAVE");
  if (tag_is(h, 12, "ds64")) {
    out.size64 = true;
  } else if (!tag_is(h, 12, "JUNK")) {
    return fail(K::NotHeader, "JUNK/ds64");
  }
  if (u32_at(h, 16) != wav::kJunkBody) return fail(K::NotHeader, "JUNK/ds64 length");
  if (!tag_is(h, 48, "fmt ")) return fail(K::NotHeader, "fmt");
  const std::uint32_t fmt_size = u32_at(h, 52);
  if (fmt_size != 16 && fmt_size != 40) return fail(K::NotHeader, "fmt length");
  if (h.size() < fmt_size + 64) return fail(K::Short);
  if (!tag_is(h, 56 + fmt_size, "data")) return fail(K::NotHeader, "data");
  auto spec = spec_of(h, fmt_size);
  if (!spec) return std::unexpected(spec.error());
  out.spec = *spec;
  std::uint64_t data = u32_at(h, 60 + fmt_size);
  if (out.size64 || data == 0xFFFFFFFF) {
    data = u64_at(h, 28);
    out.size64 = true;
  }
  out.frames = data / frame_bytes(out.spec);
  return out;
}

RecoverResult<Plan> plan(std::span<const std::uint8_t> header, std::uint64_t file_len,
                         const std::optional<journal::Sidecar>& sidecar, bool trusted) {
  Plan p;
  p.trusted = trusted;
  std::uint64_t header_frames = 0;
  bool size64 = false;
  auto parsed = parse_take_header(header);
  if (!parsed) {
    const bool usable = sidecar && (sidecar->bit_depth == 16 || sidecar->bit_depth == 24 || sidecar->bit_depth == 32) &&
                        sidecar->rate < (1ull << 32) && sidecar->channels >= 1 && sidecar->channels <= 65535;
    if (!usable) return fail(K::Unusable);
    p.spec = Spec{static_cast<std::uint32_t>(sidecar->rate), static_cast<std::uint16_t>(sidecar->channels),
                  static_cast<wav::SampleFormat>((sidecar->bit_depth - 16) / 8)};
    p.from_sidecar = true;
  } else {
    p.spec = parsed->spec;
    header_frames = parsed->frames;
    size64 = parsed->size64;
    if (sidecar) {
      if (sidecar->rate != p.spec.rate) return fail(K::Disagree, "rate");
      if (sidecar->channels != p.spec.channels) return fail(K::Disagree, "channels");
      if (sidecar->bit_depth != wav::bits_per_sample(p.spec.sample)) return fail(K::Disagree, "bitDepth");
    }
  }
  const std::uint64_t hl = header_len(p.spec.channels);
  const std::uint64_t fb = frame_bytes(p.spec);
  const std::uint64_t by_size = file_len < hl ? 0 : (file_len - hl) / fb;
  p.frames = trusted ? by_size : std::min(by_size, header_frames);
  p.truncate = p.frames < by_size && (trusted || !p.from_sidecar);
  p.rf64 = hl + fb * p.frames > 0x100000005ull || size64;
  return p;
}

RecoverResult<Recovered> recover_inner(const Path& tmp, std::string_view sidecar_bytes, std::string_view boot_session,
                                       const std::optional<Path>& final_path) {
  const std::string name = tmp.filename().string();
  if (!name.ends_with(".tmp")) return fail(K::NotHeader, "a .tmp name");
  const Path target = final_path ? *final_path : tmp.parent_path() / name.substr(0, name.size() - 4);
  std::optional<journal::Sidecar> sidecar;
  if (auto sc = journal::Sidecar::decode(sidecar_bytes)) sidecar = std::move(*sc);

  const int raw = ::open(tmp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::unexpected(RecoverError::io(IoError::last()));
  qor_ffi::Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RecoverError::io(IoError::last()));
  if (!S_ISREG(st.st_mode)) return fail(K::Io, "not a regular file");

  Recovered out;
  out.original = tmp;
  out.chunk_index = sidecar ? sidecar->chunk_index : 0;
  struct stat ts{};
  if (::stat(target.c_str(), &ts) == 0 && ts.st_dev == st.st_dev && ts.st_ino == st.st_ino) {
    auto head = read_head(fd.get());
    if (!head) return std::unexpected(RecoverError::io(head.error()));
    auto h = parse_take_header(*head);
    if (!h) return std::unexpected(h.error());
    fd.reset();
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(RecoverError::io(IoError::last()));
    if (auto s = sync::dir_of(target); !s) return std::unexpected(RecoverError::io(s.error()));
    out.path = target;
    out.frames = h->frames;
    out.rate = h->spec.rate;
    out.channels = h->spec.channels;
    out.already_final = true;
    return out;
  }

  auto head = read_head(fd.get());
  if (!head) return std::unexpected(RecoverError::io(head.error()));
  const bool trusted = trust(sidecar, boot_session, tmp);
  const auto file_len = static_cast<std::uint64_t>(st.st_size);
  auto p = plan(*head, file_len, sidecar, trusted);
  if (!p) return std::unexpected(p.error());

  if (p->truncate) {
    const Path b = backup_name(tmp);
    if (qor_ffi::os::clonefile(tmp, b)) out.backup = b;
  }
  if (p->from_sidecar) {
    const auto h = wav::header(wav::WavFormat{p->spec.rate, p->spec.channels, p->spec.sample});
    if (auto w = pwrite_all(fd.get(), 0, h); !w) return std::unexpected(RecoverError::io(w.error()));
  }
  if (auto r = rewrite(fd.get(), *p, file_len, out.backup.has_value()); !r)
    return std::unexpected(RecoverError::io(r.error()));
  fd.reset();

  auto linked = final_path ? wav::link_exact(tmp, *final_path) : wav::link_no_clobber(tmp, target);
  if (!linked) return std::unexpected(RecoverError::io(linked.error()));
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(RecoverError::io(IoError::last()));
  if (auto s = sync::dir_of(*linked); !s) return std::unexpected(RecoverError::io(s.error()));
  out.path = *linked;
  out.frames = p->frames;
  out.rate = p->spec.rate;
  out.channels = p->spec.channels;
  out.trusted = trusted;
  return out;
}

bool on_boot_volume(const Path& folder) {
  const auto dev = device_of(folder);
  if (!dev) return false;
  // The root file system is this platform's boot volume.
  const auto root = device_of("/");
  return root && *root == *dev;
}

std::string volume_identity(const Path& folder) {
  if (on_boot_volume(folder)) return "boot";
  const auto dev = device_of(folder);
  return dev ? fmt::format("dev:{}", static_cast<std::uint64_t>(*dev)) : std::string();
}

IoResult<void> barrier(int fd) {
  if (auto r = sync::barrier(fd); !r) return std::unexpected(sync::err(r.error()));
  return {};
}

IoResult<void> full_sync(int fd) {
  if (auto r = sync::full(fd); !r) return std::unexpected(sync::err(r.error()));
  return {};
}

}  // namespace qor_capture::recover
