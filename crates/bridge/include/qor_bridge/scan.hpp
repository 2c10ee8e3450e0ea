#pragma once
// The scan supervisor: one plugin bundle probed per call, each in a fresh
// plugin-host child started in scan mode, and what happened turned into a
// report whose end is a verdict about the bundle or an end on the engine's
// side that blames nobody. It bounds everything the child can make the
// engine do: wall-clock time, blob bytes read, standard error and crash-log
// bytes kept, and the processes the child leaves behind.
//
// Threads per call: "qor-scan-read" (the socket), "qor-scan-wait" (the
// leader's exit, not reaped), "qor-scan-err" (standard error), and, when the
// leader outlives its kills, "qor-scan-reap-late", which outlives the call.
// They talk to the calling thread only through one channel of 32 messages,
// a stop flag and the late reaper's slot. Calls share only the counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/codec/frame.hpp"
#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/codec/scanned.hpp"
#include "qor_bridge/scan_class.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/process.hpp"

namespace qor_bridge::scan {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using ClassVerdict = codec::ScanVerdict<plugin::ScanClass>;

/// A duration in its shortest unit: "0ns", "1s", "120.5s", "250ms", "1.5µs".
std::string duration_text(Duration d);

struct ScanConfig {
  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> env;
  std::string role = "scan";
  std::optional<std::filesystem::path> crash_dir;
  Duration step = std::chrono::seconds(25);
  Duration au_step = std::chrono::seconds(60);
  Duration budget = std::chrono::seconds(30);
  Duration au_budget = std::chrono::seconds(70);
  Duration exit_limit = std::chrono::seconds(10);
  Duration drain = std::chrono::seconds(1);
  std::uint64_t blob_budget = 67108864;

  static ScanConfig make(std::filesystem::path program, std::vector<std::pair<std::string, std::string>> env);
  /// Both step deadlines against the child's range and their budgets.
  std::expected<void, std::string> check_step() const;
  /// The child's own arguments (before the diagnostic log's).
  std::vector<std::string> args_for(std::uint32_t engine_pid, bool au) const;
};

struct ScanCounters {
  std::atomic<std::uint64_t> begun{0}, verdicts{0}, strikes{0}, budget_kills{0}, protocol_faults{0}, engine_exits{0},
      engine_side{0}, limit_after_receipt{0}, blob_budget_hits{0}, not_run{0}, stderr_grace_ends{0}, leftovers{0},
      strays{0}, outer_limits{0}, drain_timeouts{0};
  std::atomic<std::uint32_t> last_protocol{0};
};

struct EngineExit {
  int code = 0;
  bool operator==(const EngineExit&) const = default;
};
struct EngineSide {
  std::string reason;
  bool operator==(const EngineSide&) const = default;
};
struct NotRun {
  std::string reason;
  bool operator==(const NotRun&) const = default;
};
/// Only a verdict is a fact about the plugin; the others give no strike.
using ScanEnd = std::variant<ClassVerdict, EngineExit, EngineSide, NotRun>;
/// "Ok(2 classes)", "Failed(reason)", "Crashed(...)", "EngineSide(\"...\")" and so on, for logs and tests.
std::string end_text(const ScanEnd& end);

/// A capture of at most `capacity` bytes: the first `head`, then the newest.
struct Captured {
  std::string bytes;
  std::uint64_t total = 0;
  bool cut = false;
  bool grace_ended = false;
};

class Bounded {
 public:
  /// Needs head + 128 < capacity (room for the tail and the marker).
  explicit Bounded(std::size_t capacity = 65536, std::size_t head = 16384);
  void push(std::string_view bytes);
  Captured finish(bool grace_ended) &&;

 private:
  std::size_t capacity_, head_cap_;
  std::string head_;
  std::string ring_;  ///< a circular buffer of capacity - head bytes
  std::size_t ring_at_ = 0;
  bool ring_full_ = false;
  std::uint64_t total_ = 0;
};

enum class KillOutcome { NotAttempted, Killed, AlreadyReaped, Error };

struct ScanReport {
  codec::Scan probe;
  std::vector<plugin::ScanClass> classes;
  Captured stderr_capture;
  std::vector<pid_t> strays;
  std::optional<codec::form_b::ScannedLine> scanned;
  std::optional<Captured> crash_log;
  std::optional<std::string> settle_error;
  ScanEnd end = NotRun{};
  std::optional<pid_t> leader, group;
  std::optional<qor_ffi::os::ChildExit> exit;  ///< none: never seen
  KillOutcome kill = KillOutcome::NotAttempted;
  int kill_errno = 0;
  Duration elapsed{0};
  Instant started{}, spawned{};
  std::optional<Duration> drain;
  std::optional<std::uint64_t> reader_bytes;
  std::uint64_t leftovers = 0;
  bool scan_sent = false, budget_killed = false, outer_limit = false, drain_timed_out = false, ended_mid_frame = false;
};

/// Called around each probe: `pending` before anything is started, then
/// `settle` once with the finished report.
class Pedal {
 public:
  virtual ~Pedal() = default;
  virtual std::expected<void, std::string> pending(const codec::Scan& probe) = 0;
  virtual std::expected<void, std::string> settle(const ScanReport& report) = 0;
};

/// A frame the reader refused for the blob budget.
struct RefusedFrame {
  std::uint16_t kind = 0, flags = 0;
  std::uint64_t id = 0;
  std::uint32_t meta_len = 0;
  std::uint64_t blob_len = 0, admitted = 0, budget = 0;
};

/// The conversation's first fault.
struct Fault {
  std::optional<RefusedFrame> refused;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> oversized_meta;
  bool after_receipt = false;
};

/// The end by the fault, the kill, the exit and the scanned message.
ScanEnd judge(const std::optional<Fault>& fault, bool sent, bool budget_killed,
              const std::optional<qor_ffi::os::ChildExit>& exit,
              const std::optional<codec::form_b::ScannedLine>& scanned);

/// Reads a descriptor into a capture until end of file, or until `grace`
/// after `stop` was first seen set.
Captured read_bounded(int fd, const std::atomic<bool>& stop, Duration grace);

/// The crash log "qor-plugin-host-crash-{pid}.log" of the folder, at most
/// 16 MiB read; none when there is no regular file of that name (a link, a
/// FIFO or a device is never opened for reading).
std::optional<Captured> read_crash_log(const std::filesystem::path& dir, pid_t pid);

/// Hands a leader that has not exited to a thread that reaps it.
void reap_later(qor_ffi::os::GroupLeader leader);

class ScanSupervisor {
 public:
  explicit ScanSupervisor(ScanConfig config)
      : config_(std::move(config)), counters_(std::make_shared<ScanCounters>()) {}
  /// Blocks until the probe has ended; every failure is an end in the report.
  ScanReport scan(const codec::Scan& probe, Pedal& pedal);
  /// Counts the report and writes its lines on standard error.
  void account(const ScanReport& report) const;
  const ScanConfig& config() const { return config_; }
  const std::shared_ptr<ScanCounters>& counters() const { return counters_; }

 private:
  ScanConfig config_;
  std::shared_ptr<ScanCounters> counters_;
};

}  // namespace qor_bridge::scan
