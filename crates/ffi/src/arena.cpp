/*
 * Hands out memory blocks that stay resident where the lock budget allows, and takes them back
 * from realtime threads without locking. Small requests take power-of-two slots in shared chunks,
 * larger ones get a region of their own, and the heap tier goes to the C allocator. A released
 * block is freed under `mu_`, or, inside a realtime scope, queued in the orphan ring until
 * `drain_orphans` frees it. `grow_ahead` keeps one spare chunk mapped, and `retry_unwired` tries
 * again to lock regions that were refused. Both, like draining, take the mutex and may make system
 * calls, so they belong on an ordinary thread.
 */
#include "qor_ffi/arena.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <fmt/core.h>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/programming_fault.hpp"
#include "qor_ffi/console.hpp"

namespace qor_ffi::arena {

namespace {

constexpr std::uint64_t kMinBudget = 262144;
constexpr std::uint64_t kMaxBudget = 134217728;

// Ends the process instead of throwing, so callers can go on after the check without a failure
// path or half-updated counters.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept {
  qor_ffi::console::err("memory allocation of {} bytes failed", bytes);
  std::abort();
}

// Reads and writes back one byte per page and the last byte: makes the pages
// resident without changing what they hold.
void prefault_keep(std::byte* p, std::size_t len) noexcept {
  // Without this return, `len - 1` below would wrap around for an empty range.
  if (len == 0) return;
  volatile std::byte* v = p;
  // The volatile access keeps the compiler from dropping a store that changes nothing. The read
  // and the write are separate steps, so no other thread may be using the memory yet.
  for (std::size_t off = 0; off < len; off += 4096) v[off] = v[off];
  v[len - 1] = v[len - 1];
}

// Bits 0-1 hold the kind, 2-4 the tier, 8-15 the class or alignment log, 32-63 the index. Tier 2,
// class 7, index 3 gives 8 + 1792 in the low half, plus the kind, and 3 in the high half.
// `drain_orphans` unpacks the same layout, so change both together.
std::uint64_t pack(Kind kind, std::uint8_t tier, unsigned cls_or_log, std::uint32_t index) noexcept {
  return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(tier & 7) << 2) |
         (static_cast<std::uint64_t>(cls_or_log & 0xff) << 8) | (static_cast<std::uint64_t>(index) << 32);
}

}  // namespace

// One 64th of the memory, within 256 KiB and 128 MiB: 4 GiB gives 64 MiB, and from 8 GiB up the
// ceiling holds. An unknown size also gets the ceiling. The result is never 0, which
// `budget_locked` relies on.
std::uint64_t budget_for(std::optional<std::uint64_t> memsize) noexcept {
  if (!memsize || *memsize == 0) return kMaxBudget;
  return std::clamp<std::uint64_t>(*memsize / 64, kMinBudget, kMaxBudget);
}

// ---------------------------------------------------------------- orphan ring

OrphanRing::OrphanRing() noexcept {
  // A slot whose `seq` equals a position is free for the producer of that position, so the first
  // lap starts with `seq` = index.
  for (std::size_t i = 0; i < kOrphanSlots; ++i) {
    slots[i].seq.store(i, std::memory_order_relaxed);
    slots[i].addr = slots[i].packed = slots[i].size = 0;
  }
}

// Safe for several producers, without locks or allocation. Winning the exchange on `enqueue` gives
// this thread the slot alone; the fields are written next, and the release store of `p + 1` shows
// them to `pop`.
bool OrphanRing::push(std::uint64_t addr, std::uint64_t packed, std::uint64_t size) noexcept {
  std::uint64_t p = enqueue.load(std::memory_order_relaxed);
  for (;;) {
    // The mask stands in for a modulo, which holds only while `kOrphanSlots` is a power of two.
    Slot& s = slots[p & (kOrphanSlots - 1)];
    const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
    // The signed difference keeps the comparison right even if the counters wrap. A slot still
    // unread from the last lap has `seq` = p + 1 - kOrphanSlots, so the difference is negative.
    const auto diff = static_cast<std::int64_t>(seq - p);
    if (diff == 0) {
      if (enqueue.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
        s.addr = addr;
        s.packed = packed;
        s.size = size;
        s.seq.store(p + 1, std::memory_order_release);
        return true;
      }
      // p now holds the index another producer left; try that slot.
    } else if (diff < 0) {
      return false;  // the slot one lap back is still unread: full
    } else {
      // Another producer has already taken this position, so `p` is stale and is read again.
      p = enqueue.load(std::memory_order_relaxed);
    }
  }
}

bool OrphanRing::pop(std::uint64_t& addr, std::uint64_t& packed, std::uint64_t& size) noexcept {
  std::uint64_t d = dequeue.load(std::memory_order_relaxed);
  Slot& s = slots[d & (kOrphanSlots - 1)];
  // Also false when a producer has claimed the slot but not yet published it; that record is left
  // for a later call.
  if (s.seq.load(std::memory_order_acquire) != d + 1) return false;
  if (!dequeue.compare_exchange_strong(d, d + 1, std::memory_order_acq_rel)) return false;
  addr = s.addr;
  packed = s.packed;
  size = s.size;
  // Frees the slot for the producer one lap on, whose position is d + kOrphanSlots. It must follow
  // the reads above, or that producer could overwrite them.
  s.seq.store(d + kOrphanSlots, std::memory_order_release);
  return true;
}

std::uint64_t OrphanRing::backlog() const noexcept {
  const std::uint64_t e = enqueue.load(std::memory_order_acquire);
  const std::uint64_t d = dequeue.load(std::memory_order_acquire);
  // The two loads are not one snapshot: `dequeue` may have moved past the older `enqueue` value,
  // and the subtraction would then wrap.
  return e > d ? e - d : 0;
}

// ------------------------------------------------------------------ block ref

BlockRef& BlockRef::operator=(BlockRef&& o) noexcept {
  if (this != &o) {
    // Gives back the block held so far before its fields are overwritten. The source keeps its
    // other fields, but with a null address its own `reset` releases nothing.
    reset();
    arena_ = std::exchange(o.arena_, nullptr);
    addr_ = std::exchange(o.addr_, nullptr);
    bytes_ = o.bytes_;
    align_ = o.align_;
    index_ = o.index_;
    slot_ = o.slot_;
    kind_ = o.kind_;
    cls_ = o.cls_;
    tier_ = o.tier_;
  }
  return *this;
}

void BlockRef::reset() noexcept {
  if (addr_ != nullptr && arena_ != nullptr) arena_->release(*this);
  addr_ = nullptr;
  arena_ = nullptr;
}

// ---------------------------------------------------------------------- arena

RtArena& RtArena::global() noexcept {
  // Never deleted, so blocks released while static objects are being destroyed still find their
  // arena.
  static RtArena* const a = new RtArena();
  return *a;
}

RtArena::~RtArena() = default;

// The caller holds `mu_`. `alloc` comes through here before handing out a block, so a realtime
// release of that block finds a ring.
void RtArena::ensure_ring() {
  if (ring_.load(std::memory_order_acquire) != nullptr) return;
  ring_storage_ = os::Wired<OrphanRing>::from_fn(1, true, [](std::size_t) { return OrphanRing(); });
  if (!ring_storage_.is_locked()) has_unwired_.store(true, std::memory_order_relaxed);
  // Stored last with release order: `release` reads this pointer without the mutex and must see a
  // finished ring.
  ring_.store(&ring_storage_[0], std::memory_order_release);
}

std::uint64_t RtArena::budget_locked() {
  // 0 means not computed yet; the memory size is asked for once, under `mu_`.
  if (budget_ == 0) budget_ = budget_for(os::physical_memory());
  return budget_;
}

void RtArena::init() {
  {
    std::lock_guard lk(mu_);
    ensure_ring();
    budget_locked();
  }
  grow_ahead();
}

// Tries to lock a new region into memory and counts it as mapped either way. A region over budget
// or refused by the system is still used: its pages are touched once and `has_unwired_` asks
// `retry_unwired` to try later. The caller holds `mu_`.
bool RtArena::wire_new(os::LockedRegion& r) {
  const std::uint64_t n = r.mapped_len();
  bool wired = false;
  if (budget_locked() >= c_.wired_bytes + n) {
    if (r.lock()) {
      c_.wired_bytes += n;
      wired = true;
    } else {
      ++c_.mlock_failures;
    }
  } else {
    ++c_.budget_refusals;
  }
  if (!wired) {
    prefault_keep(r.data(), r.len());
    ++c_.unwired_regions;
    has_unwired_.store(true, std::memory_order_relaxed);
  }
  c_.mapped_bytes += n;
  return wired;
}

// Returns a chunk with no size class and on no list; the caller makes it the spare or gives it a
// class and links it. Indices of released chunks are reused first.
std::uint32_t RtArena::new_chunk() {
  auto r = os::LockedRegion::map(kChunkBytes);
  if (!r) allocation_failed(kChunkBytes);
  Chunk c;
  c.region = std::move(*r);
  c.wired = wire_new(c.region);
  ++c_.chunk_count;
  std::uint32_t ci;
  if (!free_chunks_.empty()) {
    ci = free_chunks_.back();
    free_chunks_.pop_back();
    chunks_[ci].emplace(std::move(c));
  } else {
    // `kNone` marks "no chunk" in the lists, so no real index may reach it.
    if (chunks_.size() >= kNone) allocation_failed(kChunkBytes);
    ci = static_cast<std::uint32_t>(chunks_.size());
    chunks_.emplace_back(std::move(c));
  }
  return ci;
}

// Each size class has a doubly linked list of the chunks that still have a free slot. The class
// must be set first, since it picks the list.
void RtArena::link(std::uint32_t ci) {
  Chunk& c = *chunks_[ci];
  const unsigned list = c.cls - kMinClass;
  if (heads_[list] == kNone) {
    c.prev = c.next = kNone;
    heads_[list] = tails_[list] = ci;
  } else if (c.wired) {
    // Wired chunks go first: allocation takes the head.
    c.prev = kNone;
    c.next = heads_[list];
    chunks_[heads_[list]]->prev = ci;
    heads_[list] = ci;
  } else {
    c.next = kNone;
    c.prev = tails_[list];
    chunks_[tails_[list]]->next = ci;
    tails_[list] = ci;
  }
  c.linked = true;
}

void RtArena::unlink(std::uint32_t ci) {
  Chunk& c = *chunks_[ci];
  // Full chunks and the spare are on no list, so a second unlink does nothing.
  if (!c.linked) return;
  const unsigned list = c.cls - kMinClass;
  if (c.prev != kNone) chunks_[c.prev]->next = c.next;
  else heads_[list] = c.next;
  if (c.next != kNone) chunks_[c.next]->prev = c.prev;
  else tails_[list] = c.prev;
  c.prev = c.next = kNone;
  c.linked = false;
}

BlockRef RtArena::alloc(const Owner& owner, std::size_t align, std::size_t size) {
  if (align == 0) align = 1;
  // Raised before the checks, so the slot size and the heap rounding below both follow the larger
  // alignment.
  if (owner.align_128 && align < 128) align = 128;
  if (align > os::page_size()) programming_fault(fmt::format("RtArena serves alignments up to a page ({} asked)", align));
  if (!std::has_single_bit(align)) programming_fault(fmt::format("RtArena alignments are powers of two ({} asked)", align));

  BlockRef b;
  b.arena_ = this;
  b.tier_ = owner.tier;
  b.align_ = align;

  if (owner.tier == kHeapTier) {
    {
      std::lock_guard lk(mu_);
      ensure_ring();
    }
    // Rounds up to a multiple of the alignment: 100 bytes at 64 become 163, masked to 128. Size 0
    // becomes one alignment unit, so the block has a real address.
    std::size_t rounded = 0;
    if (__builtin_add_overflow(size, align - 1, &rounded)) allocation_failed(size);
    rounded &= ~(align - 1);
    if (rounded == 0) rounded = align;
    void* p = std::aligned_alloc(std::max<std::size_t>(align, sizeof(void*)), rounded);
    if (p == nullptr) allocation_failed(rounded);
    std::lock_guard lk(mu_);
    c_.heap_bytes += rounded;
    ++c_.live_allocations;
    c_.tier_bytes[owner.tier] += rounded;
    b.kind_ = Kind::Heap;
    b.addr_ = static_cast<std::byte*>(p);
    b.bytes_ = rounded;
    return b;
  }

  std::lock_guard lk(mu_);
  ensure_ring();
  if (size > kLargeAbove) {
    auto r = os::LockedRegion::map(size);
    if (!r) allocation_failed(size);
    Large l;
    l.region = std::move(*r);
    l.wired = wire_new(l.region);
    const std::size_t mapped = l.region.mapped_len();
    b.addr_ = l.region.data();
    std::uint32_t li;
    if (!free_larges_.empty()) {
      li = free_larges_.back();
      free_larges_.pop_back();
      larges_[li].emplace(std::move(l));
    } else {
      if (larges_.size() >= kNone) allocation_failed(size);
      li = static_cast<std::uint32_t>(larges_.size());
      larges_.emplace_back(std::move(l));
    }
    ++c_.large_count;
    c_.live_bytes += mapped;
    if (!larges_[li]->wired) c_.unwired_live_bytes += mapped;
    b.kind_ = Kind::Large;
    b.index_ = li;
    b.bytes_ = mapped;
  } else {
    // Slots start at multiples of their size, so taking the larger of size and alignment also
    // aligns the block: 40 bytes at 128 use a 128-byte slot.
    const std::size_t n = std::max(size, align);
    // The exponent of the next power of two: 100 gives bit_width(99) = 7, so 128 bytes, while
    // exactly 128 also stays at 7.
    const unsigned cls = n <= 16 ? kMinClass : static_cast<unsigned>(std::bit_width(n - 1));
    const unsigned list = cls - kMinClass;
    std::uint32_t ci = heads_[list];
    if (ci == kNone) {
      // The spare avoids mapping and locking a new region while the mutex is held; `grow_ahead`
      // replaces it later.
      if (spare_ != kNone) {
        ci = std::exchange(spare_, kNone);
        spare_ready_ = false;
      } else {
        ci = new_chunk();
      }
      Chunk& f = *chunks_[ci];
      f.cls = static_cast<std::uint8_t>(cls);
      f.capacity = static_cast<std::uint32_t>(kChunkBytes >> cls);
      f.bump = 0;
      f.free_slots.clear();
      // One bit per slot, rounded up to whole words; `free_locked` uses it to catch a second
      // release.
      f.occupancy.assign((f.capacity + 63) / 64, 0);
      f.used = 0;
      link(ci);
    }
    Chunk& c = *chunks_[ci];
    std::uint32_t slot;
    // Returned slots are used before untouched ones; slots from `bump` up have never been handed
    // out since the chunk got its class.
    if (!c.free_slots.empty()) {
      slot = c.free_slots.back();
      c.free_slots.pop_back();
    } else {
      slot = c.bump++;
    }
    c.occupancy[slot / 64] |= std::uint64_t{1} << (slot % 64);
    ++c.used;
    // A full chunk leaves its list, so a list's head has room whenever there is one.
    if (c.free_slots.empty() && c.bump == c.capacity) unlink(ci);
    const std::size_t bytes = std::size_t{1} << cls;
    c_.live_bytes += bytes;
    if (!c.wired) c_.unwired_live_bytes += bytes;
    b.kind_ = Kind::Small;
    b.index_ = ci;
    b.slot_ = slot;
    b.cls_ = static_cast<std::uint8_t>(cls);
    b.addr_ = c.region.data() + (std::size_t{slot} << cls);
    b.bytes_ = bytes;
  }
  ++c_.live_allocations;
  c_.tier_bytes[owner.tier] += b.bytes_;
  if (c_.unwired_regions > 0) has_unwired_.store(true, std::memory_order_relaxed);
  return b;
}

// Stops at 0 instead of wrapping to a huge count.
void RtArena::tier_sub(std::uint64_t (&t)[5], std::uint8_t tier, std::uint64_t n) noexcept {
  t[tier] = t[tier] >= n ? t[tier] - n : 0;
}

void RtArena::release(BlockRef& b) noexcept {
  if (b.addr_ == nullptr) return;
  // Cleared before anything else, so releasing the same reference again returns at once.
  std::byte* addr = std::exchange(b.addr_, nullptr);
  b.arena_ = nullptr;
  const unsigned cls_or_log = b.kind_ == Kind::Heap ? static_cast<unsigned>(std::countr_zero(b.align_)) : b.cls_;

  // Both flags count: a noted fault turns the realtime flag off while the scope is still open, and
  // the thread must still not lock.
  if (alloc_guard::in_realtime() || alloc_guard::realtime_faulted()) {
    // Realtime path: no lock, no system call, nothing freed.
    OrphanRing* r = ring_.load(std::memory_order_acquire);
    // Only heap blocks need their size in the record; for the others `free_locked` finds it from
    // the region or the class.
    const std::uint64_t size = b.kind_ == Kind::Heap ? b.bytes_ : 0;
    if (r == nullptr || !r->push(reinterpret_cast<std::uint64_t>(addr), pack(b.kind_, b.tier_, cls_or_log, b.index_), size))
      orphans_lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<os::LockedRegion> back;
  {
    std::lock_guard lk(mu_);
    free_locked(b.kind_, addr, b.index_, cls_or_log, b.tier_, b.bytes_, back);
  }
  // `back` ends here, outside the lock: munlock and munmap with their counters.
}

// Undoes one `alloc` in the lists and counters; the caller holds `mu_`. Regions to unmap are moved
// into `out`, so that the caller can drop them after unlocking. `size` is used for heap blocks
// only.
void RtArena::free_locked(Kind kind, std::byte* addr, std::uint32_t index, unsigned cls_or_log, std::uint8_t tier,
                          std::size_t size, std::vector<os::LockedRegion>& out) {
  switch (kind) {
    case Kind::Heap: {
      std::free(addr);
      c_.heap_bytes -= std::min<std::uint64_t>(c_.heap_bytes, size);
      --c_.live_allocations;
      tier_sub(c_.tier_bytes, tier, size);
      return;
    }
    case Kind::Large: {
      if (index >= larges_.size() || !larges_[index]) programming_fault("a live large block names its region");
      Large& l = *larges_[index];
      const std::uint64_t mapped = l.region.mapped_len();
      if (l.wired) {
        c_.wired_bytes -= mapped;
      } else {
        c_.unwired_live_bytes -= mapped;
        --c_.unwired_regions;
      }
      out.push_back(std::move(l.region));
      larges_[index].reset();
      free_larges_.push_back(index);
      c_.live_bytes -= mapped;
      c_.mapped_bytes -= mapped;
      --c_.live_allocations;
      --c_.large_count;
      tier_sub(c_.tier_bytes, tier, mapped);
      return;
    }
    case Kind::Small: {
      if (index >= chunks_.size() || !chunks_[index]) programming_fault("a live chunk id names a mapped chunk");
      Chunk& c = *chunks_[index];
      const unsigned cls = c.cls;
      if (cls != cls_or_log || addr < c.region.data()) programming_fault("a live chunk id names a mapped chunk");
      // The reverse of the address sum in `alloc`: offset 384 in class 7 is slot 3.
      const auto slot = static_cast<std::uint32_t>(static_cast<std::size_t>(addr - c.region.data()) >> cls);
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      if (slot >= c.capacity || (c.occupancy[slot / 64] & bit) == 0)
        programming_fault("RtArena: a block released twice or never allocated");
      // Must be read before the slot goes back, since a full chunk is not linked and has to be put
      // back on its list.
      const bool was_full = c.free_slots.empty() && c.bump == c.capacity;
      c.occupancy[slot / 64] &= ~bit;
      c.free_slots.push_back(slot);
      --c.used;
      const std::uint64_t bytes = std::uint64_t{1} << cls;
      c_.live_bytes -= bytes;
      if (!c.wired) c_.unwired_live_bytes -= bytes;
      --c_.live_allocations;
      tier_sub(c_.tier_bytes, tier, bytes);
      if (was_full && c.used > 0) link(index);
      if (c.used == 0) {
        // Comes before the class is reset, because `unlink` finds the list through it.
        unlink(index);
        c.cls = 255;
        c.capacity = c.bump = 0;
        c.free_slots.clear();
        c.occupancy.clear();
        // The first empty chunk is kept mapped as the spare, so a load that swings around a
        // chunk's edge does not map and unmap each time.
        if (spare_ == kNone) {
          spare_ = index;
          spare_ready_ = true;
        } else {
          const std::uint64_t mapped = c.region.mapped_len();
          if (c.wired) c_.wired_bytes -= mapped;
          else --c_.unwired_regions;
          out.push_back(std::move(c.region));
          chunks_[index].reset();
          free_chunks_.push_back(index);
          c_.mapped_bytes -= mapped;
          --c_.chunk_count;
          ++c_.chunks_released;
        }
      }
      return;
    }
  }
}

std::uint64_t RtArena::drain_orphans() {
  OrphanRing* r = ring_.load(std::memory_order_acquire);
  if (r == nullptr) return 0;
  // A look without the mutex, so polling an empty ring costs little.
  if (r->dequeue.load(std::memory_order_acquire) == r->enqueue.load(std::memory_order_acquire)) return 0;
  std::vector<os::LockedRegion> back;
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    std::uint64_t addr = 0, packed = 0, size = 0;
    while (r->pop(addr, packed, size)) {
      const auto kind = static_cast<Kind>(packed & 3);
      auto tier = static_cast<std::uint8_t>((packed >> 2) & 7);
      // `tier_bytes` has five entries, while three bits can hold up to 7.
      if (tier > 4) tier = kHeapTier;
      const auto cls_or_log = static_cast<unsigned>((packed >> 8) & 0xff);
      const auto index = static_cast<std::uint32_t>(packed >> 32);
      if ((packed & 3) == 3) programming_fault("RtArena: a malformed orphan record");
      free_locked(kind, reinterpret_cast<std::byte*>(addr), index, cls_or_log, tier, size, back);
      ++n;
    }
    c_.orphans_drained += n;
  }
  return n;
}

bool RtArena::grow_ahead() {
  std::lock_guard lk(mu_);
  bool made = false;
  if (spare_ == kNone) {
    spare_ = new_chunk();
    spare_ready_ = true;
    made = true;
  }
  if (c_.unwired_regions > 0) has_unwired_.store(true, std::memory_order_relaxed);
  return made;
}

std::uint32_t RtArena::retry_unwired() {
  if (!has_unwired_.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lk(mu_);
  const std::uint64_t budget = budget_locked();
  std::uint32_t count = 0;
  std::vector<std::uint32_t> relink;
  for (std::uint32_t ci = 0; ci < chunks_.size(); ++ci) {
    if (!chunks_[ci] || chunks_[ci]->wired) continue;
    Chunk& c = *chunks_[ci];
    const std::uint64_t n = c.region.mapped_len();
    // Goes on instead of stopping, since a smaller region further on may still fit the budget.
    if (budget < c_.wired_bytes + n) continue;
    if (!(c.region.empty() || c.region.is_locked() || c.region.lock())) continue;
    c.wired = true;
    c_.wired_bytes += n;
    // Class 255 marks the spare, which has no live bytes and whose class is no valid shift.
    // Otherwise three used slots of class 7 move 384 bytes out of the unwired count.
    if (c.cls != 255) c_.unwired_live_bytes -= std::uint64_t{c.used} << c.cls;
    --c_.unwired_regions;
    ++count;
    if (c.linked) relink.push_back(ci);
  }
  for (auto& slot : larges_) {
    if (!slot || slot->wired) continue;
    const std::uint64_t n = slot->region.mapped_len();
    if (budget < c_.wired_bytes + n) continue;
    if (!(slot->region.empty() || slot->region.is_locked() || slot->region.lock())) continue;
    slot->wired = true;
    c_.wired_bytes += n;
    c_.unwired_live_bytes -= n;
    --c_.unwired_regions;
    ++count;
  }
  for (std::uint32_t ci : relink) {
    unlink(ci);
    link(ci);  // wired now: to the head of its list
  }
  bool ring_refused = false;
  if (ring_.load(std::memory_order_relaxed) != nullptr && !ring_storage_.is_locked()) {
    if (ring_storage_.lock()) ++count;
    else ring_refused = true;
  }
  // The flag drops only when nothing is left to retry; until then each call scans again.
  if (!ring_refused && c_.unwired_regions == 0) has_unwired_.store(false, std::memory_order_relaxed);
  return count;
}

bool RtArena::block_wired(Kind kind, std::uint32_t index) {
  std::lock_guard lk(mu_);
  switch (kind) {
    case Kind::Small: return index < chunks_.size() && chunks_[index] && chunks_[index]->wired;
    case Kind::Large: return index < larges_.size() && larges_[index] && larges_[index]->wired;
    case Kind::Heap: return false;
  }
  return false;
}

Stats RtArena::stats() {
  Stats s;
  {
    std::lock_guard lk(mu_);
    s = c_;
    s.budget = budget_;
    s.spare_ready = spare_ready_;
  }
  // Read after the mutex is released, so the orphan figures may be slightly newer than the
  // counters copied above.
  s.orphans_lost = orphans_lost_.load(std::memory_order_relaxed);
  if (OrphanRing* r = ring_.load(std::memory_order_acquire)) {
    s.orphan_backlog = r->backlog();
    s.orphan_ring_wired = ring_storage_.is_locked();
  }
  return s;
}

}  // namespace qor_ffi::arena
