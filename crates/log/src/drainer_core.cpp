/*
 * Runs the log's single consumer: a loop that waits for a queued message, handles what else is
 * queued, then does the timed work of a pass. Records from the queue, from the rings and from the
 * drainer itself take a number from next_seq(), are built in the shared line_ and finish in end(),
 * which writes, holds or counts them. Until an Open message succeeds, lines wait in pending_;
 * open() then copies them to the writer behind the session's first lines. Losses collect in drops_
 * and leave as "log.dropped" lines. Levels and path are shared with other threads under their own
 * locks.
 */
#include "drainer_core.hpp"

#include <fmt/core.h>

#include <limits>

#include "platform.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_log/json.hpp"
#include "qor_log/vocab.hpp"

namespace qor_log::drainer {

namespace {

// The longest wait for a message. With an idle queue, rings are pulled and timers looked at about
// every 50 ms, so the intervals in Config are kept only to that grain.
constexpr std::uint64_t kWaitNs = 50'000'000ULL;
constexpr std::uint64_t kDropReportEveryNs = 60'000'000'000ULL;

// Converts ticks to the nanoseconds that hooks_.mono_ns() also uses, so the mono field has one
// unit in records and in the drainer's own lines.
std::uint64_t ticks_ns(std::uint64_t ticks) noexcept {
  return static_cast<std::uint64_t>(qor_ffi::clock::ticks_to_ns(ticks));
}

// The levels that end() may echo and flushes without waiting for the timer.
bool loud(Level l) noexcept { return l == Level::Error || l == Level::Warn; }

// Unknown gives a default Value, the same one "session.start" uses for a missing previous name, so
// it stays distinct from a plain false.
Value clean_value(Clean c) {
  switch (c) {
    case Clean::Yes: return Value(true);
    case Clean::No: return Value(false);
    case Clean::Unknown: break;
  }
  return Value();
}

}  // namespace

void set_levels_in(std::atomic<std::uint64_t>& word_cell, LevelState& levels, std::uint64_t word,
                   std::optional<std::chrono::nanoseconds> expiry, std::uint64_t mono_now) {
  // Word, deadline and generation change under one lock, so level_state_in() cannot pair a new
  // word with an old deadline.
  std::lock_guard lock(levels.mu);
  word_cell.store(word, std::memory_order_relaxed);
  if (expiry) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(expiry->count(), 0));
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - mono_now;
    // The sum saturates instead of wrapping to a time already past. The floor of 1 is there
    // because 0 means "no deadline": with mono_now 0 and an expiry of -5 ns, ns becomes 0 and the
    // deadline 1, which expires at the next check.
    levels.deadline = std::max<std::uint64_t>(ns > room ? std::numeric_limits<std::uint64_t>::max() : mono_now + ns, 1);
  } else {
    levels.deadline = 0;
  }
  ++levels.generation;
}

LevelStateView level_state_in(std::atomic<std::uint64_t>& word_cell, LevelState& levels, std::uint64_t mono_now) {
  std::lock_guard lock(levels.mu);
  LevelStateView v;
  // A deadline that has passed but is not yet handled by expire_levels() reads as 0 rather than
  // underflowing. Part milliseconds are cut: deadline 5,000,000 at time 3,500,000 gives 1. With no
  // deadline, remaining_ms is left as it was constructed.
  if (levels.deadline != 0) v.remaining_ms = (levels.deadline > mono_now ? levels.deadline - mono_now : 0) / 1'000'000;
  v.generation = levels.generation;
  v.word = word_cell.load(std::memory_order_relaxed);
  v.launch = levels.launch;
  return v;
}

// While folder_ holds a value and no writer exists, end() keeps lines in memory; without a folder
// there is nothing to hold them for.
Drainer::Drainer(State& st, Config cfg, std::optional<Folder> folder, Hooks hooks)
    : st_(st), cfg_(std::move(cfg)), hooks_(std::move(hooks)), folder_(std::move(folder)) {
  line_.reserve(4096);
  rt_copy_.reserve(rt::kRingCapacity);
}

void Drainer::run() {
  while (!stop_) {
    if (auto m = st_.queue.recv_for(std::chrono::nanoseconds(kWaitNs))) handle(std::move(*m));
    // The limit makes sure a pass comes round even when producers keep the queue full.
    handle_queued(kQueueCapacity);
    pass();
  }
  finish();
}

void Drainer::handle_queued(std::size_t limit) {
  for (std::size_t i = 0; i < limit && !stop_; ++i) {
    auto m = st_.queue.try_recv();
    if (!m) break;
    handle(std::move(*m));
  }
}

void Drainer::handle(Msg m) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, MsgRecord>) {
          write_record(msg.record);
        } else if constexpr (std::is_same_v<T, MsgRegister>) {
          readers_.push_back(std::move(msg.reader));
        } else if constexpr (std::is_same_v<T, MsgOpen>) {
          msg.reply->set(open());
        } else if constexpr (std::is_same_v<T, MsgFlush>) {
          handle_flush(std::move(msg.reply));
        } else {
          // The reply is kept, not answered, so whoever calls take_stop() after run() can answer
          // once "session.end" has been written. Setting stop_ also ends handle_queued(), leaving
          // later messages in the queue.
          stop_ = std::move(msg.reply);
        }
      },
      m);
}

void Drainer::handle_flush(detail::ReplyPtr<bool> reply) {
  // Messages queued behind the flush are taken too, so a ring registered there is pulled before
  // the reply. A second Flush among them is handled inside this call and answered first.
  handle_queued(kQueueCapacity);
  pull_rings();
  flush_now();
  reply->set(true);
}

void Drainer::pass() {
  pull_rings();
  // The exchange reads and zeroes in one step; a drop counted by a producer meanwhile is kept for
  // the next pass.
  if (const std::uint64_t q = st_.queue_drops.exchange(0, std::memory_order_relaxed)) add_drop("queue", q);
  // The writer's count is cumulative, so only its growth is added: with 3 seen and 5 now, 2 are
  // new.
  if (writer_ && writer_->dropped() > writer_drops_seen_) {
    const std::uint64_t grew = writer_->dropped() - writer_drops_seen_;
    writer_drops_seen_ = writer_->dropped();
    st_.total_drops.fetch_add(grew, std::memory_order_relaxed);
    add_drop("file", grew);
  }
  // Comes after the ring, queue and file counts are gathered, so one report covers them all.
  report_drops(false);
  expire_levels();
  const std::uint64_t now = hooks_.mono_ns();
  if (writer_ && (!last_disk_check_ || now - *last_disk_check_ >= cfg_.disk_check_interval_ns)) check_disk();
  if (!last_flush_ || now - *last_flush_ >= cfg_.flush_interval_ns) flush_now();
  // Last, because the steps before it can write lines and the writer's current path is compared
  // only here.
  publish_path();
}

void Drainer::finish() {
  report_drops(true);
  if (writer_) {
    // With seq_ at 41, this line gets number 42 and reports 42 records.
    const std::uint64_t seq = seq_ + 1;  // the records field names this very line
    // Written even while the disk is low: without it the next session would
    // take this one for a crash.
    past_disk_stop_ = true;
    write_own(Level::Info, "session.end", {{"records", seq}});
    past_disk_stop_ = false;
  }
  flush_now();
}

void Drainer::write_record(const Record& r) {
  // The number is spent even if end() then loses the line, so a lost line leaves a gap in the
  // file's seq values.
  const std::uint64_t seq = next_seq();
  line_.clear();
  std::optional<std::string_view> thread, corr;
  if (r.thread) thread = *r.thread;
  if (r.corr) corr = *r.corr;
  json::push_head(line_, r.wall, ticks_ns(r.mono), level_name(r.level), area_name(r.area), thread, seq, cfg_.pid,
                  cfg_.component, corr, r.message.view());
  json::push_fields(line_, r.fields);
  end(r.level, seq);
}

// Builds in line_, so it must not be called between another line's push_head() and its end(). The
// stamp replaces both clocks, which lets "session.start" carry the install time.
void Drainer::write_own(Level level, std::string_view msg, const Fields& fields,
                        std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp) {
  const std::uint64_t seq = next_seq();
  const auto [wall, mono] = stamp ? *stamp : std::pair(hooks_.wall_ns(), hooks_.mono_ns());
  line_.clear();
  json::push_head(line_, wall, mono, level_name(level), area_name(Area::Control), std::string_view("qor-log"), seq,
                  cfg_.pid, cfg_.component, std::nullopt, msg);
  json::push_fields(line_, fields);
  end(level, seq);
}

// Closes the object that push_head() opened, then picks the line's destination. With neither a
// writer nor a folder, error and warn lines are echoed even if cfg_.echo is off, and quieter ones
// go nowhere.
void Drainer::end(Level level, std::uint64_t seq) {
  line_ += "}\n";
  if (loud(level) && (cfg_.echo || (!writer_ && !folder_))) {
    echo_.clear();
    echo_ += "qor-";
    echo_ += cfg_.component;
    echo_ += ": ";
    echo_ += line_;
    hooks_.err(echo_);
  }
  if (writer_) {
    if (disk_stopped_ && !past_disk_stop_) {
      ++lost_while_stopped_;
      st_.total_drops.fetch_add(1, std::memory_order_relaxed);
    } else if (writer_->push_line(line_)) {
      // Moves only for a line the writer took, since flush_now() passes this number on to the
      // crash diagnostics.
      last_accepted_seq_ = seq;
    }
    if (loud(level)) flush_now();  // error and warn lines reach the file at once
  } else if (folder_) {
    // A line is held whole or not at all. With 1,048,500 bytes held, a 100-byte line is lost while
    // a later one of 76 bytes still fits.
    if (pending_.size() + line_.size() <= kPendingLimit) {
      pending_ += line_;
      // Offsets are taken after the append: lines of 120 and 80 bytes store 120 and 200, which
      // open() cuts as 0 to 120 and 120 to 200.
      pending_ends_.emplace_back(seq, pending_.size());
    } else {
      ++pending_lost_;
      st_.total_drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Gives an error if a file is already open, an empty Installed if there is no folder, and
// otherwise opens the writer and starts the session's file.
std::expected<Installed, Error> Drainer::open() {
  if (writer_) return std::unexpected(Error{"the session's file is already open"});
  if (!folder_) return Installed{};
  Folder folder = std::move(*folder_);
  folder_.reset();  // after a failure later lines are echoed, not held
  auto opened = writer::Writer::open(std::move(folder), cfg_.component, cfg_.file_size_cap, cfg_.caps,
                                     cfg_.install_wall, hooks_);
  if (!opened) {
    pending_ = std::string();
    pending_ends_.clear();
    return std::unexpected(opened.error());
  }
  writer_.emplace(std::move(opened->first));
  const writer::Previous prev = std::move(opened->second);
  publish_path();

  write_own(Level::Info, "session.start",
            {{"previous", prev.name ? Value(*prev.name) : Value()},
             {"previousClean", clean_value(prev.clean)},
             {"previousRunning", prev.running},
             {"levels", describe(st_.word.load(std::memory_order_relaxed))}},
            std::pair(cfg_.install_wall, cfg_.install_mono));
  std::string reason;
  for (const auto& n : cfg_.notes) {
    if (!reason.empty()) reason += "; ";
    reason += n;
  }
  write_own(cfg_.notes.empty() ? Level::Info : Level::Warn, "log.salt",
            {{"source", st_.salt_source}, {"reason", cfg_.notes.empty() ? Value() : Value(reason)}});

  // Held lines go straight to the writer, not through end(), which has already echoed the loud
  // ones. They keep their early numbers: after three held lines the file reads 4, 5, then 1, 2, 3.
  std::size_t from = 0;
  for (const auto& [seq, to] : pending_ends_) {
    if (writer_->push_line(std::string_view(pending_).substr(from, to - from))) last_accepted_seq_ = seq;
    from = to;
  }
  pending_ = std::string();
  pending_ends_ = {};
  if (pending_lost_ != 0) {
    write_own(Level::Warn, "log.dropped", {{"thread", Value::fixed("preOpen")}, {"count", pending_lost_}});
    pending_lost_ = 0;
  }
  // Done at once, so a nearly full disk is noticed before the first timed check.
  check_disk();
  flush_now();
  return Installed{writer_->current_path(), prev.name, prev.clean, prev.running};
}

// Counts under one name are merged, so two rings with the same thread name share one entry.
void Drainer::add_drop(std::string_view name, std::uint64_t count) {
  for (auto& [n, c] : drops_) {
    if (n == name) {
      c += count;
      return;
    }
  }
  drops_.emplace_back(std::string(name), count);
}

void Drainer::report_drops(bool forced) {
  if (drops_.empty()) return;
  const std::uint64_t now = hooks_.mono_ns();
  // The first report goes out at once, later ones at least 60 seconds apart while counts keep
  // adding up. After a report at second 10, drops at 30 and 50 leave together from second 70 on.
  if (!forced && last_drop_report_ && now - *last_drop_report_ < kDropReportEveryNs) return;
  last_drop_report_ = now;
  auto table = std::exchange(drops_, {});
  for (const auto& [name, count] : table) write_own(Level::Warn, "log.dropped", {{"thread", name}, {"count", count}});
  // Marks losses of the report's own lines as seen; otherwise a refused report would itself cause
  // the next one.
  if (writer_) writer_drops_seen_ = writer_->dropped();
}

void Drainer::check_disk() {
  if (!writer_) return;
  // Set before the reading, so a failed one is tried again only after the full interval.
  last_disk_check_ = hooks_.mono_ns();
  if (!cfg_.free_space) return;
  const auto free = cfg_.free_space(writer_->dirfd());
  if (!free) return;
  // Two thresholds keep the state from flapping. With the defaults of 2 GiB and 3 GiB, 2.5 GiB
  // free changes nothing either way.
  if (!disk_stopped_ && *free < cfg_.stop_below) {
    // Written before the flag is set, as end() would otherwise discard this very line. Resuming
    // clears the flag first for the same reason.
    write_own(Level::Warn, "log.stopped", {{"reason", Value::fixed("diskLow")}, {"freeBytes", *free}});
    disk_stopped_ = true;
    st_.disk_stopped.store(true, std::memory_order_relaxed);
  } else if (disk_stopped_ && *free > cfg_.resume_above) {
    disk_stopped_ = false;
    st_.disk_stopped.store(false, std::memory_order_relaxed);
    write_own(Level::Info, "log.resumed", {{"freeBytes", *free}, {"linesLost", lost_while_stopped_}});
    lost_while_stopped_ = 0;
  }
}

void Drainer::flush_now() {
  // Set whether or not the flush succeeds, so a failing one is retried at the timer's pace.
  last_flush_ = hooks_.mono_ns();
  if (writer_ && writer_->flush()) detail::set_crash_diag_seq(last_accepted_seq_);
}

void Drainer::expire_levels() {
  std::optional<std::uint64_t> launch;
  {
    std::lock_guard lock(st_.levels.mu);
    // Checked and restored under one lock, so levels newly set by set_levels_in() cannot be
    // overwritten on the strength of an old deadline. Clearing the deadline makes the expiry
    // happen once.
    if (st_.levels.deadline != 0 && hooks_.mono_ns() >= st_.levels.deadline) {
      st_.levels.deadline = 0;
      st_.word.store(st_.levels.launch, std::memory_order_relaxed);
      launch = st_.levels.launch;
    }
  }
  // Written after the lock is released, so file work does not hold up threads that set or read
  // levels.
  if (launch) write_own(Level::Info, "log.levels", {{"levels", describe(*launch)}, {"reason", Value::fixed("expired")}});
}

void Drainer::publish_path() {
  if (!writer_) return;
  std::string path = writer_->current_path();
  // Spares the lock and the copy in passes where the file has not changed.
  if (published_ == path) return;
  {
    std::lock_guard lock(st_.path_mu);
    st_.path = path;
  }
  detail::set_crash_diag_name(writer_->current_name());
  published_ = std::move(path);
}

void Drainer::pull_rings() {
  if (readers_.empty()) return;
  bool any_gone = false;
  // Indexed like readers_, so readers are removed only after the loop, once their last records and
  // losses are taken.
  std::vector<bool> gone(readers_.size(), false);
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    rt::RtReader& reader = readers_[i];
    gone[i] = reader.pull(rt_copy_);  // the slots are free again before lines are built
    any_gone = any_gone || gone[i];
    for (const rt::RtRecord& rec : rt_copy_) {
      // Skipped before next_seq(), so an unknown event leaves no gap in the numbers.
      if (rec.event >= vocab::kEvents.size()) continue;
      const vocab::EventDef& def = vocab::kEvents[rec.event];
      const Level level = rec.level < 6 ? static_cast<Level>(rec.level) : def.level;
      const Area area = rec.area < kAreaCount ? static_cast<Area>(rec.area) : def.area;
      const std::uint64_t seq = next_seq();
      const std::uint64_t mono = ticks_ns(rec.ticks);
      const std::uint64_t now_mono = hooks_.mono_ns();
      const std::uint64_t now_wall = hooks_.wall_ns();
      // Ring records carry only ticks, so wall time is worked back from the record's age: at mono
      // 1,000 and wall 5,000, a record from mono 400 is 600 old and gets 4,400. Both subtractions
      // stop at 0.
      const std::uint64_t age = now_mono > mono ? now_mono - mono : 0;
      const std::uint64_t wall = now_wall > age ? now_wall - age : 0;
      line_.clear();
      json::push_head(line_, wall, mono, level_name(level), area_name(area), std::string_view(reader.thread_name()),
                      seq, cfg_.pid, cfg_.component, std::nullopt, def.message);
      line_.push_back('{');
      // Each field can end in a comma because "rtSeq" always follows, giving for example
      // {"a":1,"rtSeq":7}.
      for (std::uint8_t f = 0; f < def.field_count; ++f) {
        json::push_str(line_, def.fields[f]);
        line_.push_back(':');
        json::push_u64(line_, rec.values[f]);
        line_.push_back(',');
      }
      line_ += "\"rtSeq\":";
      json::push_u64(line_, rec.rt_seq);
      if (rec.corr_hash != 0) {
        line_ += ",\"corrHash\":";
        // Text, because many JSON readers hold numbers as doubles and would round a 64-bit hash.
        // 255 becomes "00000000000000ff"; a hash of 0 leaves the key out.
        json::push_str(line_, fmt::format("{:016x}", rec.corr_hash));
      }
      line_.push_back('}');
      end(level, seq);
    }
    if (const std::uint64_t lost = reader.take_lost()) {
      st_.total_drops.fetch_add(lost, std::memory_order_relaxed);
      add_drop(reader.thread_name(), lost);
    }
  }
  if (any_gone) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      if (!gone[i]) readers_[keep++] = std::move(readers_[i]);
    }
    readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(keep), readers_.end());
  }
}

}  // namespace qor_log::drainer
