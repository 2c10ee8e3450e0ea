#pragma once
// The seam between the probe's checks and the operating system: everything the
// probe learns about processes, the clock and its standard streams comes through
// `Host`. `ProcHost` (procfs.hpp) is the real one; tests substitute their own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace qor_lineage_probe {

/// Size of an executable path buffer; a path must be shorter to be whole.
inline constexpr std::size_t kPathCapacity = 4096;

/// The seven identity fields of one process, as one reading found them.
struct Identity {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t uid = 0;       ///< effective user id
  std::uint32_t real_uid = 0;  ///< real user id
  std::uint64_t start_sec = 0;   ///< start time, seconds since the epoch
  std::uint64_t start_usec = 0;  ///< start time, microseconds within the second
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// The probe's own ids, read once at start.
struct OwnIds {
  std::int32_t pid = 0;
  std::int32_t pgrp = 0;
  std::uint32_t uid = 0;
  std::uint32_t euid = 0;
  std::uint32_t gid = 0;
  std::uint32_t egid = 0;
};

/// Operating-system calls used by the probe. Failures carry an errno value.
/// Nothing here may allocate: the probe runs without heap storage.
class Host {
 public:
  virtual ~Host() = default;

  /// Monotonic clock in nanoseconds, or the errno of a failed read.
  virtual std::expected<std::int64_t, int> monotonic_ns() = 0;
  /// The probe's pid, process group, real and effective user and group ids.
  virtual OwnIds own_ids() = 0;
  /// The probe's parent pid as it reads now.
  virtual std::int32_t parent_pid() = 0;
  /// One reading of a process's identity. errno EPERM/EACCES: denied,
  /// ESRCH: no such process, anything else: the reading is unusable.
  virtual std::expected<Identity, int> info(std::int32_t pid) = 0;
  /// Writes the executable path of `pid` into `out` (not NUL-terminated by
  /// this call) and returns its length; a result of `out.size()` means the
  /// path did not fit.
  virtual std::expected<std::size_t, int> path(std::int32_t pid, std::span<char, kPathCapacity> out) = 0;
  /// Lists the pids of process group `pgid` into `out` and returns the bytes
  /// filled (4 per pid); a group larger than `out` fills it completely.
  virtual std::expected<std::size_t, int> list_group(std::int32_t pgid, std::span<std::uint32_t> out) = 0;
  /// One write of `bytes` to standard output; returns the count it took.
  virtual std::expected<std::size_t, int> write_out(std::span<const char> bytes) = 0;
  /// Flushes standard output; false when that fails.
  virtual bool flush_out() = 0;
  /// Writes one whole line to standard error (best effort).
  virtual void write_err(std::string_view line) = 0;
};

}  // namespace qor_lineage_probe
