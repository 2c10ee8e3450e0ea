#pragma once
// The plugin-host settings the start checks and prints; the live host is
// started from them by the engine control (src/bridge_router/).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::plugin_host {

/// The path, or "--plugin-host {}: not an absolute path" / "...: not a file".
std::expected<std::filesystem::path, std::string> check_program(const std::filesystem::path& p);
/// The folder holding the crash log, as an explicit folder, or a refusal text.
std::expected<std::filesystem::path, std::string> child_crash_dir(const std::filesystem::path& crash_log_file);

struct LiveConfig {
  std::filesystem::path program;
  std::filesystem::path crash_dir;
  std::uint32_t sample_rate = play::kDefaultRate;
  std::string role = "live";
  /// Lab builds only: the first restart delay and the up time after which
  /// the restart count returns to 0, and the wait for a new child's hello
  /// (the supervisor's own when absent).
  std::optional<std::chrono::milliseconds> lab_restart_delay, lab_stable_after, lab_hello_deadline;
  /// Lab builds only: the load bucket from which a chain's block counts as
  /// slow for its depth (0: every block, so the depth rises at the first
  /// look at its loads).
  std::optional<std::uint64_t> lab_depth_bucket;
};
struct ScanConfig {
  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path crash_dir;
  std::uint32_t step_ms = 25000;
  /// Lab builds: the whole-scan budget of a probe (the supervisor's own when absent).
  std::optional<std::uint32_t> budget_ms;
};
LiveConfig live_config(const std::filesystem::path& program, const std::filesystem::path& crash_dir, std::uint32_t rate);
std::expected<ScanConfig, std::string> scan_config(const std::filesystem::path& program,
                                                   std::vector<std::pair<std::string, std::string>> env,
                                                   const std::filesystem::path& crash_dir);

/// What the engine control gets with --plugin-host.
struct HostConfig {
  LiveConfig live;
  ScanConfig scan;
  std::vector<std::filesystem::path> roots;
  std::variant<std::filesystem::path, std::string> scan_record;  ///< the folder or why it is unavailable
  std::optional<std::string> real_home;
  /// Lab builds: every walk root and bundle must lie under it.
  std::optional<std::filesystem::path> lab_root;
};

}  // namespace qor_engine_core::plugin_host

namespace qor_engine_core::plugin_scan {
/// /usr/lib/vst3, /usr/local/lib/vst3, then ~/.vst3 (only with a home, the
/// password database's).
std::vector<std::filesystem::path> production_roots(const std::optional<std::filesystem::path>& home);
}  // namespace qor_engine_core::plugin_scan
