#pragma once
// Durable-file operations: flushes, exclusive renames, clones, private and
// no-follow opens, advisory locks, preallocation, uncached reads and the
// dataless-file scope. Each is one or two system calls with fixed flags;
// none falls back to another (fallbacks are the caller's choice). Nothing prints.
//
// Linux meanings: the full flush is fsync, the barrier fdatasync; the
// exclusive rename is renameat2(RENAME_NOREPLACE); a clone tries FICLONE,
// then copy_file_range, then read/write; preallocation is
// fallocate(FALLOC_FL_KEEP_SIZE); "no cache" is posix_fadvise; dataless
// (cloud-evicted) files do not exist, so the dataless policy is per-thread
// bookkeeping only, which tests can read through the seam below.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_ffi::os {

using Path = std::filesystem::path;

// ---- flushes (all take a descriptor) ----

/// One full flush to stable storage (fsync); true when it succeeded. No retry.
bool full_fsync(int fd) noexcept;
/// Full flush, repeated while interrupted (EINTR); success or the errno.
std::expected<void, Error> full_fsync_result(int fd);
/// Write barrier (fdatasync), repeated while interrupted; success or the errno.
std::expected<void, Error> barrier_fsync(int fd);
/// One fsync; true when it returned 0 (the caller reads errno right after).
bool fsync(int fd) noexcept;
/// Any thread: the longest of the flushes above so far in this process, in nanoseconds.
std::uint64_t longest_sync_ns() noexcept;

// ---- paths ----

/// Renames only when `to` does not exist (EEXIST otherwise). A path holding a
/// NUL byte is an invalid-input error before any call.
std::expected<void, Error> rename_excl(const Path& from, const Path& to);
/// Copy-on-write clone of a regular file to a new path (EEXIST when `to`
/// exists). Falls back to an in-kernel copy, then to read/write, where the
/// file system cannot share extents, copying data only: holes stay holes. A
/// failed copy leaves no target behind.
/// A NUL byte in either path gives EINVAL.
std::expected<void, Error> clonefile(const Path& from, const Path& to);
/// Opens for writing, creating with mode 0600 or truncating, close-on-exec;
/// ELOOP when the final component is a symbolic link.
std::expected<Fd, Error> create_private_nofollow(const Path& p);
/// Opens read-write for a lock file, creating with mode 0600 without
/// truncating, close-on-exec, final component not followed.
std::expected<Fd, Error> open_lock_private_nofollow(const Path& p);
/// Read-only, close-on-exec, non-blocking, refusing a final symbolic link.
std::expected<Fd, Error> open_read_nofollow_nonblocking(const Path& p);
/// Read-only, close-on-exec, non-blocking.
std::expected<Fd, Error> open_read_nonblocking(const Path& p);
/// Opens a folder read-only for listing (O_DIRECTORY | O_CLOEXEC), links followed.
std::expected<Fd, Error> open_dir(const Path& p);
/// Opens a folder read-only (O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) relative to
/// `dirfd` (nullopt: the working folder).
std::expected<Fd, Error> open_dir_nofollow(std::optional<int> dirfd, const Path& p);

/// What a name in a folder is, looked up without following a link.
enum class PlainFile {
  Absent,  ///< nothing at the name
  Plain,   ///< a regular file with exactly one link
  Other,   ///< another kind of entry, or a file with more than one link
};
/// Looks `name` up in `dirfd`; errors other than ENOENT are returned.
std::expected<PlainFile, Error> plain_file_at(int dirfd, const char* name);

/// Opens `name` in `dirfd` write-only, append, create, close-on-exec, no-follow,
/// mode 0600 whatever the umask, and keeps it only when it is a regular file
/// with exactly one link; -1 on any failure. Async-signal-safe (the crash handler uses it).
int open_log_at(int dirfd, const char* name) noexcept;

// ---- descriptors ----

/// Clears O_NONBLOCK, keeping the other status flags.
std::expected<void, Error> clear_nonblocking(int fd);
/// Reserves `len` bytes beyond the file's end without changing its length.
std::expected<void, Error> preallocate(int fd, std::uint64_t len);
/// Turns page-cache retention off (drop and do not keep pages) or back on.
bool set_nocache(int fd, bool on) noexcept;
/// Exclusive whole-file advisory lock without waiting; false on any failure.
/// The lock belongs to the open file: closing it releases the lock too.
bool flock_exclusive_nonblocking(int fd) noexcept;
/// Releases the lock; the call's result, which callers may ignore.
int flock_unlock(int fd) noexcept;
/// The path the system reports for an open descriptor, or nothing.
std::optional<std::string> fd_path(int fd);
/// Waits up to `timeout_ms` for input. True when readable or on hang-up,
/// error or an invalid descriptor; false on timeout or EINTR; other failures
/// are errors.
std::expected<bool, Error> poll_readable(int fd, int timeout_ms);

// ---- dataless files ----

/// True for the error a dataless file gives while materialisation is off (EDEADLK).
bool is_dataless_error(const Error& e) noexcept;

/// Restores the thread's earlier dataless policy when it ends (if active).
/// Must end on the thread that created it.
class NoDatalessScope {
 public:
  NoDatalessScope(bool restore, int previous) noexcept : restore_(restore), previous_(previous) {}
  NoDatalessScope(const NoDatalessScope&) = delete;
  NoDatalessScope& operator=(const NoDatalessScope&) = delete;
  NoDatalessScope(NoDatalessScope&& o) noexcept : restore_(std::exchange(o.restore_, false)), previous_(o.previous_) {}
  ~NoDatalessScope();
  /// Whether the scope will put the earlier policy back.
  bool active() const noexcept { return restore_; }

 private:
  bool restore_;
  int previous_;
};

/// Turns materialisation of dataless files off for the calling thread until
/// the scope ends.
[[nodiscard]] NoDatalessScope no_dataless_materialization_scope() noexcept;
/// Turns it off for the calling thread for good; whether it worked.
bool set_thread_no_dataless_materialization() noexcept;

namespace dataless_seam {
/// Policy values of the per-thread bookkeeping.
inline constexpr int kMaterialize = 0;
inline constexpr int kOff = 1;
/// The calling thread's policy (tests and fake readers consult it: a fake
/// dataless file read while this is kOff should fail with EDEADLK).
int thread_policy() noexcept;
/// Makes the next policy change on this thread fail (to test refusals).
void fail_next_set(bool fail) noexcept;
}  // namespace dataless_seam

}  // namespace qor_ffi::os
