#pragma once
// Exchange cells between the control side and the realtime side that never
// make the realtime side wait: the exclusive cell (both sides only try-lock)
// and the parcel mailbox (the control side hands over a value due at a frame
// and takes back what was not adopted). The rings are in ring.hpp.
//
// Generic: the graph engine instantiates these with its own types.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "qor_ffi/programming_fault.hpp"
#include "qor_ffi/ring.hpp"

namespace qor_ffi::handoff {

// ---------------------------------------------------------------- exclusive

/// Who holds an exclusive cell: the value stored in its lock byte.
enum class Side : std::uint8_t { Realtime = 1, Control = 2 };

/// One value that one user at a time may use; every user only try-locks.
/// Shared by reference count (one owner on the control side, one in each
/// realtime callback context).
template <class T>
class Exclusive {
 public:
  template <class... A>
  explicit Exclusive(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  template <class... A>
  static std::shared_ptr<Exclusive> make(A&&... a) {
    return std::make_shared<Exclusive>(std::in_place, std::forward<A>(a)...);
  }

  /// Either side: compare-and-swap of the lock from free (0) to `side`,
  /// acquire on success. Never waits, never spins.
  bool try_lock(Side side) noexcept {
    std::uint8_t free = 0;
    return lock_.compare_exchange_strong(free, static_cast<std::uint8_t>(side), std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  /// The holder only: store of 0, release, so its writes reach the next holder.
  void unlock() noexcept { lock_.store(0, std::memory_order_release); }
  /// The holder only.
  T& value() noexcept { return value_; }

  /// Realtime try-locks that found the cell held (relaxed; never reset).
  std::uint64_t missed() const noexcept { return missed_.load(std::memory_order_relaxed); }
  /// 0 free, 1 held by a realtime user, 2 held by the control side (relaxed; for reports).
  std::uint8_t holder() const noexcept { return lock_.load(std::memory_order_relaxed); }

  /// The realtime side's hold for one block: releases the lock when it ends.
  class RtHold {
   public:
    RtHold(RtHold&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    RtHold(const RtHold&) = delete;
    RtHold& operator=(const RtHold&) = delete;
    RtHold& operator=(RtHold&&) = delete;
    ~RtHold() {
      if (c_) c_->unlock();
    }
    explicit operator bool() const noexcept { return c_ != nullptr; }
    T& operator*() const noexcept { return c_->value_; }
    T* operator->() const noexcept { return &c_->value_; }

   private:
    friend class Exclusive;
    explicit RtHold(Exclusive* c) noexcept : c_(c) {}
    Exclusive* c_;
  };

  /// Realtime side, once per block: try-locks with side 1; on a miss adds one
  /// to `missed` (relaxed) and returns an empty hold: the caller then plays
  /// silence (or skips an input block) and never waits.
  RtHold try_realtime() noexcept {
    if (try_lock(Side::Realtime)) return RtHold(this);
    missed_.fetch_add(1, std::memory_order_relaxed);
    return RtHold(nullptr);
  }

 private:
  T value_;
  /// On its own line: realtime misses must not bounce the line holding the
  /// lock byte and the value's first bytes.
  alignas(kIndexLine) std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::uint8_t> lock_{0};
};

/// The control side's hold on an exclusive cell, kept across ticks. Ending it
/// releases the lock (release store of 0) and then the reference. The control
/// side keeps at most one per cell: `reset()` the old guard before taking a
/// new one, or the new try-lock finds the cell held by the old.
template <class T>
class ExclusiveGuard {
 public:
  ExclusiveGuard() = default;
  /// Try-locks with side 2; nothing when the cell is held.
  static std::optional<ExclusiveGuard> try_take(std::shared_ptr<Exclusive<T>> cell) noexcept {
    if (!cell || !cell->try_lock(Side::Control)) return std::nullopt;
    return ExclusiveGuard(std::move(cell));
  }
  ExclusiveGuard(ExclusiveGuard&& o) noexcept = default;
  ExclusiveGuard& operator=(ExclusiveGuard&& o) noexcept {
    if (this != &o) {
      reset();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ~ExclusiveGuard() { reset(); }
  /// Releases the lock, then the reference.
  void reset() noexcept {
    if (cell_) {
      cell_->unlock();
      cell_.reset();
    }
  }
  explicit operator bool() const noexcept { return cell_ != nullptr; }
  T& operator*() const noexcept { return cell_->value(); }
  T* operator->() const noexcept { return &cell_->value(); }

 private:
  explicit ExclusiveGuard(std::shared_ptr<Exclusive<T>> c) noexcept : cell_(std::move(c)) {}
  std::shared_ptr<Exclusive<T>> cell_;
};

// ----------------------------------------------------------------- mailbox

/// The due value meaning "at once".
inline constexpr std::uint64_t kDueAtOnce = ~std::uint64_t{0};

/// One handed-over value and the frame at which it becomes due. Allocated
/// and freed only on the control thread.
template <class P>
class Parcel {
 public:
  Parcel(std::uint64_t due, P payload) : due_(due), payload_(std::move(payload)) {}
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  ~Parcel() {
    if (has_payload_) payload_.~P();
  }
  std::uint64_t due() const noexcept { return due_; }
  bool has_payload() const noexcept { return has_payload_; }
  /// The payload; present only until moved out.
  P& payload() noexcept { return payload_; }
  /// Moves the payload out; the parcel then records that it is gone and its
  /// destruction destroys no payload. A parcel without one is a programming fault.
  P take_payload() {
    if (!has_payload_) programming_fault("a published parcel carries its payload");
    P out(std::move(payload_));
    payload_.~P();
    has_payload_ = false;
    return out;
  }

 private:
  bool has_payload_ = true;  ///< first word: whether the payload is still here
  std::uint64_t due_;
  union {
    P payload_;
  };
};

/// What the publisher and the realtime side share.
template <class P>
struct MailboxShared {
  /// The published parcel or null: publisher stores (release) and swaps
  /// (acq_rel); the realtime side confirms and takes by CAS (acq_rel).
  std::atomic<Parcel<P>*> slot{nullptr};
  /// Processing steps the realtime side has finished; only it advances it
  /// (release add), the publisher reads it (acquire) to know when a
  /// pulled-back parcel can no longer be read. Own line: written every step.
  alignas(kIndexLine) std::atomic<std::uint64_t> epoch{0};
};

/// An owning pointer (one word) to a parcel the realtime side took and sends
/// back through a return ring. Move-only; destroying a non-empty one frees the
/// parcel and any payload it holds, so it must only end on the control side.
template <class P>
class Taken {
 public:
  Taken() noexcept = default;
  explicit Taken(Parcel<P>* p) noexcept : p_(p) {}
  Taken(Taken&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Taken& operator=(Taken&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { delete p_; }
  Parcel<P>* get() const noexcept { return p_; }
  Parcel<P>* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  Parcel<P>* p_ = nullptr;
};

/// The result of `Publisher::settle`.
template <class P>
struct Settled {
  enum class Kind {
    None,      ///< nothing pending, or the realtime side already took it
    Busy,      ///< the retired list is full; nothing changed, still published
    Returned,  ///< pulled back before the realtime side took it
  };
  Kind kind = Kind::None;
  std::optional<P> payload;  ///< set for Returned
  std::uint64_t due = 0;     ///< set for Returned
};

/// The control side of the mailbox; never shared.
template <class P>
class Publisher {
 public:
  Publisher(std::shared_ptr<MailboxShared<P>> s, std::size_t room) : shared_(std::move(s)), room_(room) {
    retired_.reserve(room);
  }
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) = delete;
  Publisher(const Publisher&) = delete;
  /// After the realtime side has stopped: frees the published parcel and
  /// every retired one regardless of its epoch.
  ~Publisher() {
    if (!shared_) return;
    delete shared_->slot.exchange(nullptr, std::memory_order_acq_rel);
    for (auto& r : retired_) delete r.parcel;
  }

  /// Allocates a parcel and publishes it (release store). Publishing while the
  /// previous parcel is unsettled is a programming fault.
  Parcel<P>* publish(std::uint64_t due, P payload) {
    if (pending_) programming_fault("handoff: publish without settling the previous parcel");
    auto* p = new Parcel<P>(due, std::move(payload));
    shared_->slot.store(p, std::memory_order_release);
    pending_ = true;
    return p;
  }

  /// True once when the realtime side has taken the pending parcel (the slot
  /// reads null, acquire); clears pending.
  bool check_taken() noexcept {
    if (pending_ && shared_->slot.load(std::memory_order_acquire) == nullptr) {
      pending_ = false;
      return true;
    }
    return false;
  }

  /// Pulls the pending parcel back unless the realtime side took it. The
  /// parcel's memory is retired with the current epoch and freed by a later
  /// `reclaim`, since the realtime side may still be reading its due.
  Settled<P> settle() {
    Settled<P> out;
    if (!pending_) return out;
    if (retired_.size() >= room_) {
      out.kind = Settled<P>::Kind::Busy;
      return out;
    }
    Parcel<P>* p = shared_->slot.exchange(nullptr, std::memory_order_acq_rel);
    pending_ = false;
    if (p == nullptr) return out;
    const std::uint64_t e = shared_->epoch.load(std::memory_order_acquire);
    out.kind = Settled<P>::Kind::Returned;
    out.due = p->due();
    out.payload.emplace(p->take_payload());
    retired_.push_back({e, p});
    return out;
  }

  /// Frees every retired parcel whose recorded epoch is below `acked`
  /// (strictly); keeps the others in order. Returns how many were freed.
  std::size_t reclaim(std::uint64_t acked) {
    std::size_t kept = 0, freed = 0;
    for (auto& r : retired_) {
      if (r.epoch < acked) {
        delete r.parcel;
        ++freed;
      } else {
        retired_[kept++] = r;
      }
    }
    retired_.resize(kept);
    return freed;
  }
  /// `reclaim` with the current epoch (acquire).
  std::size_t reclaim() { return reclaim(epoch()); }

  std::uint64_t epoch() const noexcept { return shared_->epoch.load(std::memory_order_acquire); }
  bool pending() const noexcept { return pending_; }
  std::size_t retired() const noexcept { return retired_.size(); }
  std::size_t room() const noexcept { return room_; }

 private:
  struct Retired {
    std::uint64_t epoch;
    Parcel<P>* parcel;
  };
  std::vector<Retired> retired_;
  std::shared_ptr<MailboxShared<P>> shared_;
  std::size_t room_;
  bool pending_ = false;
};

/// The realtime side of the mailbox, owned by one realtime thread. Per
/// processing step: `poll` (or `peek` + `take`), process, then `end_step`.
/// Costs one relaxed load per step when nothing is published.
template <class P>
class MailboxRt {
 public:
  /// A due parcel and where in the step it applies.
  struct Due {
    Parcel<P>* parcel = nullptr;
    std::uint32_t offset = 0;  ///< frames into the step
    std::uint64_t late = 0;    ///< frames it was due before the step began
  };

  MailboxRt() = default;
  explicit MailboxRt(std::shared_ptr<MailboxShared<P>> s) : shared_(std::move(s)) {}

  /// The published parcel when it is due within the step [start, start+len):
  /// a relaxed load, then a confirming CAS (acq_rel) that makes the parcel's
  /// contents visible, then a read of its due. Nothing when the slot is
  /// empty, the publisher pulled it back, or it is due after the step. The
  /// parcel may be read only until `end_step`.
  std::optional<Due> peek(std::uint64_t start, std::uint32_t len) noexcept {
    Parcel<P>* p = shared_->slot.load(std::memory_order_relaxed);
    if (p == nullptr) return std::nullopt;
    if (!shared_->slot.compare_exchange_strong(p, p, std::memory_order_acq_rel, std::memory_order_relaxed))
      return std::nullopt;
    const std::uint64_t due = p->due();
    if (due == kDueAtOnce) return Due{p, 0, 0};
    if (due < start) return Due{p, 0, start - due};
    if (due - start < len) return Due{p, static_cast<std::uint32_t>(due - start), 0};
    return std::nullopt;
  }

  /// Takes a peeked parcel out of the slot (CAS to null, acq_rel); false when
  /// the publisher settled it meanwhile (it then owns it).
  bool take(Parcel<P>* p) noexcept {
    return shared_->slot.compare_exchange_strong(p, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  /// `peek` and, when `can_adopt`, `take`. A due parcel that cannot be
  /// adopted (one is still staged, or the displaced one has nowhere to go)
  /// stays published and counts a deferral; a late take counts a late
  /// adoption and the largest lateness.
  std::optional<Due> poll(std::uint64_t start, std::uint32_t len, bool can_adopt) noexcept {
    auto d = peek(start, len);
    if (!d) return std::nullopt;
    if (!can_adopt) {
      ++deferrals_;
      return std::nullopt;
    }
    if (!take(d->parcel)) return std::nullopt;
    if (d->late != 0) {
      ++late_adoptions_;
      if (d->late > max_late_) max_late_ = d->late;
    }
    return d;
  }

  /// After every step in which the slot may have been looked at: epoch + 1, release.
  void end_step() noexcept { shared_->epoch.fetch_add(1, std::memory_order_release); }

  std::uint64_t deferrals() const noexcept { return deferrals_; }
  std::uint64_t late_adoptions() const noexcept { return late_adoptions_; }
  std::uint64_t max_late() const noexcept { return max_late_; }

 private:
  std::shared_ptr<MailboxShared<P>> shared_;
  std::uint64_t deferrals_ = 0;       ///< realtime-owned counters: no sharing, plain
  std::uint64_t late_adoptions_ = 0;
  std::uint64_t max_late_ = 0;
};

/// A new mailbox: the publisher (retired list of capacity `room`) and the
/// realtime side's handle.
template <class P>
std::pair<Publisher<P>, MailboxRt<P>> mailbox(std::size_t room) {
  auto s = std::make_shared<MailboxShared<P>>();
  return {Publisher<P>(s, room), MailboxRt<P>(s)};
}

}  // namespace qor_ffi::handoff
