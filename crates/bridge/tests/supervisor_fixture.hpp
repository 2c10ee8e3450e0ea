#pragma once
// A bridge started against the scripted child (helpers/fake_host.cpp) or the
// real one, with the events it emitted kept in order, a clock the test moves
// and standard error captured where a test reads the supervisor's lines.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_ffi/process.hpp"

namespace qor_bridge::supervisor::test {

using namespace std::chrono_literals;

inline std::string fake_host() { return std::string(QOR_HELPER_DIR) + "/qor_bridge_helper_fake_host"; }

/// A clock that moves only when the test says so.
class ManualClock final : public clock::Clock {
 public:
  clock::Elapsed now() const override {
    const std::uint64_t ns = ns_.load();
    return {ns / 1'000'000'000ULL, static_cast<std::uint32_t>(ns % 1'000'000'000ULL)};
  }
  void advance(Duration d) { ns_.fetch_add(static_cast<std::uint64_t>(d.count())); }

 private:
  std::atomic<std::uint64_t> ns_{1'000'000'000ULL};
};

/// Polls `ok` every 5 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& ok, Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

/// Threads of this process whose kernel name starts with "qor-bridge-".
inline int bridge_threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind("qor-bridge-", 0) == 0) ++n;
  }
  return n;
}

/// Standard error goes to a file while the capture lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() /
            ("qor-super-err-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
  int saved_ = -1;
};

struct Host {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<Bridge> bridge;
  std::deque<Event> seen;  ///< a deque: events found earlier stay where they are as more arrive
  std::filesystem::path journal;

  /// The scripted child in `mode`, fast ticks, the test's clock, no --log-dir.
  Config config(const std::string& mode, bool manual_clock = false) {
    Config c = Config::create(fake_host(), 48000);
    journal = std::filesystem::temp_directory_path() /
              ("qor-super-journal-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++));
    std::filesystem::remove(journal);
    c.args = {mode, journal.string()};
    c.tick = 10ms;
    // On the test's clock the respawns keep the product's own delays.
    if (manual_clock) c.clock = clock;
    else c.restart_delays = {50ms, 100ms, 150ms};
    return c;
  }

  void start(Config c, std::size_t capacity = 4096) {
    events = std::make_shared<EventChannel>(capacity);
    auto b = Bridge::start(std::move(c), events);
    ASSERT_TRUE(b.has_value());
    bridge.emplace(std::move(*b));
  }

  const ControlCounters& ctr() const { return bridge->counters(); }

  void drain() {
    while (auto e = events->try_recv()) seen.push_back(std::move(*e));
  }

  /// The first event of type E after position `from` that `ok` accepts.
  template <class E>
  const E* find(const std::function<bool(const E&)>& ok = nullptr, std::size_t from = 0) {
    for (std::size_t i = from; i < seen.size(); ++i)
      if (const auto* e = std::get_if<E>(&seen[i]); e && (!ok || ok(*e))) return e;
    return nullptr;
  }

  template <class E>
  const E* wait(const std::function<bool(const E&)>& ok = nullptr, Duration limit = 10s) {
    const E* hit = nullptr;
    eventually(
        [&] {
          drain();
          hit = find<E>(ok);
          return hit != nullptr;
        },
        limit);
    return hit;
  }

  template <class E>
  std::size_t count() {
    drain();
    std::size_t n = 0;
    for (const auto& e : seen) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

  std::string journal_text() const {
    std::ifstream f(journal);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  void send(Command c) { ASSERT_FALSE(bridge->send(std::move(c)).has_value()); }

  ~Host() {
    if (bridge) bridge->stop();
    std::filesystem::remove(journal);
  }

 private:
  static inline int serial_ = 0;
};

}  // namespace qor_bridge::supervisor::test
