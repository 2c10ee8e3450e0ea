#pragma once
// The connection writer of a client: plain writes, and on the unix socket a
// line with one descriptor attached.

#include <expected>
#include <string>
#include <string_view>

namespace qor_wire::conn {

/// TCP or the engine's unix socket.
enum class Kind { Tcp, Unix };

/// A write failure: the system error number, or a fixed message.
struct WriteError {
  int code = 0;
  std::string message;
  std::string text() const;
};

/// A socket the write thread owns (its own duplicate of the client's socket).
class Conn {
 public:
  Conn(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  /// Writes all bytes (send on TCP, write on unix); interrupted writes are retried.
  std::expected<void, WriteError> write_all(std::string_view bytes) const;
  /// Writes the bytes with `fd` attached (unix only; on TCP: "a descriptor cannot cross a TCP socket").
  std::expected<void, WriteError> write_with_fd(std::string_view bytes, int fd) const;
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Kind kind_;
  int fd_;
};

}  // namespace qor_wire::conn
