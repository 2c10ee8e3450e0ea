#pragma once
// The ALSA library's internal state: devices, their IO, listeners.
//
// Locks, always taken in this order and never by an IO thread:
//   a device's io_mutex   (IO-proc slots, the open PCM, the IO thread)
//   → state().mutex        (devices, their descriptions, listeners)
//   → state().note_mutex   (the notification queue)
// The notifier holds dispatch_mutex while it calls listeners and takes
// state().mutex only to copy the listener list or to look at the devices.

#include "caps.hpp"
#include "io_loop.hpp"

#include "qor_alsa/alsa_hal.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_alsa {

constexpr std::uint32_t code(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::int32_t status(const char (&s)[5]) { return std::int32_t(code(s)); }

constexpr std::uint32_t kScopeGlobal = code("glob");
constexpr std::uint32_t kScopeOutput = code("outp");
constexpr std::uint32_t kScopeInput = code("inpt");
constexpr std::uint32_t kScopeWildcard = code("****");
constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

constexpr std::int32_t kErrUnknownProperty = status("who?");
constexpr std::int32_t kErrBadObject = status("!obj");
constexpr std::int32_t kErrBadDevice = status("!dev");
constexpr std::int32_t kErrBadSize = status("!siz");
constexpr std::int32_t kErrIllegal = status("nope");
constexpr std::int32_t kErrUnsupported = status("!dat");
constexpr std::int32_t kErrBusy = status("!hog");
constexpr std::int32_t kErrParam = -50;

/// The status for an errno from opening or configuring a PCM.
std::int32_t status_of_errno(int negative_errno);

struct Device {
  std::uint32_t id = 0;
  std::uint32_t output_stream = 0, input_stream = 0;  // 0: none
  std::string pcm;  // the uid

  // Guarded by state().mutex.
  std::string name;
  std::uint32_t transport_type = 0;
  bool hint_plays = false, hint_captures = false;  // what the name hint allows
  // The sides offered: the hint's, less a side whose PCM does not open at all
  // when the hint names no side (a configuration's capture-only PCM).
  bool plays = false, captures = false;
  bool listed = false;
  bool probed = false;
  std::int32_t probe_status = 0;  // of the last probe; 0 when it succeeded
  bool busy_elsewhere = false;    // the last probe found the PCM busy
  Caps caps;  // of the playback side; of the capture side on a device that only captures
  ChannelCount channels = 2;
  SampleFormat format = SampleFormat::None;
  std::vector<std::string> channel_names;
  // The capture side, probed on its own (a duplex card may take other
  // channels or formats there); on a device that only captures, the same as
  // above.
  std::int32_t in_probe_status = 0;
  bool capture_reprobe = false;  // the capture side is to be probed again
  Caps in_caps;
  ChannelCount in_channels = 2;
  SampleFormat in_format = SampleFormat::None;
  std::vector<std::string> in_channel_names;
  SampleFormat forced_format = SampleFormat::None;  // a test's choice (None: the library's)

  // Read by the IO side; written by control threads.
  std::atomic<double> rate{kPreferredRate};
  std::atomic<FrameCount> period{kPreferredPeriod};
  std::atomic<bool> vanished{false};  // left the device list or failed on write
  std::atomic<bool> io_open{false};   // our IO holds the PCM (set under state().mutex)

  // IO, guarded by io_mutex (atomics also read elsewhere).
  std::mutex io_mutex;
  ProcSlot slots[kMaxIoProcs];
  std::atomic<std::uint32_t> started_count{0};
  std::unique_ptr<PcmPort> port;     // playback (null when not open)
  std::unique_ptr<PcmPort> in_port;  // capture (null when not open)
  bool io_out = false, io_in = false;  // which sides the running IO opened
  std::unique_ptr<IoLoop> loop;
  std::thread thread;
  std::atomic<bool> run{false};
  std::atomic<bool> io_running{false};  // the IO thread is in its loop
  std::atomic<FrameCount> buffer_io{0};  // the open PCM's buffer size (0: not open)
  IoEvents events;
  std::atomic<int> inject_error{0};       // the next playback write's
  std::atomic<int> inject_read_error{0};  // the next capture read's

  // The notifier's view of the events already delivered.
  std::uint64_t underruns_seen = 0;
  bool gone_seen = false;

  /// Under state().mutex: listed, and its IO has not found it gone.
  bool alive() const { return listed && !vanished.load() && !events.gone.load(std::memory_order_acquire); }
};

struct Listener {
  std::uint32_t object;
  qor_ca_address address;
  qor_ca_listener_proc fn;
  void* client;
};

struct Note {
  std::uint32_t object;
  std::vector<qor_ca_address> addresses;
};

struct State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Device>> devices;  // every device ever seen, listed or not
  std::uint32_t next_object = 2;
  bool enumerated = false;
  std::uint32_t default_output = 0, default_input = 0;
  std::vector<Listener> listeners;
  std::atomic<std::uint64_t> next_token{1};

  std::mutex note_mutex;
  std::condition_variable note_cv;
  std::deque<Note> notes;
  bool notifier_started = false;
  std::thread::id notifier_id;
  std::mutex dispatch_mutex;
  std::atomic<int> wake_fd{-1};  // eventfd the IO threads write to
};

/// The one state of the library; never destroyed (IO and notifier threads may
/// outlive static destruction).
State& state();

/// Under state().mutex: the device with this id, or null.
std::shared_ptr<Device> find_device(std::uint32_t id);

/// Queues a notification (takes note_mutex; callable under state().mutex).
void notify(std::uint32_t object, std::vector<qor_ca_address> addresses);
void notify_one(std::uint32_t object, std::uint32_t selector, std::uint32_t scope = kScopeGlobal);
/// Realtime-safe wake of the notifier (an eventfd write).
void wake_notifier(void*) noexcept;

/// Under state().mutex: reads the device list again. Answers whether the set
/// of listed devices changed; queues "livn" for devices that left it and
/// "dOut" / "dIn " when the defaults changed.
bool refresh_devices();
/// Under state().mutex: enumerates once if never done.
void ensure_enumerated();
/// Under state().mutex: probes the device when it has not been (or the last
/// probe failed) and no IO of ours holds its PCM.
void ensure_probed(Device& d);

/// The ALSA format of one of ours.
snd_pcm_format_t alsa_format_of(SampleFormat f);

/// Whether the calling thread is an IO thread.
bool on_io_thread();

/// Under the device's io_mutex: the sides the started procs need (playback
/// for a proc that uses the output, capture for one that uses the input).
void io_needs(Device& d, bool* out, bool* in);
/// Under the device's io_mutex: opens the PCMs the started procs need and
/// starts the IO thread; 0 or a status.
std::int32_t start_io(Device& d);
/// Under the device's io_mutex: stops the IO thread and closes the PCM.
void stop_io(Device& d);

}  // namespace qor_alsa
