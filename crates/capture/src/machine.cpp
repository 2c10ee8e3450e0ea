#include "qor_capture/machine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The holder named by the file: its first bytes are a non-zero 32-bit decimal
// and one line feed, else nobody is named (never a wrong number).
std::optional<std::int64_t> read_pid(int fd) {
  char buf[16];
  const auto n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 2 || n > 11 || buf[n - 1] != '\n') return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = buf + n - 1;
  auto [p, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || p != end || buf[0] < '0' || buf[0] > '9' || pid == 0) return std::nullopt;
  return pid;
}

LockError io_error(int e) { return LockError{false, std::nullopt, qor_ffi::os::errno_text(e)}; }

}  // namespace

std::expected<CoreLock, LockError> CoreLock::acquire(const std::filesystem::path& dir,
                                                     std::chrono::milliseconds wait) {
  CoreLock lock;
  lock.path_ = dir / "core.lock";
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Opened anew on every attempt (the last attempt's file is closed here): a
    // file removed or replaced since then must not be the one we lock.
    lock.fd_.reset(::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.fd_) return std::unexpected(io_error(errno));
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat held{}, named{};
      if (::fstat(lock.fd_.get(), &held) != 0) return std::unexpected(io_error(errno));
      const bool named_ok = ::stat(lock.path_.c_str(), &named) == 0;
      // A path that no longer names a file lost it between the open and the
      // lock, as a replaced one did: the next attempt opens what is there now.
      if (!named_ok && errno != ENOENT) return std::unexpected(io_error(errno));
      if (named_ok && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        // The lock is ours whether or not the holder's id could be written.
        const auto text = fmt::format("{}\n", ::getpid());
        (void)::ftruncate(lock.fd_.get(), 0);
        (void)!::pwrite(lock.fd_.get(), text.data(), text.size(), 0);
        return lock;
      }
      ::flock(lock.fd_.get(), LOCK_UN);
    }
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(LockError{true, read_pid(lock.fd_.get()), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qor_capture::machine
