// The live child's wire and start, each beside the floor under it:
// - a ping to the real qor-host-child (frame encoded, written, its reply read
//   and decoded by the engine's decoder) beside an echo of the same bytes by
//   a forked process over a socket pair;
// - a spawn through the supervisor up to its verified hello beside a
//   posix_spawn of /bin/true up to its reaped exit.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "qor_bridge/codec/frame.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/region.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/uds.hpp"

extern char** environ;

namespace {

using namespace qor_bridge;
namespace sv = qor_bridge::supervisor;

bool write_all(int fd, std::span<const std::byte> b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, std::span<std::byte> b) {
  while (!b.empty()) {
    const ssize_t n = ::read(fd, b.data(), b.size());
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Floor: the ping frame's bytes out and as many back, echoed by a forked process.
void BM_SocketpairEcho(benchmark::State& state) {
  int sv_[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return state.SkipWithError("socketpair");
  const auto frame = codec::encode(codec::kind::kPing, 0, 1, "{}");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv_[0]);
    std::vector<std::byte> buf(frame.size());
    while (read_exact(sv_[1], buf) && write_all(sv_[1], buf)) {}
    ::_exit(0);
  }
  ::close(sv_[1]);
  std::vector<std::byte> back(frame.size());
  for (auto _ : state) {
    if (!write_all(sv_[0], frame) || !read_exact(sv_[0], back)) return state.SkipWithError("echo ended");
  }
  ::close(sv_[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
}
BENCHMARK(BM_SocketpairEcho)->UseRealTime();

// The real child after its hello: ping requests, each reply read and decoded.
void BM_ChildPing(benchmark::State& state) {
  int sv_[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return state.SkipWithError("socketpair");
  qor_ffi::Fd engine(sv_[0]), child_end(sv_[1]);
  qor_ffi::os::SpawnRequest req;
  req.program = QOR_HOST_CHILD_BIN;
  req.args = {"--no-tc"};
  req.fd3 = child_end.get();
  req.stdout_to_stderr = true;
  auto child = qor_ffi::os::spawn_child(req);
  if (!child) return state.SkipWithError("spawn");
  child_end.reset();
  auto page = region::ChildPage::create();
  if (!page) return state.SkipWithError("child page");

  codec::Decoder dec(codec::Direction::RepliesAndEvents);
  std::vector<std::byte> buf(65536);
  std::uint64_t id = 0;
  // One request, then frames until its reply; false when the stream ended.
  auto ask = [&](std::uint16_t kind, const std::string& meta, std::optional<int> fd) {
    const auto bytes = codec::encode(kind, 0, ++id, meta);
    if (fd) {
      auto sent = qor_ffi::uds::send_with_fd(engine.get(), bytes, *fd);
      if (!sent || !write_all(engine.get(), std::span(bytes).subspan(*sent))) return false;
    } else if (!write_all(engine.get(), bytes)) {
      return false;
    }
    bool answered = false;
    while (!answered) {
      const ssize_t n = ::read(engine.get(), buf.data(), buf.size());
      if (n <= 0) return false;
      auto fed = dec.feed(std::span(buf.data(), static_cast<std::size_t>(n)), [&](codec::Frame&& f) {
        if ((f.flags & codec::kFlagReply) != 0 && f.id == id) answered = true;
      });
      if (!fed) return false;
    }
    return true;
  };
  if (!ask(codec::kind::kHello, codec::write_meta(codec::Hello{"live", 1}), page->fd()))
    return state.SkipWithError("no hello reply");
  for (auto _ : state)
    if (!ask(codec::kind::kPing, "{}", std::nullopt)) return state.SkipWithError("the child ended");
  (void)ask(codec::kind::kShutdown, "{}", std::nullopt);
  (void)(*child)->wait(std::nullopt);
}
BENCHMARK(BM_ChildPing)->UseRealTime();

// Floor: posix_spawn of /bin/true until it is reaped.
void BM_PosixSpawnTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return state.SkipWithError("spawn");
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

// The supervisor's spawn of the real child until its hello is verified, as
// the supervisor measures it; the bridge's start and stop are not counted.
void BM_SpawnToVerifiedHello(benchmark::State& state) {
  const auto crash = std::filesystem::temp_directory_path() / ("qor-bench-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(crash);
  for (auto _ : state) {
    auto c = sv::Config::create(QOR_HOST_CHILD_BIN, 48000);
    c.args = {"--no-tc"};
    c.crash_log_dir = crash;
    auto events = std::make_shared<sv::EventChannel>(4096);
    auto b = sv::Bridge::start(std::move(c), events);
    if (!b) return state.SkipWithError("bridge start");
    bool up = false;
    while (!up) {
      auto ev = events->recv_for(std::chrono::seconds(10));
      if (!ev) return state.SkipWithError("no child up");
      up = std::holds_alternative<sv::ev::ChildUp>(*ev);
    }
    state.SetIterationTime(static_cast<double>(b->counters().spawn_to_hello_ns.load()) / 1e9);
    b->stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(crash, ec);
}
BENCHMARK(BM_SpawnToVerifiedHello)->UseManualTime();

}  // namespace
