#pragma once
// POSIX shared memory and the engine's telemetry region: one object of
// 32,768 bytes named after the engine's TCP port, written by the engine and
// mapped read-only by clients (by name, or through a read-only descriptor
// passed over the unix socket).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_ffi::shm {

/// Bytes of the telemetry region object.
inline constexpr std::size_t kRegionBytes = 32768;
/// Bytes of the region layout in use (named in TooSmall's text).
inline constexpr std::size_t kLayoutBytes = 26880;

/// The region's object name: "/qor-core-" followed by the port in decimal.
/// The telemetry component's object-name function calls this one.
std::string object_name(std::uint16_t port);

/// A failure of the telemetry region.
struct ShmError {
  enum class Kind { Io, Exists, TooSmall };
  Kind kind = Kind::Io;
  std::string op;        ///< Io: the operation ("local_addr", "shm_unlink", ...)
  std::string name;      ///< the object's name ("" for local_addr)
  int errnum = 0;        ///< Io: the system error number
  std::uint64_t size = 0;  ///< TooSmall: the object's size
  /// Io "{op} {name}: {error}"; Exists "{name} reappeared between unlink and
  /// O_EXCL create (another process); running without telemetry"; TooSmall
  /// "{name} is {size} bytes, smaller than the 26880-byte struct".
  std::string text() const;
  bool operator==(const ShmError&) const = default;
};

/// Reads the instance identity out of a mapped region's header, or nothing
/// when the header is not valid (the telemetry component's header reader).
using IdentityReader = std::optional<std::uint64_t> (*)(std::span<const std::byte> region);

/// A read-only mapping of the first 32,768 bytes of a region opened by name.
class TelemetryShmReader {
 public:
  /// Opens `name` read-only, checks its size, maps it; the descriptor is
  /// closed once mapped.
  static std::expected<TelemetryShmReader, ShmError> open(std::string_view name);
  TelemetryShmReader(TelemetryShmReader&& o) noexcept : base_(std::exchange(o.base_, nullptr)) {}
  TelemetryShmReader& operator=(TelemetryShmReader&&) = delete;
  ~TelemetryShmReader();
  std::span<const std::byte> bytes() const noexcept { return {base_, kRegionBytes}; }

 private:
  explicit TelemetryShmReader(const std::byte* b) noexcept : base_(b) {}
  const std::byte* base_;
};

/// The engine's writable handle on its telemetry region. Callers share it by
/// reference count among the writers, the telemetry host and the server.
class TelemetryShm {
 public:
  /// Removes a stale object of the listener's name, creates the name
  /// exclusively (mode 0600), sizes and maps it, touches every page, and
  /// keeps a read-only descriptor. Every failure leaves no mapping; a failure
  /// after the exclusive create removes the name again. `identity` reads the
  /// instance identity out of a region header (used when the handle ends).
  static std::expected<TelemetryShm, ShmError> create(int listener, IdentityReader identity);

  TelemetryShm(TelemetryShm&& o) noexcept;
  TelemetryShm& operator=(TelemetryShm&&) = delete;
  TelemetryShm(const TelemetryShm&) = delete;
  /// Unless the name was removed already: removes it only when it still
  /// refers to this region (same valid instance identity); then unmaps.
  ~TelemetryShm();

  /// A new duplicate of the read-only descriptor (close-on-exec), one per client.
  std::expected<Fd, os::Error> dup_reader_fd() const;
  /// Removes the name unless this handle already did (at most once); a name
  /// that no longer exists is no error.
  std::expected<void, os::Error> unlink();

  std::span<std::byte> bytes() const noexcept { return {base_, kRegionBytes}; }
  const std::string& name() const noexcept { return name_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  TelemetryShm(std::string name, std::byte* base, Fd reader, std::uint16_t port, IdentityReader id) noexcept
      : name_(std::move(name)), base_(base), reader_(std::move(reader)), port_(port), identity_(id) {}
  std::string name_;
  std::byte* base_ = nullptr;
  Fd reader_;
  std::uint16_t port_ = 0;
  IdentityReader identity_ = nullptr;
  std::atomic<bool> unlinked_{false};
};

/// Reads the engine's process id out of a mapped region's header, or nothing
/// when the header is not valid.
using PidReader = std::optional<std::uint32_t> (*)(std::span<const std::byte> region);

/// Removes the regions that engines which no longer run left behind (a kill
/// or a crash skips the removal at stop): every object named "/qor-core-"
/// and a port that belongs to this user, is at least a region's size, and
/// whose valid header names a process that does not exist (ESRCH). Any other
/// object stays: another user's, a live engine's, one whose header cannot be
/// read. Returns the names removed.
std::vector<std::string> remove_dead_regions(PidReader pid_of);

/// A random instance identity: 8 bytes of entropy masked to 53 bits, never 0.
/// A failing entropy source is a fatal fault.
std::uint64_t instance_id();

/// shm_open with close-on-exec set on the result. A name holding a NUL byte
/// is a programming fault ("shm names have no NUL").
std::expected<Fd, os::Error> open(std::string_view name, int flags, mode_t mode);
/// shm_unlink: true when a name was removed, false when there was none.
std::expected<bool, os::Error> unlink(std::string_view name);

namespace detail {
/// Test seam: called by `create` between removing a stale object and the
/// exclusive create (nullptr: nothing).
extern void (*g_after_stale_removal)(const std::string& name);
}  // namespace detail

}  // namespace qor_ffi::shm
