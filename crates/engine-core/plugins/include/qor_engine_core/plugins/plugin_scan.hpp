#pragma once
// The plugin scan job's thread ("qor-scan"): one job at a time from a
// channel of 1, a walk of the plugin folders, the probe run over the listed
// bundles, and the job's progress and end posted to the control thread
// through its waker. The control thread's side (the requests, the waiters,
// the progress event) is in src/plugin_scan/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/scan.hpp"
#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_engine_core/plugins/scan_record/owner.hpp"
#include "qor_engine_core/plugins/scan_record/pedal.hpp"
#include "qor_ffi/channel.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::plugin_scan {

struct ScanSetup {
  plugin_host::ScanConfig config;
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> lab_root;
  std::chrono::seconds bound{720};
};

struct Job {
  std::uint64_t number = 0;
  bool clear_blacklist = false;
};

struct Progress {
  std::optional<std::string> path;
  std::chrono::nanoseconds elapsed{0};
  const char* phase = "walking";  ///< "walking" or "probing"
  std::uint64_t job = 0, done = 0, total = 0, probed = 0;
};

struct Outcome {
  enum class Kind { Finished, Cancelled, Stopped, Refused, Failed } kind = Kind::Finished;
  std::string reason;  ///< Refused and Failed
  /// "Finished", ..., "Refused(\"why\")".
  std::string debug() const;
};

struct Done {
  Outcome outcome;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t job = 0, total = 0, done = 0, probed = 0, pruned = 0;
};

struct Walk {
  std::vector<qor_bridge::codec::Scan> scans;
  std::vector<std::string> complete_roots;
  std::vector<std::string> notes;
};

/// Scan thread: the candidate bundles under the roots.
Walk walk(const std::vector<std::filesystem::path>& roots, const std::optional<std::filesystem::path>& lab_root);

/// The prober the scan thread uses: each probe runs in a scan child of its
/// own under the scan supervisor, between the pedal's pending mark and its
/// settling. Only a verdict about the plugin strikes or lists it.
class ChildProber final : public scan_record::pedal::Prober {
 public:
  explicit ChildProber(const plugin_host::ScanConfig& config);
  scan_record::pedal::ProbeReport scan(const qor_bridge::codec::Scan& scan, scan_record::pedal::Pedal& pedal) override;
  std::filesystem::path program() const override { return supervisor_.config().program; }
  bool child_answered() const override;
  const qor_bridge::scan::ScanSupervisor& supervisor() const { return supervisor_; }

 private:
  qor_bridge::scan::ScanSupervisor supervisor_;
};

class ScanThread {
 public:
  /// Starting thread: the job channel, the cancel word and the thread "qor-scan".
  static std::expected<ScanThread, std::string> start(ScanSetup setup, scan_record::owner::OwnerClient client,
                                                      qor_wire::service::Waker waker);
  ScanThread(ScanThread&&) noexcept = default;
  ScanThread& operator=(ScanThread&&) noexcept = default;
  ~ScanThread();

  enum class Offer { Sent, Busy, Stopped };
  /// Control thread: offers a job without waiting.
  Offer offer(Job job);
  /// Control thread: raises the cancel word to `job` (never lowers it).
  void cancel(std::uint64_t job);
  /// Control thread, once: cancels every job, withdraws an in-flight mark when
  /// a probe may run, closes the channel, and joins unless a probe may run.
  void stop(bool probe_may_run);

 private:
  ScanThread() = default;
  std::optional<scan_record::owner::OwnerClient> client_;
  qor_ffi::chan::Sender<Job> tx_;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_;
  std::thread thread_;
};

}  // namespace qor_engine_core::plugin_scan
