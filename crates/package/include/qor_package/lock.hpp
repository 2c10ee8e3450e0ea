#pragma once
// The package lock: an exclusive, non-blocking flock on ".lock" in the
// package folder, held while the package is open for writing. The file holds
// the holder's record while held and is left empty by a clean release.
// ".lock" is opened beneath the package folder without following a link and
// must be a regular file: a linked ".lock" is refused, never written through.

#include <filesystem>
#include <optional>
#include <string>

#include "qor_ffi/fd.hpp"
#include "qor_package/error.hpp"
#include "qor_package/io.hpp"
#include "qor_package/lock_info.hpp"

namespace qor_package::lock {

/// The record for the calling process (pid, boot id, host name, the two texts).
LockInfo for_this_process(std::string core_version, std::string socket_path);
/// The stored form: one compact object with keys pid, bootId, hostname,
/// coreVersion, socketPath in that order, no trailing newline.
std::string encode(const LockInfo& info);
/// Parses the stored form; unknown keys are skipped; anything else is nullopt.
std::optional<LockInfo> decode(std::string_view text);
/// Reads ".lock" of the folder; nullopt when absent or unreadable.
std::optional<LockInfo> read(const io::Root& root);

/// A held lock; dropping it empties ".lock" and releases the flock.
class Lock {
 public:
  /// Takes the lock and writes `info`; `Locked` (with the holder's record)
  /// when another open file holds it.
  static Result<Lock> acquire(const io::Root& root, const LockInfo& info);
  /// nullopt when nobody else holds the lock; else the holder's record (which
  /// may itself be unknown). Never creates or writes the file.
  static std::optional<std::optional<LockInfo>> probe(const std::filesystem::path& folder);

  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  ~Lock();
  /// The record ".lock" held when the lock was taken (a holder that ended
  /// without releasing), if any.
  const std::optional<LockInfo>& previous() const { return previous_; }

 private:
  Lock() = default;
  std::filesystem::path path_;
  std::optional<LockInfo> previous_;
  qor_ffi::Fd file_;
};

}  // namespace qor_package::lock
