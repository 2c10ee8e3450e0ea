#pragma once
// The arrangement apply worker: the bounded apply of one step (run at once
// on the control thread with a small cap, or with a large one off it), the
// refusals every arrangement request shares, the references a step's ops
// hold, and the "qor-arr-apply" thread with its messages.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qor_contract/history.hpp"
#include "qor_engine_core/persistence/arr_worker.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::arr_worker {

// ---- refusals ----

/// -32602 "Invalid params: {pointer}: {why}", details {"pointer", "why"} plus
/// the entries of `extra` when it is an object.
qor_wire::codes::RpcError invalid_params(std::string_view pointer, std::string_view why,
                                         const qor_json::Value& extra = qor_json::Value());
/// UPDATE_REQUIRED for an op kind or a contract version this engine does not know.
qor_wire::codes::RpcError update_required(std::optional<std::string_view> kind,
                                          std::optional<std::string_view> version);
/// The first op whose kind applyOps may not name or does not know.
std::optional<qor_wire::codes::RpcError> check_kinds(const std::vector<qor_json::Value>& ops,
                                                     const std::optional<std::string>& version);
/// CONTRACT, ARRANGEMENT_IDENTITY or UPDATE_REQUIRED of a history error.
qor_wire::codes::RpcError history_rpc(const qor_contract::history::HistoryError& e);
/// The refusal of an undo of a set of remote batches.
qor_wire::codes::RpcError set_refusal_rpc(const qor_contract::history::SetRefusal& r);

// ---- the bounded apply ----

/// What a request asks of an arrangement's history.
struct Step {
  struct Apply {
    std::vector<qor_json::Value> ops;
    /// Each op's text as the request gave it (its own key order), for the
    /// echo of a dropped op; empty when the request line was not kept.
    std::vector<std::string> given;
    std::optional<std::string> label;
    std::optional<std::string> contract_version;
    bool undoable = true;
    qor_contract::history::Source source = qor_contract::history::Source::Edit;
  };
  struct Undo {};
  struct Redo {};
  struct UndoRemoteBatch {
    std::optional<std::uint64_t> seq;
  };
  struct UndoRemoteSet {
    std::vector<std::uint64_t> seqs;
    std::optional<std::vector<std::uint64_t>> only;
  };
  std::variant<Undo, Redo, Apply, UndoRemoteBatch, UndoRemoteSet> v;
};

/// What a run gives back: the step's result (none: nothing to do), the
/// changed history, the op-log line and the references the applied ops hold.
struct Outcome {
  std::optional<qor_contract::history::StepResult> step;
  qor_contract::history::History history;
  std::optional<qor_json::Value> line;
  qor_model::arrangement::ArrangementRefs refs;
};
/// The run's line would pass the byte cap: an estimate (the cap plus one).
struct OverCap {
  std::uint64_t estimate = 0;
};
using Bounded = std::variant<Outcome, OverCap, qor_wire::codes::RpcError>;

/// The byte cap of a step run at once on the control thread.
inline constexpr std::uint64_t kInlineBound = 28672;
/// The byte cap of a step run off the control thread.
inline constexpr std::uint64_t kJobByteLimit = 67108864;

/// Any thread: runs the step on the working history `h`; never touches
/// anything else.
Bounded run_bounded_tagged(qor_contract::history::History h, Step step, const qor_contract::ops::Env* env,
                           std::uint64_t cap, const qor_contract::history::Tag* tag);
/// Any thread: the same with the large limit, where passing it is a refusal.
std::expected<Outcome, qor_wire::codes::RpcError> run_limited_tagged(qor_contract::history::History h, Step step,
                                                                     const qor_contract::ops::Env* env,
                                                                     std::uint64_t limit,
                                                                     const qor_contract::history::Tag* tag);

/// Any thread: the references the ops hold, each under `key`; ids are
/// resolved through `doc` (none: only the ids the ops name themselves).
qor_model::arrangement::ArrangementRefs op_refs(const std::vector<qor_contract::js::J>& ops,
                                                const qor_contract::js::J* doc, const std::string& key);

// ---- the worker thread ----

/// What a job starts from: the arrangement's live history, or its stored
/// document with the highest seq its op log used.
struct Start {
  struct Doc {
    std::shared_ptr<const qor_json::Value> doc;
    std::uint64_t last_seq = 0;
  };
  std::variant<std::shared_ptr<const qor_contract::history::History>, Doc> v;

  /// Any thread: the working history (a copy shares the history's
  /// persistent parts; a document gets a new history that continues its
  /// numbering).
  qor_contract::history::History history() const;
  /// Any thread: the references the step will hold, under `key`.
  qor_model::arrangement::ArrangementRefs refs_of(const Step& step, const std::string& key) const;
};

/// One request to apply off the control thread.
struct Job {
  std::string arrangement;
  std::optional<qor_contract::history::Tag> batch_tag;
  Step step;
  std::shared_ptr<const qor_contract::ops::Env> catalog;
  std::uint64_t job_tag = 0;
  std::uint64_t epoch = 0;
  Start start;
  std::uint64_t limit = kJobByteLimit;
};

/// A document whose reference index is wanted, with a pair the worker
/// hands back unchanged.
struct DeriveItem {
  std::string name;
  std::variant<qor_contract::js::J, std::shared_ptr<const qor_json::Value>> doc;
  std::pair<std::uint64_t, std::uint64_t> pair;
};
struct Derive {
  std::vector<DeriveItem> items;
  std::uint64_t epoch = 0;
};
/// Values released on the worker thread rather than on the control thread.
struct Graveyard {
  std::vector<std::shared_ptr<const void>> values;
};
using Msg = std::variant<Job, Derive, Graveyard>;

/// Posted before a job runs: the references its request holds meanwhile.
struct JobRefs {
  qor_model::arrangement::ArrangementRefs refs;
  std::uint64_t job_tag = 0;
  std::uint64_t epoch = 0;
};
/// Posted when a job ends.
struct Receipt {
  std::expected<Outcome, qor_wire::codes::RpcError> result;
  std::chrono::steady_clock::duration elapsed{};
  std::uint64_t job_tag = 0;
  std::uint64_t epoch = 0;
};
/// Posted when a derive ends; `failed` with no entries when it panicked.
struct Derived {
  struct Entry {
    std::string name;
    std::pair<std::uint64_t, std::uint64_t> pair;
    std::shared_ptr<const qor_model::arrangement::ArrangementRefs> refs;
  };
  std::vector<Entry> refs;
  std::uint64_t epoch = 0;
  bool failed = false;
};

/// The reference index of a stored document.
qor_model::arrangement::ArrangementRefs refs_of_doc(const qor_json::Value* doc);

/// The epoch value that tells the worker it is stopping.
inline constexpr std::uint64_t kStopping = UINT64_MAX;
/// The queue's room.
inline constexpr std::size_t kQueueRoom = 5;

struct WorkerCore;

/// The control thread's handle on the "qor-arr-apply" thread.
class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  /// Starting thread: the queue, the shared epoch (0) and busy flag, and
  /// the thread; the system's error text when it cannot start. `job_delay`
  /// (lab builds) is slept before each job; `job_taken` (tests) is called on
  /// the worker thread as each job leaves the queue, before that sleep.
  static std::expected<Worker, std::string> start(qor_wire::service::Waker waker,
                                                  std::chrono::milliseconds job_delay = std::chrono::milliseconds(0),
                                                  std::function<void()> job_taken = {});
  /// Control thread: offers the message without waiting; gives it back when
  /// the queue is full, the thread has ended or the worker was stopped.
  std::optional<Msg> try_send(Msg m);
  /// Control thread: publishes a new epoch (release).
  void set_epoch(std::uint64_t epoch);
  /// Control thread: the graveyard-busy flag shared with the thread.
  std::atomic<bool>* graveyard_busy();
  /// Control thread: the stopping epoch, the queue closed, then the thread
  /// joined within `limit` (else left running, with a line on standard error).
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(2));
  bool running() const { return core_ != nullptr; }

 private:
  std::shared_ptr<WorkerCore> core_;
  std::optional<std::thread> thread_;
};

}  // namespace qor_engine_core::arr_worker
