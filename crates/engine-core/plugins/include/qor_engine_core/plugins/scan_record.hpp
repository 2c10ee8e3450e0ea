#pragma once
// The scan record folder ("Library/Application Support/qor-core" under the
// user's home), found and checked by the live-path guard, and the file
// operations the record owner performs in it: a bounded read, a durable
// replace, a durable removal, the setting aside of a file, and the owner lock
// that makes one engine of the machine the writer. Nothing here keeps state
// between calls or reads what the files hold. Record owner thread, except
// `from_env_in` and `locate` (start-up and machine settings).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor_ffi/fd.hpp"
#include "qor_guard/path.hpp"
#include "qor_package/io.hpp"

namespace qor_engine_core::scan_record::dir {

/// Why there is no scan record folder; `debug()` names the kind.
struct DirError {
  enum class Kind { NoHome, LivePath } kind = Kind::NoHome;
  std::string detail;
  /// "HOME is unset or empty", or the guard's text.
  std::string message() const;
  /// "NoHome", or "LivePath(\"...\")" with the guard's text.
  std::string debug() const;
};

struct ScanRecordDir {
  std::filesystem::path path;
  /// "Library/Application Support/qor-core" under $HOME, located.
  static std::expected<ScanRecordDir, DirError> from_env_in(const qor_guard::path::LivePathGuard& guard);
  /// The folder and the nine file names in it, checked by the guard.
  static std::expected<ScanRecordDir, DirError> locate(const std::filesystem::path& folder,
                                                       const qor_guard::path::LivePathGuard& guard);
};

/// Yes when the folder exists or was made; no when its parent is missing.
std::expected<bool, std::string> ensure(const ScanRecordDir& dir, const qor_package::io::Io& io);

struct Absent {};
struct Bytes {
  std::string bytes;
};
struct Refused {
  std::string text;
};
using ReadOutcome = std::variant<Absent, Bytes, Refused>;
/// The whole file when it is a regular file of at most `cap` bytes.
ReadOutcome read_bounded(const std::filesystem::path& path, std::uint64_t cap);

/// Called after each completed step (1 to 6) of a durable replace.
using StepObserver = std::function<void(std::string_view name, int step)>;

/// Writes `name` through "{name}.tmp": write, syncs, barrier, rename, folder sync,
/// and with `final_barrier` a barrier on the folder.
std::expected<void, std::string> durable_replace(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                                 std::string_view name, std::string_view bytes, bool final_barrier,
                                                 const StepObserver* observer);
/// Removes the file (a missing one counts as removed), then syncs the folder.
std::expected<void, std::string> remove_durably(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                                std::string_view name);
/// Renames `from` to `to` (replacing it), then syncs the folder.
std::expected<void, std::string> set_aside(const qor_package::io::Io& io, const ScanRecordDir& dir,
                                           std::string_view from, std::string_view to);

struct Taken {
  qor_ffi::Fd fd;
};
struct Held {
  std::optional<std::uint32_t> pid;
};
struct Failed {
  std::string text;
};
using LockOutcome = std::variant<Taken, Held, Failed>;
/// The owner lock "plugin-scan.lock", holding the holder's process id.
LockOutcome take_lock(const ScanRecordDir& dir);

}  // namespace qor_engine_core::scan_record::dir
