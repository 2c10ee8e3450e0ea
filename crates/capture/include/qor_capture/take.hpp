#pragma once
// The take writer: turns one recording take into a series of crash-safe take
// files ("chunks"), each listed in the takes-in-flight journal with its
// sidecar, split at chunk-boundary marks, checkpointed at most once a second
// and handed to the finaliser when closed. It never finalises a file itself
// and never waits on a full flush.
//
// Threads: a take writer lives on the capture thread alone. It shares with
// the finaliser only the job channel, the backlog counter (atomic) and the
// take's failure flag (atomic, set by a failed folder sync on the finaliser
// thread); each turn runs inside the journal generation's gate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_capture/boundary.hpp"
#include "qor_capture/inflight.hpp"
#include "qor_capture/io.hpp"
#include "qor_capture/take_events.hpp"
#include "qor_capture/wav.hpp"
#include "qor_graph/input.hpp"

namespace qor_capture::take {

namespace cap = qor_ffi::handoff::capture;
using Clock = std::chrono::steady_clock;

/// A refused output folder: a permission-denied error whose message is the
/// refusal text and which has no system error number.
struct DirRefused {
  static IoError error(std::string text) { return IoError::named(IoKind::PermissionDenied, std::move(text)); }
  /// The refusal text when `e` is one.
  static std::optional<std::string> of(const IoError& e);
};

/// Checks an output folder: nothing, or the refusal text.
using FolderCheck = std::function<std::optional<std::string>(const Path&)>;

/// What a take is opened with.
struct TakeOptions {
  /// Absolute.
  Path output_dir;
  /// The take's local creation time as text; it names the files.
  std::string created;
  std::string boot_session;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  wav::SampleFormat sample = wav::SampleFormat::Pcm24;
  TakeId take_id = 1;
  /// Host ticks × numerator ÷ denominator = nanoseconds.
  std::uint32_t timebase_num = 1, timebase_den = 1;
  wav::ByteCount prealloc_step = wav::kDefaultPreallocStep;
  FolderCheck folder_check;
};

/// Where a take ended on the device: its head and end sample times.
struct StopPoint {
  std::uint64_t head = 0;
  std::uint64_t end = 0;
};

/// End reasons.
inline constexpr std::string_view kEndStopped = "stopped";
inline constexpr std::string_view kEndIoError = "ioError";
inline constexpr std::string_view kEndClockReset = "clockReset";
inline constexpr std::string_view kEndDiskTooSlow = "diskTooSlow";
inline constexpr std::string_view kEndFinalizerGone = "finalizerGone";
inline constexpr std::string_view kEndSuperseded = "superseded";

/// Finalisations queued or running from which a new chunk is refused.
inline constexpr std::uint32_t kBacklogFull = 16;

class TakeWriter {
 public:
  enum class Queued : std::uint8_t { Queued, Refused, Gone };

  /// Capture thread: checks the folder and the journal and makes the first
  /// chunk's file, sidecar and journal entry.
  [[nodiscard]] static IoResult<TakeWriter> open_with(TakeOptions options, const FinalizerHandle& finalizer,
                                                      inflight::Journal journal);

  /// Capture thread: reads and places everything the rings hold; failures end the take.
  void pump(cap::CaptureConsumer& rings, Clock::time_point now);
  /// Capture thread: queues a chunk-boundary mark (host time < 0: none, "now").
  void mark(std::uint64_t value, HostNs host_ns) noexcept;
  /// Capture thread: ends the take (padded up to `at` when given) and lets go
  /// of the finaliser. Every event goes through the finaliser, so the list is empty.
  std::vector<Event> stop(cap::CaptureConsumer& rings, Clock::time_point now, std::optional<StopPoint> at);

  /// Writes the whole frames of `samples` into the current chunk, opening it first.
  [[nodiscard]] IoResult<void> append(std::span<const float> samples);
  /// `append` with the pending future boundary honoured.
  [[nodiscard]] IoResult<void> place(std::span<const float> samples);
  /// Turns queued marks into boundaries.
  [[nodiscard]] IoResult<void> resolve_marks();

  [[nodiscard]] bool ended() const noexcept { return end_reason_.has_value(); }
  [[nodiscard]] const std::optional<std::string>& end_reason() const noexcept { return end_reason_; }
  [[nodiscard]] wav::FrameCount position() const noexcept { return position_; }
  [[nodiscard]] std::uint32_t next_chunk_index() const noexcept { return next_index_; }
  [[nodiscard]] const TakeOptions& options() const noexcept { return opt_; }
  /// The current chunk's temporary path, when there is one.
  [[nodiscard]] std::optional<Path> current_tmp() const;
  [[nodiscard]] std::size_t pending_marks() const noexcept { return mapper_.pending_marks(); }

  TakeWriter(TakeWriter&&) noexcept = default;
  TakeWriter& operator=(TakeWriter&&) noexcept = default;
  ~TakeWriter();

 private:
  TakeWriter(TakeOptions opt, const FinalizerHandle& fin, inflight::Journal journal);

  struct Future {
    wav::FrameCount frame = 0;
    HostNs host_ns = kNoTime;
  };
  struct Held {
    std::unique_ptr<Chunk> chunk;
    HostNs closing = kNoTime;
    wav::FrameCount late = 0;
  };
  struct Drift {
    bool origin_set = false;
    std::uint64_t origin_ns = 0, origin_frame = 0;
    long double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  };
  struct Segment {
    bool gap = false;
    std::size_t offset = 0;
    std::uint64_t frames = 0;
  };

  void turn(cap::CaptureConsumer& rings, Clock::time_point now);
  void drain_discard(cap::CaptureConsumer& rings);
  IoResult<void> place_zeros(std::uint64_t frames);
  IoResult<void> open_chunk();
  void record_opening(HostNs t);
  void hold_current(HostNs closing, wav::FrameCount late);
  Queued queue(std::unique_ptr<Chunk> chunk, HostNs closing, std::optional<std::string> reason, wav::FrameCount late,
               bool bounds_unknown, bool last);
  void refuse(std::unique_ptr<Chunk> chunk, bool last, std::optional<std::string> reason);
  /// A first chunk that no audio reached goes with its files and journal
  /// entry: a take that ends before its first audio leaves nothing.
  void discard_unreached();
  void end(std::string_view reason);
  void send_end(std::optional<std::string> reason, std::optional<double> drift);
  void send_or_post(Event e);
  void abandon();
  void clear_marks() noexcept;
  std::optional<double> drift_ppm() const;
  std::uint64_t to_ns(std::uint64_t ticks) const noexcept;
  void tail_push(std::span<const float> samples);
  std::vector<float> tail_last(std::uint64_t frames) const;

  TakeOptions opt_;
  wav::WavFormat format_;
  std::string volume_;
  qor_graph::input::TakeAssembler assembler_;
  boundary::Mapper mapper_;
  std::unique_ptr<Chunk> current_;
  std::optional<Held> held_;
  HostNs pending_open_ = kNoTime;
  std::optional<Future> future_;
  wav::FrameCount position_ = 0;
  std::uint32_t next_index_ = 1;
  // Audio has been appended (or tried to be) since the take opened.
  bool reached_ = false;
  // The last rate ÷ 4 frames placed, as a ring.
  std::vector<float> tail_;
  std::size_t tail_start_ = 0, tail_frames_ = 0, tail_cap_ = 0;
  Drift drift_;
  std::optional<Clock::time_point> last_checkpoint_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::optional<std::string> end_reason_;
  FinalizerHandle fin_;
  inflight::Journal journal_;
  // One turn's pieces, reused.
  std::vector<float> batch_;
  std::vector<Segment> segments_;
};

}  // namespace qor_capture::take
