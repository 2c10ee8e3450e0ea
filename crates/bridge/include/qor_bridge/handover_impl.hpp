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
      case Normal:
        if (e.mode != SideEntry::Steady) e.reset();
        fill(state);
        if (cell.try_acquire()) {
          d.run = true;
          return d;
        }
        if (retry) {
          retry = false;
          const auto now = cell.state.load(std::memory_order_acquire);
          if (now != Normal) {
            state = now;
            continue;
          }
        }
        d.dry_only = true;
        return d;
      case TakeRequested: {
        std::uint32_t expect = TakeRequested;
        if (cell.state.compare_exchange_strong(expect, Acknowledged)) {
          e.mode = SideEntry::FadingOut;
          d.state = Acknowledged;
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
      case Acknowledged:
        if (e.mode == SideEntry::FadingOut && cell.try_acquire()) {
          d.run = true;
          d.direction = +1;
        } else {
          d.dry_only = true;
        }
        return d;
      case Out:
        if (e.mode == SideEntry::Steady) {
          e.mode = SideEntry::HeldOut;
          e.p = kFadeFrames;
          e.a = 0;
          fill(state);
        } else if (e.mode != SideEntry::HeldOut) {
          d.dry_only = true;
        }
        return d;
      case Returned:
        e.mode = SideEntry::FadingIn;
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
  if (e.mode == SideEntry::FadingOut && e.p == kFadeFrames) {
    std::uint32_t expect = Acknowledged;
    cell.state.compare_exchange_strong(expect, Out);
    e.mode = SideEntry::HeldOut;
  } else if (e.mode == SideEntry::FadingIn && e.p == 0) {
    std::uint32_t expect = Returned;
    if (cell.state.compare_exchange_strong(expect, Normal)) e.reset();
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
    if (s == TakeRequested && elapsed >= bound) {
      std::uint32_t expect = TakeRequested;
      t.forced = true;
      if (cell.state.compare_exchange_strong(expect, Out)) s = Out;
      else s = expect;
    }
    if (s == Out) {
      if (cell.try_acquire()) {
        t.waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        return t;
      }
      ++t.contentions;
    } else if (s != TakeRequested && s != Acknowledged) {
      return std::unexpected(NotOut{s});
    }
    if (std::chrono::steady_clock::now() - start >= give_up)
      return std::unexpected(NotOut{cell.state.load(std::memory_order_acquire)});
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace qor_bridge::handover
