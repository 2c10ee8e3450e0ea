/*
 * Connects to the server over loopback TCP or a Unix socket, sends whole strings and reads the
 * answers line by line. The connect functions return an empty Fd on failure. Reader collects bytes
 * in a buffer that lasts between calls, so one read may serve several line() calls, and it stores
 * descriptors that arrive with the bytes in fds.
 */
#pragma once
// A small blocking test client for the server's sockets, with time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor_ffi/fd.hpp"

namespace wire_test {

inline qor_ffi::Fd connect_tcp(std::uint16_t port) {
  qor_ffi::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return qor_ffi::Fd();
  return fd;
}

inline qor_ffi::Fd connect_unix(const std::filesystem::path& p) {
  qor_ffi::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return qor_ffi::Fd();
  return fd;
}

inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A closed peer gives an error here instead of a SIGPIPE that would end the test process. send
    // may take only part of the text, so the loop drops what was taken and goes on.
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Reads lines from a socket with a per-call time-out; keeps passed descriptors.
class Reader {
 public:
  // Borrows the descriptor: the caller must keep it open as long as the Reader is used.
  explicit Reader(int fd) : fd_(fd) {}
  /// The next line (without "\n"), or nothing on time-out or end of stream.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looked at before the clock, so a line already in the buffer is returned even with a zero
      // time-out.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      // Worked out again on each pass: a peer that trickles bytes without a newline cannot stretch
      // the wait past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[65536];
      // Room for four descriptors in one message; the kernel does not deliver those that do not
      // fit.
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov{tmp, sizeof tmp};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      auto n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      // A read error counts as the end, too. An unfinished line left in buf_ is not returned.
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          // The header's own length is taken off first: with two descriptors 8 bytes of data
          // remain, and 8 / 4 = 2.
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
          }
        }
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  /// True once the peer closed (waits at most `timeout`).
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Lines that still arrive are read and thrown away. Only a line() that gives nothing without
    // reaching the end, a time-out, makes this false.
    while (!eof_) {
      if (!line(timeout) && !eof_) return false;
    }
    return true;
  }
  std::vector<qor_ffi::Fd> fds;

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace wire_test
