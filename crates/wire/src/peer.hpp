#pragma once
// Who is on the other end of an accepted connection.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace qor_wire::peer {

struct Peer {
  uid_t uid = 0;
  std::optional<std::int64_t> pid;
};

/// A TCP peer whose socket was already closed when it was looked up: it no
/// longer belongs to any process, so its user is unknown (the kernel shows
/// such sockets, closing or in TIME_WAIT, with uid 0 and no inode).
struct Gone {};

/// The unix peer's credentials (SO_PEERCRED).
std::expected<Peer, std::string> unix_peer(int fd);

/// The owner of a loopback TCP peer's socket (no process id is known for
/// TCP), found by the connection's address pair: asked of the kernel's socket
/// diagnostics for that one socket, else looked up in /proc/net/tcp(6); the
/// error says why neither answered.
std::expected<std::variant<Peer, Gone>, std::string> tcp_peer(int fd);

/// One socket as a lookup found it.
struct Found {
  uid_t uid = 0;
  std::uint64_t inode = 0;  ///< 0 once no process holds the socket
  int state = 0;            ///< the kernel's TCP state number
};

/// The socket whose local end is `local` and remote end `remote`, through
/// NETLINK_SOCK_DIAG; nothing when the kernel knows no such socket.
std::expected<std::optional<Found>, std::string> diag_lookup(const sockaddr_storage& local,
                                                             const sockaddr_storage& remote);
/// Whose a socket is that a lookup found: not found, held by no process, or
/// in TIME_WAIT means gone.
std::variant<Peer, Gone> owner_of(const std::optional<Found>& found);
/// The same from /proc/net/tcp or /proc/net/tcp6.
std::expected<std::optional<Found>, std::string> proc_lookup(const sockaddr_storage& local,
                                                             const sockaddr_storage& remote);

}  // namespace qor_wire::peer
