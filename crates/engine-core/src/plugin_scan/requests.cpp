// The plugin scan requests, waiters and progress on the control thread.
#include "qor_engine_core/plugins/described.hpp"
#include "plugin_scan/requests.hpp"

#include <fmt/core.h>

#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_ffi/console.hpp"
#include "qor_plugin_compat/identity.hpp"
#include "service/service.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::plugin_scan {

namespace {

using control::Engine;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using scan_record::index::MachineView;
using scan_record::index::Ready;

// Used twice in tick(): for how long a request may wait and for how long a job may run.
constexpr auto kRequestBound = std::chrono::seconds(830);

// No index and an empty index count the same. Blacklisted paths are not looked at.
bool index_has_entries(const MachineView& v) {
  const auto* ix = v.current();
  return ix != nullptr && !ix->map().empty();
}

// Marked as not retryable, unlike stalled(), so a client can tell a scan that was turned down from
// one worth asking for again.
RpcError refused(const std::string& reason) {
  qor_json::Object details;
  details.insert_or_assign("retryable", false);
  details.insert_or_assign("why", reason);
  return RpcError::typed("PLUGIN_SCAN_REFUSED", "The plugin scan was refused: " + reason, Value(std::move(details)));
}

// Seconds and remainder are converted apart and the rest is cut off: 2.3456 s gives 2000 + 345 =
// 2345.
std::uint64_t elapsed_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>((d - secs).count()) / 1000000;
}

// Moves the reply out of the waiter, so each waiter can be answered once and must be dropped
// afterwards.
void answer_list(Engine& e, Cx& cx, Waiter& w) { cx.answer(std::move(w.reply), descriptors(e.plugins.scan.view)); }

void answer_or_stall(Engine& e, Cx& cx, Waiter& w) {
  if (index_has_entries(e.plugins.scan.view)) answer_list(e, cx, w);
  else cx.answer(std::move(w.reply), std::unexpected(stalled()));
}

// Either the thread takes the job and `running` owns the waiters, or all of them are answered
// here. The caller must have cleared `running` first, as it is overwritten.
void start_job(Engine& e, Cx& cx, std::vector<Waiter> waiters, bool clear_blacklist) {
  Scans& s = e.plugins.scan.scans;
  // Each attempt uses up a number, also a failed one, so a late message can never match a newer
  // job.
  const std::uint64_t number = ++s.job_counter;
  std::string reason;
  if (!s.thread) {
    reason = "no scan thread";
  } else {
    switch (s.thread->offer(Job{number, clear_blacklist})) {
      // The waiters are moved only in this case; on the other two they are still here for the
      // error answers below.
      case ScanThread::Offer::Sent: s.running = Running{std::move(waiters), e.now(), number}; return;
      case ScanThread::Offer::Busy: reason = "the scan thread is busy"; break;
      case ScanThread::Offer::Stopped: reason = "the scan thread has stopped"; break;
    }
  }
  qor_ffi::console::err("qor-core: plugin scan: cannot start: {}", reason);
  // A job that could not start is reported like a stalled one, which tells the client that it may
  // retry.
  for (auto& w : waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
}

// Sorts a request into one of four ways: answer it from the present list, start a job, join the
// running one or wait for a queued one. Bad parameters and a missing thread are returned as errors
// while the call still holds its reply.
control::Result scan(Engine& e, Cx& cx, control::Call& c) {
  auto rescan = facade::p_bool(c.params, "rescan", false);
  if (!rescan) return std::unexpected(rescan.error());
  auto clear = facade::p_bool(c.params, "clearBlacklist", false);
  if (!clear) return std::unexpected(clear.error());
  Scans& s = e.plugins.scan.scans;
  if (!s.thread)
    return std::unexpected(
        RpcError::typed("NOT_AVAILABLE", "Plugin scanning is not available: this engine hosts no plugins"));
  // From here on the reply belongs to the waiter and the answer goes through `cx`. Clearing the
  // blacklist implies a fresh scan, since the present list was made with it in force.
  Waiter w{std::move(*c.reply), e.now(), *rescan || *clear};
  c.reply.reset();
  // The thread has not yet reported the end of the stalled job, so no new one is offered. A plain
  // request can still be served from the list.
  if (s.stalled) {
    if (!w.fresh && index_has_entries(e.plugins.scan.view)) answer_list(e, cx, w);
    else cx.answer(std::move(w.reply), std::unexpected(stalled()));
  } else if (!s.running) {
    // A list loaded from the record is not enough until one scan has finished since the start;
    // before that even a plain request starts a job.
    if (!w.fresh && s.finished_once && index_has_entries(e.plugins.scan.view)) answer_list(e, cx, w);
    else {
      std::vector<Waiter> one;
      one.push_back(std::move(w));
      start_job(e, cx, std::move(one), *clear);
    }
  } else if (!w.fresh) {
    s.running->waiters.push_back(std::move(w));
  } else {
    // The running job began before this request and cannot count as fresh for it. All such
    // requests share one queued job, and a single wish to clear the blacklist holds for the whole
    // job.
    if (!s.queued) s.queued.emplace();
    s.queued->waiters.push_back(std::move(w));
    if (*clear) s.queued->clear_blacklist = true;
  }
  // A placeholder: the real answer was sent above or follows when the job ends.
  return Value(nullptr);
}

// Does not wait. The job stays in `running` until its Done arrives, and on_done then answers the
// waiters.
control::Result cancel(Engine& e) {
  Scans& s = e.plugins.scan.scans;
  qor_json::Object o;
  if (!s.running) {
    o.insert_or_assign("cancelled", false);
    return Value(std::move(o));
  }
  if (s.queued) {
    // The queued waiters join the running job, so they are answered at its end and no queued scan
    // starts after the cancel.
    for (auto& w : s.queued->waiters) s.running->waiters.push_back(std::move(w));
    s.queued.reset();
  }
  if (s.thread) s.thread->cancel(s.running->number);
  o.insert_or_assign("cancelled", true);
  return Value(std::move(o));
}

control::Result blacklist(const Engine& e) {
  qor_json::Array a;
  if (const auto* ix = e.plugins.scan.view.current())
    for (const auto& p : ix->blacklist()) a.emplace_back(p);
  return Value(std::move(a));
}

control::Result unsupported(const Engine& e) {
  qor_json::Array a;
  if (const auto* ix = e.plugins.scan.view.current())
    for (const auto& u : ix->unsupported()) a.push_back(scan_record::index::unsupported_value(u));
  return Value(std::move(a));
}

void on_progress(Engine& e, Cx& cx, const Progress& p) {
  const auto& running = e.plugins.scan.scans.running;
  // Drops messages from a job that is no longer current, such as one given up as stalled.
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

// Takes the job out of `running`, publishes its last phase, answers its waiters and only then
// starts what is queued.
void on_done(Engine& e, Cx& cx, const Done& d) {
  Scans& s = e.plugins.scan.scans;
  // The late end of a stalled job. tick() has already answered its waiters, so all that remains is
  // to allow new scans.
  if (s.stalled && d.job == s.stalled_job) {
    s.stalled = false;
    return;
  }
  if (!s.running || s.running->number != d.job) return;
  Running run = std::move(*s.running);
  s.running.reset();
  using K = Outcome::Kind;
  // Indexed by the numeric value of Outcome::Kind: the texts must stay in the enum's order, and a
  // new kind needs one here.
  static constexpr const char* kPhase[] = {"done", "cancelled", "stopped", "refused", "failed"};
  qor_json::Object o;
  o.insert_or_assign("phase", kPhase[static_cast<int>(d.outcome.kind)]);
  o.insert_or_assign("done", Value::u64(d.done));
  o.insert_or_assign("total", Value::u64(d.total));
  o.insert_or_assign("probed", Value::u64(d.probed));
  o.insert_or_assign("pruned", Value::u64(d.pruned));
  o.insert_or_assign("elapsedMs", Value::u64(elapsed_ms(d.elapsed)));
  const bool refused_or_failed = d.outcome.kind == K::Refused || d.outcome.kind == K::Failed;
  if (refused_or_failed) o.insert_or_assign("reason", d.outcome.reason);
  cx.publish("pluginScanProgress", Value(std::move(o)));
  // A cancelled or stopped scan does not count, so the next plain request starts another.
  if (d.outcome.kind == K::Finished) s.finished_once = true;
  const Value list = descriptors(e.plugins.scan.view);
  const bool has = index_has_entries(e.plugins.scan.view);
  for (auto& w : run.waiters) {
    // Cancelled and stopped scans still answer with the list as it stands. After a refusal or
    // failure only a plain request gets it, and only if it has entries; a fresh one gets the
    // error, because the list is not what it asked for.
    if (!refused_or_failed || (!w.fresh && has)) cx.answer(std::move(w.reply), list);
    else cx.answer(std::move(w.reply), std::unexpected(refused(d.outcome.reason)));
  }
  if (s.queued) {
    Queued q = std::move(*s.queued);
    s.queued.reset();
    // Runs last, when `running` is empty, as start_job sets it anew.
    start_job(e, cx, std::move(q.waiters), q.clear_blacklist);
  }
}

}  // namespace

RpcError stalled() {
  qor_json::Object details;
  details.insert_or_assign("retryable", true);
  return RpcError::typed("PLUGIN_SCAN_STALLED", "The plugin scan did not end within its bound; retry",
                         Value(std::move(details)));
}

// Builds one list with the VST3 plugins first and the AU ones after them. A format whose state is
// not Ready is left out whole, and without an index the list is empty.
Value descriptors(const MachineView& view) {
  qor_json::Array vst3, au;
  const auto* ix = view.current();
  if (ix == nullptr) return Value(qor_json::Array{});
  const bool vst3_ready = std::holds_alternative<Ready>(view.vst3);
  const bool au_ready = std::holds_alternative<Ready>(view.au);
  for (const auto& [key, list] : ix->map()) {
    const bool is_vst3 = key.first == "vst3";
    // The first half of the key is the format, the second the class id. Formats other than these
    // two are skipped.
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

// The steps build on each other: the view is made readable, the record owner is spawned, and the
// scan thread starts with the owner's client. Without an owner there is no thread, and scan() then
// answers NOT_AVAILABLE.
void start(Engine& e) {
  plugins::read_scan_view(&e.plugins.scan.view);
  const auto& cfg = e.config;
  // Holds either the folder or the text that says why there is none; the owner is spawned with
  // whichever it is.
  scan_record::owner::DirOrText dir = std::string("no scan record folder was located");
  if (const auto* p = std::get_if<std::filesystem::path>(&cfg.scan_record)) dir = scan_record::dir::ScanRecordDir{*p};
  else dir = std::get<std::string>(cfg.scan_record);
  auto waker = e.waker;
  // The callback keeps its own copy of the waker because it outlives this function. Its snapshots
  // arrive in wake() on the control thread.
  auto owner = scan_record::owner::OwnerHandle::spawn(
      std::move(dir), qor_package::io::Io{},
      [waker](scan_record::index::MachineSnapshot s) { (void)waker.wake(std::move(s)); }, 1, std::nullopt);
  if (!owner) {
    qor_ffi::console::err("qor-core: no scan record owner: {}", owner.error());
    return;
  }
  e.plugins.scan.owner.emplace(std::move(*owner));
  // Without a host the stored record can still be read, but nothing can be scanned.
  if (!cfg.host) return;
  ScanSetup setup{cfg.host->scan, cfg.host->roots, cfg.host->lab_root, std::chrono::seconds(720)};
  auto t = ScanThread::start(std::move(setup), e.plugins.scan.owner->client(), e.waker);
  if (!t) qor_ffi::console::err("qor-core: no scan thread: {}", t.error());
  else e.plugins.scan.scans.thread.emplace(std::move(*t));
}

control::Result scan_request(Engine& e, Cx& cx, control::Call& c) { return scan(e, cx, c); }
control::Result cancel_request(Engine& e, Cx&, control::Call&) { return cancel(e); }
control::Result blacklist_request(Engine& e, Cx&, control::Call&) { return blacklist(e); }
control::Result unsupported_request(Engine& e, Cx&, control::Call&) { return unsupported(e); }

// Checks the requests' own deadlines first, then the job's. A request that was queued for 300 s
// runs out 530 s into its job, long before the job itself does.
void tick(Engine& e, Cx& cx) {
  Scans& s = e.plugins.scan.scans;
  const auto now = e.now();
  auto expired = [&](const Waiter& w) { return now - w.arrived >= kRequestBound; };
  auto split = [&](std::vector<Waiter>& list) {
    // Expired waiters are answered on the way and the others keep their order.
    std::vector<Waiter> kept;
    for (auto& w : list) {
      if (expired(w)) {
        answer_or_stall(e, cx, w);
      } else {
        kept.push_back(std::move(w));
      }
    }
    list = std::move(kept);
  };
  const bool any = (s.running && std::any_of(s.running->waiters.begin(), s.running->waiters.end(), expired)) ||
                   (s.queued && std::any_of(s.queued->waiters.begin(), s.queued->waiters.end(), expired));
  if (any) {
    // The line comes first; the answers follow in list order.
    std::size_t count = 0;
    if (s.running)
      count += static_cast<std::size_t>(std::count_if(s.running->waiters.begin(), s.running->waiters.end(), expired));
    if (s.queued)
      count += static_cast<std::size_t>(std::count_if(s.queued->waiters.begin(), s.queued->waiters.end(), expired));
    qor_ffi::console::err(
        "qor-core: plugin scan: {} request(s) at their own deadline ({} s): answered with the list as it stands", count,
        kRequestBound.count());
    if (s.running) split(s.running->waiters);
    if (s.queued) split(s.queued->waiters);
  }
  // Whoever started the job arrived no later than it did and was answered above, so the waiters
  // left here are those who joined later.
  if (s.running && now - s.running->started >= kRequestBound) {
    Running run = std::move(*s.running);
    s.running.reset();
    qor_ffi::console::err(
        "qor-core: plugin scan {}: NO END after {} s: the waiting requests are answered PLUGIN_SCAN_STALLED",
        run.number, std::chrono::duration_cast<std::chrono::seconds>(now - run.started).count());
    // scan() starts nothing more until on_done sees the end of exactly this job.
    s.stalled = true;
    s.stalled_job = run.number;
    for (auto& w : run.waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
    // The queued job cannot run while the thread has not finished the stalled one, so its waiters
    // are told to retry as well.
    if (s.queued) {
      for (auto& w : s.queued->waiters) cx.answer(std::move(w.reply), std::unexpected(stalled()));
      s.queued.reset();
    }
  }
}

// Picks the handler by the type inside the value. False means that it is none of the scan's and
// has been left untouched.
bool wake(Engine& e, Cx& cx, std::any& value) {
  if (auto* p = std::any_cast<Progress>(&value)) {
    on_progress(e, cx, *p);
    return true;
  }
  if (auto* d = std::any_cast<Done>(&value)) {
    on_done(e, cx, *d);
    return true;
  }
  if (auto* snap = std::any_cast<scan_record::index::MachineSnapshot>(&value)) {
    // Slots that did not resolve may now: their chains are made again.
    if (e.plugins.scan.view.swap(std::move(*snap)) && live_chains::on_snapshot(e)) control::recompile(e);
    return true;
  }
  return false;
}

// The scan thread goes before the owner, whose client it uses, and the pointer to the view is
// withdrawn last.
void stop(Engine& e) {
  if (e.plugins.scan.scans.thread) {
    // A stalled job is no longer in `running`, yet its end was never reported, so it counts as
    // possibly still at work.
    const bool probe_may_run = e.plugins.scan.scans.running.has_value() || e.plugins.scan.scans.stalled;
    e.plugins.scan.scans.thread->stop(probe_may_run);
    e.plugins.scan.scans.thread.reset();
  }
  if (e.plugins.scan.owner) e.plugins.scan.owner->stop();
  plugins::read_scan_view(nullptr);
}

}  // namespace qor_engine_core::plugin_scan
