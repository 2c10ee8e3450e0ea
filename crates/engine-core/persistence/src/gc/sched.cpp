// The collection schedule and its clock.
#include "qor_engine_core/persistence/gc.hpp"

namespace qor_engine_core::gc {

namespace {

template <class TimePoint>
TimePoint shifted(TimePoint t, std::int64_t ms) {
  // Whole seconds and the nanoseconds left, so that a negative offset shifts back.
  const std::int64_t secs = ms / 1000;
  // Division truncates toward zero, so both parts carry the sign of ms: -1500 gives -1 s and -500
  // ms, which add up to -1.5 s.
  const std::int64_t rest = ms % 1000;
  return t + std::chrono::duration_cast<typename TimePoint::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(rest * 1000000));
}

}  // namespace

Wall GcClock::wall() const { return shifted(std::chrono::system_clock::now(), offset_ms()); }

Mono GcClock::now() const { return shifted(std::chrono::steady_clock::now(), offset_ms()); }

std::optional<Kind> Sched::due(Mono now, bool idle) const {
  if (!opened_at) return std::nullopt;
  // The first collection waits only for kFirstDelay after opening and does not look at idle; until
  // started() records it, no idle one is offered.
  if (!first_done) return now >= *opened_at + kFirstDelay ? std::optional(Kind::First) : std::nullopt;
  if (!idle) return std::nullopt;
  // The gap runs from the start of the last collection, whatever its kind, not from its end.
  const bool too_soon = last_start && now < *last_start + kIdleGap;
  if (too_soon) return std::nullopt;
  if (last_touch && now < *last_touch + kQuiet) return std::nullopt;
  return Kind::Idle;
}

void Sched::opened() {
  opened_at = clock.now();
  first_done = false;
  last_start.reset();
  last_touch.reset();
  reported.clear();
  large_reported = false;
}

void Sched::started(std::uint64_t seq, Kind kind, std::shared_ptr<std::atomic<bool>> cancel, Mono at) {
  if (kind == Kind::First) first_done = true;
  last_start = at;
  running = Running{std::move(cancel), seq, kind};
}

// Only raises the shared flag; running stays set until settle() gets the matching seq.
void Sched::cancel_running() const {
  if (running && running->cancel) running->cancel->store(true, std::memory_order_release);
}

bool Sched::settle(std::uint64_t seq) {
  // A result for a run that is no longer the current one is turned away, so it cannot clear its
  // successor.
  if (!running || running->seq != seq) return false;
  running.reset();
  return true;
}

std::vector<std::string> Sched::take_unreadable(const std::vector<std::string>& files) {
  std::vector<std::string> fresh;
  for (const auto& f : files)
    if (reported.insert(f).second) fresh.push_back(f);
  return fresh;
}

bool Sched::take_large(std::uint64_t bytes) {
  if (bytes < kLargeTrash || large_reported) return false;
  large_reported = true;
  return true;
}

void Sched::trash_emptied() {
  reported.clear();
  large_reported = false;
}

bool Sched::render_may_begin() {
  if (running) {
    // The render is not counted yet: the caller gets false, and a later try succeeds once settle()
    // has cleared the run.
    cancel_running();
    return false;
  }
  ++renders;
  touch();
  return true;
}

void Sched::render_ended() {
  if (renders > 0) --renders;
  touch();
}

}  // namespace qor_engine_core::gc
