#pragma once
// The values the audio store, its loader and hasher threads and its callers
// exchange: decoded buffers, wire reservations, load failures, notices, the
// settings, and the commands and receipts of the worker channels.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor_audio/decode/header.hpp"
#include "qor_audio/io_kind.hpp"
#include "qor_audio/units.hpp"
#include "qor_ffi/locked_region.hpp"

namespace qor_audio::stream {
class StreamSource;
}

namespace qor_audio::store {

namespace fs = std::filesystem;

/// A content hash: the SHA-256 of a file's bytes.
using Hash = std::array<std::uint8_t, 32>;
/// 64 lower-case hexadecimal digits.
std::string hex(const Hash& h);

/// Bytes of wired (or reserved for wiring) buffers, shared by the store and
/// both worker threads.
using WiredCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

/// Any thread: adds `bytes` to the counter unless the sum would pass
/// `budget` (compare-and-swap loop); true when it was added.
bool try_add_wired(std::atomic<std::uint64_t>& counter, std::uint64_t bytes, std::uint64_t budget) noexcept;
/// Any thread: subtracts, never below 0.
void sub_wired(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) noexcept;

/// Bytes counted in the wired counter ahead of a lock. Dropping it gives the
/// bytes back; `keep` hands them to the locked memory they now stand for.
class Reservation {
 public:
  Reservation() = default;
  static std::optional<Reservation> take(const WiredCounter& c, std::uint64_t bytes, std::uint64_t budget);
  Reservation(Reservation&& o) noexcept : counter_(std::move(o.counter_)), bytes_(std::exchange(o.bytes_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept;
  ~Reservation() { give_back(); }
  std::uint64_t bytes() const noexcept { return bytes_; }
  /// The bytes stay counted (the memory is now locked).
  void keep() noexcept {
    counter_.reset();
    bytes_ = 0;
  }
  void give_back() noexcept;

 private:
  WiredCounter counter_;
  std::uint64_t bytes_ = 0;
};

/// One decoded file (or file head): planes of 32-bit floats in a region that
/// may be locked, plane k at float k × frames. Immutable but for its wanted
/// stamp and its wiring. Shared by reference count; the store drops its last
/// reference on the loader thread, since unlocking and unmapping may block.
class AudioBuffer {
 public:
  AudioBuffer(qor_ffi::os::LockedRegion region, const Hash& hash, SampleRate rate, FrameCount frames,
              std::size_t channels) noexcept
      : region_(std::move(region)), hash_(hash), rate_(rate), frames_(frames), channels_(channels) {}

  /// The first 8 bytes of the hash, big-endian.
  std::uint64_t id() const noexcept;
  /// Any thread: plane min(k, channels − 1); empty when the region is short of it.
  std::span<const float> channel(std::size_t k) const noexcept;
  bool is_wired() const noexcept { return region_.is_locked(); }
  const Hash& hash() const noexcept { return hash_; }
  SampleRate sample_rate() const noexcept { return rate_; }
  FrameCount frames() const noexcept { return frames_; }
  std::size_t channels() const noexcept { return channels_; }
  /// The region's byte length: the buffer's size in the budget.
  ByteCount bytes() const noexcept { return region_.len(); }
  qor_ffi::os::LockedRegion& region() noexcept { return region_; }
  /// `AudioBuffer { id: .., sample_rate: .., frames: .., channels: .., wired: .. }`.
  std::string debug() const;

  /// The wanted generation in which it was last marked wanted (seq_cst).
  std::atomic<std::uint64_t> wanted{0};

 private:
  qor_ffi::os::LockedRegion region_;
  Hash hash_;
  SampleRate rate_;
  FrameCount frames_;
  std::size_t channels_;
};
using BufferRef = std::shared_ptr<AudioBuffer>;

/// Decoded copies keep at most two channels.
inline constexpr std::uint64_t kKeptChannels = 2;
/// frames × min(channels, 2) × 4; none when that does not fit.
std::optional<ByteCount> decoded_size(const decode::Header& h) noexcept;

/// How a caller wants a file.
enum class SampleKind : std::uint8_t { Zone = 0, Clip = 1, Pinned = 2 };

/// Why a file cannot be used, by its fixed numbers.
struct LoadFailure {
  enum class Code : std::uint8_t {
    Corrupt = 0,       ///< digest found
    Corrupt2 = 1,
    Io = 2,            ///< kind
    Undecodable = 3,   ///< error
    TooLarge = 4,      ///< bytes, limit
    Unreported = 5,
    NoMemory = 6,      ///< bytes, errnum
    Cancelled = 7,
  };
  Code code = Code::Cancelled;
  Hash digest{};
  IoKind kind = IoKind::Other;
  decode::DecodeError error;
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
  int errnum = 0;

  static LoadFailure corrupt(const Hash& found) { return {Code::Corrupt, found}; }
  static LoadFailure io(IoKind k) { return {Code::Io, {}, k}; }
  static LoadFailure undecodable(decode::DecodeError e) { return {Code::Undecodable, {}, IoKind::Other, e}; }
  static LoadFailure too_large(std::uint64_t bytes, std::uint64_t limit) {
    return {Code::TooLarge, {}, IoKind::Other, {}, bytes, limit};
  }
  static LoadFailure no_memory(std::uint64_t bytes, int e) { return {Code::NoMemory, {}, IoKind::Other, {}, bytes, 0, e}; }
  static LoadFailure cancelled() { return {Code::Cancelled}; }
  bool is_not_found() const noexcept { return code == Code::Io && kind == IoKind::NotFound; }
};

/// The verified per-chunk digests of one file (256 KiB chunks). The package
/// layer's index fills this seam; `DigestChunkIndex` is the store's own.
class ChunkIndex {
 public:
  virtual ~ChunkIndex() = default;
  /// True only for the exact bytes of chunk `n`.
  virtual bool check(std::uint64_t n, std::span<const std::uint8_t> bytes) const = 0;
};
using ChunkIndexRef = std::shared_ptr<const ChunkIndex>;

/// Bytes per chunk of the chunk grid.
inline constexpr std::uint64_t kChunkBytes = 262144;

/// What the store needs of the package layer, filled by the engine; every
/// member may be empty, in which case the store does without.
struct PackageSeam {
  /// The stored index of a file of that hash and length under the package root.
  std::function<ChunkIndexRef(const fs::path& root, const Hash& hash, std::uint64_t len)> load_index;
  /// Keeps a built index under the package root (failures ignored).
  std::function<void(const fs::path& root, const Hash& hash, const ChunkIndexRef& index)> store_index;
  /// True for a database file, which is refused as `DatabaseFile`.
  std::function<bool(int fd)> is_database_file;
  /// Copies an open file into a new part file of the package; gives the part
  /// file's path, or the I/O failure, or a corrupt failure when its digest is
  /// not `hash`.
  std::function<std::variant<fs::path, LoadFailure>(int fd, const fs::path& root, const Hash& hash)> collect;
};

/// The store's own chunk index: the SHA-256 of every chunk, in memory.
class DigestChunkIndex final : public ChunkIndex {
 public:
  DigestChunkIndex(std::vector<Hash> chunks, std::uint64_t len) : chunks_(std::move(chunks)), len_(len) {}
  bool check(std::uint64_t n, std::span<const std::uint8_t> bytes) const override;

 private:
  std::vector<Hash> chunks_;
  std::uint64_t len_;
};

/// The memory-pressure level.
enum class PressureLevel : std::uint8_t { Normal, Warn, Critical };
std::string_view level_name(PressureLevel l) noexcept;

/// What the store has to tell the engine.
struct Notice {
  enum class Kind : std::uint8_t {
    BlobCorrupt,
    AudioUnavailable,
    AudioUndecodable,
    ZoneTooLarge,
    AudioOverBudget,
    MlockRefused,
    MemoryPressureLevel,
    PressureUnreadable,
    NonFiniteSamples,
    MemoryPressure,
    AudioCollecting,
    AudioCollected,
  };
  Kind kind;
  fs::path path;
  Hash hash{};
  IoKind io = IoKind::Other;
  decode::DecodeError error;
  /// decoded bytes; unwired bytes; locked bytes; wired bytes; samples; file length.
  std::uint64_t bytes = 0;
  /// resident limit; wire budget; clips demoted.
  std::uint64_t limit = 0;
  int errnum = 0;
  PressureLevel level = PressureLevel::Normal;
};
/// The notice's kind word ("blobCorrupt", ...).
std::string_view kind_word(Notice::Kind k) noexcept;

/// A raw pressure level: 1 normal, 2 warning, 4 critical; anything else or
/// nothing is unreadable.
using PressureSource = std::function<std::optional<int>()>;
using Clock = std::chrono::steady_clock;

/// The store's settings.
struct StoreConfig {
  std::optional<std::uint64_t> head_budget;
  std::chrono::nanoseconds pressure_poll = std::chrono::seconds(1);
  std::chrono::nanoseconds demote_every = std::chrono::seconds(10);
  std::chrono::nanoseconds promote_after = std::chrono::seconds(60);
  std::optional<std::chrono::nanoseconds> load_delay;
  PressureSource pressure;                     ///< empty: the system's level
  std::function<Clock::time_point()> clock;    ///< empty: the monotonic clock
  std::uint64_t wire_budget = 0;               ///< 0: `default_wire_budget()`
  std::uint64_t resident_limit = 33'554'432;
  /// Cap on streamed channels; 0 means the default of 256, not "no streams".
  std::uint64_t stream_channels = 256;
  std::function<void(const fs::path&)> on_load;
  PackageSeam package;
  /// Called by the stream thread before each chunk read (tests: a slow disk).
  std::function<void()> before_stream_read;
  /// Called by the loader inside each unwire, before it looks whether the
  /// buffer is wanted again (tests: a caller wanting it meanwhile).
  std::function<void()> inside_unwire;

  static StoreConfig defaults() { return {}; }
};

inline constexpr std::uint64_t kDefaultStreamChannels = 256;

/// Physical memory ÷ 16, at most 1 GiB; 512 MiB when it cannot be read.
std::uint64_t default_wire_budget() noexcept;
std::uint64_t wire_budget_for(std::optional<std::uint64_t> physical) noexcept;

/// The key of a streamed clip's head.
struct HeadKey {
  Hash hash{};
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  auto operator<=>(const HeadKey&) const = default;
};

// ---- worker channels ----

/// How a loaded buffer was wired.
enum class Wiring : std::uint8_t { Wired, OverBudget, Refused };

struct CmdLoad {
  Hash hash;
  fs::path path;
  SampleKind kind;
  std::optional<Reservation> reservation;
};
struct CmdRelease {
  BufferRef buffer;
};
struct CmdVerify {
  Hash hash;
  fs::path path;
  std::optional<fs::path> root;
};
struct CmdCollect {
  Hash hash;
  fs::path path;
  fs::path root;
  std::uint64_t file_len;
};
struct CmdWake {};
struct CmdHead {
  HeadKey key;
  decode::Header header;
  fs::path path;
  std::uint64_t file_len;
  ChunkIndexRef index;
  std::optional<Reservation> reservation;
};
struct CmdRewire {
  std::vector<BufferRef> unwire, wire;
  std::uint64_t generation;
};
struct CmdClose {};
using LoadCmd = std::variant<CmdLoad, CmdRelease, CmdVerify, CmdCollect, CmdWake, CmdHead, CmdRewire, CmdClose>;
/// An urgent load, served before any command.
using LoadRequest = CmdLoad;

struct LoadedOk {
  decode::Header header;
  std::uint64_t file_len;
  BufferRef buffer;
  Wiring wiring;
  int lock_errno = 0;
  std::uint64_t nonfinite = 0;
};
struct RcLoaded {
  Hash hash;
  std::optional<ByteCount> decoded;
  std::variant<LoadedOk, LoadFailure> result;
};
struct RcFreed {
  ByteCount bytes;
  bool wired;
};
struct RcPressure {
  PressureLevel level;
};
struct RcPressureUnreadable {};
struct RcStreamed {
  Hash hash;
  decode::Header header;
  std::uint64_t file_len;
};
struct RcVerified {
  Hash hash;
  std::variant<ChunkIndexRef, LoadFailure> result;
};
struct HeadOk {
  BufferRef buffer;
  Wiring wiring;
  int lock_errno = 0;
};
struct RcHead {
  HeadKey key;
  std::variant<HeadOk, LoadFailure> result;
};
struct RcCollected {
  Hash hash;
  std::variant<fs::path, LoadFailure> result;
};
struct RcStillWanted {
  Hash hash;
};
struct RcWired {
  Hash hash;
  ByteCount bytes;
  bool wired;
  std::optional<int> refused;  ///< the system error of a refused lock
};
using Receipt = std::variant<RcLoaded, RcFreed, RcPressure, RcPressureUnreadable, RcStreamed, RcVerified, RcHead,
                             RcCollected, RcStillWanted, RcWired>;

/// A callable the worker threads call after each receipt they send.
using Waker = std::shared_ptr<std::function<void()>>;

}  // namespace qor_audio::store
