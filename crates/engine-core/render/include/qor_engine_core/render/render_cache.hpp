#pragma once
// The render cache: one WAV per cached scene render in the cache folder
// (render_names.hpp) and one JSON record per WAV under
// records/<document id>/<file>.json, which says which document, scene,
// options and basis it was rendered from and which exact file it describes.
//
// Threads: records are written, read and removed only by the render worker
// ("qor-scene-render"), one job at a time (`record_publish`, `run`), so no
// lock is taken; the control thread builds the jobs and keeps the loaded
// records, and calls the listing and checks below. The basis thread
// ("qor-render-basis") works out on its own whether cached renders still
// match their scenes, and answers through the waker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qor_engine_core/render/media.hpp"
#include "qor_engine_core/render/render_names.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::render_cache {

inline constexpr std::string_view kSchema = "qor-render-record/1";
/// A record file larger than this is refused unread.
inline constexpr std::size_t kRecordMaxBytes = 8192;
/// Records kept per document by a load; older entries beyond are deleted.
inline constexpr std::size_t kRecordsKept = 4096;
/// The size cap of one document's entries that scene renders publish with (2 GiB).
inline constexpr std::uint64_t kDefaultCap = 2147483648ULL;
/// The compact canonical size a mastering object may have.
inline constexpr std::size_t kMasteringMaxBytes = 1024;

/// The one step of a render-cache job made to fail (lab setting; none in
/// ordinary runs). The numbers are the lab setting's values.
enum class Fault : std::uint8_t {
  None = 0,
  RecordBeforeRename = 1,
  RecordAfterRename = 2,
  MasteringAfterPartRename = 3,
  MasteringAfterRecordWrite = 4,
  AfterPublishRename = 5,
};
inline constexpr std::string_view kFaultText = "fault injected";

/// A file's identity: it changes whenever the file is replaced.
struct Identity {
  __int128 mtime_ns = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;

  /// The status of the path itself (links not followed); "not a regular file" otherwise.
  static std::expected<Identity, std::string> of(const std::filesystem::path& p);
  static std::optional<Identity> from_value(const qor_json::Value& v);
  qor_json::Value to_value() const;
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// "ino:mtimeNs:size", each in decimal: what clients hand back to mastering.
std::string token_of(const Identity& id);

struct Record {
  std::string basis;
  std::string document_id;
  double duration_seconds = 0;
  std::string file;
  std::uint64_t file_size_bytes = 0;
  Identity identity;
  std::optional<qor_json::Value> mastering;
  qor_json::Value options;
  std::string recipe;
  std::uint64_t render_law = 1;
  std::uint64_t rendered_at_ms = 0;
  std::string scene_id;
  bool stale = false;

  /// Strict: exactly the 14 members with their types; none otherwise.
  static std::optional<Record> from_value(const qor_json::Value& v);
  /// None for more than 8192 bytes or text that is not one JSON value.
  static std::optional<Record> decode(std::string_view bytes);
  qor_json::Value to_value() const;
  std::string token() const { return token_of(identity); }
};

/// 4 to 255 bytes ending ".wav", no "/" and no NUL.
bool plain_wav(std::string_view text) noexcept;

/// records/<document id>/ under the cache folder.
std::filesystem::path record_dir(const std::filesystem::path& folder, std::string_view document_id);

/// Render worker: writes the record beside a temporary and renames it into
/// place (no fsync: a lost record only costs a cache entry).
std::expected<void, std::string> write_record_at(const std::filesystem::path& folder, const Record& r, Fault fault);
/// Render worker: removes one record file; failures are ignored.
void remove_record(const std::filesystem::path& folder, std::string_view document_id, std::string_view file);
/// Render worker: whether the record's WAV still is the file it describes.
bool holds(const std::filesystem::path& folder, const Record& r);
/// Render worker: removes the WAV (when it still holds) and the record; the bytes freed.
std::uint64_t delete_entry(const std::filesystem::path& folder, const Record& r);

/// A path guard that a mastering part must pass: none, or its refusal text.
using PathGuard = std::function<std::optional<std::string>(const std::filesystem::path&)>;

/// Render worker: swaps the record's WAV for the mastered part another
/// process wrote beside it, after checking the client's token.
std::expected<Record, qor_wire::codes::RpcError> set_mastering(const std::filesystem::path& folder,
                                                               const PathGuard* guard, const Record& r,
                                                               std::string_view part, std::string_view token,
                                                               const qor_json::Value& mastering, Fault fault);

// ---- publishing and records jobs (render worker) ----

/// What a scene render's publish carries.
struct RecordSpec {
  qor_json::Value options;
  qor_model::uuid::Uuid scene;
  std::uint64_t cap = kDefaultCap;
  qor_model::types::ProjectPtr project;
  /// The document's records as the control thread knows them; no eviction without them.
  std::optional<std::vector<Record>> records;
  std::filesystem::path folder;
  std::string document_id;
  Fault fault = Fault::None;
};

struct Published {
  std::optional<Record> record;
  std::optional<std::string> basis;
  std::optional<std::string> error;
  std::vector<std::string> evicted;
  std::uint64_t freed = 0;
};

/// An entry considered for eviction: live while its scene still renders to its basis.
struct Weighed {
  Record record;
  bool live = false;
};

/// Render worker: turns the WAV a scene render moved into the cache folder
/// into a cache entry, then evicts the document's entries over the cap.
Published record_publish(const RecordSpec& spec, const std::filesystem::path& wav, media::BasisMemo& memo,
                         double duration_seconds);

/// The files to evict, in order: not-live first, then oldest; never `new_file`.
std::vector<std::string> over_cap(const std::vector<Weighed>& weighed, std::string_view new_file, std::uint64_t cap);

/// The "render.cacheEviction" log line.
void log_eviction(std::string_view document_id, std::uint64_t deleted, std::uint64_t freed, std::string_view reason);

struct Loaded {
  std::vector<Record> records;
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
};
/// Render worker: the document's trustworthy records; every other record file is removed.
Loaded load(const std::filesystem::path& folder, std::string_view document_id);

namespace work {
struct Load {};
struct Mark {
  std::vector<Record> records;
};
struct Delete {
  std::vector<Record> records;
  std::string reason;
};
struct Master {
  std::string name;
  std::string token;
  std::string part;
  qor_json::Value mastering;
  Record record;
};
}  // namespace work
using RecordWork = std::variant<work::Load, work::Mark, work::Delete, work::Master>;

struct RecordJob {
  std::filesystem::path folder;
  std::string document_id;
  RecordWork work;
  Fault fault = Fault::None;
  std::uint64_t ask = 0;
};

namespace result {
struct Records {
  Loaded loaded;
};
struct Removed {
  std::vector<std::string> names;
  std::uint64_t freed = 0;
};
struct Marked {
  std::vector<Record> records;
};
struct Mastered {
  std::expected<Record, qor_wire::codes::RpcError> outcome;
  std::string name;
};
}  // namespace result
using RecordResult = std::variant<result::Records, result::Removed, result::Marked, result::Mastered>;

/// What the render worker posts through the waker after a records job.
struct RecordDone {
  std::string document_id;
  RecordResult result;
  std::uint64_t ask = 0;
};

/// Render worker: one records job; `guard` is the worker's path guard, none when it could not be built.
RecordDone run(const RecordJob& job, const PathGuard* guard);

// ---- listing, request checks and the basis thread (control thread) ----

/// {"entries": [...], "stats": {...}} over the records with one fresh flag each.
qor_json::Value list_value(const std::filesystem::path& folder, const std::optional<std::string>& scene,
                           const std::vector<Record>& records, const std::vector<bool>& fresh);
qor_json::Value empty_list();
/// The parameter checks of "render.list", "render.markStale" and
/// "render.setMastering"; none when they pass ("render.cleanupStale" takes
/// any params).
std::optional<qor_wire::codes::RpcError> check_list(const qor_json::Value& params);
std::optional<qor_wire::codes::RpcError> check_mark_stale(const qor_json::Value& params);
std::optional<qor_wire::codes::RpcError> check_mastering(const qor_json::Value& params);
/// INVALID_PARAMS with the message and details {"pointer"}.
qor_wire::codes::RpcError invalid(std::string_view pointer, std::string_view message);
/// ENGINE_BUSY "Engine busy: {reason}; retry", details {"retryable": true}.
qor_wire::codes::RpcError busy(std::string_view reason);
/// Sets "basis" and "record" {"name", "token"} of an object answer.
void reply_fields(qor_json::Value& answer, const std::optional<std::string>& basis,
                  const std::optional<Record>& record);

struct BasisItem {
  std::string scene;
  qor_json::Value options;
};
struct BasisJob {
  std::vector<BasisItem> items;
  qor_model::types::ProjectPtr project;
  std::uint64_t ask = 0;
};
struct BasisDone {
  std::vector<std::optional<std::string>> names;
  std::vector<std::uint64_t> laws;
  std::uint64_t ask = 0;
};

/// The names and laws of one job's items (what the basis thread computes).
BasisDone compute_bases(media::BasisMemo& memo, const BasisJob& job);

/// The basis thread's handle: its bounded queue (64) and its thread.
/// Dropping it closes the queue and waits until the queued jobs are done.
class BasisWorker {
 public:
  static constexpr std::size_t kQueue = 64;
  static std::expected<std::unique_ptr<BasisWorker>, std::string> spawn(qor_wire::service::Waker waker);
  ~BasisWorker();
  /// Control thread, never waits: false when the queue is full or closed (the job is handed back).
  bool offer(BasisJob& job);
  /// Closes the queue; the thread ends once its queued jobs are done.
  void close();
  /// True once the thread has ended.
  bool ended() const noexcept;

  struct Shared;

 private:
  BasisWorker() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qor_engine_core::render_cache
