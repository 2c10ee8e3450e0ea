#pragma once
// The session's log files, owned and driven only by the qor-log thread.
//
// In the log folder: "<comp>-<UTC stamp>-<pid>.log" for the session, continued past the
// size cap in "<base>-1.log", "<base>-2.log", ...; the links "current" (the file being
// written) and "previous" (the session before); old files removed by count, total size
// and age, never while another process holds their lock. Every operation is relative
// to the folder's descriptor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_ffi/fd.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/error.hpp"
#include "qor_log/hooks.hpp"

namespace qor_log::writer {

/// Removal caps of old session files.
struct Caps {
  std::uint64_t max_files = 20;
  std::uint64_t max_total_bytes = 209'715'200;
  std::uint64_t max_age_secs = 1'209'600;
};

/// What the open found of the previous session.
struct Previous {
  std::optional<std::string> name;  ///< none while it still runs
  drainer::Clean clean = drainer::Clean::Unknown;
  bool running = false;
};

class Writer {
 public:
  /// Opens the session file (named from `install_wall_ns`), moves "previous" and
  /// "current", and removes old files.
  static std::expected<std::pair<Writer, Previous>, Error> open(drainer::Folder folder, std::string component,
                                                                std::uint64_t size_cap, Caps caps,
                                                                std::uint64_t install_wall_ns, Hooks hooks);

  /// Buffers one complete line (ending in "\n"), continuing in a new file first when
  /// the line would pass the size cap. Dropped (false) past twice the cap.
  bool push_line(std::string_view line);
  /// Writes the buffer out; false when a write failed (its lines are counted lost).
  bool flush();
  /// Removes old session files beyond the caps.
  void enforce_caps();
  /// Standard error "qor-log: <folder>: <message>", at most once every 60 s.
  void complain(std::string_view message);

  /// Lines dropped or lost so far.
  std::uint64_t dropped() const noexcept { return dropped_; }
  /// The full path of the file being written.
  std::string current_path() const { return path_ + "/" + name_; }
  const std::string& current_name() const noexcept { return name_; }
  std::uint64_t size() const noexcept { return size_; }
  int dirfd() const noexcept { return dir_.get(); }
  std::uint64_t continuations() const noexcept { return continuations_; }

 private:
  Writer() = default;
  std::string path_;
  qor_ffi::Fd dir_;
  std::string component_;
  std::string base_;
  std::string name_;
  qor_ffi::Fd file_;
  std::uint64_t size_ = 0;
  std::string buf_;
  std::uint64_t buf_lines_ = 0;
  std::uint64_t continuations_ = 0;
  std::uint64_t dropped_ = 0;
  Caps caps_;
  std::uint64_t size_cap_ = 0;
  std::optional<std::uint64_t> paused_until_;   ///< mono ns: no continuation attempt before
  std::optional<std::uint64_t> last_complaint_; ///< mono ns
  Hooks hooks_;
};

/// Opens `name` in the folder for appending (created 0600 when absent; a regular file
/// with one link only) and takes its exclusive lock without waiting.
std::expected<qor_ffi::Fd, Error> open_locked(int dirfd, std::string_view folder_path, std::string_view name);

/// Points the link `name` at the sibling `target` atomically (a temporary link renamed
/// over it). Failures are ignored.
void set_link(int dirfd, std::string_view name, std::string_view target);

}  // namespace qor_log::writer
