#pragma once
// Copies of a package folder at another place.
//
// Export writes a separate, clean package holding exactly the committed
// generation: a fresh manifest.json, every listed file, the committed bytes
// of every listed log, and the store blobs those committed log lines name.
// Save-as copies the folder as it lies on disk (both generations, logs with
// their uncommitted tails, trash), leaving only the lock and the cache
// behind. Both build the copy in a temporary folder beside the target, named
// "." + target name + ".tmp-" + pid + "-" + counter, and move it into place
// with one rename, so the target exists whole or not at all. A temporary
// that a crash left behind is recognised by its name and swept later.
//
// The package operations themselves (`Package::export_with`,
// `Package::save_as_copy_until`, `Package::copy_into`) are in package.hpp;
// the namespace is `export_` because `export` is a keyword.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_package/error.hpp"

namespace qor_package::package::export_ {

namespace fs = std::filesystem;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// What the caller gives an export.
struct ExportOptions {
  /// Folders inside which the target may not lie (the engine's own).
  std::vector<fs::path> reserved;
  /// A point in monotonic time; absent means no deadline.
  Deadline deadline;
};

/// One thing an export writes.
struct Item {
  enum class Kind { File, Log, Blob };
  Kind kind = Kind::File;
  std::string rel;        ///< its path inside the package
  fs::path source;        ///< File and Blob: where the bytes are read from
  std::uint64_t size = 0; ///< File: the size the copy must have
  std::string sha256;     ///< File and Blob: the digest the copy must have
  std::string bytes;      ///< Log: the committed bytes, read and verified up front
  /// A plug-in's stored state: one the package does not hold as listed is
  /// left out of the copy and stays listed, as it costs its slot alone.
  bool state = false;
};

/// The result of an export.
struct ExportReport {
  std::vector<std::string> written;     ///< relative paths in writing order, "manifest.json" last
  std::vector<std::string> line_blobs;  ///< the Blob items' relative paths
  fs::path target;                      ///< the checked target
  std::uint64_t generation = 0;         ///< the exported manifest's generation
  std::uint64_t total_bytes = 0;        ///< every item's bytes plus manifest.json's
};

/// Removes an export's temporary when dropped while armed (outcome ignored).
class TempGuard {
 public:
  TempGuard(fs::path temp, fs::path folder) : temp_(std::move(temp)), folder_(std::move(folder)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard();
  void disarm() { armed_ = false; }
  const fs::path& temp() const { return temp_; }

 private:
  fs::path temp_;
  fs::path folder_;
  bool armed_ = true;
};

/// `PackageError::Target` with the code word, path and why.
PackageError refused(std::string code, fs::path path, std::string why);
/// True when `folder` has a component and its lower-cased components (full
/// Unicode lower-casing) begin `path`'s. Text only; nothing is resolved.
bool within(const fs::path& path, const fs::path& folder);
/// True when `path` is `folder` + "/" + one or more non-empty components,
/// none "." or "..". Text only.
bool inside_lexically(const fs::path& path, const fs::path& folder);
/// True when the extension is "qorproject" in any ASCII case.
bool is_package_dir(const fs::path& path);
/// The size and lower-case hex SHA-256 of a file (final link not followed),
/// read 1 MiB at a time. "open {}" / "read {}" on failure.
Result<std::pair<std::uint64_t, std::string>> sha_of_file(const fs::path& path);
/// A manifest key may be exported: a plain relative path without a
/// dot-led component that names a truth file, or (for a log) the journal
/// or an arrangement op log. Else EXPORT_FAILED naming the key.
Result<void> check_export_key(std::string_view key, bool is_log);
/// Removes `temp` when it is a real folder directly in `folder` named as a
/// temporary of this process; else (or when removal fails) says why not.
std::optional<std::string> remove_own_temp(const fs::path& temp, const fs::path& folder);

}  // namespace qor_package::package::export_

namespace qor_package::package::save_as {

namespace fs = std::filesystem;

/// The process id a temporary's name carries: "." + some text +
/// ".qorproject.tmp-" + pid + "-" + counter (both decimal, the pid within
/// 32 bits); nothing for any other name.
std::optional<std::uint32_t> save_as_temp_pid(std::string_view name);

/// Removes a save-as temporary and everything in it when dropped while armed.
class TempGuard {
 public:
  explicit TempGuard(fs::path temp) : temp_(std::move(temp)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard();
  void disarm() { armed_ = false; }

 private:
  fs::path temp_;
  bool armed_ = true;
};

/// `PackageError::Target` with the code word, path and why.
PackageError refused(std::string code, fs::path path, std::string why);

/// Removes the temporary folders in `folder` whose process is gone (or is 0,
/// 1 or this one), whatever their age; gives how many. Never fails.
std::size_t sweep_save_as_temps(const fs::path& folder);

}  // namespace qor_package::package::save_as
