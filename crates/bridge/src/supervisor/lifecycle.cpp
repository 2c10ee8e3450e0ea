// Spawn, hello, deaths, blame, quarantine, restarts, protocol faults and
// the tick's watches of a live child.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "qor_bridge/params.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_log/drainer.hpp"
#include "qor_log/quoted.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"

namespace qor_bridge::supervisor {

namespace {
// The major version sits in the upper 16 bits: 0x00020005 gives 2. on_hello compares just this
// part, so children with another minor version are accepted.
constexpr std::uint32_t kMajor = codec::kProtocolVersion >> 16;
constexpr char kServicePrefix[] = "org.qor.bridge";

// A negative span gives 0; cast straight to unsigned it would become a huge figure.
std::uint64_t sat_ns(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Stops at UINT64_MAX, so a very large byte count from the child cannot wrap a total round to a
// small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// These words end up in the Quarantined event as the cause and in the log's status text.
// Operations without a case come out as "none".
std::string_view op_word(layout::Operation op) {
  switch (op) {
    case layout::Operation::Load: return "load";
    case layout::Operation::Prepare: return "prepare";
    case layout::Operation::SetState: return "setState";
    case layout::Operation::GetState: return "getState";
    case layout::Operation::Editor: return "editor";
    case layout::Operation::Unload: return "unload";
    default: return "none";
  }
}

// Only the engine's end gets a send timeout: a child that stops reading must not hold up the
// supervisor for ever. If a step fails, the Fd owners close both ends.
std::expected<std::pair<qor_ffi::Fd, qor_ffi::Fd>, std::string> socket_pair(Duration write_timeout) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(qor_ffi::os::Error::last().text());
  qor_ffi::Fd engine(sv[0]), child(sv[1]);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(write_timeout).count();
  // Splits the timeout into whole seconds and the rest: 1.5 s is 1500000 microseconds, giving 1
  // and 500000. A timeout under one microsecond comes out as zero, which the socket option takes
  // as no limit.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(engine.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(qor_ffi::os::Error::last().text());
  return std::pair{std::move(engine), std::move(child)};
}
}  // namespace

// ---- spawn ----

void Supervisor::spawn() {
  if (stopping_) return;
  ctr_.host_state.store(static_cast<std::uint32_t>(HostState::Starting));
  auto pair = socket_pair(cfg_.write_timeout);
  if (!pair) return spawn_failed(pair.error());
  auto& [engine_end, child_end] = *pair;

  qor_ffi::bridge::MachReceive port;
  qor_ffi::bridge::MachSend port_send;
  // The port is optional. If either step fails both stay empty, and on_hello falls back to a port
  // registered by name.
  if (!cfg_.no_mach) {
    if (auto p = qor_ffi::bridge::MachReceive::create()) {
      if (auto s = p->make_send()) {
        port = std::move(*p);
        port_send = std::move(*s);
      }
    }
  }

  const Instant started = std::chrono::steady_clock::now();
  qor_ffi::os::SpawnRequest req;
  req.program = cfg_.program.string();
  auto own = own_args(cfg_);
  req.args = child_args(own);
  req.env = child_env(cfg_);
  req.fd3 = child_end.get();
  if (port_send) req.port = port_send.fd();
  // Plugin code may print: never among the engine's own output lines.
  req.stdout_to_stderr = true;
  auto pid = qor_ffi::os::spawn_impl(req, true, std::nullopt);
  // The engine must let go of the child's end: while a copy stays open here, the reader would not
  // see the stream end when the child exits.
  child_end.reset();
  port_send = {};
  if (!pid) return spawn_failed(pid.error().text());
  auto proc = std::make_shared<qor_ffi::os::Child>(*pid);

  // Reader and reaper tag what they post with this number, so messages from an earlier child can
  // be told from those of the present one.
  const std::uint64_t inc = ++incarnations_;
  auto page = region::ChildPage::create();
  if (!page) return spawn_failed(page.error().text());
  // The reader owns a duplicate and can close it on its own. Both descriptors refer to one socket,
  // so the shutdown in death_as ends the reader's wait as well.
  qor_ffi::Fd reader_sock(::fcntl(engine_end.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_sock) return spawn_failed(qor_ffi::os::Error::last().text());
  try {
    // The threads are detached and hold their own references to the inbound channel, the gate and
    // the process object, so they do not depend on this function's locals.
    qor_ffi::os::start_thread("qor-bridge-read", [s = std::move(reader_sock), ch = shared_->inbound, g = shared_->gate,
                                                  inc]() mutable {
      reader(std::move(s), std::move(ch), std::move(g), inc);
    }).detach();
    qor_ffi::os::start_thread("qor-bridge-reap", [p = proc, ch = shared_->inbound, inc]() mutable {
      reaper(std::move(p), std::move(ch), inc);
    }).detach();
  } catch (const std::system_error& e) {
    // A reader already started sees the stream end once the child is gone.
    proc->kill();
    return spawn_failed(qor_ffi::os::Error::os(e.code().value()).text());
  }
  ctr_.pid.store(static_cast<std::uint32_t>(*pid));

  child_.reset();
  child_.emplace();
  auto& c = *child_;
  c.incarnation = inc;
  c.pid = static_cast<std::uint32_t>(*pid);
  c.proc = std::move(proc);
  c.sock = std::move(engine_end);
  c.page = std::make_shared<region::ChildPage>(std::move(*page));
  c.spawn_port = std::move(port);
  c.own_args = std::move(own);
  c.spawn_started = started;
  c.up_since = now();
  c.hello_deadline = now() + cfg_.hello_deadline;
  c.hello_sent = std::chrono::steady_clock::now();

  qor_ffi::Fd page_fd(::fcntl(c.page->fd(), F_DUPFD_CLOEXEC, 0));
  request(codec::kind::kHello, codec::write_meta(codec::Hello{cfg_.role, 1}), Pending{.kind = Pending::Kind::Hello},
          std::move(page_fd));
  // The child is checked again after the request. Both times are then taken anew, so that the time
  // spent writing the hello counts neither against the child's deadline nor in its measured round
  // trip.
  if (child_) {
    child_->hello_deadline = now() + cfg_.hello_deadline;
    child_->hello_sent = std::chrono::steady_clock::now();
  }
}

// A failed spawn draws on the same budget as a death, so a program that cannot be started is not
// retried without end.
void Supervisor::spawn_failed(const std::string& text) {
  qor_ffi::console::err("qor-bridge: spawn failed: {}", text);
  bool exhausted = false;
  restart_budget(false, exhausted);
  if (exhausted) emit(ev::Exhausted{});
}

// Plans the next start or gives up. The first three failures wait restart_delays[0], [1] and [2];
// a fourth without a renewal in between ends in GivenUp. Exhaustion is handed back rather than
// emitted, so death_as can report the chains down first. While stopping, nothing is planned.
void Supervisor::restart_budget(bool give_up, bool& exhausted) {
  exhausted = false;
  // Giving up skips the remaining delays; on_hello asks for it when the protocol does not match,
  // since another start would meet the same child.
  if (give_up) {
    if (!stopping_) {
      restart_at_.reset();
      ctr_.host_state.store(static_cast<std::uint32_t>(HostState::GivenUp));
    }
    exhausted = !stopping_;
  } else if (!stopping_) {
    const Time t = now();
    if (restart_count_ < 3) {
      restart_at_ = t + cfg_.restart_delays[restart_count_];
      ++restart_count_;
      ctr_.host_state.store(static_cast<std::uint32_t>(HostState::Waiting));
    } else {
      restart_at_.reset();
      ctr_.host_state.store(static_cast<std::uint32_t>(HostState::GivenUp));
      exhausted = true;
    }
  }
  ctr_.restart_count.store(restart_count_);
}

// Starts again from GivenUp with a full budget and no remembered culprit, and does nothing in any
// other state. The quarantine is left alone, so slots already shut out stay out.
void Supervisor::revive() {
  if (stopping_ || ctr_.host_state.load() != static_cast<std::uint32_t>(HostState::GivenUp)) return;
  restart_count_ = 0;
  ctr_.restart_count.store(0);
  last_culprit_.reset();
  strikes_ = 0;
  ctr_.strikes.store(0);
  ctr_.respawns.fetch_add(1, std::memory_order_relaxed);
  child_.reset();
  spawn();
}

// ---- hello ----

void Supervisor::on_hello(const codec::Frame& reply) {
  // The reply may come from a child that is already doomed, so everything below waits for that
  // check; protocol_fault makes the same check itself.
  auto hello = codec::parse_meta<codec::HelloReply>(reply.meta);
  if (!hello) return protocol_fault(fmt::format("a hello reply that does not decode: {}", hello.error().text()));
  if (!child_ || child_->doomed) return;
  auto& c = *child_;
  const std::uint32_t major = hello->protocol >> 16;
  const std::string host = params::cut_chars(hello->host, 64);
  if (major != kMajor) {
    ctr_.incompatible.fetch_add(1, std::memory_order_relaxed);
    qor_ffi::console::err(
        "qor-bridge: INCOMPATIBLE plugin-host child (pid {}, incarnation {}): its hello{} says protocol {}, the core "
        "speaks {} (the major must match); host {}. The child is killed and not respawned: every chain stays silent "
        "until a project is opened again. No plugin is blamed.",
        c.pid, c.incarnation, (reply.flags & codec::kFlagError) != 0 ? " (an error reply)" : "",
        codec::version_text(hello->protocol), codec::version_text(codec::kProtocolVersion), qor_log::quoted(host));
    // Stored before the kill because death_as prefers a reason recorded on the child; an earlier
    // one is kept, as it is the first cause.
    if (!c.reason) c.reason = DeathReason::incompatible(hello->protocol, codec::kProtocolVersion);
    c.proc->kill();
    return death_as(DeathReason::incompatible(hello->protocol, codec::kProtocolVersion), true, true);
  }
  ctr_.child_protocol.store(hello->protocol);
  c.verified = true;
  const auto t = std::chrono::steady_clock::now();
  ctr_.hello_rtt_ns.store(sat_ns(t - c.hello_sent));
  ctr_.spawn_to_hello_ns.store(sat_ns(t - c.spawn_started));

  bool mach = false;
  if (hello->machSlot0 && c.spawn_port) {
    // The port is taken only if the message came from the process just spawned and really carries
    // one; otherwise the named route below is tried.
    if (auto m = c.spawn_port.recv(200); m && m->sender == static_cast<pid_t>(c.pid) && m->port) {
      c.send_right = std::move(*m->port);
      ctr_.mach_state.store(1);
      mach = true;
    }
  }
  // Registers a fresh name made from the prefix, this process's id and a token, and asks the child
  // to attach to it. The port arrives later and mach_tick collects it, so the up event says mach
  // false even if that succeeds.
  if (!mach) {
    const std::string name = fmt::format("{}.{}.{:x}", kServicePrefix, ::getpid(), next_token());
    if (auto port = qor_ffi::bridge::MachReceive::check_in(name)) {
      c.boot_port = std::move(*port);
      request(codec::kind::kWorkgroupAttach, codec::write_meta(codec::WorkgroupAttach{0, name}),
              Pending{.kind = Pending::Kind::Plain});
    }
  }
  // Checked again because the requests above may have ended the child; the reference c must not be
  // used past this point.
  if (!child_ || child_->doomed) return;
  // The stable period starts at the hello, not at the spawn, so a slow start does not count
  // towards renewing the budget.
  child_->up_since = now();
  ctr_.host_state.store(static_cast<std::uint32_t>(HostState::Up));
  // The child's memory is published before its up event, so whoever reads
  // the counters after that event sees this child's figures.
  child_wired_ = hello->wiredBytes;
  child_unwired_ = hello->unwiredBytes;
  publish_wired();
  emit(ev::ChildUp{host, child_->incarnation, child_->pid, mach});

  const auto st = qor_log::drainer::level_state();
  log_generation_ = st.generation;
  // The child is told of the log level only if it differs from the one at launch, and not when a
  // timed change has no time left.
  if (st.word != st.launch && !(st.remaining_ms && *st.remaining_ms == 0)) send_log_set(st.word, st.remaining_ms);
  // The keys are gathered first, so that no iteration over the map is open while load_chain sends
  // its requests; it looks each key up again and skips one that has gone.
  std::vector<std::uint64_t> keys;
  for (const auto& [k, ch] : chains_) keys.push_back(k);
  for (auto k : keys) load_chain(k);
}

// Totals are the child's own memory plus that of each loaded chain, rebuilt from scratch on each
// call. A child with 100 and loaded chains of 20 and 30 gives 150. Callers change the loaded flags
// and figures first, then call this.
void Supervisor::publish_wired() {
  ctr_.child_wired.store(child_wired_);
  ctr_.child_unwired.store(child_unwired_);
  std::uint64_t w = child_wired_, u = child_unwired_;
  for (const auto& [k, ch] : chains_) {
    if (!ch.loaded) continue;
    w = sat_add(w, ch.wired);
    u = sat_add(u, ch.unwired);
  }
  ctr_.wired_total.store(w);
  ctr_.unwired_total.store(u);
}

// ---- deaths ----

std::optional<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::string>> Supervisor::culprit(
    std::optional<std::uint64_t> wedged) {
  // The running word holds the slot number plus one, with 0 for none: 3 means slot 2. A value
  // beyond the chain's slots is ignored, since it comes from shared memory and would index past
  // the list.
  auto running = [&](std::uint64_t key, const ChainRec& ch) -> std::optional<std::uint32_t> {
    if (!ch.region) return std::nullopt;
    const std::uint32_t n = ch.region->running_slot().load(std::memory_order_acquire);
    if (n > 0 && n <= ch.spec.slots.size()) return n - 1;
    (void)key;
    return std::nullopt;
  };
  // The search goes from the strongest sign to the weakest: the chain that wedged, then any other
  // chain inside a process call, then the operation in the child's status record.
  if (wedged) {
    if (auto it = chains_.find(*wedged); it != chains_.end())
      if (auto s = running(it->first, it->second)) return std::pair{std::pair{it->first, *s}, std::string("process")};
  }
  for (const auto& [key, ch] : chains_) {
    if (wedged && key == *wedged) continue;
    if (auto s = running(key, ch)) return std::pair{std::pair{key, *s}, std::string("process")};
  }
  if (child_ && child_->page) {
    const auto st = child_->page->read_status();
    // A start stamp of 0 means no operation is under way, so the other fields of the record say
    // nothing about this death.
    if (st.startStamp != 0) {
      if (auto it = chains_.find(st.chainKey); it != chains_.end() && st.slot < it->second.spec.slots.size())
        return std::pair{std::pair{st.chainKey, st.slot}, std::string(op_word(st.operation))};
    }
  }
  return std::nullopt;
}

// Settles the end of a child: blame, restart plan, chain records, events. no_blame skips the
// culprit search and leaves the strikes as they are; give_up rules out a restart.
void Supervisor::death_as(DeathReason reason, bool no_blame, bool give_up) {
  if (!child_ || child_->doomed) return;
  auto& c = *child_;
  // Set first, so a second report of the same death, from the reaper or the reader say, returns at
  // the check above and cannot spend the budget twice.
  c.doomed = true;
  c.proc->kill();
  (void)::shutdown(c.sock.get(), SHUT_RDWR);
  // A reason recorded when the supervisor itself killed the child wins over the one passed in,
  // which may merely describe how the process ended.
  if (c.reason) reason = *c.reason;
  const auto wedged = std::exchange(wedged_, std::nullopt);
  std::optional<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::string>> found;
  if (!no_blame) found = culprit(wedged);

  bool exhausted = false;
  restart_budget(give_up, exhausted);

  if (c.page) ctr_.child_counter_a.store(c.page->idle_wakeups().load(std::memory_order_acquire));

  if (!no_blame) {
    // A death nobody can be blamed for breaks the run, so two deaths of one slot with such a death
    // between them count as separate first strikes.
    if (!found) {
      last_culprit_.reset();
      strikes_ = 0;
    } else if (last_culprit_ && *last_culprit_ == found->first) {
      if (strikes_ < UINT32_MAX) ++strikes_;
      // The second death in a row from the same slot quarantines it. Culprits A, A shut A out at
      // strike 2, while A, B, A leaves the strikes at 1. The result of the insert keeps a slot
      // already in the set from being reported again.
      if (quarantine_.insert(found->first).second) {
        ctr_.quarantined.store(static_cast<std::uint32_t>(quarantine_.size()));
        std::string plugin;
        // Nothing is sent to a quarantined slot: it keeps its stored state,
        // and the sets held for it go.
        if (auto* s = slot_of(found->first.first, found->first.second)) {
          plugin = s->name;
          s->given();
        }
        emit(ev::Quarantined{plugin, found->second, found->first.first, found->first.second});
      }
    } else {
      strikes_ = 1;
    }
    if (found) last_culprit_ = found->first;
    ctr_.strikes.store(strikes_);
  }
  // Counted once its blame is settled: whoever sees the death sees its strikes.
  if (reason.code != DeathReason::Stop) ctr_.deaths.fetch_add(1, std::memory_order_release);

  restarted_.clear();
  const Time t = now();
  for (auto& [key, ch] : chains_) {
    for (std::uint32_t i = 0; i < ch.slots.size(); ++i) {
      auto& s = ch.slots[i];
      // Lists the slots with something to lose, a stored state or an open editor, along with the
      // state's age. A stamp later than now gives age 0 instead of a negative number.
      if (s.state || s.editor_open) {
        const auto ms = s.stamp > t ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(t - s.stamp).count();
        restarted_.push_back(RestartedSlot{s.name, key, static_cast<std::uint64_t>(ms), i, s.editor_open});
      }
      s.editor_open = false;
      s.own_seen = 0;
    }
  }
  last_reason_ = reason;
  restart_notice_ = true;
  // Pending reloads wait for answers from the dead child, and on_hello loads every chain again
  // anyway.
  reloads_.clear();
  for (auto& [key, ch] : chains_) {
    ch.loaded = ch.ready = false;
    ch.down = true;
    // Every chain hears of the death, but the blamed slot is named only to the chain that contains
    // it.
    std::optional<std::uint32_t> blamed;
    if (found && found->first.first == key) blamed = found->first.second;
    emit(ev::ChainDown{key, reason, blamed});
  }
  // Zeroed after the loop has marked every chain unloaded, so the totals published next are zero.
  child_wired_ = child_unwired_ = 0;
  publish_wired();
  ctr_.chains_down.store(static_cast<std::uint32_t>(chains_.size()));
  if (burst_) finish_burst();
  // Comes last, after every ChainDown, so listeners know the chains are down before they learn
  // that no restart follows.
  if (exhausted) emit(ev::Exhausted{});
}

std::string Supervisor::status_description() const {
  if (!child_ || !child_->page) return "idle";
  const auto st = child_->page->read_status();
  if (st.startStamp == 0) return "idle";
  return fmt::format("{} chain {} slot {} {}", op_word(st.operation), st.chainKey, st.slot,
                     qor_log::quoted(params::cut_chars(st.name, 64)));
}

// Ends a child whose messages cannot be relied on. It is restarted within the budget, and the
// blame run is neither extended nor cleared.
void Supervisor::protocol_fault(const std::string& text) {
  if (!child_ || child_->doomed) return;
  ctr_.stream_faults.fetch_add(1, std::memory_order_relaxed);
  qor_ffi::console::err(
      "qor-bridge: PROTOCOL FAULT from the plugin-host child (pid {}, incarnation {}): {}. The child is killed; no "
      "plugin is blamed (status record, unattributed: {}).",
      child_->pid, child_->incarnation, text, status_description());
  if (!child_->reason) child_->reason = DeathReason::of(DeathReason::Protocol);
  child_->proc->kill();
  death_as(DeathReason::of(DeathReason::Protocol), true, false);
}

// ---- the tick's watches ----

void Supervisor::mach_tick() {
  // Like the other ticks, this uses child_ without a check, so the caller must have made sure
  // there is one.
  auto& c = *child_;
  if (!c.boot_port) return;
  auto m = c.boot_port.recv(0);
  if (!m) return;
  // A message from another process or without a port is dropped, and the named port stays open for
  // the next tick. Once the right one has come the name is given up, which also stops this
  // polling.
  if (m->sender == static_cast<pid_t>(c.pid) && m->port) {
    c.send_right = std::move(*m->port);
    c.boot_port = {};
    ctr_.mach_state.store(2);
  }
}

// Gives back the full restart budget once the child has been up long enough, all replayed states
// are answered and every chain is ready. A single chain that fails to load keeps the budget as it
// is.
void Supervisor::stable_tick() {
  if (restart_count_ == 0) return;
  if (now() - child_->up_since < cfg_.stable_after) return;
  if (!child_->awaiting_verify.empty()) return;
  for (const auto& [k, ch] : chains_)
    if (!ch.ready) return;
  restart_count_ = 0;
  ctr_.restart_count.store(0);
}

void Supervisor::slow_op_tick() {
  auto& c = *child_;
  if (!c.page) return;
  const auto st = c.page->read_status();
  if (st.startStamp == 0) return;
  const auto now_ns = qor_ffi::clock::ticks_to_ns(qor_ffi::clock::now_ticks());
  const auto stamp_ns = qor_ffi::clock::ticks_to_ns(st.startStamp);
  // The stamp is written by the other process and may be later than the clock read here; the age
  // is then 0 rather than a wrapped value.
  const std::uint64_t age = now_ns > stamp_ns ? static_cast<std::uint64_t>(now_ns - stamp_ns) : 0;
  if (age > ctr_.longest_op_ns.load(std::memory_order_relaxed)) ctr_.longest_op_ns.store(age);
  // The stamp identifies the operation, so one that runs for five seconds is counted as slow once,
  // however many ticks see it, while the longest time keeps growing above.
  if (st.startStamp != c.last_slow_stamp && age > 1'000'000'000ULL) {
    c.last_slow_stamp = st.startStamp;
    ctr_.slow_ops.fetch_add(1, std::memory_order_relaxed);
  }
}

// Finds a stuck child in two steps. A chain without progress is sent a probe token, and a later
// tick checks the echo. Only a probe left unanswered for probe_wait ends the child, so slow work
// alone is not taken for a hang.
void Supervisor::wedge_tick() {
  const Time t = now();
  // A parameter set the child has not answered is judged as a block it owes:
  // with the transport stopped no block is posted, and a child that stopped
  // answering would hold the set (and the client that asked) for ever.
  std::map<std::uint64_t, Time> oldest_set;
  // Keeps the oldest unanswered set per chain, since that one has waited longest; newer sets must
  // not push the deadline back.
  for (const auto& [id, p] : child_->inflight)
    if (p.kind == Pending::Kind::ParamSet)
      if (auto [it, fresh] = oldest_set.try_emplace(p.key, p.sent); !fresh) it->second = std::min(it->second, p.sent);
  std::vector<std::uint64_t> probe;
  std::optional<std::uint64_t> wedged;
  for (auto& [key, ch] : chains_) {
    if (!ch.ready || ch.down || !ch.region) continue;
    const std::uint64_t posted = ch.region->posted().load(std::memory_order_acquire);
    const std::uint64_t done = ch.region->completed().load(std::memory_order_acquire);
    const auto set = oldest_set.find(key);
    // The wait runs from the sending or from the last answered probe, whichever is later. With
    // stall_after at 5 s, a set sent at 0 and a probe answered at 6 s, the next probe is due at 11
    // s, not on the following tick.
    const bool set_late =
        set != oldest_set.end() && t - std::max(set->second, ch.set_probe_answered) >= cfg_.stall_after;
    // A chain moves if it owes no block or has finished one since the last look, so an idle chain
    // does not count as stalled.
    const bool moving = done >= posted || done != ch.seen_completed;
    if (moving) {
      ch.seen_completed = done;
      ch.progress_at = t;
      // Progress clears an open probe only if no set is waiting. Otherwise the chain stays under
      // watch, as blocks can be complete while the set goes unanswered.
      if (set == oldest_set.end()) {
        ch.probe_token.reset();
        continue;
      }
    }
    if (!ch.probe_token) {
      const auto stall = ch.spec.role == codec::Role::Render ? cfg_.render_stall_after : cfg_.stall_after;
      // Render chains have their own limit for blocks, but a late set is judged by stall_after in
      // both roles.
      if ((!moving && t - ch.progress_at >= stall) || set_late) probe.push_back(key);
    } else if (t - ch.probe_at >= cfg_.probe_wait) {
      if (ch.region->probe_echo().load(std::memory_order_acquire) == *ch.probe_token) {
        // The child runs: a set it is slow to answer (behind a long load or
        // state read) waits on.
        ctr_.probes_answered.fetch_add(1, std::memory_order_relaxed);
        ch.probe_token.reset();
        ch.progress_at = ch.set_probe_answered = t;
      } else if (!wedged) {
        wedged = key;
      }
    }
  }
  for (auto key : probe) {
    auto& ch = chains_.at(key);
    const std::uint64_t token = next_token();
    // The token is stored before the wake, so the woken side can find it. A parked or render chain
    // is woken through its own posted word, the others through the doorbell their group shares.
    ch.region->probe_token().store(token, std::memory_order_relaxed);
    ch.probe_token = token;
    ch.probe_at = t;
    if (ch.parked || ch.spec.role == codec::Role::Render) {
      (void)qor_ffi::bridge::sync::wake_one(ch.region->posted());
    } else if (child_->page) {
      (void)qor_ffi::bridge::sync::wake_all(child_->page->doorbell(std::min<std::uint32_t>(ch.spec.ring_group, 3)));
    }
  }
  if (wedged) {
    ctr_.wedges.fetch_add(1, std::memory_order_relaxed);
    // Handed to death_as, which passes it to culprit so that this chain is looked at first, and
    // clears it again.
    wedged_ = wedged;
    if (child_ && !child_->doomed) {
      if (!child_->reason) child_->reason = DeathReason::of(DeathReason::Wedge);
      child_->proc->kill();
      death_as(DeathReason::of(DeathReason::Wedge), false, false);
    }
  }
}

// Copies the page's counters and recounts the chains on each tick. A parked chain is left out of
// the ready figure even if it is ready, but still counts towards depth and down.
void Supervisor::counters_tick() {
  auto& c = *child_;
  if (c.page) {
    ctr_.child_counter_a.store(c.page->idle_wakeups().load(std::memory_order_acquire));
    ctr_.child_counter_b.store(c.page->mach_counter().load(std::memory_order_acquire));
  }
  std::uint32_t ready = 0, depth2 = 0, down = 0;
  for (const auto& [k, ch] : chains_) {
    if (ch.ready && !ch.parked) ++ready;
    if (ch.spec.depth >= 2) ++depth2;
    if (ch.down) ++down;
  }
  ctr_.chains_ready.store(ready);
  ctr_.chains_depth2.store(depth2);
  ctr_.chains_down.store(down);
}

}  // namespace qor_bridge::supervisor
