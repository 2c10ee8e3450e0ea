#pragma once
// Streamed files: the source a stream reads, the commands and receipts
// between the store and the stream thread "qor-audio-stream", and the thread.
//
// The stream thread is the only producer of every stream ring; each ring's
// one consumer is its realtime reader (see rt_reader.hpp). The thread reads
// whole 256 KiB chunks at chunk-aligned offsets without the system cache,
// checks each against the file's chunk index when one is known, decodes and
// pushes the frames. A slow or failing read holds up only this thread: the
// reader finds too few frames and counts a late block, never waits.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "qor_audio/channel.hpp"
#include "qor_audio/decode/header.hpp"
#include "qor_audio/store/types.hpp"
#include "qor_ffi/stream_ring.hpp"

namespace qor_audio::stream {

namespace fs = std::filesystem;
using store::Hash;

/// A streamed file: its header, path, content key and length. Shared, immutable.
class StreamSource {
 public:
  StreamSource(decode::Header h, fs::path path, const Hash& key, std::uint64_t len)
      : header_(h), path_(std::move(path)), key_(key), len_(len) {}
  const decode::Header& header() const noexcept { return header_; }
  const fs::path& path() const noexcept { return path_; }
  const Hash& key() const noexcept { return key_; }
  std::uint64_t file_len() const noexcept { return len_; }
  /// min(file channels, 2): a stream carries at most two planes.
  std::uint32_t channels() const noexcept { return header_.fmt.channels < 2 ? header_.fmt.channels : 2; }

 private:
  decode::Header header_;
  fs::path path_;
  Hash key_;
  std::uint64_t len_;
};
using SourceRef = std::shared_ptr<const StreamSource>;

/// Frames of a ring for a file: at least two seconds and two chunks plus two.
std::uint64_t ring_frames(std::uint64_t frame_bytes, double rate) noexcept;

/// The part of a file a stream plays.
struct Region {
  FrameCount start = 0;
  FrameCount end = 0;
  bool looping = false;
};

/// The three handles of one ring.
struct RingHandles {
  qor_ffi::handoff::StreamProducer producer;
  qor_ffi::handoff::StreamConsumer consumer;
  std::shared_ptr<qor_ffi::handoff::StreamRing> ring;
};

struct CmdOpen {
  std::optional<FrameCount> start;
  Region region;
  SourceRef source;
  qor_ffi::handoff::StreamProducer producer;
  store::ChunkIndexRef index;
  std::uint32_t id = 0;
  bool placed = false;
};
struct CmdIndex {
  store::ChunkIndexRef index;
  Hash key;
};
struct CmdClose {
  std::uint32_t id;
};
struct CmdRetire {
  RingHandles handles;
};
struct CmdStop {};
using StreamCmd = std::variant<CmdOpen, CmdIndex, CmdClose, CmdRetire, CmdStop>;

struct RcPrimed {
  std::uint32_t id;
  std::uint16_t epoch;
};
struct RcCorrupt {
  Hash key;
  std::uint32_t id;
  std::uint64_t chunk;
};
struct RcFailed {
  Hash key;
  std::uint32_t id;
  IoKind kind;
};
struct RcFreed {
  bool wired;
  ByteCount bytes;
};
struct RcLost {};
using StreamReceipt = std::variant<RcPrimed, RcCorrupt, RcFailed, RcFreed, RcLost>;

/// Figures of the stream thread's reads (atomic adds and maximum).
struct StreamStats {
  std::atomic<std::uint64_t> longest_read_ns{0};
  std::array<std::atomic<std::uint64_t>, 32> latency_buckets{};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> chunks_verified{0};
  std::atomic<std::uint64_t> chunks_unverified{0};
  /// Records one read of `ns` nanoseconds.
  void record(std::uint64_t ns, std::uint64_t bytes) noexcept;
};

/// The running stream thread.
class StreamThread {
 public:
  /// Control thread: makes the channels (commands 1,024, receipts 4,096),
  /// the stats and the worker buffers, and spawns "qor-audio-stream".
  /// `before_read` (may be empty) runs before every chunk read.
  static StreamThread start(store::Waker waker, std::function<void()> before_read);

  StreamThread() = default;
  StreamThread(StreamThread&&) noexcept = default;
  StreamThread& operator=(StreamThread&&) noexcept = default;
  ~StreamThread() { join(); }

  /// Control thread: drops the command sender and joins the thread.
  void join();
  bool running() const noexcept { return thread_.joinable(); }

  chan::Sender<StreamCmd>& commands() noexcept { return commands_; }
  chan::Receiver<StreamReceipt>& receipts() noexcept { return receipts_; }
  const std::shared_ptr<StreamStats>& stats() const noexcept { return stats_; }

 private:
  chan::Sender<StreamCmd> commands_;
  chan::Receiver<StreamReceipt> receipts_;
  std::shared_ptr<StreamStats> stats_;
  std::thread thread_;
};

}  // namespace qor_audio::stream
