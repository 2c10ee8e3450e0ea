#pragma once
// The session's record: the open project, the project operation in flight,
// the writer link and its tickets, the notices and the clock, with the errors
// every handler answers. Control thread only: nothing here is touched by
// another thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qor_contract/ops.hpp"
#include "qor_contract/types.hpp"
#include "qor_engine_core/base/intent_batch.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/base/stream_cap.hpp"
#include "qor_engine_core/persistence/arrangements.hpp"
#include "qor_engine_core/persistence/data.hpp"
#include "qor_engine_core/persistence/gc.hpp"
#include "qor_engine_core/persistence/goals.hpp"
#include "qor_engine_core/persistence/side.hpp"
#include "qor_engine_core/persistence/sync.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/copy.hpp"
#include "qor_engine_core/session/derived.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_audio::decode {
struct Header;
}  // namespace qor_audio::decode

namespace qor_compile {
class NoteMemo;
}  // namespace qor_compile

namespace qor_engine_core::control {

namespace fs = std::filesystem;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using qor_wire::service::Reply;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Value, RpcError>;

/// The latest commit refusal with the committed generation of that moment.
struct RefusedAt {
  writer::Refused refused;
  std::uint64_t generation = 0;
  /// Unsaved edits (in refusal steps) when the refusal was last announced.
  std::uint64_t bucket = 0;
};

/// What the edits beside it see of the arrangement request that waits for
/// its writer job (the arrangement desk holds the request).
struct ArrJobWaiting {
  bool is_step = false;
};

/// The note events and fader lanes the playback owner's compiles keep, made
/// while deck B played `deck_b`: another scene there starts a new memo.
struct CompileMemo {
  std::shared_ptr<qor_compile::NoteMemo> notes;
  qor_model::uuid::Uuid deck_b;
};

/// The open project.
struct Proj {
  /// The package folder; absent for a project without a package.
  std::optional<fs::path> path;
  writer::OpenedMode mode;
  qor_model::journal::Document document;
  qor_model::session::Session session;
  /// 16 lower-case hex digits, new at every open (the batch table's).
  std::string epoch;
  /// Batch ids with kept replies, made anew at every open.
  intent_batch::BatchState batches;
  qor_package::identity::Identity identity;
  std::map<std::string, std::string> stale_state;
  /// Why no new plugin state can be stored in the package, or nothing.
  std::optional<std::string> states_closed;
  std::map<std::string, arrangements::Arr> arrangements;
  std::optional<RefusedAt> refused;
  std::uint64_t committed_generation = 0;
  std::uint64_t committed_last_seq = 0;
  std::optional<Clock::time_point> unsaved_since;
  Clock::time_point last_edit{};
  /// The session changed and is not yet saved.
  std::optional<Clock::time_point> session_changed;
  bool commit_in_flight = false;
  /// Actions were appended since the last commit.
  bool actions_pending = false;
  /// An actions compaction was sent since the last commit ("compactionPending").
  bool actions_compacting = false;
  /// The side files ("notes.md", "plugin-data/...") as the writer last confirmed them.
  side::SideState side;
  /// The heads of the goals and actions ledgers, with appends already sent counted.
  goals::GoalsHead goals_head;
  goals::GoalsHead actions_head;
  /// Set by the first write failure of this open.
  std::optional<std::string> write_failure;
  /// Blob paths counted as present in the package.
  qor_model::apply::BlobSet known_blobs;
  /// A song without a package: the plugin states its captures named, by
  /// path, which the package its first save creates starts with.
  std::map<std::string, writer::Bytes> owed_states;
  /// The package's render-media index, replaced whole when a registration is sent.
  std::shared_ptr<const qor_model::media::MediaIndex> media = std::make_shared<const qor_model::media::MediaIndex>();
  /// Why arrangement/media.json was refused at open: it then takes no registration.
  std::optional<std::string> media_refused;
  std::uint64_t media_generation = 0;
  /// Arrangements added or brought back whose op logs no commit sent yet lists.
  std::set<std::string> restored;
  std::uint64_t arr_receipt_tag = 0;
  /// A commit is due: the package's arrangement state changed under it.
  bool commit_due = false;
  /// How far each arrangement was exchanged with its remote copy, and
  /// whether that differs from what the writer was last handed.
  sync::SyncState sync;
  bool sync_dirty = false;
  /// The stored values this open learned of: cached bytes, sizes,
  /// confirmations (kept alive for collections).
  data::DataState data;
  /// Handed to every compile while deck B plays the scene it was made for.
  std::optional<CompileMemo> compile_memo;

  /// Why the project may not be written, or nothing.
  std::optional<std::string> read_only() const;
};

/// What a close ends with: the committed generation, the journaled entries
/// no commit holds, and the failure of the close's last commit.
struct Ended {
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> unsaved;
  std::optional<writer::CommitFail> failed;
};

/// The project operation in flight, finished by the receipt with its ticket.
struct Busy {
  enum class Kind : std::uint8_t { Opening, Creating, Closing, EmptyingTrash, SavingAs, ResolvingIdentity };
  Kind kind = Kind::Opening;
  std::optional<Reply> reply;
  writer::Ticket ticket = 0;
  /// "project.load": the legacy answers.
  bool legacy = false;
  /// The save of a project without a package keeps its record here.
  std::unique_ptr<Proj> kept;
  Ended ended;
  /// A save as: the copy under its new id and the seq it stands at; a
  /// resolution: the seq its commit covers.
  qor_model::types::ProjectPtr copy;
  std::uint64_t seq = 0;
};

/// What an edit asks of the desks above the session, set by the control when
/// it builds its record (the session cannot name them).
struct EditHooks {
  /// SCENE_IN_USE or TRACK_IN_USE when the effects remove or move what an
  /// arrangement still uses; nothing when they may go ahead.
  std::function<std::optional<RpcError>(const qor_model::apply::Effects&)> in_use;
  /// INSTRUMENT_CONFLICT when the command makes a track's chain break the
  /// one-instrument rule further (the document before and after it).
  std::function<std::optional<RpcError>(const qor_model::types::Project& base, const qor_model::types::Project& next,
                                        const qor_model::command::Command& command)>
      chain_rule;
  /// What the audio store knows of a file's class, for the stream cap.
  stream_cap::ClassProbe class_probe;
  /// A committed edit replaced `before`: the play graph and the scene loops follow.
  std::function<void(Cx&, const qor_model::types::Project& before)> changed;
  /// An entry was committed through the submit path.
  std::function<void(const qor_model::journal::Entry&)> committed;
  /// A capture changed the document: the play graph is compiled again.
  std::function<void()> recompile;
  /// An undo or a redo skipped these slots' plugin-state folds (their state files are missing).
  std::function<void(const std::vector<qor_model::uuid::Uuid>&)> folds_skipped;
  /// The arrangement request waiting for its writer job, if one waits.
  std::function<std::optional<ArrJobWaiting>()> arr_job;

  std::optional<ArrJobWaiting> arr_job_waiting() const { return arr_job ? arr_job() : std::nullopt; }
};

/// The copy a data rewrite runs once the writer stored the values again,
/// set by the control (the method surface builds and submits copies).
struct CopyHooks {
  /// The plan of a track copy (`track`) or of a scene duplicate.
  std::function<std::expected<facade::Copy, RpcError>(bool track, const Value& params)> build;
  /// Submits the plan's insert: the copy's answer, with its event published.
  std::function<Result(Cx&, request::Context&, facade::Copy)> run;
};

/// What a collection asks of the imports above the session, set by the
/// control; alone, the session has no imports.
struct CollectHooks {
  /// Import work is in flight, waiting or being adopted: no collection runs beside it.
  std::function<bool()> imports_pending = [] { return false; };
  /// The import put counter and the import epoch now.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> import_mark = [] {
    return std::pair<std::uint64_t, std::uint64_t>{};
  };
  /// Whether the file stem was put again after the put count `since`.
  std::function<bool(const std::string& stem, std::uint64_t since)> put_since = [](const std::string&, std::uint64_t) {
    return false;
  };
  /// The audio store forgets these stems of the package.
  std::function<void(const fs::path& package, std::vector<std::string> stems)> forget = [](const fs::path&,
                                                                                           std::vector<std::string>) {};
  /// A running collection ended: the import jobs held behind it go.
  std::function<void(Cx&)> ended = [](Cx&) {};
};

/// What the imports ask of the control and playback above the session, set
/// by the control.
struct ImportHooks {
  /// The rules of the method's row the holds read: whether it changes the
  /// project, and which pending import work holds it (none without a row).
  std::function<std::pair<bool, method::Held>(std::string_view method)> rules_of = [](std::string_view) {
    return std::pair{false, method::Held::None};
  };
  /// The audio store keeps a stored file's header (by its content hash), so
  /// loading the blob later skips reading it again.
  std::function<void(const std::array<std::uint8_t, 32>& sha, const qor_audio::decode::Header&)> note_header =
      [](const std::array<std::uint8_t, 32>&, const qor_audio::decode::Header&) {};
  /// The tracks effect copies hold while they wait for plugin states (none
  /// while they hold nothing), and the note that a request waits behind them.
  std::function<const std::set<qor_model::uuid::Uuid>*()> copy_hold = [] {
    return static_cast<const std::set<qor_model::uuid::Uuid>*>(nullptr);
  };
  std::function<void()> behind_copy = [] {};
  /// The project is closed or replaced: the copies end now; the tracks still held.
  std::function<std::optional<std::set<qor_model::uuid::Uuid>>(Cx&)> end_copies = [](Cx&) {
    return std::optional<std::set<qor_model::uuid::Uuid>>();
  };
};

/// The generic part of the control's record.
struct Session {
  qor_wire::service::Waker waker;
  std::optional<writer::Sender> writer_tx;
  std::optional<std::thread> writer_thread;
  bool writer_gone = false;
  writer::Ticket open_seq = 1;
  /// The one job counter of the writer messages that await a receipt (data
  /// jobs, side writes, ledger appends, compactions and page reads).
  std::uint64_t job_seq = 0;
  std::uint64_t lines_sent = 0;
  std::unique_ptr<Proj> proj;
  std::unique_ptr<Busy> busy;
  /// "project.save" replies waiting for their commit, by ticket.
  std::map<writer::Ticket, std::unique_ptr<Reply>> save_replies;
  /// "project.export" replies waiting for their receipt, by ticket.
  std::map<writer::Ticket, std::unique_ptr<Reply>> export_replies;
  /// `lines_sent` when a save as or a resolution was sent: the lines sent
  /// meanwhile are synced when it lands.
  std::optional<std::uint64_t> held_lines;
  /// Project notices published before the next request's follow-up.
  std::vector<Value> notices;
  /// Code and path of the last refusal published for a project no longer open.
  std::optional<std::pair<std::string, std::string>> ended_refusal;
  /// The package bytes of the last commit that wrote any.
  std::uint64_t last_commit_bytes = 0;
  /// When the record was built (the metrics' uptime).
  Clock::time_point built = Clock::now();
  /// The control's clock; tests drive it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  EditHooks edit;
  /// The package's collections: their schedule and the collection clock
  /// (imports and renders hold them off too).
  gc::Sched gc_sched;
  /// What each collection in flight noted at its start: the import put
  /// counter and the import epoch.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> gc_notes;
  CollectHooks collect;
  ImportHooks importing;
  /// Serves a request again from the top of the road (a read released behind
  /// its side writes, a switch released behind the data writes).
  std::function<void(Cx&, qor_wire::service::Request)> redispatch;
  /// Whether a request held behind imports or parked is of a row that
  /// stages this batch ask (Step: an undo or a redo).
  std::function<bool(method::Batch)> any_held;
  CopyHooks copies;
  /// The playback owner's schedule as a snapshot reports it (null without an owner).
  std::function<Value()> schedule = [] { return Value(); };
  /// A save as moved the open project from one package to another: what is
  /// kept per package (the scene loop ranges) lives on under both.
  std::function<void(const fs::path& from, const fs::path& to)> package_moved;

  explicit Session(qor_wire::service::Waker w) : waker(std::move(w)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// ------------------------------------------------------------ errors ----

/// NO_PROJECT "No project is open".
RpcError no_project();
/// WRITER_BUSY "The package writer's queue is full; retry", details {"retryable": true}.
RpcError writer_busy();
/// ENGINE_BUSY with the sentence, details {"retryable": true}.
RpcError engine_busy(std::string message);
/// NOT_A_PACKAGE "a project is a .qorproject folder", details {"path"}.
RpcError not_a_package(std::string_view path);
/// SEQ_CONFLICT "baseSeq {} is not the document's seq {}", details {"seq"}.
RpcError seq_conflict(std::uint64_t base, std::uint64_t head);
/// The typed error of a failed open, code, message and details unchanged.
RpcError open_rpc(const writer::OpenError& e);
/// WRITER_BUSY "An arrangement request is waiting for the package writer;
/// retry", details {"retryable": true}.
RpcError held_busy();

// ------------------------------------------------------- writer link ----

/// Offers the message to the writer without waiting: WRITER_BUSY when full,
/// READ_ONLY "the writer thread is gone" (and `writer_gone` set) when gone.
std::expected<void, RpcError> send(Session& e, writer::ToWriter m);
/// The same on a bare queue end: the link's rule in one place.
std::expected<void, RpcError> offer(std::optional<writer::Sender>& tx, bool& gone, writer::ToWriter m);
/// The arrangements a commit, save as or resolution carries.
arrangements::SnapshotPtr arr_snapshot(const Proj& p);
/// The commit of the open project's current document.
writer::msg::Commit commit_message(const Proj& p, std::optional<writer::Ticket> ticket);
/// Records that the document is committed (on the queue's acceptance).
void mark_committed(Proj& p);
/// Whether the open project holds work no commit covers.
bool uncommitted(const Proj& p);
/// Sends the autosave form of the commit and marks the record committed.
std::expected<void, RpcError> commit_now(Session& e, Proj& p);
/// Notes that the session part of the open project changed (the autosave
/// writes the session file).
void session_changed(Session& e);
/// Offers the session file to the writer; false when it was not taken.
bool send_session(Session& e, const Proj& p);

// ---------------------------------------------------------- services ----

/// The open project, or NO_PROJECT.
std::expected<Proj*, RpcError> proj(Session& e);
/// The system random source could not give its bytes. Thrown by `mint` and
/// `new_epoch` on the control thread only; the request that asked fails with
/// INTERNAL_ERROR and the text, before anything of it was applied.
struct EntropyFault {
  std::string text;
};
/// A version 4 UUID from 16 bytes of the system random source; throws
/// EntropyFault when the source fails.
qor_model::uuid::Uuid mint();
/// A new open epoch: 16 lower-case hex digits from 8 random bytes; throws
/// EntropyFault when the source fails.
std::string new_epoch();
/// The wall-clock time in milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();
/// A fresh batch table with a new open epoch, at the document's seq.
void renew_batches(Proj& p);
/// The value with "openEpoch" set when it is an object and a project is open.
Value with_epoch(const Session& e, Value v);
/// A new empty project with the name and a fresh id.
qor_model::types::ProjectPtr new_project(std::string name);
/// The record of a project without a package.
std::unique_ptr<Proj> fresh(qor_model::types::ProjectPtr project);
/// Whether the path's last component ends exactly ".qorproject".
bool is_package(const fs::path& p);
/// The first of `keys` whose param is a non-empty string.
std::optional<std::string> path_param(const Value& params, std::initializer_list<std::string_view> keys);
/// Entries journaled above `after`, as {"seq", "command"}, at most `cap`.
Value unsaved_list(const Proj& p, std::uint64_t after, std::size_t cap);

// ------------------------------------------------------ arrangements ----

/// Whether the arrangement's live history was built from its stored document.
bool in_step(const arrangements::Arr& a);
/// The arrangement's name ("" when none).
std::string arr_name(const arrangements::Arr& a);
/// The arrangement's current document: the history's when it moved past the
/// stored one, else the stored one (none when it has neither).
arrangements::JsonPtr current_value(const arrangements::Arr& a);

}  // namespace qor_engine_core::control
