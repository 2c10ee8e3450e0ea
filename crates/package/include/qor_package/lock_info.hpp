#pragma once
// The holder record of a package lock (kept apart from the lock itself so
// that the package error can name a holder).

#include <cstdint>
#include <string>

namespace qor_package::lock {

/// Who holds (or last held) a package's lock.
struct LockInfo {
  std::uint32_t pid = 0;
  std::string boot_id;
  std::string hostname;
  std::string core_version;
  std::string socket_path;
  bool operator==(const LockInfo&) const = default;
};

}  // namespace qor_package::lock
