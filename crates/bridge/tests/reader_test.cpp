// The reader thread's ends and its admission of blobs, on a socket pair
// whose child end the test writes.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "qor_ffi/uds.hpp"
#include "supervisor/threads.hpp"

namespace qor_bridge::supervisor {
namespace {

using namespace std::chrono_literals;

// The test plays the child through `child`, while the reader thread owns the other end of the
// pair. The gate's budget is 1 << 20 bytes, the figure the blob tests below are built around.
struct Reader : ::testing::Test {
  std::shared_ptr<ControlCounters> counters = std::make_shared<ControlCounters>();
  std::shared_ptr<BlobGate> gate = std::make_shared<BlobGate>(counters, 1 << 20, 256);
  std::shared_ptr<InboundChannel> inbound = std::make_shared<InboundChannel>(1296);
  qor_ffi::Fd engine, child;
  std::thread thread;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    engine.reset(sv[0]);
    child.reset(sv[1]);
  }
  void run() {
    // The descriptor moves into the thread, so `engine` is empty after run() and anything sent
    // from our side must be written before it. The 7 comes back as the incarnation of each frame.
    thread = std::thread([this, fd = std::move(engine)]() mutable { reader(std::move(fd), inbound, gate, 7); });
  }
  void write(std::span<const std::byte> b) { ASSERT_EQ(::write(child.get(), b.data(), b.size()), ssize_t(b.size())); }
  static std::vector<std::byte> event(std::size_t blob = 0) {
    return codec::encode(codec::kind::kLog, codec::kFlagEvent, 0, R"({"level":"info","message":"m"})",
                         std::vector<std::byte>(blob));
  }
  /// Every item until the end (or none within 5 s).
  std::vector<Inbound> items() {
    std::vector<Inbound> out;
    // Stops at End without a further wait. If no End comes, the loop gives up after 5 s of silence
    // and returns what it has, so a stuck reader shows up as a wrong count.
    while (auto it = inbound->recv_for(5s)) {
      const bool end = std::holds_alternative<in::End>(*it);
      out.push_back(std::move(*it));
      if (end) break;
    }
    return out;
  }
  void TearDown() override {
    // Closing first gives the reader its end of stream; joining first could wait forever on a
    // reader blocked in a read.
    child.reset();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(Reader, EndsByHowTheStreamStopped) {
  struct Case {
    const char* name;
    std::size_t cut;  ///< bytes of a second frame written before the close
    bool unread;      ///< the child leaves bytes we sent it unread
    ReaderEnd::Kind end;
  };
  const Case cases[] = {
      {"at a boundary", 0, false, ReaderEnd::Kind::Eof},
      {"inside a header", 10, false, ReaderEnd::Kind::EofMidFrame},
      {"inside a body", 30, false, ReaderEnd::Kind::EofMidFrame},
      {"with our bytes unread", 0, true, ReaderEnd::Kind::Eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh socket pair and a joined thread, since assigning to a joinable
    // std::thread terminates the process.
    TearDown();
    SetUp();
    // On Linux, closing a Unix socket with unread bytes resets the peer, so its read can fail with
    // ECONNRESET. The expected end is still Eof.
    if (c.unread) {
      ASSERT_EQ(::write(engine.get(), "hello", 5), 5);
    }
    run();
    const auto frame = event();
    write(frame);
    write(std::span(frame).first(c.cut));
    child.reset();
    auto got = items();
    ASSERT_EQ(got.size(), 2u);
    const auto& f = std::get<in::Frame>(got[0]);
    EXPECT_EQ(f.incarnation, 7u);
    EXPECT_EQ(f.frame.kind, codec::kind::kLog);
    EXPECT_EQ(std::get<in::End>(got[1]).end.kind, c.end);
  }
}

TEST_F(Reader, DescriptorsFromTheChildEndTheStream) {
  run();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The message carries a duplicate of the pipe's read end, so after the close below the reader
  // holds the last one.
  ASSERT_TRUE(qor_ffi::uds::send_with_fd(child.get(), event(), p[0]).has_value());
  ::close(p[0]);
  auto got = items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<in::End>(got[0]).end.kind, ReaderEnd::Kind::Descriptors);
  // The reader closed its copy: the pipe has no reader left.
  auto* old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, old);
  ::close(p[1]);
}

TEST_F(Reader, ABlobOverTheBudgetIsNeverBuffered) {
  run();
  const auto big = event((1 << 20) + 1);
  // The rest of the blob is never sent, so the refusal must come from the announced length:
  // 1048577 is one byte over the budget.
  write(std::span(big).first(codec::kHeaderBytes + 4));
  auto got = items();
  ASSERT_EQ(got.size(), 1u);
  const auto& end = std::get<in::End>(got[0]).end;
  ASSERT_EQ(end.kind, ReaderEnd::Kind::Decoder);
  EXPECT_EQ(end.error->text(), "NotAdmitted { kind: 58, blob_len: 1048577 }");
  EXPECT_EQ(counters->gate_admissions.load(), 0u);
}

TEST_F(Reader, FramesCarryTheirTicketUntilTaken) {
  run();
  write(event(1000));
  auto it = inbound->recv_for(5s);
  ASSERT_TRUE(it.has_value());
  auto& f = std::get<in::Frame>(*it);
  EXPECT_EQ(f.frame.blob.size(), 1000u);
  // The ticket keeps the bytes charged after the frame has left the channel, until release().
  EXPECT_EQ(gate->bytes_in_use(), 1000u);
  f.ticket.release();
  EXPECT_EQ(gate->bytes_in_use(), 0u);
}

TEST_F(Reader, StopsQuietlyWhenTheGateClosesWhileItWaits) {
  // Takes the whole budget, so even a 10-byte blob has to wait at the gate.
  auto whole = gate->admit(std::make_shared<GateReader>(), 1 << 20);
  ASSERT_TRUE(whole.has_value());
  run();
  write(event(10));
  std::this_thread::sleep_for(30ms);
  gate->close();
  // The child end is still open here, so the join returns only because the closed gate ended the
  // reader.
  thread.join();
  EXPECT_FALSE(inbound->try_recv().has_value());
}

}  // namespace
}  // namespace qor_bridge::supervisor
