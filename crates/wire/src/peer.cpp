/*
 * Works out which user owns the other end of an accepted connection. For a unix socket the answer
 * comes from the socket's own credentials. For TCP, tcp_peer reads the connection's two addresses,
 * swaps them so that they name the peer's own socket, and passes them to diag_lookup, or to
 * proc_lookup when the first ends in an error. Both lookups fill the same Found record, which
 * owner_of turns into a Peer or Gone. A lookup that ran and found nothing is an answer, not an
 * error, so it does not lead to the fallback.
 */
#include "peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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

// State numbers shared by the inet_diag reply and the st column of /proc/net/tcp; the latter is in
// hex, so a listener shows there as 0A.
constexpr int kTcpTimeWait = 6;
constexpr int kTcpClose = 7;
constexpr int kTcpListen = 10;

// The port stays in network byte order, as the inet_diag id holds it. Any family but AF_INET is
// read as IPv6, so the family must be checked before this is called, as tcp_peer does.
std::uint16_t port_of(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port;
}

// The address in the four 32-bit words of an inet_diag id (network order).
void put_addr(const sockaddr_storage& ss, __be32 (&out)[4]) {
  // An IPv4 address fills only the first word. The other twelve bytes must be zero, because
  // diag_lookup compares all sixteen.
  std::memset(out, 0, sizeof out);
  if (ss.ss_family == AF_INET) std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
  else std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
}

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

std::expected<std::optional<Found>, std::string> diag_lookup(const sockaddr_storage& local,
                                                             const sockaddr_storage& remote) {
  qor_ffi::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::unexpected(fmt::format("sock_diag socket: {}", qor_ffi::os::errno_text(errno)));
  timeval tv{1, 0};  // the kernel answers at once; never hang an accept thread on it
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  // The length counts header and request together, 16 + 56 = 72 bytes.
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // the one socket of this exact id, not a dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request itself rules out no state; the reply's state is judged
  // afterwards.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = port_of(local);
  msg.req.id.idiag_dport = port_of(remote);
  put_addr(local, msg.req.id.idiag_src);
  put_addr(remote, msg.req.id.idiag_dst);
  // No cookie is known for the socket, and this value tells the kernel not to compare one.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  // nl_pid stays 0, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(fmt::format("sock_diag send: {}", qor_ffi::os::errno_text(errno)));
  // Aligned because the bytes are read in place through nlmsghdr pointers.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive that times out after the second set above also ends here, and tcp_peer then turns
    // to the /proc table.
    if (n < 0) return std::unexpected(fmt::format("sock_diag receive: {}", qor_ffi::os::errno_text(errno)));
    // The walk of NLMSG_OK and NLMSG_NEXT, without their mixed-sign comparisons.
    std::size_t left = static_cast<std::size_t>(n);
    // The remainder is lowered before h moves, since both steps read the current header. The min
    // keeps the unsigned count from wrapping: a last message of 70 bytes aligns to 72, and 70 - 72
    // would be a huge number.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                                                     h->nlmsg_len <= left;
         left -= std::min<std::size_t>(left, NLMSG_ALIGN(h->nlmsg_len)),
                h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len))) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Errors arrive as negative errno values. ENOENT means there is no such socket, which is a
        // valid answer.
        if (e->error == -ENOENT) return std::nullopt;
        if (e->error == 0) return std::nullopt;
        return std::unexpected(fmt::format("sock_diag: {}", qor_ffi::os::errno_text(-e->error)));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      // The length test makes sure a whole inet_diag_msg is present before its fields are read.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel falls back to a listener when no connection matches: only
      // the exact pair counts.
      __be32 want_src[4], want_dst[4];
      put_addr(local, want_src);
      put_addr(remote, want_dst);
      const bool exact = m->id.idiag_sport == port_of(local) && m->id.idiag_dport == port_of(remote) &&
                         std::memcmp(m->id.idiag_src, want_src, sizeof want_src) == 0 &&
                         std::memcmp(m->id.idiag_dst, want_dst, sizeof want_dst) == 0;
      // A reply for another pair counts as not found, so tcp_peer reports Gone without trying
      // /proc.
      if (!exact || m->idiag_state == kTcpListen) return std::nullopt;
      return Found{static_cast<uid_t>(m->idiag_uid), m->idiag_inode, m->idiag_state};
    }
  }
}

std::expected<std::optional<Found>, std::string> proc_lookup(const sockaddr_storage& local,
                                                             const sockaddr_storage& remote) {
  const auto want_local = proc_endpoint(local);
  const auto want_remote = proc_endpoint(remote);
  const char* table = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return std::unexpected(fmt::format("{} cannot be read", table));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    // The two queue sizes share one token, as do the timer and its expiry, so the inode is the
    // tenth. A row with fewer tokens is skipped.
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (loc != want_local || rem != want_remote) continue;
    try {
      // The uid and inode are decimal but the state is hex: "06" gives 6 and "0A" gives 10.
      return Found{static_cast<uid_t>(std::stoul(uid)), std::stoull(inode), std::stoi(st, nullptr, 16)};
    } catch (const std::exception&) {
      return std::unexpected(fmt::format("{} has an unreadable row for {}", table, want_local));
    }
  }
  return std::nullopt;
}

std::expected<std::variant<Peer, Gone>, std::string> tcp_peer(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    return std::unexpected(qor_ffi::os::errno_text(errno));
  // port_of and put_addr would read any other family as IPv6, so it is turned away before they
  // run.
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
    return std::unexpected(fmt::format("address family {} is not TCP", local.ss_family));
  // The peer's socket has our remote end as its local one, and ours as its remote.
  auto found = diag_lookup(remote, local);
  if (!found) {
    auto fallback = proc_lookup(remote, local);
    if (!fallback) return std::unexpected(fmt::format("{}; {}", found.error(), fallback.error()));
    found = std::move(fallback);
  }
  return owner_of(*found);
}

// Judges the result of either lookup in the same way. A socket in FIN_WAIT with inode 0 is Gone
// although its state is not one of the two named.
std::variant<Peer, Gone> owner_of(const std::optional<Found>& found) {
  // Not found at all, closing without an owner, or in TIME_WAIT: the peer is
  // gone, and the uid 0 the kernel shows for it is nobody's.
  if (!found || found->inode == 0 || found->state == kTcpTimeWait || found->state == kTcpClose) return Gone{};
  return Peer{found->uid, std::nullopt};
}

}  // namespace qor_wire::peer
