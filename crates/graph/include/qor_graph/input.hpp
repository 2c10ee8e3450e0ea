#pragma once
// The input side of the audio device: one opened input device, its IO
// callback that meters the input and fills the capture rings, the take
// handshake through the capture rings' take word, the control thread's view
// of the levels and gain, and the capture thread's reader of one take.
//
// Threads:
// - the input device thread ("qor-audio-device") alone opens, starts,
//   checks, stops and closes an `InputDevice`, starts takes and replaces the
//   rings;
// - the IO callback (`InputIo::io`) runs on the device's IO thread and never
//   allocates, locks, waits or throws; it holds the callback state's cell
//   (lock value 1) for one block, the device thread holds it (value 2) while
//   the device is stopped;
// - the control thread reads `InputView` and ends takes with `TakeStopper`;
// - the capture thread reads the rings back with a `TakeAssembler`.
//
// The take word (the rings' `TakeControl`): an even request number means no
// take runs and the next one is the number plus one; the device thread turns
// it odd to start a take (its epoch), the control thread (or the device
// thread on a loss) turns it even again to end it. The callback reads it with
// acquire once per block, stamps every block with it, and stores it into the
// acknowledgement word at the end of the block. Bit 31 closes a word whose
// rings were replaced or whose device was closed.
//
// The input device runs apart from the output device and the realtime graph:
// it shares no clock, buffer or lock with them.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_ffi/capture.hpp"
#include "qor_ffi/coreaudio.hpp"
#include "qor_ffi/handoff.hpp"
#include "qor_graph/hal.hpp"
#include "qor_graph/meters.hpp"

namespace qor_graph::input {

namespace ca = qor_ffi::coreaudio;
namespace cap = qor_ffi::handoff::capture;

/// The input device's status record, refreshed once per input cycle.
struct InputStatus {
  /// Host ticks of the last input cycle's time stamp.
  std::uint64_t host_time = 0;
  double sample_rate = 0;
  /// Frames of the last input cycle (the device's buffer size until the first).
  std::uint32_t frames = 0;
  /// Bits 0 and 2 set by every running cycle, bit 1 while a take is captured.
  std::uint32_t flags = 0;
  /// Cycles that started later than the previous one ended.
  std::uint64_t forward_jumps = 0;
  /// Cycles that found the input state taken and were skipped.
  std::uint64_t skipped_cycles = 0;
  /// Frames lost while capturing (no room in the capture ring).
  std::uint64_t lost_frames = 0;
  /// Cycles whose raw peak, and whose peak after the input gain, reached 0.9999695.
  std::uint64_t raw_overs = 0, gain_overs = 0;
  /// Consecutive cycles whose raw input was entirely zero.
  std::uint64_t zero_cycles = 0;
  /// Frames written into the capture ring.
  std::uint64_t captured_frames = 0;
  /// The input meter after the input gain, and of the raw input.
  meters::Entry gained, raw;
};

/// Where the input device publishes its status (the telemetry region's input writer).
class InputPublish {
 public:
  virtual ~InputPublish() = default;
  /// Input IO thread: the record of the last cycle.
  virtual void publish(const InputStatus& s) noexcept = 0;
  /// Control thread, input stopped: the record with the running flags and
  /// the zero-cycle count cleared, and both meters cleared but their clip counts.
  virtual void publish_stopped(const InputStatus& s) noexcept = 0;
};

// ------------------------------------------------------------------ probing

/// What a probe of one input device found (also what the control thread is
/// told of an opened device).
struct InputConfig {
  std::string uid;
  /// Empty when the device gives none.
  std::string name;
  /// The channel count of each input stream, in stream order.
  std::vector<std::uint32_t> stream_channels;
  double sample_rate = 0;
  std::uint64_t buffer_frames = 0;
  ca::ObjectId device = 0;
  std::uint32_t transport = 0;
  /// The input scope's device latency, safety offset and first stream
  /// latency, carried unchanged.
  std::array<std::uint32_t, 3> input_values{};
  /// Another client already runs IO on the device.
  bool running_elsewhere = false;
};

/// Device thread: the device checked against what capture needs (alive, not
/// hogged, float streams, at least one channel, a usable rate and block period).
hal::Result<InputConfig> probe_input(ca::InputHal& hal, ca::ObjectId device);
/// Device thread: the device with that uid (first in the system's order), or
/// the system's default input without one (or with an empty one).
hal::Result<ca::ObjectId> select_input(ca::InputHal& hal, const std::optional<std::string>& uid);

// ------------------------------------------------------------------- stamps

/// Stamp flags.
inline constexpr std::uint32_t kSmallGap = 1;       ///< started up to half a second after the previous block ended
inline constexpr std::uint32_t kDiscontinuity = 2;  ///< started later than that, or before the previous block ended

/// The fields of one captured block's stamp, as the callback lays them out
/// in a `BlockStamp`.
struct Stamp {
  /// The take word the block belongs to.
  std::uint32_t request = 0;
  /// kSmallGap / kDiscontinuity, gathered over the blocks not written since the last stamp.
  std::uint32_t flags = 0;
  /// The device sample time of the block's first frame.
  std::uint64_t sample_time = 0;
  std::uint64_t host_time = 0;
  /// Frames of the block in the sample ring.
  std::uint32_t frames = 0;
  /// Frames of this take's blocks that were not written before this block.
  std::uint32_t missing = 0;

  static Stamp of(const cap::BlockStamp& b) noexcept {
    Stamp s;
    s.request = static_cast<std::uint32_t>(b.words[0]);
    s.flags = static_cast<std::uint32_t>(b.words[0] >> 32);
    s.sample_time = b.words[1];
    s.host_time = b.words[2];
    s.frames = static_cast<std::uint32_t>(b.words[3]);
    s.missing = static_cast<std::uint32_t>(b.words[3] >> 32);
    return s;
  }
  cap::BlockStamp pack() const noexcept {
    cap::BlockStamp b;
    b.words = {std::uint64_t{request} | (std::uint64_t{flags} << 32), sample_time, host_time,
               std::uint64_t{frames} | (std::uint64_t{missing} << 32)};
    return b;
  }
};

// ----------------------------------------------------------- shared counters

/// Shared by the IO callback, the device thread and every `InputView`. The
/// counters are written only by the callback (relaxed; a reader accepts a
/// value one block old) unless said otherwise.
struct InputShared {
  std::atomic<std::uint64_t> unprimed_calls{0}, unprimed_frames{0};
  std::atomic<std::uint64_t> metered{0};
  /// Blocks without a usable time stamp or buffer layout.
  std::atomic<std::uint64_t> unusable{0};
  std::atomic<std::uint64_t> backwards{0}, large_gaps{0}, layout_mismatches{0}, implausible_ends{0};
  std::atomic<std::uint64_t> non_finite{0};
  /// Mirrors of the published record.
  std::atomic<std::uint64_t> gaps{0}, dropped_frames{0}, captured_frames{0}, raw_overs{0}, gain_overs{0};
  std::atomic<std::uint64_t> silent_run{0}, last_host_time{0};
  std::atomic<std::uint32_t> last_frames{0};
  /// The post-gain peak history: frames in the low 32 bits, the block's
  /// larger post-gain peak (f32 bits) in the high 32; the counter is stored
  /// with release after its entry.
  static constexpr std::size_t kHistory = 128;
  std::array<std::atomic<std::uint64_t>, kHistory> history{};
  std::atomic<std::uint64_t> history_count{0};
  /// The input gain, linear f32 bits (1.0 at open); written by `InputView::set_gain_db`.
  std::atomic<std::uint32_t> gain_bits{0x3f800000u};
  /// The take word that a discontinuity broke.
  std::atomic<std::uint32_t> broken_word{0};
  /// Ring replacements put off because the callback held the cell (device thread).
  std::atomic<std::uint64_t> deferred_replacements{0};
  /// Device thread: set while the device runs (release; read with acquire).
  std::atomic<bool> running{false};
  /// Control and device threads: the gain-side full-scale count at which the
  /// clip indicator was last cleared (raised by an atomic maximum).
  std::atomic<std::uint64_t> clip_base{0};

  /// Any thread: raises the clip base to at least `v`.
  void raise_clip_base(std::uint64_t v) noexcept;
};

// ------------------------------------------------------------------- views

/// The control thread's view of the open input device. Cheap to copy.
class InputView {
 public:
  struct Level {
    double db = -120.0;
    float peak = 0.0f;
    bool clipped = false;
    bool running = false;
  };

  InputView() = default;
  InputView(std::shared_ptr<InputShared> shared, std::shared_ptr<std::atomic<std::uint64_t>> overloads,
            double sample_rate) noexcept
      : shared_(std::move(shared)), overloads_(std::move(overloads)), sample_rate_(sample_rate) {}

  /// Control thread: the largest post-gain block peak of the last 50 ms, in
  /// dB (at least −120) and linear; −120 dB on a stopped device.
  [[nodiscard]] Level level() const noexcept;
  /// Control thread: min(10^(db / 20), 16) (unity for a non-finite value);
  /// the callback ramps to it over its next block.
  void set_gain_db(double db) const noexcept;
  /// Control thread: clears the clip indicator.
  void clear_clip() const noexcept;
  [[nodiscard]] std::uint64_t hal_overloads() const noexcept;
  [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] const InputShared& shared() const noexcept { return *shared_; }

 private:
  std::shared_ptr<InputShared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> overloads_;
  double sample_rate_ = 0;
};

/// The control thread's end of a take: the take word of the rings it was started on.
class TakeStopper {
 public:
  explicit TakeStopper(std::shared_ptr<cap::TakeControl> word) noexcept : word_(std::move(word)) {}
  /// Control thread: ends take `epoch` (see `cap::StopResult`: stopped, already
  /// past, stopped before it started, refused for an even epoch, a closed word
  /// or an older epoch).
  [[nodiscard]] cap::StopResult stop(std::uint32_t epoch) const noexcept { return word_->stop(epoch); }
  /// Any thread: the current request number (bit 31 cleared).
  [[nodiscard]] std::uint32_t epoch() const noexcept { return word_->requested(); }

 private:
  std::shared_ptr<cap::TakeControl> word_;
};

// ---------------------------------------------------------- the callback

/// What opening is given besides the device's `InputConfig`.
struct CaptureRequest {
  /// Clamped to 1..2.
  std::uint32_t channels = 2;
  double ring_seconds = 2.0;
  std::uint64_t stamps = 4096;
};

struct InputCtx;
using InputCell = qor_ffi::handoff::Exclusive<InputCtx>;

/// The IO callback. Shared with the device interface, which calls `io` once
/// per IO cycle.
class InputIo final : public ca::InputIoProc {
 public:
  InputIo(std::shared_ptr<InputCell> cell, std::shared_ptr<InputShared> shared) noexcept
      : cell_(std::move(cell)), shared_(std::move(shared)) {}
  /// Realtime (the device's IO thread): one IO cycle. The first call on a
  /// thread only primes the allocation guard; a busy cell skips the cycle.
  void io(const ca::TimeStamp& time, const ca::Input& input) noexcept override;

 private:
  std::shared_ptr<InputCell> cell_;
  std::shared_ptr<InputShared> shared_;
};

// --------------------------------------------------------------- the device

/// An opened input device. Device thread only; not shared.
class InputDevice {
 public:
  /// Why an open failed, with the publisher handed back.
  struct OpenFailure {
    hal::Refusal refusal;
    std::unique_ptr<InputPublish> publisher;
  };
  /// What a close reports.
  struct CloseReport {
    std::unique_ptr<InputPublish> publisher;
    /// The take word's request number (bit 31 cleared).
    std::uint32_t last_request = 0;
    bool destroyed = false;
    bool held = false;
  };
  struct TakeStart {
    bool started = false;
    std::uint32_t epoch = 0;
  };

  /// Device thread: opens the device (not running, its callback state held
  /// by the caller) with fresh capture rings, or hands the publisher back.
  static std::expected<std::unique_ptr<InputDevice>, OpenFailure> open_returning(
      std::unique_ptr<ca::InputHal> hal, InputConfig config, CaptureRequest request,
      std::unique_ptr<InputPublish> publisher);
  /// Stops and destroys the device and closes its take word.
  ~InputDevice();
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  /// Device thread: releases the callback state and starts the IO proc; ok at
  /// once when running.
  hal::Result<void> start();
  /// Device thread: clears the running flags and stops the IO proc (a clean
  /// stop is followed by a reclaim). Ok at once when not running.
  hal::Result<void> stop();
  /// Device thread, every 50 ms while running: still alive, at the opened
  /// rate and buffer size, no new layout mismatch or implausible sample time.
  hal::Result<void> check();
  /// Device thread, not running: takes the callback state back; true when it
  /// is held afterwards.
  bool reclaim();
  /// Device thread: starts the next take on the current rings (not while one runs).
  TakeStart try_start_take();
  /// Device thread: carries the previous device's last even request number
  /// over when this word is still 0 and the device not running.
  void continue_epochs(std::uint32_t previous_last) noexcept;
  /// Device thread, between takes: replaces the capture rings. The new
  /// consumer, nothing yet (a take runs, or the callback holds its state: try
  /// again), or the refusal of the new rings' mapping.
  hal::Result<std::optional<cap::CaptureConsumer>> fresh_rings();
  /// Device thread: stops, destroys and closes the device.
  CloseReport close_reporting();
  /// Device thread: unregisters the IO proc (once) and the overload listener.
  void destroy();
  /// Ends a running take of the current rings (request end); true when it ended one.
  bool request_end() noexcept;

  [[nodiscard]] InputView view() const;
  /// The consumer of the rings made at open, until it is handed over.
  [[nodiscard]] std::optional<cap::CaptureConsumer> take_consumer() noexcept;
  [[nodiscard]] const std::shared_ptr<cap::CaptureShared>& capture() const noexcept { return capture_; }
  [[nodiscard]] const InputConfig& config() const noexcept { return config_; }
  [[nodiscard]] const InputShared& shared() const noexcept { return *shared_; }
  [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }
  [[nodiscard]] bool running() const noexcept { return running_; }
  [[nodiscard]] bool held() const noexcept { return held_; }
  [[nodiscard]] bool destroyed() const noexcept { return destroyed_; }
  /// The reason a stop of the device gave the running take, once (then none).
  [[nodiscard]] const char* take_stop_reason() noexcept;
  /// Device thread: the stop reason of the running take.
  void set_stop_reason(const char* reason) noexcept { stop_reason_ = reason; }

 private:
  InputDevice() = default;
  void reset_clip() noexcept;
  void hold_reset_take() noexcept;

  std::unique_ptr<ca::InputHal> hal_;
  InputConfig config_;
  std::optional<ca::IoProcId> proc_;
  std::optional<ca::ListenerId> listener_;
  std::shared_ptr<InputIo> io_;
  std::shared_ptr<InputCell> cell_;
  std::shared_ptr<InputShared> shared_;
  std::shared_ptr<cap::CaptureShared> capture_;
  std::optional<cap::CaptureConsumer> consumer_;
  std::optional<cap::CaptureEnds> spare_rings_;
  std::shared_ptr<std::atomic<std::uint64_t>> overloads_;
  std::uint64_t ring_frames_ = 0;
  std::uint32_t channels_ = 1;
  std::uint64_t stamps_ = 0;
  std::uint64_t seen_mismatches_ = 0, seen_implausible_ = 0;
  const char* stop_reason_ = nullptr;
  bool held_ = false;
  bool running_ = false;
  bool destroyed_ = false;
};

// ------------------------------------------------------------ take assembly

/// What the assembler hands the take writer: interleaved samples (whole
/// frames of the take's channel count), or a gap of `frames` frames of silence.
struct Piece {
  enum class Kind : std::uint8_t { Samples, Gap };
  Kind kind = Kind::Samples;
  std::span<const float> samples;
  std::uint64_t frames = 0;
};

/// The capture thread's reader of one take (one odd epoch) from the capture
/// rings: it skips other takes' blocks, fills gaps with silence, stops at a
/// broken clock, and pads the end. Capture thread only; never allocates
/// after it is made.
class TakeAssembler {
 public:
  static constexpr std::uint64_t kScratchFrames = 4096;

  /// Capture thread: a zeroed scratch of 4096 × max(channels, 1) samples.
  TakeAssembler(std::uint32_t epoch, std::uint32_t channels);

  /// Capture thread: every stamp in the ring; the take's audio goes to
  /// `piece(const Piece&)` in order, and `observe(const Stamp&, position)`
  /// sees each delivered block with its position from the head. Answers the
  /// stamps handled.
  template <class OnPiece, class Observe>
  std::uint64_t drain_observed(cap::CaptureConsumer& rings, OnPiece&& piece, Observe&& observe);
  template <class OnPiece>
  std::uint64_t drain(cap::CaptureConsumer& rings, OnPiece&& piece) {
    return drain_observed(rings, piece, [](const Stamp&, std::uint64_t) {});
  }
  /// Capture thread: completes the take up to `end` with a gap of at most
  /// `max_pad` frames (a longer shortfall is only recorded). Answers how many
  /// frames after `start` the captured audio begins.
  template <class OnPiece>
  std::uint64_t finish(std::uint64_t start, std::uint64_t end, std::uint64_t max_pad, OnPiece&& piece);

  [[nodiscard]] bool broken() const noexcept { return broken_; }
  [[nodiscard]] bool head_known() const noexcept { return head_known_; }
  [[nodiscard]] std::uint64_t head() const noexcept { return head_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  [[nodiscard]] std::uint64_t missing_total() const noexcept { return missing_total_; }
  [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
  [[nodiscard]] std::uint64_t tail_fill() const noexcept { return tail_fill_; }
  [[nodiscard]] std::uint64_t tail_shortfall() const noexcept { return tail_shortfall_; }
  [[nodiscard]] std::uint32_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }

 private:
  /// What to do with one stamp's block.
  enum class Step : std::uint8_t { Skip, Deliver };
  Step classify(const Stamp& s) noexcept;

  std::vector<float> scratch_;
  std::uint64_t head_ = 0, position_ = 0, missing_total_ = 0, skipped_ = 0;
  std::uint64_t tail_fill_ = 0, tail_shortfall_ = 0;
  std::uint32_t epoch_ = 0, channels_ = 1;
  bool head_known_ = false, broken_ = false;
};

template <class OnPiece, class Observe>
std::uint64_t TakeAssembler::drain_observed(cap::CaptureConsumer& rings, OnPiece&& piece, Observe&& observe) {
  std::uint64_t handled = 0;
  while (auto b = rings.pop_stamp()) {
    ++handled;
    const Stamp s = Stamp::of(*b);
    if (classify(s) == Step::Skip) {
      (void)rings.skip(s.frames);
      continue;
    }
    const std::uint64_t at = s.sample_time - head_;
    if (at > position_) {
      piece(Piece{Piece::Kind::Gap, {}, at - position_});
      position_ = at;
    }
    observe(s, position_);
    const std::uint32_t ring_channels = rings.shared()->channels();
    const std::uint64_t chunk = scratch_.size() / ring_channels;
    for (std::uint64_t left = s.frames; left > 0;) {
      const std::uint64_t got = rings.read_interleaved(scratch_.data(), std::min(left, chunk));
      if (got == 0) break;
      piece(Piece{Piece::Kind::Samples, std::span<const float>(scratch_.data(), got * ring_channels), got});
      position_ += got;
      left -= got;
    }
  }
  return handled;
}

template <class OnPiece>
std::uint64_t TakeAssembler::finish(std::uint64_t start, std::uint64_t end, std::uint64_t max_pad, OnPiece&& piece) {
  if (!head_known_) return 0;
  const std::uint64_t reached = head_ + position_;
  const std::uint64_t short_by = end > reached ? end - reached : 0;
  if (short_by > 0 && short_by <= max_pad) {
    piece(Piece{Piece::Kind::Gap, {}, short_by});
    tail_fill_ = short_by;
  } else if (short_by > max_pad) {
    tail_shortfall_ = short_by;
  }
  return head_ > start ? head_ - start : 0;
}

}  // namespace qor_graph::input
