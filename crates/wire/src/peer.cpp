#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <fstream>
#include <sstream>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/uds.hpp"

namespace qor_wire::peer {

std::expected<Peer, std::string> unix_peer(int fd) {
  auto cred = qor_ffi::uds::peer_cred(fd);
  if (!cred) return std::unexpected(cred.error().text());
  return Peer{cred->uid, cred->pid ? std::optional<std::int64_t>(*cred->pid) : std::nullopt};
}

namespace {

// The "ADDR:PORT" column of /proc/net/tcp for an address, as the kernel prints it.
std::string proc_endpoint(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    return fmt::format("{:08X}:{:04X}", s4->sin_addr.s_addr, ntohs(s4->sin_port));
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::uint32_t w[4];
  std::memcpy(w, &s6->sin6_addr, sizeof w);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(s6->sin6_port));
}

}  // namespace

std::expected<Peer, std::string> tcp_peer(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    return std::unexpected(qor_ffi::os::errno_text(errno));
  // The peer's socket has our remote endpoint as its local one, and ours as its remote.
  const auto want_local = proc_endpoint(remote);
  const auto want_remote = proc_endpoint(local);
  const char* table = remote.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return std::unexpected(fmt::format("{} cannot be read", table));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (loc == want_local && rem == want_remote) return Peer{static_cast<uid_t>(std::stoul(uid)), std::nullopt};
  }
  return std::unexpected(fmt::format("the peer socket {} is not in {}", want_local, table));
}

void poke_unix(const std::filesystem::path& path) {
  qor_ffi::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, s.data(), s.size());
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace qor_wire::peer
