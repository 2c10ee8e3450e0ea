// The request server end to end over real sockets, with a scripted service.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../../ffi/tests/as_user.hpp"
#include "../../ffi/tests/temp_folder.hpp"
#include "client.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/server.hpp"
#include "qor_wire/telemetry.hpp"

using namespace std::chrono_literals;
using namespace qor_wire;
using qor_json::Value;
using wire_test::Reader;

namespace {

// What the scripted service saw, read by the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> methods;
  std::vector<int> wakes;
  int stops = 0;
  int ticks = 0;
  int deadlines_hit = 0;
  std::function<void()> at_stop;  // run by the service's stop
};

class Scripted final : public service::Service {
 public:
  using Handler = std::function<void(service::Cx&, service::Request&)>;
  Scripted(std::shared_ptr<Seen> seen, Handler h) : seen_(std::move(seen)), handler_(std::move(h)) {}
  std::optional<service::Instant> deadline() override { return due_; }
  void wake(service::Cx&, std::any v) override {
    std::lock_guard l(seen_->mu);
    seen_->wakes.push_back(std::any_cast<int>(v));
    if (std::any_cast<int>(v) == 99) due_ = service::Clock::now() + 5ms;
  }
  void call(service::Cx& cx, service::Request r) override {
    {
      std::lock_guard l(seen_->mu);
      seen_->methods.push_back(r.method);
    }
    if (handler_) handler_(cx, r);
    if (!r.reply.finished() && r.method != "drop") cx.answer(std::move(r.reply), Value(r.method));
  }
  void on_deadline(service::Cx&) override {
    due_.reset();
    std::lock_guard l(seen_->mu);
    ++seen_->deadlines_hit;
  }
  void tick(service::Cx&) override {
    std::lock_guard l(seen_->mu);
    ++seen_->ticks;
  }
  void stop() override {
    std::function<void()> at_stop;
    {
      std::lock_guard l(seen_->mu);
      ++seen_->stops;
      at_stop = seen_->at_stop;
    }
    if (at_stop) at_stop();
  }

 private:
  std::shared_ptr<Seen> seen_;
  Handler handler_;
  std::optional<service::Instant> due_;
};

std::string req(std::string_view id, std::string_view method, std::string_view params = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params) + "\n";
}

struct Fixture {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<server::Server> server;
  std::optional<service::Waker> waker;
  std::filesystem::path dir;

  explicit Fixture(Scripted::Handler h = {}, std::size_t cap = 32, bool with_uds = true, bool telemetry = false,
                   std::chrono::milliseconds linger = server::StartSettings{}.close_linger) {
    dir = temp_folder::make("qor-wire-test-");
    server::StartSettings s;
    s.client_cap = cap;
    s.telemetry = telemetry;
    s.close_linger = linger;
    if (with_uds) s.uds = unix_socket::UdsConfig{dir / "qor-core", ::geteuid()};
    auto r = server::Server::start_service_with(
        s, [&](service::Waker w, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
          waker.emplace(w);
          return std::make_unique<Scripted>(seen, h);
        });
    if (!r) throw std::runtime_error(r.error().message());
    server = std::move(*r);
  }
  ~Fixture() {
    waker.reset();
    if (server) server->shutdown();
    std::filesystem::remove_all(dir);
  }
  std::uint16_t port() const { return server->local_addr().port; }
};

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(Server, AnswersOverTcpAndTheUnixSocket) {
  Fixture f;
  auto tcp = wire_test::connect_tcp(f.port());
  auto uds = wire_test::connect_unix(*f.server->unix_path());
  ASSERT_TRUE(tcp && uds);
  ASSERT_TRUE(wire_test::send_all(tcp.get(), req("1", "a.b") + "\n  \r\n" + req("\"s\"", "c.d")));
  ASSERT_TRUE(wire_test::send_all(uds.get(), req("null", "e.f")));
  Reader rt(tcp.get()), ru(uds.get());
  EXPECT_EQ(rt.line(), R"({"id":1,"jsonrpc":"2.0","result":"a.b"})");
  EXPECT_EQ(rt.line(), R"({"id":"s","jsonrpc":"2.0","result":"c.d"})");
  EXPECT_EQ(ru.line(), R"({"id":null,"jsonrpc":"2.0","result":"e.f"})");
  struct stat st {};
  ASSERT_EQ(::stat(f.server->unix_path()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.server->unix_path()->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Server, AnswersOfEverySizeArriveWholeAndInOrder) {
  // Answers up to 1 KiB are rendered into storage the control thread keeps
  // and copied into the client's queue, larger ones move there whole; a run
  // that crosses that size both ways must come out byte for byte.
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  // The answer line to method m is 37 bytes and m: {"id":N,"jsonrpc":"2.0","result":"m"} with a one-digit id.
  const std::size_t lengths[] = {1, 986, 987, 988, 5000, 2, 987, 70000, 3};
  std::string batch;
  for (std::size_t i = 0; i < std::size(lengths); ++i)
    batch += req(std::to_string(i), std::string(lengths[i], static_cast<char>('a' + i)));
  ASSERT_TRUE(wire_test::send_all(c.get(), batch));
  Reader r(c.get());
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const std::string want = fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":"{}"}})", i,
                                         std::string(lengths[i], static_cast<char>('a' + i)));
    EXPECT_EQ(want.size() + 1, 37 + lengths[i]);
    EXPECT_EQ(r.line(), want) << "answer " << i << " of " << lengths[i] << " bytes of method";
  }
}

TEST(Server, MalformedLinesAndOversizedLinesAreAnsweredInOrder) {
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  // Built before the clock of the first answer starts: under a sanitizer on a loaded
  // machine copying 16 MiB alone takes seconds.
  const std::string payload = "{oops\n" + std::string(16777217, ' ') + "\n" + req("2", "after");
  std::jthread sender([&] { wire_test::send_all(c.get(), payload); });
  Reader r(c.get());
  auto first = r.line(60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"({"error":{"code":-32700,"message":"JSON parse error: )")) << *first;
  EXPECT_EQ(r.line(60s), R"({"error":{"code":-32600,"message":"Invalid request: line of 16777217 bytes is over the 16777216-byte limit; discarded"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(r.line(60s), R"({"id":2,"jsonrpc":"2.0","result":"after"})");
}

TEST(Server, AnUnansweredRequestGetsInternalError) {
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("5", "drop"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"error":{"code":-32603,"message":"Internal error"},"id":5,"jsonrpc":"2.0"})");
}

TEST(Server, LogMethodsAnswerBeforeTheService) {
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("1", "system.logInfo", R"({"x":1})") + req("2", "system.logInfo"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"error":{"code":-32602,"data":{"errorCode":"INVALID_PARAMS"},"message":"Invalid params: unknown param \"x\""},"id":1,"jsonrpc":"2.0"})");
  auto info = r.line();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->starts_with(R"({"id":2,"jsonrpc":"2.0","result":{"childLogSet":{"applied":0,)")) << *info;
  std::lock_guard l(f.seen->mu);
  EXPECT_TRUE(f.seen->methods.empty());
}

TEST(Server, HalfClosedClientStillGetsItsAnswers) {
  Fixture f([](service::Cx&, service::Request& r) {
    if (r.method == "slow") std::this_thread::sleep_for(50ms);
  });
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("1", "slow") + req("2", "fast") + R"({"jsonrpc":"2.0","method":"last"})");
  ::shutdown(c.get(), SHUT_WR);
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":"slow"})");
  EXPECT_EQ(r.line(), R"({"id":2,"jsonrpc":"2.0","result":"fast"})");
  EXPECT_EQ(r.line(), R"({"id":0,"jsonrpc":"2.0","result":"last"})");
  EXPECT_TRUE(r.closed());
}

// Requests the service sets aside leave their client's 16 in flight: the
// lines behind them are read and served while they wait, and a client that
// closed its sending side still gets their answers before it is closed.
TEST(Server, RequestsSetAsideLeaveTheClientServedUntilTheyAreAnswered) {
  auto kept = std::make_shared<std::vector<service::Reply>>();
  Fixture f([kept](service::Cx& cx, service::Request& r) {
    if (r.method == "hold") {
      r.reply.set_aside();
      kept->push_back(std::move(r.reply));
    } else if (r.method == "release") {
      for (auto& reply : *kept) cx.answer(std::move(reply), Value("held"));
      kept->clear();
    }
  });
  auto c = wire_test::connect_tcp(f.port());
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += req(std::to_string(i), "hold");
  wire_test::send_all(c.get(), lines + req("41", "ping"));
  ::shutdown(c.get(), SHUT_WR);
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"id":41,"jsonrpc":"2.0","result":"ping"})");
  auto other = wire_test::connect_tcp(f.port());
  wire_test::send_all(other.get(), req("1", "release"));
  Reader ro(other.get());
  EXPECT_EQ(ro.line(), R"({"id":1,"jsonrpc":"2.0","result":"release"})");
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(r.line(), fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":"held"}})", i));
  EXPECT_TRUE(r.closed());
}

TEST(Server, ClientsOverTheCapAreRefusedUntilOneLeaves) {
  Fixture f({}, 2);
  auto a = wire_test::connect_tcp(f.port());
  auto b = wire_test::connect_unix(*f.server->unix_path());
  Reader ra(a.get()), rb(b.get());
  wire_test::send_all(a.get(), req("1", "x"));
  wire_test::send_all(b.get(), req("1", "x"));
  ASSERT_TRUE(ra.line() && rb.line());
  auto third = wire_test::connect_tcp(f.port());
  Reader r3(third.get());
  EXPECT_EQ(r3.line(), R"({"error":{"code":-32603,"data":{"errorCode":"TOO_MANY_CLIENTS"},"message":"Too many clients: the core serves at most 2 connections"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(r3.closed());
  a.reset();
  ASSERT_TRUE(eventually([&] { return f.server->client_count() == 1; }));
  auto fourth = wire_test::connect_tcp(f.port());
  wire_test::send_all(fourth.get(), req("4", "y"));
  Reader r4(fourth.get());
  EXPECT_EQ(r4.line(), R"({"id":4,"jsonrpc":"2.0","result":"y"})");
}

TEST(Server, ClientThatStopsReadingIsClosedWhileOthersAreServed) {
  const std::string payload(1024, 'p');
  std::atomic<bool> flooded{false};
  Fixture f([&](service::Cx& cx, service::Request& r) {
    if (r.method == "flood") {
      // 512 KiB of events fill the socket; a 16 MiB answer then passes the queue's bound.
      for (int i = 0; i < 512; ++i) cx.send_acked_to(r.reply.client_number(), "big", Value(payload), [] {});
      cx.answer_deferred(std::move(r.reply), [] { return server::ResultText(std::string("null")); }, 16 << 20);
      flooded = true;
    }
  });
  // A unix peer: its unread bytes count against the server's small send buffer,
  // so the write thread blocks after a few hundred KiB whatever the TCP autotuning.
  auto slow = wire_test::connect_unix(*f.server->unix_path());
  auto other = wire_test::connect_tcp(f.port());
  wire_test::send_all(slow.get(), req("1", "flood"));
  ASSERT_TRUE(eventually([&] { return flooded.load(); }));
  Reader ro(other.get());
  for (int i = 0; i < 3; ++i) {
    wire_test::send_all(other.get(), req(std::to_string(i), "ping"));
    EXPECT_EQ(ro.line(), fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":"ping"}})", i));
  }
  // Read the slow client now (within the write time-out): what it was sent, then the too-slow line, then the end.
  Reader rs(slow.get());
  bool too_slow = false;
  for (int i = 0; i < 1000; ++i) {
    auto l = rs.line();
    if (!l) break;
    if (l->find("CLIENT_TOO_SLOW") != std::string::npos) {
      too_slow = true;
      EXPECT_EQ(*l, R"({"error":{"code":-32603,"data":{"errorCode":"CLIENT_TOO_SLOW"},"message":"Outbound queue over 16777216 bytes or 2 descriptors: the client is not reading; closing the connection"},"id":null,"jsonrpc":"2.0"})");
    }
  }
  EXPECT_TRUE(too_slow);
  EXPECT_TRUE(rs.closed());
}

TEST(Server, EventsAndAcknowledgements) {
  std::atomic<int> acked{0};
  Fixture f([&](service::Cx& cx, service::Request& r) {
    if (r.method == "announce") {
      EXPECT_EQ(cx.publish("thing", Value(qor_json::Object{{"n", Value(1)}})), 2u);
      EXPECT_TRUE(cx.publish_acked("acked", Value(), [&] { ++acked; }, r.reply.client_number()));
      EXPECT_FALSE(cx.publish_acked("acked", Value(), [&] { acked += 100; }, 999));
      EXPECT_FALSE(cx.send_acked_to(999, "x", Value(), [] {}));
      EXPECT_TRUE(cx.connected(r.reply.client_number()));
    }
  });
  auto a = wire_test::connect_tcp(f.port());
  auto b = wire_test::connect_tcp(f.port());
  Reader ra(a.get()), rb(b.get());
  wire_test::send_all(b.get(), req("0", "hello"));
  ASSERT_TRUE(rb.line());
  wire_test::send_all(a.get(), req("1", "announce"));
  EXPECT_EQ(ra.line(), R"({"jsonrpc":"2.0","method":"event.thing","params":{"n":1}})");
  EXPECT_EQ(ra.line(), R"({"jsonrpc":"2.0","method":"event.acked","params":null})");
  EXPECT_EQ(ra.line(), R"({"jsonrpc":"2.0","method":"event.acked","params":null})");
  EXPECT_EQ(ra.line(), R"({"id":1,"jsonrpc":"2.0","result":"announce"})");
  EXPECT_EQ(rb.line(), R"({"jsonrpc":"2.0","method":"event.thing","params":{"n":1}})");
  EXPECT_TRUE(eventually([&] { return acked.load() == 1; }));
  EXPECT_EQ(acked.load(), 1);
}

// A line's acknowledgement runs on the write thread once the line is written;
// the service settles what was told in its stop, so the stop must come after
// every acknowledgement of a written line, however late that one runs.
TEST(Server, TheServiceStopsOnlyAfterTheAcknowledgementsOfWrittenLines) {
  std::atomic<bool> stopped{false}, acked{false}, acked_at_stop{false};
  std::mutex mu;
  std::condition_variable cv;
  auto ack = [&] {
    // Held until the service has stopped (as it did while the write threads
    // were still being joined), or for a second when it waits for this.
    std::unique_lock l(mu);
    cv.wait_for(l, 1s, [&] { return stopped.load(); });
    acked = true;
  };
  Fixture f([&](service::Cx& cx, service::Request& r) {
    if (r.method == "notice") {
      EXPECT_TRUE(cx.send_acked_to(r.reply.client_number(), "told", Value(), ack));
    }
  });
  f.seen->at_stop = [&] {
    acked_at_stop = acked.load();
    {
      std::lock_guard l(mu);
      stopped = true;
    }
    cv.notify_all();
  };
  auto c = wire_test::connect_tcp(f.port());
  Reader r(c.get());
  wire_test::send_all(c.get(), req("1", "notice"));
  EXPECT_EQ(r.line(), R"({"jsonrpc":"2.0","method":"event.told","params":null})");
  f.server->shutdown();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(acked_at_stop.load()) << "the line was written, so its acknowledgement ran before the stop";
}

TEST(Server, DeferredAnswersAreRenderedOnTheWriteThread) {
  Fixture f([](service::Cx& cx, service::Request& r) {
    if (r.method == "later") cx.answer_deferred(std::move(r.reply), [] { return server::ResultText(std::string("[1,2]")); }, 5);
    else if (r.method == "later-error")
      cx.answer_deferred(std::move(r.reply), [] { return server::ResultText(codes::RpcError::typed("NOPE", "no")); }, 5);
  });
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("1", "later") + req("2", "later-error"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":[1,2]})");
  EXPECT_EQ(r.line(), R"({"error":{"code":-32603,"data":{"errorCode":"NOPE"},"message":"no"},"id":2,"jsonrpc":"2.0"})");
}

TEST(Server, WakesDeadlinesTicksAndAStopThatRunsOnce) {
  Fixture f;
  ASSERT_TRUE(f.waker->wake(7));
  ASSERT_TRUE(f.waker->wake(99));  // asks for a deadline 5 ms ahead
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(f.seen->mu);
    return f.seen->wakes.size() == 2 && f.seen->deadlines_hit == 1 && f.seen->ticks >= 2;
  }));
  const auto path = *f.server->unix_path();
  f.server->shutdown();
  f.server->shutdown();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::lock_guard l(f.seen->mu);
  EXPECT_EQ(f.seen->stops, 1);
  EXPECT_FALSE(f.waker->wake(1));
}

TEST(Server, HttpRequestLineClosesTheConnectionUnserved) {
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n" + req("1", "evil"));
  Reader r(c.get());
  EXPECT_TRUE(r.closed());
  std::lock_guard l(f.seen->mu);
  EXPECT_TRUE(f.seen->methods.empty());
}

TEST(Server, PeersOfAnotherUserAreRefusedOnBothTransports) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Fixture f;
  // Open the folder and the socket to everyone so that only the server's own check stands.
  ::chmod(f.server->unix_path()->parent_path().c_str(), 0755);
  ::chmod(f.server->unix_path()->c_str(), 0777);
  ::chmod(f.dir.c_str(), 0755);
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_wire_helper_connect_as";
  const std::string port = std::to_string(f.port());
  const std::string path = f.server->unix_path()->string();
  for (const auto& [kind, where] : {std::pair<std::string, std::string>{"tcp", port}, {"unix", path}}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(helper.c_str(), helper.c_str(), "65534", kind.c_str(), where.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << kind;
  }
  std::lock_guard l(f.seen->mu);
  EXPECT_TRUE(f.seen->methods.empty());
}

TEST(Server, TelemetryAttachPassesOneReadOnlyDescriptorOnTheUnixSocketOnly) {
  Fixture f({}, 32, true, true);
  ASSERT_TRUE(f.server->telemetry_host());
  auto tcp = wire_test::connect_tcp(f.port());
  auto uds = wire_test::connect_unix(*f.server->unix_path());
  wire_test::send_all(tcp.get(), req("1", "telemetry.attach"));
  wire_test::send_all(uds.get(), req("2", "telemetry.attach") + req("3", "system.telemetry"));
  Reader rt(tcp.get()), ru(uds.get());
  EXPECT_EQ(rt.line(), R"({"error":{"code":-32603,"data":{"errorCode":"UDS_ONLY"},"message":"telemetry.attach passes a file descriptor and is served on the core's Unix socket only; TCP clients map the object by the name in system.telemetry"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(rt.fds.empty());
  auto attach = ru.line();
  ASSERT_TRUE(attach);
  auto info = qor_json::parse(*attach);
  ASSERT_TRUE(info);
  const auto& result = *info->find("result");
  EXPECT_EQ(result.find("descriptor")->as_string(), "SCM_RIGHTS");
  EXPECT_EQ(result.find("name")->as_string(), fmt::format("/qor-core-{}", f.port()));
  EXPECT_EQ(result.find("size")->get_u64(), 32768u);
  EXPECT_EQ(result.find("abiVersion")->get_u64(), 131072u);
  ASSERT_EQ(ru.fds.size(), 1u);
  // Read-only: a writable mapping is refused, a readable one shows the same instance.
  EXPECT_EQ(::mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, ru.fds[0].get(), 0), MAP_FAILED);
  void* map = ::mmap(nullptr, 32768, PROT_READ, MAP_SHARED, ru.fds[0].get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  auto header = qor_telemetry::reader::read_header(static_cast<const std::byte*>(map), 32768);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->instance_id, *result.find("instanceId")->get_u64());
  EXPECT_EQ(header->port, f.port());
  ::munmap(map, 32768);
  auto telemetry = ru.line();
  ASSERT_TRUE(telemetry);
  EXPECT_NE(telemetry->find(R"("layout":{"buses":[],"layoutGeneration":0,"scenes":[],"tracks":[]})"), std::string::npos)
      << *telemetry;
  EXPECT_EQ(ru.fds.size(), 1u);
}

TEST(Server, LayoutAnnouncementsReachClientsAndTheTelemetryInfo) {
  Fixture f(
      [](service::Cx& cx, service::Request& r) {
        if (r.method == "layout") cx.announce_layout(qor_telemetry::reader::Layout{{"t1"}, {"b1"}, {"s1", "s2"}, 3});
      },
      32, true, true);
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("1", "layout") + req("2", "system.telemetry"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"jsonrpc":"2.0","method":"event.telemetryLayout","params":{"buses":["b1"],"layoutGeneration":3,"scenes":["s1","s2"],"tracks":["t1"]}})");
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":"layout"})");
  auto info = r.line();
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(R"("layoutGeneration":3)"), std::string::npos);
}

TEST(Server, TelemetryMethodsGoToTheServiceWhenTheOptionIsOff) {
  Fixture f;
  auto c = wire_test::connect_tcp(f.port());
  wire_test::send_all(c.get(), req("1", "system.telemetry"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":"system.telemetry"})");
}

TEST(Server, FirstClientIsNumberOneAndNumbersAreNotReused) {
  std::vector<std::uint64_t> numbers;
  std::mutex mu;
  Fixture f([&](service::Cx&, service::Request& r) {
    std::lock_guard l(mu);
    numbers.push_back(r.reply.client_number());
  });
  for (int i = 0; i < 2; ++i) {
    auto c = wire_test::connect_tcp(f.port());
    wire_test::send_all(c.get(), req("1", "n"));
    Reader r(c.get());
    ASSERT_TRUE(r.line());
  }
  std::lock_guard l(mu);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
}

namespace {
// A service whose worker floods the channel and whose stop waits for that worker.
class Flooding final : public service::Service {
 public:
  explicit Flooding(service::Waker w) : worker_([w] {
      while (w.wake(1)) {
      }
    }) {}
  std::optional<service::Instant> deadline() override { return std::nullopt; }
  void wake(service::Cx&, std::any) override { std::this_thread::sleep_for(1ms); }
  void call(service::Cx&, service::Request) override {}
  void on_deadline(service::Cx&) override {}
  void tick(service::Cx&) override {}
  void stop() override { worker_.join(); }

 private:
  std::thread worker_;
};
}  // namespace

TEST(Server, StopNeverWaitsOnAWorkerBlockedOnAFullChannel) {
  server::StartSettings s;
  auto srv = server::Server::start_service_with(
      s, [](service::Waker w, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
        return std::make_unique<Flooding>(std::move(w));
      });
  ASSERT_TRUE(srv);
  std::this_thread::sleep_for(20ms);  // let the channel fill
  (*srv)->shutdown();                  // returns: the worker's posts are refused once stopping
  SUCCEED();
}

TEST(Server, ServesAServiceThatKeepsNoWaker) {
  server::StartSettings s;
  auto srv = server::Server::start_service_with(
      s, [](service::Waker, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
        return std::make_unique<Scripted>(std::make_shared<Seen>(), Scripted::Handler{});
      });
  ASSERT_TRUE(srv);
  std::this_thread::sleep_for(60ms);  // past a tick with no waker alive
  auto c = wire_test::connect_tcp((*srv)->local_addr().port);
  wire_test::send_all(c.get(), req("1", "still"));
  Reader r(c.get());
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":"still"})");
}

// ---- the peer check, as root and as an ordinary user ----

TEST(Peers, ClosedPeersAreGoneAndLivePeersBelongToTheirUser) {
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_wire_helper_peer_probe";
  auto check = [](const as_user::Ran& r, unsigned uid, const char* who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string want = fmt::format("live uid {}\nagree 1\nclosed gone\ntimewait gone\nserved 2\n", uid);
    EXPECT_EQ(r.out, want);
    // Quick clients are gone before their user is checked: never taken for another user.
    EXPECT_EQ(r.err.find("is not uid"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no peer credentials"), std::string::npos) << r.err;
  };
  const auto self = as_user::run_direct({helper});
  check(self, ::geteuid(), "this user");
  if (auto why = as_user::unavailable(helper)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  check(as_user::run({helper}), as_user::kUid, "uid 65534");
}

// ---- stopping, and closing a connection without losing its last line ----

namespace {

// Everything a socket receives until its end, and how it ended: 0 for an
// orderly end, the errno (ECONNRESET for a reset) otherwise, -1 on time-out.
struct Received {
  std::string bytes;
  int end = -1;
};

Received read_to_end(int fd, std::chrono::milliseconds limit = 30s) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    r.end = n == 0 ? 0 : errno;
    return r;
  }
}

}  // namespace

TEST(Server, StopsWithoutLingeringWithItsSocketFileGoneAndTheCapFull) {
  // A closed connection's linger far beyond what a stop may take.
  Fixture f({}, 2, true, false, 60s);
  auto a = wire_test::connect_tcp(f.port());
  auto b = wire_test::connect_unix(*f.server->unix_path());
  Reader ra(a.get()), rb(b.get());
  wire_test::send_all(a.get(), req("1", "x"));
  wire_test::send_all(b.get(), req("1", "x"));
  ASSERT_TRUE(ra.line() && rb.line());
  // As a temporary-folder cleaner would: nothing can connect to the socket now.
  ASSERT_TRUE(std::filesystem::remove(*f.server->unix_path()));
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    f.server->shutdown();
    done = true;
  });
  // A stop that waited on the gone socket file would never end, and one that
  // lingered on a closing connection would take its minute.
  EXPECT_TRUE(eventually([&] { return done.load(); }, 30s));
  stopper.join();
  EXPECT_TRUE(ra.closed() && rb.closed());
}

TEST(Server, ClosingNoticesArriveWhateverInputIsLeftUnread) {
  // Input the server never reads: closed on top of it, a connection is reset
  // and the peer loses what it had not yet received.
  const std::string unread(65536, '\n');
  {
    SCOPED_TRACE("over the cap");
    Fixture f({}, 1);
    auto holder = wire_test::connect_tcp(f.port());
    Reader rh(holder.get());
    wire_test::send_all(holder.get(), req("1", "x"));
    ASSERT_TRUE(rh.line());
    auto c = wire_test::connect_tcp(f.port());
    wire_test::send_all(c.get(), req("2", "y") + unread);
    std::this_thread::sleep_for(50ms);
    // A client that writes on before it reads is not met by a reset.
    EXPECT_TRUE(wire_test::send_all(c.get(), req("3", "z")));
    const auto got = read_to_end(c.get());
    EXPECT_EQ(got.bytes, R"({"error":{"code":-32603,"data":{"errorCode":"TOO_MANY_CLIENTS"},"message":"Too many clients: the core serves at most 1 connections"},"id":null,"jsonrpc":"2.0"})" "\n");
    EXPECT_EQ(got.end, 0) << std::strerror(got.end);
  }
  {
    SCOPED_TRACE("an HTTP request");
    Fixture f;
    auto c = wire_test::connect_tcp(f.port());
    wire_test::send_all(c.get(), "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + unread);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(wire_test::send_all(c.get(), "\n"));
    const auto got = read_to_end(c.get());
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.end, 0) << std::strerror(got.end);
  }
  {
    SCOPED_TRACE("too slow");
    std::atomic<bool> flooded{false};
    Fixture f([&](service::Cx& cx, service::Request& r) {
      if (r.method != "flood") return;
      // One event bigger than the socket's buffers, which the write thread
      // takes and blocks on; then an answer counted at the queue's bound and
      // one more line, which passes it. Few bytes are rendered, so the client
      // starts reading well within the write time-out.
      const auto client = r.reply.client_number();
      cx.send_acked_to(client, "big", Value(std::string(12 << 20, 'p')), [] {});
      std::this_thread::sleep_for(200ms);
      cx.answer_deferred(std::move(r.reply), [] { return server::ResultText(std::string("null")); }, 16 << 20);
      cx.send_acked_to(client, "last", Value(), [] {});
      flooded = true;
    });
    auto c = wire_test::connect_tcp(f.port());
    std::string more;
    for (int i = 0; i < 40; ++i) more += req(std::to_string(i), "later");
    wire_test::send_all(c.get(), req("0", "flood") + more + unread);
    // Rendering the 12 MiB event takes seconds under a sanitizer on a busy machine.
    ASSERT_TRUE(eventually([&] { return flooded.load(); }, 60s));
    const auto got = read_to_end(c.get());
    EXPECT_TRUE(got.bytes.ends_with(R"({"error":{"code":-32603,"data":{"errorCode":"CLIENT_TOO_SLOW"},"message":"Outbound queue over 16777216 bytes or 2 descriptors: the client is not reading; closing the connection"},"id":null,"jsonrpc":"2.0"})" "\n"))
        << got.bytes.size() << " bytes ending " << got.bytes.substr(got.bytes.size() > 200 ? got.bytes.size() - 200 : 0);
    EXPECT_EQ(got.end, 0) << std::strerror(got.end);
  }
}
