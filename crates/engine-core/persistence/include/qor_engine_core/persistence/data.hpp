#pragma once
// Stored entity data on the control thread: the least-recently-used cache of
// value bytes (64 MiB), the answer of a read within a byte budget (rendered
// straight from the stored bytes, never parsed), the bookkeeping that tells
// a collection which data files to keep for a grace period after the writer
// stored them, the keys and cache paths of targets, and the errors of data
// requests.
//
// Cached bytes are shared by atomic reference count with answers still being
// sent, so eviction never frees bytes an answer renders.
//
// Control thread only (a `DataState` belongs to the engine control).

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/persistence/writer/data_types.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::data {

using Bytes = std::shared_ptr<const std::string>;
using qor_wire::codes::RpcError;
/// The collection clock: wall-clock milliseconds since the Unix epoch plus
/// the schedule's offset.
using GcTime = std::chrono::milliseconds;

inline constexpr std::uint64_t kCacheCap = 67108864;
/// How long a stored value stays live for collection after its receipt.
inline constexpr std::chrono::seconds kGrace{86400};
/// A read answers at most this many value bytes ...
inline constexpr std::uint64_t kReadMax = 6291456;
/// ... and leaves this much of the client's outbox free.
inline constexpr std::uint64_t kOutboxHeadroom = 2097152;

/// "project:{id}", "scene:{id}" or "track:{id}" (the project's id for a project target).
std::string target_key(const qor_model::entity_data::DataTarget& target, const qor_model::uuid::Uuid& project_id);
/// "{prefix}/{kind}/{id}/{last}.json", each part a safe component; the key
/// is split at its last "/" (an empty prefix when it has none).
std::string cache_rel(const qor_model::entity_data::DataTarget& target, const qor_model::uuid::Uuid& project_id,
                      std::string_view key);
/// The entity's entry for `key` (nullptr when it has none), or NOT_FOUND for
/// another project's id, an unknown scene or an unknown track.
std::expected<const qor_model::entity_data::DataEntry*, RpcError> doc_entry(const qor_model::types::Project& doc,
                                                                           const qor_model::entity_data::DataTarget& target,
                                                                           std::string_view key);
/// "Invalid params: {path}: {why}".
RpcError params(std::string_view path, std::string_view why);

/// The cache of value bytes by store path, least recent evicted first.
class Lru {
 public:
  /// The shared bytes, or nullptr; a hit becomes the most recent entry.
  Bytes get(const std::string& path);
  /// Caches the bytes; a value above the cap is neither cached nor evicts anything.
  void put(const std::string& path, Bytes bytes);
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& path) const { return entries_.contains(path); }

 private:
  void erase(std::map<std::string, std::pair<Bytes, std::uint64_t>>::iterator it);
  std::map<std::string, std::pair<Bytes, std::uint64_t>> entries_;
  std::map<std::uint64_t, std::string> by_tick_;
  std::uint64_t bytes_ = 0;
  std::uint64_t tick_ = 0;
};

/// The recorded size of each stored value by store path, and their total:
/// no set of the values sums to more, so a limit the total stays under needs
/// no walk over the document.
class Sizes {
 public:
  using Map = std::map<std::string, std::uint64_t>;
  Sizes() = default;
  Sizes(Map map);
  Sizes(std::initializer_list<Map::value_type> list) : Sizes(Map(list)) {}

  void set(const std::string& path, std::uint64_t size);
  Map::const_iterator erase(Map::const_iterator it);
  Map::const_iterator find(const std::string& path) const { return map_.find(path); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }
  operator const Map&() const { return map_; }
  std::uint64_t total() const { return total_; }
  friend bool operator==(const Sizes& a, const Map& b) { return a.map_ == b; }

 private:
  Map map_;
  std::uint64_t total_ = 0;
};

/// What a data write's receipt taught the control.
struct Known {
  std::vector<std::string> refs;
  std::vector<qor_model::uuid::Uuid> ids;
  GcTime at{0};
};

/// A queued or in-flight data job, as collection sees it: the value it
/// will write, if any.
struct Job {
  std::shared_ptr<const qor_json::Value> value;
};

struct DataState {
  Lru lru;
  std::map<std::string, Known> known;
  Sizes sizes;
  std::map<std::uint64_t, std::vector<Job>> jobs;

  /// Forgets what is at least `keep` old, and sizes of paths neither
  /// referenced nor known.
  void prune(GcTime now, std::chrono::seconds keep, const std::set<std::string>& referenced);
  /// The store paths a collection must keep and the ids of every pending job.
  std::pair<std::set<std::string>, std::vector<std::uint64_t>> gc_live(GcTime now, std::chrono::seconds grace) const;
  /// Forgets a path the collection removed.
  void collected(const std::string& path);
};

/// One item of a path read ("data.get").
struct PathItem {
  std::string path;
  Bytes bytes;  ///< nullptr: not delivered
};
/// One item of a key read ("entity.getData").
struct KeyItem {
  std::string key;
  std::optional<std::string> path;  ///< the store path its entry names
  Bytes bytes;                      ///< already known
  std::optional<std::size_t> index; ///< else the writer's delivered bytes at this index
  bool pending = false;             ///< a write of this key is still queued
};
using Read = std::variant<std::vector<PathItem>, std::vector<KeyItem>>;

/// The budget: `fixed` when given, else the outbox room less 2 MiB, within 0 .. 6 MiB.
std::uint64_t budget(std::optional<std::uint64_t> fixed, std::size_t outbox_room);
/// The answer's JSON text within `budget` bytes of values.
std::string render_read(const Read& read, const std::vector<Bytes>& delivered,
                        const std::map<std::string, std::uint64_t>& sizes, std::uint64_t budget);
/// Answers the request with the rendered read as a pre-rendered result.
void answer_read(qor_wire::service::Cx& cx, qor_wire::service::Reply reply, const Read& read,
                 const std::vector<Bytes>& delivered, const std::map<std::string, std::uint64_t>& sizes,
                 std::optional<std::uint64_t> fixed_budget);

/// Adds every string of `v` (arrays and objects searched) that is a store
/// path of plugin-state, audio, freezes, intent-data or data.
void store_paths(const qor_json::Value& v, std::set<std::string>& out);

/// ENGINE_BUSY with the message, details {"retryable": true}.
RpcError busy(std::string_view message);
/// COPY_TIMEOUT with the milliseconds since the copy started.
RpcError copy_timeout(std::chrono::steady_clock::time_point started);
/// Details "retryable": true, or the code WRITER_BUSY or ENGINE_BUSY.
bool retryable(const RpcError& e);
/// The answer of a data failure the writer reported.
RpcError fail_rpc(const writer::DataFail& f);

}  // namespace qor_engine_core::data
