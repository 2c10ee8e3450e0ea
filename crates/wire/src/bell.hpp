#pragma once
// The word a consumer of the server's queues sleeps on. The word is this
// process's own, so the futex is private (no shared-memory key to look up on
// every wait and wake), and the wait does not spin or yield before it
// sleeps: the callers have spun as far as it pays already (qor_wire/spin.hpp).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace qor_wire::bell {

/// Sleeps while `word` holds `seen`, at most `timeout` (none: no limit); a
/// wake, a signal or a changed word ends it early.
inline void wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout = nullptr) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

/// Wakes one thread sleeping on `word`.
inline void wake_one(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qor_wire::bell
