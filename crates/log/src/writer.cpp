/*
 * Writes one session's log lines to a locked file, rotates it by size and deletes old sessions.
 * Opening first inspects the session that "current" names, then makes its own file and moves the
 * links. Lines collect in a buffer until a flush, and size_ plus the buffer decides when to
 * rotate. The lock on an open file doubles as the sign that its writer is alive, which both the
 * look at the previous session and the cleanup rely on.
 */
#include "qor_log/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/files.hpp"
#include "qor_log/json.hpp"

namespace qor_log::writer {

namespace {

// Writer::open raises smaller caps to this.
constexpr std::uint64_t kMinSizeCap = 4096;
// How long a refused rotation waits before it is tried again, so that not each line retries the
// open.
constexpr std::uint64_t kPauseNs = 250'000'000ULL;
constexpr std::uint64_t kComplainEveryNs = 60'000'000'000ULL;
constexpr std::size_t kTailBytes = 8192;

// The dash must follow the component directly: for "app", "app-1.log" matches and "app2-1.log"
// does not.
bool is_session_name(std::string_view name, std::string_view component, bool gz_too) {
  if (name.size() <= component.size() + 1 || !name.starts_with(component) || name[component.size()] != '-') {
    return false;
  }
  return name.ends_with(".log") || (gz_too && name.ends_with(".log.gz"));
}

std::uint64_t file_length(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether the last complete line of the file's tail is a session end; unknown on a
// read error.
drainer::Clean ended_cleanly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return drainer::Clean::Unknown;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drainer::Clean::Unknown;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have shrunk since fstat, so keep just what was read.
  tail.resize(got);
  const auto end = tail.rfind('\n');
  if (end == std::string::npos) return drainer::Clean::No;
  // Text after the last newline is an unfinished line and is ignored: in "a\nb\nc" the newlines
  // sit at 1 and 3, and the line examined is "b".
  const auto before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  const std::string_view line =
      std::string_view(tail).substr(before == std::string::npos ? 0 : before + 1,
                                    end - (before == std::string::npos ? 0 : before + 1));
  // A plain text match, so it depends on the JSON writer putting no space after the colon.
  return line.find("\"msg\":\"session.end\"") != std::string_view::npos ? drainer::Clean::Yes : drainer::Clean::No;
}

Previous previous_session(int dirfd, std::string_view component) {
  Previous p;
  const auto target = qor_ffi::dirfd::readlink(dirfd, "current");
  // The link must hold a bare session name; one with a slash could lead out of the folder.
  if (!target || target->find('/') != std::string::npos || !is_session_name(*target, component, false)) return p;
  auto fd = qor_ffi::dirfd::open_read(dirfd, *target);
  if (!fd) {
    p.name = *target;  // named but gone: that session did not end here cleanly
    p.clean = drainer::Clean::No;
    return p;
  }
  if (!qor_ffi::os::flock_exclusive_nonblocking(fd->get())) {
    // The name stays unset, so open() does not link "previous" to a session that is still going.
    p.running = true;  // its writer still holds it
    return p;
  }
  qor_ffi::os::flock_unlock(fd->get());
  p.name = *target;
  p.clean = ended_cleanly(fd->get());
  return p;
}

}  // namespace

// Never waits for the lock. The lock lives as long as the returned Fd, so closing or replacing
// that Fd releases it.
std::expected<qor_ffi::Fd, Error> open_locked(int dirfd, std::string_view folder_path, std::string_view name) {
  auto fd = qor_ffi::dirfd::open_append(dirfd, name, 0600);
  if (!fd) {
    return std::unexpected(Error{
        fmt::format("{}/{} could not be opened as a plain file: {} (refused)", folder_path, name, fd.error().text())});
  }
  if (!qor_ffi::os::flock_exclusive_nonblocking(fd->get())) {
    return std::unexpected(Error{fmt::format("{}/{} is locked by another process", folder_path, name)});
  }
  return std::move(*fd);
}

// Builds the link under a temporary name and renames it into place, so a reader finds either the
// old target or the new one. Failures are silent and leave the old link as it was.
void set_link(int dirfd, std::string_view name, std::string_view target) {
  const std::string temp = fmt::format(".{}.{}.tmp", name, ::getpid());
  (void)qor_ffi::dirfd::unlink(dirfd, temp);
  if (!qor_ffi::dirfd::symlink(target, dirfd, temp)) return;
  if (!qor_ffi::dirfd::rename(dirfd, temp, name)) (void)qor_ffi::dirfd::unlink(dirfd, temp);
}

std::expected<std::pair<Writer, Previous>, Error> Writer::open(drainer::Folder folder, std::string component,
                                                                std::uint64_t size_cap, Caps caps,
                                                                std::uint64_t install_wall_ns, Hooks hooks) {
  const int dirfd = folder.fd.get();
  // Must come before "current" is moved below, or this session would find itself.
  Previous prev = previous_session(dirfd, component);
  Writer w;
  w.base_ = fmt::format("{}-{}-{}", component, json::utc_stamp(install_wall_ns), ::getpid());
  w.name_ = w.base_ + ".log";
  auto fd = open_locked(dirfd, folder.path, w.name_);
  if (!fd) return std::unexpected(fd.error());
  w.file_ = std::move(*fd);
  // The file is opened for append and may already hold data, which counts towards the cap.
  w.size_ = file_length(w.file_.get());
  w.path_ = std::move(folder.path);
  // dirfd stays usable below, because the move hands over the same descriptor.
  w.dir_ = std::move(folder.fd);
  w.component_ = std::move(component);
  w.buf_.reserve(65'536);
  w.caps_ = caps;
  w.size_cap_ = std::max(size_cap, kMinSizeCap);
  w.hooks_ = std::move(hooks);
  if (!prev.running && prev.name && *prev.name != w.name_) set_link(dirfd, "previous", *prev.name);
  set_link(dirfd, "current", w.name_);
  // Needs name_, size_ and the hooks in place: the cleanup skips the file called name_ and asks
  // the hooks for the time.
  w.enforce_caps();
  return std::pair<Writer, Previous>(std::move(w), std::move(prev));
}

// True means buffered, not yet written. With a cap of 4096 and 4000 bytes held, a 200-byte line
// triggers a rotation. An empty file takes its first line without one.
bool Writer::push_line(std::string_view line) {
  const std::uint64_t held = size_ + buf_.size();
  if (held != 0 && held + line.size() > size_cap_) {
    const std::uint64_t now = hooks_.mono_ns();
    if (!paused_until_ || now >= *paused_until_) {
      paused_until_.reset();
      // Buffered lines belong to the old file, so they go out before file_ changes.
      flush();
      const std::string next = fmt::format("{}-{}.log", base_, continuations_ + 1);
      // The old file stays open until the new one is locked, so a refusal leaves somewhere to
      // write.
      auto fd = open_locked(dir_.get(), path_, next);
      if (fd) {
        ++continuations_;
        file_ = std::move(*fd);  // closing the old file releases its lock
        name_ = next;
        size_ = file_length(file_.get());
        set_link(dir_.get(), "current", name_);
        enforce_caps();
      } else {
        complain(fmt::format("rotation refused ({}); writing on to at most {}x the size", fd.error().message, 2));
        paused_until_ = now + kPauseNs;
      }
    }
  }
  // The hard limit, which matters when rotation was refused or a single line is huge: with a cap
  // of 4096, nothing may take the file past 8192 bytes.
  if (size_ + buf_.size() + line.size() > 2 * size_cap_) {
    ++dropped_;
    return false;
  }
  buf_.append(line);
  ++buf_lines_;
  return true;
}

bool Writer::flush() {
  if (buf_.empty()) return true;
  std::size_t done = 0;
  bool failed = false;
  while (done < buf_.size()) {
    const ssize_t n = ::write(file_.get(), buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too, since retrying it could loop forever.
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  if (failed) {
    // Never leave a partial line for the next one to run into.
    if (done > 0 && buf_[done - 1] != '\n' && ::write(file_.get(), "\n", 1) == 1) size_ += 1;
    dropped_ += buf_lines_;
  }
  // Cleared after a failure as well: nothing is retried, so lines are not written twice and the
  // buffer cannot pile up.
  buf_.clear();
  buf_lines_ = 0;
  if (failed) complain("a write failed; its lines are lost");
  return !failed;
}

void Writer::enforce_caps() {
  const auto names = qor_ffi::dirfd::list(dir_.get());
  if (!names) return;
  struct Candidate {
    std::int64_t mtime;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Candidate> old;
  for (const std::string& n : *names) {
    if (n == name_ || !is_session_name(n, component_, true)) continue;
    const auto st = qor_ffi::dirfd::stat(dir_.get(), n);
    if (!st || !st->has_value() || !(*st)->is_file || (*st)->is_symlink) continue;
    old.push_back({(*st)->mtime, n, (*st)->size});
  }
  // Oldest first, with name and size as tie-breakers to keep the order stable.
  std::sort(old.begin(), old.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.mtime, a.name, a.size) < std::tie(b.mtime, b.name, b.size);
  });
  std::uint64_t total = size_;
  for (const auto& c : old) total += c.size;
  // The current file counts towards both limits but is never a candidate itself.
  std::uint64_t count = old.size() + 1;
  const auto now = static_cast<std::int64_t>(hooks_.wall_ns() / 1'000'000'000ULL);
  for (const auto& c : old) {
    const bool too_old = now - c.mtime > static_cast<std::int64_t>(caps_.max_age_secs);
    // Files get younger from here on, so the first one within all limits ends the search. With
    // max_files at 3 and four old files, the count goes 5, 4, 3 and two files are removed.
    if (!(count > caps_.max_files || too_old || total > caps_.max_total_bytes)) break;
    auto fd = qor_ffi::dirfd::open_read(dir_.get(), c.name);
    if (!fd) continue;
    // A file that is skipped still counts, so a younger one may be deleted in its place.
    if (!qor_ffi::os::flock_exclusive_nonblocking(fd->get())) continue;  // another process writes it
    qor_ffi::os::flock_unlock(fd->get());
    fd->reset();
    if (qor_ffi::dirfd::unlink(dir_.get(), c.name)) {
      --count;
      total = total > c.size ? total - c.size : 0;
    }
  }
}

void Writer::complain(std::string_view message) {
  const std::uint64_t now = hooks_.mono_ns();
  // One limit covers all messages: after any complaint, a different one within 60 seconds is
  // swallowed too.
  if (last_complaint_ && now - *last_complaint_ < kComplainEveryNs) return;
  last_complaint_ = now;
  hooks_.err(fmt::format("qor-log: {}: {}\n", path_, message));
}

}  // namespace qor_log::writer
