// The wire bench's floors (the epoll echo and the relay of the server's
// shape) answer like the server and, when they go, close their clients and
// join every thread they started: a run that ends while clients are still
// connected leaves nothing running on freed state.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../ffi/tests/temp_folder.hpp"
#include "../bench/floors.hpp"
#include "client.hpp"

namespace {

struct FloorsTempDir {
  std::filesystem::path path;
  FloorsTempDir() : path(temp_folder::make("qor-floors-")) {}
  ~FloorsTempDir() { std::filesystem::remove_all(path); }
};

struct FloorCase {
  const char* name;
  bool relay;
  bool unix_socket;
};

template <class Floor>
void serve_then_stop(const FloorCase& c, const std::filesystem::path& sock) {
  auto floor = std::make_unique<Floor>(c.unix_socket, sock);
  struct Peer {
    qor_ffi::Fd fd;
    std::unique_ptr<wire_test::Reader> reader;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < 3; ++i) {
    Peer p{floor->listener().connect(), nullptr};
    ASSERT_TRUE(p.fd) << "client " << i;
    p.reader = std::make_unique<wire_test::Reader>(p.fd.get());
    std::string two = std::string(wire_bench::kRequest) + std::string(wire_bench::kRequest);
    ASSERT_TRUE(wire_test::send_all(p.fd.get(), two));
    for (int k = 0; k < 2; ++k) {
      const auto line = p.reader->line();
      ASSERT_TRUE(line) << "client " << i << " answer " << k;
      EXPECT_EQ(*line + "\n", wire_bench::kAnswer);
    }
    peers.push_back(std::move(p));
  }
  // A request left unanswered in flight on one client while the floor goes.
  ASSERT_TRUE(wire_test::send_all(peers[0].fd.get(), wire_bench::kRequest));
  floor.reset();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // Whatever was answered before the stop may still be read; then the end.
    EXPECT_TRUE(peers[i].reader->closed()) << "client " << i << " is closed by the stop";
  }
  if (c.unix_socket) {
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket file goes with the floor";
  }
}

}  // namespace

TEST(BenchFloors, AnswerThenCloseTheirClientsAndJoinWhenTheyGo) {
  const FloorCase cases[] = {
      {"echo over tcp", false, false},
      {"echo over the unix socket", false, true},
      {"relay over tcp", true, false},
      {"relay over the unix socket", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloorsTempDir dir;
    if (c.relay) serve_then_stop<wire_bench::RelayServer>(c, dir.path / "floor.sock");
    else serve_then_stop<wire_bench::EchoServer>(c, dir.path / "floor.sock");
  }
}
