#pragma once
// Descriptor passing over unix sockets (SCM_RIGHTS) and peer credentials.
//
// One socket must not be read by two threads at once or written by two
// threads at once: a payload and the descriptor that travels with it belong
// together. The operations keep no state.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_ffi::uds {

using qor_ffi::os::Error;

/// Who is at the other end of a connected unix socket.
struct PeerCred {
  uid_t uid = 0;              ///< effective user id
  gid_t gid = 0;              ///< effective group id
  std::optional<pid_t> pid;   ///< process id, when the system reports a positive one
  bool operator==(const PeerCred&) const = default;
};

/// Sends `payload` (at least one byte) with `fd` attached, retrying on EINTR.
/// Returns the payload bytes sent; a short count means the descriptor went
/// with the first bytes and the caller sends the rest as plain data. An empty
/// payload is refused: "a descriptor needs at least one byte of data".
std::expected<std::size_t, Error> send_with_fd(int sock, std::span<const std::byte> payload, int fd);
std::expected<std::size_t, Error> send_with_fd(int sock, std::string_view payload, int fd);

/// Receives into `buf` and appends every descriptor that came with it to
/// `fds` (close-on-exec). Returns the byte count (0: the peer closed). When
/// more descriptors arrived than fit (up to four per call), every descriptor
/// of this call is closed, `fds` is left as it was, and the result is the
/// invalid-data error "SCM_RIGHTS control message truncated" (the payload of
/// that call is lost).
std::expected<std::size_t, Error> recv_with_fds(int sock, std::span<std::byte> buf, std::vector<Fd>& fds);

/// The peer's credentials (SO_PEERCRED).
std::expected<PeerCred, Error> peer_cred(int sock);

/// This process's effective user id.
uid_t euid() noexcept;

}  // namespace qor_ffi::uds
