// The realtime side of the realtime log: nothing here allocates, locks or waits.
#include "qor_ffi/clock.hpp"
#include "qor_log/rt.hpp"

namespace qor_log::rt {

void RtLog::log(vocab::Event event, std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3,
                std::uint64_t v4, std::uint64_t corr_hash) noexcept {
  const auto index = static_cast<std::uint16_t>(event);
  // A log that was released or moved from has no shared state, and its calls do nothing.
  if (!shared_ || index >= vocab::kEvents.size()) return;
  const vocab::EventDef& def = vocab::kEvents[index];
  if (!enabled(def.area, def.level)) return;
  // Counted after the level filter but before the push: filtered events use no number, while a
  // record lost to a full ring leaves a gap.
  ++rt_seq_;
  RtRecord r;
  r.ticks = qor_ffi::clock::now_ticks();
  r.event = index;
  r.area = static_cast<std::uint8_t>(def.area);
  r.level = static_cast<std::uint8_t>(def.level);
  r.rt_seq = rt_seq_;
  r.corr_hash = corr_hash;
  const std::uint64_t given[5] = {v0, v1, v2, v3, v4};
  for (std::uint8_t i = 0; i < def.field_count; ++i) r.values[i] = given[i];
  if (!ring_.try_push(r)) shared_->lost.fetch_add(1, std::memory_order_relaxed);
}

// Skips the level filter and the numbering. False means either no shared state or a full ring;
// just the full ring adds to the lost count.
bool RtLog::push_raw(const RtRecord& record) noexcept {
  if (!shared_) return false;
  if (ring_.try_push(record)) return true;
  shared_->lost.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace qor_log::rt
