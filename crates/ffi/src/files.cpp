#include "qor_ffi/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

namespace qor_ffi::os {
namespace {

std::expected<const char*, Error> path_c(const Path& p) {
  const std::string& s = p.native();
  if (s.find('\0') != std::string::npos) return std::unexpected(Error::invalid_input("a path holds a NUL byte"));
  return s.c_str();
}

std::expected<Fd, Error> open_path(const Path& p, int flags, mode_t mode) {
  auto c = path_c(p);
  if (!c) return std::unexpected(c.error());
  int fd = ::open(*c, flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

std::expected<void, Error> retry_eintr(int (*call)(int), int fd) {
  for (;;) {
    if (call(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

// Copies [from, to) of `src` to the same offsets of `dst`: in the kernel,
// then by pread/pwrite where it cannot copy between these files. Returns 0
// or an errno.
int copy_range(int src, int dst, off_t from, off_t to, bool& kernel) {
  off_t in = from, out = from;
  while (in < to) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(to - in, off_t{1} << 30));
    if (kernel) {
      const ssize_t n = ::copy_file_range(src, &in, dst, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        // Nothing was copied by a refused call; go on by hand from where we are.
        kernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;  // the file shrank under us: what is there is copied
      continue;
    }
    char buf[65536];
    const ssize_t n = ::pread(src, buf, std::min(want, sizeof buf), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(dst, buf + done, static_cast<std::size_t>(n - done), out);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
      out += w;
    }
    in += n;
  }
  return 0;
}

// Copies the file's data and leaves its holes holes: a sparse file's copy
// takes no more disk than the file. Where the file system cannot tell its
// holes, the whole file is copied as data. Returns 0 or an errno.
int copy_contents(int src, int dst) {
  bool kernel = true;
  off_t pos = 0;
  for (;;) {
    const off_t data = ::lseek(src, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end, or the end
    if (data < 0 && errno == EINVAL) return copy_range(src, dst, pos, std::numeric_limits<off_t>::max(), kernel);
    if (data < 0) return errno;
    const off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) return errno;
    if (const int err = copy_range(src, dst, data, hole, kernel); err != 0) return err;
    pos = hole;
  }
  // A trailing hole is the file's length, not data.
  const off_t end = ::lseek(src, 0, SEEK_END);
  if (end < 0) return errno;
  struct stat st{};
  if (::fstat(dst, &st) != 0) return errno;
  if (st.st_size < end && ::ftruncate(dst, end) != 0) return errno;
  return 0;
}

}  // namespace

namespace {

std::atomic<std::uint64_t> g_longest_sync{0};

// The flush's time goes into the process-wide maximum the telemetry shows.
template <class F>
auto timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = f();
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
  std::uint64_t seen = g_longest_sync.load(std::memory_order_relaxed);
  while (ns > seen && !g_longest_sync.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {}
  return r;
}

}  // namespace

bool full_fsync(int fd) noexcept {
  return timed([fd] { return ::fsync(fd) == 0; });
}

std::expected<void, Error> full_fsync_result(int fd) {
  return timed([fd] { return retry_eintr(::fsync, fd); });
}

std::expected<void, Error> barrier_fsync(int fd) {
  return timed([fd] { return retry_eintr(::fdatasync, fd); });
}

bool fsync(int fd) noexcept {
  return timed([fd] { return ::fsync(fd) == 0; });
}

std::uint64_t longest_sync_ns() noexcept { return g_longest_sync.load(std::memory_order_relaxed); }

std::expected<void, Error> rename_excl(const Path& from, const Path& to) {
  auto a = path_c(from);
  if (!a) return std::unexpected(a.error());
  auto b = path_c(to);
  if (!b) return std::unexpected(b.error());
  if (::renameat2(AT_FDCWD, *a, AT_FDCWD, *b, RENAME_NOREPLACE) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> clonefile(const Path& from, const Path& to) {
  if (from.native().find('\0') != std::string::npos || to.native().find('\0') != std::string::npos)
    return std::unexpected(Error::os(EINVAL));
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return std::unexpected(Error::last());
  Fd s(src);
  struct stat st{};
  if (::fstat(src, &st) != 0) return std::unexpected(Error::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::os(EINVAL));
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (dst < 0) return std::unexpected(Error::last());
  Fd d(dst);
  int err = 0;
  if (::ioctl(dst, FICLONE, src) != 0) err = copy_contents(src, dst);
  if (err == 0 && ::fchmod(dst, st.st_mode & 07777) != 0) err = errno;
  if (err != 0) {
    d.reset();
    ::unlink(to.c_str());
    return std::unexpected(Error::os(err));
  }
  return {};
}

std::expected<Fd, Error> create_private_nofollow(const Path& p) {
  return open_path(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
}

std::expected<Fd, Error> open_lock_private_nofollow(const Path& p) {
  return open_path(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

std::expected<Fd, Error> open_read_nofollow_nonblocking(const Path& p) {
  return open_path(p, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
}

std::expected<Fd, Error> open_read_nonblocking(const Path& p) { return open_path(p, O_RDONLY | O_NONBLOCK, 0); }

std::expected<Fd, Error> open_dir(const Path& p) { return open_path(p, O_RDONLY | O_DIRECTORY, 0); }

std::expected<Fd, Error> open_dir_nofollow(std::optional<int> dirfd, const Path& p) {
  auto c = path_c(p);
  if (!c) return std::unexpected(c.error());
  int fd = ::openat(dirfd.value_or(AT_FDCWD), *c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

std::expected<PlainFile, Error> plain_file_at(int dirfd, const char* name) {
  struct stat st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PlainFile::Absent;
    return std::unexpected(Error::last());
  }
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? PlainFile::Plain : PlainFile::Other;
}

int open_log_at(int dirfd, const char* name) noexcept {
  // O_NONBLOCK: a FIFO planted at the name must not hang the writer (it fails
  // with ENXIO without a reader, or is refused below); no effect on files.
  // A crash log tells of this user's work: it is theirs alone whatever the umask.
  int fd = ::openat(dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::expected<void, Error> clear_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return std::unexpected(Error::last());
  if (::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> preallocate(int fd, std::uint64_t len) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  auto end = static_cast<std::uint64_t>(st.st_size);
  len = std::min(len, kMax - end);
  if (len == 0) return {};
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(len)) != 0)
    return std::unexpected(Error::last());
  return {};
}

bool set_nocache(int fd, bool on) noexcept {
  return ::posix_fadvise(fd, 0, 0, on ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL) == 0;
}

bool flock_exclusive_nonblocking(int fd) noexcept { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

int flock_unlock(int fd) noexcept { return ::flock(fd, LOCK_UN); }

std::optional<std::string> fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[1025];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  // A full buffer may hold a cut path: report nothing rather than a wrong one.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<bool, Error> poll_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(Error::last());
  }
  if (r == 0) return false;
  return (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// ---- dataless files: per-thread bookkeeping (Linux has no dataless files) ----

namespace {
thread_local int t_policy = dataless_seam::kMaterialize;
thread_local bool t_fail_next = false;

bool set_policy(int v) noexcept {
  if (t_fail_next) {
    t_fail_next = false;
    return false;
  }
  t_policy = v;
  return true;
}
}  // namespace

bool is_dataless_error(const Error& e) noexcept { return e.is(EDEADLK); }

NoDatalessScope::~NoDatalessScope() {
  if (restore_) set_policy(previous_);
}

NoDatalessScope no_dataless_materialization_scope() noexcept {
  int old = t_policy;
  bool ok = set_policy(dataless_seam::kOff);
  return NoDatalessScope(ok && old != dataless_seam::kOff, old);
}

bool set_thread_no_dataless_materialization() noexcept { return set_policy(dataless_seam::kOff); }

namespace dataless_seam {
int thread_policy() noexcept { return t_policy; }
void fail_next_set(bool fail) noexcept { t_fail_next = fail; }
}  // namespace dataless_seam

}  // namespace qor_ffi::os
