#pragma once
// The wired realtime arena: the one process-wide allocator for memory that
// realtime threads touch.
//
// Blocks come from 256 KiB chunks in 13 power-of-two size classes (16 B to
// 64 KiB) or, above 64 KiB, from mappings of their own; both are locked into
// RAM within a budget of one sixty-fourth of physical memory (256 KiB to
// 128 MiB). Memory that cannot be wired is served prefaulted and retried
// later. A tier-3 owner gets plain heap blocks instead.
//
// All bookkeeping is under one mutex that realtime threads never take: a
// release made inside a realtime scope goes to a lock-free orphan ring that
// the control thread drains.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qor_ffi/locked_region.hpp"
#include "qor_ffi/ring.hpp"

namespace qor_ffi::arena {

inline constexpr std::size_t kChunkBytes = 262144;
inline constexpr std::size_t kLargeAbove = 65535;
inline constexpr unsigned kMinClass = 4;
inline constexpr unsigned kMaxClass = 16;
inline constexpr unsigned kClasses = kMaxClass - kMinClass + 1;
inline constexpr std::uint8_t kHeapTier = 3;
inline constexpr std::uint32_t kNone = 0xffffffffu;
inline constexpr std::size_t kOrphanSlots = 1024;

/// The wiring budget for a physical memory size (nothing when unknown):
/// memsize / 64 within [256 KiB, 128 MiB]; 128 MiB when unknown or 0.
std::uint64_t budget_for(std::optional<std::uint64_t> memsize) noexcept;

class RtArena;

/// What a block is made of.
enum class Kind : std::uint8_t { Small = 0, Large = 1, Heap = 2 };

/// The bounded multi-producer queue of releases made on realtime threads.
/// Producers: any realtime thread (CAS on the enqueue index). Consumer: the
/// drain, under the arena's mutex. Per-slot sequence numbers say whose turn a
/// slot is: acquire on reading one, release on publishing one.
struct OrphanRing {
  struct Slot {
    /// i + 1 once slot i's record is written; i + 1024 once it was consumed.
    std::atomic<std::uint64_t> seq;
    std::uint64_t addr;    ///< the block's address
    std::uint64_t packed;  ///< kind (bits 0-1), tier (2-4), class or log2 align (8-15), index (32-63)
    std::uint64_t size;    ///< heap blocks only, else 0
  };
  OrphanRing() noexcept;
  Slot slots[kOrphanSlots];
  /// The drain's index. Own 128-byte line: producers hammer `enqueue`.
  alignas(handoff::kIndexLine) std::atomic<std::uint64_t> dequeue{0};
  /// The producers' index. Own line.
  alignas(handoff::kIndexLine) std::atomic<std::uint64_t> enqueue{0};

  /// Any thread, lock-free: false when the ring is full.
  bool push(std::uint64_t addr, std::uint64_t packed, std::uint64_t size) noexcept;
  /// The single consumer: the next record, if any.
  bool pop(std::uint64_t& addr, std::uint64_t& packed, std::uint64_t& size) noexcept;
  /// Records waiting (enqueue − dequeue, never below 0).
  std::uint64_t backlog() const noexcept;
};
static_assert(sizeof(OrphanRing) == 33024);

/// What a caller passes to every allocation: the arena, a tier (0 to 4; a
/// larger value counts as the heap tier 3) and whether blocks are raised to
/// 128-byte alignment.
struct Owner {
  Owner(RtArena& a, std::uint8_t t, bool align128 = false) noexcept
      : arena(&a), tier(t > 4 ? kHeapTier : t), align_128(align128) {}
  RtArena* arena;
  std::uint8_t tier;
  bool align_128;
};

/// The owner's handle on one block. Move-only; ending it releases the block
/// (through the orphan ring when inside a realtime scope).
class BlockRef {
 public:
  BlockRef() noexcept = default;
  BlockRef(BlockRef&& o) noexcept { *this = std::move(o); }
  BlockRef& operator=(BlockRef&& o) noexcept;
  BlockRef(const BlockRef&) = delete;
  BlockRef& operator=(const BlockRef&) = delete;
  ~BlockRef() { reset(); }
  /// Releases now (same as ending the handle).
  void reset() noexcept;

  std::byte* data() const noexcept { return addr_; }
  explicit operator bool() const noexcept { return addr_ != nullptr; }
  Kind kind() const noexcept { return kind_; }
  /// The class shift of a small block (block size 2^shift).
  unsigned class_shift() const noexcept { return cls_; }
  /// The chunk (small) or large-table index.
  std::uint32_t index() const noexcept { return index_; }
  std::uint32_t slot() const noexcept { return slot_; }
  std::uint8_t tier() const noexcept { return tier_; }
  /// Usable bytes: 2^shift (small), the mapped length (large), the rounded size (heap).
  std::size_t capacity() const noexcept { return bytes_; }
  std::size_t align() const noexcept { return align_; }

 private:
  friend class RtArena;
  RtArena* arena_ = nullptr;
  std::byte* addr_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t align_ = 0;
  std::uint32_t index_ = 0;
  std::uint32_t slot_ = 0;
  Kind kind_ = Kind::Small;
  std::uint8_t cls_ = 0;
  std::uint8_t tier_ = 0;
};

/// The arena's figures. Counters are copied under the mutex; the orphan
/// backlog and the ring's wired flag are read after it is released.
struct Stats {
  std::uint64_t wired_bytes = 0;
  std::uint64_t mapped_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t unwired_live_bytes = 0;
  std::uint64_t orphans_lost = 0;
  std::uint64_t orphan_backlog = 0;
  std::uint64_t orphans_drained = 0;
  std::uint64_t mlock_failures = 0;
  std::uint64_t budget_refusals = 0;
  std::uint64_t live_allocations = 0;
  std::uint64_t chunks_released = 0;
  std::uint64_t heap_bytes = 0;
  std::uint64_t tier_bytes[5] = {};
  std::uint64_t budget = 0;
  std::uint32_t chunk_count = 0;
  bool spare_ready = false;
  std::uint32_t large_count = 0;
  std::uint32_t unwired_regions = 0;
  bool orphan_ring_wired = false;
};

/// One 256 KiB region serving one size class (bookkeeping under the mutex).
struct Chunk {
  os::LockedRegion region;
  std::uint8_t cls = 255;                  ///< class shift 4..16; 255 while unformatted
  std::uint32_t capacity = 0;              ///< slots: 262144 >> cls
  std::uint32_t bump = 0;                  ///< next never-used slot
  std::vector<std::uint32_t> free_slots;   ///< slots freed since formatting
  std::vector<std::uint64_t> occupancy;    ///< one bit per slot, set while allocated
  std::uint32_t used = 0;
  std::uint32_t prev = kNone, next = kNone;  ///< neighbours in its class list
  bool wired = false;
  bool linked = false;
};

/// An allocation above 64 KiB in a mapping of its own.
struct Large {
  os::LockedRegion region;
  bool wired = false;
};

class RtArena {
 public:
  /// The process-wide arena (never destroyed, so late releases at exit are safe).
  static RtArena& global() noexcept;

  /// A fresh arena. `budget` 0 computes it from physical memory on first use;
  /// another value fixes it (for tests and lab settings).
  explicit RtArena(std::uint64_t budget = 0) noexcept : budget_(budget) {}
  RtArena(const RtArena&) = delete;
  RtArena& operator=(const RtArena&) = delete;
  /// Every block must be gone; unmaps everything.
  ~RtArena();

  /// Creates the orphan ring, computes the budget, grows ahead.
  void init();
  /// A block of at least `size` bytes aligned to `align` (a power of two, at
  /// most a page). Off the realtime threads only. Alignments above a page stop
  /// the process; mapping failures end it as an allocation failure.
  BlockRef alloc(const Owner& owner, std::size_t align, std::size_t size);
  /// Returns a block; any thread. Inside a realtime scope (or after a fault in
  /// one) the release is queued on the orphan ring without a lock or a system
  /// call; a full or absent ring leaks the block and counts it as lost.
  void release(BlockRef& b) noexcept;
  /// Frees every queued realtime release; the count. Control thread.
  std::uint64_t drain_orphans();
  /// Makes a spare chunk if there is none; whether one was made.
  bool grow_ahead();
  /// Tries again to wire unwired chunks, large regions and the orphan ring;
  /// the count of regions newly wired.
  std::uint32_t retry_unwired();
  /// Whether a small block's chunk or a large block's region is wired; false
  /// for heap blocks and vacant entries.
  bool block_wired(Kind kind, std::uint32_t index);
  Stats stats();
  /// Whether some arena memory is unwired (relaxed; for the retry schedule).
  bool has_unwired() const noexcept { return has_unwired_.load(std::memory_order_relaxed); }

 private:
  void ensure_ring();
  std::uint64_t budget_locked();
  bool wire_new(os::LockedRegion& r);
  std::uint32_t new_chunk();
  void link(std::uint32_t ci);
  void unlink(std::uint32_t ci);
  void free_locked(Kind kind, std::byte* addr, std::uint32_t index, unsigned cls_or_log, std::uint8_t tier,
                   std::size_t size, std::vector<os::LockedRegion>& out);
  static void tier_sub(std::uint64_t (&t)[5], std::uint8_t tier, std::uint64_t n) noexcept;

  std::mutex mu_;
  // --- guarded by mu_
  std::vector<std::optional<Chunk>> chunks_;
  std::vector<std::uint32_t> free_chunks_;
  std::vector<std::optional<Large>> larges_;
  std::vector<std::uint32_t> free_larges_;
  std::uint32_t heads_[kClasses] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                                    kNone, kNone, kNone, kNone, kNone, kNone};
  std::uint32_t tails_[kClasses] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                                    kNone, kNone, kNone, kNone, kNone, kNone};
  std::uint32_t spare_ = kNone;
  bool spare_ready_ = false;
  std::uint64_t budget_ = 0;
  Stats c_;  ///< the counters (orphans_lost, backlog and ring flag live elsewhere)
  os::Wired<OrphanRing> ring_storage_;
  // --- lock-free
  std::atomic<OrphanRing*> ring_{nullptr};  ///< set once, under mu_, then read by any thread
  std::atomic<std::uint64_t> orphans_lost_{0};
  std::atomic<bool> has_unwired_{false};
};

/// A fixed-length array of T in one arena block. Destroying it destroys the
/// elements in order, then releases the block; a slice whose block was taken
/// out releases nothing.
template <class T>
class ArenaSlice {
 public:
  ArenaSlice() noexcept = default;
  /// `n` elements, element i built from `make(i)`. Off the realtime threads.
  template <class F>
  static ArenaSlice make(const Owner& owner, std::size_t n, F&& make) {
    ArenaSlice s;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) programming_fault("ArenaSlice size overflows");
    s.block_ = owner.arena->alloc(owner, alignof(T), bytes == 0 ? 1 : bytes);
    T* p = reinterpret_cast<T*>(s.block_.data());
    for (std::size_t i = 0; i < n; ++i) {
      ::new (static_cast<void*>(p + i)) T(make(i));
      s.n_ = i + 1;
    }
    return s;
  }
  /// `n` copies of `value`.
  static ArenaSlice filled(const Owner& owner, std::size_t n, const T& value) {
    return make(owner, n, [&](std::size_t) { return value; });
  }
  ArenaSlice(ArenaSlice&& o) noexcept : block_(std::move(o.block_)), n_(std::exchange(o.n_, 0)) {}
  ArenaSlice& operator=(ArenaSlice&& o) noexcept {
    if (this != &o) {
      destroy();
      block_ = std::move(o.block_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ArenaSlice() { destroy(); }

  T* data() const noexcept { return reinterpret_cast<T*>(block_.data()); }
  std::size_t size() const noexcept { return n_; }
  T& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<T> span() const noexcept { return {data(), n_}; }
  const BlockRef& block() const noexcept { return block_; }
  /// Destroys the elements and hands the block over; the slice is then empty.
  BlockRef take_block() noexcept {
    destroy_elements();
    return std::move(block_);
  }

 private:
  void destroy_elements() noexcept {
    for (std::size_t i = 0; i < n_; ++i) data()[i].~T();
    n_ = 0;
  }
  void destroy() noexcept {
    destroy_elements();
    block_.reset();
  }
  BlockRef block_;
  std::size_t n_ = 0;
};

}  // namespace qor_ffi::arena
