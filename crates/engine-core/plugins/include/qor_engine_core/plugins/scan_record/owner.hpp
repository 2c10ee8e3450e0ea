#pragma once
// The record owner: one thread per engine ("qor-scan-record") that alone
// reads and writes the scan record folder, reached only by messages over a
// channel of 1024, each request carrying its own reply channel of 1. The
// owner lock makes one engine of the machine the writer; the others load and
// publish and write nothing. After every change, and at start, the owner
// publishes a `MachineSnapshot` through the callable it was given.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_engine_core/plugins/scan_record.hpp"
#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/plugins/scan_record/record.hpp"
#include "qor_ffi/channel.hpp"
#include "qor_package/io.hpp"

namespace qor_engine_core::scan_record {

/// Any thread: milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t now_ms();

/// Event counters shared by the owner, its clients and the pedal.
struct RecordCounters {
  std::atomic<std::uint64_t> records_refused{0}, choices_refused{0}, choices_dropped{0}, record_writes{0},
      choices_writes{0}, marks_written{0}, unsettled_counted{0}, null_digests{0}, invalid_marks{0},
      entries_over_bound{0}, writes_refused{0}, left_out{0}, snapshots{0};
};

}  // namespace qor_engine_core::scan_record

namespace qor_engine_core::scan_record::owner {

/// Whether to probe a bundle: 0 to 2 probe, 3 to 5 skip.
enum class Decision : std::uint8_t { NoEntry = 0, Stale = 1, Forced = 2, Struck = 3, Unsettled = 4, Fresh = 5 };
inline bool probes(Decision d) { return static_cast<std::uint8_t>(d) <= 2; }

enum class Settled { Recorded, NotRecorded, TooLarge };

struct ScanRefused {
  enum class Kind { ReadOnly, RecordNewer, NoDir, NotWritable } kind = Kind::NoDir;
  std::optional<std::uint32_t> pid;  ///< ReadOnly
  std::string text;                  ///< the others
  std::string message() const;
};

template <class T>
using Reply = qor_ffi::chan::Sender<T>;

namespace msg {
struct BeginScanFor {
  std::optional<std::string> child;
  Reply<std::optional<ScanRefused>> reply;
};
struct Decide {
  qor_bridge::codec::Scan scan;
  bool force = false;
  Stamp stamp;
  Reply<Decision> reply;
};
struct Pending {
  qor_bridge::codec::Scan scan;
  std::string id;
  Reply<std::optional<std::string>> reply;
};
struct Settle {
  record::Settlement settlement;
  Reply<std::expected<Settled, std::string>> reply;
};
struct EndScan {
  Reply<std::uint64_t> reply;
};
struct ChoiceMade {
  Format format = Format::Vst3;
  std::string identifier, path;
};
struct ClearBlacklist {
  Reply<std::expected<std::uint64_t, ScanRefused>> reply;
};
struct Prune {
  std::vector<std::string> roots;
  std::set<std::string> listed;
  Reply<std::expected<std::uint64_t, std::string>> reply;
};
struct EnsureAuRecord {
  Reply<std::expected<bool, std::string>> reply;
};
struct Quiesce {
  Reply<bool> reply;
};
struct Stop {};
}  // namespace msg

using Msg = std::variant<msg::BeginScanFor, msg::Decide, msg::Pending, msg::Settle, msg::EndScan, msg::ChoiceMade,
                         msg::ClearBlacklist, msg::Prune, msg::EnsureAuRecord, msg::Quiesce, msg::Stop>;

using Publish = std::function<void(index::MachineSnapshot)>;

/// The scan record folder, or why there is none.
using DirOrText = std::variant<dir::ScanRecordDir, std::string>;

/// Any thread: the blocking client of the owner; each call waits for its reply.
class OwnerClient {
 public:
  OwnerClient(qor_ffi::chan::Sender<Msg> tx, std::shared_ptr<RecordCounters> counters)
      : tx_(std::move(tx)), counters_(std::move(counters)) {}
  std::optional<ScanRefused> begin_scan_for(std::optional<std::string> child) const;
  Decision decide(const qor_bridge::codec::Scan& scan, bool force, const Stamp& stamp) const;
  std::optional<std::string> pending(const qor_bridge::codec::Scan& scan, std::string id) const;
  std::expected<Settled, std::string> settle(record::Settlement s) const;
  std::uint64_t end_scan() const;
  std::expected<std::uint64_t, ScanRefused> clear_blacklist() const;
  std::expected<std::uint64_t, std::string> prune(std::vector<std::string> roots, std::set<std::string> listed) const;
  std::expected<bool, std::string> ensure_au_record() const;
  bool quiesce() const;
  const std::shared_ptr<RecordCounters>& counters() const { return counters_; }

 private:
  qor_ffi::chan::Sender<Msg> tx_;
  std::shared_ptr<RecordCounters> counters_;
};

/// Any thread: reports the install a resolution picked; never blocks.
class ChoiceSender {
 public:
  ChoiceSender(qor_ffi::chan::Sender<Msg> tx, std::shared_ptr<RecordCounters> counters)
      : tx_(std::move(tx)), counters_(std::move(counters)) {}
  bool choice_made(Format format, std::string identifier, std::string path) const;

 private:
  qor_ffi::chan::Sender<Msg> tx_;
  std::shared_ptr<RecordCounters> counters_;
};

class OwnerHandle {
 public:
  /// Starting thread: the channel and the thread "qor-scan-record".
  static std::expected<OwnerHandle, std::string> spawn(DirOrText dir, qor_package::io::Io io, Publish publish,
                                                       std::uint64_t vst3_version,
                                                       std::optional<dir::StepObserver> observer);
  OwnerHandle(OwnerHandle&&) noexcept = default;
  OwnerHandle& operator=(OwnerHandle&&) noexcept;
  ~OwnerHandle();
  /// Sends the stop and joins; a second stop does nothing.
  void stop();
  /// Starting thread, once: waits until the thread's start-up (lock, load,
  /// repairs) published its first snapshot and gives a copy of it, so that
  /// nothing is resolved against a record not yet read; none when the thread
  /// ended before it published, or on a second call.
  std::optional<index::MachineSnapshot> first_snapshot();
  OwnerClient client() const { return OwnerClient(tx_, counters_); }
  ChoiceSender choice_sender() const { return ChoiceSender(tx_, counters_); }
  const std::shared_ptr<RecordCounters>& counters() const { return counters_; }

 private:
  OwnerHandle() = default;
  qor_ffi::chan::Sender<Msg> tx_;
  std::shared_ptr<RecordCounters> counters_;
  std::future<std::optional<index::MachineSnapshot>> first_;
  std::thread thread_;
};

}  // namespace qor_engine_core::scan_record::owner
