#pragma once
// Scan mode (--scan): hello, at most one scan of one bundle, then shutdown.
//
// Threads: the main thread talks to the engine and runs the scan; the
// deadline thread "hc-scan-deadline" reads the step record every 50 ms and
// ends the process with status 75 when a step runs past the deadline. They
// share only the step record, under its mutex.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qor_hc_scan/scan.hpp"
#include "qor_host_child/wire.hpp"

namespace qor_host_child::scan_mode {

/// The step in progress and the instant it began.
struct StepRecord {
  std::mutex mu;
  std::string name;                             ///< guarded by mu
  std::chrono::steady_clock::time_point began;  ///< guarded by mu
  void set(std::string_view step);
};

/// The scanner's step hook: records each step as it begins.
class Steps final : public qor_hc_scan::Step {
 public:
  explicit Steps(std::shared_ptr<StepRecord> record) : record_(std::move(record)) {}
  void step(std::string_view name) override { record_->set(name); }

 private:
  std::shared_ptr<StepRecord> record_;
};

/// Main thread: serves the engine on `fd` until the process ends.
[[noreturn]] void run(int fd, const wire::WriterRef& writer, std::uint64_t step_ms);

/// Whether the engine closed `fd` within 2 s; what it sends meanwhile is discarded.
bool wait_for_eof(int fd);

}  // namespace qor_host_child::scan_mode
