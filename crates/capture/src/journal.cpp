#include "qor_capture/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/core.h>

#include "qor_capture/sync.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/files.hpp"

namespace qor_capture::journal {

namespace {

using Err = SidecarError;
using K = SidecarError::Kind;

bool text_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool text_ok(std::string_view s) {
  if (s.size() > kSidecarTextMax) return false;
  for (unsigned char c : s) {
    if (!text_byte(c)) return false;
  }
  return true;
}

std::unexpected<Err> fail(K k, std::string key = {}, std::size_t at = 0) {
  return std::unexpected(Err{k, at, std::move(key), 0});
}

// The keys in the order the text writes them.
enum Key : std::uint8_t {
  V,
  TakeId,
  ChunkIndex,
  Rate,
  Channels,
  BitDepth,
  CreatedAt,
  CorePid,
  BootSession,
  Volume,
  FirstFrame,
  KeyCount
};
constexpr std::array<std::string_view, KeyCount> kKeys = {"v",           "takeId",   "chunkIndex",          "rate",
                                                          "channels",    "bitDepth", "createdAt",           "corePid",
                                                          "bootSession", "volume",   "firstFrameHostTimeNs"};
constexpr bool is_integer_key(Key k) { return k != TakeId && k != CreatedAt && k != BootSession && k != Volume; }

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // A quoted run of text-rule bytes starting at the reader's position.
  std::expected<std::string_view, Err> text() {
    const std::size_t q = pos_;
    if (pos_ >= in_.size() || in_[pos_] != '"') return fail(K::Syntax, {}, pos_);
    for (std::size_t p = q + 1;; ++p) {
      if (p >= in_.size()) return fail(K::Syntax, {}, in_.size());
      if (p - q - 1 > kSidecarTextMax) return fail(K::Syntax, {}, q + kSidecarTextMax + 2);
      const auto c = static_cast<unsigned char>(in_[p]);
      if (c == '"') {
        pos_ = p + 1;
        return in_.substr(q + 1, p - q - 1);
      }
      if (!text_byte(c)) return fail(K::Syntax, {}, p);
    }
  }

  // A plain decimal of at most 2^63 − 1 without leading zeros.
  std::expected<std::uint64_t, Err> number(std::string_view key) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(in_[pos_] - '0');
      if (v > (kSidecarIntMax - d) / 10) return fail(K::Malformed, std::string(key));
      v = v * 10 + d;
      ++pos_;
    }
    const std::size_t n = pos_ - start;
    if (n == 0 || (n > 1 && in_[start] == '0')) return fail(K::Malformed, std::string(key));
    return v;
  }

  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  std::size_t pos() const { return pos_; }
  void skip() { ++pos_; }
  std::size_t size() const { return in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

std::expected<void, Err> check_ranges(const Sidecar& s) {
  if (s.rate < 1 || s.rate > 1536000) return fail(K::Malformed, "rate");
  if (s.channels < 1 || s.channels > 8) return fail(K::Malformed, "channels");
  if (s.bit_depth != 16 && s.bit_depth != 24 && s.bit_depth != 32) return fail(K::Malformed, "bitDepth");
  return {};
}

IoResult<qor_ffi::Fd> create_new(const Path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  return qor_ffi::Fd(fd);
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Create-new, write, barrier, close.
IoResult<void> write_new_durable(const Path& path, std::string_view bytes) {
  auto fd = create_new(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_all(fd->get(), bytes); !r) return r;
  if (auto r = sync::barrier(fd->get()); !r) return std::unexpected(sync::err(r.error()));
  return {};
}

}  // namespace

std::string SidecarError::message() const {
  switch (kind) {
    case K::TooLong: return fmt::format("sidecar over {} bytes", kSidecarMaxBytes);
    case K::Syntax: return fmt::format("sidecar syntax error at byte {}", at);
    case K::Unknown: return fmt::format("sidecar key \"{}\" unknown", key);
    case K::Twice: return fmt::format("sidecar key {} twice", key);
    case K::Missing: return fmt::format("sidecar key {} missing", key);
    case K::Malformed: return fmt::format("sidecar value of {} malformed", key);
    case K::Version: return fmt::format("sidecar version {} unknown", version);
  }
  return {};
}

std::expected<std::string, SidecarError> Sidecar::encode() const {
  const std::pair<std::string_view, const std::string*> texts[] = {{"takeId", &take_id},
                                                                   {"createdAt", &created_at},
                                                                   {"bootSession", &boot_session},
                                                                   {"volume", &volume}};
  for (const auto& [key, value] : texts) {
    if (!text_ok(*value)) return fail(K::Malformed, std::string(key));
  }
  if (auto r = check_ranges(*this); !r) return std::unexpected(r.error());
  for (std::uint64_t v : {chunk_index, core_pid, first_frame_host_time_ns.value_or(0)}) {
    if (v > kSidecarIntMax) return fail(K::Malformed, "integer");
  }
  std::string out = fmt::format(
      R"({{"v":1,"takeId":"{}","chunkIndex":{},"rate":{},"channels":{},"bitDepth":{},"createdAt":"{}","corePid":{},"bootSession":"{}","volume":"{}")",
      take_id, chunk_index, rate, channels, bit_depth, created_at, core_pid, boot_session, volume);
  if (first_frame_host_time_ns) out += fmt::format(R"(,"firstFrameHostTimeNs":{})", *first_frame_host_time_ns);
  out += '}';
  return out;
}

std::expected<Sidecar, SidecarError> Sidecar::decode(std::string_view bytes) {
  if (bytes.size() > kSidecarMaxBytes) return fail(K::TooLong);
  Parser p(bytes);
  if (!p.at('{')) return fail(K::Syntax, {}, 0);
  p.skip();
  if (p.at('}')) return fail(K::Missing, "v");
  Sidecar s;
  std::array<bool, KeyCount> seen{};
  std::uint64_t v = 0;
  for (;;) {
    auto key = p.text();
    if (!key) return std::unexpected(key.error());
    if (!p.at(':')) return fail(K::Syntax, {}, p.pos());
    p.skip();
    std::size_t k = 0;
    while (k < KeyCount && kKeys[k] != *key) ++k;
    if (k == KeyCount) return fail(K::Unknown, std::string(*key));
    if (seen[k]) return fail(K::Twice, std::string(*key));
    seen[k] = true;
    const Key which = static_cast<Key>(k);
    if (is_integer_key(which)) {
      auto n = p.number(kKeys[k]);
      if (!n) return std::unexpected(n.error());
      switch (which) {
        case V: v = *n; break;
        case ChunkIndex: s.chunk_index = *n; break;
        case Rate: s.rate = *n; break;
        case Channels: s.channels = *n; break;
        case BitDepth: s.bit_depth = *n; break;
        case CorePid: s.core_pid = *n; break;
        default: s.first_frame_host_time_ns = *n; break;
      }
    } else {
      auto t = p.text();
      if (!t) return std::unexpected(t.error());
      std::string& into = which == TakeId        ? s.take_id
                          : which == CreatedAt   ? s.created_at
                          : which == BootSession ? s.boot_session
                                                 : s.volume;
      into = std::string(*t);
    }
    if (p.at(',')) {
      p.skip();
      continue;
    }
    if (p.at('}')) {
      if (p.pos() + 1 != p.size()) return fail(K::Syntax, {}, p.pos() + 1);
      break;
    }
    return fail(K::Syntax, {}, std::min(p.pos(), p.size()));
  }
  if (!seen[V]) return fail(K::Missing, "v");
  if (v != 1) return std::unexpected(Err{K::Version, 0, {}, v});
  for (std::size_t k = TakeId; k <= Volume; ++k) {
    if (!seen[k]) return fail(K::Missing, std::string(kKeys[k]));
  }
  if (auto r = check_ranges(s); !r) return std::unexpected(r.error());
  return s;
}

IoResult<void> write_sidecar(const Path& path, const Sidecar& sidecar) {
  auto text = sidecar.encode();
  if (!text) return std::unexpected(IoError::named(IoKind::InvalidInput, text.error().message()));
  (void)::unlink(path.c_str());
  return write_new_durable(path, *text);
}

IoResult<std::string> read_bounded(const Path& path, std::uint64_t limit) {
  auto fd = qor_ffi::os::open_read_nofollow_nonblocking(path);
  if (!fd) return std::unexpected(IoError::from(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::named(IoKind::InvalidData, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(IoError::named(IoKind::InvalidData, "too long"));
  std::string out;
  out.resize(static_cast<std::size_t>(limit) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(IoError::named(IoKind::InvalidData, "too long"));
  out.resize(got);
  return out;
}

IoResult<void> write_marker(const Path& path) { return write_new_durable(path, {}); }

IoResult<void> write_atomically(const Path& path, std::string_view bytes) {
  Path part = path;
  part.replace_extension("part");
  (void)::unlink(part.c_str());
  if (auto r = write_new_durable(part, bytes); !r) return r;
  if (::rename(part.c_str(), path.c_str()) != 0) return std::unexpected(IoError::last());
  return sync::dir_of(path);
}

}  // namespace qor_capture::journal
