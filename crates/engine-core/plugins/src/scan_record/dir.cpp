/*
 * Locates the folder that holds the scan record files and does the file work in it. from_env_in
 * derives the path from HOME and hands it to locate, which passes the folder and the known file
 * names through the guard; ensure then creates the folder or checks who owns it. Reads are bounded
 * in size, replacements go through a temporary file and a rename, and take_lock lets one process
 * at a time hold the lock. Failures come back as text or as an outcome variant.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>

#include "qor_bridge/codec/scan.hpp"
#include "qor_engine_core/plugins/scan_record.hpp"
#include "qor_ffi/files.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::scan_record::dir {

namespace {

// locate checks these names and no others, so a new record file has to be added here to be
// covered.
constexpr std::string_view kNames[] = {"plugin-scan.json",           "plugin-scan.pending.json",
                                       "plugin-choices.json",        "plugin-scan.lock",
                                       "plugin-scan.corrupt.json",   "plugin-choices.corrupt.json",
                                       "plugin-scan-au.json",        "plugin-scan-au.pending.json",
                                       "plugin-scan-au.corrupt.json"};

std::expected<qor_package::io::Root, std::string> root_of(const ScanRecordDir& dir) {
  auto r = qor_package::io::Root::open(dir.path);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

template <class R>
std::expected<void, std::string> text_of(const R& r) {
  if (!r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

std::string DirError::message() const { return kind == Kind::NoHome ? "HOME is unset or empty" : detail; }

std::string DirError::debug() const {
  if (kind == Kind::NoHome) return "NoHome";
  return fmt::format("LivePath({})", qor_bridge::codec::debug_text(detail));
}

std::expected<ScanRecordDir, DirError> ScanRecordDir::from_env_in(const qor_guard::path::LivePathGuard& guard) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset because joining onto it would give the relative path
  // Library/Application Support/qor-core, which depends on the working directory.
  if (home == nullptr || *home == '\0') return std::unexpected(DirError{DirError::Kind::NoHome, {}});
  return locate(fs::path(home) / "Library" / "Application Support" / "qor-core", guard);
}

// From here on the path the guard returned is used, not the one passed in, so the file checks and
// the result refer to the same folder. One refused name refuses the whole location.
std::expected<ScanRecordDir, DirError> ScanRecordDir::locate(const fs::path& folder,
                                                             const qor_guard::path::LivePathGuard& guard) {
  auto checked = guard.check(folder);
  if (!checked) return std::unexpected(DirError{DirError::Kind::LivePath, checked.error().message()});
  for (const auto name : kNames)
    if (auto ok = guard.check(*checked / name); !ok)
      return std::unexpected(DirError{DirError::Kind::LivePath, ok.error().message()});
  return ScanRecordDir{*checked};
}

namespace {

/// The folder is used only when it is ours: a folder (not a link to one) of
/// this user that nobody else may write into, so nobody else can plant or
/// swap the record's files.
std::expected<bool, std::string> ours(const fs::path& path, const struct stat& st) {
  // st must come from lstat: stat would follow a link and report the folder behind it.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("{} belongs to uid {}, not to this user (uid {})", path.string(), st.st_uid, ::geteuid()));
  // Mode 0755 passes; 0775 is refused because the group write bit is set.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("{} may be written by others (mode {:o})", path.string(), st.st_mode & 07777));
  return true;
}

}  // namespace

// True means the folder exists and passed ours. False means there is no parent folder to create it
// in, which is not treated as an error.
std::expected<bool, std::string> ensure(const ScanRecordDir& dir, const qor_package::io::Io& io) {
  struct stat st{};
  if (::lstat(dir.path.c_str(), &st) == 0) return ours(dir.path, st);
  const fs::path parent = dir.path.parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto root = qor_package::io::Root::open(parent);
  if (!root) return std::unexpected(root.error().message());
  if (auto ok = io.mkdir_private(*root, dir.path.filename().string()); !ok)
    return std::unexpected(ok.error().message());
  // The new folder is judged by a fresh lstat and the same ownership test, not taken for granted
  // because mkdir succeeded.
  if (::lstat(dir.path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("lstat {}: {}", dir.path.string(), qor_ffi::os::errno_text(errno)));
  return ours(dir.path, st);
}

// Absent is kept for ENOENT, so a caller can tell a record that was never written from one that
// exists but can't be used. A link, a special file or one over the cap is Refused.
ReadOutcome read_bounded(const fs::path& path, std::uint64_t cap) {
  // The nonblocking open keeps a FIFO at this path from hanging the caller before fstat can rule
  // it out.
  auto fd = qor_ffi::os::open_read_nofollow_nonblocking(path);
  if (!fd) {
    if (fd.error().is(ENOENT)) return Absent{};
    return Refused{fmt::format("open {}: {}", path.string(), fd.error().text())};
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0)
    return Refused{fmt::format("fstat {}: {}", path.string(), qor_ffi::os::errno_text(errno))};
  if (!S_ISREG(st.st_mode)) return Refused{fmt::format("{} is not a regular file", path.string())};
  (void)qor_ffi::os::clear_nonblocking(fd->get());
  std::string out;
  char buf[65536];
  while (out.size() <= cap) {
    // Asks for at most one byte beyond the cap, which is enough to detect excess without reading
    // it all. With a cap of 10, a file of 10 bytes takes one more read that returns 0, while an
    // eleventh byte ends the loop and is refused below.
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refused{fmt::format("read {}: {}", path.string(), qor_ffi::os::errno_text(errno))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > cap) return Refused{fmt::format("{} is over {} bytes", path.string(), cap)};
  return Bytes{std::move(out)};
}

// The order is what protects the old record: the new bytes are written and synced under another
// name, and the rename comes after, so a crash leaves the old content or the new one under name. A
// failed step returns at once and leaves later steps undone. The observer hears a step's number
// after that step has succeeded.
std::expected<void, std::string> durable_replace(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                                 std::string_view name, std::string_view bytes, bool final_barrier,
                                                 const StepObserver* observer) {
  auto root = root_of(dir);
  if (!root) return std::unexpected(root.error());
  // The temporary file lives in the same folder, since a rename is atomic only within one
  // filesystem.
  const std::string tmp = std::string(name) + ".tmp";
  auto step = [&](int n) {
    if (observer && *observer) (*observer)(name, n);
  };
  if (auto ok = text_of(io.write_private(*root, tmp, bytes)); !ok) return ok;
  step(1);
  // Without this, the renamed file could turn out empty or partial after a crash.
  if (auto ok = text_of(io.fsync(*root, tmp)); !ok) return ok;
  if (auto ok = text_of(io.fsync(*root, "")); !ok) return ok;
  step(2);
  if (auto ok = text_of(io.barrier(*root, tmp)); !ok) return ok;
  step(3);
  if (auto ok = text_of(io.rename(*root, tmp, name)); !ok) return ok;
  step(4);
  // The rename changed the folder and not the file, so it is the folder (the empty name) that
  // needs syncing now.
  if (auto ok = text_of(io.fsync(*root, "")); !ok) return ok;
  step(5);
  if (final_barrier) {
    if (auto ok = text_of(io.barrier(*root, "")); !ok) return ok;
    step(6);
  }
  return {};
}

std::expected<void, std::string> remove_durably(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                                std::string_view name) {
  auto root = root_of(dir);
  if (!root) return std::unexpected(root.error());
  // A failure of the fsync after this is reported although the name is already gone, so an error
  // doesn't prove the file is still there.
  if (auto ok = text_of(io.remove(*root, name)); !ok) return ok;
  return text_of(io.fsync(*root, ""));
}

std::expected<void, std::string> set_aside(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                           std::string_view from, std::string_view to) {
  auto root = root_of(dir);
  if (!root) return std::unexpected(root.error());
  if (auto ok = text_of(io.rename(*root, from, to)); !ok) return ok;
  return text_of(io.fsync(*root, ""));
}

// The lock is the flock on the descriptor, not the file's existence or text. Taken carries that
// descriptor, and closing it gives the lock up, so the caller must keep it for as long as it needs
// the lock. The pid inside is information for others.
LockOutcome take_lock(const ScanRecordDir& dir) {
  const fs::path path = dir.path / "plugin-scan.lock";
  auto fd = qor_ffi::os::open_lock_private_nofollow(path);
  if (!fd) return Failed{fmt::format("open {}: {}", path.string(), fd.error().text())};
  if (qor_ffi::os::flock_exclusive_nonblocking(fd->get())) {
    const std::string pid = fmt::format("{}\n", ::getpid());
    // Truncating comes first because a shorter pid would leave old digits behind: "99" and a
    // newline written over "12345" and a newline would leave 45 on a second line.
    if (::ftruncate(fd->get(), 0) != 0 || ::lseek(fd->get(), 0, SEEK_SET) != 0 ||
        ::write(fd->get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
      return Failed{fmt::format("write {}: {}", path.string(), qor_ffi::os::errno_text(errno))};
    return Taken{std::move(*fd)};
  }
  char buf[64];
  // The holder may be between its truncate and its write, so an empty read is normal and leads to
  // Held without a pid.
  const ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
  std::string_view text = n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::optional<std::uint32_t> pid;
  // Ten digits at most keeps stoull from throwing on overflow, and the next check narrows to 32
  // bits: 4294967295 is accepted, 4294967296 is not.
  if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::uint64_t v = std::stoull(std::string(text));
    if (v <= 0xFFFFFFFFull) pid = static_cast<std::uint32_t>(v);
  }
  return Held{pid};
}

}  // namespace qor_engine_core::scan_record::dir
