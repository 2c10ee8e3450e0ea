// SPSC ring against a mutex-guarded std::deque: one push and one pop on one
// thread (the cost of the operations themselves), and a stream of elements
// from a producer thread to a consumer thread (throughput under contention).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "qor_ffi/ring.hpp"

namespace {

namespace h = qor_ffi::handoff;

struct Command {  // the size of a parameter command
  std::uint64_t a, b, c, d;
};

class LockedDeque {
 public:
  bool push(const Command& c) {
    std::lock_guard lk(mu_);
    q_.push_back(c);
    return true;
  }
  std::optional<Command> pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    Command c = q_.front();
    q_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::deque<Command> q_;
};

void BM_RingPushPop(benchmark::State& state) {
  auto [p, c] = h::ring<Command>(4096);
  Command cmd{1, 2, 3, 4};
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.try_push(cmd));
    auto v = c.try_pop();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPushPop);

void BM_DequePushPop(benchmark::State& state) {
  LockedDeque q;
  Command cmd{1, 2, 3, 4};
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.push(cmd));
    auto v = q.pop();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePushPop);

constexpr std::uint64_t kStream = 1 << 18;

void BM_RingTwoThreads(benchmark::State& state) {
  for (auto _ : state) {
    auto [p, c] = h::ring<Command>(4096);
    std::thread producer([&p = p] {
      for (std::uint64_t i = 0; i < kStream;) {
        if (p.try_push(Command{i, 0, 0, 0})) ++i;
      }
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kStream) {
      if (auto v = c.try_pop()) {
        sum += v->a;
        ++got;
      }
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_RingTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The consumer drains whatever is there and publishes head once per drain,
// as the realtime command drain does.
void BM_RingTwoThreadsDrain(benchmark::State& state) {
  for (auto _ : state) {
    auto [p, c] = h::ring<Command>(4096);
    std::thread producer([&p = p] {
      for (std::uint64_t i = 0; i < kStream;) {
        if (p.try_push(Command{i, 0, 0, 0})) ++i;
      }
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kStream) got += c.drain([&](Command&& v) { sum += v.a; });
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_RingTwoThreadsDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DequeTwoThreads(benchmark::State& state) {
  for (auto _ : state) {
    LockedDeque q;
    std::thread producer([&q] {
      for (std::uint64_t i = 0; i < kStream; ++i) q.push(Command{i, 0, 0, 0});
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kStream) {
      if (auto v = q.pop()) {
        sum += v->a;
        ++got;
      }
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_DequeTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
