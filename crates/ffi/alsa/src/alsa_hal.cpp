// The ALSA library's entry points, property table and notifications.

#include "alsa_state.hpp"

#include "qor_ffi/thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#define QA_EXPORT extern "C" __attribute__((visibility("default")))

namespace qor_alsa {

// Allocated on first use and never deleted, so the detached notifier thread can still use it while
// static objects are destroyed at process exit.
State& state() {
  static State* s = new State();
  return *s;
}

// Callers hold state().mutex during the search. The shared_ptr keeps the Device alive after the
// lock is dropped, even if it leaves the list meanwhile. An unknown id gives null.
std::shared_ptr<Device> find_device(std::uint32_t id) {
  for (auto& d : state().devices)
    if (d->id == id) return d;
  return nullptr;
}

namespace {

constexpr std::uint32_t kStringMagic = 0x71617374;  // "qast"
constexpr int kLookEveryMs = 1000;

// The heap object behind a string reference given to a caller. The magic is checked before the
// text is read or the object freed.
struct String {
  std::uint32_t magic = kStringMagic;
  std::string text;
};

// The caller owns the result and gives it back through CFRelease.
qor_ca_string make_string(const std::string& text) {
  return reinterpret_cast<qor_ca_string>(new String{kStringMagic, text});
}

// ---- notifier ---------------------------------------------------------------

bool matches(const qor_ca_address& want, const qor_ca_address& got) {
  // A wildcard on either side matches, so a notification sent with one reaches listeners for a
  // specific value, and the reverse. The global scope is not a wildcard here: it matches only
  // itself or a wildcard.
  bool sel = want.selector == got.selector || want.selector == kScopeWildcard ||
             got.selector == kScopeWildcard;
  bool scope = want.scope == got.scope || want.scope == kScopeWildcard || got.scope == kScopeWildcard;
  bool elem = want.element == got.element || want.element == kElementWildcard ||
              got.element == kElementWildcard;
  return sel && scope && elem;
}

// Under state().mutex: turns what the IO threads reported into notifications.
void collect_io_events() {
  for (auto& d : state().devices) {
    std::uint64_t u = d->events.underruns.load(std::memory_order_relaxed);
    // underruns_seen holds the count already announced, so each underrun is reported once however
    // rarely this runs.
    if (u > d->underruns_seen) {
      // One notification naming "over" once per underrun, in batches.
      std::uint64_t n = u - d->underruns_seen;
      d->underruns_seen = u;
      // The repeat count of the address carries the number of underruns: 150 new ones become three
      // notes of 64, 64 and 22 addresses, and a listener gets one call for each note.
      while (n > 0) {
        std::uint64_t k = std::min<std::uint64_t>(n, 64);
        notify(d->id, std::vector<qor_ca_address>(k, qor_ca_address{code("over"), kScopeGlobal, 0}));
        n -= k;
      }
    }
    bool gone = d->events.gone.load(std::memory_order_acquire);
    // Announced only when the flag goes from false to true. start_io clears events.gone, and
    // gone_seen then follows it down, which arms this for the next loss.
    if (gone && !d->gone_seen) {
      d->vanished.store(true);
      notify_one(d->id, code("livn"));
    }
    d->gone_seen = gone;
  }
}

// Holds dispatch_mutex for the whole delivery, which is what wait_out_dispatch waits on. The
// targets are copied under state().mutex and called after it is released, so a listener may itself
// call property functions that take that mutex.
void dispatch(const Note& note) {
  State& st = state();
  std::lock_guard dispatch(st.dispatch_mutex);
  std::vector<Listener> targets;
  {
    std::lock_guard lock(st.mutex);
    for (const Listener& l : st.listeners) {
      if (l.object != note.object) continue;
      for (const qor_ca_address& a : note.addresses)
        if (matches(l.address, a)) {
          // One match is enough: a listener is called once per note, with the note's full address
          // list, even when several addresses match.
          targets.push_back(l);
          break;
        }
    }
  }
  for (const Listener& l : targets)
    l.fn(note.object, std::uint32_t(note.addresses.size()), note.addresses.data(), l.client);
}

// Each turn waits for a wake or the timeout, gathers what the IO threads counted, looks for device
// changes when due, then drains the note queue. The timeout bounds how long an event waits if
// nobody writes to the eventfd.
void notifier_loop() {
  (void)qor_ffi::os::ensure_alt_signal_stack();
  State& st = state();
  std::uint64_t last_look = mono_ns();
  for (;;) {
    // If the eventfd could not be created the descriptor is negative; poll ignores it and simply
    // sleeps for the timeout, so notes still go out, only later.
    pollfd p{st.wake_fd.load(), POLLIN, 0};
    (void)::poll(&p, 1, kLookEveryMs);
    std::uint64_t v = 0;
    // Reading resets the eventfd's counter, so several wakes collapse into one. Nothing is lost by
    // that, because the queue below is drained until empty.
    if ((p.revents & POLLIN) != 0) (void)::read(p.fd, &v, sizeof v);
    {
      std::lock_guard lock(st.mutex);
      collect_io_events();
      std::uint64_t now = mono_ns();
      // The device list is looked at only while someone listens, and at most once per kLookEveryMs
      // however often the thread is woken: a wake 300 ms after the last look skips it, one after
      // 1000 ms does it.
      if (!st.listeners.empty() && now - last_look >= std::uint64_t(kLookEveryMs) * 1'000'000u) {
        last_look = now;
        if (refresh_devices()) notify_one(1, code("dev#"));
      }
    }
    // Notes are taken one at a time and note_mutex is released before delivery, so a listener can
    // cause new notes. Those join the end of the queue and are delivered in this same drain.
    for (;;) {
      Note note;
      {
        std::lock_guard lock(st.note_mutex);
        if (st.notes.empty()) break;
        note = std::move(st.notes.front());
        st.notes.pop_front();
      }
      dispatch(note);
    }
  }
}

// Under note_mutex.
void start_notifier() {
  State& st = state();
  // Called for each notification and each added listener; the flag, guarded by note_mutex, lets
  // only the first call create the thread.
  if (st.notifier_started) return;
  st.notifier_started = true;
  // Created before the thread, which polls it at once. Being non-blocking, it cannot stall whoever
  // writes to it in wake_notifier.
  st.wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread t(notifier_loop);
  // Read before detach(), after which t no longer knows the thread's id.
  st.notifier_id = t.get_id();
  t.detach();  // lives as long as the process
}

// Waits for a delivery in progress unless called from the notifier itself.
void wait_out_dispatch() {
  // A listener runs on the notifier thread with dispatch_mutex already held, so removing a
  // listener from inside a callback would deadlock if it locked the mutex again.
  if (std::this_thread::get_id() == state().notifier_id) return;
  std::lock_guard dispatch(state().dispatch_mutex);
}

}  // namespace

// Takes no lock and does not block: one write to a non-blocking eventfd, or nothing while there is
// no descriptor.
void wake_notifier(void*) noexcept {
  int fd = state().wake_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// May be called with state().mutex held, as collect_io_events does, but not with note_mutex held,
// which it takes itself. Delivery happens later on the notifier thread, in queue order.
void notify(std::uint32_t object, std::vector<qor_ca_address> addresses) {
  State& st = state();
  {
    std::lock_guard lock(st.note_mutex);
    start_notifier();
    st.notes.push_back({object, std::move(addresses)});
  }
  wake_notifier(nullptr);
}

void notify_one(std::uint32_t object, std::uint32_t selector, std::uint32_t scope) {
  notify(object, {qor_ca_address{selector, scope, 0}});
}

namespace {

// ---- properties -------------------------------------------------------------

struct Reply {
  std::vector<unsigned char> bytes;
  bool fixed = true;                  // a value of one size: shorter reads are refused
  // Points into the Device, so it is valid only while state().mutex is held. Since the reference
  // is made at copy time, asking for a property's existence or size allocates no string that
  // somebody would have to release.
  const std::string* text = nullptr;  // a string reference is made when copied
};

// Appends the raw bytes of v with no padding in between, so a reply made of several values must
// add any padding its layout needs.
template <class T>
void put(Reply& r, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t at = r.bytes.size();
  r.bytes.resize(at + sizeof v);
  std::memcpy(r.bytes.data() + at, &v, sizeof v);
}

// Reserves room for the reference, so a size query gives the right answer before any string
// exists.
void put_string(Reply& r, const std::string& s) {
  r.text = &s;
  r.bytes.assign(sizeof(qor_ca_string), 0);
}

// The device must have been probed first, since formats, channels and caps are read as they stand.
// A side with no usable SampleFormat is still described, from what its caps say about the format
// found.
qor_ca_stream_description stream_format(const Device& d, bool input) {
  const SampleFormat format = input ? d.in_format : d.format;
  qor_ca_stream_description f{};
  f.sample_rate = d.rate.load();
  f.format_id = code("lpcm");
  f.frames_per_packet = 1;
  f.channels_per_frame = input ? d.in_channels : d.channels;
  if (format != SampleFormat::None) {
    // The IO procs see float; the conversion from and to the device's
    // format is ours.
    f.format_flags = 1u /* float */ | 8u /* packed */;
    f.bits_per_channel = 32;
  } else {
    const Caps& c = input ? d.in_caps : d.caps;
    if (!c.other_linear) f.format_id = code("ncod");  // a non-linear code (mu-law, ...)
    f.format_flags = (c.other_float ? 1u : 4u /* signed integer */) | 8u |
                     (c.other_big_endian ? 2u : 0u);
    f.bits_per_channel = c.other_bits;
  }
  // Bits are rounded up to whole bytes per sample: 2 channels of 24 bits give 2 * 3 = 6 bytes per
  // frame, 2 channels of float give 8. With one frame per packet the packet has the same size.
  f.bytes_per_frame = f.channels_per_frame * ((f.bits_per_channel + 7) / 8);
  f.bytes_per_packet = f.bytes_per_frame;
  return f;
}

std::int32_t system_reply(const qor_ca_address& a, Reply& r) {
  State& st = state();
  switch (a.selector) {
    case code("dev#"):
      r.fixed = false;
      // The list is brought up to date by the read itself; if that changed it, listeners are told
      // as well. Devices that are not alive are left out of the answer.
      if (refresh_devices()) notify_one(1, code("dev#"));
      for (auto& d : st.devices)
        if (d->alive()) put(r, d->id);
      return 0;
    case code("dOut"): put(r, st.default_output); return 0;
    case code("dIn "): put(r, st.default_input); return 0;
    default: return kErrUnknownProperty;
  }
}

bool has_scope(const Device& d, std::uint32_t scope) {
  return (scope == kScopeOutput && d.plays) || (scope == kScopeInput && d.captures);
}

// Works in two stages: the first switch answers what is known without opening the PCM, so a device
// that cannot be probed still has a name and an id. Everything after it returns the probe's status
// on failure.
std::int32_t device_reply(Device& d, const qor_ca_address& a, Reply& r) {
  // What needs the PCM's parameters answers the probe's failure.
  auto probed = [&]() -> std::int32_t {
    ensure_probed(d);
    return d.probe_status;
  };
  switch (a.selector) {
    case code("tran"): put(r, d.transport_type); return 0;
    case code("lnam"): put_string(r, d.name); return 0;
    case code("uid "): put_string(r, d.pcm); return 0;
    case code("livn"): put(r, std::uint32_t(d.alive() ? 1 : 0)); return 0;
    case code("gone"): {
      // The probe matters here only for busy_elsewhere, so it is skipped while our own IO runs.
      // Its status is ignored because the question has an answer even when the device cannot be
      // opened.
      if (d.started_count.load() == 0) (void)probed();
      bool running = d.started_count.load() > 0 || d.busy_elsewhere;
      put(r, std::uint32_t(running ? 1 : 0));
      return 0;
    }
    case code("oink"): put(r, std::int32_t(-1)); return 0;
    case code("over"): put(r, std::uint32_t(0)); return 0;
    case code("saft"): put(r, std::uint32_t(0)); return 0;
    default: break;
  }
  if (std::int32_t st = probed(); st != 0) return st;
  switch (a.selector) {
    case code("nsrt"): put(r, d.rate.load()); return 0;
    case code("nsr#"):
      r.fixed = false;
      for (auto [lo, hi] : rate_ranges(d.caps)) {
        put(r, lo);
        put(r, hi);
      }
      return 0;
    case code("fsiz"): put(r, d.period.load()); return 0;
    case code("ltnc"): {
      // Input is handed over as soon as a period of it is there.
      if (a.scope == kScopeInput) {
        put(r, std::uint32_t(0));
        return 0;
      }
      // Frames queued ahead of the period just written.
      FrameCount p = d.period.load();
      FrameCount open = d.buffer_io.load();
      // Uses the real buffer while IO is open and the nominal one otherwise. An open buffer of
      // 1024 with a period of 256 answers 768; the comparison below keeps the unsigned subtraction
      // from wrapping.
      FrameCount buffer = open != 0 ? open : p * kPeriods;
      put(r, std::uint32_t(buffer > p ? buffer - p : 0));
      return 0;
    }
    case code("stm#"): {
      r.fixed = false;
      // Global and wildcard scopes list both streams of a duplex device, the output first.
      if ((a.scope == kScopeOutput || a.scope == kScopeGlobal || a.scope == kScopeWildcard) && d.plays)
        put(r, d.output_stream);
      if ((a.scope == kScopeInput || a.scope == kScopeGlobal || a.scope == kScopeWildcard) && d.captures)
        put(r, d.input_stream);
      return 0;
    }
    case code("slay"): {
      if (a.scope != kScopeOutput && a.scope != kScopeInput) return kErrUnknownProperty;
      const bool input = a.scope == kScopeInput;
      bool one = has_scope(d, a.scope);
      // The input side has its own probe status: a duplex device can fail for capture while its
      // playback properties still answer.
      if (one && input && d.in_probe_status != 0) return d.in_probe_status;
      r.fixed = false;
      put(r, std::uint32_t(one ? 1 : 0));
      // Fills the gap after the 4-byte count so that the buffer entry starts at offset 8. A scope
      // the device lacks answers only these 8 bytes, with a count of 0.
      put(r, std::uint32_t(0));
      ChannelCount ch = input ? d.in_channels : d.channels;
      // The size is in bytes for one period of float samples: 2 channels at a period of 512 give 2
      // * 512 * 4 = 4096.
      if (one) put(r, qor_ca_buffer{ch, ch * d.period.load() * 4, nullptr});
      return 0;
    }
    case code("lchn"): {
      // Bound by reference because put_string keeps the string's address; a copy would be gone
      // when this returns. Elements count from 1, so element 2 reads names[1] and element 0 is
      // refused.
      const auto& names = a.scope == kScopeInput ? d.in_channel_names : d.channel_names;
      if (!has_scope(d, a.scope) || a.element == 0 || a.element > names.size() ||
          names[a.element - 1].empty())
        return kErrUnknownProperty;
      put_string(r, names[a.element - 1]);
      return 0;
    }
    default: return kErrUnknownProperty;
  }
}

// A stream's device, or null.
std::shared_ptr<Device> device_of_stream(std::uint32_t id, std::uint32_t* scope) {
  for (auto& d : state().devices) {
    if (d->plays && d->output_stream == id) {
      *scope = kScopeOutput;
      return d;
    }
    if (d->captures && d->input_stream == id) {
      *scope = kScopeInput;
      return d;
    }
  }
  return nullptr;
}

std::int32_t stream_reply(Device& d, std::uint32_t scope, const qor_ca_address& a, Reply& r) {
  ensure_probed(d);
  if (d.probe_status != 0) return d.probe_status;
  const bool input = scope == kScopeInput;
  if (input && d.in_probe_status != 0) return d.in_probe_status;
  switch (a.selector) {
    case code("sfmt"): put(r, stream_format(d, input)); return 0;
    case code("ltnc"): put(r, std::uint32_t(0)); return 0;
    default: return kErrUnknownProperty;
  }
}

// Under state().mutex.
std::int32_t reply_of(std::uint32_t object, const qor_ca_address& a, Reply& r) {
  // Enumeration comes first so that ids can be resolved. An id that is neither the system object,
  // a device nor a stream gives kErrBadObject, which callers can tell from an unknown property on
  // a real object.
  ensure_enumerated();
  if (object == 1) return system_reply(a, r);
  if (auto d = find_device(object)) return device_reply(*d, a, r);
  std::uint32_t scope = 0;
  if (auto d = device_of_stream(object, &scope)) return stream_reply(*d, scope, a, r);
  return kErrBadObject;
}

bool object_exists(std::uint32_t object) {
  std::uint32_t scope = 0;
  return object == 1 || find_device(object) != nullptr || device_of_stream(object, &scope) != nullptr;
}

// Returns with the mutex released, so the caller can take io_mutex next in the required order. The
// device may vanish in between, which is why callers that need it alive check again.
std::shared_ptr<Device> locked_find(std::uint32_t id) {
  std::lock_guard lock(state().mutex);
  ensure_enumerated();
  return find_device(id);
}

ProcSlot* find_slot(Device& d, qor_ca_io_proc_id id) {
  auto token = reinterpret_cast<std::uintptr_t>(id);
  // Token 0 marks a free slot, so a null id must not be allowed to match one. Tokens come from a
  // counter, so the id of a destroyed proc does not match a slot that was reused.
  if (token == 0) return nullptr;
  for (ProcSlot& s : d.slots)
    if (s.token == token) return &s;
  return nullptr;
}

std::int32_t restart_io(Device& d);

// Under io_mutex: stops one proc; once this returns it is not called again.
// Answers whether the device stopped running.
bool stop_slot(Device& d, ProcSlot& s) {
  if (!s.started.load()) return false;
  if (d.started_count.load() == 1) {
    // The last proc: the IO thread ends first, so that it never plays a
    // period of silence after the proc's last one.
    stop_io(d);
    s.started.store(false, std::memory_order_seq_cst);
    d.started_count.store(0);
    return true;
  }
  // The flag is cleared before the wait: a cycle already under way may still call the proc, and
  // waiting it out is what makes the promise that it is not called again hold.
  s.started.store(false, std::memory_order_seq_cst);
  d.started_count.fetch_sub(1);
  wait_out_cycle(d.events);
  // The procs left may need fewer sides (the microphone closes with the last
  // proc that used it).
  bool out = false, in = false;
  // For example, when a recording proc stops beside a playing one, in becomes false while d.io_in
  // is still true, and the restart reopens playback alone.
  io_needs(d, &out, &in);
  if (out != d.io_out || in != d.io_in) (void)restart_io(d);  // a failure announces itself
  return false;
}

// Under io_mutex: reopens a running device's PCMs (new nominal values, or
// other sides needed). When that fails the device can no longer run as
// asked: its procs stop.
std::int32_t restart_io(Device& d) {
  stop_io(d);
  std::int32_t st = start_io(d);
  if (st != 0) {
    for (ProcSlot& s : d.slots) s.started.store(false);
    d.started_count.store(0);
    notify_one(d.id, code("gone"));
  }
  return st;
}

std::int32_t reopen_if_running(Device& d) {
  // An idle device needs nothing, because start_io reads the stored rate and period when it next
  // runs.
  if (d.started_count.load() == 0) return 0;
  return restart_io(d);
}

// Under io_mutex: a proc's stream usage ('suse'): which of the device's
// sides it uses; a running device opens or closes a side as its procs need.
std::int32_t set_usage(Device& d, std::uint32_t scope, std::uint32_t size, const void* data) {
  {
    // Held only for these checks; io_needs and start_io below lock state().mutex themselves.
    std::lock_guard lock(state().mutex);
    if (!d.alive()) return kErrBadDevice;
    if ((scope != kScopeInput && scope != kScopeOutput) || !has_scope(d, scope))
      return kErrUnknownProperty;
  }
  constexpr std::uint32_t kHead = offsetof(qor_ca_stream_usage, on);
  // The size is checked in two steps, so neither copy reads past the caller's data: first the
  // fixed head plus one flag, then the count, which must be 1 as each side has one stream.
  if (size < kHead + 4) return kErrBadSize;
  qor_ca_stream_usage head{};
  std::memcpy(&head, data, kHead);
  if (head.count != 1 || size < kHead + 4 * head.count) return kErrBadSize;
  std::uint32_t on = 0;
  std::memcpy(&on, static_cast<const unsigned char*>(data) + kHead, 4);
  ProcSlot* s = find_slot(d, head.proc);
  if (s == nullptr) return kErrIllegal;
  (scope == kScopeInput ? s->input : s->output).store(on != 0);
  // For a stopped proc storing the flag is enough; AudioDeviceStart works out the needed sides
  // later.
  if (!s->started.load()) return 0;
  bool out = false, in = false;
  io_needs(d, &out, &in);
  return out != d.io_out || in != d.io_in ? restart_io(d) : 0;
}

}  // namespace
}  // namespace qor_alsa

using namespace qor_alsa;

// ---- entry points -----------------------------------------------------------

QA_EXPORT qor_ca_bool AudioObjectHasProperty(qor_ca_object object, const qor_ca_address* a) {
  // Builds the whole reply and drops it, so a property that needs the probe counts as absent when
  // the probe fails.
  if (a == nullptr) return 0;
  std::lock_guard lock(state().mutex);
  Reply r;
  return reply_of(object, *a, r) == 0 ? 1 : 0;
}

QA_EXPORT qor_ca_status AudioObjectGetPropertyDataSize(qor_ca_object object, const qor_ca_address* a,
                                                      uint32_t, const void*, uint32_t* out_size) {
  if (a == nullptr || out_size == nullptr) return kErrParam;
  std::lock_guard lock(state().mutex);
  Reply r;
  if (auto st = reply_of(object, *a, r); st != 0) return st;
  *out_size = std::uint32_t(r.bytes.size());
  return 0;
}

QA_EXPORT qor_ca_status AudioObjectGetPropertyData(qor_ca_object object, const qor_ca_address* a,
                                                  uint32_t, const void*, uint32_t* io_size,
                                                  void* out) {
  if (a == nullptr || io_size == nullptr || (out == nullptr && *io_size > 0)) return kErrParam;
  std::lock_guard lock(state().mutex);
  Reply r;
  if (auto st = reply_of(object, *a, r); st != 0) return st;
  // A fixed value is refused when it does not fit, while a list is cut: a 12-byte list read into 8
  // bytes copies 8 and sets the size to 8.
  if (r.fixed && *io_size < r.bytes.size()) return kErrBadSize;
  // Done after the size check, so a refused read creates no reference. The caller owns the one
  // copied out.
  if (r.text != nullptr) {
    qor_ca_string s = make_string(*r.text);
    std::memcpy(r.bytes.data(), &s, sizeof s);
  }
  std::uint32_t n = std::min<std::uint32_t>(*io_size, std::uint32_t(r.bytes.size()));
  if (n > 0) std::memcpy(out, r.bytes.data(), n);
  *io_size = n;
  return 0;
}

QA_EXPORT qor_ca_status AudioObjectSetPropertyData(qor_ca_object object, const qor_ca_address* a,
                                                  uint32_t, const void*, uint32_t size,
                                                  const void* data) {
  if (a == nullptr || data == nullptr) return kErrParam;
  // Another thread may hold io_mutex while it joins the IO thread, so an IO proc waiting for that
  // mutex would deadlock.
  if (on_io_thread()) return kErrIllegal;
  if (object == 1) {
    std::lock_guard lock(state().mutex);
    ensure_enumerated();
    // ALSA's default device is the configuration's, never ours to change.
    return a->selector == code("dOut") || a->selector == code("dIn ") ? kErrIllegal
                                                                       : kErrUnknownProperty;
  }
  auto d = locked_find(object);
  if (d == nullptr) {
    std::lock_guard lock(state().mutex);
    return object_exists(object) ? kErrUnknownProperty : kErrBadObject;
  }
  std::lock_guard io(d->io_mutex);
  if (a->selector == code("suse")) return set_usage(*d, a->scope, size, data);
  bool changed = false;
  {
    std::lock_guard lock(state().mutex);
    if (!d->alive()) return kErrBadDevice;
    switch (a->selector) {
      case code("nsrt"): {
        if (size != 8) return kErrBadSize;
        double rate = 0;
        std::memcpy(&rate, data, 8);
        ensure_probed(*d);
        if (d->probe_status != 0) return d->probe_status;
        if (!accepts_rate(d->caps, rate)) return kErrUnsupported;
        // exchange returns the previous value, so setting the rate already in use neither notifies
        // nor interrupts running IO.
        changed = d->rate.exchange(rate) != rate;
        if (changed) notify_one(d->id, code("nsrt"));
        break;
      }
      case code("fsiz"): {
        if (size != 4) return kErrBadSize;
        FrameCount frames = 0;
        std::memcpy(&frames, data, 4);
        ensure_probed(*d);
        if (d->probe_status != 0) return d->probe_status;
        if (!accepts_period(d->caps, frames)) return kErrIllegal;
        changed = d->period.exchange(frames) != frames;
        if (changed) notify_one(d->id, code("fsiz"));
        break;
      }
      default: {
        Reply r;
        // Reading the property tells the two errors apart: one that answers exists but cannot be
        // set, one that does not is unknown.
        return device_reply(*d, *a, r) == 0 ? kErrIllegal : kErrUnknownProperty;
      }
    }
  }
  // Runs after state().mutex is released, because the restart takes it again, but still under
  // io_mutex.
  return changed ? reopen_if_running(*d) : 0;
}

QA_EXPORT qor_ca_status AudioDeviceCreateIOProcID(qor_ca_object device, qor_ca_io_proc fn,
                                                 void* client, qor_ca_io_proc_id* out_id) {
  if (on_io_thread()) return kErrIllegal;
  if (fn == nullptr || out_id == nullptr) return kErrParam;
  auto d = locked_find(device);
  if (d == nullptr) return kErrBadDevice;
  bool plays = false;
  {
    std::lock_guard lock(state().mutex);
    plays = d->plays;
  }
  std::lock_guard io(d->io_mutex);
  for (ProcSlot& s : d->slots) {
    // A slot is free when its token is 0; when none is free the call ends in kErrIllegal below.
    if (s.token != 0) continue;
    s.token = state().next_token.fetch_add(1);
    // A proc uses the output where there is one, the input only when it asks
    // for it (or the device only captures).
    s.output.store(plays);
    s.input.store(!plays);
    s.fn.store(fn, std::memory_order_release);
    s.client.store(client, std::memory_order_release);
    *out_id = reinterpret_cast<qor_ca_io_proc_id>(std::uintptr_t(s.token));
    return 0;
  }
  return kErrIllegal;
}

QA_EXPORT qor_ca_status AudioDeviceStart(qor_ca_object device, qor_ca_io_proc_id id) {
  if (on_io_thread()) return kErrIllegal;
  auto d = locked_find(device);
  if (d == nullptr) return kErrBadDevice;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return kErrIllegal;
  {
    std::lock_guard lock(state().mutex);
    if (!d->alive()) return kErrBadDevice;
  }
  // Starting a started proc changes nothing, so started_count counts each proc once.
  if (s->started.load()) return 0;
  // No IO thread yet, or the one a device that went and came back left
  // behind has ended: a new one starts.
  bool first = d->started_count.load() == 0 || !d->io_running.load(std::memory_order_acquire);
  // Started before the IO thread exists, so that its first cycle includes it.
  d->started_count.fetch_add(1);
  s->started.store(true, std::memory_order_seq_cst);
  if (first) {
    // Joins the ended thread and frees its loop and ports before start_io builds new ones.
    if (d->loop) stop_io(*d);
    if (std::int32_t st = start_io(*d); st != 0) {
      s->started.store(false);
      d->started_count.fetch_sub(1);
      return st;
    }
    notify_one(d->id, code("gone"));
    return 0;
  }
  // A proc that needs a side the running IO has not opened (the input of a
  // duplex device): the IO opens it now.
  bool out = false, in = false;
  io_needs(*d, &out, &in);
  // The running IO already has the sides needed, so the proc joins without an interruption for the
  // others.
  if (out == d->io_out && in == d->io_in) return 0;
  stop_io(*d);
  // On failure this proc is withdrawn first, so the second start_io computes the sides from the
  // remaining procs and reopens what they had. If that fails too, all of them stop.
  if (std::int32_t st = start_io(*d); st != 0) {
    s->started.store(false);
    d->started_count.fetch_sub(1);
    // The others go on as they were.
    if (start_io(*d) != 0) {
      for (ProcSlot& o : d->slots) o.started.store(false);
      d->started_count.store(0);
      notify_one(d->id, code("gone"));
    }
    return st;
  }
  return 0;
}

QA_EXPORT qor_ca_status AudioDeviceStop(qor_ca_object device, qor_ca_io_proc_id id) {
  if (on_io_thread()) return kErrIllegal;
  auto d = locked_find(device);
  if (d == nullptr) return kErrBadDevice;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return kErrIllegal;
  if (stop_slot(*d, *s)) notify_one(d->id, code("gone"));
  return 0;
}

QA_EXPORT qor_ca_status AudioDeviceDestroyIOProcID(qor_ca_object device, qor_ca_io_proc_id id) {
  if (on_io_thread()) return kErrIllegal;
  auto d = locked_find(device);
  if (d == nullptr) return kErrBadDevice;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return kErrIllegal;
  // The proc is stopped before its function is cleared, so no cycle is still using it. The token
  // is reset last, which frees the slot.
  if (stop_slot(*d, *s)) notify_one(d->id, code("gone"));
  s->fn.store(nullptr);
  s->client.store(nullptr);
  s->token = 0;
  return 0;
}

QA_EXPORT qor_ca_status AudioObjectAddPropertyListener(qor_ca_object object, const qor_ca_address* a,
                                                      qor_ca_listener_proc fn, void* client) {
  if (a == nullptr || fn == nullptr) return kErrParam;
  {
    std::lock_guard lock(state().mutex);
    ensure_enumerated();
    if (!object_exists(object)) return kErrBadObject;
    // Duplicates are kept: the same listener added twice is called twice per note and needs two
    // removals.
    state().listeners.push_back({object, *a, fn, client});
  }
  // Needed even with no note queued, since the notifier's loop is what looks for device changes on
  // behalf of listeners.
  std::lock_guard lock(state().note_mutex);
  start_notifier();
  return 0;
}

QA_EXPORT qor_ca_status AudioObjectRemovePropertyListener(qor_ca_object object,
                                                         const qor_ca_address* a,
                                                         qor_ca_listener_proc fn, void* client) {
  if (a == nullptr || fn == nullptr) return kErrParam;
  {
    std::lock_guard lock(state().mutex);
    auto& ls = state().listeners;
    auto it = std::find_if(ls.begin(), ls.end(), [&](const Listener& l) {
      return l.object == object && l.address.selector == a->selector &&
             l.address.scope == a->scope && l.address.element == a->element && l.fn == fn &&
             l.client == client;
    });
    if (it == ls.end()) return object_exists(object) ? kErrIllegal : kErrBadObject;
    ls.erase(it);
  }
  // Waits with state().mutex released, because a delivery takes that mutex while holding
  // dispatch_mutex. Afterwards the caller may free client, except when called from the notifier
  // thread, where no wait takes place.
  wait_out_dispatch();
  return 0;
}

QA_EXPORT qor_ca_bool CFStringGetCString(qor_ca_string ref, char* buffer, long size,  // NOLINT(readability-identifier-naming): the ABI's name
                                         uint32_t encoding) {
  const auto* s = reinterpret_cast<const String*>(ref);
  if (s == nullptr || s->magic != kStringMagic || buffer == nullptr) return 0;
  if (encoding != QOR_CA_ENCODING_UTF8) return 0;
  // The terminator needs room too: a text of 4 bytes requires a size of 5. On failure the buffer
  // is left untouched.
  if (size < 0 || s->text.size() + 1 > std::size_t(size)) return 0;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return 1;
}

QA_EXPORT void CFRelease(qor_ca_ref ref) {  // NOLINT(readability-identifier-naming): the ABI's name
  const auto* s = static_cast<const String*>(ref);
  if (s == nullptr || s->magic != kStringMagic) return;
  const_cast<String*>(s)->magic = 0;
  delete s;
}

QA_EXPORT int qor_alsa_hal_inject_write_error(uint32_t device, int error) {
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  // The next write takes this value out, leaving 0, and returns it in place of writing, so one
  // call causes one failure. Setting 0 injects nothing.
  d->inject_error.store(error);
  return 0;
}

QA_EXPORT int qor_alsa_hal_inject_read_error(uint32_t device, int error) {
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  d->inject_read_error.store(error);
  return 0;
}

QA_EXPORT int qor_alsa_hal_force_format(uint32_t device, const char* name) {
  auto d = locked_find(device);
  if (d == nullptr || name == nullptr) return -1;
  SampleFormat want = SampleFormat::None;
  for (SampleFormat f : kFormatPreference)
    if (format_name(f) == name) want = f;
  if (want == SampleFormat::None) return -1;
  std::lock_guard io(d->io_mutex);
  // Only an idle device can change format, because a running loop and its PCM were set up with the
  // old one.
  if (d->started_count.load() != 0) return -1;
  std::lock_guard lock(state().mutex);
  d->forced_format = want;
  d->probed = false;
  ensure_probed(*d);
  // Each side the device has must have ended up with the wanted format; a side it lacks does not
  // count.
  bool taken = (!d->plays || d->format == want) && (!d->captures || d->in_format == want);
  return taken && d->probe_status == 0 ? 0 : -1;
}

// The exports must keep the types the binding looks them up as.
static_assert(std::is_same_v<decltype(&AudioObjectHasProperty), qor_ca_AudioObjectHasProperty>);
static_assert(std::is_same_v<decltype(&AudioObjectGetPropertyDataSize),
                             qor_ca_AudioObjectGetPropertyDataSize>);
static_assert(std::is_same_v<decltype(&AudioObjectGetPropertyData), qor_ca_AudioObjectGetPropertyData>);
static_assert(std::is_same_v<decltype(&AudioObjectSetPropertyData), qor_ca_AudioObjectSetPropertyData>);
static_assert(std::is_same_v<decltype(&AudioDeviceCreateIOProcID), qor_ca_AudioDeviceCreateIOProcID>);
static_assert(std::is_same_v<decltype(&AudioDeviceStart), qor_ca_AudioDeviceStart>);
static_assert(std::is_same_v<decltype(&AudioDeviceStop), qor_ca_AudioDeviceStop>);
static_assert(std::is_same_v<decltype(&AudioDeviceDestroyIOProcID), qor_ca_AudioDeviceDestroyIOProcID>);
static_assert(std::is_same_v<decltype(&AudioObjectAddPropertyListener),
                             qor_ca_AudioObjectAddPropertyListener>);
static_assert(std::is_same_v<decltype(&AudioObjectRemovePropertyListener),
                             qor_ca_AudioObjectRemovePropertyListener>);
static_assert(std::is_same_v<decltype(&CFStringGetCString), qor_ca_CFStringGetCString>);
static_assert(std::is_same_v<decltype(&CFRelease), qor_ca_CFRelease>);
