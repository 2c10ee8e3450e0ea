#pragma once
// The output device: choosing a device by UID or the system default,
// probing it against what the engine needs, and an opened device whose IO
// proc runs the realtime block on the device's IO thread. Everything but the
// IO proc runs on the control thread; refusals are values with fixed
// one-line messages.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_ffi/coreaudio.hpp"
#include "qor_graph/control.hpp"

namespace qor_graph::hal {

namespace ca = qor_ffi::coreaudio;

/// What a probe found.
struct DeviceConfig {
  std::string uid;
  std::string name;
  std::vector<std::uint32_t> layout;
  std::vector<std::string> channel_names;
  double sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  ca::ObjectId device = 0;
  std::uint32_t latency_frames = 0;
  std::uint32_t stream_latency = 0;
  /// Another process already runs IO on the device.
  bool shared = false;
};

/// Why a device cannot be used.
struct Refusal {
  enum class Kind : std::uint8_t {
    NoInternalSpeaker, AmbiguousSpeaker, SharedDevice, WrongDevice, NoDefaultOutput, NoSuchUid, Hal, HogMode,
    NotFloat, TooFewChannels, Config, NotAlive, Changed
  };
  Kind kind = Kind::Hal;
  std::vector<std::string> uids;             ///< AmbiguousSpeaker
  std::string uid, opened;                   ///< SharedDevice, NoSuchUid; WrongDevice (uid requested)
  std::optional<ca::HalError> hal;           ///< Hal
  std::int32_t pid = 0;                      ///< HogMode
  std::size_t stream = 0;                    ///< NotFloat
  ca::StreamFormat format;                   ///< NotFloat
  std::uint32_t has = 0, needs = 0;          ///< TooFewChannels
  std::optional<device::DeviceConfigError> config;  ///< Config
  std::string what;                          ///< Changed
  double from = 0, to = 0;                   ///< Changed

  static Refusal of(ca::HalError e);
  std::string message() const;
};

template <class T>
using Result = std::expected<T, Refusal>;

/// Control thread: the device with that UID (first in the platform's order),
/// or the system default output without one.
Result<ca::ObjectId> select(ca::Hal& hal, const std::optional<std::string>& uid);
/// Control thread: the device checked against the engine's needs.
Result<DeviceConfig> probe(ca::Hal& hal, ca::ObjectId device, std::uint32_t channels);
/// Any thread: the first stream that is not native 32-bit float linear PCM
/// refused, or ok (the same rule for output and input streams).
Result<void> check_float_streams(const std::vector<ca::StreamFormat>& formats);
/// Control thread: output channel names 1..count; an unnamed one is "Output {n}".
Result<std::vector<std::string>> channel_names(ca::Hal& hal, ca::ObjectId device, std::uint32_t count);

/// IO statistics: counters are atomics; the peaks are written by the IO thread only.
struct IoStats {
  std::atomic<std::uint64_t> calls{0}, frames{0}, primes{0};
  std::atomic<float> rendered_peak{0.0f}, written_peak{0.0f};
};

/// The IO proc: renders the realtime block into a scratch and copies it into
/// the device's buffers.
class DeviceIo final : public ca::IoProc {
 public:
  /// Control thread: a scratch of max(channels, 1) × max(frames, 1) samples, touched in advance.
  DeviceIo(std::shared_ptr<control::RealtimeCell> cell, std::uint64_t channels, std::uint32_t frames, bool muted);
  /// Realtime (the device's IO thread): one IO cycle.
  void io(const ca::Output& output) noexcept override;
  /// Any thread: cycles that found the realtime object held by the control side.
  std::uint64_t late_calls() const noexcept { return cell_->missed(); }
  /// Any thread: cycles that found the scratch busy.
  std::uint64_t busy_calls() const noexcept { return busy_.load(std::memory_order_relaxed); }
  const IoStats& stats() const noexcept { return stats_; }

 private:
  std::shared_ptr<control::RealtimeCell> cell_;
  std::vector<float> scratch_;
  std::atomic<std::uint8_t> scratch_lock_{0};
  std::atomic<std::uint64_t> busy_{0};
  std::uint64_t channels_;
  bool muted_;
  IoStats stats_;
};

/// An opened output device. Control thread only.
class HalDevice {
 public:
  /// Takes the Hal and the configuration; on failure both are released.
  static Result<std::unique_ptr<HalDevice>> open(std::unique_ptr<ca::Hal> hal, DeviceConfig config,
                                                 std::shared_ptr<control::RealtimeCell> cell,
                                                 std::uint64_t channels, bool muted);
  /// Stops the device if it runs, destroys its IO proc and removes its listener.
  ~HalDevice();
  HalDevice(const HalDevice&) = delete;
  HalDevice& operator=(const HalDevice&) = delete;

  /// Alive, and still at the probed rate and buffer size.
  Result<void> check();
  Result<void> start();
  Result<void> stop();
  Result<std::string> device_name(ca::ObjectId device);
  Result<ca::ObjectId> system_default_output();
  std::uint64_t hal_overloads() const noexcept { return overloads_->load(std::memory_order_relaxed); }
  bool running() const noexcept { return running_; }
  const DeviceConfig& config() const noexcept { return config_; }
  const DeviceIo& io() const noexcept { return *io_; }

 private:
  HalDevice() = default;
  std::optional<ca::ListenerId> listener_;
  DeviceConfig config_;
  std::unique_ptr<ca::Hal> hal_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<std::atomic<std::uint64_t>> overloads_;
  ca::IoProcId proc_ = 0;
  bool running_ = false;
};

}  // namespace qor_graph::hal
