// A client outside our code: the JavaScript client of rpc_client.js speaks to
// a running engine on both sockets and checks every answer it reads.
#include <unistd.h>

#include <cstdio>

#include "control_fixture.hpp"

using namespace control_fixture;

TEST(RpcClient, AJavaScriptClientAgreesWithEveryAnswerOnBothSockets) {
  const std::string node = node_path();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  Core core;
  ASSERT_TRUE(core.started);
  const fs::path songs = core.dir.path / "songs";
  fs::create_directories(songs);
  const std::string script = std::string(QOR_TEST_DATA_DIR) + "/../rpc_client.js";
  const std::string command =
      fmt::format("'{}' '{}' {} '{}' '{}' 2>&1", node, script, core.port(), core.socket().string(), songs.string());
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) said.append(buf, n);
  const int status = ::pclose(out);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("all checks passed"), std::string::npos) << said;
}
