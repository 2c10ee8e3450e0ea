// The supervisor loop: inbound items, the tick, and the stop.

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

#include "qor_ffi/console.hpp"
#include "qor_ffi/shm.hpp"
#include "qor_log/corr.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/quoted.hpp"
#include "supervisor/supervisor.hpp"

namespace qor_bridge::supervisor {

Supervisor::Supervisor(Config config, std::shared_ptr<EventChannel> events, std::shared_ptr<Shared> shared)
    : cfg_(std::move(config)), events_(std::move(events)), shared_(std::move(shared)), ctr_(*shared_->counters) {
  // A xorshift generator whose state is zero yields zero forever, so the low bit of the seed is
  // forced on.
  rng_ = qor_ffi::shm::instance_id() | 1;
  // Taking the current generation here means the first log_levels_step sends nothing unless the
  // levels changed after construction.
  log_generation_ = qor_log::drainer::level_state().generation;
}

// Burst, restart, hello and polling deadlines are compared with this configured clock, while
// stop_at_ and torn_at use steady_clock directly. A deadline must be set and checked on the same
// clock.
Time Supervisor::now() const {
  const auto e = cfg_.clock->now();
  return std::chrono::seconds(e.secs) + std::chrono::nanoseconds(e.nanos);
}

// One xorshift step advances the stored state, and the low bit is set only in the returned copy. A
// token is therefore odd and never 0.
std::uint64_t Supervisor::next_token() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return rng_ | 1;
}

void Supervisor::run(InboundRx rx) {
  spawn();
  for (;;) {
    Duration wait = cfg_.tick;
    // An open burst shortens the wait so that it closes on time. With a 10 ms tick and 3 ms left
    // the loop waits 3 ms, and a deadline already passed gives zero, not a negative wait.
    if (burst_) wait = std::clamp<Duration>(burst_->deadline - now(), Duration::zero(), cfg_.tick);
    auto item = rx.recv_for(wait);
    // The tick follows each handled item as well as each timeout, so steady traffic cannot starve
    // the deadlines. An item that ends the loop skips it.
    if (item && !handle(std::move(*item))) break;
    if (!tick()) break;
  }
  stop_now();
}

bool Supervisor::handle(Inbound item) {
  return std::visit(
      [&](auto& it) -> bool {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, in::Request>) {
          return on_request(it);
        } else if constexpr (std::is_same_v<T, in::Frame>) {
          return on_frame(it);
        } else if constexpr (std::is_same_v<T, in::End>) {
          on_reader_end(it);
          return true;
        } else {
          return on_exit(it);
        }
      },
      item);
}

void Supervisor::log_levels_step() {
  const auto st = qor_log::drainer::level_state();
  if (st.generation == log_generation_) return;
  // The generation is recorded before usable() is asked, so a change that comes while no verified
  // child is up counts as seen and is not sent from here later.
  log_generation_ = st.generation;
  if (!usable()) return;
  // Zero milliseconds left means the timed levels have run out, so the launch levels go out with
  // no expiry.
  if (st.remaining_ms && *st.remaining_ms == 0) send_log_set(st.launch, std::nullopt);
  else send_log_set(st.word, st.remaining_ms);
}

bool Supervisor::on_request(in::Request& r) {
  if (r.counted) shared_->queued.fetch_sub(1);
  log_levels_step();
  // The id is set only after the log levels went out, so a log.set is not stamped with this
  // command's id. It is cleared after the command so that requests made by later ticks do not
  // inherit it.
  corr_ = r.corr;
  if (std::holds_alternative<cmd::Stop>(r.command)) {
    corr_.reset();
    stopping_ = true;
    // Without a live, verified child there is nobody to ask for a shutdown. False ends the loop at
    // once, and run() then calls stop_now().
    if (!child_ || child_->doomed || !child_->verified) return false;
    request(codec::kind::kShutdown, "{}", Pending{.kind = Pending::Kind::Shutdown});
    stop_at_ = std::chrono::steady_clock::now() + cfg_.stop_wait;
    return true;
  }
  handle_command(r.command);
  corr_.reset();
  return true;
}

namespace {
bool corr_event_kind(std::uint16_t k) {
  using namespace codec::kind;
  switch (k) {
    case kChainLoaded:
    case kChainUnloaded:
    case kChainPrepared:
    case kChainParked:
    case kChainUnparked:
    case kStateApplied:
    case kEditorClosed:
    case kWorkgroupAttached:
    case kChainPreparedFresh: return true;
    default: return false;
  }
}
}  // namespace

bool Supervisor::on_frame(in::Frame& f) {
  // The ticket is released before any early return, so frames of an old or doomed child give
  // theirs back too.
  f.ticket.release();
  // Frames queued by an earlier child can still arrive after a respawn. The incarnation tells them
  // apart, and they are dropped without ending the loop.
  if (!child_ || f.incarnation != child_->incarnation || child_->doomed) return true;
  const auto& fr = f.frame;
  if (auto ok = codec::check_to_core(fr); !ok) {
    protocol_fault(codec::refusal_text(fr, ok.error()));
    return true;
  }
  const bool reply = (fr.flags & codec::kFlagReply) != 0;
  // The scope is declared outside the check so that it lives through on_reply or on_event, and
  // what they log falls within it.
  std::optional<qor_log::CorrScope> scope;
  if (child_->verified) {
    const auto corr = codec::corr_of_meta(fr.meta);
    if (const auto* v = std::get_if<codec::CorrValid>(&corr)) {
      if (reply || corr_event_kind(fr.kind)) {
        ctr_.corr_scopes.fetch_add(1, std::memory_order_relaxed);
        scope.emplace(qor_log::CorrScope::enter(v->id));
      } else {
        ctr_.corr_misplaced.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (std::holds_alternative<codec::CorrInvalid>(corr)) {
      ctr_.corr_misplaced.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (reply) on_reply(fr);
  else on_event(fr);
  return true;
}

void Supervisor::on_reader_end(const in::End& e) {
  if (!child_ || child_->incarnation != e.incarnation) return;
  child_->reader_ended = true;
  reader_end_kind(e);
  // An exit that on_exit held back is handled now. reader_ended is already true, so it cannot be
  // held a second time, and child_ is checked again because handling the end may have changed it.
  if (child_ && child_->early_exit) (void)on_exit(in::Exit{e.incarnation, *child_->early_exit});
}

void Supervisor::reader_end_kind(const in::End& e) {
  switch (e.end.kind) {
    case ReaderEnd::Kind::Descriptors: protocol_fault("descriptors from the child (it never sends any)"); break;
    case ReaderEnd::Kind::Decoder:
      protocol_fault(fmt::format("the reader's decoder refused the stream: {}", e.end.error->text()));
      break;
    case ReaderEnd::Kind::Eof:
      // After the shutdown request the exit status tells a clean stop from a crash.
      if (child_->verified && !stop_at_) death_as(DeathReason::of(DeathReason::Crash), false, false);
      break;
    case ReaderEnd::Kind::EofMidFrame:
    case ReaderEnd::Kind::Io: {
      const std::string what =
          e.end.kind == ReaderEnd::Kind::EofMidFrame ? std::string("EOF mid-frame") : "a recv error: " + e.end.io;
      qor_ffi::console::err("qor-bridge: the child's stream ended ({}): an ordinary death, attributed", what);
      ctr_.stream_faults.fetch_add(1, std::memory_order_relaxed);
      death_as(DeathReason::of(DeathReason::Crash), false, false);
      break;
    }
  }
}

namespace {}  // namespace

bool Supervisor::on_exit(const in::Exit& e) {
  if (!child_ || child_->incarnation != e.incarnation) return true;
  // Exit code 2 counts as a usage error only before the hello is verified. The same code from a
  // verified child is handled as a crash.
  const bool usage = e.exit.kind == qor_ffi::os::ChildExit::Kind::Exited && e.exit.code == 2 && !child_->verified;
  // The exit can overtake frames still queued from the reader. It is kept until the stream's end,
  // when `verified` is final and `usage` is worked out again.
  if (usage && !child_->reader_ended && !child_->doomed) {
    child_->early_exit = e.exit;
    return true;
  }
  if (usage) {
    if (!child_->doomed) {
      ctr_.usage_errors.fetch_add(1, std::memory_order_relaxed);
      std::string list = "[";
      const auto& args = child_->own_args;
      for (std::size_t i = 0; i < args.size(); ++i) list += std::string(i ? ", " : "") + qor_log::quoted(args[i]);
      list += "]";
      qor_ffi::console::err(
          "qor-bridge: ENGINE-SIDE ERROR: the plugin-host child (pid {}, incarnation {}) exited {} (a usage error) "
          "before its hello: the core started it with an argv it refuses ({} {}). No plugin is blamed and it is not "
          "respawned: every chain stays silent until a project is opened again.",
          child_->pid, child_->incarnation, 2, qor_log::quoted(cfg_.program.string()), list);
      death_as(DeathReason::of(DeathReason::Usage), true, true);
    }
  } else if (stop_at_ && e.exit.kind == qor_ffi::os::ChildExit::Kind::Exited && e.exit.code == 0) {
    death_as(DeathReason::of(DeathReason::Stop), true, false);
  } else {
    death_as(DeathReason::of(DeathReason::Crash), false, false);
  }
  // The pid is read after death_as, so that call has to leave child_ in place on this path. The
  // child is dropped only once its exit has been emitted.
  const std::uint32_t pid = child_->pid;
  emit(ev::ChildExited{exit_text(e.exit), pid});
  child_.reset();
  return !stopping_;
}

bool Supervisor::tick() {
  const Time t = now();
  if (stop_at_ && std::chrono::steady_clock::now() >= *stop_at_) return false;
  log_levels_step();
  if (burst_ && t >= burst_->deadline) finish_burst();
  due_reloads();
  // A respawn needs its time to have come and the old child to be gone or doomed. A doomed child
  // that has not exited yet is dropped here, and its late items fail the incarnation check.
  if (restart_at_ && t >= *restart_at_ && (!child_ || child_->doomed)) {
    restart_at_.reset();
    ctr_.respawns.fetch_add(1, std::memory_order_relaxed);
    child_.reset();
    spawn();
  }
  if (!child_) return true;
  // A failed write that no stream end or exit explained once everything
  // queued was handled, and a tick has passed, dooms the child.
  if (child_->torn && !child_->doomed && shared_->inbound->size() == 0 &&
      std::chrono::steady_clock::now() - child_->torn_at >= cfg_.tick)
    protocol_fault(*child_->torn);
  // protocol_fault above may have doomed the child, so its state is checked again before any
  // periodic work.
  if (!child_ || child_->doomed) return true;
  if (!child_->verified) {
    if (!child_->doomed && t >= child_->hello_deadline) {
      const auto since =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - child_->hello_sent);
      protocol_fault(fmt::format("no verified hello reply {} ms after the hello (the deadline is {} ms)", since.count(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.hello_deadline).count()));
    }
    return true;
  }
  if (child_->doomed) return true;
  mach_tick();
  stable_tick();
  slow_op_tick();
  wedge_tick();
  if (!child_ || child_->doomed) return true;
  depth_tick();
  bool editor_open = false;
  for (const auto& [k, c] : chains_)
    for (const auto& s : c.slots) editor_open = editor_open || s.editor_open;
  // Generations are polled while any editor is open and for a while after a close, at most once
  // per generations_every.
  if ((editor_open || t < generations_until_) && t >= next_generations_) {
    next_generations_ = t + cfg_.generations_every;
    request(codec::kind::kStateGenerations, "{}", Pending{.kind = Pending::Kind::Generations});
  }
  counters_tick();
  return true;
}

void Supervisor::depth_tick() {
  const Time t = now();
  if (t < next_depth_) return;
  next_depth_ = t + cfg_.depth_every;
  for (auto& [key, ch] : chains_) {
    if (!ch.ready || ch.down || ch.spec.role == codec::Role::Render || !ch.region || !ch.depth) continue;
    depth::Buckets buckets{};
    // The buckets are loaded one by one with acquire order, so they are not one atomic snapshot of
    // the region. Only when observe() returns true does the chain go to depth 2 and get an event.
    for (std::size_t i = 0; i < buckets.size(); ++i)
      buckets[i] = ch.region->load_bucket(i).load(std::memory_order_acquire);
    if (!ch.depth->observe(t, buckets)) continue;
    ch.spec.depth = 2;
    if (auto link = link_of(key)) emit(ev::DepthChange{std::move(link), key});
  }
}

void Supervisor::stop_now() {
  if (child_ && !child_->doomed && child_->proc) child_->proc->kill();
  child_.reset();
}

}  // namespace qor_bridge::supervisor
