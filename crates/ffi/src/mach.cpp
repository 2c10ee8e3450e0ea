/*
 * Passes small fixed-size messages over Unix sockets, each with a 64-bit value and at most one
 * socket descriptor. A receiver is either one end of a socket pair, keeping the other end to
 * duplicate senders from, or a datagram socket bound to an abstract name that senders connect to.
 * Both directions poll first and then make a non-blocking call. A separate mutex-guarded slot
 * holds one registered sender for the whole process.
 */
#include "qor_ffi/mach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "qor_ffi/os_error.hpp"

namespace qor_ffi::bridge {

namespace {

MachError other(std::string_view op, int e) { return {MachError::Kind::Other, fmt::format("{}: {}", op, os::errno_text(e))}; }
MachError foreign() { return {MachError::Kind::InvalidData, "a foreign mach message"}; }

// Makes the kernel attach the sender's credentials to what this socket receives; without them
// recv() reports sender 0.
void pass_credentials(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// The abstract address of a named service: "\0qor-port:" + name.
socklen_t service_address(std::string_view name, sockaddr_un& a) {
  // The zeroed first byte of sun_path is what marks the address as abstract, so no file is created
  // for it.
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string path = std::string("qor-port:") + std::string(name);
  const std::size_t n = std::min(path.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, path.data(), n);
  // Each byte within the length is part of an abstract name, so the unused tail must be left out.
  // For the name "abc" this is 2 + 1 + 12 = 15.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::mutex g_reg_mu;
Fd g_registered;  // guarded by g_reg_mu

}  // namespace

std::expected<MachReceive, MachError> MachReceive::create() {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, which recv() relies on when it checks the size of one
  // message.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(other("mach_port_allocate", errno));
  MachReceive r;
  r.fd_.reset(sv[0]);
  // Holding the far end keeps the channel open when no sender exists yet or the last one has gone.
  r.peer_.reset(sv[1]);
  pass_credentials(r.fd_.get());
  return r;
}

std::expected<MachReceive, MachError> MachReceive::check_in(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(MachError{MachError::Kind::Other, "NUL in name"});
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(other("bootstrap_check_in", errno));
  MachReceive r;
  r.fd_.reset(fd);
  pass_credentials(fd);
  sockaddr_un a;
  socklen_t len = service_address(name, a);
  // An abstract name can be bound by one socket at a time, so a second check-in under a live name
  // fails here.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return std::unexpected(other("bootstrap_check_in", errno));
  // Keeps the raw address with its leading NUL, since make_send() must connect with exactly these
  // bytes and this length.
  r.service_.assign(reinterpret_cast<const char*>(&a), len);
  return r;
}

std::expected<MachSend, MachError> MachReceive::make_send() const {
  if (peer_) {
    // A duplicate gives the sender a lifetime of its own: closing it leaves peer_ open for further
    // senders.
    int d = ::fcntl(peer_.get(), F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(other("mach_port_insert_right", errno));
    return MachSend(Fd(d));
  }
  if (service_.empty()) return std::unexpected(other("mach_port_insert_right", EBADF));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(other("mach_port_insert_right", errno));
  Fd s(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(service_.data()), static_cast<socklen_t>(service_.size())) != 0)
    return std::unexpected(other("mach_port_insert_right", errno));
  return MachSend(std::move(s));
}

std::expected<MachSend, MachError> MachSend::look_up(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(MachError{MachError::Kind::Other, "NUL in name"});
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(other("bootstrap_look_up", errno));
  Fd s(fd);
  sockaddr_un a;
  const socklen_t len = service_address(name, a);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0)
    return std::unexpected(other("bootstrap_look_up", errno));
  return MachSend(std::move(s));
}

std::expected<MachMessage, MachError> MachReceive::recv(int timeout_ms) const {
  pollfd p{fd_.get(), POLLIN, 0};
  for (;;) {
    // A signal restarts the wait with the full timeout. As usual for poll, a negative timeout
    // waits without limit.
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) break;
    if (n == 0) return std::unexpected(MachError{MachError::Kind::TimedOut, "mach_msg receive timed out"});
    if (errno != EINTR) return std::unexpected(other("mach_msg(receive)", errno));
  }
  // The spare byte lets a message that is one byte too long show up as a wrong size.
  unsigned char buf[kMachMessageBytes + 1];
  // Has room for more descriptors than the one allowed, so a message with a few extras can be
  // taken in, refused, and its descriptors closed.
  alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t got;
  do {
    // Another reader may have taken the message since the poll. MSG_DONTWAIT then gives EAGAIN,
    // reported below as a timeout, instead of blocking.
    got = ::recvmsg(fd_.get(), &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN) return std::unexpected(MachError{MachError::Kind::TimedOut, "mach_msg receive timed out"});
    return std::unexpected(other("mach_msg(receive)", errno));
  }
  std::vector<Fd> fds;
  pid_t sender = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the header, so that is taken off first: one descriptor leaves 4 bytes, a
      // count of 1.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      sender = cr.pid;
    }
  }
  // Anything but our one format is destroyed: `fds` closes what came with it.
  if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got != static_cast<ssize_t>(kMachMessageBytes) ||
      std::memcmp(buf, kMachTag, 4) != 0 || fds.size() > 1)
    return std::unexpected(foreign());
  // The tag takes bytes 0 to 3, the count 4 to 7 and the value 8 to 15. Numbers are in host byte
  // order, as both ends are on one machine.
  std::uint32_t count;
  std::memcpy(&count, buf + 4, 4);
  if (count != 1) return std::unexpected(foreign());
  // The descriptor becomes a sender in the result, so anything that is not a socket is refused.
  if (!fds.empty() && !is_socket(fds[0].get())) return std::unexpected(foreign());
  MachMessage out;
  std::memcpy(&out.value, buf + 8, 8);
  out.sender = sender;
  if (!fds.empty()) out.port.emplace(std::move(fds[0]));
  return out;
}

// A null or empty port sends the value alone. A passed descriptor is duplicated by the kernel, so
// the caller keeps its own.
std::expected<void, MachError> MachSend::send(std::uint64_t value, const MachSend* port, int timeout_ms) const {
  unsigned char buf[kMachMessageBytes];
  std::memcpy(buf, kMachTag, 4);
  const std::uint32_t count = 1;
  std::memcpy(buf + 4, &count, 4);
  std::memcpy(buf + 8, &value, 8);
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(int))];
  if (port != nullptr && *port) {
    std::memset(ctl, 0, sizeof ctl);
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = port->fd();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  pollfd p{fd_.get(), POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) break;
    if (n == 0) return std::unexpected(other("mach_msg(send)", ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(other("mach_msg(send)", errno));
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a vanished receiver into an error return; otherwise a SIGPIPE could end
    // the process.
    sent = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // The queue can fill up between poll and send, so EAGAIN is reported like a poll that ran out of
  // time.
  if (sent < 0) return std::unexpected(other("mach_msg(send)", errno == EAGAIN ? ETIMEDOUT : errno));
  return {};
}

std::expected<void, MachError> register_ports(const MachSend* port) {
  std::lock_guard lk(g_reg_mu);
  if (port == nullptr || !*port) {
    g_registered.reset();
    return {};
  }
  // Stores a duplicate, so the caller may close its port afterwards. If duplication fails, the
  // earlier registration stays.
  int d = ::fcntl(port->fd(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(other("mach_ports_register", errno));
  g_registered.reset(d);
  return {};
}

// The number is only lent: the slot still owns the descriptor, and the next register_ports() that
// succeeds closes it.
std::optional<int> registered_port() noexcept {
  std::lock_guard lk(g_reg_mu);
  if (!g_registered) return std::nullopt;
  return g_registered.get();
}

}  // namespace qor_ffi::bridge
