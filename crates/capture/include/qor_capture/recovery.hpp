#pragma once
// Recovery of interrupted takes: every new capture generation goes through
// its machine data folder's journal of takes in flight before it accepts a
// take, repairs and links what it can, and reports one outcome per entry.
//
// The sidecar doubles as the mark that an outcome has not been told yet:
// recovery creates an empty one when it is missing and only the outcome's
// acknowledgement removes it.
//
// Runs on the capture thread. The journal state's lock is held only for the
// load, the snapshot, putting back unreported bad lines and the final
// rewrite, never while a file is repaired or hashed; the gate's busy count
// is held around each entry's file work.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor_capture/inflight.hpp"
#include "qor_capture/recover.hpp"
#include "qor_capture/take_events.hpp"

namespace qor_capture::inflight {

/// A repaired take with the hash of its final file.
struct RecoveredTake {
  recover::Recovered take;
  take::HashReceipt hash;
};

namespace outcome {
struct Recovered {
  std::shared_ptr<const RecoveredTake> take;
};
struct Unrecoverable {
  Path path;
  std::string why;
};
struct Lost {
  Path path;
};
struct Unreachable {
  Path path;
  std::string why;
};
struct JournalUnreadable {
  std::string why;
};
struct JournalBadLine {
  std::string line;
};
struct RecoveryFailed {
  std::string why;
};
}  // namespace outcome

using RecoveryOutcome = std::variant<outcome::Recovered, outcome::Unrecoverable, outcome::Lost, outcome::Unreachable,
                                     outcome::JournalUnreadable, outcome::JournalBadLine, outcome::RecoveryFailed>;

/// What can be said of a temporary path now.
struct EntryState {
  enum class Kind : std::uint8_t { Present, Absent, Unknown };
  Kind kind = Kind::Unknown;
  std::string why;
};

inline constexpr std::string_view kBusyGeneration = "a timed-out capture thread is still inside a system call on it";
inline constexpr std::string_view kUnmounted = "its volume is not mounted (an empty mount point)";

/// The path examined without following a link; see `EntryState`.
EntryState entry_state(const Path& tmp);
/// Whether `folder` is an empty mount point right under `volumes_root` (the
/// same device number as the root; both must be known).
bool unmounted_volume_root_with(const Path& folder, const Path& volumes_root,
                                const std::function<std::optional<std::uint64_t>(const Path&)>& device_of);
/// `unmounted_volume_root_with` with "/Volumes" and the file system's device numbers.
bool unmounted_volume_root(const Path& folder);

/// Passes one outcome (with its acknowledgement) on; true when it was handed over.
using Emit = std::function<bool(RecoveryOutcome, std::optional<Tell>)>;
/// Asked before each entry: false stops the run.
using Poll = std::function<bool()>;

/// One recovery run of the folder's journal; a failure inside is reported
/// as RecoveryFailed and still lets takes be accepted.
void recover_with(const Path& folder, const GateRef& gate, std::string_view boot_session, const Emit& emit,
                  const Poll& poll);

}  // namespace qor_capture::inflight
