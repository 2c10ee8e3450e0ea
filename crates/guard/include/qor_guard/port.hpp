#pragma once
// The port guard: the only way the engine opens its TCP listener (loopback
// only, never a shared port) and connects to it to wake its accept thread.

#include <cstdint>
#include <expected>
#include <string>

#include "qor_ffi/fd.hpp"
#include "qor_guard/error.hpp"

namespace qor_guard::port {

/// A numeric IP address (IPv4 dotted or IPv6) with a port.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;
  /// "ip:port", or "[ip]:port" for IPv6.
  std::string text() const;
};

/// True for 127.0.0.0/8 and exactly ::1 (an IPv4-mapped address is not loopback).
bool is_loopback(const std::string& ip);

struct PortGuard {
  /// A listening TCP socket on `addr`, or `Address`, `PortInUse` or `Io`.
  static std::expected<qor_ffi::Fd, error::GuardError> listen(const SocketAddr& addr);
  /// A connected TCP stream to `addr`, or `Io` ("connect {addr}").
  static std::expected<qor_ffi::Fd, error::GuardError> connect(const SocketAddr& addr);
};

/// The local address of a bound socket, or `Io` with "local_addr".
std::expected<SocketAddr, error::GuardError> local_addr(int fd);

}  // namespace qor_guard::port
