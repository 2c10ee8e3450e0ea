#pragma once
// When the open package collects itself, and what a collection leaves for
// the control to settle.
//
// A collection moves the package files nothing references any more into its
// trash (the package's collection, run by the writer thread). The schedule
// decides when one starts: the first 60 s after a project opened for
// writing, whatever the activity; later ones only while the engine is idle,
// at most one an hour after the previous start and not before 300 s have
// passed since the last import, render or written commit ("touch"); a last
// one when the project closes or the engine stops. A collection never starts
// while imports or scene renders are pending, and an import or render that
// arrives while one runs raises its cancel flag and waits for its receipt.
//
// The kinds travel from the start to the receipt: 0 first, 1 idle, 2 closing.
//
// Control thread only, except the cancel flag: the writer's collection reads
// it (acquire), the control raises it (release); each side holds its own
// reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qor_engine_core::gc {

using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

enum class Kind : std::uint8_t { First = 0, Idle = 1, Closing = 2 };

inline constexpr std::chrono::seconds kFirstDelay{60};
inline constexpr std::chrono::seconds kIdleGap{3600};
inline constexpr std::chrono::seconds kQuiet{300};
inline constexpr std::chrono::milliseconds kBudget{250};
/// How long the stored-data state keeps what a write taught it.
inline constexpr std::chrono::seconds kDataGrace{86400};
/// The undo entries a collection leaves the journal's blobs for.
inline constexpr std::uint64_t kHorizonKeep = 1000;
/// Trash of at least this many bytes is announced (once per open).
inline constexpr std::uint64_t kLargeTrash = 1073741824;

/// A clock shifted by an offset in milliseconds, read from a shared cell at
/// each use (absent counts as 0). Lab builds move the cell to age files and
/// to let the schedule's hours pass.
class GcClock {
 public:
  GcClock() = default;
  explicit GcClock(std::shared_ptr<const std::atomic<std::int64_t>> offset) : offset_(std::move(offset)) {}
  std::int64_t offset_ms() const { return offset_ ? offset_->load(std::memory_order_relaxed) : 0; }
  /// The system time plus the offset.
  Wall wall() const;
  /// The monotonic clock plus the offset.
  Mono now() const;

 private:
  std::shared_ptr<const std::atomic<std::int64_t>> offset_;
};

/// The collection in flight: from the writer's accepting its message to the
/// receipt with its number.
struct Running {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t seq = 0;
  Kind kind = Kind::First;
};

/// The schedule of the open project's collections.
struct Sched {
  /// The time a collection may run; absent is `kBudget`.
  std::optional<std::chrono::steady_clock::duration> budget;
  std::optional<Mono> opened_at;
  std::optional<Mono> last_start;
  /// The last import, render or written commit.
  std::optional<Mono> last_touch;
  std::optional<Running> running;
  GcClock clock;
  /// Unreadable trash files already announced since the open (or since the
  /// trash was emptied).
  std::set<std::string> reported;
  /// Scene renders begun under the schedule and not ended.
  std::uint32_t renders = 0;
  bool first_done = false;
  bool large_reported = false;

  /// The kind due at `now` (0 or 1), or none. The caller asks only when
  /// nothing excludes a collection; `idle` says no edit or commit is pending.
  std::optional<Kind> due(Mono now, bool idle) const;
  /// Control thread: import or render activity, or a written commit.
  void touch() { last_touch = clock.now(); }
  /// Control thread: a project opened for writing; the first collection is
  /// due 60 s from now. A running collection stays as it is.
  void opened();
  /// Control thread: the writer took the collection `seq`, started at `at`:
  /// the instant read before the message went, since the writer may have run
  /// it by the time the control gets here (and a moved lab clock would then
  /// put the start hours late).
  void started(std::uint64_t seq, Kind kind, std::shared_ptr<std::atomic<bool>> cancel, Mono at);
  /// Control thread: asks the running collection to stop where it can.
  void cancel_running() const;
  /// Control thread: the receipt of collection `seq`; true when it ended
  /// the running one (which is then released).
  bool settle(std::uint64_t seq);
  /// Control thread: of the report's unreadable trash files, those not yet
  /// announced, in report order (now counted as announced).
  std::vector<std::string> take_unreadable(const std::vector<std::string>& files);
  /// Control thread: whether trash of `bytes` is to be announced now.
  bool take_large(std::uint64_t bytes);
  /// Control thread: the trash was emptied; the next collection reports afresh.
  void trash_emptied();
  /// Control thread: whether a scene render may begin now. While a
  /// collection runs it is asked to stop and the render waits; otherwise the
  /// render counts as in flight.
  bool render_may_begin();
  /// Control thread: a render that began has ended (finished, failed or cancelled).
  void render_ended();
};

}  // namespace qor_engine_core::gc
