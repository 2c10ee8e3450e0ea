#pragma once
// The writer thread's own record and the operations its modules share. Only
// the writer thread touches a `Writer`; nothing here takes a lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core::writer {

/// A deferred rewrite of the journal's tail that a commit lands later.
struct PendingTail {
  /// The "checkpointDeferred" notice.
  qor_json::Value notice;
  std::optional<Refused> refused;
  std::optional<std::string> saved;
};

/// The serialised documents a commit reuses while the very same value is committed again.
struct DocCache {
  std::shared_ptr<const qor_model::types::Project> project;
  std::string project_bytes;
  std::map<std::string, std::pair<std::shared_ptr<const qor_model::types::Clip>, std::string>> clips;
};

/// An arrangement document serialised for a commit.
struct ArrCached {
  std::optional<std::uint64_t> seq;  ///< set when made from a contract value
  std::string bytes;
  JsonPtr doc;
};

/// What the writer keeps per open package; `release` resets all of it.
struct PerPackage {
  std::optional<qor_package::package::Package> package;
  /// Set by the first failed write: the package takes no further writes.
  std::optional<std::string> failed;

  // journal appends
  std::vector<qor_model::journal::EntryPtr> held;
  std::vector<StateBlob> held_blobs;
  bool held_overflow = false;
  std::optional<PendingTail> pending_tail;
  bool tail_hold = false;
  std::uint64_t held_lines = 0;
  std::uint64_t held_bytes = 0;
  std::uint32_t format_floor = 0;

  // commits
  std::optional<std::uint64_t> pending_horizon;
  /// The next commit writes a generation even when nothing changed.
  bool new_generation = false;
  std::optional<std::string> last_commit_failure;
  std::optional<Refused> last_refusal;
  DocCache cache;
  std::map<std::string, ArrCached> arr_cache;
  /// Folder to doc.json bytes as read at open (carried arrangements reuse them).
  std::map<std::string, std::string> arr_docs;
  /// The folders whose op log an arrangement job put in the package and no
  /// commit lists yet. A commit whose snapshot was taken before the job
  /// keeps them loaded: the commit that lists one comes after the job's
  /// receipt, and the ops appended after it need the log.
  std::set<std::string> unlisted_adds;
  /// The documents of the song as open read it without the files it set
  /// aside, which a copy of the package holds in place of the listed ones.
  std::map<std::string, std::string> rescue;
  bool saving_as = false;
  bool fell_back = false;
  /// Open as a reader only because its volume takes no writes: a save as
  /// still copies it out.
  bool ro_volume = false;

  // side files
  std::map<std::string, std::string> side_files;
  std::map<std::string, std::string> side_hashes;
  std::vector<std::uint64_t> staged_side_ids;

  // media, collection, ledgers
  struct Media {
    std::string bytes;
    std::set<std::string> paths;
  };
  std::optional<Media> media;
  std::map<std::uint64_t, std::vector<std::string>> holds;
  std::map<std::string, goals::GoalsHead> app_log_heads;
};

/// The writer thread's record.
class Writer {
 public:
  Writer(WriterConfig config, Post post);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Writer thread: the loop; returns when the queue is closed and empty, or at a die-at-op message.
  void run(Receiver& rx);
  /// Writer thread: carries out one message.
  void handle(ToWriter m);
  /// Writer thread: the switch to read-only after a failed write (once per package).
  void fail(std::string_view op, std::string cause);
  /// The options every package is opened and created with.
  qor_package::package::OpenOptions options() const;
  /// A package is open as writer and no write has failed.
  bool takes_writes() const;
  /// Posts one receipt (or another value, such as a plugin-states answer).
  void post(Receipt r);
  void post_any(std::any v);
  /// Lets the package go and resets every per-package field.
  void release();

  // ---- journal ----
  std::expected<void, std::string> try_append(const qor_model::journal::EntryPtr& entry);
  /// The entry's line into `p`'s journal (held back when a tail rewrite is
  /// pending), whether or not `p` is the writer's package yet.
  std::expected<void, std::string> append_line(qor_package::package::Package& p, const qor_model::journal::Entry& e,
                                               bool held_in_rewrite);
  void append_or_hold(qor_model::journal::EntryPtr entry);
  void hold(const std::vector<StateBlob>& blobs, qor_model::journal::EntryPtr entry);
  std::expected<void, std::string> land_pending_tail();

  // ---- commits ----
  CommitResult commit_classified(const std::shared_ptr<const qor_model::types::Project>& doc, std::uint64_t seq,
                                 StaleMap stale, const arrangements::SnapshotPtr& arrs, bool report);
  std::expected<Committed, std::string> commit_with(const std::shared_ptr<const qor_model::types::Project>& doc,
                                                    std::uint64_t seq, StaleMap stale,
                                                    const arrangements::SnapshotPtr& arrs);
  std::expected<qor_package::package::TruthFiles, Refused> truth(
      const std::shared_ptr<const qor_model::types::Project>& doc, StaleMap stale, const arrangements::Snapshot& arrs);
  /// Records a refusal; with `report`, prints it and syncs the logs.
  CommitFail refusal(Refused r, bool report);

  // ---- projects ----
  OpenResult open(const fs::path& path);
  OpenResult create(msg::Create& m);
  /// Writer thread: a clean-up edit of an open. Journaled under `actor`
  /// while `journal` holds and `failure` is empty; else, or when that fails
  /// (its reason then goes into `failure`), applied in memory only with the
  /// undo history emptied. Adds the notice `notice` makes from the line's
  /// seq (null in memory), or `not_stripped` with why the edit failed.
  qor_model::journal::Document strip_on_open(qor_model::journal::Document document, std::optional<std::string>& failure,
                                         bool journal, const qor_model::apply::KnownBlobs& known,
                                         std::vector<qor_json::Value>& notices,
                                         const qor_model::command::Command& cmd,
                                         const std::function<qor_json::Value(qor_json::Value)>& notice,
                                         std::string_view label, std::string_view not_stripped,
                                         std::string_view actor);

  // ---- identity ----
  /// The identity of a package just made under `id` at `path`.
  qor_package::identity::Identity register_minted(const fs::path& path, const std::string& id);

  // ---- state ----
  WriterConfig& config() { return config_; }
  WriterFaults& faults() { return config_.faults; }
  PerPackage& pkg() { return pkg_; }
  const PerPackage& pkg() const { return pkg_; }
  qor_package::package::Package* package() { return pkg_.package ? &*pkg_.package : nullptr; }

 private:
  void dispatch(ToWriter& m);
  void caught(const ToWriter& m, std::string_view op, std::string text);
  /// Whether data puts queued together are carried out as one.
  bool batches_puts() const;
  /// `first` and the data puts queued right behind it (at most `kPutBatch`,
  /// within the next `kPutWindow` messages), their syncs shared.
  void put_data_batch(Receiver& rx, ToWriter first);
  static constexpr std::size_t kPutBatch = 64;
  static constexpr std::size_t kPutWindow = 256;

  WriterConfig config_;
  Post post_;
  PerPackage pkg_;
  // Kept for the thread's life.
  StaleMap stale_left_out_;
  std::uint64_t stale_total_ = 0;
};

/// A cache key the writer joins under ".cache/plugin-data": relative, with
/// no empty, "." or ".." part. Checked before any I/O.
bool cache_key_ok(std::string_view key);

/// A store path: a blob folder, a 64-digit name and an extension.
bool is_store_path(std::string_view rel);
/// The sizes of the stored-data files ("data/...") the manifest lists.
std::map<std::string, std::uint64_t> data_sizes(const std::map<std::string, qor_package::manifest::FileEntry>& files);
/// Every blob path the document refers to, in document order.
std::set<std::string> model_blobs(const qor_model::types::Project& doc);

}  // namespace qor_engine_core::writer
