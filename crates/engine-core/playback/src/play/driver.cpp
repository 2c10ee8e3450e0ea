// The dummy device: one realtime block per period on the thread
// "qor-dummy-io", paced by absolute deadlines.
#include <cstring>
#include <future>
#include <utility>

#include "qor_engine_core/playback/play.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/time_constraint.hpp"

namespace qor_engine_core::play {

namespace {

std::atomic<bool> g_fail_spawn{false};
std::atomic<bool> g_device_io{false};

using SteadyClock = std::chrono::steady_clock;

struct Thread {
  std::shared_ptr<Driver::Flags> flags;
  std::shared_ptr<qor_graph::control::RealtimeCell> cell;
  std::shared_ptr<qor_graph::rt::Counters> counters;
  std::uint64_t block_frames = 0;
  std::chrono::nanoseconds period{};
  std::shared_ptr<std::atomic<bool>> hold, inject_panic;
  bool device_io = false;
  std::shared_ptr<std::promise<void>> classed;

  void run() {
    // Lab builds may give the thread an output device's IO policy (above the
    // plugin host's chain threads), as a real device's thread has, so that a
    // soak measures the chains and not this thread's class: at the default
    // class every chain thread it wakes takes its core halfway through the
    // wake (0.9 ms of a 2.67 ms period with 128 chains). `spawn` returns
    // once it is set, so that a thread found by its name has its class.
    if (device_io) (void)qor_ffi::bridge::set_device_io_policy();
    std::exchange(classed, nullptr)->set_value();
    std::vector<float> buffer(block_frames * 2, 0.0f);
    // The first allocation-guard prime happens outside any realtime scope.
    qor_ffi::alloc_guard::prime_thread();
    auto deadline = SteadyClock::now();
    while (!flags->stop.load(std::memory_order_acquire)) {
      const bool held = hold && hold->load(std::memory_order_relaxed);
      if (!held && flags->running.load(std::memory_order_acquire)) block(buffer);
      deadline += period;
      const auto now = SteadyClock::now();
      if (now < deadline) {
        std::this_thread::sleep_until(deadline);
      } else if (now - deadline > period) {
        // A stall longer than one period is skipped, not made up in a burst.
        deadline = now;
        flags->skipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  void block(std::vector<float>& buffer) {
    const std::uint64_t before = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      auto h = cell->try_realtime();
      if (!h) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
      } else if (inject_panic && inject_panic->load(std::memory_order_relaxed)) {
        // The injected fault goes the way a fault in the block goes: the graph
        // is poisoned and plays silence until the next publication.
        counters->poisoned.set(1);
        std::fill(buffer.begin(), buffer.end(), 0.0f);
      } else {
        h->process_guarded(std::span<float>(buffer));
      }
    }
    const std::uint64_t after = qor_ffi::alloc_guard::thread_rt_allocations();
    if (after != before) flags->rt_allocations.fetch_add(after - before, std::memory_order_relaxed);
    flags->blocks.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace

void Driver::fail_next_spawn_for_tests(bool fail) noexcept { g_fail_spawn.store(fail); }

void Driver::device_io_policy_for_lab(bool on) noexcept { g_device_io.store(on); }

std::expected<std::unique_ptr<Driver>, std::string> Driver::spawn(
    std::shared_ptr<qor_graph::control::RealtimeCell> cell, std::shared_ptr<qor_graph::rt::Counters> counters,
    std::uint64_t block_frames, std::chrono::nanoseconds period, std::shared_ptr<std::atomic<bool>> hold,
    std::shared_ptr<std::atomic<bool>> inject_panic) {
  if (g_fail_spawn.exchange(false)) return std::unexpected(std::string(std::strerror(EAGAIN)));
  std::unique_ptr<Driver> d(new Driver());
  d->flags_ = std::make_shared<Flags>();
  auto classed = std::make_shared<std::promise<void>>();
  auto has_class = classed->get_future();
  Thread t{d->flags_,       std::move(cell),         std::move(counters), block_frames,      period,
           std::move(hold), std::move(inject_panic), g_device_io.load(),  std::move(classed)};
  try {
    d->thread_ = qor_ffi::os::start_thread("qor-dummy-io", [t = std::move(t)]() mutable { t.run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(std::strerror(e.code().value())));
  }
  has_class.wait();
  return d;
}

Driver::~Driver() {
  flags_->running.store(false, std::memory_order_release);
  flags_->stop.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qor_engine_core::play
