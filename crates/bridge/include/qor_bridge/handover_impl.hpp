#pragma once
// The templates of handover.hpp.

#include <algorithm>
#include <thread>

namespace qor_bridge::handover {

template <class P>
Dispatch dispatch(SideEntry& e, Cell<P>& cell, std::uint32_t state, bool retry) noexcept {
  Dispatch d;
  const auto fill = [&](std::uint32_t s) {
    d.state = s;
    d.p = e.p;
    d.a = e.a;
  };
  for (;;) {
    fill(state);
    switch (state) {
      case kNormal:
        if (e.mode != SideEntry::kSteady) e.reset();
        fill(state);
        if (cell.try_acquire()) {
          d.run = true;
          return d;
        }
        if (retry) {
          retry = false;
          const auto now = cell.state.load(std::memory_order_acquire);
          if (now != kNormal) {
            state = now;
            continue;
          }
        }
        d.dry_only = true;
        return d;
      case kTakeRequested: {
        std::uint32_t expect = kTakeRequested;
        if (cell.state.compare_exchange_strong(expect, kAcknowledged)) {
          e.mode = SideEntry::kFadingOut;
          d.state = kAcknowledged;
          if (cell.try_acquire()) {
            d.run = true;
            d.direction = +1;
          } else {
            d.dry_only = true;
          }
          return d;
        }
        state = expect;
        continue;
      }
      case kAcknowledged:
        if (e.mode == SideEntry::kFadingOut && cell.try_acquire()) {
          d.run = true;
          d.direction = +1;
        } else {
          d.dry_only = true;
        }
        return d;
      case kOut:
        if (e.mode == SideEntry::kSteady) {
          e.mode = SideEntry::kHeldOut;
          e.p = kFadeFrames;
          e.a = 0;
          fill(state);
        } else if (e.mode != SideEntry::kHeldOut) {
          d.dry_only = true;
        }
        return d;
      case kReturned:
        e.mode = SideEntry::kFadingIn;
        if (cell.try_acquire()) {
          d.run = true;
          d.direction = -1;
        } else {
          d.dry_only = true;
        }
        return d;
      default:
        d.dry_only = true;
        return d;
    }
  }
}

template <class P>
void after_block(SideEntry& e, Cell<P>& cell, const Dispatch& d, std::uint32_t frames) noexcept {
  const std::int64_t moved = std::int64_t{e.p} + std::int64_t{frames} * d.direction;
  e.p = static_cast<std::uint32_t>(std::clamp<std::int64_t>(moved, 0, kFadeFrames));
  e.a = std::min<std::uint32_t>(e.a + std::min<std::uint32_t>(frames, kFadeFrames), kFadeFrames);
  if (e.mode == SideEntry::kFadingOut && e.p == kFadeFrames) {
    std::uint32_t expect = kAcknowledged;
    cell.state.compare_exchange_strong(expect, kOut);
    e.mode = SideEntry::kHeldOut;
  } else if (e.mode == SideEntry::kFadingIn && e.p == 0) {
    std::uint32_t expect = kReturned;
    if (cell.state.compare_exchange_strong(expect, kNormal)) e.reset();
  }
  if (d.run) cell.release();
}

template <class P>
std::expected<Taken, NotOut> take_blocking(Cell<P>& cell, std::chrono::nanoseconds bound,
                                           std::chrono::nanoseconds poll, std::chrono::nanoseconds give_up) {
  const auto start = std::chrono::steady_clock::now();
  Taken t;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::uint32_t s = cell.state.load(std::memory_order_acquire);
    if (s == kTakeRequested && elapsed >= bound) {
      std::uint32_t expect = kTakeRequested;
      t.forced = true;
      if (cell.state.compare_exchange_strong(expect, kOut)) s = kOut;
      else s = expect;
    }
    if (s == kOut) {
      if (cell.try_acquire()) {
        t.waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        return t;
      }
      ++t.contentions;
    } else if (s != kTakeRequested && s != kAcknowledged) {
      return std::unexpected(NotOut{s});
    }
    if (std::chrono::steady_clock::now() - start >= give_up)
      return std::unexpected(NotOut{cell.state.load(std::memory_order_acquire)});
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace qor_bridge::handover
