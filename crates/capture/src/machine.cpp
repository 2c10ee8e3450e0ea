#include "qor_capture/machine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/core.h>
#include <thread>

#include "qor_ffi/os_error.hpp"

namespace qor_capture::machine {

std::string LockError::text() const {
  if (!held_by_other) return system;
  return holder_pid ? fmt::format("pid {}", *holder_pid) : std::string("pid unknown");
}

namespace {

std::optional<std::int64_t> read_pid(int fd) {
  char buf[32] = {};
  const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::int64_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || p != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<CoreLock, LockError> CoreLock::acquire(const std::filesystem::path& dir,
                                                     std::chrono::milliseconds wait) {
  CoreLock lock;
  lock.path_ = dir / "core.lock";
  lock.fd_.reset(::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.fd_) return std::unexpected(LockError{false, std::nullopt, qor_ffi::os::errno_text(errno)});
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) return std::unexpected(LockError{false, std::nullopt, qor_ffi::os::errno_text(e)});
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(LockError{true, read_pid(lock.fd_.get()), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lock.fd_.get(), 0) != 0 ||
      ::pwrite(lock.fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return std::unexpected(LockError{false, std::nullopt, qor_ffi::os::errno_text(errno)});
  return lock;
}

}  // namespace qor_capture::machine
