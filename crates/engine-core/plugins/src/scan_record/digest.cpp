/*
 * Walks a plugin bundle and produces a SHA-256 digest of its contents together with a cheaper
 * stamp of file count, byte count and newest times. walk checks the root, folder recurses,
 * entry_line turns files and links into text lines, and walk then sorts and hashes those lines. A
 * problem on the way is recorded once as the reason there is no digest, while the stamp goes on
 * being gathered unless a limit on entries or depth ends the walk. child_id hashes a single
 * program file through the same read loop.
 */
#include "qor_engine_core/plugins/scan_record/digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_package/hash.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::scan_record::digest {

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string err_text() { return qor_ffi::os::errno_text(errno); }

// Feeds the file to its end in pieces of `buf`; `piece` sees each piece's
// size first and stops the read by answering false. The errno of a failed
// read, 0 otherwise.
template <class F>
int hash_to_end(int fd, std::vector<char>& buf, qor_package::hash::Sha256& h, F piece) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!piece(static_cast<std::uint64_t>(n))) return 0;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Adds without wrapping: comparing a with kMax - b can't itself overflow, and a sum that wouldn't
// fit becomes kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A time before the epoch gives nothing, so times leaves the maximum alone. Seconds above
// 18446744073 would overflow when turned into nanoseconds and are pinned to kMax.
std::optional<std::uint64_t> ns_of(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  const std::uint64_t s = static_cast<std::uint64_t>(t.tv_sec);
  const std::uint64_t nanos = t.tv_nsec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_nsec);
  const std::uint64_t whole = s > kMax / 1000000000ULL ? kMax : s * 1000000000ULL;
  return sat_add(whole, nanos);
}

// State shared by the whole recursion, so seen and hashed count across the tree and not per
// folder. why and stopped differ: a reason rules out the digest, but stopped is what unwinds the
// recursion. limits is a reference and must outlive the walk.
struct Walk {
  const Limits& limits;
  bool contents;
  std::optional<NullWhy> why;
  std::vector<std::pair<std::string, std::string>> lines;  // (relative path, line)
  std::vector<char> buf;
  Stamp stamp;
  std::uint64_t seen = 0;
  std::uint64_t hashed = 0;
  bool stopped = false;

  // The first reason wins; later ones are usually consequences and are dropped.
  void reason(NullWhy::Kind k, std::string text = {}) {
    if (!why) why = NullWhy{k, std::move(text)};
  }
  void times(const struct stat& st) {
    if (auto c = ns_of(st.st_ctim)) stamp.maxCtimeNs = std::max(stamp.maxCtimeNs, *c);
    if (auto m = ns_of(st.st_mtim)) stamp.maxMtimeNs = std::max(stamp.maxMtimeNs, *m);
  }

  // The digest text of a regular file, or nothing with a reason set.
  std::optional<std::string> file_digest(const fs::path& full, const std::string& shown, const struct stat& seen_st) {
    // The first comparison keeps the subtraction from wrapping. With a limit of 100 and 90 bytes
    // hashed, a file of 20 is refused here, before it is opened.
    if (hashed > limits.bytes || static_cast<std::uint64_t>(seen_st.st_size) > limits.bytes - hashed) {
      reason(NullWhy::Kind::Bytes);
      return std::nullopt;
    }
    // The path may have been replaced since lstat: O_NOFOLLOW makes the open fail on a link, and
    // O_NONBLOCK keeps it from hanging on a FIFO.
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      reason(NullWhy::Kind::Io, fmt::format("open ./{}: {}", shown, err_text()));
      return std::nullopt;
    }
    struct stat st{};
    std::optional<std::string> out;
    // The type, device and inode of the open descriptor are compared with what lstat saw, which
    // shows whether the path was swapped between the two calls.
    if (::fstat(fd, &st) != 0) {
      reason(NullWhy::Kind::Io, fmt::format("fstat ./{}: {}", shown, err_text()));
    } else if (!S_ISREG(st.st_mode) || st.st_dev != seen_st.st_dev || st.st_ino != seen_st.st_ino) {
      reason(NullWhy::Kind::Race, fmt::format("./{} is not the file lstat saw", shown));
    } else {
      if (buf.empty()) buf.resize(kPiece);
      qor_package::hash::Sha256 h;
      bool ok = true;
      // Bytes are counted again as they are read, since the file can grow after lstat. A stop by
      // this callback also makes hash_to_end return 0, so ok is what separates it from a normal
      // end of file.
      const int e = hash_to_end(fd, buf, h, [&](std::uint64_t n) {
        hashed += n;
        if (hashed <= limits.bytes) return true;
        reason(NullWhy::Kind::Bytes);
        return ok = false;
      });
      if (e != 0) reason(NullWhy::Kind::Io, fmt::format("read ./{}: {}", shown, qor_ffi::os::errno_text(e)));
      if (ok && e == 0) out = qor_package::hash::hex(h.finalize());
    }
    ::close(fd);
    return out;
  }

  void entry_line(const fs::path& full, const std::string& rel, const struct stat& st) {
    const std::string shown = qor_ffi::os::detail::utf8_lossy(rel);
    std::optional<std::string> text;
    if (S_ISREG(st.st_mode)) {
      text = file_digest(full, shown, st);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) {
        reason(NullWhy::Kind::Io, fmt::format("readlink ./{}: {}", shown, err_text()));
      } else {
        // readlink writes no terminating NUL, so its count sets the length.
        target.resize(static_cast<std::size_t>(n));
        // The prefix keeps a link's line different from that of a regular file whose content
        // happens to be the target text.
        text = "l " + qor_package::hash::sha256(target);
      }
    } else {
      reason(NullWhy::Kind::OtherType, shown);
    }
    // The line carries the raw bytes of rel; the lossy form is for messages, where two different
    // names could look the same.
    if (text && !why) lines.emplace_back(rel, *text + "  ./" + rel + "\n");
  }

  // dev and ino come from the caller's lstat of this path. The names are collected and the
  // directory closed before any recursion, so deep trees don't hold a descriptor open per level.
  void folder(const fs::path& path, const std::string& rel, std::uint32_t depth, dev_t dev, ino_t ino) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      reason(NullWhy::Kind::Io, fmt::format("list {}: {}", path.string(), err_text()));
      return;
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and a cleared errno is the way to
      // tell them apart.
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) reason(NullWhy::Kind::Io, fmt::format("list {}: {}", path.string(), err_text()));
        break;
      }
      const std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    // If the path now leads to another directory, the names just listed may not belong to it. That
    // costs the digest, but the loop still runs for the stamp.
    struct stat again{};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != dev || again.st_ino != ino || !S_ISDIR(again.st_mode))
      reason(NullWhy::Kind::Race, fmt::format("{} changed while it was listed", path.string()));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (++seen > limits.entries) {
        reason(NullWhy::Kind::Entries);
        stopped = true;
        return;
      }
      // The bundle itself is depth 0. With a limit of 1 its direct children pass, and the first
      // name inside a subfolder stops the walk (1 + 1 > 1).
      if (depth + 1 > limits.depth) {
        reason(NullWhy::Kind::Depth);
        stopped = true;
        return;
      }
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      const fs::path full = path / name;
      struct stat st{};
      if (::lstat(full.c_str(), &st) != 0) {
        reason(NullWhy::Kind::Io, fmt::format("lstat {}: {}", full.string(), err_text()));
        continue;
      }
      times(st);
      // A newline in a name could make one entry read as two lines in the hashed text.
      if (child_rel.find('\n') != std::string::npos) reason(NullWhy::Kind::Newline);
      if (S_ISDIR(st.st_mode)) {
        // Folders add no line of their own, so an empty one shows in the stamp's times but not in
        // the digest.
        folder(full, child_rel, depth + 1, st.st_dev, st.st_ino);
        if (stopped) return;
        continue;
      }
      // Links and special files count as files here, but the byte total takes regular files alone.
      stamp.files = sat_add(stamp.files, 1);
      if (S_ISREG(st.st_mode)) stamp.bytes = sat_add(stamp.bytes, static_cast<std::uint64_t>(st.st_size));
      if (contents && !why) entry_line(full, child_rel, st);
    }
  }
};

}  // namespace

std::string NullWhy::debug() const {
  // Indexed by the numeric value of kind, so the order must match the enum.
  const char* names[] = {"Root", "OtherType", "Race", "Newline", "Entries", "Depth", "Bytes", "Io"};
  const char* n = names[static_cast<int>(kind)];
  if (kind == Kind::Root || kind == Kind::OtherType || kind == Kind::Race || kind == Kind::Io)
    return fmt::format("{}({})", n, qor_bridge::codec::debug_text(text));
  return n;
}

Walked walk(const fs::path& bundle, const Limits& limits, bool contents) {
  Walk w{limits, contents, {}, {}, {}, {}, 0, 0, false};
  struct stat st{};
  if (::lstat(bundle.c_str(), &st) != 0) {
    w.reason(NullWhy::Kind::Root, fmt::format("{}: {}", bundle.string(), err_text()));
  } else if (!S_ISDIR(st.st_mode)) {
    w.reason(NullWhy::Kind::Root, fmt::format("{} is not a directory by lstat", bundle.string()));
  } else {
    w.times(st);
    w.folder(bundle, "", 0, st.st_dev, st.st_ino);
  }
  Walked out;
  out.stamp = w.stamp;
  if (!contents) return out;
  if (w.why) {
    out.why = std::move(w.why);
    return out;
  }
  // Walk order isn't path order: the folder "a" is visited before the file "a.b", yet "a.b" sorts
  // before "a/x" because '.' is less than '/'. Sorting whole paths makes the digest depend on the
  // paths alone.
  std::stable_sort(w.lines.begin(), w.lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  qor_package::hash::Sha256 h;
  for (const auto& [_, line] : w.lines) h.update(line);
  out.digest = qor_package::hash::hex(h.finalize());
  return out;
}

Stamp stamp(const fs::path& bundle, const Limits& limits) { return walk(bundle, limits, false).stamp; }

// Unlike file_digest, this open follows links, so the id is that of the file the link leads to. An
// open or read error, a file that isn't regular, or one above the size limit gives nothing.
std::optional<std::string> child_id(const fs::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= 8589934592ULL) {
    std::vector<char> buf(kPiece);
    qor_package::hash::Sha256 h;
    if (hash_to_end(fd, buf, h, [](std::uint64_t) { return true; }) == 0) out = qor_package::hash::hex(h.finalize());
  }
  ::close(fd);
  return out;
}

}  // namespace qor_engine_core::scan_record::digest
