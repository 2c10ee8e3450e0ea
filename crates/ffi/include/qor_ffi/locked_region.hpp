#pragma once
// Page-aligned anonymous memory that can be locked into RAM (wired), locked
// ranges of memory owned elsewhere, arrays built inside locked memory, and the
// prefaulting that makes fresh memory resident before a realtime thread
// touches it. Everything here runs off the realtime threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_ffi/programming_fault.hpp"

namespace qor_ffi::os {

/// Bytes mapped by live `LockedRegion`s (process-wide, any thread may read).
extern std::atomic<std::uint64_t> g_region_mapped_bytes;
/// Bytes of `LockedRegion`s currently locked.
extern std::atomic<std::uint64_t> g_region_wired_bytes;
/// Bytes of locked `WiredRange`s and other locked ranges owned elsewhere.
extern std::atomic<std::uint64_t> g_range_wired_bytes;

/// The system page size; 4096 when the system reports 0 or less.
std::size_t page_size() noexcept;

/// A failed mapping: the byte count asked for and the errno.
struct MapError {
  std::size_t bytes = 0;
  int errnum = 0;
  /// "mmap of {bytes} B failed: {system error text}".
  std::string text() const;
};

/// A failed lock: the byte count that was to be locked and the errno.
struct LockError {
  std::size_t bytes = 0;
  int errnum = 0;
  /// "mlock of {bytes} B failed: {system error text}".
  std::string text() const;
};

/// An anonymous private read-write mapping, rounded up to whole pages, that
/// can be locked and unlocked. The locked flag changes only by compare-and-swap,
/// so racing lock/unlock calls change the process-wide counters exactly once.
class LockedRegion {
 public:
  /// An empty region: no mapping, mapped length 0.
  LockedRegion() noexcept = default;
  /// Maps `len` bytes (0 gives an empty region); adds the mapped length to
  /// g_region_mapped_bytes. A length whose rounding overflows fails with ENOMEM.
  static std::expected<LockedRegion, MapError> map(std::size_t len) noexcept;

  LockedRegion(LockedRegion&& o) noexcept;
  LockedRegion& operator=(LockedRegion&& o) noexcept;
  LockedRegion(const LockedRegion&) = delete;
  LockedRegion& operator=(const LockedRegion&) = delete;
  /// Unlocks when locked, then unmaps; each counter moves once.
  ~LockedRegion();

  /// Locks the whole mapped length (mlock). Succeeds at once when already
  /// locked or empty; on failure the region stays unlocked.
  std::expected<void, LockError> lock() noexcept;
  /// The locked flag (acquire).
  bool is_locked() const noexcept { return locked_.load(std::memory_order_acquire); }

  /// Two-step unlock for callers that decide under their own lock and unlock
  /// outside it. True only when this call changed the flag from locked to
  /// unlocked; the caller then owns the unlocking and must call exactly one of
  /// `finish_unlock` (munlock, counters down) or `abort_unlock` (flag back, no
  /// system call: the memory is still locked).
  bool begin_unlock() noexcept;
  void finish_unlock() noexcept;
  void abort_unlock() noexcept;

  /// g_region_wired_bytes + g_range_wired_bytes, read one after the other (the two
  /// reads may mix two moments).
  static std::uint64_t live_wired_bytes() noexcept;

  std::byte* data() const noexcept { return base_; }
  /// The requested length.
  std::size_t len() const noexcept { return len_; }
  /// The requested length raised to whole pages.
  std::size_t mapped_len() const noexcept { return mapped_; }
  bool empty() const noexcept { return mapped_ == 0; }

 private:
  void release() noexcept;
  std::byte* base_ = nullptr;
  std::size_t len_ = 0;
  std::size_t mapped_ = 0;
  std::atomic<bool> locked_{false};
};

/// A locked range of memory this record does not own; ending it unlocks the
/// range and takes its length off g_range_wired_bytes.
class WiredRange {
 public:
  WiredRange() noexcept = default;
  /// Locks [addr, addr+len) and adds len to g_range_wired_bytes. A length of 0
  /// locks nothing and counts nothing.
  static std::expected<WiredRange, LockError> lock(void* addr, std::size_t len) noexcept;
  WiredRange(WiredRange&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  WiredRange& operator=(WiredRange&& o) noexcept;
  WiredRange(const WiredRange&) = delete;
  WiredRange& operator=(const WiredRange&) = delete;
  ~WiredRange() { reset(); }
  /// Unlocks now (if anything is held).
  void reset() noexcept;
  void* addr() const noexcept { return addr_; }
  std::size_t len() const noexcept { return len_; }

 private:
  void* addr_ = nullptr;
  std::size_t len_ = 0;
};

namespace detail {
[[noreturn]] void wired_map_failed(std::string_view type, const MapError& e) noexcept;
}

/// An array of `count` records of T built in place inside a LockedRegion of
/// its own, locked when asked.
template <class T>
class Wired {
 public:
  /// Builds record i with `make(i)` for i in 0..count. A size overflow stops
  /// the program ("Wired size overflow"); a failed mapping writes
  /// "qor-ffi Wired<T>: <error>" to standard error and aborts. With `lock`
  /// set the region is locked; a refusal leaves it unlocked (see `is_locked`).
  template <class F>
  static Wired from_fn(std::size_t count, bool lock, F&& make) {
    static_assert(alignof(T) <= 4096, "records of a Wired array are page-aligned at most");
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes)) programming_fault("Wired size overflow");
    auto region = LockedRegion::map(bytes);
    if (!region) detail::wired_map_failed(type_name<T>(), region.error());
    Wired w;
    w.region_ = std::move(*region);
    T* p = reinterpret_cast<T*>(w.region_.data());
    for (std::size_t i = 0; i < count; ++i) {
      ::new (static_cast<void*>(p + i)) T(make(i));
      w.count_ = i + 1;
    }
    if (lock) (void)w.region_.lock();
    return w;
  }

  Wired() noexcept = default;
  Wired(Wired&& o) noexcept : region_(std::move(o.region_)), count_(std::exchange(o.count_, 0)) {}
  Wired& operator=(Wired&& o) noexcept {
    if (this != &o) {
      destroy();
      region_ = std::move(o.region_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~Wired() { destroy(); }

  T* data() const noexcept { return reinterpret_cast<T*>(region_.data()); }
  std::size_t size() const noexcept { return count_; }
  T& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<T> span() const noexcept { return {data(), count_}; }
  bool is_locked() const noexcept { return region_.is_locked(); }
  /// Tries the lock again (e.g. after an earlier refusal).
  std::expected<void, LockError> lock() noexcept { return region_.lock(); }
  LockedRegion& region() noexcept { return region_; }

 private:
  void destroy() noexcept {
    for (std::size_t i = count_; i > 0; --i) data()[i - 1].~T();
    count_ = 0;
  }
  LockedRegion region_;
  std::size_t count_ = 0;
};

/// `count` copies of `value` in a growable array whose every page has been
/// written, so that it is resident.
std::vector<float> prefaulted(std::size_t count, float value);

/// Writes a zero byte at `addr`, at every 4096 bytes after it within `len`,
/// and at the last byte. Changes the contents: only for memory not yet in use.
void prefault_raw(void* addr, std::size_t len) noexcept;

/// The element indices to touch so that each 4096-byte page of `count`
/// elements of `elem_size` bytes is written once, plus the last element.
std::vector<std::size_t> prefault_points(std::size_t count, std::size_t elem_size);

}  // namespace qor_ffi::os
