// Looks up TCP peers on loopback as whoever runs it and prints what it found:
//   "live uid N"      a connected peer (N: its owner's uid)
//   "closed gone"     a peer that closed before the lookup
//   "timewait gone"   a peer in TIME_WAIT
//   "agree 1"         both lookups (sock_diag, /proc) give one owner and inode
//   "served N"        N of the live same-user clients of a running server were answered
// Run as an ordinary user, where uid 0 is another user's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "../client.hpp"
#include "../../src/peer.hpp"
#include "qor_wire/server.hpp"

namespace {

struct Pair {
  qor_ffi::Fd listener, client, server;
};

Pair connected() {
  Pair p;
  p.listener = qor_ffi::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(p.listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(p.listener.get(), 8) != 0 ||
      ::getsockname(p.listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return p;
  p.client = wire_test::connect_tcp(ntohs(sa.sin_port));
  p.server = qor_ffi::Fd(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return p;
}

std::string shown(const std::expected<std::variant<qor_wire::peer::Peer, qor_wire::peer::Gone>, std::string>& r) {
  if (!r) return "error " + r.error();
  if (std::holds_alternative<qor_wire::peer::Gone>(*r)) return "gone";
  return "uid " + std::to_string(std::get<qor_wire::peer::Peer>(*r).uid);
}

class Echo final : public qor_wire::service::Service {
 public:
  std::optional<qor_wire::service::Instant> deadline() override { return std::nullopt; }
  void wake(qor_wire::service::Cx&, std::any) override {}
  void call(qor_wire::service::Cx& cx, qor_wire::service::Request r) override {
    cx.answer(std::move(r.reply), qor_json::Value(r.method));
  }
  void on_deadline(qor_wire::service::Cx&) override {}
  void tick(qor_wire::service::Cx&) override {}
  void stop() override {}
};

}  // namespace

int main() {
  {
    auto p = connected();
    std::printf("live %s\n", shown(qor_wire::peer::tcp_peer(p.server.get())).c_str());
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    ::getsockname(p.server.get(), reinterpret_cast<sockaddr*>(&local), &ll);
    ::getpeername(p.server.get(), reinterpret_cast<sockaddr*>(&remote), &rl);
    auto d = qor_wire::peer::diag_lookup(remote, local);
    auto f = qor_wire::peer::proc_lookup(remote, local);
    const bool agree = d && f && *d && *f && (*d)->uid == (*f)->uid && (*d)->inode == (*f)->inode && (*d)->inode != 0;
    std::printf("agree %d\n", agree ? 1 : 0);
  }
  {
    auto p = connected();
    p.client.reset();  // FIN_WAIT2, held by no process
    std::printf("closed %s\n", shown(qor_wire::peer::tcp_peer(p.server.get())).c_str());
  }
  {
    // The peer closes first and then gets our FIN: TIME_WAIT on its side. Our
    // socket is closed by then, so the pair is looked up as it was.
    auto p = connected();
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    ::getsockname(p.server.get(), reinterpret_cast<sockaddr*>(&local), &ll);
    ::getpeername(p.server.get(), reinterpret_cast<sockaddr*>(&remote), &rl);
    p.client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto d = qor_wire::peer::diag_lookup(remote, local);
    auto f = qor_wire::peer::proc_lookup(remote, local);
    const bool tw = d && *d && (*d)->state == 6 && f && *f && (*f)->state == 6;
    const bool gone = d && f && std::holds_alternative<qor_wire::peer::Gone>(qor_wire::peer::owner_of(*d)) &&
                      std::holds_alternative<qor_wire::peer::Gone>(qor_wire::peer::owner_of(*f));
    std::printf("timewait %s\n", tw && gone ? "gone" : "not-seen");
  }
  {
    // A server with clients that send a request and close at once, and one
    // that waits for its answer; the server's own lines go to standard error.
    qor_wire::server::StartSettings s;
    auto srv = qor_wire::server::Server::start_service_with(
        s, [](qor_wire::service::Waker, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
          return std::make_unique<Echo>();
        });
    if (!srv) {
      std::printf("server %s\n", srv.error().message().c_str());
      return 1;
    }
    const auto port = (*srv)->local_addr().port;
    const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\n";
    for (int i = 0; i < 40; ++i) {
      auto c = wire_test::connect_tcp(port);
      wire_test::send_all(c.get(), req);
    }
    int served = 0;
    for (int i = 0; i < 2; ++i) {
      auto c = wire_test::connect_tcp(port);
      wire_test::send_all(c.get(), req);
      wire_test::Reader r(c.get());
      if (r.line() == std::optional<std::string>(R"({"id":1,"jsonrpc":"2.0","result":"m"})")) ++served;
    }
    std::printf("served %d\n", served);
    std::fflush(stdout);
    (*srv)->shutdown();
  }
  return 0;
}
