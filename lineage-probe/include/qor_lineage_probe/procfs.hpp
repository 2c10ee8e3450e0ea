#pragma once
// The probe's process-information layer over Linux /proc. A failure is an
// errno value, normalised so that a process that is gone always reads as
// ESRCH and a refused read as EPERM or EACCES, which the probe's checks turn
// into their code words. Nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "qor_lineage_probe/host.hpp"

namespace qor_lineage_probe::procfs {

/// The fields the probe uses from /proc/<pid>/stat.
struct StatFields {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::uint64_t start_ticks = 0;  ///< clock ticks after boot
};

/// The fields the probe uses from /proc/<pid>/status.
struct StatusFields {
  std::int32_t tgid = 0;
  std::uint32_t real_uid = 0;
  std::uint32_t uid = 0;  ///< effective
};

/// Parses a stat line; the command name in parentheses may hold anything.
std::optional<StatFields> parse_stat(std::string_view text) noexcept;

/// Parses the "Tgid:" and "Uid:" lines of a status file.
std::optional<StatusFields> parse_status(std::string_view text) noexcept;

/// Reads the "btime" line of a /proc/stat text: boot time in epoch seconds.
std::optional<std::uint64_t> parse_boot_time(std::string_view text) noexcept;

/// Start time since the epoch: seconds and microseconds. Its resolution is one
/// clock tick (`ticks_per_second`), the unit in which the kernel keeps it.
struct StartTime {
  std::uint64_t sec = 0;
  std::uint64_t usec = 0;
};
StartTime start_time(std::uint64_t boot_sec, std::uint64_t start_ticks, std::uint64_t ticks_per_second) noexcept;

/// Maps the errno of a failed /proc read: a missing entry (ENOENT) means the
/// process is gone (ESRCH); every other value passes unchanged.
int normalise_errno(int err) noexcept;

/// One reading of the identity of `pid`. Its stat and status files are read
/// through one handle on /proc/<pid>, so both describe the same process. A
/// thread id that is not its process's leader is not a process: ESRCH.
/// Unparsable contents give EPROTO.
std::expected<Identity, int> read_identity(std::int32_t pid) noexcept;

/// The target of /proc/<pid>/exe into `out` (no NUL added); returns its length,
/// `out.size()` when it did not fit.
std::expected<std::size_t, int> read_executable(std::int32_t pid, std::span<char> out) noexcept;

/// Scans /proc for the processes of group `pgid` into `out`; returns the bytes
/// filled (4 per pid). A group larger than `out` fills it and stops the scan.
/// Processes that end during the scan are left out.
std::expected<std::size_t, int> list_group(std::int32_t pgid, std::span<std::uint32_t> out) noexcept;

/// The real host: /proc, CLOCK_MONOTONIC, and raw writes to descriptors 1 and 2.
class ProcHost final : public Host {
 public:
  std::expected<std::int64_t, int> monotonic_ns() override;
  OwnIds own_ids() override;
  std::int32_t parent_pid() override;
  std::expected<Identity, int> info(std::int32_t pid) override;
  std::expected<std::size_t, int> path(std::int32_t pid, std::span<char, kPathCapacity> out) override;
  std::expected<std::size_t, int> list_group(std::int32_t pgid, std::span<std::uint32_t> out) override;
  /// One write(2); the answer is not buffered, so flushing always succeeds.
  std::expected<std::size_t, int> write_out(std::span<const char> bytes) override;
  bool flush_out() override;
  void write_err(std::string_view line) override;
};

}  // namespace qor_lineage_probe::procfs
