#pragma once
// The audio store: the engine's cache of decoded audio, keyed by content
// hash, held in wired memory within a byte budget.
//
// Threads. The store object lives on the control thread; every method here is
// "Control thread:". It never reads, maps, locks or hashes a file itself and
// never waits for a worker: it books, queues (try-send, with unbounded
// outboxes behind full channels) and applies the receipts its threads send.
//   "qor-audio-load"   reads files, parses headers, maps, locks and unlocks
//                      memory, verifies and collects files, reads the
//                      pressure level, and drops the store's buffers;
//   "qor-audio-hash"   hashes each resident load and decodes it in the same
//                      pass, then wires it;
//   "qor-audio-stream" fills the rings of streamed clips.
// The one value shared for writing is the wired counter: every increase is
// a compare-and-swap that never passes the wire budget.
//
// One poll (`poll`): apply every waiting receipt (store, then stream thread);
// run the memory-pressure steps; flush; raise AudioOverBudget if it is due.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qor_audio/channel.hpp"
#include "qor_audio/store/types.hpp"
#include "qor_audio/stream/rt_reader.hpp"
#include "qor_audio/stream/stream.hpp"

namespace qor_audio::store {

struct HashLess {
  bool operator()(const Hash& a, const Hash& b) const noexcept { return a < b; }
};
struct HashOf {
  std::size_t operator()(const Hash& h) const noexcept;
};

/// Where a file stands.
struct StatePending {};
struct StateResident {
  BufferRef buffer;
};
struct StateStreamed {
  stream::SourceRef source;
};
struct StateCollecting {};
struct StateFailed {
  LoadFailure failure;
};
using EntryState = std::variant<StatePending, StateResident, StateStreamed, StateCollecting, StateFailed>;

/// One content hash the store knows.
struct Entry {
  std::optional<decode::Header> header;
  std::uint64_t file_len = 0;
  fs::path path;
  EntryState state;
  ChunkIndexRef chunk_index;
  std::uint32_t holds = 0;
  bool demoted = false;
  bool promoting = false;
  bool no_promote = false;
  bool verifying = false;
  bool mlock_refused = false;
  SampleKind kind = SampleKind::Clip;
};

/// How the compile's sample table may use a file.
enum class SampleClass : std::uint8_t { Resident, Streamed, Unavailable };
struct TableResident {
  BufferRef buffer;
};
struct TableStreamed {
  stream::SourceRef source;
};
struct TableUnavailable {};
using SampleTableEntry = std::variant<TableResident, TableStreamed, TableUnavailable>;

/// A Zone refused before loading: its known decoded size is over the limit.
struct TooLarge {
  std::uint64_t limit;
  std::uint64_t bytes;
};

/// A copied file waiting to be adopted as a blob.
struct Adoption {
  fs::path part;
  Hash hash;
  std::string extension;
};

/// One wanted file head.
struct HeadPending {};
struct HeadReady {
  BufferRef buffer;
};
struct HeadOverBudget {
  std::uint64_t needed;
};
struct HeadFailed {
  LoadFailure failure;
};
struct HeadSlot {
  std::variant<HeadPending, HeadReady, HeadOverBudget, HeadFailed> state;
  std::uint64_t bytes = 0;
  std::optional<Reservation> reservation;
};

/// Why a stream did not open.
struct StreamOpenError {
  enum class Code : std::uint8_t { TooManyChannels, NotStreamed, RingAlloc };
  Code code;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  int errnum = 0;
};

/// An open stream as the store sees it.
struct StreamSlot {
  std::shared_ptr<qor_ffi::handoff::StreamRing> ring;
  Hash key;
  std::uint32_t channels;
  bool placed;
  std::uint16_t epoch = 0;
  bool primed = false;
  std::uint16_t primed_epoch = 0;
};

/// What `open_stream_as` gives the clip node.
struct OpenedStream {
  stream::RingReader reader;
  std::uint32_t id;
};

class Loader;
class Hasher;

class AudioStore {
 public:
  /// Control thread: starts the hasher, the loader and the stream thread.
  /// A thread that cannot start is the error (errno).
  static std::expected<std::unique_ptr<AudioStore>, int> start_notifying(StoreConfig config, Waker waker);
  ~AudioStore();
  AudioStore(const AudioStore&) = delete;
  AudioStore& operator=(const AudioStore&) = delete;

  // ---- files (resident and streamed) ----
  /// Control thread: one hold on a file; the first loads it (the urgent form
  /// overtakes queued loads). A Zone whose decoded size is known to pass the
  /// resident limit is refused without an entry.
  std::expected<void, TooLarge> acquire(const Hash& h, const fs::path& path, SampleKind kind) {
    return acquire_on(h, path, kind, false);
  }
  std::expected<void, TooLarge> acquire_urgent(const Hash& h, const fs::path& path, SampleKind kind) {
    return acquire_on(h, path, kind, true);
  }
  std::expected<void, TooLarge> acquire_on(const Hash& h, const fs::path& path, SampleKind kind, bool urgent);
  /// Control thread: gives back one hold; the last drops the entry (its
  /// buffer is released on the loader once nothing else holds it).
  void release(const Hash& h);
  /// Control thread: stamps the resident buffers of `hashes` with a new wanted generation.
  void mark_wanted(std::span<const Hash> hashes);
  /// Control thread: applies receipts, runs the pressure steps, flushes;
  /// returns the receipts applied. Never waits.
  std::size_t poll();
  /// Control thread: hands retired buffers to the loader and moves queued
  /// commands into the channels as far as they have room.
  void flush();
  /// Control thread: the orderly stop (streams first, then every buffer
  /// released on the loader, then both threads joined); a second call does nothing.
  void stop();

  const EntryState* state(const Hash& h) const;
  const Entry* entry(const Hash& h) const;
  std::optional<SampleClass> class_of(const Hash& h) const;
  std::optional<SampleTableEntry> table_entry(const Hash& h) const;
  bool retry_missing(const Hash& h);
  std::optional<bool> zone_unwired(const Hash& h) const;
  ChunkIndexRef chunk_index(const Hash& h) const;
  bool in_package_store(const fs::path& path) const;
  /// Where the open package lies (none: no package; nothing is collected or demoted).
  void set_package_root(std::optional<fs::path> root) { package_root_ = std::move(root); }

  // ---- file heads (all Control thread:) ----
  /// Control thread: the head of a streamed file from `start`: two seconds, clipped to the file.
  std::optional<HeadKey> head_key(const Hash& h, FrameCount start) const;
  /// Control thread: makes the held heads the given keys; earlier keys are
  /// granted first when the head or wire budget is short.
  void want_heads(std::span<const HeadKey> keys);
  const HeadSlot* head(const HeadKey& k) const;
  /// (loaded head bytes, granted head bytes).
  std::pair<std::uint64_t, std::uint64_t> head_bytes() const;
  void note_header(const Hash& h, const decode::Header& header);
  std::optional<decode::Header> known_header(const Hash& h) const;

  // ---- wiring ----
  /// Control thread: plans one rebalancing of wired memory for the loader:
  /// unwired zones (those named first) and wanted pinned clips are wired,
  /// pinned clips not wanted and not in use are unwired to make room.
  void rewire(std::span<const Hash> pinned, std::span<const Hash> zones, const std::set<std::uint64_t>& in_use);

  // ---- streams ----
  /// Control thread: opens a stream of a streamed file with a ring from the
  /// pool (or a new one); gives the realtime reader and the stream id.
  std::expected<OpenedStream, StreamOpenError> open_stream(const Hash& key, stream::Region region,
                                                           std::optional<FrameCount> start) {
    return open_stream_as(key, region, start, false);
  }
  std::expected<OpenedStream, StreamOpenError> open_placed_stream(const Hash& key, stream::Region region,
                                                                  FrameCount start) {
    return open_stream_as(key, region, start, true);
  }
  std::expected<OpenedStream, StreamOpenError> open_stream_as(const Hash& key, stream::Region region,
                                                              std::optional<FrameCount> start, bool placed);
  /// Control thread: closes a stream; its ring is dropped on the stream thread.
  void close_stream(std::uint32_t id, std::optional<stream::RingReader> reader);
  /// Control thread: sets how many ready rings of each (frames, planes) shape to keep.
  void want_ring_pool(const std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t>& targets);
  /// Control thread: makes at most `max` rings toward the targets, within the wire budget.
  std::size_t fill_ring_pool(std::size_t max);
  /// (rings in the pool, hits, misses, short).
  std::array<std::uint64_t, 4> ring_pool_stats() const;
  const StreamSlot* stream_slot(std::uint32_t id) const;
  const std::shared_ptr<stream::StreamStats>& stream_stats() const { return stream_.stats(); }

  // ---- taken by the playback driver after poll ----
  std::vector<Notice> take_notices() { return std::exchange(notices_, {}); }
  std::vector<Hash> take_changed_hashes() { return std::exchange(changed_hashes_, {}); }
  bool take_changed() { return std::exchange(changed_, false); }
  std::vector<Adoption> take_adoptions() { return std::exchange(adoptions_, {}); }

  // ---- figures ----
  std::uint64_t wired_counter() const { return wired_->load(); }
  std::uint64_t wire_budget() const { return config_.wire_budget; }
  std::uint64_t resident_bytes() const { return resident_bytes_; }
  std::uint64_t wired_bytes() const { return wired_bytes_; }
  std::uint64_t unwired_bytes() const { return unwired_bytes_; }
  std::uint32_t demoted_count() const { return demoted_count_; }
  PressureLevel level() const { return level_; }
  std::uint64_t open_stream_channels() const { return open_channels_; }
  std::uint64_t late_starts_closed() const { return late_starts_closed_; }
  std::size_t retired_count() const { return retired_.size(); }
  const StoreConfig& config() const { return config_; }

 private:
  explicit AudioStore(StoreConfig config);

  std::uint64_t head_budget() const;
  std::optional<Reservation> reserve(std::uint64_t bytes);
  void apply(Receipt r);
  // One step per receipt kind, each what that receipt changes (store.cpp).
  void on_loaded(RcLoaded& r);
  void on_freed(const RcFreed& r);
  void on_pressure(const RcPressure& r);
  void on_pressure_unreadable();
  void on_streamed(const RcStreamed& r);
  void on_verified(const RcVerified& r);
  void on_head(RcHead& r);
  void on_collected(const RcCollected& r);
  void on_wired(const RcWired& r);
  void apply_on_stop(Receipt r);
  void apply_stream(stream::StreamReceipt r);
  void account_loaded(const Hash& h, const LoadedOk& ok);
  void account_failed(const Hash& h, const fs::path& path, const LoadFailure& f);
  void drop_entry(const Hash& h);
  void start_verify(const Hash& h);
  void issue_waiting_heads(const Hash& h, const Entry& e);
  void fail_streamed(const Hash& key, const LoadFailure& cause, bool skip_dead, std::uint32_t id);
  void pressure_steps(Clock::time_point now);
  std::uint32_t demote_step();
  void promote_one();
  void queue(LoadCmd c) { command_outbox_.push_back(std::move(c)); }
  void queue_stream(stream::StreamCmd c) { stream_outbox_.push_back(std::move(c)); }

  StoreConfig config_;
  Waker waker_;
  WiredCounter wired_;
  chan::Receiver<Receipt> receipts_;
  chan::Sender<LoadCmd> commands_;
  chan::Sender<LoadRequest> urgent_;
  std::deque<LoadCmd> command_outbox_;
  std::deque<LoadRequest> urgent_outbox_;
  std::vector<BufferRef> retired_;
  std::vector<Notice> notices_;
  std::vector<Hash> changed_hashes_;
  std::vector<Adoption> adoptions_;
  std::optional<fs::path> package_root_;
  std::optional<Clock::time_point> critical_since_, last_demotion_, calm_since_, last_unwired_find_;
  std::unordered_map<Hash, Entry, HashOf> entries_;
  std::unordered_map<Hash, std::uint64_t, HashOf> sizes_;
  std::unordered_map<Hash, decode::Header, HashOf> headers_;
  std::map<HeadKey, HeadSlot> heads_;
  std::uint64_t granted_head_bytes_ = 0;
  std::uint64_t resident_bytes_ = 0, wired_bytes_ = 0, unwired_bytes_ = 0;
  std::uint64_t unreadable_count_ = 0;
  std::uint32_t demoted_count_ = 0;
  std::uint64_t wanted_generation_ = 0;
  bool over_budget_pending_ = false;
  bool pressure_notice_sent_ = false;
  bool changed_ = false;
  bool rewire_wanted_ = false;
  PressureLevel level_ = PressureLevel::Normal;
  std::thread loader_, hasher_;
  std::shared_ptr<std::atomic<bool>> hasher_done_, loader_done_;

  // streams
  stream::StreamThread stream_;
  std::deque<stream::StreamCmd> stream_outbox_;
  std::map<std::uint32_t, StreamSlot> streams_;
  std::uint32_t next_stream_id_ = 1;
  std::uint64_t open_channels_ = 0;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<stream::RingHandles>> pool_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> pool_targets_;
  std::uint64_t ring_wired_bytes_ = 0, ring_unwired_bytes_ = 0;
  std::uint64_t pool_hits_ = 0, pool_misses_ = 0, pool_short_ = 0, rings_freed_ = 0;
  std::uint64_t late_starts_closed_ = 0;
  bool stopped_ = false;
};

}  // namespace qor_audio::store
