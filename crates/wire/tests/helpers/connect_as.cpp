// Connects to the server as another user and tells by its exit status what happened:
// 0 closed without an answer, 1 answered, 2 could not connect, 3 could not switch user.
//   connect_as <uid> tcp <port> | connect_as <uid> unix <path>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "../client.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const auto uid = static_cast<uid_t>(std::atoi(argv[1]));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  const std::string kind = argv[2];
  auto fd = kind == "tcp" ? wire_test::connect_tcp(static_cast<std::uint16_t>(std::atoi(argv[3])))
                          : wire_test::connect_unix(argv[3]);
  if (!fd) return 2;
  wire_test::send_all(fd.get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n");
  wire_test::Reader r(fd.get());
  return r.line(std::chrono::seconds(5)) ? 1 : 0;
}
