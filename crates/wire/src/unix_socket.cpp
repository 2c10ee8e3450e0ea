/*
 * Chooses a per-user directory for the server's Unix socket and binds a listening socket there.
 * bind() works from the outside in: path length and path guard, then the parent folder if it is
 * ours to manage, then the directory, then whatever already holds the socket path. A leftover
 * socket is removed only after a connection attempt shows that nobody serves it. Failures come
 * back as a GuardError, either a refusal with its reason or the failed operation with its errno
 * text.
 */
#include "qor_wire/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>

#include "qor_ffi/os_error.hpp"
#include "qor_guard/path.hpp"

namespace qor_wire::unix_socket {

using qor_guard::error::GuardError;

// Takes the first usable of three places. A non-empty TMPDIR is used as given; XDG_RUNTIME_DIR
// must be absolute and a real directory of this user, and lstat makes a symlink fail that test.
// Otherwise uid 1000 gets /tmp/qor-1000/qor-core, with the last field set so that bind() also
// creates and checks /tmp/qor-1000.
UdsConfig UdsConfig::for_this_user() {
  const uid_t me = ::geteuid();
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    return UdsConfig{std::filesystem::path(tmp) / "qor-core", me};
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    struct stat st{};
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me)
      return UdsConfig{std::filesystem::path(run) / "qor-core", me};
  }
  return UdsConfig{std::filesystem::path(fmt::format("/tmp/qor-{}", me)) / "qor-core", me, true};
}

std::filesystem::path socket_path(const std::filesystem::path& dir, std::uint16_t port) {
  return dir / fmt::format("{}.sock", port);
}

namespace {

GuardError refusal(const std::filesystem::path& p, std::string why) { return qor_guard::error::address(p.string(), std::move(why)); }
GuardError io(std::string_view op, const std::filesystem::path& p, int e) {
  return qor_guard::error::io(fmt::format("{} {}", op, p.string()), qor_ffi::os::errno_text(e));
}

// Zeroing first leaves the bytes after the path as its terminator. Returns false for a path over
// kMaxPathBytes, with nothing copied.
bool fill_addr(const std::filesystem::path& p, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  const auto& s = p.native();
  if (s.size() > kMaxPathBytes) return false;
  std::memcpy(sa.sun_path, s.data(), s.size());
  return true;
}

}  // namespace

std::expected<Bound, GuardError> bind(const UdsConfig& cfg, std::uint16_t port) {
  const auto path = socket_path(cfg.dir, port);
  if (path.native().size() > kMaxPathBytes)
    return std::unexpected(refusal(path, fmt::format("the socket path is {} bytes; sun_path holds {}",
                                                     path.native().size(), kMaxPathBytes)));
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(guard.error());
  // Checked before the first mkdir, so a refused path leaves no new folders behind.
  if (auto ok = guard->check(path); !ok) return std::unexpected(ok.error());

  struct stat st {};
  if (cfg.private_parent) {
    const auto parent = cfg.dir.parent_path();
    if (::lstat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(io("stat", parent, errno));
      // EEXIST means another process made the folder since the lstat. That is no error, but the
      // folder is then looked at again, so the type and owner checks below see what is really
      // there.
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io("mkdir", parent, errno));
      if (::lstat(parent.c_str(), &st) != 0) return std::unexpected(io("stat", parent, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(refusal(parent, "the socket directory's folder is not a directory (or is a symlink)"));
    if (st.st_uid != ::geteuid())
      return std::unexpected(
          refusal(parent, fmt::format("the socket directory's folder belongs to uid {}", st.st_uid)));
    if ((st.st_mode & 0777) != 0700 && ::chmod(parent.c_str(), 0700) != 0)
      return std::unexpected(io("chmod 0700", parent, errno));
  }
  // lstat rather than stat: a symlink at this name is reported as itself and refused, not
  // followed. Unlike the parent, a directory that appears between the lstat and the mkdir is an
  // error.
  if (::lstat(cfg.dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io("stat", cfg.dir, errno));
    if (::mkdir(cfg.dir.c_str(), 0700) != 0) return std::unexpected(io("mkdir", cfg.dir, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(refusal(cfg.dir, "the socket directory is not a directory (or is a symlink)"));
  } else if (st.st_uid != ::geteuid()) {
    return std::unexpected(refusal(cfg.dir, fmt::format("the socket directory belongs to uid {}", st.st_uid)));
  }
  // Runs for a new directory as well as a found one, since an earlier run or the umask may have
  // left other mode bits.
  if (::chmod(cfg.dir.c_str(), 0700) != 0) return std::unexpected(io("chmod 0700", cfg.dir, errno));

  sockaddr_un sa{};
  // The result can be ignored: the length was checked at the top.
  fill_addr(path, sa);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(refusal(path, "a non-socket file holds the socket path"));
    // Non-blocking, so a live server with a full backlog answers EAGAIN at once instead of holding
    // up this start.
    qor_ffi::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return std::unexpected(io("stat", path, errno));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      return std::unexpected(refusal(path, "another live process serves this socket"));
    const int e = errno;
    // Only a refused connection proves nobody listens; a busy listener (EAGAIN) is alive.
    if (e != ECONNREFUSED && e != ENOENT) {
      if (e == EAGAIN) return std::unexpected(refusal(path, "another live process serves this socket"));
      return std::unexpected(io("connect", path, e));
    }
    // Reached after ECONNREFUSED or ENOENT. The file may have vanished by now, and that is as good
    // as removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io("unlink stale socket", path, errno));
  } else if (errno != ENOENT) {
    return std::unexpected(io("stat", path, errno));
  }

  qor_ffi::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(io("bind", path, errno));
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first because unlink may overwrite errno, and the error should tell of the chmod.
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(io("chmod 0600", path, e));
  }
  return Bound{std::move(fd), path};
}

}  // namespace qor_wire::unix_socket
