#pragma once
// Realtime logging: a realtime thread cannot call emit() (it allocates), so it writes
// fixed 64-byte records into a ring of its own that the qor-log thread drains.
//
//   auto log = qor_log::rt::RtLog::create("qor-audio");   // before going realtime
//   ...
//   if (log) log->log(qor_log::vocab::Event::AudioBlock, ticks, frames, frame);  // realtime
//
// The writer end belongs to one thread; logging tests the level word, reads the host
// clock, writes one slot and publishes it (release). It never allocates, locks or waits:
// a full ring loses the record and counts it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_ffi/ring.hpp"
#include "qor_log/vocab.hpp"

namespace qor_log::rt {

/// One realtime record; only ever read within the process that wrote it.
struct RtRecord {
  std::uint64_t ticks = 0;     ///< host ticks when made
  std::uint16_t event = 0;     ///< index into vocab::EVENTS
  std::uint8_t area = 0xFF;    ///< 16 or more: the event's default
  std::uint8_t level = 0xFF;   ///< 6 or more: the event's default
  std::uint32_t rt_seq = 0;    ///< the ring's own record counter, 1 first
  std::uint64_t corr_hash = 0; ///< 0 for none
  std::uint64_t values[5] = {};
};
static_assert(sizeof(RtRecord) == 64);
static_assert(offsetof(RtRecord, event) == 8 && offsetof(RtRecord, area) == 10 && offsetof(RtRecord, level) == 11);
static_assert(offsetof(RtRecord, rt_seq) == 12 && offsetof(RtRecord, corr_hash) == 16 && offsetof(RtRecord, values) == 24);

/// The capacity of every realtime log ring.
inline constexpr std::uint64_t kRingCapacity = 4096;

/// What both ends share besides the ring.
struct RtShared {
  /// Records lost to a full ring: added to by the writer (relaxed), read by the drainer.
  std::atomic<std::uint64_t> lost{0};
  /// Cleared (release) when the writer end goes; the drainer's acquire load of it
  /// comes before its last drain, so no record published before is missed.
  std::atomic<bool> writer_alive{true};
};

class RtReader;

/// The writer end, owned by one realtime thread.
class RtLog {
 public:
  /// A writer end whose reader is registered with the drainer; none when the log is
  /// not installed or the drainer's queue refused the registration (then "log.ringRefused"
  /// is logged and the drop is counted). Allocates: call before the thread is realtime.
  static std::optional<RtLog> create(std::string_view thread_name);

  RtLog(RtLog&&) noexcept = default;
  RtLog& operator=(RtLog&&) noexcept;
  RtLog(const RtLog&) = delete;
  RtLog& operator=(const RtLog&) = delete;
  ~RtLog();

  /// Logs one event when its default area is at its default level or more. Realtime
  /// safe: one relaxed level load, one clock read, one 64-byte slot write and a release
  /// store of the ring's tail, or one relaxed add to the loss count when full.
  void log(vocab::Event event, std::uint64_t v0 = 0, std::uint64_t v1 = 0, std::uint64_t v2 = 0,
           std::uint64_t v3 = 0, std::uint64_t v4 = 0, std::uint64_t corr_hash = 0) noexcept;

  /// Writes a record as given (event index, area and level bytes unchecked) without
  /// a level test: for tests of the drainer's handling of odd records.
  bool push_raw(const RtRecord& record) noexcept;

  /// Records made so far (the last rtSeq given).
  std::uint32_t rt_seq() const noexcept { return rt_seq_; }

 private:
  friend std::pair<RtLog, RtReader> rt_pair(std::string_view, std::uint64_t);
  RtLog(qor_ffi::handoff::RingProducer<RtRecord> ring, std::shared_ptr<RtShared> shared)
      : ring_(std::move(ring)), shared_(std::move(shared)) {}
  void release() noexcept;
  qor_ffi::handoff::RingProducer<RtRecord> ring_;
  std::shared_ptr<RtShared> shared_;
  std::uint32_t rt_seq_ = 0;
};

/// The reader end, owned by the drainer.
class RtReader {
 public:
  RtReader() = default;
  const std::string& thread_name() const noexcept { return name_; }

  /// Drainer side: copies every available record into `out` (cleared first) and frees
  /// their slots; returns whether the writer end was already gone before the copy
  /// (then nothing more can arrive).
  bool pull(std::vector<RtRecord>& out);
  /// The growth of the loss count since the last call.
  std::uint64_t take_lost() noexcept;

 private:
  friend std::pair<RtLog, RtReader> rt_pair(std::string_view, std::uint64_t);
  RtReader(qor_ffi::handoff::RingConsumer<RtRecord> ring, std::shared_ptr<RtShared> shared, std::string name)
      : ring_(std::move(ring)), shared_(std::move(shared)), name_(std::move(name)) {}
  qor_ffi::handoff::RingConsumer<RtRecord> ring_;
  std::shared_ptr<RtShared> shared_;
  std::string name_;
  std::uint64_t lost_seen_ = 0;
};

/// A new ring of `capacity` records (rounded up to a power of two, slots prefaulted)
/// with both ends; the reader is not registered anywhere.
std::pair<RtLog, RtReader> rt_pair(std::string_view thread_name, std::uint64_t capacity = kRingCapacity);

}  // namespace qor_log::rt
