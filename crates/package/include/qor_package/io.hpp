#pragma once
// The file operations through which the package store changes anything on
// disk. Every operation works beneath an open package folder (`Root`): each
// relative path is looked up one component at a time with openat and
// O_NOFOLLOW, so a symbolic link anywhere inside the package (a linked store
// folder, trash, clips, .commit or .cache) makes the operation fail rather
// than reach outside. Nothing here syncs by itself: durability is the
// caller's order of `fsync`, `rename` and `barrier`.
//
// Lab hooks: an `Io` may carry a fault predicate, asked before every
// operation (a "yes" makes that operation fail without doing it, or end the
// process when the predicate chooses to), and a recorder that keeps every
// operation carried out. Copies of one `Io` share both. The engine passes an
// `Io` without hooks.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_package/error.hpp"

namespace qor_package::io {

namespace fs = std::filesystem;
using qor_ffi::Fd;
using OsError = qor_ffi::os::Error;

/// An open folder; the base of every lookup. Cheap to copy (the descriptor is shared).
class Root {
 public:
  Root() = default;
  /// Opens the folder at `path` (links in `path` itself are followed: the
  /// caller chose it). "open {}" on failure.
  static Result<Root> open(const fs::path& path);
  /// The folder `rel` below `r`, reached one component at a time without
  /// following a link, as every operation on a path inside it reaches it;
  /// "" gives `r` itself. Lets a caller with many entries of one folder
  /// walk to it once.
  static std::expected<Root, OsError> below(const Root& r, std::string_view rel);
  int fd() const { return fd_ ? fd_->get() : -1; }
  const fs::path& path() const { return path_; }
  /// `path() / rel` ("" gives the folder itself), for messages and records.
  fs::path full(std::string_view rel) const;

 private:
  std::shared_ptr<Fd> fd_;
  fs::path path_;
};

/// What an entry is, looked up without following a link.
struct Stat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;       ///< seconds since the epoch
  std::int64_t mtime_nsec = 0;  ///< the nanoseconds within that second
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  bool is_file = false;
  bool is_dir = false;
  bool is_symlink = false;
};

/// One carried-out operation, as the recorder keeps it.
struct Op {
  enum class Kind { Write, Append, Truncate, Fsync, Barrier, Rename, Link, Remove, MkdirAll };
  Kind kind = Kind::Write;
  fs::path path;       ///< `from` for Rename and Link
  fs::path to;         ///< Rename and Link only
  std::string bytes;   ///< Write and Append
  std::uint64_t len = 0;  ///< Truncate
  /// e.g. `Fsync { path: "/p/manifest.json" }`; bytes as a list of decimal values.
  std::string text() const;
};

/// Answers whether an operation is to fail. Called with its lock held, in
/// operation order.
using Fault = std::function<bool(const Op&)>;

class Io {
 public:
  /// No hooks: every operation goes straight to the file system.
  Io() = default;
  /// An `Io` with a (settable) fault predicate and a recorder.
  static Io hooked();

  /// Replaces the shared predicate (no effect on an `Io` without hooks).
  void set_fault(Fault f) const;
  /// A copy of what the recorder holds (empty without hooks).
  std::vector<Op> recorded() const;
  void clear_recorded() const;
  bool has_hooks() const { return hooks_ != nullptr; }

  /// Creates a new file (EEXIST when anything is there), mode 0666 before the
  /// umask, writes all bytes, closes. "create {}", "write {}".
  Result<void> write_new(const Root& r, std::string_view rel, std::string_view bytes) const;
  /// As `write_new`, and the file stays open, so that the sync of what was
  /// written needs no second lookup of its name.
  Result<Fd> write_new_held(const Root& r, std::string_view rel, std::string_view bytes) const;
  /// Creates or truncates with mode 0600, final link not followed.
  Result<void> write_private(const Root& r, std::string_view rel, std::string_view bytes) const;
  /// Opens for appending (creating with mode 0666); refuses what is not a regular file. "open {}".
  Result<Fd> open_append(const Root& r, std::string_view rel) const;
  /// Writes all bytes to a file opened by `open_append`. "append {}". An
  /// injected fault first writes half the bytes, as a crash mid-append would.
  Result<void> append(int fd, const Root& r, std::string_view rel, std::string_view bytes) const;
  /// Sets a file's length. "open {}", "truncate {}".
  Result<void> truncate(const Root& r, std::string_view rel, std::uint64_t len) const;
  /// fsync(2) of a file or folder ("" is the root). "open {}", "fsync {}".
  Result<void> fsync(const Root& r, std::string_view rel) const;
  /// Full flush of a file or folder (the write barrier). "open {}", "sync {}".
  Result<void> barrier(const Root& r, std::string_view rel) const;
  /// `fsync` and `barrier` of the file `fd`, which `write_new_held` created
  /// at `rel` beneath `r` (recorded and faulted as the same operation by name).
  Result<void> fsync(int fd, const Root& r, std::string_view rel) const;
  Result<void> barrier(int fd, const Root& r, std::string_view rel) const;
  /// Rename replacing the target. "rename {} -> {}".
  Result<void> rename(const Root& r, std::string_view from, std::string_view to) const;
  /// Rename that fails when the target exists. "rename {} -> {} (no replace)".
  Result<void> rename_new(const Root& r, std::string_view from, std::string_view to) const;
  /// Hard link (an existing target counts as done: content-addressed), or a
  /// copy through `write_new` and `fsync` where linking is impossible.
  Result<void> link_or_copy(const Root& r, std::string_view from, std::string_view to) const;
  /// The same, `from` beneath `from_dir` and `to` beneath `to_dir`.
  Result<void> link_or_copy(const Root& from_dir, std::string_view from, const Root& to_dir, std::string_view to) const;
  /// Copies the regular file `from` (beneath `src`) to the new file `to`
  /// (beneath `dst`): a copy-on-write clone where the volume can, else a
  /// byte copy. Fails with "clone {} -> {}" and EEXIST, before reading
  /// anything, when something is at `to`. No sync. Recorded as a `Write` of
  /// `to` with the bytes read back ("read {}" when that read fails).
  Result<void> clone_file(const Root& src, std::string_view from, const Root& dst, std::string_view to) const;
  /// Unlink; a missing file is success. "remove {}".
  Result<void> remove(const Root& r, std::string_view rel) const;
  /// Creates the folder and missing parents (mode 0777 before the umask). "mkdir {}".
  Result<void> mkdir_all(const Root& r, std::string_view rel) const;
  /// Creates one folder; fails when anything is there. "mkdir {}".
  Result<void> mkdir_new(const Root& r, std::string_view rel) const;
  /// Creates one folder with mode 0700; an existing folder is success.
  Result<void> mkdir_private(const Root& r, std::string_view rel) const;

 private:
  struct Hooks {
    std::mutex fault_mu;
    Fault fault;
    std::mutex rec_mu;
    std::vector<Op> rec;
  };
  // The operation as the hooks see it; built only when there are hooks, so
  // that the engine's own calls copy no paths or bytes.
  std::optional<Op> op_of(Op::Kind k, const Root& r, std::string_view rel, std::string_view to = {},
                          std::string_view bytes = {}, std::uint64_t len = 0) const;
  std::optional<PackageError> injected(const std::optional<Op>& op) const;
  void note(std::optional<Op>& op) const;
  std::shared_ptr<Hooks> hooks_;
};

// ---- lookups beneath a root (never recorded, never faulted) ----

/// The entry's status without following a link; nullopt when nothing is there.
std::expected<std::optional<Stat>, OsError> lstat(const Root& r, std::string_view rel);
/// The whole file (a final link is refused with ELOOP).
std::expected<std::string, OsError> read(const Root& r, std::string_view rel);
/// As `read`, stopping once it holds more than `limit` bytes: a file that
/// must hold exactly `limit` bytes is told from a longer one without the rest
/// being read.
std::expected<std::string, OsError> read_up_to(const Root& r, std::string_view rel, std::uint64_t limit);
/// The names in a folder (not "." or "..").
std::expected<std::vector<std::string>, OsError> list(const Root& r, std::string_view rel);
/// Opens a file or folder read-only beneath the root.
std::expected<Fd, OsError> open_read(const Root& r, std::string_view rel);

}  // namespace qor_package::io
