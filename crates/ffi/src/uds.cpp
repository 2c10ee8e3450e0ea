#include "qor_ffi/uds.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor_ffi::uds {
namespace {
constexpr std::size_t kMaxFds = 4;
}

std::expected<std::size_t, Error> send_with_fd(int sock, std::span<const std::byte> payload, int fd) {
  if (payload.empty()) return std::unexpected(Error::invalid_input("a descriptor needs at least one byte of data"));
  iovec iov{const_cast<std::byte*>(payload.data()), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    // MSG_NOSIGNAL: a vanished peer is an EPIPE error, never a SIGPIPE.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<std::size_t, Error> send_with_fd(int sock, std::string_view payload, int fd) {
  return send_with_fd(sock, std::as_bytes(std::span(payload.data(), payload.size())), fd);
}

std::expected<std::size_t, Error> recv_with_fds(int sock, std::span<std::byte> buf, std::vector<Fd>& fds) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec atomically.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno != EINTR) return std::unexpected(Error::last());
  }
  const std::size_t before = fds.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    fds.resize(before);  // closes what this call appended
    return std::unexpected(Error::invalid_data("SCM_RIGHTS control message truncated"));
  }
  return static_cast<std::size_t>(n);
}

std::expected<PeerCred, Error> peer_cred(int sock) {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return std::unexpected(Error::last());
  PeerCred out{cr.uid, cr.gid, std::nullopt};
  if (cr.pid > 0) out.pid = cr.pid;
  return out;
}

uid_t euid() noexcept { return ::geteuid(); }

}  // namespace qor_ffi::uds
