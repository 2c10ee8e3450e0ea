#pragma once
// The crash log: one file per process ("qor-core-crash-<pid>.log") in an
// explicit folder, to which panics, caught panics, realtime panics and the
// realtime poison append short text records, capped at 256 KiB.
//
// Records are appended without a lock: each goes out as one append-mode
// write (a cut record as three), so whole records of different threads do
// not interleave on a local file system. The file is opened per record
// without following a symbolic link and written only while it is a regular
// file with exactly one name.
//
// The realtime poison: a panic inside `realtime_block` makes every later
// block play silence (counted) until the control thread's recompile calls
// `clear_realtime_poison`. The realtime side only touches atomics.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/panic.hpp"

namespace qor_ffi::crash_log {

/// The size cap of the crash log file.
inline constexpr std::uint64_t kCap = 262'144;

/// An explicit folder, opened and checked.
struct ExplicitDir {
  Fd fd;             ///< read-only folder descriptor, close-on-exec
  std::string path;  ///< the path as given
};

/// Checks that `path` is absolute, canonical and a real folder (not a link)
/// and opens it. Errors are the messages of the refusal, e.g.
/// "{path} is not an absolute path" or "{path} is a symlink (refused)".
std::expected<ExplicitDir, std::string> resolve_explicit_dir(std::string_view path);

/// The program part of the crash log's file name ("{stem}-crash-{pid}.log").
inline constexpr std::string_view kEngineStem = "qor-core";

/// `resolve_explicit_dir` then `install_at`: the crash log's full path.
std::expected<std::string, std::string> install_in(std::string_view folder, std::string_view label,
                                                   std::string_view stem = kEngineStem);

/// Installs the crash log in an open folder: checks the file name, stores the
/// record (once per process: "the crash log is already installed"), installs
/// the fatal-signal handlers and the panic hook (which calls the previous
/// hook last). The folder descriptor stays open for the process's life.
std::expected<std::string, std::string> install_at(Fd dirfd, std::string_view folder_path, std::string_view label,
                                                   std::string_view stem = kEngineStem);

/// Sets the hook called with the panic number before a panic record is
/// written; false (and the earlier hook stays) when one was set before.
bool set_panic_flush(std::function<void(std::uint64_t)> flush);

/// Appends bytes to the crash log under the cap; nothing when not installed.
void append(std::string_view bytes);

/// Records that the calling thread's last panic was caught at `site`
/// (e.g. "writer.saveAs"); nothing when this thread has no unrecorded panic.
void caught(std::string_view site);

/// Marks the realtime graph poisoned.
void poison_realtime() noexcept;
/// When poisoned, counts one silenced block and returns true.
bool realtime_poisoned_skip() noexcept;
/// Control thread: writes the realtime panics counted since the last call
/// (and the poisoned line once per poisoning); returns how many there were.
std::uint64_t record_realtime_panics();
/// Control thread, at a recompile: clears the poison and writes the cleared
/// line with the number of silenced blocks; whether a poison was cleared.
bool clear_realtime_poison();

namespace detail {
/// The realtime path of the panic hook, for a fault that did not pass
/// through qor_ffi::panic (another exception type). Allocation-free.
void note_realtime_panic() noexcept;
/// Appends `record` to `name` in `dirfd` under the cap; `full_noted` is the
/// once-flag of the "crash log full" line for `label`.
void append_capped(int dirfd, const char* name, std::string_view label, std::string_view record,
                   std::atomic<bool>& full_noted);
}  // namespace detail

/// Runs one realtime block under a panic catch. When the graph is poisoned
/// the output is zeroed and the body not run (false). When the body throws,
/// the output is zeroed, the graph poisoned and the result is true.
template <class Body>
bool realtime_block(std::span<float> out, Body&& body) noexcept {
  if (realtime_poisoned_skip()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return false;
  }
  try {
    body();
    return false;
  } catch (const qor_ffi::Panic&) {
    // The panic hook already took the realtime path.
  } catch (...) {
    detail::note_realtime_panic();
  }
  std::fill(out.begin(), out.end(), 0.0f);
  poison_realtime();
  return true;
}

}  // namespace qor_ffi::crash_log
