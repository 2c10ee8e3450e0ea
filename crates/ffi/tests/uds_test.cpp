/*
 * Checks passing file descriptors over Unix sockets and reading a peer's credentials. Each test
 * works on its own Pair, whose destructor closes both ends. Some tests send through the library,
 * others build the control message by hand in send_n_fds, so the receiver also meets more
 * descriptors than it accepts. Inode numbers, FD_CLOEXEC and the entries of /proc/self/fd are
 * compared as well as returned values.
 */
#include "qor_ffi/uds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

namespace uds = qor_ffi::uds;

struct Pair {
  int s[2] = {-1, -1};
  explicit Pair(int type = SOCK_STREAM) { ::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, s); }
  ~Pair() {
    ::close(s[0]);
    ::close(s[1]);
  }
};

// Skips "." and "..", but counts the descriptor opendir itself uses, so only the difference
// between two calls means anything.
std::size_t open_fd_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Compares device and inode, since a received descriptor has its own number.
bool same_file(int a, int b) {
  struct stat x{}, y{};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Sends one byte with `n` fresh descriptors of /dev/null in one message.
void send_n_fds(int sock, int n) {
  std::vector<int> fds(static_cast<std::size_t>(n));
  for (int& f : fds) f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  char data = 'q';
  iovec iov{&data, 1};
  // CMSG_SPACE includes the padding after the data, CMSG_LEN below does not: on 64-bit Linux five
  // descriptors take 16 + 20 = 36 bytes, padded to 40.
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  ASSERT_EQ(::sendmsg(sock, &msg, 0), 1);
  // The queued message holds its own references, so closing these does not affect what the
  // receiver gets.
  for (int f : fds) ::close(f);
}

TEST(DescriptorPassing, EmptyPayloadIsRefusedAndNothingSent) {
  Pair p;
  auto r = uds::send_with_fd(p.s[0], std::string_view{}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qor_ffi::os::ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "a descriptor needs at least one byte of data");
  char c;
  // MSG_DONTWAIT turns an empty socket into EAGAIN instead of a test that hangs.
  EXPECT_EQ(::recv(p.s[1], &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(DescriptorPassing, OneByteCarriesADescriptor) {
  Pair p;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  auto sent = uds::send_with_fd(p.s[0], "x", pipefd[1]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);

  std::vector<qor_ffi::Fd> fds;
  fds.emplace_back(::dup(0));  // existing entries stay in front
  std::byte buf[16];
  auto got = uds::recv_with_fds(p.s[1], buf, fds);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(buf[0], std::byte{'x'});
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_NE(fds[1].get(), pipefd[1]);
  EXPECT_TRUE(same_file(fds[1].get(), pipefd[1]));
  EXPECT_EQ(::fcntl(fds[1].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // It is the same open file: a write through it reaches the pipe.
  ASSERT_EQ(::write(fds[1].get(), "z", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST(DescriptorPassing, PlainDataAppendsNothingAndCloseReadsZero) {
  Pair p;
  ASSERT_EQ(::send(p.s[0], "hello", 5, 0), 5);
  std::vector<qor_ffi::Fd> fds;
  std::byte buf[16];
  auto got = uds::recv_with_fds(p.s[1], buf, fds);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5u);
  EXPECT_TRUE(fds.empty());
  ::shutdown(p.s[0], SHUT_WR);
  // After the peer's shutdown a read of 0 bytes means end of stream, which is a success and not an
  // error.
  auto eof = uds::recv_with_fds(p.s[1], buf, fds);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
}

TEST(DescriptorPassing, FiveDescriptorsAreTruncatedWithoutLeaks) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    Pair p(type);
    send_n_fds(p.s[0], 5);

    std::vector<qor_ffi::Fd> fds;
    fds.emplace_back(::dup(0));
    const int kept = fds[0].get();
    // Taken after the sender closed its five copies, so an equal count later shows that every
    // descriptor installed by the refused receive was closed again.
    const std::size_t open_before = open_fd_count();
    std::byte buf[4];
    auto got = uds::recv_with_fds(p.s[1], buf, fds);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, qor_ffi::os::ErrorKind::InvalidData);
    EXPECT_EQ(got.error().text(), "SCM_RIGHTS control message truncated");
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].get(), kept);
    EXPECT_EQ(open_fd_count(), open_before);
  }
}

// Four is the largest count these tests see accepted; five is refused above.
TEST(DescriptorPassing, FourDescriptorsFit) {
  Pair p;
  send_n_fds(p.s[0], 4);
  std::vector<qor_ffi::Fd> fds;
  std::byte buf[4];
  auto got = uds::recv_with_fds(p.s[1], buf, fds);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fds.size(), 4u);
}

TEST(DescriptorPassing, PeerCredentialsOfOwnProcess) {
  Pair p;
  auto cr = uds::peer_cred(p.s[0]);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->uid, ::geteuid());
  EXPECT_EQ(cr->gid, ::getegid());
  EXPECT_EQ(cr->pid, ::getpid());
  EXPECT_EQ(uds::euid(), ::geteuid());
  // An open descriptor that is no socket gives ENOTSOCK; a closed one would give EBADF.
  int notsock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(uds::peer_cred(notsock).error().is(ENOTSOCK));
  ::close(notsock);
}

}  // namespace
