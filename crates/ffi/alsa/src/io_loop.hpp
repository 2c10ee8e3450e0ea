#pragma once
// The IO loop of one device: waits for room in the playback PCM and for a
// period of input in the capture PCM (either may be absent), reads and
// converts the input, calls the started IO procs with it and a zeroed float
// output period, converts the output and writes it.
//
// Threads: the loop runs on the device's IO thread and never allocates,
// locks or throws; it waits only on the PCM (with a timeout, so that a stop
// is seen within kWaitCapMs) or, for a PCM that takes data faster than real
// time, on an absolute deadline. The control thread builds the loop (which
// allocates its buffers) before the thread starts, and owns the procs' slots:
// it publishes `fn` and `client` before setting `started`, and clears them
// only after `wait_out_cycle` has seen no cycle in progress.

#include "convert.hpp"

#include "qor_ffi/coreaudio_abi.h"
#include "qor_ffi/stream_defaults.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace qor_alsa {

inline constexpr int kWaitCapMs = 50;
inline constexpr std::size_t kMaxIoProcs = 8;

/// The open PCM as the loop sees it. Every call is made on the IO thread and
/// must not allocate or lock in our code.
class PcmPort {
 public:
  virtual ~PcmPort() = default;
  /// Frames that can be written now, or a negated errno.
  virtual long avail() noexcept = 0;
  /// Waits up to `timeout_ms` for room: 1 ready, 0 timed out, or a negated errno.
  virtual int wait(int timeout_ms) noexcept = 0;
  /// Writes `frames` interleaved frames; the frames written or a negated errno.
  virtual long write(const unsigned char* data, FrameCount frames) noexcept = 0;
  /// Prepares the stream again after an underrun; 0 or a negated errno.
  virtual int prepare() noexcept = 0;
  /// Capture: reads up to `frames` interleaved frames; the frames read or a
  /// negated errno.
  virtual long read(unsigned char* data, FrameCount frames) noexcept {
    (void)data;
    (void)frames;
    return -22;  // EINVAL: a playback port
  }
  /// Capture: starts the prepared stream; 0 or a negated errno.
  virtual int start() noexcept { return 0; }
};

/// One registered IO proc (see the thread rules above).
struct ProcSlot {
  std::uint64_t token = 0;  // control thread only; 0: free
  std::atomic<qor_ca_io_proc> fn{nullptr};
  std::atomic<void*> client{nullptr};
  std::atomic<bool> started{false};
  /// Whether the proc gets the device's input and output (its stream usage).
  std::atomic<bool> input{false};
  std::atomic<bool> output{true};
};

/// What the loop reports to the rest of the library, read on other threads.
struct IoEvents {
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> underruns{0};  ///< playback underruns and capture overruns
  std::atomic<std::uint64_t> paced_cycles{0};  ///< cycles paced by the deadline clock
  std::atomic<bool> gone{false};
  std::atomic<int> gone_error{0};
  /// (cycle number << 1) | 1 while a cycle calls procs.
  std::atomic<std::uint64_t> cycle_state{0};
  /// Called (from the IO thread) after an underrun or when the device went;
  /// must itself be realtime-safe.
  void (*wake)(void* ctx) noexcept = nullptr;
  void* wake_ctx = nullptr;
};

struct IoConfig {
  std::uint32_t device = 0;  ///< the object id handed to the procs
  ChannelCount channels = 2;  ///< of the playback PCM
  FrameCount period = qor_ffi::stream::kDefaultBlockFrames;  ///< of both PCMs
  FrameCount buffer = 1536;   ///< the playback PCM's buffer size in frames
  double rate = qor_ffi::stream::kDefaultRate;
  SampleFormat format = SampleFormat::Float32;
  ChannelCount in_channels = 2;  ///< of the capture PCM
  FrameCount in_buffer = 1536;
  SampleFormat in_format = SampleFormat::Float32;
};

class IoLoop {
 public:
  /// Control thread: allocates the period buffers; `slots` (kMaxIoProcs of
  /// them), `events` and the ports must outlive the loop. Either port may be
  /// null (a device that only plays or only captures), not both.
  IoLoop(PcmPort* out, PcmPort* in, const IoConfig& config, ProcSlot* slots, IoEvents& events);
  /// A loop that only plays.
  IoLoop(PcmPort& port, const IoConfig& config, ProcSlot* slots, IoEvents& events)
      : IoLoop(&port, nullptr, config, slots, events) {}

  /// Realtime: one pass: waits for room or the next deadline, or runs one
  /// cycle. False once the device has gone (then `events.gone` is set).
  bool step() noexcept;
  /// Realtime: steps while `keep` holds and the device is there.
  void run(const std::atomic<bool>& keep) noexcept;

  /// Frames written to the PCM so far (the next cycle's sample time).
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// The sample time of the next input period: frames read, plus a buffer
  /// for every overrun (at least that much input was lost).
  [[nodiscard]] std::uint64_t input_position() const noexcept { return in_position_; }

 private:
  void cycle(long in_queued) noexcept;
  bool recover(PcmPort& port, long error) noexcept;
  bool read_input() noexcept;
  bool write_output() noexcept;
  void wake() noexcept;

  PcmPort* out_port_;
  PcmPort* in_port_;
  IoConfig config_;
  ProcSlot* slots_;
  IoEvents& events_;
  std::vector<float> out_;
  std::vector<unsigned char> device_;
  std::vector<float> in_;
  std::vector<unsigned char> in_device_;
  alignas(8) unsigned char list_[8 + 16];     // the output list of one entry
  alignas(8) unsigned char in_list_[8 + 16];  // the input list of one entry
  bool in_started_ = false;
  std::uint64_t in_position_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t period_ns_ = 0;
  std::uint64_t buffer_ns_ = 0;
  std::uint64_t deadline_ = 0;
  bool free_running_ = false;
};

/// Control thread: waits until the cycle in progress, if any, has ended.
void wait_out_cycle(const IoEvents& events) noexcept;

/// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t mono_ns() noexcept;

}  // namespace qor_alsa
