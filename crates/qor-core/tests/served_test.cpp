// What the running engine answers on its sockets.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "engine.hpp"
#include "qor_json/read.hpp"
#include "wire_client.hpp"

using namespace engine_test;
using wire_client::Reader;

namespace {

// One engine for the whole suite: its start costs a few hundred milliseconds.
class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new TempDir();
    engine_ = new std::optional<Engine>();
    port_ = start_on_own_machine(*engine_, machine_->path, {"--use-dummy-device"}, {});
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() {
    if (*engine_) {
      (*engine_)->signal(SIGTERM);
      EXPECT_EQ((*engine_)->wait(), 0);
    }
    delete engine_;
    delete machine_;
  }
  static fs::path socket() { return machine_->path / "t" / "qor-core" / fmt::format("{}.sock", port_); }
  static std::string ask(int fd, Reader& r, const std::string& line) {
    wire_client::send_all(fd, line + "\n");
    return answer(r);
  }
  /// The next line that is not an event: events of the open project may come between the answers.
  static std::string answer(Reader& r) {
    // Generous: the time-out only matters when an answer is missing, and a
    // sanitizer build on a loaded machine parses a million-value line slowly.
    return answer_line(r, std::chrono::seconds(60)).value_or("<no answer>");
  }
  static inline TempDir* machine_ = nullptr;
  static inline std::optional<Engine>* engine_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(Served, EnvelopesByteForByte) {
  auto c = wire_client::connect_tcp(port_);
  ASSERT_TRUE(c);
  Reader r(c.get());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"no.such"})",
       R"({"error":{"code":-32601,"message":"Method not found: no.such"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"no.such"})",
       R"({"error":{"code":-32601,"message":"Method not found: no.such"},"id":0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"k","method":"x","params":[1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":"k","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2})", R"({"error":{"code":-32600,"message":"Missing method"},"id":2,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":3,"method":"x"}])",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid request: id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-1.25e-7,"method":"x"})",
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":-1.25e-7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ask(c.get(), r, line), want) << line;
  // Blank and CR-only lines get no answer: the next answer is the next request's.
  EXPECT_EQ(ask(c.get(), r, "  \r\n\r\n" R"({"jsonrpc":"2.0","id":9,"method":"x"})"),
            R"({"error":{"code":-32601,"message":"Method not found: x"},"id":9,"jsonrpc":"2.0"})");
  auto parse = ask(c.get(), r, R"({"jsonrpc":)");
  EXPECT_TRUE(parse.starts_with(R"({"error":{"code":-32700,"message":"JSON parse error: )")) << parse;
}

TEST_F(Served, LinesOverTheLimitsAreRefusedAndTheConnectionGoesOn) {
  auto c = wire_client::connect_unix(socket());
  ASSERT_TRUE(c);
  Reader r(c.get());
  const std::string payload = std::string(16777217, 'x') + "\n";
  std::thread big([&] { wire_client::send_all(c.get(), payload); });
  EXPECT_EQ(answer(r), R"({"error":{"code":-32600,"message":"Invalid request: line of 16777217 bytes is over the 16777216-byte limit; discarded"},"id":null,"jsonrpc":"2.0"})");
  big.join();
  std::string many = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":[)";
  for (int i = 0; i < 1048576; ++i) many += i ? ",0" : "0";
  many += "]}}";
  EXPECT_EQ(ask(c.get(), r, many),
            R"({"error":{"code":-32600,"message":"Invalid request: more than 1048576 JSON values in one line"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(ask(c.get(), r, R"({"jsonrpc":"2.0","id":2,"method":"x"})"),
            R"({"error":{"code":-32601,"message":"Method not found: x"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(Served, LogInfoAndSetLogWithExpiryAndRevert) {
  auto c = wire_client::connect_tcp(port_);
  Reader r(c.get());
  auto info = qor_json::parse(ask(c.get(), r, R"({"jsonrpc":"2.0","id":1,"method":"system.logInfo"})"));
  ASSERT_TRUE(info);
  const auto* res = info->find("result");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->find("installed")->as_bool(), true);
  EXPECT_EQ(res->find("dir")->as_string(), (machine_->path / "logs").string());
  EXPECT_TRUE(res->find("file")->is_string());
  EXPECT_TRUE(res->find("expiresInMs")->is_null());
  EXPECT_EQ(res->find("levels")->find("graph")->as_string(), "warn");

  EXPECT_EQ(ask(c.get(), r, R"({"jsonrpc":"2.0","id":2,"method":"system.setLog","params":{"levels":"graph=debug"}})"),
            R"j({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: debug or trace levels need expiresInSec (1..=86400)"},"id":2,"jsonrpc":"2.0"})j");
  for (const char* bad : {"0", "86401", "1.5", "-3", "\"60\"", "6e1"})
    EXPECT_EQ(ask(c.get(), r, fmt::format(R"({{"jsonrpc":"2.0","id":3,"method":"system.setLog","params":{{"levels":"info","expiresInSec":{}}}}})", bad)),
              R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: expiresInSec must be an integer in 1..=86400"},"id":3,"jsonrpc":"2.0"})")
        << bad;
  EXPECT_EQ(ask(c.get(), r, R"({"jsonrpc":"2.0","id":4,"method":"system.setLog","params":{"levels":"info","extra":true}})"),
            R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: unknown param \"extra\""},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(ask(c.get(), r, R"({"jsonrpc":"2.0","id":5,"method":"system.setLog","params":{"levels":{"graph":3}}})"),
            R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: levels.graph must be a string"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(ask(c.get(), r, R"({"jsonrpc":"2.0","id":6,"method":"system.setLog","params":{"levels":{"graph":"info,audio=trace"}}})"),
            R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: levels.graph is malformed"},"id":6,"jsonrpc":"2.0"})");

  // {"audio":"info","*":"warn"} applies "*" first, whatever the member order.
  auto set = qor_json::parse(ask(c.get(), r, R"({"jsonrpc":"2.0","id":7,"method":"system.setLog","params":{"levels":{"audio":"info","*":"warn"}}})"));
  ASSERT_TRUE(set && set->find("result"));
  EXPECT_EQ(set->find("result")->find("levels")->find("audio")->as_string(), "info");
  EXPECT_EQ(set->find("result")->find("levels")->find("graph")->as_string(), "warn");

  // The raise lasts a second: the read of its time left only counts when it
  // came back within that second (a loaded machine may take longer), so the
  // pair is asked again until one does.
  bool read_during = false;
  for (int attempt = 0; attempt < 10 && !read_during; ++attempt) {
    const auto asked = std::chrono::steady_clock::now();
    auto raised = qor_json::parse(ask(c.get(), r, R"({"jsonrpc":"2.0","id":8,"method":"system.setLog","params":{"levels":"graph=debug","expiresInSec":1}})"));
    ASSERT_TRUE(raised && raised->find("result")) << ask(c.get(), r, "{}");
    EXPECT_EQ(raised->find("result")->find("expiresInSec")->get_u64(), 1u);
    EXPECT_EQ(raised->find("result")->find("levels")->find("graph")->as_string(), "debug");
    auto during = qor_json::parse(ask(c.get(), r, R"({"jsonrpc":"2.0","id":9,"method":"system.logInfo","params":{}})"));
    ASSERT_TRUE(during);
    if (std::chrono::steady_clock::now() - asked >= 900ms) continue;
    read_during = true;
    const auto* left = during->find("result")->find("expiresInMs");
    ASSERT_TRUE(left->get_u64());
    EXPECT_LE(*left->get_u64(), 1000u);
  }
  EXPECT_TRUE(read_during) << "no raise was read back within its second";
  // The raise expires back to the launch levels.
  bool reverted = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!reverted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    auto now = qor_json::parse(ask(c.get(), r, R"({"jsonrpc":"2.0","id":10,"method":"system.logInfo"})"));
    reverted = now && now->find("result")->find("levels")->find("graph")->as_string() == "warn" &&
               now->find("result")->find("expiresInMs")->is_null();
  }
  EXPECT_TRUE(reverted);
}

TEST_F(Served, TelemetryOverBothTransports) {
  auto tcp = wire_client::connect_tcp(port_);
  Reader rt(tcp.get());
  EXPECT_EQ(ask(tcp.get(), rt, R"({"jsonrpc":"2.0","id":1,"method":"telemetry.attach"})"),
            R"({"error":{"code":-32603,"data":{"errorCode":"UDS_ONLY"},"message":"telemetry.attach passes a file descriptor and is served on the core's Unix socket only; TCP clients map the object by the name in system.telemetry"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(rt.fds.empty());
  auto tinfo = qor_json::parse(ask(tcp.get(), rt, R"({"jsonrpc":"2.0","id":2,"method":"system.telemetry"})"));
  ASSERT_TRUE(tinfo && tinfo->find("result"));
  EXPECT_EQ(tinfo->find("result")->find("name")->as_string(), fmt::format("/qor-core-{}", port_));

  auto uds = wire_client::connect_unix(socket());
  Reader ru(uds.get());
  auto attach = qor_json::parse(ask(uds.get(), ru, R"({"jsonrpc":"2.0","id":3,"method":"telemetry.attach"})"));
  ASSERT_TRUE(attach && attach->find("result"));
  EXPECT_EQ(attach->find("result")->find("descriptor")->as_string(), "SCM_RIGHTS");
  EXPECT_EQ(*attach->find("result")->find("instanceId"), *tinfo->find("result")->find("instanceId"));
  ASSERT_EQ(ru.fds.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::fstat(ru.fds[0].get(), &st), 0);
  EXPECT_EQ(st.st_size, 32768);
  EXPECT_EQ(::mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, ru.fds[0].get(), 0), MAP_FAILED);
}

TEST_F(Served, HalfClosedClientGetsItsAnswer) {
  auto c = wire_client::connect_tcp(port_);
  wire_client::send_all(c.get(), R"({"jsonrpc":"2.0","id":1,"method":"system.logInfo","params":{"x":1}})");
  ::shutdown(c.get(), SHUT_WR);
  Reader r(c.get());
  EXPECT_EQ(answer(r), R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: unknown param \"x\""},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(r.closed());
}
