#pragma once
// Who is on the other end of an accepted connection.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qor_wire::peer {

struct Peer {
  uid_t uid = 0;
  std::optional<std::int64_t> pid;
};

/// The unix peer's credentials (SO_PEERCRED).
std::expected<Peer, std::string> unix_peer(int fd);

/// The owner of a loopback TCP peer's socket, found in /proc/net/tcp(6) by
/// the connection's two endpoints (no process id is known for TCP).
std::expected<Peer, std::string> tcp_peer(int fd);

/// Connects to the unix socket once and closes the connection (wakes its accept thread).
void poke_unix(const std::filesystem::path& path);

}  // namespace qor_wire::peer
