/*
 * Waits for and signals changes of a 64-bit cell shared between processes, using a futex on its
 * low 32 bits.
 */
#include "qor_ffi/sync_cell.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>

namespace qor_ffi::bridge::sync {

namespace {

// The cell's low 32-bit half, where the futex lives.
std::uint32_t* low_half(std::atomic<std::uint64_t>& cell) noexcept {
  // A futex compares 32 bits only; on big-endian machines the low half is the second word.
  auto* p = reinterpret_cast<std::uint32_t*>(&cell);
  return std::endian::native == std::endian::little ? p : p + 1;
}

long futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* ts) noexcept {
  // Not FUTEX_PRIVATE_FLAG: the cell is shared between processes.
  return ::syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

}  // namespace

bool wait_timeout(std::atomic<std::uint64_t>& cell, std::uint64_t expected, timespec timeout) noexcept {
  // The kernel rejects a negative time, so short and negative timeouts become one microsecond.
  if (timeout.tv_sec < 0 || (timeout.tv_sec == 0 && timeout.tv_nsec < 1000)) timeout = {0, 1000};
  if (cell.load(std::memory_order_acquire) != expected) return false;
  if (futex(low_half(cell), FUTEX_WAIT, static_cast<std::uint32_t>(expected), &timeout) == 0) return false;
  // True only for a timeout. False may also be an interruption, so the caller has to look at the
  // cell again.
  return errno == ETIMEDOUT;
}

std::expected<void, os::Error> wake_one(std::atomic<std::uint64_t>& cell) noexcept {
  if (futex(low_half(cell), FUTEX_WAKE, 1, nullptr) < 0) return std::unexpected(os::Error::last());
  return {};
}

bool wake_all(std::atomic<std::uint64_t>& cell) noexcept {
  // True means failure here.
  return futex(low_half(cell), FUTEX_WAKE, INT_MAX, nullptr) < 0;
}

}  // namespace qor_ffi::bridge::sync
