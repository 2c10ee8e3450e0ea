// The plugin scan requests, waiters and progress on the control thread.
#include "qor_engine_core/plugins/scan_requests.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_ffi/console.hpp"
#include "qor_plugin_compat/identity.hpp"

namespace qor_engine_core::plugin_scan {

namespace {

using control::Session;
using plugins::PluginDesk;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using scan_record::index::MachineView;
using scan_record::index::Ready;

// This bound serves twice in tick(): for one request counted from its arrival, and for a job
// counted from its start. It is longer than the 720 s given to the scan thread in start(), so a
// job that keeps its own bound reports before the control thread gives up on it.
constexpr auto kRequestBound = std::chrono::seconds(830);

// Asks about the index map, not about the list a client would see: an index whose entries are all
// failures still counts as having entries, though descriptors() leaves every one of them out.
bool index_has_entries(const MachineView& v) {
  const auto* ix = v.current();
  return ix != nullptr && !ix->map().empty();
}

// Marked not retryable, unlike stalled(): the same request would meet the same reason again.
RpcError refused(const std::string& reason) {
  qor_json::Object details;
  details.insert_or_assign("retryable", false);
  details.insert_or_assign("why", reason);
  return RpcError::typed("PLUGIN_SCAN_REFUSED", "The plugin scan was refused: " + reason, Value(std::move(details)));
}

// Splits off whole seconds first, then truncates the rest: 1,234,567,890 ns gives 1 s and
// 234,567,890 ns, so 1000 + 234 = 1234 ms.
std::uint64_t elapsed_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>((d - secs).count()) / 1000000;
}

// Uses up the waiter's reply, so a waiter passed here must not be answered again.
void answer_list(PluginDesk& d, Cx& cx, Waiter& w) { cx.answer(std::move(w.reply), descriptors(d.scan.view)); }

// For a request that ran out of time while its job may still go on: an older list is better than
// an error, and the stalled error is left for a view with no entries.
void answer_or_stall(PluginDesk& d, Cx& cx, Waiter& w) {
  if (index_has_entries(d.scan.view)) answer_list(d, cx, w);
  else cx.answer(std::move(w.reply), std::unexpected(stalled()));
}

// Hands one job to the scan thread and makes it the running one. Callers must have emptied
// sc.running first, since a successful offer overwrites it. If the offer fails, the waiters are
// answered here and nothing is left running.
void start_job(Session& s, PluginDesk& d, Cx& cx, std::vector<Waiter> waiters, bool clear_blacklist) {
  Scans& sc = d.scan.scans;
  // The number is used up even when the offer fails, so a late Progress or Done can't be taken for
  // a newer job's. Numbers must keep growing because the thread cancels by comparing them.
  const std::uint64_t number = ++sc.job_counter;
  std::string reason;
  if (!sc.thread) {
    reason = "no scan thread";
  } else {
    switch (sc.thread->offer(Job{number, clear_blacklist})) {
      case ScanThread::Offer::Sent: sc.running = Running{std::move(waiters), s.now(), number}; return;
      case ScanThread::Offer::Busy: reason = "the scan thread is busy"; break;
      case ScanThread::Offer::Stopped: reason = "the scan thread has stopped"; break;
    }
  }
  qor_ffi::console::err("qor-core: plugin scan: cannot start: {}", reason);
  for (auto& w : waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
}

// Each request ends in one of four ways: answered at once, starting a job, joining the running
// job, or waiting in the queue. A fresh request (rescan or clearBlacklist) can't join a running
// job, which may have passed the changes it asks about.
control::Result scan(Session& s, PluginDesk& d, Cx& cx, control::Call& c) {
  auto rescan = facade::p_bool(c.params, "rescan", false);
  if (!rescan) return std::unexpected(rescan.error());
  auto clear = facade::p_bool(c.params, "clearBlacklist", false);
  if (!clear) return std::unexpected(clear.error());
  Scans& sc = d.scan.scans;
  if (!sc.thread)
    return std::unexpected(
        RpcError::typed("NOT_AVAILABLE", "Plugin scanning is not available: this engine hosts no plugins"));
  // The reply moves into the waiter so that on_done() or tick() can answer later. The error
  // returns above come before this, while the call still holds its reply.
  Waiter w{std::move(*c.reply), s.now(), *rescan || *clear};
  c.reply.reset();
  // The stalled job still occupies the scan thread, so no job is started or queued until its Done
  // arrives and on_done() clears the flag.
  if (sc.stalled) {
    if (!w.fresh && index_has_entries(d.scan.view)) answer_list(d, cx, w);
    else cx.answer(std::move(w.reply), std::unexpected(stalled()));
  } else if (!sc.running) {
    // Entries alone are not enough to skip the scan: they may come from the stored record, so one
    // job must have finished in this run first.
    if (!w.fresh && sc.finished_once && index_has_entries(d.scan.view)) answer_list(d, cx, w);
    else {
      std::vector<Waiter> one;
      one.push_back(std::move(w));
      start_job(s, d, cx, std::move(one), *clear);
    }
  } else if (!w.fresh) {
    sc.running->waiters.push_back(std::move(w));
  } else {
    // Fresh requests share one queued job however many arrive, and one of them asking to clear the
    // blacklist is enough to clear it for the whole group.
    if (!sc.queued) sc.queued.emplace();
    sc.queued->waiters.push_back(std::move(w));
    if (*clear) sc.queued->clear_blacklist = true;
  }
  return Value(nullptr);
}

control::Result cancel(PluginDesk& d) {
  Scans& sc = d.scan.scans;
  qor_json::Object o;
  if (!sc.running) {
    o.insert_or_assign("cancelled", false);
    return Value(std::move(o));
  }
  // Queued waiters join the cancelled job and get their answer from its Done. Dropping the queue
  // also keeps on_done() from starting a new scan straight after the cancel; a queued blacklist
  // clear is dropped with it.
  if (sc.queued) {
    for (auto& w : sc.queued->waiters) sc.running->waiters.push_back(std::move(w));
    sc.queued.reset();
  }
  // This just raises the cancel mark. The job stays in sc.running until its Done comes back, so
  // requests arriving in between still join it or queue.
  if (sc.thread) sc.thread->cancel(sc.running->number);
  o.insert_or_assign("cancelled", true);
  return Value(std::move(o));
}

control::Result blacklist(const PluginDesk& d) {
  qor_json::Array a;
  if (const auto* ix = d.scan.view.current())
    for (const auto& p : ix->blacklist()) a.emplace_back(p);
  return Value(std::move(a));
}

control::Result unsupported(const PluginDesk& d) {
  qor_json::Array a;
  if (const auto* ix = d.scan.view.current())
    for (const auto& u : ix->unsupported()) a.push_back(scan_record::index::unsupported_value(u));
  return Value(std::move(a));
}

void on_progress(PluginDesk& d, Cx& cx, const Progress& p) {
  const auto& running = d.scan.scans.running;
  // Progress from a job that was given up as stalled, or that has already ended, is dropped here.
  if (!running || running->number != p.job) return;
  qor_json::Object o;
  o.insert_or_assign("phase", p.phase);
  o.insert_or_assign("done", Value::u64(p.done));
  o.insert_or_assign("total", Value::u64(p.total));
  o.insert_or_assign("probed", Value::u64(p.probed));
  o.insert_or_assign("elapsedMs", Value::u64(elapsed_ms(p.elapsed)));
  if (p.path) o.insert_or_assign("path", *p.path);
  cx.publish("pluginScanProgress", Value(std::move(o)));
}

void on_done(Session& s, PluginDesk& d, Cx& cx, const Done& done) {
  Scans& sc = d.scan.scans;
  // The late end of a stalled job has no waiters left, because tick() answered them. It publishes
  // nothing and just opens the way for new scans.
  if (sc.stalled && done.job == sc.stalled_job) {
    sc.stalled = false;
    return;
  }
  if (!sc.running || sc.running->number != done.job) return;
  // The job is taken out of sc.running before anything else, so the slot is free when start_job()
  // is called for the queue below.
  Running run = std::move(*sc.running);
  sc.running.reset();
  using K = Outcome::Kind;
  // Indexed by the numeric value of Outcome::Kind, so the order here must follow the order of that
  // enum.
  static constexpr const char* kPhase[] = {"done", "cancelled", "stopped", "refused", "failed"};
  qor_json::Object o;
  o.insert_or_assign("phase", kPhase[static_cast<int>(done.outcome.kind)]);
  o.insert_or_assign("done", Value::u64(done.done));
  o.insert_or_assign("total", Value::u64(done.total));
  o.insert_or_assign("probed", Value::u64(done.probed));
  o.insert_or_assign("pruned", Value::u64(done.pruned));
  o.insert_or_assign("elapsedMs", Value::u64(elapsed_ms(done.elapsed)));
  const bool refused_or_failed = done.outcome.kind == K::Refused || done.outcome.kind == K::Failed;
  if (refused_or_failed) o.insert_or_assign("reason", done.outcome.reason);
  cx.publish("pluginScanProgress", Value(std::move(o)));
  // Cancelled, stopped, refused and failed jobs don't count: after them, a plain request still
  // starts a scan instead of taking the list as it is.
  if (done.outcome.kind == K::Finished) sc.finished_once = true;
  const Value list = descriptors(d.scan.view);
  const bool has = index_has_entries(d.scan.view);
  for (auto& w : run.waiters) {
    // Cancelled and stopped jobs answer with the list as it stands. After a refusal or failure, a
    // plain request still gets the list if there are entries, while a fresh one gets the error,
    // since its rescan did not happen.
    if (!refused_or_failed || (!w.fresh && has)) cx.answer(std::move(w.reply), list);
    else cx.answer(std::move(w.reply), std::unexpected(refused(done.outcome.reason)));
  }
  // The queue is moved out and reset before the start, and the old waiters have been answered by
  // now. This job gets its own number and start time, but its waiters keep their arrival times.
  if (sc.queued) {
    Queued q = std::move(*sc.queued);
    sc.queued.reset();
    start_job(s, d, cx, std::move(q.waiters), q.clear_blacklist);
  }
}

}  // namespace

RpcError stalled() {
  qor_json::Object details;
  details.insert_or_assign("retryable", true);
  return RpcError::typed("PLUGIN_SCAN_STALLED", "The plugin scan did not end within its bound; retry",
                         Value(std::move(details)));
}

// Builds the client's list from the index, VST3 entries first and then AU. Each format shows up
// only while its part of the view is Ready, so one format can be listed while the other is not. No
// index gives an empty array, not an error.
Value descriptors(const MachineView& view) {
  qor_json::Array vst3, au;
  const auto* ix = view.current();
  if (ix == nullptr) return Value(qor_json::Array{});
  const bool vst3_ready = std::holds_alternative<Ready>(view.vst3);
  const bool au_ready = std::holds_alternative<Ready>(view.au);
  for (const auto& [key, list] : ix->map()) {
    const bool is_vst3 = key.first == "vst3";
    if (is_vst3 ? !vst3_ready : (key.first != "au" || !au_ready)) continue;
    for (const auto& entry : list) {
      if (entry.status.kind == scan_record::index::IndexStatus::Kind::FailureReason) continue;
      const auto& d = entry.description;
      qor_json::Object o;
      o.insert_or_assign("pluginId", qor_plugin_compat::app_id(d));
      o.insert_or_assign("classId", key.second);
      o.insert_or_assign("name", d.name);
      o.insert_or_assign("manufacturer", d.manufacturer);
      o.insert_or_assign("category", d.category);
      o.insert_or_assign("version", d.version);
      o.insert_or_assign("numInputs", d.numInputChannels);
      o.insert_or_assign("numOutputs", d.numOutputChannels);
      o.insert_or_assign("isSynth", d.isInstrument);
      o.insert_or_assign("type", is_vst3 ? "vst3" : "au");
      (is_vst3 ? vst3 : au).emplace_back(std::move(o));
    }
  }
  for (auto& v : au) vst3.push_back(std::move(v));
  return Value(std::move(vst3));
}

void start(Session& s, PluginDesk& d, const std::variant<std::filesystem::path, std::string>& scan_record) {
  // Publishes a pointer into the desk, not a copy, so d must stay in place until stop() sets it
  // back to null.
  plugins::read_scan_view(&d.scan.view);
  scan_record::owner::DirOrText dir = std::string("no scan record folder was located");
  if (const auto* p = std::get_if<std::filesystem::path>(&scan_record)) dir = scan_record::dir::ScanRecordDir{*p};
  else dir = std::get<std::string>(scan_record);
  auto waker = s.waker;
  qor_package::io::Io io;
  if (d.scan.record_pause.count() > 0) {
    // The owner's first file operation takes this long, as on a slow disk.
    io = qor_package::io::Io::hooked();
    // The flag sits behind a shared pointer so that copies of this hook share it and the pause
    // happens once. The hook returns false each time.
    io.set_fault(
        [pause = d.scan.record_pause, once = std::make_shared<std::atomic<bool>>(false)](const qor_package::io::Op&) {
          if (!once->exchange(true)) std::this_thread::sleep_for(pause);
          return false;
        });
  }
  auto owner = scan_record::owner::OwnerHandle::spawn(
      std::move(dir), std::move(io),
      [waker](scan_record::index::MachineSnapshot snap) { (void)waker.wake(std::move(snap)); }, 1, std::nullopt);
  if (!owner) {
    qor_ffi::console::err("qor-core: no scan record owner: {}", owner.error());
    return;
  }
  d.scan.owner.emplace(std::move(*owner));
  // The view is the record as read before anything is served or opened: a
  // slot resolved against the empty view would be told that this machine
  // has no scan record, and resolved again a moment later. The same
  // snapshot posted to the control thread is then not newer and is dropped.
  if (auto first = d.scan.owner->first_snapshot()) (void)d.scan.view.swap(std::move(*first));
  // Without a host configuration the record is still read and served, but there is no scan thread,
  // and scan() answers NOT_AVAILABLE.
  if (d.host_config == nullptr || !*d.host_config) return;
  const auto& host = **d.host_config;
  ScanSetup setup{host.scan, host.roots, host.lab_root, std::chrono::seconds(720)};
  auto t = ScanThread::start(std::move(setup), d.scan.owner->client(), s.waker);
  if (!t) qor_ffi::console::err("qor-core: no scan thread: {}", t.error());
  else d.scan.scans.thread.emplace(std::move(*t));
}

control::Result scan_request(Session& s, PluginDesk& d, Cx& cx, control::Call& c) { return scan(s, d, cx, c); }
control::Result cancel_request(Session&, PluginDesk& d, Cx&, control::Call&) { return cancel(d); }
control::Result blacklist_request(Session&, PluginDesk& d, Cx&, control::Call&) { return blacklist(d); }
control::Result unsupported_request(Session&, PluginDesk& d, Cx&, control::Call&) { return unsupported(d); }

void tick(Session& s, PluginDesk& d, Cx& cx) {
  Scans& sc = d.scan.scans;
  const auto now = s.now();
  // Waiters expire one by one, apart from their job. A request queued at 100 s whose job starts at
  // 600 s expires at 930 s, while that job has until 1430 s.
  auto expired = [&](const Waiter& w) { return now - w.arrived >= kRequestBound; };
  auto split = [&](std::vector<Waiter>& list) {
    std::vector<Waiter> kept;
    for (auto& w : list) {
      if (expired(w)) {
        answer_or_stall(d, cx, w);
      } else {
        kept.push_back(std::move(w));
      }
    }
    // Only expired waiters were answered; the rest keep their order. The job goes on even if its
    // list is now empty.
    list = std::move(kept);
  };
  const bool any = (sc.running && std::any_of(sc.running->waiters.begin(), sc.running->waiters.end(), expired)) ||
                   (sc.queued && std::any_of(sc.queued->waiters.begin(), sc.queued->waiters.end(), expired));
  if (any) {
    // The line comes first; the answers follow in list order.
    std::size_t count = 0;
    if (sc.running)
      count += static_cast<std::size_t>(std::count_if(sc.running->waiters.begin(), sc.running->waiters.end(), expired));
    if (sc.queued)
      count += static_cast<std::size_t>(std::count_if(sc.queued->waiters.begin(), sc.queued->waiters.end(), expired));
    qor_ffi::console::err(
        "qor-core: plugin scan: {} request(s) at their own deadline ({} s): answered with the list as it stands", count,
        kRequestBound.count());
    if (sc.running) split(sc.running->waiters);
    if (sc.queued) split(sc.queued->waiters);
  }
  // Checked after the waiters above, so those at their own deadline have had the list where there
  // was one. Those still left get the stalled error.
  if (sc.running && now - sc.running->started >= kRequestBound) {
    Running run = std::move(*sc.running);
    sc.running.reset();
    qor_ffi::console::err(
        "qor-core: plugin scan {}: NO END after {} s: the waiting requests are answered PLUGIN_SCAN_STALLED",
        run.number, std::chrono::duration_cast<std::chrono::seconds>(now - run.started).count());
    sc.stalled = true;
    // Remembered so that on_done() can tell this job's late Done from others and lift the stall.
    sc.stalled_job = run.number;
    for (auto& w : run.waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
    // The queued job could not start while the thread is still held, so its waiters are answered
    // now rather than left to their own deadlines.
    if (sc.queued) {
      for (auto& w : sc.queued->waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
      sc.queued.reset();
    }
  }
}

// Sorts a posted value by its type. False means the value is none of the three kinds handled here
// and is left for the caller.
bool wake(Session& s, PluginDesk& d, Cx& cx, std::any& value) {
  if (auto* p = std::any_cast<Progress>(&value)) {
    on_progress(d, cx, *p);
    return true;
  }
  if (auto* done = std::any_cast<Done>(&value)) {
    on_done(s, d, cx, *done);
    return true;
  }
  if (auto* snap = std::any_cast<scan_record::index::MachineSnapshot>(&value)) {
    // Slots that did not resolve may now: their chains are made again.
    if (d.scan.view.swap(std::move(*snap)) && live_chains::on_snapshot(d)) s.edit.recompile();
    return true;
  }
  return false;
}

void stop(Session&, PluginDesk& d) {
  if (d.scan.scans.thread) {
    // A stalled job is no longer in sc.running but may still be inside a probe, so both are asked.
    const bool probe_may_run = d.scan.scans.running.has_value() || d.scan.scans.stalled;
    d.scan.scans.thread->stop(probe_may_run);
    d.scan.scans.thread.reset();
  }
  // The owner stops after the thread, because ScanThread::stop() may still call it through its
  // client to withdraw a mark.
  if (d.scan.owner) d.scan.owner->stop();
  plugins::read_scan_view(nullptr);
}

}  // namespace qor_engine_core::plugin_scan
