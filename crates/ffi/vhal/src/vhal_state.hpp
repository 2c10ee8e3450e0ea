#pragma once
// The virtual HAL's internal state: devices, their IO machinery, listeners.
//
// Locks, always taken in this order and never by an IO thread:
//   a device's io_mutex  (IO-proc slots, IO buffers, the IO thread)
//   → state().mutex       (devices, properties, listeners, forced answers)
//   → state().note_mutex  (the notification queue)
// The notifier holds dispatch_mutex while it calls listeners and takes
// state().mutex only to copy the listener list.

#include "qor_ffi/stream_defaults.hpp"
#include "qor_vhal/vhal.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_vhal {

constexpr std::uint32_t code(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::int32_t status(const char (&s)[5]) { return std::int32_t(code(s)); }

constexpr std::uint32_t SCOPE_GLOBAL = code("glob");
constexpr std::uint32_t SCOPE_OUTPUT = code("outp");
constexpr std::uint32_t SCOPE_INPUT = code("inpt");
constexpr std::uint32_t SCOPE_WILDCARD = code("****");
constexpr std::uint32_t ELEMENT_WILDCARD = 0xFFFFFFFFu;

constexpr std::int32_t ERR_UNKNOWN_PROPERTY = status("who?");
constexpr std::int32_t ERR_BAD_OBJECT = status("!obj");
constexpr std::int32_t ERR_BAD_DEVICE = status("!dev");
constexpr std::int32_t ERR_BAD_SIZE = status("!siz");
constexpr std::int32_t ERR_ILLEGAL = status("nope");
constexpr std::int32_t ERR_UNSUPPORTED_FORMAT = status("!dat");
constexpr std::int32_t ERR_PERMISSION = status("!hog");
constexpr std::int32_t ERR_PARAM = -50;

struct Stream {
  std::uint32_t id = 0;
  std::uint32_t scope = 0;
  std::uint32_t channels = 0;
  qor_ca_stream_description format{};
};

// One registered IO proc. `token` is written under io_mutex; the IO thread
// reads only the atomics. `fn` and `client` are published before `started`
// is set and cleared only after a stop has waited out the running cycle.
struct ProcSlot {
  std::uint64_t token = 0;  // 0: free
  std::atomic<qor_ca_io_proc> fn{nullptr};
  std::atomic<void*> client{nullptr};
  std::atomic<bool> started{false};
};

// IO buffers of one scope: a buffer list of `count` entries over `samples`,
// sized for the device's largest buffer and rebuilt only while no IO thread runs.
struct IoBuffers {
  std::vector<std::uint64_t> list_words;  // the list; 8-byte words keep it aligned
  std::vector<float> samples;
  std::vector<std::uint32_t> channels;
  qor_ca_buffer_list* list() { return reinterpret_cast<qor_ca_buffer_list*>(list_words.data()); }
};

struct Device {
  std::uint32_t id = 0;

  // Guarded by state().mutex.
  std::string name, uid;
  std::uint32_t transport_type = 0;
  std::vector<std::pair<double, double>> rate_ranges;
  std::uint32_t min_buffer_frames = 1, max_buffer_frames = 1;
  std::uint32_t latency = 0, safety_offset = 0, stream_latency = 0;
  bool has_data_source = false;
  std::uint32_t data_source = 0;
  std::vector<Stream> outputs, inputs;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> channel_names;  // (scope, channel)
  std::int32_t hog_owner = -1;
  bool running_elsewhere = false;

  // Read by the IO thread; written by control threads.
  std::atomic<double> rate{qor_ffi::stream::kDefaultRate};
  std::atomic<std::uint32_t> buffer_frames{qor_ffi::stream::kDefaultBlockFrames};
  std::atomic<bool> alive{true};
  std::atomic<std::uint32_t> time_flags{QOR_CA_TIME_SAMPLE_VALID | QOR_CA_TIME_HOST_VALID |
                                        QOR_CA_TIME_RATE_VALID};
  // A late wake runs the missed periods back to back instead of dropping them.
  std::atomic<bool> catch_up{false};
  std::atomic<int> signal_kind{QOR_VHAL_SIGNAL_SILENCE};
  std::atomic<float> signal_amplitude{0.0f};
  std::atomic<double> signal_frequency{0.0};

  // IO machinery, guarded by io_mutex (atomics also read by the IO thread).
  std::mutex io_mutex;
  ProcSlot slots[QOR_VHAL_MAX_IO_PROCS];
  std::atomic<std::uint32_t> started_count{0};
  std::thread thread;
  std::atomic<bool> run{false};
  std::atomic<bool> thread_alive{false};
  // (cycle number << 1) | 1 while a cycle calls procs: lets a stopper wait
  // out the cycle in progress without the IO thread ever blocking.
  std::atomic<std::uint64_t> cycle_state{0};
  std::uint32_t max_frames_io = 0;  // the buffer frames the IO buffers hold
  std::uint32_t safety_io = 0;      // the safety offset the IO thread stamps with
  IoBuffers out, in;
  std::vector<float> tap;
  std::atomic<std::uint64_t> tap_head{0};  // written by the IO thread
  std::atomic<std::uint64_t> tap_tail{0};  // written by tap readers
  std::atomic<std::uint64_t> tap_dropped{0};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> late_skips{0};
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

struct Forced {
  std::int32_t status = 0;
  bool has_reply = false;
  std::vector<unsigned char> reply;
};

enum Entry : int {
  E_HAS_PROPERTY,
  E_GET_SIZE,
  E_GET_DATA,
  E_SET_DATA,
  E_CREATE_IO_PROC,
  E_START,
  E_STOP,
  E_DESTROY_IO_PROC,
  E_ADD_LISTENER,
  E_REMOVE_LISTENER,
  E_STRING_GET,
  E_RELEASE,
  E_COUNT
};
extern const char* const ENTRY_NAMES[E_COUNT];

struct State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Device>> devices;
  std::uint32_t next_object = 2;
  std::uint32_t default_output = 0, default_input = 0;
  std::vector<Listener> listeners;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Forced> forced;  // (object, selector, scope)
  std::atomic<std::int32_t> forced_call[E_COUNT] = {};
  std::atomic<std::uint64_t> calls[E_COUNT] = {};
  std::atomic<std::uint64_t> live_strings{0};
  std::atomic<std::uint64_t> next_token{1};

  std::mutex note_mutex;
  std::condition_variable note_cv;
  std::deque<Note> notes;
  std::uint64_t notes_queued = 0, notes_delivered = 0;
  bool notifier_started = false;
  std::thread::id notifier_id;
  std::mutex dispatch_mutex;
};

// The one state of the library; never destroyed (IO and notifier threads may
// outlive static destruction).
State& state();

// Under state().mutex: the device with this id, or null.
std::shared_ptr<Device> find_device(std::uint32_t id);

// Queues a notification (takes note_mutex; callable under state().mutex).
void notify(std::uint32_t object, std::vector<qor_ca_address> addresses);
void notify_one(std::uint32_t object, std::uint32_t selector, std::uint32_t scope = SCOPE_GLOBAL,
                std::uint32_t element = 0);

// Whether the calling thread is an IO thread inside a cycle.
bool on_io_thread();

// IO-thread management, each under the device's io_mutex.
void start_io_thread(Device& d);
void stop_io_thread(Device& d);      // joins; the caller holds no state().mutex
void wait_out_cycle(Device& d);      // waits until the cycle in progress (if any) ends

}  // namespace qor_vhal
