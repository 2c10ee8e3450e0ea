/*
 * Maps page-rounded anonymous memory that can be pinned in RAM, pins ranges that belong to others,
 * and touches buffers early so that page faults come before use. Mapping and pinning are separate
 * steps, and release() undoes both. An atomic flag per region decides which caller adds or
 * subtracts its bytes in the process-wide totals. An unlock can also be split: begin_unlock()
 * claims it, then finish_unlock() carries it out or abort_unlock() gives it back.
 */
#include "qor_ffi/locked_region.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>

#include "qor_ffi/os_error.hpp"
#include "qor_ffi/console.hpp"

namespace qor_ffi::os {

std::atomic<std::uint64_t> g_region_mapped_bytes{0};
std::atomic<std::uint64_t> g_region_wired_bytes{0};
// Counts the byte lengths as passed in, while the two region totals count whole pages.
std::atomic<std::uint64_t> g_range_wired_bytes{0};

std::size_t page_size() noexcept {
  long p = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; the fallback also keeps the divisor in map() above zero.
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

std::string MapError::text() const { return fmt::format("mmap of {} B failed: {}", bytes, errno_text(errnum)); }
std::string LockError::text() const { return fmt::format("mlock of {} B failed: {}", bytes, errno_text(errnum)); }

std::expected<LockedRegion, MapError> LockedRegion::map(std::size_t len) noexcept {
  LockedRegion r;
  // mmap refuses a length of 0, so an empty region stands in; its zero mapped_ makes lock() and
  // release() do nothing.
  if (len == 0) return r;
  const std::size_t page = page_size();
  std::size_t rounded = 0;
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095, less the remainder 903,
  // which is 8192. A length so near the maximum that the sum would wrap is reported as ENOMEM.
  if (__builtin_add_overflow(len, page - 1, &rounded)) return std::unexpected(MapError{len, ENOMEM});
  rounded -= rounded % page;
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(MapError{len, errno});
  r.base_ = static_cast<std::byte*>(p);
  r.len_ = len;
  r.mapped_ = rounded;
  g_region_mapped_bytes.fetch_add(rounded, std::memory_order_relaxed);
  return r;
}

// The source is left empty, so its destructor frees nothing. The totals stay as they are because
// the bytes only change owner.
LockedRegion::LockedRegion(LockedRegion&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      locked_(o.locked_.exchange(false, std::memory_order_acq_rel)) {}

LockedRegion& LockedRegion::operator=(LockedRegion&& o) noexcept {
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    locked_.store(o.locked_.exchange(false, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

LockedRegion::~LockedRegion() { release(); }

void LockedRegion::release() noexcept {
  bool was = true;
  // Only the caller that turns the flag from true to false subtracts the bytes, so a claim already
  // taken by begin_unlock() is not counted again here.
  if (locked_.compare_exchange_strong(was, false, std::memory_order_acq_rel)) {
    ::munlock(base_, mapped_);
    g_region_wired_bytes.fetch_sub(mapped_, std::memory_order_relaxed);
  }
  if (mapped_ != 0) {
    ::munmap(base_, mapped_);
    g_region_mapped_bytes.fetch_sub(mapped_, std::memory_order_relaxed);
  }
  base_ = nullptr;
  len_ = mapped_ = 0;
}

std::expected<void, LockError> LockedRegion::lock() noexcept {
  if (mapped_ == 0 || locked_.load(std::memory_order_acquire)) return {};
  if (::mlock(base_, mapped_) != 0) return std::unexpected(LockError{mapped_, errno});
  bool was = false;
  // Only the call that flips the flag counts the bytes; a racing second mlock is harmless.
  if (locked_.compare_exchange_strong(was, true, std::memory_order_acq_rel))
    g_region_wired_bytes.fetch_add(mapped_, std::memory_order_relaxed);
  return {};
}

// Clears the flag but leaves the pages pinned and counted. After true, the caller owes one
// finish_unlock() or abort_unlock(); false means there was nothing to claim.
bool LockedRegion::begin_unlock() noexcept {
  if (mapped_ == 0) return false;
  bool was = true;
  return locked_.compare_exchange_strong(was, false, std::memory_order_acq_rel);
}

// Does not look at the flag: call it only after begin_unlock() returned true, or the total loses
// bytes it never gained.
void LockedRegion::finish_unlock() noexcept {
  ::munlock(base_, mapped_);
  g_region_wired_bytes.fetch_sub(mapped_, std::memory_order_relaxed);
}

void LockedRegion::abort_unlock() noexcept { locked_.store(true, std::memory_order_release); }

std::uint64_t LockedRegion::live_wired_bytes() noexcept {
  return g_region_wired_bytes.load(std::memory_order_relaxed) + g_range_wired_bytes.load(std::memory_order_relaxed);
}

// The memory stays the caller's. Kernel page locks do not nest, so ranges that share a page lose
// its pin when either one is reset.
std::expected<WiredRange, LockError> WiredRange::lock(void* addr, std::size_t len) noexcept {
  WiredRange r;
  if (len == 0) return r;
  if (::mlock(addr, len) != 0) return std::unexpected(LockError{len, errno});
  r.addr_ = addr;
  r.len_ = len;
  g_range_wired_bytes.fetch_add(len, std::memory_order_relaxed);
  return r;
}

WiredRange& WiredRange::operator=(WiredRange&& o) noexcept {
  if (this != &o) {
    reset();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

void WiredRange::reset() noexcept {
  if (len_ != 0) {
    ::munlock(addr_, len_);
    g_range_wired_bytes.fetch_sub(len_, std::memory_order_relaxed);
  }
  addr_ = nullptr;
  len_ = 0;
}

namespace detail {
void wired_map_failed(std::string_view type, const MapError& e) noexcept {
  qor_ffi::console::err("qor-ffi Wired<{}>: {}", type, e.text());
  std::abort();
}
}  // namespace detail

std::vector<float> prefaulted(std::size_t count, float value) {
  std::vector<float> v(count, value);
  if (count == 0) return v;
  // Writing the value again keeps the contents and makes each page resident
  // even where the allocator handed back untouched zero pages.
  volatile float* p = v.data();
  // 1024 floats fill 4096 bytes. The vector need not start on a page boundary, so the last element
  // may lie on one more page and is written separately.
  for (std::size_t i = 0; i < count; i += 1024) p[i] = value;
  p[count - 1] = value;
  return v;
}

// Overwrites the bytes it touches with zero, so it suits only memory whose contents do not matter
// yet.
void prefault_raw(void* addr, std::size_t len) noexcept {
  if (len == 0) return;
  volatile unsigned char* p = static_cast<unsigned char*>(addr);
  for (std::size_t off = 0; off < len; off += 4096) p[off] = 0;
  if ((len - 1) % 4096 != 0) p[len - 1] = 0;
}

// Gives the indices to touch: 3000 elements of 4 bytes yield 0, 1024, 2048 and 2999. Elements
// larger than 4096 bytes would make the step 0 and the loop endless, hence the minimum of 1.
std::vector<std::size_t> prefault_points(std::size_t count, std::size_t elem_size) {
  std::vector<std::size_t> out;
  if (count == 0) return out;
  std::size_t step = 4096 / (elem_size <= 1 ? 1 : elem_size);
  if (step == 0) step = 1;
  for (std::size_t i = 0; i < count; i += step) out.push_back(i);
  if (out.back() != count - 1) out.push_back(count - 1);
  return out;
}

}  // namespace qor_ffi::os
