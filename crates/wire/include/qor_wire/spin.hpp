#pragma once
// A short bounded spin before a hand-off goes to sleep.
//
// A request crosses three threads (read, control, write). Each sleep between
// them costs a futex wake-up, which on a virtual machine is tens of
// microseconds; a consumer that is still spinning when the next item comes
// takes it for the price of a cache miss. Spinning pays only while items
// come quickly and the cores are free, so each consumer spins only while
// its recent items came within the window, and after a wasted spin (no item
// in time, or the thread lost its core meanwhile) it sleeps at once for a
// growing number of waits: an idle engine, a client that pauses between
// requests and a machine whose cores are all busy make it sleep as before.
// The number of threads spinning at once is bounded as well.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace qor_wire::spin {

using Clock = std::chrono::steady_clock;

/// The longest spin: about one small request's trip through a client and
/// back, so that a client that sends its next request at once finds the
/// threads awake.
inline constexpr std::chrono::microseconds kWindow{100};

/// One pause of a spin loop (eases the sibling hyper-thread and the bus).
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

/// The cores this process may run on: its affinity mask (a pinned engine,
/// or one in a container, has fewer than the machine), at least one.
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

/// The threads that may spin at once on `cores` cores: a quarter of them,
/// none on fewer than four (there a spinner only steals the time of the
/// thread it waits for).
constexpr int permits_for(int cores) { return cores >= 4 ? cores / 4 : 0; }

/// A bound on the threads that spin at once. Relaxed order suffices: the
/// count guards nothing but CPU time.
class Permits {
 public:
  explicit Permits(int allowed) : allowed_(allowed) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;
  int allowed() const { return allowed_; }
  /// One more spinner, unless `allowed()` already spin.
  bool take() {
    int cur = spinning_.load(std::memory_order_relaxed);
    while (cur < allowed_)
      if (spinning_.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  void give() { spinning_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const int allowed_;
  std::atomic<int> spinning_{0};
};

/// The process-wide bound, from the cores usable when first asked.
inline Permits& process_permits() {
  static Permits p(permits_for(usable_cores()));
  return p;
}

/// The number of threads that may spin at once in this process.
inline int allowed() { return process_permits().allowed(); }

/// A permit to spin, drawn from a bound (the process-wide one unless
/// given); empty when its threads already spin.
class Permit {
 public:
  explicit Permit(Permits& from = process_permits()) : from_(from), held_(from.take()) {}
  ~Permit() {
    if (held_) from_.give();
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Permits& from_;
  bool held_;
};

/// The spin state of one consumer (used by that consumer's thread only).
class Spinner {
 public:
  /// Spins under the process-wide bound, or under `permits` (a bound of its
  /// own, so that its back-off can be watched on a machine of any size).
  Spinner() : Spinner(process_permits()) {}
  explicit Spinner(Permits& permits) : permits_(&permits) {}

  /// Before sleeping on an empty queue: spins until `ready()` holds or
  /// `until` (at most WINDOW from now) has passed, when recent items came
  /// within the window, the core was not contended and a permit is free.
  /// True when `ready()` held.
  template <class Ready>
  bool spin(Ready&& ready, Clock::time_point now, Clock::time_point until) {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    if (avg_ >= kWindow) return false;
    Permit permit(*permits_);
    if (!permit) return false;
    // Reaching a deadline of the caller's that comes before the window's end
    // is no wasted spin.
    const bool cut = until < now + kWindow;
    if (!cut) until = now + kWindow;
    auto last = now;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (ready()) {
          backoff_ = 0;
          return true;
        }
        relax();
      }
      const auto t = Clock::now();
      // Lost the core while spinning (a long gap between two looks at the
      // clock, normally about a microsecond apart), or no item within the
      // window: either way the spin was wasted, and on a busy machine it
      // delays the very threads it waits for. Sleep on the next waits,
      // twice as many after each wasted spin; a spin that pays resets it.
      const bool preempted = t - last > kPreempted;
      if (preempted || (t >= until && !cut)) {
        backoff_ = backoff_ == 0 ? 8 : std::min<unsigned>(backoff_ * 2, 4096);
        skip_ = backoff_;
        return ready();
      }
      if (t >= until) return ready();
      last = t;
    }
  }
  /// After the item came (or the wait timed out): how long the consumer
  /// waited for it since it found the queue empty.
  void waited(Clock::duration d) {
    // Exponential average over about eight waits; a long wait counts at most
    // as four windows, so a few quick items bring the spin back.
    const auto capped = d < 4 * kWindow ? d : Clock::duration(4 * kWindow);
    avg_ += (capped - avg_) / 8;
  }

 private:
  /// A gap this long between two looks at the clock (normally about a
  /// microsecond apart) means the thread was descheduled.
  static constexpr std::chrono::microseconds kPreempted{20};
  Permits* permits_;
  Clock::duration avg_{0};
  unsigned skip_ = 0;     // waits left that sleep without spinning
  unsigned backoff_ = 0;  // the last skip, doubled on each contended spin
};

}  // namespace qor_wire::spin
