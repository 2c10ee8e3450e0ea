#pragma once
// The engine's unix socket: "<tmp>/qor-core/<port>.sock" in a temporary
// folder of this user's own (a folder every user shares would let another
// user take the name first and lock this one out), folder 0700,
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
  /// The folder holding `dir` is this user's own, made 0700 when missing
  /// and refused when another user holds it (the fallback under /tmp).
  bool private_parent = false;
  /// "qor-core" in this user's own temporary folder: TMPDIR when set, else
  /// XDG_RUNTIME_DIR when set and this user's, else "/tmp/qor-<uid>"; the
  /// effective user id.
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
