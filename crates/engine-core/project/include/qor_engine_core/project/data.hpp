#pragma once
// The stored-data requests of the engine control: "data.put",
// "entity.putData", "intent.submit" of "entity.setData", the reads
// "data.get", "entity.getData" and "entity.getCache", and the copies whose
// entity data names the ids they copy.
//
// Every write of one entity's key goes through that key's queue: writes of a
// key apply in arrival order with at most one of them at the writer, while
// other keys go ahead. The document change itself is one journaled
// "entity.setData", so it is undone like any other edit. A writer message
// that awaits a receipt is a job under a number of the control's one job
// counter; the receipt finds its request by it.
//
// Control thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/base/intent_batch.hpp"
#include "qor_engine_core/persistence/data.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Session;
struct Call;
}  // namespace qor_engine_core::control

namespace qor_engine_core::project {
struct ProjectDesk;
}  // namespace qor_engine_core::project

namespace qor_engine_core::facade {
struct Copy;
}  // namespace qor_engine_core::facade

namespace qor_engine_core::control::stored {

using project::ProjectDesk;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using qor_wire::service::Reply;

/// A value to store (shared with the writer message).
struct Store {
  std::shared_ptr<const Value> value;
};
/// A reference to set, with the lists the request gave.
struct SetRef {
  std::string ref;
  std::optional<std::vector<std::string>> blobs, ids;
};
struct Remove {};
using What = std::variant<Store, SetRef, Remove>;

/// One queued write of a key.
struct Op {
  qor_model::entity_data::DataTarget target;
  bool in_flight = false;
  std::uint64_t job = 0;
  std::string key;
  std::string actor;
  std::optional<std::string> group;
  std::optional<intent_batch::Ask> batch;
  std::uint64_t token = 0;
  /// Absent: no check; holding none: the key must be empty.
  std::optional<std::optional<std::string>> if_ref;
  What what = Remove{};
  std::optional<Reply> reply;
  bool undo = true;
  /// From "entity.putData": its answer names the stored reference.
  bool put = false;
};

/// (target key, data key).
using QueueKey = std::pair<std::string, std::string>;

/// What the writer taught about a reference: its blobs and ids.
struct Learned {
  std::string path;
  std::vector<std::string> blobs;
  std::vector<qor_model::uuid::Uuid> ids;
};

/// A copy waiting for the writer to rewrite its values under the new ids.
struct PendingCopy {
  /// A member of an entity's "data" that is rewritten: on the copied track,
  /// on the scene (no index) or on one of the scene's tracks.
  struct Place {
    std::optional<std::size_t> track;
    std::string key;
    std::string ref;
  };
  /// What the source held when the copy began: still held at its receipt.
  struct Held {
    qor_model::uuid::Uuid id;
    std::string key;
    std::string ref;
  };
  std::shared_ptr<facade::Copy> copy;
  std::vector<Place> places;
  std::vector<Held> held;
  /// The distinct references sent, in the order the receipt answers them.
  std::vector<std::string> refs;
  std::string actor;
  std::optional<intent_batch::Ask> batch;
  std::uint64_t token = 0;
  std::optional<Reply> reply;
  std::chrono::steady_clock::time_point started;
};

/// The writer jobs a data request waits on, by kind.
struct DirectPut {
  Reply reply;
};
struct Head {
  QueueKey key;
};
struct ReadJob {
  Reply reply;
  data::Read read;
};
struct CacheReadJob {
  Reply reply;
  std::vector<std::string> keys;
};
struct CachePutJob {
  Reply reply;
};
using Waiting = std::variant<DirectPut, Head, ReadJob, CacheReadJob, CachePutJob, PendingCopy>;

/// The engine control's stored-data state.
struct Writes {
  std::map<QueueKey, std::deque<Op>> queues;
  /// Operations queued over all keys.
  std::size_t queued = 0;
  std::map<std::uint64_t, Waiting> jobs;
  /// A project switch held while data writes drain, and when it stops waiting.
  std::optional<qor_wire::service::Request> switch_request;
  std::chrono::steady_clock::time_point switch_deadline{};
  /// The one-shot undo-wait fault was spent.
  bool undo_fault_spent = false;
};

inline constexpr std::size_t kQueuedMax = 4096;
inline constexpr std::uint64_t kDocDataBytes = 268435456;
inline constexpr std::size_t kRefsMax = 1024;
inline constexpr std::size_t kKeysMax = 128;
inline constexpr std::chrono::milliseconds kSwitchWait{2000};
inline constexpr std::chrono::nanoseconds kCopyTimeout{8600000000};
inline constexpr std::uint64_t kCopyLimit = 134217728;
/// A reference whose size is not recorded counts this much for a copy.
inline constexpr std::uint64_t kUnrecordedCopyBytes = 1048576;

// ---------------------------------------------------------- handlers ----

std::expected<Value, RpcError> data_put(Session& e, ProjectDesk& d, Cx& cx, Call& c);
std::expected<Value, RpcError> entity_put_data(Session& e, ProjectDesk& d, Cx& cx, Call& c);
/// "intent.submit" whose command is "entity.setData".
std::expected<Value, RpcError> entity_set_data(Session& e, ProjectDesk& d, Cx& cx, Call& c);
std::expected<Value, RpcError> data_get(Session& e, ProjectDesk& d, Cx& cx, Call& c);
std::expected<Value, RpcError> entity_get_data(Session& e, ProjectDesk& d, Cx& cx, Call& c);
std::expected<Value, RpcError> entity_get_cache(Session& e, ProjectDesk& d, Cx& cx, Call& c);
/// The request's target, its invalid parameters refused below "/target".
std::expected<qor_model::entity_data::DataTarget, RpcError> target_of(const Value& params);
/// The request's reply, taken for a later answer.
Reply take_reply(Call& c);
/// params.command is exactly "entity.setData".
bool is_set_data(const Value& params);

/// A copy of a track into a scene (`track`), or a scene's duplicate: whether
/// the source's entity data names an id the copy includes (the values are
/// then rewritten first).
bool copy_needs_rewrite(const Session& e, bool track, const Value& params);
std::expected<Value, RpcError> copy_with_rewrite(Session& e, ProjectDesk& d, Cx& cx, Call& c, bool track);
/// The receipt of a copy's rewritten values.
void copy_remapped(Session& e, ProjectDesk& d, Cx& cx, writer::rc::DataRemapped& r);
/// Copies past their time-out are answered COPY_TIMEOUT.
void copy_tick(Session& e, ProjectDesk& d, Cx& cx);
/// The entity data an inserted track or scene carries: values this engine
/// put lately, with their own blobs and ids.
std::optional<RpcError> check_native_data(const Session& e, const qor_model::command::Command& c);
/// The known entry of a reference: recorded, and confirmed within half the
/// grace period (or stamped in the future).
bool confirmed_lately(const Session& e, const std::string& ref);
/// Records a value the writer stored or confirmed.
void learn(Session& e, const writer::DataDone& d);

// ------------------------------------------------------------ queue ----

/// The common guard of every data write.
std::expected<void, RpcError> data_writable(const Session& e, const ProjectDesk& d);
/// Offers a message to the writer.
std::expected<void, RpcError> writer_send(Session& e, writer::ToWriter m);
/// A new number of the control's job counter.
std::uint64_t next_job(Session& e);
void enqueue(Session& e, ProjectDesk& d, Cx& cx, Op op, Reply reply);
void pump(Session& e, ProjectDesk& d, Cx& cx, const QueueKey& key);
/// The wall-clock time of the data bookkeeping (the collection clock).
data::GcTime wall(const Session& e);

// ------------------------------------------------- receipts and switch ----

/// The job a receipt completes, taken off the tables; none when no project
/// is open or nothing waits under the number.
std::optional<Waiting> take_job(Session& e, ProjectDesk& d, std::uint64_t ticket);
/// A data receipt (stored, remapped, read, cache read, cache put); false
/// when the receipt is of another kind.
bool receipt(Session& e, ProjectDesk& d, Cx& cx, writer::Receipt& r);
/// ENGINE_BUSY "The project is closing; retry" while a project switch is
/// held; nothing otherwise.
std::optional<RpcError> switch_held(const ProjectDesk& d);
/// Holds a project switch (a request whose row waits for the data writes)
/// while data writes are in flight; true when the request was held or refused.
bool holds_switch(Session& e, ProjectDesk& d, Cx& cx, qor_wire::service::Request& rq);
/// Continues a held switch once nothing is in flight or its wait ran out.
void switch_drained(Session& e, ProjectDesk& d, Cx& cx);
/// Answers every data write of the document WRITE_ABANDONED (reads
/// NO_PROJECT) and clears the queues; how many writes were abandoned.
std::size_t abandon_data(Session& e, ProjectDesk& d, Cx& cx);
/// The switch handlers: abandons what is left, with the line on standard error.
void document_switch(Session& e, ProjectDesk& d, Cx& cx);
/// Every tick: a gone writer fails the writes, copies time out, a held switch drains.
void tick(Session& e, ProjectDesk& d, Cx& cx);
/// At the engine's stop: what was never written is reported.
void stop(Session& e, ProjectDesk& d);

}  // namespace qor_engine_core::control::stored
