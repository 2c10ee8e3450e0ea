/*
 * Sets up a realtime log's two ends and runs the reading one. Writer and reader share a record
 * ring plus an RtShared block, through which the writer reports lost records and its own end. The
 * reader has to look at that end flag before it empties the ring.
 */
#include "qor_log/drainer.hpp"
#include "qor_log/record.hpp"
#include "qor_log/rt.hpp"

namespace qor_log::rt {

std::pair<RtLog, RtReader> rt_pair(std::string_view thread_name, std::uint64_t capacity) {
  auto [producer, consumer] = qor_ffi::handoff::ring<RtRecord>(capacity);
  auto shared = std::make_shared<RtShared>();
  return {RtLog(std::move(producer), shared), RtReader(std::move(consumer), shared, std::string(thread_name))};
}

std::optional<RtLog> RtLog::create(std::string_view thread_name) {
  if (!drainer::installed()) return std::nullopt;
  auto [writer, reader] = rt_pair(thread_name, kRingCapacity);
  // A refused ring is counted as a drop and reported through the ordinary log, and the caller gets
  // no writer.
  if (drainer::register_ring(std::move(reader))) return std::move(writer);
  drainer::g_total_drops.fetch_add(1, std::memory_order_relaxed);
  emit(Area::Control, Level::Warn, "log.ringRefused", {{"thread", std::string(thread_name)}});
  return std::nullopt;
}

// Dropping the pointer makes a second call a no-op, so the destructor may follow an explicit
// release.
void RtLog::release() noexcept {
  if (shared_) shared_->writer_alive.store(false, std::memory_order_release);
  shared_.reset();
}

RtLog& RtLog::operator=(RtLog&& other) noexcept {
  if (this != &other) {
    // The old ring's reader must learn that its writer is gone before the ring is replaced.
    release();
    ring_ = std::move(other.ring_);
    shared_ = std::move(other.shared_);
    rt_seq_ = other.rt_seq_;
  }
  return *this;
}

RtLog::~RtLog() { release(); }

bool RtReader::pull(std::vector<RtRecord>& out) {
  out.clear();
  // Read before draining: the acquire pairs with the store in release(), so once the flag shows
  // the end, the drain sees the writer's last records. Checked afterwards, records pushed in
  // between could be left behind.
  const bool gone = !shared_->writer_alive.load(std::memory_order_acquire);
  ring_.drain([&](RtRecord&& r) { out.push_back(r); });
  return gone;
}

// Returns the growth since the last call: totals of 7 and then 10 give 7 and then 3.
std::uint64_t RtReader::take_lost() noexcept {
  const std::uint64_t now = shared_->lost.load(std::memory_order_relaxed);
  const std::uint64_t grew = now - lost_seen_;
  lost_seen_ = now;
  return grew;
}

}  // namespace qor_log::rt
