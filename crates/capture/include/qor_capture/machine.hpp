#pragma once
// The machine lock "core.lock": one engine per machine data folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qor_ffi/fd.hpp"

namespace qor_capture::machine {

/// Why the lock could not be taken.
struct LockError {
  /// Set when another process holds the lock after the wait.
  bool held_by_other = false;
  /// The holder's process id read from the file, when it names one.
  std::optional<std::int64_t> holder_pid;
  /// The system error text for every other failure.
  std::string system;
  /// "pid {}" / "pid unknown" for a held lock, else the system error text.
  std::string text() const;
};

/// The held machine lock; released when dropped (or when the process ends).
class CoreLock {
 public:
  /// Takes "core.lock" in `dir`: opened 0600 without following a link, locked
  /// exclusively without blocking, and kept only while the path still names
  /// the locked file; retried (opened anew) every 50 ms until `wait` is over.
  /// Once held the file is emptied and given this process's id, as far as it
  /// can be written.
  static std::expected<CoreLock, LockError> acquire(const std::filesystem::path& dir,
                                                    std::chrono::milliseconds wait);

  const std::filesystem::path& path() const { return path_; }

 private:
  qor_ffi::Fd fd_;
  std::filesystem::path path_;
};

}  // namespace qor_capture::machine
