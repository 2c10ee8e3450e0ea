#pragma once
// Starts the built qor-host-child with one end of a socket pair on its
// descriptor 3 and speaks the frame protocol to it as the engine does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/region.hpp"
#include "qor_ffi/uds.hpp"

extern char** environ;

namespace host_test {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using namespace std::chrono_literals;

struct Spawn {
  std::vector<std::string> args;
  bool fd3 = true;
  std::vector<std::string> env;  ///< added to the test's environment
  /// Started through `sh -c '"$0" "$@" & echo $!; sleep 0.3'`, so that its parent dies.
  bool orphan = false;
  /// Becomes the child's descriptor 4: the engine's send right.
  int port = -1;
};

/// A private temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/qor-host-child-XXXXXX";
    path = std::filesystem::canonical(::mkdtemp(t));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class Child {
 public:
  explicit Child(const Spawn& sp = {}) {
    int sv[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sock_ = sv[0];
    int err[2], out[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    err_ = err[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (sp.fd3) posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (sp.port >= 0) posix_spawn_file_actions_adddup2(&fa, sp.port, 4);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Nothing else of this process reaches the child (ctest may leave a descriptor 3 open).
    posix_spawn_file_actions_addclosefrom_np(&fa, sp.port >= 0 ? 5 : sp.fd3 ? 4 : 3);
    std::vector<std::string> argv_s;
    if (sp.orphan) {
      argv_s = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo $!; sleep 0.3", QOR_HOST_CHILD_BIN};
    } else {
      argv_s = {QOR_HOST_CHILD_BIN};
    }
    for (const auto& a : sp.args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    for (const auto& e : sp.env) env_s.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    ::close(err[1]);
    ::close(out[1]);
    if (sp.orphan) {
      shell_ = pid;
      std::string line;
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
      pid_ = static_cast<pid_t>(std::stol(line));
    } else {
      pid_ = pid;
    }
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (shell_ > 0) ::waitpid(shell_, nullptr, 0);
    // Under a sanitizer build the child reports to its standard error.
    const std::string err = stderr_text();
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    ::close(sock_);
    ::close(err_);
    ::close(out_);
  }

  int sock() const { return sock_; }
  pid_t pid() const { return pid_; }

  void send_raw(const std::vector<std::byte>& bytes, int fd = -1) {
    if (fd >= 0) {
      auto n = qor_ffi::uds::send_with_fd(sock_, bytes, fd);
      ASSERT_TRUE(n.has_value());
      if (*n < bytes.size()) send_raw(std::vector<std::byte>(bytes.begin() + static_cast<long>(*n), bytes.end()));
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(sock_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  /// A request with a meta text; returns its id.
  std::uint64_t request(std::uint16_t k, std::string_view meta, std::span<const std::byte> blob = {}, int fd = -1) {
    const std::uint64_t id = next_id_++;
    send_raw(codec::encode(k, fd >= 0 ? codec::kFlagFds : 0, id, meta, blob), fd);
    return id;
  }
  template <class R>
  std::uint64_t request_msg(std::uint16_t k, const R& r, std::span<const std::byte> blob = {}, int fd = -1) {
    return request(k, codec::write_meta(r), blob, fd);
  }

  /// The next frame, or none within the time.
  std::optional<codec::Frame> next(std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (frames_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::byte buf[65536];
      const ssize_t n = ::read(sock_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      auto r = decoder_.feed(std::span<const std::byte>(buf, static_cast<std::size_t>(n)),
                             [&](codec::Frame&& f) { frames_.push_back(std::move(f)); });
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    }
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  /// The next frame, which must be there.
  codec::Frame expect_next(std::chrono::milliseconds within = 5s) {
    auto f = next(within);
    EXPECT_TRUE(f.has_value()) << "no frame; stderr: " << stderr_text();
    return f ? std::move(*f) : codec::Frame{};
  }

  /// hello with a fresh child page; the reply.
  codec::HelloReply hello() {
    auto page = qor_bridge::region::ChildPage::create();
    EXPECT_TRUE(page.has_value());
    page_.emplace(std::move(*page));
    const auto id = request_msg(kind::kHello, codec::Hello{"live", 1}, {}, page_->fd());
    auto f = expect_next();
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.flags, codec::kFlagReply);
    auto r = codec::meta_as<codec::HelloReply>(f);
    EXPECT_TRUE(r.has_value());
    return r ? *r : codec::HelloReply{};
  }
  const qor_bridge::region::ChildPage& page() const { return *page_; }

  /// Waits for the exit status (-1 for a signal or a time-out).
  int wait_exit(std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  /// Everything the child wrote to standard output (after its exit).
  std::string stdout_text() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  /// Whether standard error shows `text` within the time.
  bool stderr_shows(std::string_view text, std::chrono::milliseconds within = 2s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (stderr_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  /// Standard error so far (after the exit: all of it).
  std::string stderr_text() {
    std::string s;
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    err_text_ += s;
    return err_text_;
  }

 private:
  int sock_ = -1;
  int err_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
  pid_t shell_ = -1;
  bool reaped_ = false;
  std::uint64_t next_id_ = 1;
  codec::Decoder decoder_{codec::Direction::RepliesAndEvents};
  std::deque<codec::Frame> frames_;
  std::optional<qor_bridge::region::ChildPage> page_;
  std::string err_text_;
};

}  // namespace host_test
