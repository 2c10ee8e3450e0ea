#pragma once
// The request server's test client, shared with the wire's own tests.
#include "../../wire/tests/client.hpp"

namespace wire_client = wire_test;

namespace engine_test {

/// The next line that is not an event notice: the engine publishes notices
/// (its first compile's among them) to every client, between its answers.
inline std::optional<std::string> answer_line(wire_test::Reader& r,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  for (;;) {
    auto got = r.line(timeout);
    if (!got || !got->starts_with(R"({"jsonrpc":"2.0","method":"event.)")) return got;
  }
}

}  // namespace engine_test
