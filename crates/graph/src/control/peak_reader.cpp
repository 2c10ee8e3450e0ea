// The control thread's end of the peak windows and the making of a pair.

#include <algorithm>
#include <cmath>

#include "qor_graph/meters.hpp"

namespace qor_graph::meters {

namespace {

/// Writes every page of a fresh window once, so the block never faults one in.
void store_every_page(float* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 1024) std::atomic_ref<float>(v[i]).store(0.0f, std::memory_order_relaxed);
  if (n > 0) std::atomic_ref<float>(v[n - 1]).store(0.0f, std::memory_order_relaxed);
}

}  // namespace

PeakWindows::PeakWindows() {
  for (auto& v : values) {
    v = std::make_unique<float[]>(kPeakValues);
    store_every_page(v.get(), kPeakValues);
  }
}

PeakReader::PeakReader(std::shared_ptr<PeakWindows> w) : w_(std::move(w)) {}

std::pair<PeakWriter, PeakReader> peak_windows() {
  auto w = std::make_shared<PeakWindows>();
  return {PeakWriter(w), PeakReader(w)};
}

void PeakReader::take(std::size_t index, std::uint64_t flip) noexcept {
  PeakWindows& w = *w_;
  float* v = w.values[index].get();
  auto clear = [&] {
    std::fill(v, v + w.length, 0.0f);
    w.stamps[index].store(kNoStamp, std::memory_order_relaxed);
  };
  if (sync_state == 0) {
    ++skipped;
    return clear();
  }
  if (sync_state == 1) {
    if (flip - 1 <= sync_mark || flip == 0) {
      ++skipped;
      return clear();
    }
    sync_state = 2;
  }
  const std::uint64_t stamp = w.stamps[index].load(std::memory_order_relaxed);
  if (stamp == kNoStamp) return clear();
  if (stamp != layout_id) {
    if (!mismatch || stamp != pending_layout) {
      ++skipped;
      return clear();
    }
    // The new layout's first window: what was held belongs to the old numbering.
    layout_id = stamp;
    mismatch = false;
    awaiting = true;
    awaited_layout = stamp;
    std::fill(peak_hold.begin(), peak_hold.end(), 0.0f);
  }
  const std::size_t n = std::min(w.length, peak_hold.size());
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] > peak_hold[i] || std::isnan(peak_hold[i])) peak_hold[i] = v[i];
  ++folded;
  clear();
}

bool PeakReader::merge() noexcept {
  const std::uint64_t r = w_->flips.load(std::memory_order_relaxed);
  if (w_->acked.load(std::memory_order_acquire) != r) return false;
  take(static_cast<std::size_t>((r + 1) % 2), r);
  w_->flips.store(r + 1, std::memory_order_release);
  return true;
}

void PeakReader::drain(PeakWriter& writer) noexcept {
  const std::uint64_t r = w_->flips.load(std::memory_order_relaxed);
  take(static_cast<std::size_t>((r + 1) % 2), r);
  const auto now = static_cast<std::size_t>(r % 2);
  if (w_->acked.load(std::memory_order_acquire) == r) {
    take(now, r + 1);
  } else {
    float* v = w_->values[now].get();
    std::fill(v, v + w_->length, 0.0f);
  }
  w_->stamps[now].store(kNoStamp, std::memory_order_relaxed);
  writer.forget_stamp();
}

}  // namespace qor_graph::meters
