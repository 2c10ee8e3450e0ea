#pragma once
// The qor-log thread: the one thread of a process that formats records, owns the log
// files and drains the realtime rings. Other threads hand it records through a bounded
// queue of 4096 messages without ever blocking (a full queue drops and counts).
//
// Engine order: install_deferred() early (records are held in memory), open_file()
// once serving, shutdown() at the end (waits at most 1 s).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_log/error.hpp"
#include "qor_log/level.hpp"
#include "qor_log/record.hpp"

namespace qor_log::rt {
class RtReader;
}

namespace qor_log::drainer {

/// An open log folder and its path (for messages and "dir").
struct Folder {
  qor_ffi::Fd fd;
  std::string path;
};

/// Installation settings; the defaults are the engine's values.
struct Settings {
  /// QOR_LOG_SALT as read from the environment (valid text), when set.
  std::optional<std::string> salt_text;
  /// The --log-dir folder; none: standard error only.
  std::optional<Folder> folder;
  std::chrono::milliseconds flush_interval{250};
  std::chrono::milliseconds disk_check_interval{5000};
  std::uint64_t max_files = 20;
  std::uint64_t max_total_bytes = 209'715'200;
  std::uint64_t max_age_secs = 1'209'600;
  std::string component = "core";
  /// Free bytes of the folder (given its descriptor); default qor_ffi::dirfd::free_bytes.
  std::function<std::optional<std::uint64_t>(int)> free_space;
  /// The launch levels (the clamped QOR_LOG word).
  std::uint64_t levels = kAllWarn;
  std::uint64_t file_size_cap = 10'485'760;
  std::uint64_t stop_below = 2'147'483'648ULL;
  std::uint64_t resume_above = 3'221'225'472ULL;
  /// Echo error and warn lines to standard error.
  bool echo = true;
};

/// Facts about the previous session (Writer::open).
enum class Clean { Yes, No, Unknown };

/// The answer to open_file().
struct Installed {
  std::optional<std::string> path;      ///< the current log file; none without a folder
  std::optional<std::string> previous;  ///< the previous session's file name
  Clean previous_clean = Clean::Unknown;
  bool previous_running = false;
};

/// Records refused by a full queue and not yet reported.
inline std::atomic<std::uint64_t> g_queue_drops{0};
/// Every record or line lost, for the life of the process.
inline std::atomic<std::uint64_t> g_total_drops{0};

/// Level hand-overs to the plugin-host child, counted by its supervision.
struct ChildLogSet {
  std::atomic<std::uint64_t> sent{0}, applied{0}, refused{0}, mismatch{0};
};
inline ChildLogSet g_child_log_set;

/// Installs the log and starts "qor-log". Once per process: a second call fails with
/// "the diagnostic log is already installed" (and closes the given folder).
std::expected<void, Error> install_deferred(Settings settings);
/// Whether the log is installed.
bool installed() noexcept;

/// Hands a record to the drainer; never blocks. Not installed, or after shutdown:
/// error and warn records go to standard error in the plain form, others are dropped.
void submit(Record record);
/// Registers a realtime ring's reader; false when the queue refused it.
bool register_ring(rt::RtReader reader);

/// Writes the plain standard-error form of a record (error and warn only):
/// qor-log: <level> <area>: <msg> {fields}
void to_stderr(const Record& record);

/// Waits (up to `bound`) until everything submitted before is written. Returns at once
/// when not installed, on the qor-log thread, or inside a realtime scope.
void flush_bounded(std::chrono::milliseconds bound);

/// Opens the session's log file (once, after the engine serves).
std::expected<Installed, Error> open_file();

/// Stops the drainer, waiting at most 1 s; the log stays installed without a drainer.
/// A later call joins a drainer that an earlier call had to leave running once it ended.
void shutdown();

/// Sets the level word, with an expiry after which it returns to the launch levels.
/// Writes "log.levels". The launch levels do not change.
/// "expiresInSec" in that record is the expiry's whole seconds (null without one).
void set_levels(std::uint64_t word, std::optional<std::chrono::nanoseconds> expiry);

struct LevelStateView {
  std::optional<std::uint64_t> remaining_ms;  ///< of raised levels; none without a deadline
  std::uint64_t generation = 0;               ///< bumped by every set_levels
  std::uint64_t word = kAllWarn;
  std::uint64_t launch = kAllWarn;
};
/// The level state, read under the level lock; expires nothing.
LevelStateView level_state();

/// What "system.logInfo" shows.
struct Info {
  std::optional<std::string> dir;   ///< the log folder, when installed with one
  std::optional<std::string> file;  ///< the current log file once open
  std::uint64_t drops = 0;
  bool stopped = false;             ///< writing stopped for low disk
  std::uint64_t word = kAllWarn;
  std::uint64_t launch = kAllWarn;
  std::optional<std::uint64_t> expires_in_ms;
  std::string salt_source = "process";  ///< "env", "file" or "process"
};
Info info();

struct ChildLogCounts {
  std::uint64_t sent = 0, applied = 0, refused = 0, mismatch = 0;
};
ChildLogCounts child_log_set();

/// QOR_LOG (the described launch levels) and QOR_LOG_SALT (the process salt in hex)
/// for a child process; none when not installed.
std::optional<std::vector<std::pair<std::string, std::string>>> child_env();
/// The environment with every QOR_LOG and QOR_LOG_SALT entry replaced by child_env().
std::vector<std::pair<std::string, std::string>> with_child_env(std::vector<std::pair<std::string, std::string>> env);
/// Sets the log folder handed to children (once); true when this call set it.
bool set_child_log_dir(std::string path);
/// "--log-dir" and the child folder, when that is set and the log is installed.
std::optional<std::pair<std::string, std::string>> child_args();
/// Sets the log folder handed to scan children (once); true when this call set
/// it. Each child's session points its folder's "current" link at its own
/// file, so the scan children, which come and go beside the live child, keep
/// a folder of their own.
bool set_scan_log_dir(std::string path);
/// "--log-dir" and the scan children's folder, when that is set and the log is installed.
std::optional<std::pair<std::string, std::string>> scan_child_args();

/// The message of a failed installation, verbatim.
inline constexpr const char* kAlreadyInstalled = "the diagnostic log is already installed";

}  // namespace qor_log::drainer
