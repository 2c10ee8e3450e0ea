#pragma once
// The wire bench's floors beside the request server: a minimal epoll line
// echo (one thread, no hand-off) and a relay of the server's own thread
// shape (per client a read thread that frames lines and bounds what is in
// flight, one control thread behind the server's control channel, per
// client a write thread behind the server's outbound queue; it answers each
// line with the fixed answer, so it pays the hand-offs and none of the
// parsing and dispatch). Each owns its threads and joins them when it goes,
// so a run ends with nothing running on its freed state.
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/client.hpp"
#include "qor_wire/framer.hpp"
#include "qor_wire/server.hpp"

namespace wire_bench {

inline constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{}})"
                                             "\n";
inline constexpr std::string_view kAnswer = R"({"id":1,"jsonrpc":"2.0","result":true})"
                                            "\n";

/// A listening socket on loopback TCP (an empty path, any port) or on a unix path.
struct Listener {
  Listener(bool unix_socket, const std::filesystem::path& path) : unix_(unix_socket), path_(path) {
    if (unix_socket) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
    ::listen(fd, 64);
  }
  ~Listener() {
    ::close(fd);
    if (unix_) ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  /// A new connection to it (the client's end).
  qor_ffi::Fd connect() const { return unix_ ? wire_test::connect_unix(path_) : wire_test::connect_tcp(port); }
  bool unix_socket() const { return unix_; }

  int fd = -1;
  std::uint16_t port = 0;

 private:
  bool unix_;
  std::filesystem::path path_;
};

/// One epoll thread that answers every request line with the fixed answer.
class EchoServer {
 public:
  EchoServer(bool unix_socket, const std::filesystem::path& path) : listener_(unix_socket, path) {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "bench-echo");
      loop();
    });
  }
  /// Stops the thread and closes every connection it served.
  ~EchoServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  const Listener& listener() const { return listener_; }

 private:
  void loop() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {listener_.fd, stop_}) {
      epoll_event ev{EPOLLIN, {.fd = fd}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<int> clients;
    std::array<epoll_event, 64> events;
    std::vector<char> buf(65536);
    std::string out;
    bool stopping = false;
    while (!stopping) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_) {
          stopping = true;
          break;
        }
        if (fd == listener_.fd) {
          const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          if (!listener_.unix_socket()) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          clients.push_back(c);
          continue;
        }
        const auto got = ::read(fd, buf.data(), buf.size());
        if (got <= 0) {
          std::erase(clients, fd);
          ::close(fd);
          continue;
        }
        out.clear();
        for (ssize_t k = 0; k < got; ++k)
          if (buf[static_cast<std::size_t>(k)] == '\n') out += kAnswer;
        wire_test::send_all(fd, out);
      }
    }
    for (const int c : clients) ::close(c);
    ::close(ep);
  }
  Listener listener_;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::thread thread_;
};

/// The server's channel, in-flight bound and outbound queue, with nothing
/// between them but the fixed answer.
class RelayServer {
 public:
  RelayServer(bool unix_socket, const std::filesystem::path& path) : listener_(unix_socket, path) {
    control_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "bench-relay-ctl");
      control();
    });
    accept_ = std::thread([this] { accept(); });
  }
  /// Stops accepting, closes every client as the server's shutdown does,
  /// and joins every thread.
  ~RelayServer() {
    stop_.store(true);
    // The accept loop looks at the flag after each connection: one wakes it.
    { const auto poke = listener_.connect(); }
    accept_.join();
    std::vector<Served> served;
    {
      const std::lock_guard l(mu_);
      served.swap(served_);
    }
    for (auto& s : served) {
      s.client->out().abort();
      s.client->flight().close();
      s.client->shutdown_conn();
    }
    for (auto& s : served) {
      s.read.join();
      s.write.join();
    }
    control_.join();
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  const Listener& listener() const { return listener_; }

 private:
  struct Served {
    std::shared_ptr<qor_wire::server::Client> client;
    std::thread read, write;
  };
  void accept() {
    using namespace qor_wire;
    std::uint64_t number = 0;
    for (;;) {
      const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (stop_.load()) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      int one = 1;
      if (!listener_.unix_socket()) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const auto kind = listener_.unix_socket() ? conn::Kind::Unix : conn::Kind::Tcp;
      // A client of the bench never has its queue overflow: 8 requests in flight.
      auto client = std::make_shared<server::Client>(++number, kind, qor_ffi::Fd(c), answer_);
      Served s{client, {}, {}};
      s.read = std::thread([client, kind, sender = server::Sender(channel_)] {
        ::pthread_setname_np(::pthread_self(), "bench-relay-rd");
        framer::LineFramer fr(client->conn_fd(), kind == conn::Kind::Tcp ? framer::Source::Tcp : framer::Source::Unix);
        for (;;) {
          auto frame = fr.next_frame();
          const auto* line = std::get_if<framer::Line>(&frame);
          if (line == nullptr) break;
          const auto weight = framer::line_weight(line->bytes);
          if (!client->flight().acquire(weight)) break;
          const auto now = service::Clock::now();
          if (!sender.send(server::RenderedMsg{std::string(kAnswer), client, weight, now, now})) break;
        }
      });
      s.write = std::thread([client, kind] {
        ::pthread_setname_np(::pthread_self(), "bench-relay-wr");
        const conn::Conn out(kind, client->conn_fd());
        std::string buf;
        while (auto next = client->out().pop_item()) {
          buf += *std::get<outbox::LineItem>(next->first).bytes;
          if (!next->second) {
            if (!out.write_all(buf)) break;
            buf.clear();
          }
        }
      });
      const std::lock_guard l(mu_);
      served_.push_back(std::move(s));
    }
  }
  void control() {
    using namespace qor_wire;
    // Received as the server's control thread receives, a burst at a time,
    // and the write threads woken as it wakes them, once a burst.
    std::deque<server::Msg> batch;
    server::WakeBatch wakes;
    const server::WakeBatch::Hold hold(wakes);
    while (!stop_.load()) {
      if (channel_->recv_all(batch, server::kTick) != server::Channel::Recv::Got) continue;
      for (auto& m : batch) {
        auto& r = std::get<server::RenderedMsg>(m);
        r.client->flight().release(r.weight);
        r.client->push(outbox::LineItem{answer_, nullptr}, answer_->size() + outbox::kItemOverhead);
      }
      batch.clear();
      wakes.ring();
    }
  }
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Served> served_;  // under `mu_`
  std::shared_ptr<qor_wire::server::Channel> channel_ =
      std::make_shared<qor_wire::server::Channel>(qor_wire::server::kChannelCapacity);
  // A sender for the relay's life, as the server's admission keeps one: a
  // channel without senders answers every receive at once, and the control
  // thread would spin on a core the other cases need.
  qor_wire::server::Sender own_ = qor_wire::server::Sender(channel_);
  qor_wire::outbox::Bytes answer_ = std::make_shared<const std::string>(kAnswer);
  std::thread control_, accept_;
};

}  // namespace wire_bench
