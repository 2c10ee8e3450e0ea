#pragma once
// A `.qorproject` package folder opened by one process, as its writer (which
// holds the lock) or as a reader. The manifest alone says what the package
// holds; a commit moves it to the next generation behind the rename of
// manifest.json and keeps the previous generation readable (manifest.prev.json
// plus the commit journal ".commit/prev"). Every file operation goes through
// the package's `Io` beneath an open descriptor of the package folder.
//
// Only the package writer thread holds a Package.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_guard/path.hpp"
#include "qor_package/arrangement.hpp"
#include "qor_package/blob.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_json/value.hpp"
#include "qor_package/copy.hpp"
#include "qor_package/error.hpp"
#include "qor_package/gc.hpp"
#include "qor_package/io.hpp"
#include "qor_package/lock.hpp"
#include "qor_package/log.hpp"
#include "qor_package/manifest.hpp"

namespace qor_package::package {

namespace fs = std::filesystem;

/// An application log an opener registers.
struct AppLogSpec {
  std::string name;
  bool raw = true;
  bool batched = true;
  bool commit_at_head = true;
  /// The settings of a log whose lines the package does not interpret (all flags set).
  static AppLogSpec opaque(std::string name) { return AppLogSpec{std::move(name), true, true, true}; }
};

/// What an opener (or creation) gives a package.
struct OpenOptions {
  std::string app_version;
  std::string core_version;
  std::string socket_path;
  std::vector<AppLogSpec> app_logs;
  std::optional<fs::path> external_audio_dir;
  std::chrono::seconds gc_grace{86400};
  std::uint64_t trash_budget = 2147483648ull;
  std::uint64_t undo_horizon = 1000;
  io::Io io;
  std::uint32_t supported_format = manifest::kFormatNewest;
  bool allow_short_horizon = false;
};

struct Recovery {
  std::string why;
};
struct ReadWrite {};
struct Reader {};
/// ReadWrite (the writer), Recovery (read-only because damaged) or Reader.
using Mode = std::variant<ReadWrite, Recovery, Reader>;

/// The commit request.
struct TruthFiles {
  std::optional<std::uint64_t> intents_floor;
  std::map<std::string, std::string> bytes;
  std::set<std::string> blobs;
  std::map<std::string, manifest::AudioEntry> audio;
  std::map<std::string, std::string> stale_state;
  std::map<std::string, std::string> arrangements;
  std::set<std::string> carried;
  std::set<std::string> added_arrangements;
  std::uint32_t format_version = manifest::kFormatFloor;
  /// A new generation is written even when it would list what the current
  /// one lists, so that the package keeps two to open from.
  bool new_generation = false;
};

/// What validation hands to the protocol. It borrows the caller's request
/// (so it must not outlive it) unless README.txt and the ledger had to be
/// added, in which case it owns a copy.
struct Validated {
  const TruthFiles& truth() const { return own ? *own : *borrowed; }
  const TruthFiles* borrowed = nullptr;
  std::optional<TruthFiles> own;
  std::vector<std::string> removed_logs;
  std::set<std::string> log_set;
  std::map<std::string, manifest::FileEntry> files;
  std::uint32_t format_version = manifest::kFormatFloor;
  /// The truth files whose bytes differ from what the package last recorded
  /// as written there (or that it has no record of), how many of the
  /// recorded paths the request holds, and which record that was: recording
  /// what the commit wrote then touches those files alone.
  std::vector<std::string> unrecorded;
  std::size_t recorded_kept = 0;
  std::uint64_t record_epoch = 0;
  /// When set, `files` lists exactly the paths the current manifest lists
  /// and differs from its entries at most at these (sorted), so the steps
  /// after validation look at these alone.
  std::optional<std::vector<std::string>> differs_at;
};

/// The steps a commit reports as it passes them.
enum class CommitStepKind { Staged, PreviousKept, PrevManifest, ManifestStaged, BarrierPassed, Replaced, CommitPoint, Durable, Pruned };
struct CommitStep {
  CommitStepKind kind;
  std::size_t index = 0;  ///< Replaced only
};
using Observer = std::function<void(const CommitStep&)>;

struct Written {
  std::vector<std::string> changed;
  std::uint64_t generation = 0;
};
struct CommitOutcome {
  std::optional<Written> written;
  std::vector<std::string> compacted;
};
/// A refusal (only from validation) or a failure.
using CommitError = std::variant<Refusal, PackageError>;

using Seqs = std::map<std::string, std::uint64_t>;

/// The README.txt every package carries.
std::string_view readme_text();

// ---- paths ----
/// May name a truth file: non-empty, relative, no empty or dot-led component,
/// not a manifest, the journal or an arrangement op log.
Result<void> check_rel(std::string_view rel);
/// A plain relative path: non-empty, relative, no NUL, no empty/"."/".." component.
bool is_plain_rel(std::string_view rel);
/// A content-addressed blob path: a store folder and a 64-digit name.
bool is_blob_path(std::string_view rel);
std::optional<std::string> blob_sha(std::string_view rel);
bool is_arrangement_log(std::string_view rel);
/// An arrangement's folder name.
std::string dir_of(std::string_view id);
/// The undo-horizon check of the open options.
Result<void> check_horizon(const OpenOptions& opts);
/// The check of registered app-log names.
Result<void> check_app_logs(const std::vector<AppLogSpec>& specs);
/// The trash file name of a relative path and stamp, and back.
std::string trash_name(std::string_view rel, std::uint64_t stamp);
std::optional<std::pair<std::string, std::uint64_t>> trash_parse(std::string_view name);
/// A set-aside tail copy of a known log.
bool is_tail_file(std::string_view label, const std::set<std::string>& logs);
/// The trash label of the op log of an arrangement a copy was made without.
std::string left_out_label(std::string_view folder);
/// The trash label of the empty mark a copy leaves for an arrangement whose
/// folder it could not take (a link, or a folder it could not list).
std::string not_copied_label(std::string_view folder);
/// The trash label of the empty mark a copy leaves for any other entry it
/// could not read as a plain file (a link, a fifo, a file or folder it may
/// not read).
std::string not_copied_entry_label(std::string_view rel);

/// One open package folder. The engine's writer thread owns the read-write
/// package of the open project (qor_engine_core's writer: open, commits, logs,
/// blobs, copies, trash, garbage collection) and opens readers to look before
/// it opens again; the audio tool and the tests open packages of their own. A
/// package is used by one thread at a time (blob verification alone may be
/// asked from any thread: it locks).
class Package {
 public:
  /// Creates a new package at `path` and writes its first generation (the
  /// writer's creation of a project). `plugin_states` are put into
  /// "plugin-state" before that commit, which may then name them.
  /// `first_lines` appends the journal lines the request's documents already
  /// hold, before that commit, so that the generation lists them.
  static Result<Package> create(const fs::path& path, OpenOptions opts, const TruthFiles& request,
                                std::span<const std::string_view> plugin_states = {},
                                const std::function<Result<void>(Package&)>& first_lines = {});
  /// Opens for writing (`rw`) or reading; a reader without `logs` leaves
  /// its logs unloaded. The three opens below call it.
  static Result<Package> open_mode(const fs::path& path, OpenOptions opts, bool rw, bool logs = true);
  /// The writer's open of the project it edits (and the audio tool's).
  static Result<Package> open(const fs::path& path, OpenOptions opts) { return open_mode(path, std::move(opts), true); }
  /// A read-only open with its logs (the writer, when the package cannot be
  /// opened for writing).
  static Result<Package> open_reader(const fs::path& path, OpenOptions opts) {
    return open_mode(path, std::move(opts), false);
  }
  /// A reader of the manifest and the documents only: verified like any
  /// reader, but no log is loaded (nothing reads or appends to one). For a
  /// caller that looks before it opens again.
  static Result<Package> open_reader_without_logs(const fs::path& path, OpenOptions opts) {
    return open_mode(path, std::move(opts), false, false);
  }
  /// Checks a folder path: guard, ".qorproject" extension, volume (writer).
  /// The opens and the copies call it before they touch the folder.
  static Result<fs::path> check_root(const fs::path& path, const qor_guard::path::LivePathGuard& guard, bool rw);

  Package(Package&&) noexcept = default;
  Package& operator=(Package&&) noexcept = default;

  // ---- state ----
  // What open found and the last commit left: the writer reads these to
  // answer the engine control (manifest, mode, gate, healed and diverged
  // paths) and the tests to check open and commit.
  const fs::path& root() const { return root_; }
  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<manifest::Manifest>& prev_manifest() const { return prev_manifest_; }
  const Mode& mode() const { return mode_; }
  const std::optional<manifest::VersionGate>& gate() const { return gate_; }
  const std::vector<std::string>& notices() const { return notices_; }
  const std::vector<std::string>& healed() const { return healed_; }
  const std::vector<std::string>& diverged_paths() const { return diverged_paths_; }
  /// Where each listed file ("log:" + path for a log) was found, as the
  /// native form of its full path.
  const std::map<std::string, std::string>& located() const { return located_; }
  const std::optional<lock::LockInfo>& lock_info() const { return lock_info_; }
  std::uint64_t max_generation() const { return max_generation_; }
  bool from_prev() const { return from_prev_; }
  /// False when neither manifest file parsed at open: the manifest is the
  /// empty one, and nothing lists what the folder holds.
  bool manifest_parsed() const { return manifest_parsed_; }
  const io::Io& io() const { return io_; }
  const OpenOptions& opts() const { return opts_; }

  /// Nothing, or why the package may not be written (the writer's project
  /// steps and garbage collection).
  Result<void> writable() const;
  /// Reads a listed file from where open found its committed bytes; a blob
  /// is hashed on its first read. Only plain relative paths are accepted.
  Result<std::string> read(std::string_view rel) const;

  // ---- commits ----
  /// The writer's commit: compacts logs past the undo horizon, then commits
  /// the request at the given log seqs; a refusal is told apart from a failure.
  std::expected<CommitOutcome, CommitError> try_commit_with_horizon(const TruthFiles& request, const Seqs& seqs,
                                                                    const Observer& observer);
  /// A commit without the horizon's compaction, a refusal reported as its
  /// error: the audio tool's writes and the tests.
  Result<std::optional<Written>> commit(const TruthFiles& request, const Seqs& seqs, const Observer& observer);
  /// Every check of a commit request, before anything is written (both
  /// commits call it; the benchmarks time it alone).
  std::expected<Validated, CommitError> gate_and_validate(const TruthFiles& request, const Seqs& seqs) const;
  /// The commit protocol on a validated request (both commits call it).
  /// Takes the validated request by value: its file list becomes the next manifest's.
  Result<std::optional<Written>> apply_commit(Validated v, const Seqs& seqs, const Observer& observer);
  /// writable(), then a barrier on the package folder: the writer's
  /// durable point after side operations that commit nothing.
  Result<void> barrier() const;
  /// Held lines of a log beyond the committed lastSeq (the writer's copies
  /// carry them over).
  std::vector<std::string> uncommitted(std::string_view log_path) const;

  // ---- logs ----
  // The package's append logs (the intent journal "intents.jsonl", the
  // arrangement op logs, the registered app logs), as the writer appends,
  // rewrites and compacts them.
  /// A loaded log, else nullptr (the writer's reads of the journal).
  const log::Log* log(std::string_view name) const;
  /// Each loaded log's last seq (0 when empty): the seqs a commit of
  /// everything appended so far passes.
  Seqs heads() const;
  /// Appends one line at the next seq (tests and the audio tool).
  Result<std::uint64_t> append(std::string_view name, qor_json::Value value) { return append_at(name, std::move(value), std::nullopt); }
  /// Appends one line at `given` (the next seq when none); the writer's
  /// journal lines carry their own seq.
  Result<std::uint64_t> append_at(std::string_view name, qor_json::Value value, std::optional<std::uint64_t> given);
  /// Appends lines from `given` (the next seq when none) in one write: all
  /// of them or none. Gives the first seq.
  Result<std::uint64_t> append_lines_at(std::string_view name, std::vector<qor_json::Value> values,
                                        std::optional<std::uint64_t> given);
  /// Appends to a registered app log at `seq` (the engine's goals log).
  Result<std::uint64_t> append_app_log(std::string_view name, qor_json::Value value, std::uint64_t seq);
  /// Appends lines to a registered app log from `seq`, all of them or none
  /// (one ledger append). Gives the first seq.
  Result<std::uint64_t> append_app_lines(std::string_view name, std::vector<qor_json::Value> values, std::uint64_t seq);
  /// Adds a line to a log's pending content only, while a tail rewrite
  /// waits; gives the seq and the line's length with its line feed (the
  /// writer's journal lines and copies).
  Result<std::pair<std::uint64_t, std::uint64_t>> append_held(std::string_view name, qor_json::Value value);
  /// Rewrites a log's uncommitted tail: the lines of `placeholders` replaced,
  /// the tail cut at `cut`; the rewrite lands with the next commit or
  /// land_tail_rewrite (the writer's open and copies).
  Result<void> rewrite_tail(std::string_view name, const std::map<std::uint64_t, qor_json::Value>& placeholders,
                            std::optional<std::uint64_t> cut);
  /// Writes a pending tail rewrite over the log file by itself (only one
  /// that leaves the committed prefix alone): the writer's journal, when no
  /// commit is coming to land it.
  Result<void> land_tail_rewrite(std::string_view name);
  /// Copies the uncommitted tail from `from` into trash/, leaving the log
  /// whole (the writer's open).
  Result<std::string> save_tail_copy(std::string_view name, std::uint64_t from);
  /// Drops an app log's lines below `from` (the last line always stays): the
  /// engine's goals log.
  Result<std::uint64_t> compact_app_log(std::string_view name, std::uint64_t from);
  /// Drops a log's lines below seq `below`, keeping those up to `upto`; the
  /// horizon step of `try_commit_with_horizon`.
  Result<std::uint64_t> compact_below(std::string_view name, std::uint64_t below, std::uint64_t upto);
  /// Syncs every log appended to since its last sync (the writer, before it
  /// answers that an edit is durable).
  Result<void> sync_logs();
  /// A tail rewrite waits for the next commit (the writer, before it appends
  /// or commits; the package's own log steps).
  bool rewrite_pending(std::string_view name) const;
  /// A registered app log, or one the manifests list as such (the package's
  /// log steps and the commit's horizon).
  bool is_app_log(std::string_view name) const;
  /// Every name is_app_log answers yes for, sorted (the commit, for checking
  /// many paths).
  std::vector<std::string_view> app_log_names() const;
  /// The logs a commit of `t` lists (validation).
  std::set<std::string> commit_log_set(const TruthFiles& t) const;
  /// The manifest entries of the logs of `set` at `seqs` (validation and the protocol).
  std::expected<std::map<std::string, manifest::LogEntry>, PackageError> log_entries_at(
      const Seqs& seqs, const std::set<std::string>& set) const;
  /// Nothing, or why a log may not be appended to (a refused arrangement's);
  /// every append and tail step asks it first.
  Result<void> refused_log(std::string_view name) const;
  /// The app-kind log names the package knows (registered, listed now or in
  /// the previous generation, loaded), without the journal and op logs:
  /// the ones garbage collection keeps.
  std::set<std::string> log_paths() const;
  /// Saves bytes[offset..] into trash under a stamped label; gives "trash/{}"
  /// (the tail steps, and an arrangement's op log set aside).
  Result<std::string> save_aside(std::string_view bytes, std::uint64_t offset, std::string_view label);
  /// save_aside, then the log cut at `from` (open's handling of broken lines).
  Result<std::string> save_aside_and_cut(std::string_view name, std::string_view bytes, std::uint64_t offset,
                                         std::string_view label, std::uint64_t from);
  /// Copies a log's uncommitted tail from `from` into the trash and cuts it
  /// there; nothing when there is none (the writer's open).
  Result<std::optional<std::string>> set_aside_tail(std::string_view name, std::uint64_t from);
  /// Where the uncommitted tail of a log from `from` starts (nothing when past
  /// its end) and the trash label of its copy; `what` ends the refusal of a
  /// committed seq (save_tail_copy and set_aside_tail).
  struct Tail {
    std::optional<std::pair<std::string, std::uint64_t>> at;
    std::string label;
  };
  Result<Tail> uncommitted_tail(std::string_view name, std::uint64_t from, std::string_view what) const;

  // ---- copies (copy.hpp) ----
  // The writer's "project.export", save-as and copies of a read-only project.
  /// Writes the committed generation as a separate package at `target`.
  Result<export_::ExportReport> export_with(const fs::path& target, const export_::ExportOptions& opts) const;
  /// Copies the whole folder (less the lock and the cache) to `target`;
  /// gives the checked target. Only a read-write package is saved as.
  Result<fs::path> save_as_copy_until(const fs::path& target, export_::Deadline deadline) const;
  /// The same copy from a package open as a reader (one on a volume that
  /// takes no writes); a package in recovery is still refused.
  Result<fs::path> reader_copy_until(const fs::path& target, export_::Deadline deadline) const;
  /// The copy of a package in recovery, made a whole package of its own:
  /// what does not verify is kept in the copy's trash and replaced, the
  /// journal by `journal_line` (or nothing); any other mode copies as
  /// `save_as_copy_until` does.
  /// `as_export`: the target is judged as an export's (an empty folder is
  /// taken, a refusal has the export's code). `documents`: truth files the
  /// copy holds in place of the listed ones (the song as the opener read it).
  Result<fs::path> recovery_copy_until(const fs::path& target, export_::Deadline deadline,
                                       const std::optional<qor_json::Value>& journal_line, bool as_export = false,
                                       const std::map<std::string, std::string>& documents = {}) const;
  /// Copies the package's tree into the existing, empty folder `dest` and
  /// syncs it; `mend`, when given, runs on the copy before the syncs.
  /// `clean`: the trash and the commit journal stay behind too (an export).
  Result<void> copy_into(const fs::path& dest, export_::Deadline deadline,
                         const std::function<Result<void>(const io::Root&)>& mend = {}, bool clean = false) const;
  /// Writer only. The copy just made (and opened) holds no plug-in state
  /// that open found lost: a damaged one is removed, and none stays in the
  /// manifest, so the next commit lists only what the copy holds (the
  /// writer's save as).
  Result<void> leave_out_lost_states();
  /// The id the next commit records as "copiedFrom" (then forgets); the
  /// writer's project steps set and clear it.
  const std::optional<std::string>& copied_from() const { return copied_from_; }
  void set_copied_from(std::string id) { copied_from_ = std::move(id); }
  void clear_copied_from() { copied_from_.reset(); }

  // ---- trash ----
  /// Puts a trashed copy of `rel` that `candidate` accepts back in place;
  /// false when there is none (blob confirmation and garbage collection).
  Result<bool> restore_from_trash(std::string_view rel, const std::function<bool(std::string_view)>& candidate);
  /// The same, given the trash's names as listed a moment ago (a round of puts lists it once).
  Result<bool> restore_from_trash(std::string_view rel, const std::function<bool(std::string_view)>& candidate,
                                  const std::vector<std::string>& names);
  /// Removes every file in the trash: the names removed and their bytes (the
  /// writer's emptying of the trash).
  Result<std::pair<std::vector<std::string>, std::uint64_t>> empty_trash();

  // ---- volume ----
  /// The volume still takes the package's writes (each commit checks it first).
  Result<void> check_volume() const;

  // ---- blob store (writer thread; "writer only" ones pass writable() first) ----
  /// Writer only. Stores bytes as "{folder}/{sha}.{ext}" and gives that path;
  /// bytes already there (or in the trash) are refreshed, not written again.
  Result<std::string> put_blob(BlobDir dir, std::string_view bytes, std::string_view ext);
  /// Writer only. `put_blob` of each value in order, with one sync of their
  /// folders for all of them: every file is written and synced, then renamed
  /// into place, then the folders are synced once. A value's path is given
  /// only once it is durable. The first value that fails carries the error,
  /// every one after it is left out (nullopt: nothing of it stands), and the
  /// ones before it are finished as if it had never been asked for.
  std::vector<std::optional<Result<std::string>>> put_blobs(BlobDir dir, std::span<const std::string_view> values,
                                                            std::string_view ext);
  /// Writer only. Moves a finished part from ".cache/tmp" into the store.
  Result<std::string> adopt_blob(BlobDir dir, const chunk_index::BlobPart& part, std::string_view ext);
  /// Any mode. The blob's size after its bytes hashed to its name (once per
  /// open package while its size stays the same): the writer's open.
  Result<std::uint64_t> verify_blob(std::string_view rel) const;
  /// Writer only. The blob is in place (brought back from the trash when it
  /// was collected) and freshly marked as used.
  Result<void> confirm_blob(std::string_view rel);
  /// A regular file at the blob's place; the content is not read. Never fails
  /// (the writer's open and journal).
  bool blob_present(std::string_view rel) const;
  /// The blob's size for a commit: from what is known when the size matches,
  /// else hashed and compared with `expected_sha` (the commit's validation).
  Result<std::uint64_t> blob_size(std::string_view rel, std::string_view expected_sha) const;
  /// Writes a blob's chunk-index file durably (the audio store's workers).
  Result<void> store_index(const chunk_index::ChunkIndex& index) const;

  // ---- garbage collection ----
  /// Writer only. Moves every unreferenced file older than the grace period
  /// into the trash, restores needed ones, expires and trims the trash and
  /// removes stale parts. `live`: the blob paths and bare digests the caller
  /// still needs; `now`: the collection time.
  Result<GcReport> gc_until_with(const std::set<std::string>& live, std::chrono::system_clock::time_point now,
                                 const StopTest& stop, const KeepTest& keep);
  /// The digests the loaded logs' lines name, as `keep` allows (what garbage
  /// collection must keep).
  std::set<std::string> log_refs_with(const KeepTest& keep) const;

  // ---- arrangements ----
  // The writer's arrangement inserts, removals and their undo, and open's
  // checks of the listed arrangements; validation calls the two checks.
  /// Creates the arrangement's folder and an empty op log; gives the folder.
  Result<std::string> add_arrangement(std::string_view id) { return write_arrangement_log(id, {}); }
  /// Writes an arrangement's op log durably and loads it; gives the folder.
  Result<std::string> write_arrangement_log(std::string_view id, std::string_view bytes);
  /// Puts a removed arrangement's op log back from its journal.
  Result<std::string> restore_arrangement_log(std::string_view id, const ArrangementJournal& journal);
  /// Preserves an arrangement (document and op log up to `head`) as two blobs.
  Result<ArrangementJournal> journal_arrangement(std::string_view folder, const qor_json::Value& doc, std::uint64_t head);
  /// The document bytes and the log bytes of a journal, each checked against its name.
  Result<std::pair<std::string, std::string>> read_arrangement_journal(const ArrangementJournal& journal) const;
  /// Records a listed arrangement whose doc.json was refused: read-only while the package is open.
  Result<void> refuse_arrangement(std::string_view folder, std::string reason);
  const std::map<std::string, std::string>& refused_arrangements() const { return refused_arrangements_; }
  /// The arrangements this package was copied without (their documents were
  /// gone, or their folders could not be taken), by folder, with where the
  /// trash keeps the op log or the mark; only folders the manifest does not
  /// list (the writer's open names each).
  std::map<std::string, std::string> left_out_arrangements() const;
  /// The other entries this package was copied without, by their path in
  /// the package copied, with where the trash keeps the mark.
  std::map<std::string, std::string> not_copied_entries() const;
  /// The op logs of listed arrangements that open found damaged (a committed
  /// prefix the file no longer holds, or a broken line after it), by name,
  /// with why: each is left as found and its arrangement refused, while the
  /// rest of the package opens as usual.
  const std::map<std::string, std::string>& damaged_arrangement_logs() const { return damaged_arr_logs_; }
  /// The documents of arrangements that only the newest generation lists,
  /// which open found missing or not as listed, by path, with why. The
  /// newest generation is then read as it is, in recovery: a fallback would
  /// drop those arrangements from the song without a word.
  const std::map<std::string, std::string>& damaged_arrangement_docs() const { return damaged_arr_docs_; }
  /// The plug-in state blobs the verified manifest lists that open found
  /// missing or of another size, sorted. They stay listed: each costs its
  /// slot its stored state, never the generation.
  const std::vector<std::string>& unreadable_states() const { return unreadable_states_; }
  /// The clip documents and audio files the manifest lists that open found
  /// missing or not as listed, sorted: only a package that no generation
  /// verifies has any (it is in recovery), and its song is read without
  /// the clips that name them.
  const std::vector<std::string>& missing_sources() const { return missing_sources_; }
  /// The newest generation verified but for its project.json, of which no
  /// copy verifies: the opener rebuilds the song from the journal (a writer
  /// whose journal holds its first line has moved what stood there to the
  /// trash; with a journal that does not, the package is in recovery).
  bool project_lost() const { return project_lost_; }
  /// The folders under arrangement/ of a package whose manifests both fail
  /// to parse that hold no document of their own id, by name, with why: the
  /// song is read without them, and each is named.
  const std::map<std::string, std::string>& set_aside_arrangements() const { return set_aside_arrangements_; }
  /// The arrangement rules of a commit that come before the log-sequence checks.
  std::expected<void, CommitError> check_arrangements(const TruthFiles& t) const;
  /// Every stem the commit's media index names is among its blobs.
  Result<void> check_media(const TruthFiles& t) const;

 private:
  /// One run of the commit protocol, as named steps (commit.cpp).
  struct CommitRun;
  /// gate_and_validate, building the next file list in `reuse`'s nodes
  /// (the commits pass the list of a manifest they no longer hold).
  /// `reuse_differs_at`, when given, says that `reuse` lists the current
  /// manifest's paths and differs from its entries at most at these.
  std::expected<Validated, CommitError> validate_into_(const TruthFiles& request, const Seqs& seqs,
                                                       std::map<std::string, manifest::FileEntry> reuse,
                                                       const std::vector<std::string>* reuse_differs_at) const;
  /// One export, as named steps (export.cpp).
  struct ExportRun;
  /// One garbage collection, as named steps (gc.cpp).
  struct GcRun;
  /// The checked copy of the tree to a new package folder at `target`.
  Result<fs::path> copy_as_new(const fs::path& target, export_::Deadline deadline,
                               const std::function<Result<void>(const io::Root&)>& mend = {},
                               bool as_export = false) const;
  Result<void> mend_copy_(const io::Root& dst, const std::optional<qor_json::Value>& journal_line,
                          const std::map<std::string, std::string>& documents) const;
  Package() = default;
  void heal_and_sweep_(bool from_prev);
  Result<void> heal(bool from_prev);
  /// `listed`: the names of stray temporaries in the folders that the open's
  /// verification listed under the lock, which are not listed again.
  void clear_stray_temps(const std::map<std::string, std::vector<std::string>>& listed = {});
  Result<void> cut_torn_batches();
  /// `read`: the logs as verification read them (each is taken).
  Result<void> load_logs_(std::map<std::string, log::Read>& read);
  /// `committed`: the highest lastSeq each log has in either manifest file as loaded.
  Result<void> handle_broken_lines_(const std::map<std::string, std::uint64_t>& committed);
  /// The reason of recovery when a log's broken line lies inside what some
  /// manifest file committed; loads nothing into the package.
  std::optional<std::string> committed_break_(const std::map<std::string, std::uint64_t>& committed) const;
  /// Where verification found a log, relative to the package, when it is not
  /// the log's own path (else empty).
  std::string log_source_(const std::string& name) const;
  /// Moves what stands at `rel` into trash whole, under a stamped name;
  /// gives "trash/{}" (heal, before it puts a good copy where no plain,
  /// readable file stands).
  Result<std::string> move_aside_(const std::string& rel);
  /// Puts the commit journal's folder back when something else stands at
  /// ".commit" or ".commit/prev", or a folder this engine may not enter:
  /// that goes to the trash whole (a folder that cannot move there stays
  /// beside, under the trash's stamped name), named by a notice, and the
  /// folder is made again (a writer, before heal).
  Result<void> mend_commit_journal_();
  /// A folder `mend_commit_journal_` kept beside itself that this engine may
  /// enter again: each entry in it moved into the trash under its stamped
  /// name (for the trash's emptying to remove), the folders then removed,
  /// and a notice naming it. One it still may not enter wholly stays.
  void trash_kept_beside_();
  /// What stands at `rel` kept in the trash before a repair writes there: a
  /// readable file's bytes copied, anything else moved whole; named by a
  /// notice.
  Result<void> keep_aside_(const std::string& rel);
  /// A writer's open of a generation without its project.json: recovery when
  /// the journal lacks its first line, else what stood there kept aside and
  /// the file no longer listed, for the commit of the rebuilt song.
  Result<void> give_up_lost_project_();
  void load_lenient_all_();
  std::set<std::string> open_log_set() const;
  bool raw_for(std::string_view name) const;
  /// `logs_read` gets each log's bytes as read where it was located;
  /// `strays` the names of stray temporaries in each folder it listed whole;
  /// `files_ok` is set once every listed file was found as listed (a failure
  /// after that lies in a log), or every one but the documents of listed
  /// arrangements that `damaged_arr_docs` then names.
  std::optional<std::string> verify_candidate_(const manifest::Manifest& m, std::map<std::string, std::string>& located,
                                               std::map<std::string, log::Read>& logs_read,
                                               std::map<std::string, std::vector<std::string>>& strays,
                                               bool* files_ok = nullptr,
                                               std::map<std::string, std::string>* damaged_arr_logs = nullptr,
                                               std::vector<std::string>* unreadable_states = nullptr,
                                               bool* project_lost = nullptr,
                                               std::map<std::string, std::string>* damaged_arr_docs = nullptr) const;
  /// The clip documents and audio files of the manifest that are not at
  /// their place as listed.
  std::vector<std::string> sources_missing_() const;
  /// The arrangement folders holding a document in its own id's folder, as
  /// folder -> id: what a manifest lists, for a package whose manifests both
  /// fail to parse. Every other folder under arrangement/ goes to
  /// `set_aside`, with why.
  std::map<std::string, std::string> arrangements_in_folder_(std::map<std::string, std::string>& set_aside) const;
  std::string rel_of(const fs::path& place) const;
  /// A place to read opened beneath its folder: one inside the package from
  /// the package folder, one component at a time and never through a link;
  /// any other (the external audio folder) from its own folder.
  Result<std::pair<io::Root, std::string>> beneath_(const fs::path& place) const;
  /// A listed audio file whose bytes at `place` the engine may not read: a
  /// copy (save as, export) is made without it, names it and lists it
  /// nowhere, so only the clips that play it open as missing.
  bool audio_closed_(const std::string& rel, const fs::path& place) const;
  /// The native form of `root_ / rel`, built as text: a located place is
  /// made for every listed file, and a path's parse is most of its cost.
  std::string own_place_(std::string_view rel) const;
  /// Refuses a linked place and one the guard refuses.
  Result<void> check_place_(const fs::path& place) const;
  /// The volume check at a commit's gate, after `writable` passed: the whole
  /// check, or nothing when it passed before and nothing it looks at has
  /// changed since (volume.cpp).
  Result<void> check_volume_again_() const;
  /// The folders the volume check reads, watched for the changes that could
  /// alter its answer (volume.cpp).
  struct VolumeWatch;
  /// The folders the commits work in, held from one commit to the next and
  /// checked against their names before each use (commit.cpp).
  class HeldFolders;
  /// How many files of manifest_ and prev_manifest_ (blobs aside) each
  /// digest names, for the prune of the commit journal (commit.cpp).
  struct ListedDigests;
  /// The place of a blob: where open found it, else inside the package.
  fs::path blob_place_(const std::string& rel) const;
  Result<std::string> read_journal_blob_(std::string_view rel, std::string_view ext) const;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> root_id_;
  fs::path root_;
  io::Root dir_;
  std::optional<qor_guard::path::LivePathGuard> guard_;
  mutable std::shared_ptr<VolumeWatch> volume_watch_;
  std::shared_ptr<HeldFolders> held_folders_;
  std::shared_ptr<ListedDigests> listed_digests_;
  manifest::Manifest manifest_;
  std::deque<std::string> recent_logs_;
  OpenOptions opts_;
  std::vector<std::string> diverged_paths_;
  std::vector<std::string> healed_;
  /// By log: the lines heal kept after the journal's copy it put back.
  std::map<std::string, std::string> heal_carried_;
  std::vector<std::string> notices_;
  std::optional<lock::Lock> lock_;
  std::optional<manifest::Manifest> prev_manifest_;
  std::optional<lock::LockInfo> lock_info_;
  std::optional<std::string> copied_from_;
  Mode mode_ = Reader{};
  std::optional<manifest::VersionGate> gate_;
  std::optional<std::uint32_t> opened_format_;
  io::Io io_;
  std::map<std::string, log::Log, std::less<>> logs_;
  std::map<std::string, std::string> located_;
  struct Verified {
    std::mutex mu;
    std::map<std::string, std::uint64_t> map;
  };
  std::unique_ptr<Verified> verified_ = std::make_unique<Verified>();
  /// What the last commit wrote for each truth file, so that unchanged
  /// bytes are compared instead of hashed again (commit.cpp; none before
  /// the first commit).
  struct CommittedRecord;
  std::shared_ptr<CommittedRecord> committed_bytes_;
  /// Counts the changes of committed_bytes_ (a validation says which it saw).
  std::uint64_t committed_bytes_epoch_ = 0;
  /// The file list of the manifest the last commit let go of: the next
  /// commit's list is built in its nodes, so that a commit neither allocates
  /// nor frees an entry per listed file.
  std::map<std::string, manifest::FileEntry> spare_files_;
  /// Where spare_files_, and manifest_'s files beside prev_manifest_'s,
  /// differ at most, when each pair lists the same paths (else unknown).
  std::optional<std::vector<std::string>> spare_differs_at_;
  std::optional<std::vector<std::string>> files_differ_at_;
  /// Whether located_ holds exactly manifest_'s files, each at its own path.
  bool located_in_place_ = false;
  /// The text manifest_ was written as (empty when it was read, not
  /// written), which the next manifest copies its shared entries from, and
  /// the buffers of the one before it, which the next is written into.
  manifest::ManifestText manifest_text_;
  manifest::ManifestText spare_text_;
  std::uint64_t max_generation_ = 0;
  std::map<std::string, std::string> refused_arrangements_;
  std::map<std::string, std::string> damaged_arr_logs_;
  std::map<std::string, std::string> damaged_arr_docs_;
  std::vector<std::string> unreadable_states_;
  std::vector<std::string> missing_sources_;
  std::map<std::string, std::string> set_aside_arrangements_;
  bool from_prev_ = false;
  bool manifest_parsed_ = true;
  bool project_lost_ = false;
};

/// The identity (device, inode) of an entry, not following a final link.
std::optional<std::pair<std::uint64_t, std::uint64_t>> dir_id(const fs::path& path);

}  // namespace qor_package::package
