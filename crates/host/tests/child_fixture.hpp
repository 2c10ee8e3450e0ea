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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../ffi/tests/temp_folder.hpp"
#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/region.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_ffi/uds.hpp"
#include "qor_json/read.hpp"

extern char** environ;

namespace host_test {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using namespace std::chrono_literals;

struct Spawn {
  std::vector<std::string> args;
  bool fd3 = true;
  std::vector<std::string> env;  ///< added to the test's environment, replacing a variable of the same name
  /// Started through `sh -c '"$0" "$@" & echo $!; sleep 0.3'`, so that its parent dies.
  bool orphan = false;
  /// Becomes the child's descriptor 4: the engine's send right.
  int port = -1;
  /// The program to start; the built child when empty.
  std::string program;
};

/// A private temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() : path(temp_folder::make("qor-host-child-")) {}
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
      argv_s = {sp.program.empty() ? std::string(QOR_HOST_CHILD_BIN) : sp.program};
    }
    for (const auto& a : sp.args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    const auto replaced = [&](std::string_view var) {
      for (const auto& e : sp.env)
        if (e.substr(0, e.find('=') + 1) == var.substr(0, var.find('=') + 1)) return true;
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
      if (!replaced(*e)) env_s.emplace_back(*e);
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
      // A child that died is a failed expectation later, not a SIGPIPE that ends the whole test program.
      const ssize_t n = ::send(sock_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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
    const auto st = reap_within(within);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  /// Waits for the child to end by a signal: its number (-1 for an exit or a time-out).
  int wait_signal(std::chrono::milliseconds within = 10s) {
    const auto st = reap_within(within);
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : -1;
  }
  /// Waits up to `within` for the child to end; its wait status, none on a time-out.
  std::optional<int> reap_within(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return st;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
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

// ---- a served child with one loaded chain ----

namespace layout = qor_bridge::layout;
using qor_bridge::region::BlockHead;
using qor_bridge::region::Region;

constexpr std::uint32_t kFrames = 256;
const layout::Geometry kGeo{kFrames, 2, 2, 64, 8, layout::kNoTap};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline codec::SlotDesc slot(std::string_view plugin_json, bool enabled = true) {
  auto v = qor_json::parse(plugin_json);
  EXPECT_TRUE(v.has_value()) << plugin_json;
  return codec::SlotDesc{v ? std::optional<qor_json::Value>(std::move(*v)) : std::nullopt, enabled};
}

inline codec::ChainLoad load_meta(std::uint64_t key, std::vector<codec::SlotDesc> slots,
                                  const layout::Geometry& g = kGeo) {
  codec::ChainLoad m;
  m.chainKey = key;
  m.rate = 48000;
  m.maxFrames = g.maxFrames;
  m.chIn = g.chIn;
  m.chOut = g.chOut;
  m.maxMidi = g.maxMidi;
  m.maxParams = g.maxParams;
  m.tapSlot = g.tapSlot;
  m.slots = std::move(slots);
  m.fds = 1;
  return m;
}

/// The event of kind `k` after the acknowledgement of request `id`.
template <class R>
R ack_then_event(Child& c, std::uint64_t id, std::uint16_t k) {
  auto ack = c.expect_next();
  EXPECT_EQ(ack.id, id);
  EXPECT_EQ(ack.flags, codec::kFlagReply);
  EXPECT_EQ(ack.meta, "{}");
  auto ev = c.expect_next();
  EXPECT_EQ(ev.kind, k) << ev.meta;
  EXPECT_EQ(ev.flags, codec::kFlagEvent);
  auto r = codec::meta_as<R>(ev);
  EXPECT_TRUE(r.has_value()) << ev.meta;
  return r ? *r : R{};
}

/// A served child with one loaded chain in region `r`.
struct Served {
  Child c;
  std::optional<Region> region;
  codec::ChainLoaded loaded;

  explicit Served(std::vector<codec::SlotDesc> slots, std::uint64_t key = 7, Spawn sp = {}) : c(sp) {
    c.hello();
    auto r = Region::create(kGeo, key, layout::kRegionFlagsLive, 48000);
    EXPECT_TRUE(r.has_value());
    region.emplace(std::move(*r));
    auto m = load_meta(key, std::move(slots));
    m.instanceId = region->instance_id();
    const auto id = c.request_msg(kind::kChainLoad, m, {}, region->fd());
    loaded = ack_then_event<codec::ChainLoaded>(c, id, kind::kChainLoaded);
  }
  void prepare(std::uint64_t key = 7) {
    const auto id = c.request_msg(kind::kChainPrepare, codec::ChainRef{key, false});
    auto p = ack_then_event<codec::ChainPrepared>(c, id, kind::kChainPrepared);
    EXPECT_TRUE(p.ok);
  }
  /// Posts block n with input channels set to `in(c, i)`, rings group 0, waits for it.
  std::vector<std::vector<float>> block(std::uint64_t n, float (*in)(std::uint32_t, std::uint32_t),
                                        std::uint32_t* word = nullptr, std::uint32_t transport = 0) {
    auto half = region->half(n);
    for (std::uint32_t ch = 0; ch < kGeo.chIn; ++ch)
      for (std::uint32_t i = 0; i < kFrames; ++i) half.input(ch)[i] = in(ch, i);
    BlockHead h;
    h.sequence = n;
    h.frames = kFrames;
    h.transport = transport;
    half.write_head(h);
    region->posted().store(n);
    c.page().ring(0, 1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (region->completed().load() < n && std::chrono::steady_clock::now() < until)
      (void)qor_ffi::bridge::sync::wait_timeout(region->completed(), region->completed().load(), timespec{0, 20000000});
    EXPECT_GE(region->completed().load(), n) << c.stderr_text();
    const auto res = half.read_result();
    EXPECT_EQ(res.sequence, n);
    if (word != nullptr) *word = res.word;
    std::vector<std::vector<float>> out(kGeo.chOut);
    for (std::uint32_t ch = 0; ch < kGeo.chOut; ++ch)
      out[ch].assign(half.output(ch).begin(), half.output(ch).begin() + kFrames);
    return out;
  }
};

inline float ramp(std::uint32_t ch, std::uint32_t i) {
  return 0.001f * static_cast<float>(i) + (ch == 0 ? 0.0f : 0.25f);
}

}  // namespace host_test
