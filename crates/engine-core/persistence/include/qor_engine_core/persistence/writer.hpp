#pragma once
// The package writer: the one thread ("qor-core-writer") that alone opens,
// writes, commits, saves as, exports and closes the open `.qorproject`
// package.
//
// The engine control is its only client. It sends `ToWriter` messages over
// one bounded queue (`make_queue`, 4096 by default) whose send never blocks:
// a full queue is the control's WRITER_BUSY. The writer handles the messages
// one at a time in queue order and posts a `Receipt` for those that want an
// answer through the control thread's waker. After a failed write it prints
// one line ending "; the package is read-only from now on" and refuses every
// later write to that package until it is released or replaced by a save as.
//
// Journal entries, documents and byte buffers cross between the threads as
// shared, immutable, reference-counted values.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_engine_core/persistence/arrangements.hpp"
#include "qor_engine_core/persistence/side.hpp"
#include "qor_engine_core/persistence/writer/data_types.hpp"
#include "qor_engine_core/persistence/writer/ledger_types.hpp"
#include "qor_engine_core/persistence/writer/settings_types.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/document/media.hpp"
#include "qor_model/document/types.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_package/gc.hpp"
#include "qor_package/identity.hpp"
#include "qor_package/io.hpp"
#include "qor_package/package.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_contract::types {
struct ArrangementDoc;
}
namespace qor_engine_core::machine_settings {
class Owner;
}

namespace qor_engine_core::writer {

namespace fs = std::filesystem;

/// The number the control puts in a message and the receipt echoes.
using Ticket = std::uint64_t;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using JsonPtr = std::shared_ptr<const qor_json::Value>;
using Bytes = std::shared_ptr<const std::string>;
/// A plugin slot id to the path of its last-known plugin-state blob ("" when none).
using StaleMap = std::map<std::string, std::string>;

/// The default capacity of the writer's queue.
inline constexpr std::size_t kQueueDefault = 4096;
/// The journal of the project.
inline constexpr std::string_view kJournal = "intents.jsonl";
/// The text every write-refusing answer carries.
inline constexpr std::string_view kNoWrites = "the package takes no writes";

// ---------------------------------------------------------------- errors ----

/// A failed open, creation, save as or export: code word, sentence, details
/// (always an object).
struct OpenError {
  std::string message;
  qor_json::Value details = qor_json::Value::object();
  std::string code;
  bool operator==(const OpenError&) const = default;
};

/// A commit the package refused: the package keeps its last good commit and
/// stays writable.
struct Refused {
  std::string path;
  std::string message;
  std::string code;
  bool operator==(const Refused&) const = default;
};

/// A commit's success record.
struct Committed {
  /// The compaction horizon of intents.jsonl, when this commit compacted it.
  std::optional<std::uint64_t> horizon;
  std::uint64_t generation = 0;
  /// The journal seq the commit covers.
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
  double truth_ms = 0;
  double commit_ms = 0;
  /// Arrangement id to the new first seq of its compacted op log.
  std::map<std::string, std::uint64_t> compacted;
  /// The package reported the files it wrote.
  bool listed = false;
  bool operator==(const Committed&) const = default;
};

/// The failure side of a commit: a refusal or a plain failure text.
using CommitFail = std::variant<Refused, std::string>;
using CommitResult = std::expected<Committed, CommitFail>;

/// The text of a commit failure (a refusal's message).
std::string fail_text(const CommitFail& f);

/// Adds "refused": true, "code" and "path" to `obj` when a refusal is given.
qor_json::Value refusal_fields(qor_json::Value obj, const std::optional<Refused>& refused);

// -------------------------------------------------------------- identity ----

/// The writer's identity configuration, built once at engine start.
struct IdentityConfig {
  std::filesystem::path registry_dir;
  qor_guard::path::LivePathGuard guard;
  /// The second folder the registry is handed.
  std::optional<std::filesystem::path> second_dir;
  /// Fails with "the live-path guard cannot be built: {}" when given the guard's error text.
  static std::expected<IdentityConfig, std::string> build(
      const std::filesystem::path& dir, std::variant<qor_guard::path::LivePathGuard, std::string> guard);
};

/// {"state", "copiedFrom", "why"?, "retryable"?, "otherPath"?, "errno"?}.
qor_json::Value identity_json(const qor_package::identity::Identity& id);
/// The identity's notice ("reidentified", "reidentifyFailed", "identityUnverified",
/// "identityConflict"), or nothing.
std::optional<qor_json::Value> identity_notice(const qor_package::identity::Identity& id);
/// {"kind":"identityUnavailable","why":text}
qor_json::Value identity_unavailable_notice(const std::string& why);

// ---------------------------------------------------------- copy targets ----

/// The record, in the machine's own folder, of the folders the last ten
/// save-as, export and create targets lie in; a crash mid-copy leaves its
/// temporary there, which the engine's next start sweeps.
inline constexpr std::string_view kCopyTargets = "copy-targets.json";
/// Puts the folder of `target` last in the record (0600), dropping the
/// oldest beyond ten; a failure to write it is only reported.
void remember_copy_target(const fs::path& machine_dir, const fs::path& target);
/// Sweeps the temporaries of gone processes in each folder the record names
/// (see `qor_package::package::save_as::sweep_save_as_temps`); how many went.
std::size_t sweep_copy_targets(const fs::path& machine_dir);

/// The resolve-identity answer: the identity and, when the project took a
/// new id, the document committed under it with that commit; a refusal kept
/// from its commit.
struct Resolved {
  qor_package::identity::Identity identity;
  std::shared_ptr<const qor_model::types::Project> document;
  std::optional<Refused> refused;
  /// The commit of the new id, when it landed.
  std::optional<Committed> committed;
};

// ------------------------------------------------------------------ open ----

/// How a project ended up open.
struct OpenedMode {
  enum class Kind : std::uint8_t { ReadWrite, Recovery, Reader, ReadOnly };
  Kind kind = Kind::ReadWrite;
  /// The reason of every kind but ReadWrite.
  std::string why;
  bool writable() const { return kind == Kind::ReadWrite; }
  /// "readWrite", "recovery", "reader", "readOnly".
  std::string_view word() const;
  bool operator==(const OpenedMode&) const = default;
};

/// An opened project, as the writer hands it to the control thread.
struct Opened {
  OpenedMode mode;
  fs::path path;
  /// The replayed document with its history.
  qor_model::journal::Document document;
  /// Tail lines the replay applied.
  std::uint64_t applied = 0;
  /// The notices, each a JSON object with a "kind", in the order made.
  std::vector<qor_json::Value> notices;
  qor_package::identity::Identity identity;
  /// .cache/session.json when read and not newer.
  std::optional<std::string> session;
  /// .cache/sync.json.
  std::optional<std::string> sync;
  /// The media index, or why it did not decode.
  std::variant<std::shared_ptr<const qor_model::media::MediaIndex>, std::string> media =
      std::make_shared<const qor_model::media::MediaIndex>();
  /// A refusal of a commit made during open.
  std::optional<Refused> refused;
  std::uint64_t generation = 0;
  /// The committed last seq of intents.jsonl.
  std::uint64_t committed_seq = 0;
  std::map<std::string, std::string> stale_state;
  /// Why the plugin-state folder takes no new state (the engine may not
  /// enter or write it), or nothing.
  std::optional<std::string> states_closed;
  /// Blob paths found present at open.
  std::set<std::string> present;
  /// Sizes of the stored-data files ("data/...") by path.
  std::map<std::string, std::uint64_t> data_sizes;
  /// Side files the control serves ("notes.md", "plugin-data/...").
  std::map<std::string, Bytes> side_files;
  goals::GoalsHead goals;
  bool goals_beyond = false;
  goals::GoalsHead actions;
  bool actions_beyond = false;
  /// Arrangement id to its record.
  std::map<std::string, arrangements::Arr> arrangements;
  bool fell_back = false;
  /// The files and logs the manifest lists (a created package's record).
  std::vector<std::string> files;
  std::vector<std::string> logs;
};

/// Shared so that a receipt stays copyable (the waker carries `std::any`).
using OpenResult = std::expected<std::shared_ptr<Opened>, OpenError>;

// ---------------------------------------------------- save as and export ----

/// A save as that landed: the copy's commit, its folder and its identity.
struct SavedAs {
  Committed committed;
  fs::path path;
  qor_package::identity::Identity identity;
};

/// What an export wrote.
struct ExportDone {
  fs::path path;
  std::uint64_t files = 0;
  std::uint64_t line_blobs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t generation = 0;
  std::uint64_t last_seq = 0;
};

// ---------------------------------------------------------- arrangements ----

/// An arrangement job: journal arrangements before their removal, bring
/// removed ones back, add one.
struct ArrJob {
  /// From its stored document: id, document and the op-log seq it stands at.
  struct JournalStored {
    std::string id;
    JsonPtr doc;
    std::uint64_t seq = 0;
  };
  /// From the document held in memory.
  struct JournalHeld {
    std::string id;
    std::shared_ptr<const qor_contract::types::ArrangementDoc> doc;
    std::uint64_t seq = 0;
  };
  struct BringBack {
    std::string id;
    std::string doc_journal;  ///< "intent-data/<sha>.json"
    std::string log_journal;  ///< "intent-data/<sha>.jsonl"
  };
  struct Add {
    std::string id;
    JsonPtr doc;
  };
  std::vector<JournalStored> journal_stored;
  std::vector<JournalHeld> journal_held;
  std::vector<BringBack> bring_back;
  std::optional<Add> add;
  /// Claimed by whichever side sets it first: the writer when it starts the
  /// job, the control side when it gives up waiting. A job the control side
  /// claimed is skipped and answered as abandoned; one the writer claimed
  /// runs to its receipt.
  std::shared_ptr<std::atomic<bool>> cancel;
};

/// A finished arrangement job.
struct ArrDone {
  /// Where the added arrangement's document was stored.
  std::optional<qor_model::types::BlobRef> added;
  std::map<std::string, qor_model::arrangement::Journal> journals;
  std::map<std::string, arr_ops::Live> live;
  /// Brought-back documents with the last seq of their restored op log.
  std::map<std::string, std::pair<JsonPtr, std::uint64_t>> docs;
};

/// Why an arrangement job did not finish.
struct ArrFail {
  enum class Kind : std::uint8_t { MissingBlob, MissingBlobRef, ReadOnly, FolderExists, Invalid, Busy, WriteFailure };
  Kind kind = Kind::WriteFailure;
  std::string text;
  /// MissingBlobRef only: the reference.
  std::string ref;
  bool operator==(const ArrFail&) const = default;
};

// -------------------------------------------------------------- messages ----

/// Where a side write must find its file.
struct SidePre {
  struct Any {};
  struct Absent {};
  struct Sha {
    std::string sha;
  };
  std::variant<Any, Absent, Sha> v;
};

/// One plugin-state blob a message brings: its bytes and the path they must land at.
struct StateBlob {
  Bytes bytes;
  std::string path;
};

namespace msg {
struct SetRecordingLatency { Ticket ticket = 0; std::int32_t samples = 0; };
struct ResolveIdentity { Ticket ticket = 0; std::shared_ptr<const qor_model::types::Project> document; bool keep = false;
  /// The identity state the control side holds, which the registry judges again.
  qor_package::identity::IdentityState state = qor_package::identity::IdentityState::Unverified;
  /// The commit a re-identification makes.
  std::uint64_t seq = 0; StaleMap stale; arrangements::SnapshotPtr arrangements; };
struct Open { fs::path path; Ticket ticket = 0; };
struct EmptyTrash { Ticket ticket = 0; };
struct Create { fs::path path; std::vector<qor_model::journal::EntryPtr> entries; std::shared_ptr<const qor_model::types::Project> document; Ticket ticket = 0;
  /// The seq up to which a second commit is made (0: none).
  std::uint64_t second_commit = 0;
  /// Plugin states the document names that no package holds yet (a first
  /// save's): the package starts with them.
  std::vector<StateBlob> blobs;
};
struct Append { qor_model::journal::EntryPtr entry; };
struct PutStateBlobs { std::vector<StateBlob> blobs; qor_model::journal::EntryPtr entry; bool barrier = false; };
struct Commit {
  std::optional<Ticket> ticket;
  std::optional<std::uint64_t> horizon;
  std::string epoch;
  std::shared_ptr<const qor_model::types::Project> document;
  arrangements::SnapshotPtr arrangements;
  std::uint64_t seq = 0;
  StaleMap stale;
  /// Cleared marks of the control side travel back with the receipt.
  std::uint64_t marks = 0;
};
struct AppendArrangement { std::string folder; qor_json::Value line; std::uint64_t expected = 0; };
struct Arrangement { ArrJob job; Ticket ticket = 0; };
struct SaveSession { Bytes bytes; };
struct SaveSync { Bytes bytes; };
struct AdoptBlob { bool reply = false; Ticket ticket = 0; std::string sha; std::string ext; std::optional<qor_package::chunk_index::BlobPart> part; };
struct RegisterMedia { qor_package::chunk_index::BlobPart part; Bytes index; std::set<std::string> paths; Ticket ticket = 0; };
struct Gc {
  std::vector<std::uint64_t> holds;
  std::chrono::seconds age{0};
  std::optional<std::chrono::steady_clock::duration> budget;
  Ticket ticket = 0;
  std::set<std::string> keep;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::uint64_t journal_floor = 0;
  /// The collection's time (files younger than the grace stay); absent is now.
  std::optional<std::chrono::system_clock::time_point> wall;
};
struct PutData { JsonPtr value; Ticket ticket = 0; };
struct ConfirmData { std::string ref; Ticket ticket = 0; };
struct ReadData { std::vector<std::string> refs; Ticket ticket = 0; };
struct SideWrite { std::string name; SidePre pre; side::SideOp op; std::uint64_t staged = 0; };
struct LedgerAppend { std::vector<LedgerLine> lines; Ledger ledger = Ledger::Goals; Ticket ticket = 0; };
struct LedgerRead { PageRequest page; Ledger ledger = Ledger::Goals; Ticket ticket = 0; };
struct LedgerCompact { CompactRequest compact; Ledger ledger = Ledger::Goals; Ticket ticket = 0; };
struct CachePut { std::string key; qor_json::Value value; Ticket ticket = 0; };
struct CacheWrite { std::string key; Bytes bytes; };
struct CacheRead { std::vector<std::string> keys; Ticket ticket = 0; };
struct RemapData { std::vector<std::pair<std::string, std::shared_ptr<const std::map<std::string, std::string>>>> refs; Ticket ticket = 0; };
struct Close { Ticket ticket = 0; };
struct SyncLogs {};
struct SaveAs { fs::path dest; Ticket ticket = 0; Deadline deadline; std::shared_ptr<const qor_model::types::Project> document; std::uint64_t seq = 0;
  arrangements::SnapshotPtr arrangements; StaleMap stale; };
struct Export { fs::path dest; std::vector<fs::path> reserved; Deadline deadline; std::uint64_t seq = 0; Ticket ticket = 0; };
struct PluginStates { std::vector<std::string> paths; bool read = true; Ticket ticket = 0; };
}  // namespace msg

/// The writer's messages, in their fixed order (the index is the kind number).
using ToWriter = std::variant<msg::SetRecordingLatency, msg::ResolveIdentity, msg::Open, msg::EmptyTrash, msg::Create,
                              msg::Append, msg::PutStateBlobs, msg::Commit, msg::AppendArrangement, msg::Arrangement,
                              msg::SaveSession, msg::SaveSync, msg::AdoptBlob, msg::RegisterMedia, msg::Gc,
                              msg::PutData, msg::ConfirmData, msg::ReadData, msg::SideWrite, msg::LedgerAppend,
                              msg::LedgerRead, msg::LedgerCompact, msg::CachePut, msg::CacheWrite, msg::CacheRead,
                              msg::RemapData, msg::Close, msg::SyncLogs, msg::SaveAs, msg::Export, msg::PluginStates>;
static_assert(std::variant_size_v<ToWriter> == 31);

/// The operation name of a message (the ledger kinds by their ledger).
std::string_view op_name(const ToWriter& m);

// -------------------------------------------------------------- receipts ----

namespace rc {
struct SettingsSet { machine_settings::SettingsOutcome outcome; Ticket ticket = 0; };
/// Audio blobs an append's confirmation brought back from the trash.
struct BlobsMissing { std::vector<std::string> paths; };
struct Opened { OpenResult result; Ticket ticket = 0; };
struct Committed { std::optional<Ticket> ticket; CommitResult result; std::string epoch;
  /// The message's marks, so that they are cleared only when the commit lands.
  std::uint64_t marks = 0; };
struct TailLanded { qor_json::Value notice; };
struct WriteFailed { std::string op; std::string cause; };
struct Closed { Ticket ticket = 0; };
struct SavedAs { std::expected<writer::SavedAs, OpenError> result; Ticket ticket = 0; };
struct IdentityResolved { std::expected<Resolved, OpenError> result; Ticket ticket = 0; };
struct ArrangementDone { std::expected<ArrDone, ArrFail> result; Ticket ticket = 0; };
struct BlobAdopted { std::optional<std::string> error; Ticket ticket = 0; };
struct MediaRegistered { std::expected<std::string, std::string> result; Ticket ticket = 0; };
struct DataDone { DataResult result; Ticket ticket = 0; };
struct CacheRead { std::vector<Bytes> values; Ticket ticket = 0; };
struct SideWritten {
  std::string name;
  std::expected<std::optional<std::string>, qor_wire::codes::RpcError> result;
  std::uint64_t staged = 0;
  /// The file's new bytes after a successful write (none for a removal).
  Bytes bytes;
};
struct LedgerDone { Ledger ledger = Ledger::Goals; LedgerOutcome result; Ticket ticket = 0; };
struct CachePut { std::expected<void, qor_wire::codes::RpcError> result; Ticket ticket = 0; };
struct SidesCommitted { std::vector<std::uint64_t> staged; std::uint64_t generation = 0; };
struct DataRemapped { std::expected<std::vector<writer::DataDone>, DataFail> result; Ticket ticket = 0; };
struct DataRead { std::vector<std::pair<std::string, Bytes>> values; Ticket ticket = 0; };
struct Collected { std::expected<qor_package::package::GcReport, std::string> result; double ms = 0; Ticket ticket = 0; };
struct Exported { std::expected<ExportDone, OpenError> result; Ticket ticket = 0; };
struct TrashEmptied { std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> result; Ticket ticket = 0; };
}  // namespace rc

/// The writer's receipts, in their fixed order.
using Receipt = std::variant<rc::SettingsSet, rc::BlobsMissing, rc::Opened, rc::Committed, rc::TailLanded,
                             rc::WriteFailed, rc::Closed, rc::SavedAs, rc::IdentityResolved, rc::ArrangementDone,
                             rc::BlobAdopted, rc::MediaRegistered, rc::DataDone, rc::CacheRead, rc::SideWritten,
                             rc::LedgerDone, rc::CachePut, rc::SidesCommitted, rc::DataRemapped, rc::DataRead,
                             rc::Collected, rc::Exported, rc::TrashEmptied>;
static_assert(std::variant_size_v<Receipt> == 23);

// ----------------------------------------------------------------- queue ----

/// Why a send did not queue the message (it is handed back).
struct SendError {
  enum class Kind : std::uint8_t { Full, Gone };
  Kind kind = Kind::Full;
  ToWriter message;
};

namespace detail {
struct QueueCore;
}

/// The control side of the queue. Control thread: `try_send` never blocks.
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueCore> q);
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  /// Closes the queue; the writer handles what is queued, then ends.
  ~Sender();
  /// Control thread: queues the message, or gives it back when the queue is
  /// full or the writer is gone.
  std::expected<void, SendError> try_send(ToWriter m) const;
  /// Control thread, at stop only: waits up to `wait` for room (the last
  /// commit is never dropped on a momentarily full queue).
  std::expected<void, SendError> send_waiting(ToWriter m, std::chrono::milliseconds wait) const;
  /// Any thread: messages queued now.
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::QueueCore> q_;
};

/// The writer side of the queue. Writer thread.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueCore> q);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  /// Marks the writer gone: later sends fail with `Gone`.
  ~Receiver();
  enum class Got : std::uint8_t { Message, Empty, Closed };
  /// Writer thread: takes a message without waiting.
  Got try_recv(std::optional<ToWriter>& out);
  /// Writer thread: waits for a message; false when the queue is closed and empty.
  bool recv(std::optional<ToWriter>& out);
  /// Writer thread: takes the front message, without waiting, only when
  /// `take` accepts it (messages that are carried out together).
  bool try_recv_if(std::optional<ToWriter>& out, bool (*take)(const ToWriter&));

 private:
  std::shared_ptr<detail::QueueCore> q_;
};

/// A bounded queue of `capacity` messages.
std::pair<Sender, Receiver> make_queue(std::size_t capacity = kQueueDefault);

// ------------------------------------------------------------- lab hooks ----

/// A unit channel for the lab gates and taps: any thread sends, one waits.
class Gate {
 public:
  Gate();
  /// Any thread: one unit.
  void give() const;
  /// The test side's end is gone: a waiter returns false from then on.
  void drop() const;
  /// Waits for one unit; false once dropped (and no unit is left).
  bool take() const;
  /// Waits up to `wait` for one unit.
  bool take_for(std::chrono::milliseconds wait) const;

 private:
  struct Core;
  std::shared_ptr<Core> c_;
};

/// A channel of operation names (the op-name tap).
class NameTap {
 public:
  NameTap();
  void send(std::string name) const;
  std::optional<std::string> recv_for(std::chrono::milliseconds wait) const;

 private:
  struct Core;
  std::shared_ptr<Core> c_;
};

/// The commit lab settings a test shares with the writer (under its mutex).
struct CommitLab {
  /// Replaces a refusal's message.
  std::optional<std::string> refusal_message;
  /// Adds the stale-state entry "s574-injected" so that the package refuses
  /// the commit; `outside_save_as` adds it only outside a save-as copy.
  bool stale_injected = false;
  bool outside_save_as = false;
  std::string stale_value;
};

/// The writer's lab hooks; every one is off by default. Test builds only
/// honour them (a release build compiles the hooks out: `kLabHooks`).
struct WriterFaults {
  std::optional<std::uint64_t> panic_at_seq;
  /// Handed to every package the writer opens or creates.
  std::optional<qor_package::io::Io> io;
  std::optional<Gate> step_gate;
  std::optional<NameTap> op_tap;
  std::optional<Gate> idle_tap;
  std::optional<Gate> arrangement_gate;
  std::optional<Gate> collection_gate;
  std::function<void(const Committed&)> commit_tap;
  std::shared_ptr<std::atomic<std::uint64_t>> serialisations;
  std::shared_ptr<std::pair<std::mutex, CommitLab>> commit_lab;
  std::optional<std::string> panic_on_op;
  std::optional<std::string> die_at_op;
  bool state_put_fault = false;
  bool held_entry_drop = false;
  bool arrangement_job_fault = false;
  bool copy_open_fault = false;
  bool upgrade_commit_fault = false;
  bool checkpoint_commit_fault = false;
  /// Every commit the package lands is taken as one that wrote nothing (the
  /// package reported no list of written files).
  bool unlisted_commit = false;
  std::optional<std::string> settings_phase_fault;
  std::optional<int> reidentify_errno;
  /// A slow disk: the writer waits this long before every message.
  std::optional<std::chrono::milliseconds> step_delay;
};

/// Whether this build honours lab hooks (test builds); a release build
/// compiles every hook out.
#ifndef QOR_LAB_HOOKS
#define QOR_LAB_HOOKS 0
#endif
inline constexpr bool kLabHooks = QOR_LAB_HOOKS != 0;

/// What the writer thread is started with.
struct WriterConfig {
  std::optional<IdentityConfig> identity;
  std::shared_ptr<machine_settings::Owner> settings;
  /// The two identification texts the package writes into its lock record.
  std::string core_version = "qor-core";
  std::string socket_path;
  WriterFaults faults;
};

// ---------------------------------------------------------------- thread ----

class Writer;

/// Posts receipts; the engine passes the control's waker, tests their own.
using Post = std::function<void(std::any)>;
/// A poster that wakes the control thread through `waker`.
Post post_through(qor_wire::service::Waker waker);

/// Control thread, once: starts "qor-core-writer", which runs `Writer::run`
/// on the receiver until the queue is closed and empty.
std::expected<std::thread, std::string> spawn(Receiver rx, Post post, WriterConfig config);
std::expected<std::thread, std::string> spawn(Receiver rx, qor_wire::service::Waker waker, WriterConfig config);

/// Control thread, at stop: sends `last` (when given; it waits for room up
/// to `wait`), closes the queue and joins the writer, which first carries out
/// every queued message and syncs the journal lines written since the last
/// commit.
void stop(Sender tx, std::thread& thread, std::optional<ToWriter> last,
          std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
/// Control thread, at stop: sends `last`, waiting for room up to `wait`; a
/// line on standard error when it could not be queued.
void send_last(const Sender& tx, ToWriter last, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
/// The same without a last message. An overload, not a default argument: the
/// default would build and destroy an optional message, with a visitor over
/// every message kind, in every file that includes this header.
void stop(Sender tx, std::thread& thread);

}  // namespace qor_engine_core::writer
