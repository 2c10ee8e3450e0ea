// The "qor-arr-apply" thread: costly arrangement steps, reference indexes of
// whole documents, and the release of values the control thread let go.
// Every job carries its start state in and its whole end state out; the
// thread keeps nothing between messages. A panic is caught per message and
// never crosses back: the control thread sees a typed result.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_engine_core/base/channel.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/thread.hpp"

namespace qor_engine_core::arr_worker {

namespace hist = qor_contract::history;
using qor_contract::js::J;
using Clock = std::chrono::steady_clock;

// State shared by the control side and the thread. Each holds it through a shared_ptr, so a thread
// that is detached at stop still has a live queue and flags.
struct WorkerCore {
  Channel<Msg> queue{kQueueRoom};
  // The control side stores the current epoch and the thread compares each job with it. The value
  // kStopping is reserved and means no further job should run.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> graveyard_busy{false};
  // Set as the thread's last act. stop() polls it because a thread join has no time limit.
  std::atomic<bool> ended{false};
};

// Gives the step a history of its own: a copy when the start holds a shared one, otherwise a new
// one built from the document. An absent document and a JSON null are treated alike.
hist::History Start::history() const {
  if (const auto* h = std::get_if<std::shared_ptr<const hist::History>>(&v)) return **h;
  const auto& d = std::get<Doc>(v);
  std::optional<J> doc;
  if (d.doc && !d.doc->is_null()) doc = J::from_json(*d.doc);
  auto h = hist::History::make(doc ? &*doc : nullptr);
  h.reserve_through(d.last_seq);
  return h;
}

namespace {

std::vector<J> to_j(const std::vector<qor_json::Value>& ops) {
  std::vector<J> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back(J::from_json(op));
  return out;
}

}  // namespace

// Finds what a step will touch before it runs. An apply is read from its own ops, an undo, redo or
// remote undo from the inverse of the rows it would revert. A start that holds only a document has
// no rows to read, so there every step but an apply gives empty references.
qor_model::arrangement::ArrangementRefs Start::refs_of(const Step& step, const std::string& key) const {
  const auto* hp = std::get_if<std::shared_ptr<const hist::History>>(&v);
  if (!hp) {
    const auto* a = std::get_if<Step::Apply>(&step.v);
    if (!a) return {};
    const auto& d = std::get<Doc>(v);
    std::optional<J> doc;
    if (d.doc && !d.doc->is_null()) doc = J::from_json(*d.doc);
    return op_refs(to_j(a->ops), doc ? &*doc : nullptr, key);
  }
  const hist::History& h = **hp;
  const J* doc = h.doc() ? &*h.doc() : nullptr;
  if (const auto* a = std::get_if<Step::Apply>(&step.v)) return op_refs(to_j(a->ops), doc, key);
  if (std::holds_alternative<Step::Undo>(step.v) || std::holds_alternative<Step::Redo>(step.v)) {
    // An empty stack gives no row, and so empty references rather than an error.
    const auto* row = h.top_row(std::holds_alternative<Step::Undo>(step.v) ? hist::Stack::Undo : hist::Stack::Redo);
    return row ? op_refs(row->inverse, doc, key) : qor_model::arrangement::ArrangementRefs{};
  }
  if (const auto* r = std::get_if<Step::UndoRemoteBatch>(&step.v)) {
    const auto* row = h.remote_row(r->seq);
    return row ? op_refs(row->inverse, doc, key) : qor_model::arrangement::ArrangementRefs{};
  }
  qor_model::arrangement::ArrangementRefs out;
  // Sequence numbers with no remote row are skipped here; the step itself reports them when it
  // runs.
  for (auto seq : std::get<Step::UndoRemoteSet>(step.v).seqs)
    if (const auto* row = h.remote_row(seq)) merge_refs(out, op_refs(row->inverse, doc, key));
  return out;
}

qor_model::arrangement::ArrangementRefs refs_of_doc(const qor_json::Value* doc) {
  if (!doc || doc->is_null()) return refs_of_j(nullptr);
  const J j = J::from_json(*doc);
  return refs_of_j(&j);
}

namespace {

qor_wire::codes::RpcError stale() { return qor_wire::codes::RpcError::typed("NO_PROJECT", "No project is open"); }

/// Worker thread: one job; false when the control thread is gone.
bool run_job(WorkerCore& core, const qor_wire::service::Waker& waker, Job job, std::chrono::milliseconds delay) {
  // The delay is skipped once stopping. The epoch is read again after it, so a change made during
  // the sleep is seen.
  if (delay.count() > 0 && core.epoch.load(std::memory_order_acquire) != kStopping) std::this_thread::sleep_for(delay);
  std::uint64_t now_epoch = core.epoch.load(std::memory_order_acquire);
  // Returns true without a receipt: the loop then keeps draining the closed queue instead of
  // breaking off.
  if (now_epoch == kStopping) return true;
  const auto started = Clock::now();
  // Starts as the stale answer, so a job whose epoch is outdated at either check below sends a
  // receipt with NO_PROJECT.
  std::expected<Outcome, qor_wire::codes::RpcError> result = std::unexpected(stale());
  if (job.epoch == now_epoch) {
    try {
      // Sent ahead of the step, under a "@pending" key, so the control thread learns what is being
      // touched while the step still runs. It must also precede the run because job.step is moved
      // there.
      JobRefs refs{job.start.refs_of(job.step, fmt::format("{}@pending", job.arrangement)), job.job_tag, job.epoch};
      if (!waker.wake(std::move(refs))) return false;
    } catch (...) {
      // A failure to work out the references is logged and the job still runs.
      qor_ffi::crash_log::caught("arr_worker.refs");
    }
    // Computing the references takes time, so the epoch is checked once more before the costly
    // part.
    now_epoch = core.epoch.load(std::memory_order_acquire);
    if (now_epoch == kStopping) return true;
    if (job.epoch == now_epoch) {
      try {
        result = run_limited_tagged(job.start.history(), std::move(job.step), job.catalog.get(), job.limit,
                                    job.batch_tag ? &*job.batch_tag : nullptr);
      } catch (...) {
        qor_ffi::crash_log::caught("arr_worker.job");
        // An exception becomes an internal error, which keeps the receipt below going out.
        result = std::unexpected(qor_wire::codes::RpcError::internal());
      }
    }
  }
  // The elapsed time starts after the artificial delay and includes the work on the references.
  Receipt r{std::move(result), Clock::now() - started, job.job_tag, job.epoch};
  return waker.wake(std::move(r));
}

// Builds references for a list of documents, all or nothing: one exception discards those already
// finished and marks the answer failed. The epoch is not checked here but echoed in the answer.
bool run_derive(const qor_wire::service::Waker& waker, Derive d) {
  Derived out;
  out.epoch = d.epoch;
  try {
    for (auto& item : d.items) {
      qor_model::arrangement::ArrangementRefs refs;
      if (const auto* j = std::get_if<J>(&item.doc)) refs = refs_of_j(j->is_null() ? nullptr : j);
      else refs = refs_of_doc(std::get<std::shared_ptr<const qor_json::Value>>(item.doc).get());
      out.refs.push_back({std::move(item.name), item.pair,
                          std::make_shared<const qor_model::arrangement::ArrangementRefs>(std::move(refs))});
    }
  } catch (...) {
    qor_ffi::crash_log::caught("arr_worker.derive");
    out.refs.clear();
    out.failed = true;
  }
  return waker.wake(std::move(out));
}

/// Worker thread: the loop, until the queue is closed and empty.
void serve(WorkerCore& core, const qor_wire::service::Waker& waker, std::chrono::milliseconds delay,
           const std::function<void()>& job_taken) {
  while (auto m = core.queue.recv()) {
    bool live = true;
    if (auto* job = std::get_if<Job>(&*m)) {
      // Called before run_job, and so before its delay.
      if (job_taken) job_taken();
      live = run_job(core, waker, std::move(*job), delay);
    } else if (auto* d = std::get_if<Derive>(&*m)) {
      live = run_derive(waker, std::move(*d));
    } else {
      // The values are moved out and the flag cleared before they are destroyed, so the flag
      // covers the wait in the queue and not the release, which may be slow.
      auto values = std::move(std::get<Graveyard>(*m).values);
      core.graveyard_busy.store(false, std::memory_order_release);
      values.clear();
    }
    // A failed wake means nobody is left to receive answers, so the remaining messages are not
    // worked through.
    if (!live) break;
  }
}

}  // namespace

Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() { stop(); }

// Starts the thread with its own share of the core. If the system cannot create a thread, its
// error text is returned instead of a Worker.
std::expected<Worker, std::string> Worker::start(qor_wire::service::Waker waker, std::chrono::milliseconds job_delay,
                                                 std::function<void()> job_taken) {
  Worker w;
  w.core_ = std::make_shared<WorkerCore>();
  try {
    w.thread_.emplace(qor_ffi::os::start_thread("qor-arr-apply", [core = w.core_, waker = std::move(waker), job_delay,
                                                                  job_taken = std::move(job_taken)]() {
      try {
        // Catches what escapes the per-message handlers, such as an exception from job_taken, so
        // the queue is still closed and ended is still set.
        serve(*core, waker, job_delay, job_taken);
      } catch (...) {
        qor_ffi::crash_log::caught("arr_worker.serve");
      }
      // A thread that ends takes no more messages.
      core->queue.close();
      core->ended.store(true, std::memory_order_release);
    }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return w;
}

// An empty result means the message was queued. Otherwise the caller gets it back, whether the
// worker has stopped or the queue did not take it, and can decide what to do with it.
std::optional<Msg> Worker::try_send(Msg m) {
  if (!core_ || core_->epoch.load(std::memory_order_acquire) == kStopping) return m;
  if (core_->queue.offer_back(m) == Channel<Msg>::Offer::Sent) return std::nullopt;
  return m;
}

// Jobs already queued under another epoch are not removed; run_job answers them as stale when
// their turn comes.
void Worker::set_epoch(std::uint64_t epoch) {
  if (core_) core_->epoch.store(epoch, std::memory_order_release);
}

// Null once the worker has stopped. The flag lives in the shared core, so the pointer should not
// be kept past stop().
std::atomic<bool>* Worker::graveyard_busy() { return core_ ? &core_->graveyard_busy : nullptr; }

// Waits at most about limit for the thread to end. A second call, or one on a worker that never
// started, returns at once because core_ is null.
void Worker::stop(std::chrono::milliseconds limit) {
  if (!core_) return;
  // Stored before the queue is closed, so jobs still queued are skipped rather than run while the
  // thread drains.
  core_->epoch.store(kStopping, std::memory_order_release);
  core_->queue.close();
  if (thread_) {
    const auto until = Clock::now() + limit;
    while (!core_->ended.load(std::memory_order_acquire) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (core_->ended.load(std::memory_order_acquire)) {
      // The thread has already left its loop, so this join is short.
      thread_->join();
    } else {
      const auto ms = limit.count();
      // Whole seconds print as such: 2000 ms gives "2s" and 1500 ms gives "1500ms".
      qor_ffi::console::err("qor-core: qor-arr-apply did not finish its step within {}; stopping without it",
                            ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms));
      // The thread finishes its step by itself and keeps the core alive through its own share.
      thread_->detach();
    }
    thread_.reset();
  }
  core_.reset();
}

}  // namespace qor_engine_core::arr_worker
