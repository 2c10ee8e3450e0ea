// A same-user client mix for an engine run as an ordinary user:
//   quick_clients PORT N
// N clients connect, send a request and close at once; then one client asks
// and prints the answer it got ("<none>" without one), with any event
// notices (the engine's first compile may publish some) met before it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../wire_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int n = std::atoi(argv[2]);
  const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"no.such\"}\n";
  for (int i = 0; i < n; ++i) {
    auto c = wire_client::connect_tcp(port);
    if (!c) return 2;
    wire_client::send_all(c.get(), req);
  }
  auto c = wire_client::connect_tcp(port);
  if (!c) return 2;
  wire_client::send_all(c.get(), req);
  wire_client::Reader r(c.get());
  for (int notices = 0; notices < 64; ++notices) {
    const auto l = r.line();
    std::printf("%s\n", l.value_or("<none>").c_str());
    if (!l || l->find("\"method\":\"event.") == std::string::npos) return 0;
  }
  return 0;
}
