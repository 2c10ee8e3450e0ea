/*
 * Writes whole buffers to a connected socket, looping over short sends, and can pass a descriptor
 * along with the first bytes on a kind that is not TCP.
 */
#include "qor_wire/conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qor_ffi/os_error.hpp"
#include "qor_ffi/uds.hpp"

namespace qor_wire::conn {

std::string WriteError::text() const { return message.empty() ? qor_ffi::os::errno_text(code) : message; }

std::expected<void, WriteError> Conn::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    // send(MSG_NOSIGNAL) on both kinds: a peer that went away must never raise SIGPIPE.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted send took no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(WriteError{errno, {}});
    }
    // Without this exit a send that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(WriteError{0, "the socket accepted no bytes"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, WriteError> Conn::write_with_fd(std::string_view bytes, int fd) const {
  if (kind_ == Kind::Tcp) return std::unexpected(WriteError{0, "a descriptor cannot cross a TCP socket"});
  auto sent = qor_ffi::uds::send_with_fd(fd_, bytes, fd);
  if (!sent) return std::unexpected(WriteError{sent.error().code, sent.error().message});
  if (*sent == 0) return std::unexpected(WriteError{0, "the socket accepted no bytes"});
  // The descriptor went with the first part, so the rest goes as plain bytes: of 10 bytes with 4
  // sent, write_all gets the last 6.
  return write_all(bytes.substr(*sent));
}

}  // namespace qor_wire::conn
