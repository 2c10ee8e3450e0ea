#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qor_ffi/mach.hpp"
#include "qor_ffi/mapping.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace b = qor_ffi::bridge;

namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// ------------------------------------------------------------------ mapping

TEST(Mapping, SizesAreWholeSixteenKiBUnits) {
  struct Case {
    std::size_t size, len;
  };
  for (Case c : {Case{0, 16384}, {1, 16384}, {2, 16384}, {16384, 16384}, {16385, 32768}, {32768, 32768}}) {
    auto m = b::Mapping::create(c.size);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->len(), c.len) << c.size;
    EXPECT_EQ(m->data()[c.len - 1], std::byte{0});
    EXPECT_NE(::fcntl(m->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(Mapping, TheObjectHasNoNameAndIsShared) {
  auto m = b::Mapping::create(100);
  ASSERT_TRUE(m.has_value());
  const std::string mine = "qor-cb-" + std::to_string(::getpid()) + "-";
  for (auto& e : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_FALSE(e.path().filename().string().starts_with(mine)) << e.path();
  // A second mapping of the same object (the child's side) sees the same cells.
  auto other = b::Mapping::adopt(qor_ffi::Fd(::dup(m->fd())));
  ASSERT_TRUE(other.has_value()) << other.error().text();
  m->u64(8).store(0x1122334455667788u, std::memory_order_release);
  EXPECT_EQ(other->u64(8).load(std::memory_order_acquire), 0x1122334455667788u);
  other->u32(16380).store(7);
  EXPECT_EQ(m->u32(16380).load(), 7u);
  EXPECT_EQ(m->u64(16384 - 8).load(), std::uint64_t{7} << 32) << "the last whole cell is in range";
}

TEST(Mapping, LockedViewCountsAsALockedRange) {
  const auto before = qor_ffi::os::g_range_wired_bytes.load();
  {
    auto m = b::Mapping::create(16384);
    ASSERT_TRUE(m.has_value());
    if (auto l = m->lock_view(); !l) GTEST_SKIP() << l.error().text();
    EXPECT_TRUE(m->view_locked());
    EXPECT_TRUE(m->lock_view().has_value());
    EXPECT_EQ(qor_ffi::os::g_range_wired_bytes.load() - before, 16384u);
  }
  EXPECT_EQ(qor_ffi::os::g_range_wired_bytes.load(), before);
}

TEST(MappingDeath, CellsOutOfRangeOrMisaligned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = b::Mapping::create(16384);
  ASSERT_TRUE(m.has_value());
  EXPECT_DEATH((void)m->u32(2), "u32 at 2");
  EXPECT_DEATH((void)m->u64(16384 - 4), "u64 at 16380");
  EXPECT_DEATH((void)m->u64(16384), "u64 at 16384");
}

// --------------------------------------------------------------- sync cells

TEST(SyncCell, ZeroTimeoutTimesOut) {
  auto m = b::Mapping::create(16384);
  ASSERT_TRUE(m.has_value());
  auto& cell = m->u64(0);
  cell.store(5);
  EXPECT_TRUE(b::sync::wait_timeout(cell, 5, {0, 0}));
  EXPECT_FALSE(b::sync::wait_timeout(cell, 6, {1, 0})) << "a value other than the expected one returns at once";
  cell.store(0x100000005u);
  EXPECT_FALSE(b::sync::wait_timeout(cell, 5, {1, 0})) << "the whole 64 bits are compared";
  EXPECT_TRUE(b::sync::wake_one(cell).has_value()) << "no waiter is no error";
  EXPECT_FALSE(b::sync::wake_all(cell));
}

TEST(SyncCell, WakeReachesAnotherProcess) {
  auto m = b::Mapping::create(16384);
  ASSERT_TRUE(m.has_value());
  auto& cell = m->u64(64);
  auto& ready = m->u64(128);
  cell.store(1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ready.store(1, std::memory_order_release);
    // Wait a long time: only the parent's wake (or the value change) ends it.
    bool timed_out = b::sync::wait_timeout(cell, 1, {30, 0});
    ::_exit(timed_out ? 1 : (cell.load() == 2 ? 0 : 2));
  }
  while (ready.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  cell.store(2, std::memory_order_release);  // changes the low half, as every writer must
  EXPECT_FALSE(b::sync::wake_all(cell));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- mach ports

TEST(Mach, ValueAndSenderArrive) {
  auto rx = b::MachReceive::create();
  ASSERT_TRUE(rx.has_value());
  auto tx = rx->make_send();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->send(0xfeedfacecafebeefu, nullptr, 1000).has_value());
  auto msg = rx->recv(1000);
  ASSERT_TRUE(msg.has_value()) << msg.error().text;
  EXPECT_FALSE(msg->port.has_value()) << "no port was attached";
  EXPECT_EQ(msg->value, 0xfeedfacecafebeefu);
  EXPECT_EQ(msg->sender, ::getpid());
}

TEST(Mach, ACarriedPortCanBeUsed) {
  auto rx = b::MachReceive::create();
  auto reply_rx = b::MachReceive::create();
  ASSERT_TRUE(rx && reply_rx);
  auto tx = rx->make_send();
  auto reply_tx = reply_rx->make_send();
  ASSERT_TRUE(tx && reply_tx);
  ASSERT_TRUE(tx->send(1, &*reply_tx, 1000).has_value());
  auto msg = rx->recv(1000);
  ASSERT_TRUE(msg.has_value());
  ASSERT_TRUE(msg->port.has_value());
  ASSERT_TRUE(msg->port->send(2, nullptr, 1000).has_value());
  auto reply = reply_rx->recv(1000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value, 2u);
}

TEST(Mach, SenderIsTheProcessThatSent) {
  auto rx = b::MachReceive::create();
  ASSERT_TRUE(rx.has_value());
  auto tx = rx->make_send();
  ASSERT_TRUE(tx.has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(tx->send(42, nullptr, 1000).has_value() ? 0 : 1);
  auto msg = rx->recv(5000);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->value, 42u);
  EXPECT_EQ(msg->sender, child);
}

TEST(Mach, ReceiveTimesOut) {
  auto rx = b::MachReceive::create();
  ASSERT_TRUE(rx.has_value());
  auto msg = rx->recv(0);
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error(), (b::MachError{b::MachError::Kind::TimedOut, "mach_msg receive timed out"}));
}

// Foreign messages are refused and whatever descriptor came with them is closed.
TEST(Mach, ForeignMessagesAreDestroyed) {
  auto rx = b::MachReceive::create();
  ASSERT_TRUE(rx.has_value());
  auto tx = rx->make_send();
  ASSERT_TRUE(tx.has_value());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string good(16, '\0');
  std::memcpy(good.data(), "QORB", 4);
  good[4] = 1;
  std::string wrong_tag = good, no_descriptor = good;
  wrong_tag[0] = 'X';
  no_descriptor[4] = 0;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  for (const Case& c : {Case{"short", "QORB"}, Case{"wrong tag", wrong_tag}, Case{"count 0", no_descriptor},
                        Case{"long", good + "x"}, Case{"a pipe instead of a port", good}}) {
    const std::size_t fds_before = open_fds();
    msghdr m{};
    iovec iov{const_cast<char*>(c.bytes.data()), c.bytes.size()};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(int))] = {};
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &pipefd[0], sizeof(int));
    ASSERT_GT(::sendmsg(tx->fd(), &m, 0), 0) << c.what;
    auto msg = rx->recv(1000);
    ASSERT_FALSE(msg.has_value()) << c.what;
    EXPECT_EQ(msg.error(), (b::MachError{b::MachError::Kind::InvalidData, "a foreign mach message"})) << c.what;
    EXPECT_EQ(open_fds(), fds_before) << c.what << ": the carried descriptor was released";
  }
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST(Mach, NamedServiceCheckIn) {
  EXPECT_EQ(b::MachReceive::check_in(std::string_view("a\0b", 3)).error().text, "NUL in name");
  const std::string name = "test.check-in." + std::to_string(::getpid());
  auto rx = b::MachReceive::check_in(name);
  ASSERT_TRUE(rx.has_value()) << rx.error().text;
  auto again = b::MachReceive::check_in(name);
  ASSERT_FALSE(again.has_value()) << "one receiver per name";
  EXPECT_TRUE(again.error().text.starts_with("bootstrap_check_in: ")) << again.error().text;
  auto tx = rx->make_send();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->send(9, nullptr, 1000).has_value());
  auto msg = rx->recv(1000);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->value, 9u);
  EXPECT_EQ(msg->sender, ::getpid());

  // A look-up by name reaches the same receiver; an unknown name is refused.
  auto found = b::MachSend::look_up(name);
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_TRUE(found->send(10, &*tx, 1000).has_value());
  msg = rx->recv(1000);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->value, 10u);
  EXPECT_TRUE(msg->port.has_value());
  auto missing = b::MachSend::look_up(name + ".gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("bootstrap_look_up: ")) << missing.error().text;
  EXPECT_EQ(b::MachSend::look_up(std::string_view("a\0b", 3)).error().text, "NUL in name");
}

TEST(Mach, RegisteredPortIsKeptUntilCleared) {
  auto rx = b::MachReceive::create();
  ASSERT_TRUE(rx.has_value());
  auto tx = rx->make_send();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(b::register_ports(&*tx).has_value());
  auto reg = b::registered_port();
  ASSERT_TRUE(reg.has_value());
  EXPECT_NE(*reg, tx->fd()) << "a duplicate is registered";
  ASSERT_TRUE(b::register_ports(nullptr).has_value());
  EXPECT_FALSE(b::registered_port().has_value());
  b::MachSend bogus(qor_ffi::Fd(1 << 20));  // no such descriptor
  auto bad = b::register_ports(&bogus);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("mach_ports_register: ")) << bad.error().text;
}

}  // namespace
