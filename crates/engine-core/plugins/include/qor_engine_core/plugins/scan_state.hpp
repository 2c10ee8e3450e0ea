#pragma once
// The control thread's plugin scan state: the record owner, the scan thread,
// the waiting "plugin.scan" requests and the published machine view.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_engine_core/plugins/plugin_scan.hpp"
#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/plugins/scan_record/owner.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::plugin_scan {

struct Waiter {
  qor_wire::service::Reply reply;
  qor_wire::service::Instant arrived;
  bool fresh = false;
};

struct Running {
  std::vector<Waiter> waiters;
  qor_wire::service::Instant started;
  std::uint64_t number = 0;
};

struct Queued {
  std::vector<Waiter> waiters;
  bool clear_blacklist = false;
};

struct Scans {
  bool stalled = false;
  std::uint64_t stalled_job = 0;
  std::optional<ScanThread> thread;
  std::optional<Running> running;
  std::optional<Queued> queued;
  std::uint64_t job_counter = 0;
  bool finished_once = false;
};

struct ScanState {
  std::optional<scan_record::owner::OwnerHandle> owner;
  Scans scans;
  scan_record::index::MachineView view;
  /// Lab: the record owner's first file operation takes this long (a slow
  /// disk at start); none when zero.
  std::chrono::milliseconds record_pause{0};
};

/// Control thread: the install a resolution settled on (its new choice),
/// told to the record owner and kept in `scan.view` at once.
void remember_choice(ScanState& scan, scan_record::Format format, const std::string& identifier,
                     const std::string& path);

}  // namespace qor_engine_core::plugin_scan
