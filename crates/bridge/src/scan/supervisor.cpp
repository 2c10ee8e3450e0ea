// One probe from spawn to reap: the child leads its own process group, so
// every kill reaches whatever it forked that stayed in the group; what left
// the group is found by walking the process table and reported, never killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "qor_bridge/scan.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_log/drainer.hpp"
#include "scan/conversation.hpp"

namespace qor_bridge::scan {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor_ffi::os::ChildExit;

// Two minutes, the top of the range the child takes for --step-ms.
constexpr std::int64_t kMaxStepMs = 120000;
// Bounds the processes listed in one walk, so a child that forks without end cannot hold up the
// supervising loop.
constexpr std::size_t kMaxListings = 4096;

// Truncates. For a step that passed check_pair nothing is lost.
std::int64_t whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The step reaches the child as whole milliseconds, so a fraction is refused instead of rounded:
// 1500000 ns leaves 500000 over and fails. Zero and negative steps fail too.
std::expected<void, std::string> check_pair(Duration step, Duration budget) {
  const auto ns = step.count();
  if (ns <= 0 || ns % 1000000 != 0 || ns / 1000000 > kMaxStepMs)
    return std::unexpected(fmt::format("the step deadline {} is not a whole 1..={} ms (the child's --step-ms range)",
                                       duration_text(step), kMaxStepMs));
  if (step >= budget)
    return std::unexpected(fmt::format(
        "the step deadline ({} ms) is not under the scan budget ({} ms): the budget would always end a slow step first",
        whole_ms(step), whole_ms(budget)));
  return {};
}

// Separates the failure that judge assigns after a protocol fault from a failure the child itself
// reported. Only the former is a strike.
bool failed_protocol_after_scan(const ScanEnd& end) {
  const auto* v = std::get_if<ClassVerdict>(&end);
  if (v == nullptr) return false;
  const auto* f = std::get_if<codec::VerdictFailed>(&v->v);
  return f != nullptr && f->reason.named == codec::ScanFailure::Named::ProtocolAfterScan;
}

std::string kind_text(std::uint16_t k) {
  const auto n = codec::kind_name(k);
  return n ? std::string(*n) : std::string("?");
}

// judge starts its reasons with these texts and account picks counters and log lines by the same
// prefixes. Neither is a prefix of the other, so one reason matches at most one of them.
constexpr std::string_view kBlobLimit = "an engine-side limit: the scan reader's blob budget";
constexpr std::string_view kAfterReceipt = "an engine-side limit after the scan's receipt";

/// The process tree below the leader: every descendant ever seen, with its start time.
struct Tree {
  pid_t root = 0;
  // Descendants by pid, without the root. The start time tells a process from a later one that got
  // the same pid.
  std::map<pid_t, std::uint64_t> seen;

  // Starts from the root each time. A process whose parent has died is reparented and can no
  // longer be reached from here, so walks are repeated during the scan and whatever was found once
  // stays in `seen`.
  void walk() {
    std::vector<pid_t> stack{root};
    std::size_t listings = 0;
    while (!stack.empty() && listings < kMaxListings) {
      const pid_t p = stack.back();
      stack.pop_back();
      ++listings;
      for (const pid_t c : qor_ffi::os::child_pids(p)) {
        const auto info = qor_ffi::os::proc_info(c);
        // The process ended between the listing and this query.
        if (!info) continue;
        // Keeps the first start time. The child is pushed even if already known, because it may
        // have forked since the last walk.
        seen.try_emplace(c, info->start_us);
        stack.push_back(c);
      }
    }
  }

  // Reports a process only if it still exists, has the recorded start time, is no zombie and is in
  // another group. For a leader with pid 500, a child that made its own group 510 is listed. One
  // still in group 500 is not, as the group kill covers it.
  std::vector<pid_t> escapees(pid_t group) const {
    std::vector<pid_t> out;
    for (const auto& [pid, start] : seen) {
      const auto info = qor_ffi::os::proc_info(pid);
      if (info && info->start_us == start && !info->zombie && info->pgid != group) out.push_back(pid);
    }
    return out;
  }
};

// The child's output need not be valid UTF-8, and the log line should be.
std::string stderr_text(const ScanReport& r) { return qor_ffi::os::detail::utf8_lossy(r.stderr_capture.bytes); }

}  // namespace

ScanConfig ScanConfig::make(std::filesystem::path program, std::vector<std::pair<std::string, std::string>> env) {
  ScanConfig c;
  c.program = std::move(program);
  c.env = std::move(env);
  return c;
}

// Both pairs must hold whatever the probe's format, so a bad audio-unit setting also stops other
// scans.
std::expected<void, std::string> ScanConfig::check_step() const {
  if (auto ok = check_pair(step, budget); !ok) return ok;
  return check_pair(au_step, au_budget);
}

// The crash log arguments are added only when a directory is set and crash_log_for_spawn yields a
// path. Otherwise the child starts without them.
std::vector<std::string> ScanConfig::args_for(std::uint32_t engine_pid, bool au) const {
  std::vector<std::string> args{"--scan", "--parent-pid", std::to_string(engine_pid), "--step-ms",
                                std::to_string(whole_ms(au ? au_step : step))};
  if (crash_dir)
    if (auto dir = supervisor::crash_log_for_spawn(*crash_dir)) {
      args.emplace_back("--crash-log");
      args.push_back(*dir);
    }
  return args;
}

std::string end_text(const ScanEnd& end) {
  struct V {
    std::string operator()(const ClassVerdict& v) const {
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, codec::VerdictOk<plugin::ScanClass>>)
              return fmt::format("Ok({} classes)", x.descriptions.size());
            else if constexpr (std::is_same_v<T, codec::VerdictFailed>)
              return fmt::format("Failed({}, {})", x.reason.word(), codec::debug_text(x.detail));
            else if constexpr (std::is_same_v<T, codec::VerdictCrashed>)
              return x.signal ? fmt::format("Crashed(signal {})", *x.signal)
                              : fmt::format("Crashed(exit {})", x.exitCode.value_or(0));
            else return x.kind == codec::TimeoutKind::Step ? "Timeout(step)" : "Timeout(budget)";
          },
          v.v);
    }
    std::string operator()(const EngineExit& e) const { return fmt::format("EngineExit({})", e.code); }
    std::string operator()(const EngineSide& e) const {
      return fmt::format("EngineSide({})", codec::debug_text(e.reason));
    }
    std::string operator()(const NotRun& e) const { return fmt::format("NotRun({})", codec::debug_text(e.reason)); }
  };
  return std::visit(V{}, end);
}

// Turns what was observed into one end, and the order of the tests carries the meaning. The
// supervisor's own kill shows up as a signal in the exit status, so faults and the budget are
// ruled on before the exit is looked at. Otherwise each such kill would read as a plugin crash.
ScanEnd judge(const std::optional<Fault>& fault, bool sent, bool budget_killed, const std::optional<ChildExit>& exit,
              const std::optional<codec::form_b::ScannedLine>& scanned) {
  if (fault) {
    // Tested before after_receipt, because a blob over the budget comes after the receipt and
    // would otherwise become a strike.
    if (const auto& r = fault->refused)
      return EngineSide{fmt::format(
          "{}: {} (kind {}, flags {}, id {}) declares a {}-byte blob, and the reader had admitted {} blob bytes of its "
          "{}-byte budget, so it refused the frame from its header (nothing of it was allocated) and the scan child's "
          "group was killed. The engine's limit, not the plugin's (ADR 0005 W6)",
          kBlobLimit, kind_text(r->kind), r->kind, r->flags, r->id, r->blob_len, r->admitted, r->budget)};
    if (fault->oversized_meta)
      return EngineSide{fmt::format(
          "{}: the scanned line's meta is {} bytes (MAX_META {} bytes), or its blob is over MAX_BLOB ({} bytes), so "
          "the core's decoder refused it for its size alone ({}). The engine's limit, not the plugin's (ADR 0005 W5 "
          "L1)",
          kAfterReceipt, *fault->oversized_meta, codec::kMaxMeta, codec::kMaxBlob, fault->message)};
    // No detail means the child broke the protocol. After the receipt that is a verdict, before it
    // an engine-side end.
    if (!fault->detail && fault->after_receipt)
      return ClassVerdict{
          codec::VerdictFailed{codec::ScanFailure{codec::ScanFailure::Named::ProtocolAfterScan, {}}, fault->message}};
    // account recognises this reason by its opening words, "a protocol fault", to count it. Reword
    // both together.
    if (!fault->detail) return EngineSide{"a protocol fault before the scan's receipt: " + fault->message};
    return EngineSide{fmt::format(
        "{}: the scanned line passes an engine limit ({}). The engine's limit, not the plugin's (ADR 0005 W5)",
        kAfterReceipt, *fault->detail)};
  }
  if (budget_killed) {
    // Once the request is out, the plugin may have been what hung. Before that it was not
    // involved.
    if (sent) return ClassVerdict{codec::VerdictTimeout{codec::TimeoutKind::Budget}};
    return EngineSide{"the budget ran out before the scan request was sent (a hang at hello)"};
  }
  if (!exit) return EngineSide{"the leader's exit was never seen"};
  const bool exited = exit->kind == ChildExit::Kind::Exited;
  // Tested before `sent`, so these two codes are reported as an engine exit even when the request
  // never went out.
  if (exited && (exit->code == 2 || exit->code == 4)) return EngineExit{exit->code};
  if (!sent)
    return EngineSide{
        fmt::format("the scan child ended ({}) before the scan request was sent", supervisor::exit_text(*exit))};
  // For a signalled exit the code is the signal number: 11 becomes Crashed(signal 11).
  if (!exited) return ClassVerdict{codec::VerdictCrashed{exit->code, std::nullopt}};
  // Exit code 75 is how the child reports that its own step deadline ran out.
  if (exit->code == 75) return ClassVerdict{codec::VerdictTimeout{codec::TimeoutKind::Step}};
  // The scanned line counts only together with a clean exit. Code 0 without a line becomes
  // Crashed(exit 0) below, and code 1 after a valid line becomes Crashed(exit 1).
  if (exit->code == 0 && scanned) return codec::form_b::into_verdict(*scanned).first;
  return ClassVerdict{codec::VerdictCrashed{std::nullopt, exit->code}};
}

// Updates the counters and writes the log lines for one report. The first part depends on how the
// scan ended. The later part applies to any end, so a scan with a good verdict can still report
// strays.
void ScanSupervisor::account(const ScanReport& r) const {
  auto& c = *counters_;
  // Relaxed order is enough: the counters are independent tallies and guard no other data.
  const auto add = [](std::atomic<std::uint64_t>& a, std::uint64_t n = 1) {
    a.fetch_add(n, std::memory_order_relaxed);
  };
  const std::string& path = r.probe.path;
  if (const auto* v = std::get_if<ClassVerdict>(&r.end)) {
    add(c.verdicts);
    // A crash, a timeout or a protocol fault after the receipt is a strike. A failure the child
    // reported is a verdict without one.
    if (std::holds_alternative<codec::VerdictCrashed>(v->v) || std::holds_alternative<codec::VerdictTimeout>(v->v) ||
        failed_protocol_after_scan(r.end))
      add(c.strikes);
    if (failed_protocol_after_scan(r.end)) {
      add(c.protocol_faults);
      qor_ffi::console::err(
          "qor-bridge: scan {}: a protocol fault after the scan's receipt: a STRIKE (protocolAfterScan): {}", path,
          std::get<codec::VerdictFailed>(v->v).detail);
    }
  } else if (const auto* x = std::get_if<EngineExit>(&r.end)) {
    add(c.engine_exits);
    qor_ffi::console::err(
        "qor-bridge: scan {}: ENGINE-SIDE ERROR: the scan child exited {} ({}). The core's fault, not the plugin's: no "
        "verdict, no strike (ADR 0005 S1, O2). Its stderr: {}",
        path, x->code, x->code == 2 ? "a usage error or no fd 3" : "a protocol error in what the core sent",
        stderr_text(r));
  } else if (const auto* s = std::get_if<EngineSide>(&r.end)) {
    add(c.engine_side);
    if (s->reason.starts_with("a protocol fault")) add(c.protocol_faults);
    if (s->reason.starts_with(kAfterReceipt)) add(c.limit_after_receipt);
    if (s->reason.starts_with(kBlobLimit)) {
      add(c.blob_budget_hits);
      qor_ffi::console::err(
          "qor-bridge: scan {}: ENGINE-SIDE ERROR: {}. No verdict, no strike (mgmt's Finding 3 ruling, 2026-11-01). "
          "Its "
          "stderr: {}",
          path, s->reason, stderr_text(r));
    } else if (s->reason.starts_with(kAfterReceipt)) {
      qor_ffi::console::err(
          "qor-bridge: scan {}: ENGINE-SIDE ERROR: {}. No verdict, no strike (mgmt ruling OQ-6(1), 2026-11-01). Its "
          "stderr: {}",
          path, s->reason, stderr_text(r));
    } else {
      qor_ffi::console::err(
          "qor-bridge: scan {}: ENGINE-SIDE ERROR before any plugin code could run: {}. No verdict, no strike (mgmt "
          "red "
          "team 2026-10-31). Its stderr: {}",
          path, s->reason, stderr_text(r));
    }
  } else {
    add(c.not_run);
    qor_ffi::console::err(
        "qor-bridge: scan {}: ENGINE-SIDE ERROR: not run: {}. No verdict, no strike (mgmt red team 2026-10-31, ruling "
        "8)",
        path, std::get<NotRun>(r.end).reason);
  }
  if (r.budget_killed) add(c.budget_kills);
  if (r.stderr_capture.grace_ended) add(c.stderr_grace_ends);
  add(c.leftovers, r.leftovers);
  add(c.strays, r.strays.size());
  if (r.outer_limit) add(c.outer_limits);
  if (r.drain_timed_out) add(c.drain_timeouts);
  if (!r.strays.empty()) {
    std::string list;
    for (const pid_t p : r.strays) list += (list.empty() ? "" : ", ") + std::to_string(p);
    qor_ffi::console::err(
        "qor-bridge: scan {}: STRAY PROCESSES: {} process(es) left the scan's group and outlived it, pids [{}]. They "
        "are "
        "outside the group, so no group kill reached them: they are still running.",
        path, r.strays.size(), list);
  }
  if (r.drain_timed_out)
    qor_ffi::console::err(
        "qor-bridge: scan {}: DRAIN TIMEOUT: the scan socket was still open {} after the leader's exit (held by a "
        "process outside the group); judged on what had arrived",
        path, duration_text(config_.drain));
  if (r.outer_limit)
    qor_ffi::console::err(
        "qor-bridge: scan {}: OUTER LIMIT: the leader {} had not exited {} after the first kill; it was handed to a "
        "reaper thread",
        path, r.leader.value_or(0), duration_text(config_.exit_limit));
}

// Runs one probe on the calling thread with three helper threads: one reads stderr, one reads the
// socket, one waits for the exit. The last two report through a channel, so only this thread
// drives the conversation and the kills. Once the pedal has marked the path pending, every return
// goes through settle.
ScanReport ScanSupervisor::scan(const codec::Scan& probe, Pedal& pedal) {
  counters_->begun.fetch_add(1, std::memory_order_relaxed);
  ScanReport report;
  report.probe = probe;
  report.started = Clock::now();
  // For ends before the pending mark was made: they are counted, but there is nothing to settle
  // with the pedal.
  const auto finish_unsettled = [&](std::string reason) {
    report.end = NotRun{std::move(reason)};
    account(report);
    return report;
  };
  if (auto ok = config_.check_step(); !ok)
    return finish_unsettled("the scan supervisor's configuration: " + ok.error());
  // Marked before the spawn, so the mark stands for the whole time plugin code can run.
  if (auto ok = pedal.pending(probe); !ok)
    return finish_unsettled("the pedal could not mark the path pending: " + ok.error());
  // Moves the report out, so it must be the last use of it.
  const auto settle = [&]() -> ScanReport {
    account(report);
    if (auto ok = pedal.settle(report); !ok) report.settle_error = ok.error();
    return std::move(report);
  };
  const auto not_run = [&](std::string reason) {
    report.end = NotRun{std::move(reason)};
    report.elapsed = Clock::now() - report.started;
    return settle();
  };
  report.started = Clock::now();

  int sv[2];
  // Close-on-exec keeps both ends out of other programs the engine starts meanwhile.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return not_run(fmt::format("socketpair: {}", qor_ffi::os::Error::last().text()));
  qor_ffi::Fd mine(sv[0]), theirs(sv[1]);
  // The conversation writes on this thread. A child that stops reading would otherwise block it in
  // send, and the budget would not be checked.
  const timeval tv{2, 0};
  if (::setsockopt(mine.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return not_run(fmt::format("socket timeout: {}", qor_ffi::os::Error::last().text()));
  int pp[2];
  if (::pipe2(pp, O_CLOEXEC) != 0) return not_run(fmt::format("stderr pipe: {}", qor_ffi::os::Error::last().text()));
  qor_ffi::Fd err_read(pp[0]), err_write(pp[1]);

  const bool au = probe.format == codec::ScanFormat::Au;
  auto args = config_.args_for(static_cast<std::uint32_t>(::getpid()), au);
  if (auto log_args = qor_log::drainer::scan_child_args()) {
    args.push_back(log_args->first);
    args.push_back(log_args->second);
  }
  qor_ffi::os::SpawnRequest req{config_.program.string(), std::move(args),
                                qor_log::drainer::with_child_env(config_.env), theirs.get(), std::nullopt};
  // Plugin code may print: never among the engine's own output lines.
  req.stdout_to_stderr = true;
  // Taken before the spawn, so a slow spawn uses up budget too.
  const Instant pre_spawn = Clock::now();
  auto spawned = qor_ffi::os::spawn_stdio_only_in_group(req, err_write.get());
  if (!spawned) return not_run(fmt::format("spawn {}: {}", config_.program.string(), spawned.error().text()));
  qor_ffi::os::GroupLeader leader = std::move(*spawned);
  // The engine must drop its copies of the child's ends. While they are open, neither the socket
  // reader nor the stderr reader would ever see end of file.
  theirs.reset();
  err_write.reset();
  const pid_t pid = leader.pid();
  report.spawned = Clock::now();
  report.leader = pid;
  report.group = pid;
  const Instant budget_deadline = pre_spawn + (au ? config_.au_budget : config_.budget);

  // Every exit from here kills the group and reaps the leader (the handle's drop does both).
  auto stop_err = std::make_shared<std::atomic<bool>>(false);
  // Written by the stderr thread and read only after that thread is joined, which is what makes
  // the plain object enough.
  auto err_result = std::make_shared<Captured>();
  std::thread err_thread;
  try {
    err_thread = qor_ffi::os::start_thread("qor-scan-err", [fd = std::move(err_read), stop_err, err_result]() mutable {
      *err_result = read_bounded(fd.get(), *stop_err, 1s);
    });
  } catch (const std::exception& e) {
    return not_run(fmt::format("the stderr reader: {}", e.what()));
  }
  // For the early returns: a std::thread destroyed while joinable terminates the process. The
  // child may still be alive at this point, so the flag is set first and the reader ends by its
  // one-second grace.
  const auto stop_err_thread = [&] {
    stop_err->store(true, std::memory_order_release);
    if (err_thread.joinable()) err_thread.join();
  };

  auto channel = qor_ffi::chan::bounded<Inbound>(32);
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // The reader closes its own descriptor whenever it ends. Both descriptors name one socket, so a
  // shutdown on `mine` still wakes the reader.
  qor_ffi::Fd clone(::fcntl(mine.get(), F_DUPFD_CLOEXEC, 0));
  if (clone.get() < 0) {
    stop_err_thread();
    return not_run(fmt::format("socket clone: {}", qor_ffi::os::Error::last().text()));
  }
  auto reader_bytes = std::make_shared<std::optional<std::uint64_t>>();
  std::thread reader, waiter;
  try {
    reader = qor_ffi::os::start_thread("qor-scan-read", [sock = std::move(clone), tx, budget = config_.blob_budget,
                                                         reader_bytes]() mutable {
      *reader_bytes = read_frames(std::move(sock), std::move(tx), budget);
    });
  } catch (const std::exception& e) {
    stop_err_thread();
    return not_run(fmt::format("the reader: {}", e.what()));
  }
  try {
    // Waits without reaping. The leader stays a zombie, so its pid, which is also the group's id,
    // cannot be reused before the last group kill.
    waiter = qor_ffi::os::start_thread("qor-scan-wait", [pid, tx]() mutable {
      (void)tx.send(Inbound{Exited{qor_ffi::os::wait_exit_nowait(pid)}});
    });
  } catch (const std::exception& e) {
    (void)::shutdown(mine.get(), SHUT_RDWR);
    // The shutdown ends a blocked receive and closing the channel makes further sends fail. Both
    // are needed before the join can return.
    rx.close();
    reader.join();
    stop_err_thread();
    return not_run(fmt::format("the waiter: {}", e.what()));
  }
  // With this sender gone, the channel closes once both threads have ended, and the loop below
  // then sees Closed.
  tx.reset();

  Conversation conv(probe, config_.role, mine.get());
  conv.send_hello();
  Tree tree{pid, {}};
  // A first walk at once, then one about every 50 ms, to find children before their parents exit.
  tree.walk();
  Instant next_walk = Clock::now() + 50ms;
  std::optional<Instant> first_kill, next_kill, exit_seen;
  bool reader_ended = false;
  // first_kill is set once and starts the exit limit. next_kill moves on, so the kill is repeated
  // each second until the leader exits.
  const auto kill_now = [&] {
    (void)leader.kill_group(SIGKILL);
    const auto now = Clock::now();
    if (!first_kill) first_kill = now;
    next_kill = now + 1s;
  };
  for (;;) {
    auto now = Clock::now();
    if (now >= next_walk) {
      tree.walk();
      next_walk = now + 50ms;
    }
    // Skipped after a fault, which has already killed the group and decides the end. The walk
    // comes first, because killing the parents would cut their children off from the tree.
    if (now >= budget_deadline && !report.budget_killed && !conv.fault()) {
      tree.walk();
      report.budget_killed = true;
      kill_now();
    }
    if (first_kill && now >= *next_kill) {
      (void)leader.kill_group(SIGKILL);
      next_kill = now + 1s;
    }
    // first_kill is set only for a fault or a spent budget, so judge has its answer even though no
    // exit was seen.
    if (first_kill && now - *first_kill >= config_.exit_limit) {
      report.outer_limit = true;
      break;
    }
    // Sleeps until the nearest event, at most 50 ms: with 20 ms of budget left it waits 20 ms. The
    // 1 ms floor covers a deadline that is past or almost due and keeps the loop from spinning.
    Duration wait = 50ms;
    if (!first_kill && !conv.fault()) wait = std::min<Duration>(wait, budget_deadline - now);
    if (next_kill) wait = std::min<Duration>(wait, *next_kill - now);
    if (first_kill) wait = std::min<Duration>(wait, *first_kill + config_.exit_limit - now);
    wait = std::max<Duration>(wait, 1ms);
    std::optional<Inbound> m;
    const auto got = rx.recv_until(m, Clock::now() + wait);
    if (got == qor_ffi::chan::RecvStatus::Closed) {
      exit_seen = Clock::now();
      break;
    }
    if (got != qor_ffi::chan::RecvStatus::Got) continue;
    if (auto* f = std::get_if<codec::Frame>(&*m)) {
      // The end is already decided, so late frames must not advance the conversation.
      if (conv.fault() || report.budget_killed) continue;
      conv.frame(*f);
      // Zero means that no hello reply has been accepted yet.
      if (conv.protocol() != 0) counters_->last_protocol.store(conv.protocol(), std::memory_order_relaxed);
      if (conv.fault() && !first_kill) kill_now();
    } else if (auto* e = std::get_if<ReaderEnd>(&*m)) {
      reader_ended = true;
      // A clean end is not the exit, so the loop goes on waiting for it. After a fault or a budget
      // kill only the mid-frame mark is still taken.
      if (!e->message || conv.fault() || report.budget_killed) {
        if (e->mid_frame) conv.reader_fault(*e);
        continue;
      }
      conv.reader_fault(*e);
      if (conv.fault() && !first_kill) kill_now();
    } else if (auto* x = std::get_if<Exited>(&*m)) {
      if (!x->exit) qor_ffi::console::err("qor-bridge: scan: waitid(WNOWAIT) on {}: {}", pid, x->exit.error().text());
      exit_seen = Clock::now();
      break;
    }
  }

  // Counted before the final kill, which would remove them. The leader and zombies are left out.
  for (const pid_t p : qor_ffi::os::group_pids(pid)) {
    if (p == pid) continue;
    const auto info = qor_ffi::os::proc_info(p);
    if (info && !info->zombie) ++report.leftovers;
  }
  // Done after a normal exit as well, to end what the child left in its group. It must precede the
  // reap, which frees the pid for reuse.
  const auto killed = leader.kill_group(SIGKILL);
  switch (killed.kind) {
    case qor_ffi::os::KillGroup::Kind::Signalled: report.kill = KillOutcome::Killed; break;
    case qor_ffi::os::KillGroup::Kind::Failed:
      report.kill = KillOutcome::Error;
      report.kill_errno = killed.err;
      break;
    default: report.kill = KillOutcome::AlreadyReaped; break;
  }
  std::optional<std::string> reap_failed;
  // Reaping here would wait for a leader that has not exited, so another thread takes the handle
  // and report.exit stays empty.
  if (report.outer_limit) {
    reap_later(std::move(leader));
  } else {
    auto reaped = std::move(leader).reap();
    if (reaped) report.exit = *reaped;
    else reap_failed = fmt::format("reap {}: {}", pid, reaped.error().text());
  }

  // Set before the drain, so the stderr grace runs alongside it and does not add to it.
  stop_err->store(true, std::memory_order_release);
  // The exit can overtake frames still on their way. If a child sends its scanned event and exits
  // 0, and the exit arrives first, judge would see no line and rule Crashed(exit 0). The drain
  // takes in those frames first.
  if (!conv.fault() && !report.budget_killed && !report.outer_limit && !reader_ended) {
    auto [ran, ran_out] = conv.drain(rx, config_.drain);
    report.drain = ran;
    report.drain_timed_out = ran_out;
  }
  (void)::shutdown(mine.get(), SHUT_RDWR);
  // Closing makes the reader's sends fail, as the shutdown ends its receive, so the join returns
  // even if another process holds the child's end open.
  rx.close();
  reader.join();
  report.reader_bytes = *reader_bytes;
  // Past the outer limit the waiter is still blocked on the leader. It holds only the pid and a
  // sender, so it can outlive this call.
  if (report.outer_limit) waiter.detach();
  else waiter.join();
  err_thread.join();
  report.stderr_capture = std::move(*err_result);

  // Checked after the group kill, so what is still running outside the group has outlived the
  // scan.
  report.strays = tree.escapees(pid);
  // Ends at the moment the exit was seen, so the drain and the joins do not count as scan time.
  report.elapsed = (exit_seen ? *exit_seen : Clock::now()) - pre_spawn;
  if (config_.crash_dir) report.crash_log = read_crash_log(*config_.crash_dir, pid);
  report.scan_sent = conv.sent();
  report.ended_mid_frame = conv.ended_mid_frame();
  // A failed reap leaves no exit status to judge, so the scan is reported as not run.
  if (reap_failed) {
    report.end = NotRun{*reap_failed};
  } else {
    report.end = judge(conv.fault(), conv.sent(), report.budget_killed, report.exit, conv.scanned());
    const auto* v = std::get_if<ClassVerdict>(&report.end);
    // The classes go into the report only for a failure the child itself reported. After a
    // protocol fault they are left out.
    if (v != nullptr && std::holds_alternative<codec::VerdictFailed>(v->v) && !failed_protocol_after_scan(report.end))
      report.classes = std::move(conv.classes());
  }
  // Moved only now, because judge reads the line above.
  report.scanned = std::move(conv.scanned());
  return settle();
}

}  // namespace qor_bridge::scan
