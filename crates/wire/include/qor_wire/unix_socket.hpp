#pragma once
// The engine's unix socket: "<tmp>/qor-core/<port>.sock", folder 0700,
// socket 0600, same-user peers only. A stale socket (connect refused, or no
// listener behind the file) is replaced; a live one refuses the start.

#include <cstdint>
#include <expected>
#include <filesystem>

#include <sys/types.h>

#include "qor_ffi/fd.hpp"
#include "qor_guard/error.hpp"

namespace qor_wire::unix_socket {

inline constexpr std::size_t kMaxPathBytes = 103;

/// The socket folder and the user that owns it and may connect.
struct UdsConfig {
  std::filesystem::path dir;
  uid_t uid = 0;
  /// "qor-core" in TMPDIR, else /tmp; the effective user id.
  static UdsConfig for_this_user();
};

/// The folder joined with "<port>.sock".
std::filesystem::path socket_path(const std::filesystem::path& dir, std::uint16_t port);

/// A bound, listening unix socket and its path.
struct Bound {
  qor_ffi::Fd fd;
  std::filesystem::path path;
};

/// Binds the socket for the port safely (see the header comment), or a guard error.
std::expected<Bound, qor_guard::error::GuardError> bind(const UdsConfig& cfg, std::uint16_t port);

}  // namespace qor_wire::unix_socket
