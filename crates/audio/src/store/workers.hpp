#pragma once
// The store's loader and hasher threads: their state and their messages.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "qor_audio/channel.hpp"
#include "qor_audio/decode/frames.hpp"
#include "qor_audio/store/types.hpp"
#include "qor_ffi/digest.hpp"

namespace qor_audio::store {

/// Bytes of one read buffer, and the most buffers that exist at once.
inline constexpr std::size_t kPieceBytes = 8u << 20;
inline constexpr std::size_t kMaxPieces = 4;

using Piece = std::vector<std::uint8_t>;

/// One resident load handed from the loader to the hasher.
struct Job {
  Hash hash;
  ByteCount decoded = 0;
  std::uint64_t file_len = 0;
  decode::Header header;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  decode::DataDecoder decoder;
  qor_ffi::os::LockedRegion region;
  std::optional<Reservation> reservation;
  std::size_t kept = 1;
};

struct HmStart {
  std::unique_ptr<Job> job;
};
struct HmChunk {
  Piece buffer;
  std::size_t len = 0;
  std::uint64_t offset = 0;
};
struct HmFinish {
  bool abandoned = false;
  std::optional<IoKind> read_error;
};
using HashMsg = std::variant<HmStart, HmChunk, HmFinish>;

/// Sends a receipt and wakes the control thread; dropped when the store is gone.
void send_receipt(chan::Sender<Receipt>& to, const Waker& waker, Receipt r);

/// Positioned read of exactly `len` bytes; an interrupted read is repeated, a
/// read of 0 bytes is UnexpectedEof.
std::optional<IoKind> read_full(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t offset) noexcept;

class Loader {
 public:
  struct Setup {
    chan::Receiver<LoadCmd> commands;
    chan::Receiver<LoadRequest> urgent;
    chan::Receiver<Piece> returned;
    chan::Sender<Receipt> receipts;
    chan::Sender<HashMsg> hash;
    WiredCounter wired;
    Waker waker;
    const StoreConfig* config;  // copied fields only
  };
  explicit Loader(Setup s);
  /// Loader thread: the body; returns when the command channel is closed.
  void run();

 private:
  void handle(LoadCmd c);
  void load(CmdLoad c);
  void load_body(CmdLoad& c, bool& job_open);
  void head(CmdHead c);
  void verify(CmdVerify c);
  void collect(CmdCollect c);
  void release(CmdRelease c);
  void rewire(CmdRewire c);
  Piece buffer();
  void give_back(Piece p);
  bool send_hash(HashMsg m);
  void poll_pressure(bool force);
  void send(Receipt r) { send_receipt(receipts_, waker_, std::move(r)); }

  chan::Receiver<LoadCmd> commands_;
  chan::Receiver<LoadRequest> urgent_;
  chan::Receiver<Piece> returned_;
  chan::Sender<Receipt> receipts_;
  chan::Sender<HashMsg> hash_;
  std::vector<Piece> pool_;
  std::size_t buffers_made_ = 0;
  std::chrono::nanoseconds pressure_poll_;
  std::optional<std::chrono::steady_clock::time_point> last_poll_;
  std::optional<std::chrono::nanoseconds> load_delay_;
  std::function<void()> inside_unwire_;
  WiredCounter wired_;
  PressureSource pressure_;
  std::uint64_t resident_limit_, wire_budget_;
  Waker waker_;
  std::function<void(const fs::path&)> on_load_;
  PackageSeam package_;
  bool stopping_ = false;
  std::optional<PressureLevel> last_level_;
};

class Hasher {
 public:
  Hasher(chan::Receiver<HashMsg> messages, chan::Sender<Piece> returned, chan::Sender<Receipt> receipts,
         WiredCounter wired, std::uint64_t wire_budget, Waker waker);
  /// Hasher thread: the body; returns when the hasher channel is closed.
  void run();

 private:
  void start(std::unique_ptr<Job> job);
  void chunk(HmChunk c);
  void finish(const HmFinish& f);
  void send(Receipt r) { send_receipt(receipts_, waker_, std::move(r)); }

  chan::Receiver<HashMsg> messages_;
  chan::Sender<Piece> returned_;
  chan::Sender<Receipt> receipts_;
  WiredCounter wired_;
  std::uint64_t wire_budget_;
  Waker waker_;
  std::unique_ptr<Job> job_;
  std::optional<qor_ffi::digest::Sha256> digest_;
  std::optional<decode::DecodeError> decode_error_;
};

}  // namespace qor_audio::store
