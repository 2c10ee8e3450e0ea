#pragma once
// The drainer's machinery, independent of the process-wide instance so that tests can
// drive one with their own clock, counters and level word.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_log/drainer.hpp"
#include "qor_log/hooks.hpp"
#include "qor_log/rt.hpp"
#include "qor_log/writer.hpp"
#include "queue.hpp"

namespace qor_log::drainer {

/// The level state: the level lock orders the level word's writers (set_levels and
/// expiry); readers of the word never take it.
struct LevelState {
  std::mutex mu;
  std::uint64_t deadline = 0;  ///< monotonic ns of raised levels' expiry; 0 = none
  std::uint64_t generation = 0;
  std::uint64_t launch = kAllWarn;
};

struct MsgRecord {
  Record record;
};
struct MsgRegister {
  rt::RtReader reader;
};
struct MsgOpen {
  detail::ReplyPtr<std::expected<Installed, Error>> reply;
};
struct MsgFlush {
  detail::ReplyPtr<bool> reply;
};
struct MsgStop {
  detail::ReplyPtr<bool> reply;
};
using Msg = std::variant<MsgRecord, MsgRegister, MsgOpen, MsgFlush, MsgStop>;

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kPendingLimit = 1'048'576;

/// What the producers, the status readers and the drainer share.
struct State {
  State(std::atomic<std::uint64_t>& word, LevelState& levels, std::atomic<std::uint64_t>& queue_drops,
        std::atomic<std::uint64_t>& total_drops)
      : word(word), levels(levels), queue_drops(queue_drops), total_drops(total_drops) {}

  detail::BoundedQueue<Msg> queue{kQueueCapacity};
  std::atomic<std::uint64_t>& word;
  LevelState& levels;
  std::atomic<std::uint64_t>& queue_drops;
  std::atomic<std::uint64_t>& total_drops;
  std::atomic<bool> disk_stopped{false};
  std::mutex path_mu;
  std::optional<std::string> path;  ///< published path of the current file
  std::string salt_source = "process";
  std::optional<std::string> folder_path;

  /// One non-blocking send; the message is left with the caller unless Sent (the
  /// caller counts a Full refusal, see submit_to).
  detail::SendResult send(Msg& m) { return queue.try_send(m); }
  std::optional<std::string> published_path() {
    std::lock_guard lock(path_mu);
    return path;
  }
};

/// submit() against one State: a full queue counts the record as dropped; a closed one
/// writes error and warn records in the plain standard-error form.
void submit_to(State& st, Record record);

/// Sets the level word under the level lock (see drainer::set_levels).
void set_levels_in(std::atomic<std::uint64_t>& word_cell, LevelState& levels, std::uint64_t word,
                   std::optional<std::chrono::nanoseconds> expiry, std::uint64_t mono_now);
LevelStateView level_state_in(std::atomic<std::uint64_t>& word_cell, LevelState& levels, std::uint64_t mono_now);

/// The settings the drainer keeps (the folder travels separately).
struct Config {
  std::uint64_t flush_interval_ns = 250'000'000ULL;
  std::uint64_t disk_check_interval_ns = 5'000'000'000ULL;
  writer::Caps caps;
  std::string component = "core";
  std::function<std::optional<std::uint64_t>(int)> free_space;
  std::uint64_t file_size_cap = 10'485'760;
  std::uint64_t stop_below = 2'147'483'648ULL;
  std::uint64_t resume_above = 3'221'225'472ULL;
  bool echo = true;
  std::uint64_t pid = 0;
  std::uint64_t install_wall = 0;
  std::uint64_t install_mono = 0;  ///< ns
  std::vector<std::string> notes;  ///< of the salt settling
};

/// The qor-log thread's state; only that thread touches it.
class Drainer {
 public:
  Drainer(State& st, Config cfg, std::optional<Folder> folder, Hooks hooks);

  /// The thread's loop: until Stop, then the final report and "session.end".
  void run();

  /// One message (Record, Register, Open, Flush, Stop).
  void handle(Msg m);
  /// Steps after the messages of one pass: rings, drop counts and report, expiry,
  /// free-space check, timed flush, path publication.
  void pass();
  /// Every message already queued, without waiting (at most `limit`).
  void handle_queued(std::size_t limit);
  /// The end of the loop after Stop: forced drop report, "session.end", flush.
  void finish();
  bool stop_requested() const noexcept { return stop_.has_value(); }
  /// The reply of the Stop that ended the loop.
  detail::ReplyPtr<bool> take_stop() { return std::exchange(stop_, std::nullopt).value_or(nullptr); }

  // For tests.
  std::uint64_t last_seq() const noexcept { return seq_; }
  const writer::Writer* file_writer() const noexcept { return writer_ ? &*writer_ : nullptr; }
  writer::Writer* file_writer() noexcept { return writer_ ? &*writer_ : nullptr; }
  std::size_t ring_count() const noexcept { return readers_.size(); }
  std::size_t pending_bytes() const noexcept { return pending_.size(); }

 private:
  std::uint64_t next_seq() noexcept { return ++seq_; }
  void write_record(const Record& r);
  /// The drainer's own records: area control, thread "qor-log", no correlation id.
  void write_own(Level level, std::string_view msg, const Fields& fields,
                 std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp = std::nullopt);
  void end(Level level, std::uint64_t seq);
  std::expected<Installed, Error> open();
  void report_drops(bool forced);
  void add_drop(std::string_view name, std::uint64_t count);
  void check_disk();
  void flush_now();
  void pull_rings();
  void expire_levels();
  void publish_path();
  void handle_flush(detail::ReplyPtr<bool> reply);

  State& st_;
  Config cfg_;
  Hooks hooks_;
  std::optional<Folder> folder_;
  std::optional<writer::Writer> writer_;
  std::string line_;
  std::string echo_;
  std::string pending_;
  std::vector<std::pair<std::uint64_t, std::size_t>> pending_ends_;  ///< (seq, end offset)
  std::uint64_t pending_lost_ = 0;
  std::vector<rt::RtReader> readers_;
  std::vector<rt::RtRecord> rt_copy_;
  std::vector<std::pair<std::string, std::uint64_t>> drops_;
  std::optional<std::string> published_;
  std::optional<std::uint64_t> last_flush_, last_disk_check_, last_drop_report_;
  std::uint64_t seq_ = 0;
  std::uint64_t last_accepted_seq_ = 0;
  std::uint64_t lost_while_stopped_ = 0;
  std::uint64_t writer_drops_seen_ = 0;
  bool disk_stopped_ = false;
  /// The line being ended goes to the file even while writing is stopped.
  bool past_disk_stop_ = false;
  std::optional<detail::ReplyPtr<bool>> stop_;
};

}  // namespace qor_log::drainer
