// The shared state, the message loop and the orderly stop.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "qor_bridge/params.hpp"
#include "qor_ffi/arena.hpp"
#include "qor_ffi/locked_region.hpp"
#include "qor_hc_sys/load_check.hpp"
#include "qor_host_child/editor.hpp"
#include "qor_host_child/runtime.hpp"
#include "qor_log/corr.hpp"

namespace qor_host_child::host {

namespace codec = qor_bridge::codec;
namespace kind = qor_bridge::codec::kind;
using qor_bridge::layout::Operation;

#if QOR_LAB_HOOKS
namespace {
/// Lab builds: whether this fresh prepare is the one, counted from 1 over
/// the child's life, that QOR_LAB_HOST_REFUSE_FRESH names, so that a render's
/// refresh between its outputs can be made to fail. Message thread only.
bool lab_refuses_fresh() {
  // The variable is read once, on the first call. Unset, or text that does not parse as a number,
  // gives 0, which switches the refusal off.
  static const std::uint64_t at = [] {
    const char* v = std::getenv("QOR_LAB_HOST_REFUSE_FRESH");
    return v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  }();
  static std::uint64_t seen = 0;
  // The count moves only while a number is set. With 2, the first fresh prepare passes, the second
  // is refused and the third passes again, since seen is then 3.
  return at != 0 && ++seen == at;
}
}  // namespace
#endif

// ---- Shared ----

std::vector<ChainArc> Shared::all_chains() const {
  // Hands out copies of the shared pointers, so a caller can walk the chains and run plugin code
  // without holding chainsMu_. A chain removed meanwhile stays alive through its copy.
  std::lock_guard lock(chainsMu_);
  std::vector<ChainArc> out;
  for (const auto& [k, c] : chains_) out.push_back(c);
  return out;
}
std::optional<ChainArc> Shared::chain(std::uint64_t key) const {
  std::lock_guard lock(chainsMu_);
  auto it = chains_.find(key);
  if (it == chains_.end()) return std::nullopt;
  return it->second;
}
// An entry already under the key is left as it is and the result is false; the chain passed in is
// then let go.
bool Shared::insert(std::uint64_t key, ChainArc c) {
  std::lock_guard lock(chainsMu_);
  return chains_.emplace(key, std::move(c)).second;
}
// The pointer is moved out to the caller, so dropping the last reference, and with it the chain,
// does not happen under chainsMu_.
std::optional<ChainArc> Shared::remove(std::uint64_t key) {
  std::lock_guard lock(chainsMu_);
  auto it = chains_.find(key);
  if (it == chains_.end()) return std::nullopt;
  auto c = std::move(it->second);
  chains_.erase(it);
  return c;
}
// Leaves an empty map behind, so later lookups find no chain while the caller still owns them all.
std::map<std::uint64_t, ChainArc> Shared::take_all() {
  std::lock_guard lock(chainsMu_);
  return std::exchange(chains_, {});
}
std::size_t Shared::chain_count() const {
  std::lock_guard lock(chainsMu_);
  return chains_.size();
}
// One entry per slot, in ascending key order and then by slot index. The lock holds the map steady
// but not the counters: each is loaded by itself, so an entry is not one snapshot of its slot.
std::vector<codec::GenEntry> Shared::generations() const {
  std::lock_guard lock(chainsMu_);
  std::vector<codec::GenEntry> out;
  for (const auto& [k, c] : chains_)
    for (std::size_t i = 0; i < c->slot_count(); ++i)
      out.push_back({k, static_cast<std::uint32_t>(i), c->slot(i).childGen.load(), c->slot(i).editorOpen.load(),
                     c->slot(i).ownGen.load()});
  return out;
}
Page Shared::page() const {
  std::lock_guard lock(pageMu_);
  return page_;
}
void Shared::set_page(Page p) {
  std::lock_guard lock(pageMu_);
  page_ = std::move(p);
}
// Notes what the message thread is about to ask of a plugin, on the page if there is one and in
// the breadcrumb either way. kWords is indexed by the operation's number, so its order must follow
// the enum. Callers pair this with clear_status once the plugin call returns.
void Shared::status(Operation op, std::uint64_t key, std::uint32_t slot, std::string_view name) const {
  static constexpr std::string_view kWords[] = {"", "load", "prepare", "setState", "getState", "editor", "unload"};
  if (auto p = page()) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // The clock value is held at 1 or more, so a time of 0 is never written.
    p->write_status(op, key, slot, name, now < 2 ? 1 : now);
  }
  breadcrumb::set(kWords[static_cast<std::uint32_t>(op)], fmt::format("chain {} slot {} {}", key, slot, name));
}
void Shared::clear_status() const {
  if (auto p = page()) p->clear_status();
  breadcrumb::clear();
}

// ---- Channel ----

void Channel::post(Posted p) {
  std::vector<Posted> dropped;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    // A chain unloaded before its load began is never built: a closed song's
    // chains would otherwise be made one after another ahead of the next one's.
    if (const auto* u = std::get_if<OpUnload>(&p.op)) {
      // Loads and both kinds of prepare for the key match. Other queued messages for it, such as a
      // state set, stay in the queue and are answered when their turn comes.
      const auto unstarted = [key = u->key](const Posted& q) {
        if (const auto* l = std::get_if<OpLoad>(&q.op)) return l->meta.chainKey == key;
        if (const auto* r = std::get_if<OpPrepare>(&q.op)) return r->key == key;
        if (const auto* r = std::get_if<OpPrepareFresh>(&q.op)) return r->key == key;
        return false;
      };
      for (auto it = q_.begin(); it != q_.end();) {
        if (unstarted(*it)) {
          // Moving the message out first means its destructor, which may close a region's
          // descriptor, runs after the lock is released and does not hold up other posters.
          dropped.push_back(std::move(*it));
          it = q_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The unload is queued even when it cancelled its own load, since its handler still has to
    // send the unloaded event.
    q_.push_back(std::move(p));
  }
  cv_.notify_one();
}
void Channel::close() {
  {
    // The flag is set under the mutex so that a waiter between testing its condition and going to
    // sleep cannot miss the notification.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}
// Returns the oldest message, or nothing. An empty result with closed false is a plain timeout;
// with closed true no message is left to handle.
std::optional<Posted> Channel::wait(std::uint32_t deadline_ms, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return !q_.empty() || closed_; });
  // A closed channel still delivers what was queued before: closed is reported only once the queue
  // is empty.
  closed = q_.empty() && closed_;
  if (q_.empty()) return std::nullopt;
  Posted p = std::move(q_.front());
  q_.pop_front();
  return p;
}

// Finds the editor library beside the running executable: for /opt/q/host the answer is
// /opt/q/libqor_hc_editor.so. The result is empty when the link cannot be read.
std::string editor_dylib_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return {};
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length.
  std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash + 1) + "libqor_hc_editor.so";
}

namespace {

// The visitor that runs each posted message on the message thread, with one call operator per
// message type. message_thread makes a single Loop and passes it by reference to std::visit, so
// the kept chains and editor state last from one message to the next.
struct Loop {
  Shared& s;
  const qor_ffi::bridge::MachReceive* port;
  // Chains whose thread did not stop when asked. Holding the reference keeps the chain and its
  // plugins from being destroyed under a thread that may still be running.
  std::vector<ChainArc> kept;
  EditorState ed;
  // Set by message_thread before each visit, so that answers carry the id of the message they
  // belong to.
  wire::Corr corr;
  wire::Writer& w() const { return *s.writer; }

  chain::SlotEntry* slot_of(const ChainArc& c, std::uint32_t slot) const {
    return slot < c->slot_count() ? &c->slot(slot) : nullptr;
  }

  // The message is moved because load takes over the region's file descriptor.
  void operator()(OpLoad& op) { load(s, std::move(op), corr); }

  // The chain's windows are closed while it is still in the map, then it is removed and its
  // processors are released.
  void operator()(OpUnload& op) {
    diag::log(qor_log::Level::Info, qor_log::Area::Host, "chain.unload", {{"chain", op.key}});
    close_windows(s, ed, op.key);
    if (auto c = s.remove(op.key)) {
      if (!release(s, **c)) kept.push_back(*c);
    }
    // Sent for an unknown key too, so an unload whose load was dropped from the queue still gets
    // its event.
    wire::answer_event(w(), kind::kChainUnloaded, codec::ChainRef{op.key, true}, {}, corr);
  }

  // Builds the chain's processors anew and reports the memory totals. For an unknown key the event
  // goes out with ok false and nothing else filled in.
  void operator()(OpPrepare& op) {
    codec::ChainPrepared out{op.key, false, std::nullopt, std::nullopt, {}};
    if (auto c = s.chain(op.key)) {
      diag::log(qor_log::Level::Info, qor_log::Area::Host, "chain.prepare",
                {{"chain", op.key},
                 {"rate", (*c)->rate()},
                 {"maxFrames", (*c)->geometry().maxFrames},
                 {"offline", (*c)->render()}});
      // The rebuild has to come first: latency, byte totals and notices are all read from the
      // plugins and chain as the prepare leaves them.
      rebuild_counted(s, **c);
      refresh_latency(s, **c);
      out.ok = true;
      out.wiredBytes = (*c)->wiredBytes;
      out.unwiredBytes = (*c)->unwiredBytes;
      out.slotNotices = slot_notices(**c);
    }
    wire::answer_event(w(), kind::kChainPrepared, out, {}, corr);
  }

  // Replaces the processors of a render chain that was prepared before. It calls rebuild and not
  // rebuild_counted, so the chain's memory totals stay as the last full prepare left them.
  void operator()(OpPrepareFresh& op) {
    const auto start = std::chrono::steady_clock::now();
    codec::ChainPreparedFresh out{op.key, false, 0, 0, std::nullopt, std::nullopt};
    auto c = s.chain(op.key);
    bool prepared = false;
    if (c && (*c)->render()) {
      // The flag is copied out and procsLock dropped at once, because rebuild takes the same lock
      // itself.
      std::lock_guard lock((*c)->procsLock);
      prepared = (*c)->procs.prepared;
    }
    // The order of the tests matters: the chain pointer is followed only once it is known to
    // exist, and prepared is read only for render chains, so the role has to be refused before it
    // is looked at.
    if (!c) out.error = "unknown chain";
    else if (!(*c)->render()) out.error = "not a render set";
    else if (!prepared) out.error = "not prepared";
#if QOR_LAB_HOOKS
    else if (lab_refuses_fresh()) out.error = "refused by the lab";
#endif
    else {
      rebuild(s, **c);
      refresh_latency(s, **c);
      out.ok = true;
      out.slotNotices = slot_notices(**c);
      out.latency = (*c)->latency.load();
    }
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    wire::answer_event(w(), kind::kChainPreparedFresh, out, {}, corr);
  }

  void operator()(OpStateSet& op) {
    const auto& m = op.meta;
    diag::log(qor_log::Level::Debug, qor_log::Area::Host, "state.set",
              {{"chain", m.chainKey}, {"slot", m.slot}, {"bytes", op.blob.size()}});
    codec::StateApplied out{m.chainKey, m.slot, m.gen, false, std::nullopt, std::nullopt};
    auto c = s.chain(m.chainKey);
    chain::SlotEntry* e = c ? slot_of(*c, m.slot) : nullptr;
    if (e != nullptr) {
      // Counted before the outcome is known, so it also rises for a refused blob or a slot without
      // a plugin.
      e->hostChanges.fetch_add(1);
      out.childGeneration = e->childGen.load();
    }
    if (e != nullptr && e->plugin) {
      // The callback runs only after the blob has been decoded and found to fit the slot, so a
      // refused blob writes no status. That is why clear_status below depends on touched.
      auto a =
          apply_state(*e->plugin, m.mode, op.blob, [&] { s.status(Operation::SetState, m.chainKey, m.slot, e->name); });
      if (a.touched) {
        // fetch_add returns the old value, hence the + 1: a slot at generation 4 goes to 5 and the
        // answer says 5.
        out.childGeneration = e->childGen.fetch_add(1) + 1;
        s.clear_status();
        refresh_latency(s, **c);
      }
      if (a.empty) s.counters.stateEmptySets.fetch_add(1);
      out.ok = a.ok;
      // A partial set leaves ok false but tells the engine that the component went in and the
      // controller did not.
      if (a.partial) out.applied = codec::Applied{true, false};
    }
    wire::answer_event(w(), kind::kStateApplied, out, {}, corr);
  }

  // Asks the plugin for its state and replies with the framed bytes. A missing slot or a state
  // that cannot be framed is answered as an error.
  void operator()(OpStateGet& op) {
    const auto& m = op.meta;
    diag::log(qor_log::Level::Debug, qor_log::Area::Host, "state.get", {{"chain", m.chainKey}, {"slot", m.slot}});
    auto c = s.chain(m.chainKey);
    chain::SlotEntry* e = c ? slot_of(*c, m.slot) : nullptr;
    if (e == nullptr || !e->plugin)
      return wire::answer_error(w(), kind::kStateGet, op.id, codec::kCodeBadMeta, "no such slot", corr);
    s.status(Operation::GetState, m.chainKey, m.slot, e->name);
    auto f = framed(*e->plugin);
    s.clear_status();
    const std::uint64_t gen = e->childGen.load();
    if (auto* nf = std::get_if<NotFramed>(&f))
      return wire::answer_error(w(), kind::kStateGet, op.id, codec::kCodeInternal,
                                fmt::format("no QORP state: {}", nf->text), corr);
    // Too large a state is an ordinary reply with ok false, the reason and the size, so the engine
    // can tell it from a failure.
    if (auto* tl = std::get_if<TooLarge>(&f)) {
      diag::log(qor_log::Level::Warn, qor_log::Area::Host, "state.tooLarge",
                {{"chain", m.chainKey}, {"slot", m.slot}, {"bytes", tl->bytes}});
      return wire::answer_reply(w(), kind::kStateGet, op.id,
                                codec::StateGetReply{m.chainKey, m.slot, gen, false, "tooLarge", tl->bytes}, {}, corr);
    }
    const auto& bytes = std::get<std::vector<std::byte>>(f);
    wire::answer_reply(w(), kind::kStateGet, op.id, codec::StateGetReply{m.chainKey, m.slot, gen, true, {}, {}}, bytes,
                       corr);
  }

  void operator()(OpEditorOpen& op) { editor_open(s, ed, op.ref); }

  void operator()(OpEditorClose& op) { editor_close(s, ed, op.ref, corr); }

  // Route A: the engine names a service it checked in; failures are dropped.
  void operator()(OpWorkgroup& op) {
    if (port == nullptr || !op.meta.bootstrapName) return;
    auto to = qor_ffi::bridge::MachSend::look_up(*op.meta.bootstrapName);
    if (!to) return;
    if (auto mine = port->make_send()) (void)to->send(static_cast<std::uint64_t>(::getpid()), &*mine, 1000);
  }

  void operator()(OpParamList& op) {
    const auto& m = op.meta;
    codec::ParamListReply out{m.chainKey, m.slot, 0, {}};
    auto c = s.chain(m.chainKey);
    chain::SlotEntry* e = c ? slot_of(*c, m.slot) : nullptr;
    if (e != nullptr && e->plugin) {
      auto& p = *e->plugin;
      out.total = p.param_count();
      // A page holds at most 256 entries and ends at the parameter count: with 300 parameters,
      // offset 256 and count 256, end is 300 and 44 entries follow. The sum is made in 64 bits so
      // that a large offset cannot wrap. An offset past the end gives an empty page with the total
      // still filled in.
      const std::uint64_t end =
          std::min<std::uint64_t>(out.total, std::uint64_t{m.offset} + std::min<std::uint32_t>(m.count, 256));
      for (std::uint64_t i = m.offset; i < end; ++i) {
        const auto idx = static_cast<std::uint32_t>(i);
        const auto meta = p.param_meta(idx);
        // The slot goes above the low 24 bits and the index below: slot 2, index 5 gives 33554437.
        out.params.push_back(codec::ParamEntry{(m.slot << 24) | idx,
                                               qor_bridge::params::cut_chars(p.param_name(idx), 1024), meta.id,
                                               meta.automatable, meta.defaultValue, p.param_value(idx), meta.stepCount,
                                               meta.label, meta.order});
      }
      out.params = codec::page_within(std::move(out.params), codec::kParamPageBudget);
    }
    wire::answer_reply(w(), kind::kParamList, op.id, out, {}, corr);
  }

  void operator()(OpParamSet& op) {
    const auto& m = op.meta;
    const auto refuse = [&](std::string_view why) {
      wire::error(w(), kind::kParamSet, op.id, codec::kCodeBadMeta, fmt::format("param.set: {}", why));
    };
    // This has to precede the clamp, which would let a NaN through unchanged.
    if (!std::isfinite(m.value)) return refuse("the value is not finite");
    auto c = s.chain(m.chainKey);
    chain::SlotEntry* e = c ? slot_of(*c, m.slot) : nullptr;
    if (e == nullptr) return refuse("no such chain or slot");
    if (!e->plugin) return refuse("the slot hosts no plugin");
    const std::uint64_t edits = e->plugin->edits();
    auto r = e->plugin->host_set(m.pluginId, std::clamp(m.value, 0.0f, 1.0f));
    if (!r) return refuse(r.error());
    // An edit the controller makes as it takes the set follows the set: it
    // is the engine's, not the plugin's own (unless one was still unseen).
    std::uint64_t seen = edits;
    // With lastEdits and edits both at 7 and the set moving edits to 8, lastEdits becomes 8 and
    // poll_plugins sees nothing new. Had lastEdits still been 6, the exchange fails and the next
    // poll counts the unseen edit as the plugin's own.
    e->lastEdits.compare_exchange_strong(seen, e->plugin->edits());
    e->hostChanges.fetch_add(1);
    const std::uint64_t gen = e->childGen.fetch_add(1) + 1;
    // While the plugin still has the set pending, the flag makes poll_plugins raise the generation
    // once more when it is through.
    if (e->plugin->host_set_pending()) e->hostSetPending.store(true);
    wire::answer_reply(w(), kind::kParamSet, op.id, codec::ParamSetReply{m.chainKey, m.slot, m.pluginId, *r, gen}, {},
                       corr);
  }

  void operator()(OpSlotEnabled& op) {
    const auto& m = op.meta;
    bool ok = false;
    // A slot without a plugin can be switched too; only an unknown chain or a slot index out of
    // range gives ok false.
    if (auto c = s.chain(m.chainKey); c && m.slot < (*c)->slot_count()) {
      (*c)->slot(m.slot).enabled.store(m.enabled);
      ok = true;
    }
    diag::log(qor_log::Level::Info, qor_log::Area::Host, "slot.enabled",
              {{"chain", m.chainKey}, {"slot", m.slot}, {"enabled", m.enabled}, {"ok", ok}});
    wire::answer_reply(w(), kind::kSlotSetEnabled, op.id, codec::SlotEnabledReply{m.chainKey, m.slot, m.enabled, ok},
                       {}, corr);
  }

  // Windows are closed while their chains still exist; shutdown then writes the reports and ends
  // the process.
  void operator()(OpShutdown& op) {
    close_windows(s, ed, std::nullopt);
    shutdown(s, op.id);
  }
};

}  // namespace

void message_thread(Channel& ch, const SharedRef& shared, const qor_ffi::bridge::MachReceive* port) {
  Loop loop{*shared, port, {}, {}, std::nullopt};
  auto last_poll = std::chrono::steady_clock::now();
  for (;;) {
    // With a window open the loop turns faster, so that the windows stay
    // responsive and edits made in them are seen soon.
    const bool windows = !loop.ed.windows.empty();
    bool closed = false;
    auto posted = ch.wait(windows ? 10 : 50, closed);
    // Reached only when the channel is closed and drained, so messages posted before the close
    // have been handled. The process ends here without the reports that shutdown writes.
    if (closed) {
      close_windows(*shared, loop.ed, std::nullopt);
      proc_exit::exit_now(0);
    }
    tend_editors(*shared, loop.ed);
    if (!posted) {
      // Idle turns poll at most every 16 or 50 ms. With windows open the wait is 10 ms, so a poll
      // usually falls on every second idle turn.
      if (std::chrono::steady_clock::now() - last_poll >= std::chrono::milliseconds(windows ? 16 : 50)) {
        poll_plugins(*shared);
        // The arena's upkeep is done on idle turns only, so it does not delay a waiting message.
        auto& arena = qor_ffi::arena::RtArena::global();
        (void)arena.drain_orphans();
        (void)arena.grow_ahead();
        last_poll = std::chrono::steady_clock::now();
      }
      continue;
    }
    // Lives until the end of this turn, so what the poll below logs falls under the message's id
    // as well.
    const auto scope =
        qor_log::CorrScope::enter(posted->corr ? std::optional<std::string_view>(*posted->corr) : std::nullopt);
    loop.corr = posted->corr;
    std::visit(loop, posted->op);
    // Polled straight after each message, without the interval, so that a busy queue does not
    // starve the plugins.
    poll_plugins(*shared);
    last_poll = std::chrono::steady_clock::now();
  }
}

// Gathers the counters, releases each chain, writes the optional report files, replies and exits.
// The chains are taken out of the map first, and this function then holds them.
void shutdown(Shared& shared, std::uint64_t id) {
  auto chains = shared.take_all();
  // Read before any chain is released, so the memory figures describe the process with its chains
  // loaded.
  const auto st = qor_ffi::arena::RtArena::global().stats();
  const std::uint64_t live_wired = qor_ffi::os::LockedRegion::live_wired_bytes();
  const std::uint64_t ranges = qor_ffi::os::g_range_wired_bytes.load();
  auto page = shared.page();
  std::string counters;
  counters += fmt::format(
      "rt_arena wired_bytes {} live_bytes {} unwired_bytes {} orphaned {} lock_refused {} chunks {} large {} host_live "
      "{}\n",
      st.wired_bytes, st.live_bytes, st.unwired_live_bytes, st.orphans_lost, st.budget_refusals + st.mlock_failures,
      st.chunk_count, st.large_count, st.heap_bytes);
  // The two figures are read separately, so the difference is held at 0 should the ranges come out
  // larger.
  counters +=
      fmt::format("locked_regions mapped_bytes {} wired_bytes {} ranges_wired_bytes {}\n",
                  qor_ffi::os::g_region_mapped_bytes.load(), live_wired >= ranges ? live_wired - ranges : 0, ranges);
  counters += fmt::format("child_page wired_bytes {} unwired_bytes {}\n",
                          page && page->mapping().view_locked() ? page->mapping().len() : 0,
                          shared.counters.pageUnwiredBytes.load());
  counters +=
      fmt::format("diag corr_ignored {} log_set_applied {} log_set_refused {}\n", shared.counters.corrIgnored.load(),
                  shared.counters.logSetApplied.load(), shared.counters.logSetRefused.load());
  std::string stats;
  for (auto& [key, c] : chains) {
    for (std::size_t i = 0; i < c->slot_count(); ++i) {
      const auto& e = c->slot(i);
      counters += fmt::format(
          "chain {} slot {} reactivations {} bypassed {} stalls {} dropped_params {} misaligned {} calls {}\n", key, i,
          e.reactivations.load(), e.bypassedTotal.load(), e.stalls.load(), e.plugin ? e.plugin->dropped_params() : 0,
          e.misalignedTotal.load(), e.calls.load());
    }
    counters += fmt::format("chain {} rt_scratch checked 0 unwired 0\n", key);
    // The slot counters above are formatted before this call, while the slots are still as they
    // ran.
    auto samples = release(shared, *c);
    counters += fmt::format("chain {} wired region_bytes {} stack_bytes {} stack_unwired_bytes {} stack_used 0\n", key,
                            c->regionWired, c->stackWired, c->stackUnwired);
    // Samples come in pairs, one line each. Testing i + 1 leaves out a last value without a
    // partner: five values give two lines. A chain whose thread did not stop has no samples.
    if (samples)
      for (std::size_t i = 0; i + 1 < samples->size(); i += 2)
        stats += fmt::format("{} {} {}\n", key, (*samples)[i], (*samples)[i + 1]);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // reply goes out; the counters file below works the same way.
  if (shared.opts.stats) std::ofstream(*shared.opts.stats, std::ios::trunc) << stats;
  counters += fmt::format("state_empty_sets {}\n", shared.counters.stateEmptySets.load());
  counters += fmt::format("foreign_images {}\n", qor_hc_sys::load_check::foreign_images());
  const auto& n = shared.counters;
  counters += fmt::format("editor_windows opened {} closed {} on_screen {} generic {}\n", n.windowsOpened.load(),
                          n.windowsClosed.load(), n.windowsOnScreen.load(), n.windowsGeneric.load());
  counters += fmt::format("editor_closed sent {}\n", n.editorClosedSent.load());
  counters += fmt::format("editor_guard restored {} armed {}\n", n.guardsRestored.load(), n.guardsArmed.load());
  // Windows are never minimised by the child.
  counters += fmt::format("editor_windows refronted {} minimized 0\n", n.windowsRefronted.load());
  if (shared.opts.counters) std::ofstream(*shared.opts.counters, std::ios::trunc) << counters;
  // Comes after both files, so an engine that waits for this reply can then read them.
  wire::reply(*shared.writer, kind::kShutdown, id, codec::Empty{});
  proc_exit::exit_now(0);
}

}  // namespace qor_host_child::host
