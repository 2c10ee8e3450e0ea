#pragma once
// The audio device interface.
//
// `Hal` is the hardware abstraction layer as the engine's device code sees it:
// 23 operations on devices (listing, properties, IO procs, overload
// listeners), each answering a value or a `HalError`. `mac::CoreAudio` is its
// implementation: it never links the audio library; it opens it by path at run
// time and looks up each entry point by name (see coreaudio_abi.h). On Linux
// that library is one of the project's: the ALSA device library
// (libqor_alsa_hal.so) on a machine with a sound card, else the virtual HAL
// (libqor_vhal.so). `InputHal` is the same library as the input side sees
// it: the shared reads, the input scope, and input IO procs.
//
// Threads: `Hal` operations run on control and driver threads, one thread at a
// time per object. IO procs run on the device's IO thread and must not
// allocate, lock or wait; overload counters are bumped on the library's
// notification thread.

#include "qor_ffi/coreaudio_abi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qor_ffi::coreaudio {

/// A device, stream or system object id; the system object is `SYSTEM_OBJECT`.
using ObjectId = std::uint32_t;
/// The key of one created IO proc; never reused within one `mac::CoreAudio`.
using IoProcId = std::uint64_t;
/// The key of one overload listener; shares the key sequence with IO procs.
using ListenerId = std::uint64_t;

inline constexpr ObjectId SYSTEM_OBJECT = 1;

/// A four-character code read most significant byte first ("dev#" → 0x64657623).
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

/// Property selectors and scopes the interface reads or writes.
namespace prop {
inline constexpr std::uint32_t DEVICES = fourcc("dev#");
inline constexpr std::uint32_t DEFAULT_OUTPUT = fourcc("dOut");
inline constexpr std::uint32_t DEFAULT_INPUT = fourcc("dIn ");
inline constexpr std::uint32_t TRANSPORT_TYPE = fourcc("tran");
inline constexpr std::uint32_t NAME = fourcc("lnam");
inline constexpr std::uint32_t UID = fourcc("uid ");
inline constexpr std::uint32_t DATA_SOURCE = fourcc("ssrc");
inline constexpr std::uint32_t STREAM_CONFIGURATION = fourcc("slay");
inline constexpr std::uint32_t ELEMENT_NAME = fourcc("lchn");
inline constexpr std::uint32_t STREAMS = fourcc("stm#");
inline constexpr std::uint32_t VIRTUAL_FORMAT = fourcc("sfmt");
inline constexpr std::uint32_t NOMINAL_SAMPLE_RATE = fourcc("nsrt");
inline constexpr std::uint32_t AVAILABLE_NOMINAL_SAMPLE_RATES = fourcc("nsr#");
inline constexpr std::uint32_t BUFFER_FRAME_SIZE = fourcc("fsiz");
inline constexpr std::uint32_t LATENCY = fourcc("ltnc");
inline constexpr std::uint32_t SAFETY_OFFSET = fourcc("saft");
inline constexpr std::uint32_t HOG_MODE = fourcc("oink");
inline constexpr std::uint32_t IS_ALIVE = fourcc("livn");
inline constexpr std::uint32_t RUNNING_SOMEWHERE = fourcc("gone");
inline constexpr std::uint32_t PROCESSOR_OVERLOAD = fourcc("over");
inline constexpr std::uint32_t IO_PROC_STREAM_USAGE = fourcc("suse");

inline constexpr std::uint32_t SCOPE_GLOBAL = fourcc("glob");
inline constexpr std::uint32_t SCOPE_OUTPUT = fourcc("outp");
inline constexpr std::uint32_t SCOPE_INPUT = fourcc("inpt");
inline constexpr std::uint32_t SCOPE_WILDCARD = fourcc("****");
inline constexpr std::uint32_t ELEMENT_MAIN = 0;

/// The status of a read of a property the object does not have.
inline constexpr std::int32_t UNKNOWN_PROPERTY = std::int32_t(fourcc("who?"));
}  // namespace prop

/// Linear PCM format id and the format flags the device code checks.
inline constexpr std::uint32_t FORMAT_LINEAR_PCM = fourcc("lpcm");
inline constexpr std::uint32_t FORMAT_FLAG_FLOAT = 1u << 0;
inline constexpr std::uint32_t FORMAT_FLAG_BIG_ENDIAN = 1u << 1;
inline constexpr std::uint32_t FORMAT_FLAG_PACKED = 1u << 3;
inline constexpr std::uint32_t FORMAT_FLAG_NON_INTERLEAVED = 1u << 5;

/// What went wrong in a call of the device interface. Every kind has its own
/// one-line text (`message`).
enum class HalErrorKind {
  Unavailable,     ///< the library or one of its functions could not be found
  Status,          ///< a library call answered a non-zero status
  Malformed,       ///< a reply of the wrong size or shape
  WriteRefused,    ///< a property write the engine never makes
  NoSuchIoProc,    ///< an unknown IO-proc key (or a key of another device)
  NoSuchListener,  ///< an unknown listener key (or a key of another device)
};

struct HalError {
  HalErrorKind kind = HalErrorKind::Unavailable;
  /// Unavailable: the loader's text ("dlopen <path>" / "dlsym <name>");
  /// Status: the name of the function that failed; Malformed: what was read.
  std::string what;
  /// Status only: the returned status.
  std::int32_t status = 0;

  static HalError unavailable(std::string loader_text);
  static HalError status_of(std::string_view function, std::int32_t status);
  static HalError malformed(std::string_view subject);
  static HalError write_refused();
  static HalError no_such_io_proc();
  static HalError no_such_listener();

  /// The one-line text of the error, e.g. "AudioDeviceStart failed: OSStatus
  /// 560227702 ('!dev')".
  [[nodiscard]] std::string message() const;
  bool operator==(const HalError&) const = default;
};

template <class T>
using HalResult = std::expected<T, HalError>;

/// One output stream's virtual format.
struct StreamFormat {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  bool operator==(const StreamFormat&) const = default;
};

/// Output latency in frames; a part the device does not give is 0.
struct OutputLatency {
  std::uint32_t device = 0;
  std::uint32_t safety_offset = 0;
  std::uint32_t stream = 0;
  bool operator==(const OutputLatency&) const = default;
};

/// A range of nominal sample rates the device offers (equal ends: one rate).
struct RateRange {
  double minimum = 0;
  double maximum = 0;
  bool operator==(const RateRange&) const = default;
};

/// The device property writes the engine could ask for. Only the nominal
/// sample rate is ever performed; the others are refused (`WriteRefused`)
/// without touching the device.
namespace write {
struct NominalSampleRate { double hz; };
struct BufferFrameSize { std::uint32_t frames; };
struct HogMode { std::int32_t pid; };
struct DefaultOutput { ObjectId device; };
}  // namespace write
using PropertyWrite =
    std::variant<write::NominalSampleRate, write::BufferFrameSize, write::HogMode, write::DefaultOutput>;

/// One buffer of an `Output`: its channel count and its interleaved samples
/// (empty for a buffer that cannot be used).
struct OutputBuffer {
  std::uint32_t channels = 0;
  std::span<float> samples;
};

/// The output buffers of one IO cycle. Either the library's buffer list or a
/// synthetic form used off the device (one sample array cut into buffers of
/// the given channel counts × a frame count). A buffer of the library's list
/// is usable only when its data is non-null and 4-byte aligned, it has at
/// least one channel and at least 4 bytes; unusable buffers are skipped, never
/// written. Realtime-safe: nothing here allocates, locks or throws.
class Output {
 public:
  /// A view of the library's list (null: no buffers).
  static Output from_list(qor_ca_buffer_list* list) noexcept;
  /// A view of `samples`: buffer i holds `channels[i]` × `frames` samples
  /// starting after the buffers before it; buffers past the end of `samples`
  /// are unusable. Both spans must outlive the view.
  static Output synthetic(std::span<float> samples, std::span<const std::uint32_t> channels,
                          std::uint32_t frames) noexcept;

  /// The smallest whole frame count over the usable buffers; 0 when none.
  [[nodiscard]] std::uint32_t frames() const noexcept;
  /// The number of buffers, usable or not.
  [[nodiscard]] std::size_t buffer_count() const noexcept;
  /// Buffer `i`, or none when `i` is out of range.
  [[nodiscard]] std::optional<OutputBuffer> buffer(std::size_t i) const noexcept;
  /// Zeroes every usable buffer.
  void fill_zero() const noexcept;

 private:
  qor_ca_buffer_list* list_ = nullptr;
  std::span<float> samples_;
  std::span<const std::uint32_t> channels_;
  std::uint32_t frames_ = 0;
};

/// One buffer of an `Input`: its data (empty when the cycle brought none or
/// the buffer is unusable), its frame capacity and its channel count.
struct InputBuffer {
  std::span<const float> samples;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
};

/// The input buffers of one IO cycle, the same kind of view as `Output` but
/// read-only, with a flag for a cycle that brought no input data: then buffers
/// report their frame count but no samples. Realtime-safe.
class Input {
 public:
  static Input from_list(const qor_ca_buffer_list* list) noexcept;
  static Input synthetic(std::span<const float> samples, std::span<const std::uint32_t> channels,
                         std::uint32_t frames, bool no_data = false) noexcept;

  [[nodiscard]] std::uint32_t frames() const noexcept;
  [[nodiscard]] std::size_t buffer_count() const noexcept;
  [[nodiscard]] std::optional<InputBuffer> buffer(std::size_t i) const noexcept;
  /// Whether this cycle brought no input data.
  [[nodiscard]] bool no_data() const noexcept { return no_data_; }

 private:
  const qor_ca_buffer_list* list_ = nullptr;
  std::span<const float> samples_;
  std::span<const std::uint32_t> channels_;
  std::uint32_t frames_ = 0;
  bool no_data_ = false;
};

/// The time of an IO cycle as the library reports it.
struct TimeStamp {
  double sample_time = 0;
  std::uint64_t host_time = 0;  ///< host clock ticks (CLOCK_MONOTONIC ns on Linux)
  double rate_scalar = 0;
  std::uint32_t flags = 0;      ///< QOR_CA_TIME_* bits
};

/// An output IO callback. `io` runs on the device's IO thread once per cycle
/// and must not allocate, lock, wait or throw.
class IoProc {
 public:
  virtual ~IoProc() = default;
  virtual void io(const Output& output) noexcept = 0;
};

/// An input IO callback, called on the device's IO thread with the cycle's
/// time stamp and input buffers; the same realtime rules apply.
class InputIoProc {
 public:
  virtual ~InputIoProc() = default;
  virtual void io(const TimeStamp& time, const Input& input) noexcept = 0;
};

/// The device interface. Every operation answers its result or a `HalError`;
/// a device argument is a device id.
class Hal {
 public:
  virtual ~Hal() = default;

  /// Every device of the system, in the library's order.
  virtual HalResult<std::vector<ObjectId>> devices() = 0;
  /// The system's default output device (0 when there is none).
  virtual HalResult<ObjectId> default_output_device() = 0;
  /// The device's transport type code (built-in, USB, ...).
  virtual HalResult<std::uint32_t> transport_type(ObjectId device) = 0;
  virtual HalResult<std::string> name(ObjectId device) = 0;
  virtual HalResult<std::string> uid(ObjectId device) = 0;
  /// The selected output data source, or none when the device has none.
  virtual HalResult<std::optional<std::uint32_t>> output_data_source(ObjectId device) = 0;
  /// The channel count of each output buffer the IO proc will see.
  virtual HalResult<std::vector<std::uint32_t>> output_layout(ObjectId device) = 0;
  /// The name of output channel `channel` (from 1); empty when the device
  /// does not name it.
  virtual HalResult<std::string> output_channel_name(ObjectId device, std::uint32_t channel) = 0;
  /// One format per output stream, in stream order.
  virtual HalResult<std::vector<StreamFormat>> output_formats(ObjectId device) = 0;
  virtual HalResult<double> nominal_sample_rate(ObjectId device) = 0;
  virtual HalResult<std::vector<RateRange>> available_nominal_sample_rates(ObjectId device) = 0;
  virtual HalResult<std::uint32_t> buffer_frame_size(ObjectId device) = 0;
  /// Device latency, safety offset and first output stream latency; never fails.
  virtual HalResult<OutputLatency> output_latency(ObjectId device) = 0;
  /// The process id holding the device exclusively, −1 when none.
  virtual HalResult<std::int32_t> hog_mode_owner(ObjectId device) = 0;
  virtual HalResult<bool> is_alive(ObjectId device) = 0;
  /// Whether any client runs IO on the device.
  virtual HalResult<bool> running_somewhere(ObjectId device) = 0;
  /// Performs a nominal-sample-rate write; refuses every other write.
  virtual HalResult<void> set_property(ObjectId device, const PropertyWrite& write) = 0;
  /// Registers `proc` for the device's IO; the library keeps it alive until
  /// `destroy_io_proc` hands it back. A library that reports success without
  /// an id gives Malformed naming "AudioDeviceCreateIOProcID" (and the proc
  /// is kept alive for good, since the library may still call it).
  virtual HalResult<IoProcId> create_io_proc(ObjectId device, std::shared_ptr<IoProc> proc) = 0;
  virtual HalResult<void> start(ObjectId device, IoProcId id) = 0;
  /// Stops the proc; once this returns, the proc is not called again.
  virtual HalResult<void> stop(ObjectId device, IoProcId id) = 0;
  /// Unregisters the proc and hands its object back (the caller decides on
  /// which thread it is released).
  virtual HalResult<std::shared_ptr<IoProc>> destroy_io_proc(ObjectId device, IoProcId id) = 0;
  /// Adds to `counter` the number of processor-overload notifications of the device.
  virtual HalResult<ListenerId> add_overload_listener(
      ObjectId device, std::shared_ptr<std::atomic<std::uint64_t>> counter) = 0;
  virtual HalResult<void> remove_overload_listener(ObjectId device, ListenerId id) = 0;
};

/// Input latency in frames; a part the device does not give is 0.
struct InputLatency {
  std::uint32_t device = 0;
  std::uint32_t safety_offset = 0;
  std::uint32_t stream = 0;  ///< of the first input stream
  bool operator==(const InputLatency&) const = default;
};

/// The device interface as the input side uses it: the `Hal` operations it
/// shares (same meaning) and the input operations. An input IO proc uses the
/// device's input streams and none of its output streams (its stream usage,
/// written when it is created; a library without stream usage gives it every
/// stream, and it ignores the output).
class InputHal {
 public:
  virtual ~InputHal() = default;

  virtual HalResult<std::vector<ObjectId>> devices() = 0;
  /// The system's default input device (0 when there is none).
  virtual HalResult<ObjectId> default_input_device() = 0;
  virtual HalResult<std::uint32_t> transport_type(ObjectId device) = 0;
  virtual HalResult<std::string> name(ObjectId device) = 0;
  virtual HalResult<std::string> uid(ObjectId device) = 0;
  /// The channel count of each input buffer the IO proc will see, in stream order.
  virtual HalResult<std::vector<std::uint32_t>> input_stream_channels(ObjectId device) = 0;
  /// One format per input stream, in stream order.
  virtual HalResult<std::vector<StreamFormat>> input_formats(ObjectId device) = 0;
  /// Device latency, safety offset and first input stream latency of the
  /// input scope; never fails.
  virtual HalResult<InputLatency> input_latency(ObjectId device) = 0;
  virtual HalResult<double> nominal_sample_rate(ObjectId device) = 0;
  virtual HalResult<std::uint32_t> buffer_frame_size(ObjectId device) = 0;
  virtual HalResult<std::int32_t> hog_mode_owner(ObjectId device) = 0;
  virtual HalResult<bool> is_alive(ObjectId device) = 0;
  virtual HalResult<bool> running_somewhere(ObjectId device) = 0;
  /// Registers `proc` for the device's input; kept alive until
  /// `destroy_input_io_proc` hands it back. A failed stream-usage write
  /// unregisters it again and answers that write's Status.
  virtual HalResult<IoProcId> create_input_io_proc(ObjectId device,
                                                   std::shared_ptr<InputIoProc> proc) = 0;
  virtual HalResult<void> start(ObjectId device, IoProcId id) = 0;
  virtual HalResult<void> stop(ObjectId device, IoProcId id) = 0;
  virtual HalResult<std::shared_ptr<InputIoProc>> destroy_input_io_proc(ObjectId device,
                                                                        IoProcId id) = 0;
  virtual HalResult<ListenerId> add_overload_listener(
      ObjectId device, std::shared_ptr<std::atomic<std::uint64_t>> counter) = 0;
  virtual HalResult<void> remove_overload_listener(ObjectId device, ListenerId id) = 0;
};

/// Where the library is. The two roles (the audio library and the string
/// library) are separate files on the real system and the same file on Linux.
struct LibraryPaths {
  std::string core_audio;
  std::string core_foundation;
};

/// The paths `open_system_hal` uses, chosen in this order: the environment
/// variable QOR_VHAL_PATH when set and not empty (either library); on a
/// machine with a sound card (`sound_card_present`) the ALSA device library
/// "libqor_alsa_hal.so", from the folder of the running executable when that
/// file exists, else from where the build put it; otherwise the virtual HAL
/// "libqor_vhal.so", found the same way.
LibraryPaths system_library_paths();
/// `system_library_paths` as it is on a machine with (or without) a sound card.
LibraryPaths library_paths_for(bool sound_card);
/// Whether /proc/asound/cards lists a sound card.
bool sound_card_present();
/// Whether this text of /proc/asound/cards lists a card (a line that starts,
/// after blanks, with the card's number).
bool lists_sound_card(std::string_view proc_asound_cards);

/// A new `Hal` over the system library at `system_library_paths()`, or
/// Unavailable. The device code keeps this function as its opener and calls
/// it whenever it needs a `Hal`.
HalResult<std::unique_ptr<Hal>> open_system_hal();
/// The same library as the input side's interface.
HalResult<std::unique_ptr<InputHal>> open_system_input_hal();

namespace mac {

/// The implementation of `Hal` and `InputHal` over the run-time bound
/// library. Output and input IO procs share one key sequence; `start` and
/// `stop` take either.
class CoreAudio final : public Hal, public InputHal {
 public:
  /// Opens both libraries (immediate binding, local visibility) and looks up
  /// the twelve entry points; the first failure is Unavailable with "dlopen
  /// <path>" or "dlsym <name>". The handles stay open for the
  /// life of the process.
  static HalResult<std::unique_ptr<CoreAudio>> open(const LibraryPaths& paths);

  /// Removes every listener and stops and destroys every IO proc, newest first.
  ~CoreAudio() override;
  CoreAudio(const CoreAudio&) = delete;
  CoreAudio& operator=(const CoreAudio&) = delete;

  HalResult<std::vector<ObjectId>> devices() override;
  HalResult<ObjectId> default_output_device() override;
  HalResult<std::uint32_t> transport_type(ObjectId device) override;
  HalResult<std::string> name(ObjectId device) override;
  HalResult<std::string> uid(ObjectId device) override;
  HalResult<std::optional<std::uint32_t>> output_data_source(ObjectId device) override;
  HalResult<std::vector<std::uint32_t>> output_layout(ObjectId device) override;
  HalResult<std::string> output_channel_name(ObjectId device, std::uint32_t channel) override;
  HalResult<std::vector<StreamFormat>> output_formats(ObjectId device) override;
  HalResult<double> nominal_sample_rate(ObjectId device) override;
  HalResult<std::vector<RateRange>> available_nominal_sample_rates(ObjectId device) override;
  HalResult<std::uint32_t> buffer_frame_size(ObjectId device) override;
  HalResult<OutputLatency> output_latency(ObjectId device) override;
  HalResult<std::int32_t> hog_mode_owner(ObjectId device) override;
  HalResult<bool> is_alive(ObjectId device) override;
  HalResult<bool> running_somewhere(ObjectId device) override;
  HalResult<void> set_property(ObjectId device, const PropertyWrite& write) override;
  HalResult<IoProcId> create_io_proc(ObjectId device, std::shared_ptr<IoProc> proc) override;
  HalResult<void> start(ObjectId device, IoProcId id) override;
  HalResult<void> stop(ObjectId device, IoProcId id) override;
  HalResult<std::shared_ptr<IoProc>> destroy_io_proc(ObjectId device, IoProcId id) override;
  HalResult<ListenerId> add_overload_listener(
      ObjectId device, std::shared_ptr<std::atomic<std::uint64_t>> counter) override;
  HalResult<void> remove_overload_listener(ObjectId device, ListenerId id) override;

  HalResult<ObjectId> default_input_device() override;
  HalResult<std::vector<std::uint32_t>> input_stream_channels(ObjectId device) override;
  HalResult<std::vector<StreamFormat>> input_formats(ObjectId device) override;
  HalResult<InputLatency> input_latency(ObjectId device) override;
  HalResult<IoProcId> create_input_io_proc(ObjectId device,
                                           std::shared_ptr<InputIoProc> proc) override;
  HalResult<std::shared_ptr<InputIoProc>> destroy_input_io_proc(ObjectId device,
                                                                IoProcId id) override;

  /// The bound entry points (the library's functions by name).
  struct Functions {
    qor_ca_AudioObjectHasProperty has_property = nullptr;
    qor_ca_AudioObjectGetPropertyDataSize get_property_data_size = nullptr;
    qor_ca_AudioObjectGetPropertyData get_property_data = nullptr;
    qor_ca_AudioObjectSetPropertyData set_property_data = nullptr;
    qor_ca_AudioDeviceCreateIOProcID create_io_proc_id = nullptr;
    qor_ca_AudioDeviceStart device_start = nullptr;
    qor_ca_AudioDeviceStop device_stop = nullptr;
    qor_ca_AudioDeviceDestroyIOProcID destroy_io_proc_id = nullptr;
    qor_ca_AudioObjectAddPropertyListener add_property_listener = nullptr;
    qor_ca_AudioObjectRemovePropertyListener remove_property_listener = nullptr;
    qor_ca_CFStringGetCString string_get_c_string = nullptr;
    qor_ca_CFRelease release = nullptr;
  };

 private:
  explicit CoreAudio(const Functions& f) : fn_(f) {}

  struct ProcRecord {
    IoProcId key;
    ObjectId device;
    qor_ca_io_proc_id id;
    std::shared_ptr<IoProc>* cell;  // owned; handed to the library as client data
  };
  struct InputProcRecord {
    IoProcId key;
    ObjectId device;
    qor_ca_io_proc_id id;
    std::shared_ptr<InputIoProc>* cell;  // owned; the input trampoline's client data
  };
  struct ListenerRecord {
    ListenerId key;
    ObjectId device;
    std::shared_ptr<std::atomic<std::uint64_t>>* cell;  // owned; the listener's client data
  };

  HalResult<std::vector<std::uint64_t>> get_bytes(ObjectId object, const qor_ca_address& a,
                                                  std::uint32_t* length);
  HalResult<void> get_fixed(ObjectId object, const qor_ca_address& a, void* out,
                            std::uint32_t size);
  template <class T>
  HalResult<T> get_value(ObjectId object, const qor_ca_address& a);
  HalResult<std::vector<std::uint32_t>> get_u32_list(ObjectId object, const qor_ca_address& a);
  HalResult<std::string> get_string_at(ObjectId object, const qor_ca_address& a);
  ProcRecord* find_proc(ObjectId device, IoProcId key);
  InputProcRecord* find_input_proc(ObjectId device, IoProcId key);
  /// The library's registration behind a key of either kind, or null.
  qor_ca_io_proc_id registration(ObjectId device, IoProcId key);
  HalResult<std::vector<StreamFormat>> formats_of(ObjectId device, std::uint32_t scope);
  HalResult<std::vector<std::uint32_t>> layout_of(ObjectId device, std::uint32_t scope);
  /// Device latency, safety offset, first stream latency of a scope (0 for each unreadable one).
  std::array<std::uint32_t, 3> latency_of(ObjectId device, std::uint32_t scope);
  /// Writes the stream usage of every stream of one scope; 0, or the status.
  std::int32_t set_usage(ObjectId device, qor_ca_io_proc_id id, std::uint32_t scope, bool on);

  Functions fn_;
  std::vector<ProcRecord> procs_;
  std::vector<InputProcRecord> input_procs_;
  std::vector<ListenerRecord> listeners_;
  std::uint64_t next_key_ = 1;
};

}  // namespace mac
}  // namespace qor_ffi::coreaudio
