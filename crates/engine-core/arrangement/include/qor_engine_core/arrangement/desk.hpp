#pragma once
// The arrangement desk's state: the requests held per arrangement, the jobs
// on the apply worker, the finished steps parked for the writer, and each
// arrangement's installed state with its references. The control's record
// holds one; the desk's functions (arrangement.hpp) take it beside the
// session. Control thread only, except the worker's epoch and graveyard flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor_contract/ops.hpp"
#include "qor_contract/types.hpp"
#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_engine_core/persistence/arrangements.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::arr_ops {

enum class Kind : std::uint8_t { ApplyOps, Undo, Redo, UndoRemoteBatch };

/// A request waiting for its arrangement.
struct Held {
  std::optional<std::string> digest;
  std::optional<qor_wire::service::Reply> reply;
  qor_json::Value params;
  Kind method = Kind::ApplyOps;
  /// The request line, when the server kept it (a request with ops).
  std::shared_ptr<const std::string> text = nullptr;
};

/// The batch identity of a request with a batch id.
struct BatchReq {
  std::string id;
  std::string digest;
  std::uint64_t first_base = 0;
};

/// A request sent to the worker.
struct InFlight {
  std::string id;
  std::optional<qor_wire::service::Reply> reply;
  Kind method = Kind::ApplyOps;
  std::optional<BatchReq> batch;
  std::string source;
  /// The live state's tag when the step started from a live history.
  struct StartTag {
    bool from_history = false;
    std::uint64_t tag = 0;
  };
  StartTag start_tag;
  std::uint64_t head = 0;
  std::uint64_t catalog_gen = 0;
  std::uint64_t gen = 0;
  /// The references the worker reported before running the step.
  std::optional<qor_model::arrangement::ArrangementRefs> refs;
};

/// One installed arrangement's state.
struct ArrState {
  /// (seq, references) of batches committed since `refs` was derived.
  std::vector<std::pair<std::uint64_t, qor_model::arrangement::ArrangementRefs>> pending;
  std::uint64_t gen = 0;
  std::shared_ptr<const qor_model::arrangement::ArrangementRefs> refs;
  std::uint64_t refs_seq = 0;
};

}  // namespace qor_engine_core::arr_ops

namespace qor_engine_core::arrangement {

/// The one arrangement request of the open project that waits for its
/// writer job (the journals an insert or removal needs).
struct PendingArr {
  qor_model::journal::Logged intent{qor_model::journal::Logged::Undo{0}};
  /// The "arrangement.insert" wire form: the new arrangement's id and document.
  std::optional<std::pair<std::string, arrangements::JsonPtr>> add;
  std::chrono::steady_clock::time_point sent{};
  /// The request it resumes as: its actor and batch.
  request::Context rq;
  std::uint64_t fly_token = 0;
  std::optional<qor_wire::service::Reply> reply;
  writer::Ticket ticket = 0;
  std::set<std::string> involved;
  std::set<std::string> brought;
  bool is_step = false;
  /// Shared with the job: whoever sets it first wins (the writer when it
  /// starts the job, the control when it gives up on it).
  std::shared_ptr<std::atomic<bool>> claim;
};

/// The arrangement desk.
struct ArrDesk {
  arr_worker::Worker worker;
  std::map<std::string, std::deque<arr_ops::Held>> held;
  std::map<std::string, std::uint64_t> in_flight;
  std::map<std::uint64_t, arr_ops::InFlight> jobs;
  std::map<std::string, std::pair<arr_ops::InFlight, arr_worker::Outcome>> parked;
  /// The insert or removal waiting for its writer job, if any.
  std::optional<PendingArr> pending;
  std::vector<qor_wire::service::Reply> orphans;
  std::vector<std::shared_ptr<const void>> graveyard;
  std::uint64_t epoch = 0;
  std::uint64_t job_tag = 0;
  std::uint64_t install_count = 0;
  std::map<std::string, arr_ops::ArrState> states;
  /// The first seq each arrangement's compacted op log keeps.
  std::map<std::string, std::uint64_t> first_kept;
  bool derive_wanted = false;
  bool derive_in_flight = false;
  /// The scene catalogue the ops check against, built for the project value
  /// `of`; a change of any of its rows raises the generation, which a step
  /// on the worker checks when it comes back.
  struct Catalog {
    qor_model::types::ProjectPtr of;
    std::shared_ptr<const qor_contract::ops::Env> env;
    std::shared_ptr<const qor_contract::types::SceneCatalog> rows;
    std::uint64_t gen = 0;
  } catalog;

  std::chrono::milliseconds wait_limit{7350};
  std::chrono::milliseconds commit_limit{8600};
  std::uint64_t inline_bound = arr_worker::kInlineBound;
  std::uint64_t job_byte_limit = arr_worker::kJobByteLimit;
  std::uint64_t remote_ops_limit = 750000;
  static constexpr std::size_t kFifoRoom = 8;
  static constexpr std::size_t kJobsRoom = 3;
};

}  // namespace qor_engine_core::arrangement
