// The virtual HAL: the exported entry points, the property table and the
// control functions tests script devices with.

#include "qor_ffi/stream_defaults.hpp"
#include "qor_ffi/thread.hpp"
#include "vhal_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

// Gives a function an unmangled name and default visibility, so that it can be looked up by name
// in the loaded library.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qor_vhal {

// Indexed by Entry, like the calls and forced_call arrays of State, so the order must follow that
// enum. A name out of place would make qor_vhal_calls and qor_vhal_force_call_status act on
// another entry point.
const char* const ENTRY_NAMES[E_COUNT] = {
    "AudioObjectHasProperty",     "AudioObjectGetPropertyDataSize", "AudioObjectGetPropertyData",
    "AudioObjectSetPropertyData", "AudioDeviceCreateIOProcID",      "AudioDeviceStart",
    "AudioDeviceStop",            "AudioDeviceDestroyIOProcID",     "AudioObjectAddPropertyListener",
    "AudioObjectRemovePropertyListener", "CFStringGetCString",      "CFRelease"};

// Allocated once and not freed: the detached notifier thread goes on using it while the process
// exits, when a static object would already be destroyed.
State& state() {
  static State* s = new State();
  return *s;
}

// Walks the device list, so the caller must hold state().mutex; locked_find takes it itself. The
// shared_ptr keeps the device valid after the lock is released, even if it is removed meanwhile.
std::shared_ptr<Device> find_device(std::uint32_t id) {
  for (auto& d : state().devices)
    if (d->id == id) return d;
  return nullptr;
}

namespace {

constexpr std::uint32_t STRING_MAGIC = 0x71737472;  // "qstr"

// What a string reference points to. CFStringGetCString and CFRelease check the magic word before
// they use the text.
struct String {
  std::uint32_t magic = STRING_MAGIC;
  std::string text;
};

// The reference belongs to the caller, who gives it back with CFRelease. live_strings goes up here
// and down there, so a test can spot a string that was not released.
qor_ca_string make_string(const std::string& text) {
  auto* s = new String{STRING_MAGIC, text};
  state().live_strings.fetch_add(1);
  return reinterpret_cast<qor_ca_string>(s);
}

// Counts the call and answers a forced status, if any.
std::int32_t enter(Entry e) {
  // Counted before the forced status is looked at, so a call that is made to fail still shows in
  // qor_vhal_calls.
  state().calls[e].fetch_add(1, std::memory_order_relaxed);
  return state().forced_call[e].load(std::memory_order_relaxed);
}

// ---- notifier ---------------------------------------------------------------

bool matches(const qor_ca_address& want, const qor_ca_address& got) {
  // A field matches when both sides are equal or either holds the wildcard. A listener for "nsrt"
  // in scope '****' thus hears a global "nsrt" note.
  bool sel = want.selector == got.selector || want.selector == SCOPE_WILDCARD ||
             got.selector == SCOPE_WILDCARD;
  bool scope = want.scope == got.scope || want.scope == SCOPE_WILDCARD || got.scope == SCOPE_WILDCARD;
  bool elem = want.element == got.element || want.element == ELEMENT_WILDCARD ||
              got.element == ELEMENT_WILDCARD;
  return sel && scope && elem;
}

// Body of the notification thread: takes one note, picks the registrations that match it, calls
// them, then counts the note as delivered. A single thread and a queue emptied from the front keep
// notes in the order they were queued. The loop has no exit.
void notifier_loop() {
  // Listeners run here: a stack overflow in one still reaches the crash
  // log's handler of the process that loaded this library.
  (void)qor_ffi::os::ensure_alt_signal_stack();
  State& st = state();
  for (;;) {
    Note note;
    {
      // Held only while a note is taken out, so more notes can be queued while listeners run, also
      // by a listener.
      std::unique_lock lock(st.note_mutex);
      st.note_cv.wait(lock, [&] { return !st.notes.empty(); });
      note = std::move(st.notes.front());
      st.notes.pop_front();
    }
    {
      // Held from the choice of targets until the last one has returned. wait_out_dispatch takes
      // the same mutex, which is how removing a listener waits for a call in progress.
      std::lock_guard dispatch(st.dispatch_mutex);
      // The matching listeners are copied and state().mutex is released before they are called, so
      // a listener may read properties or add and remove listeners without deadlock and without
      // disturbing this loop.
      std::vector<Listener> targets;
      {
        std::lock_guard lock(st.mutex);
        for (const Listener& l : st.listeners) {
          if (l.object != note.object) continue;
          for (const qor_ca_address& a : note.addresses)
            if (matches(l.address, a)) {
              // A registration is called once per note even if several addresses match, and it
              // receives the full address list.
              targets.push_back(l);
              break;
            }
        }
      }
      for (const Listener& l : targets)
        l.fn(note.object, std::uint32_t(note.addresses.size()), note.addresses.data(), l.client);
    }
    {
      std::lock_guard lock(st.note_mutex);
      // Raised after the listeners have returned; raising it when the note was taken would let
      // qor_vhal_sync return too early.
      ++st.notes_delivered;
    }
    // This loop and qor_vhal_sync wait on the same condition variable, so waking a single thread
    // could pick one whose condition still fails.
    st.note_cv.notify_all();
  }
}

// Waits for a delivery in progress unless called from the notifier itself.
void wait_out_dispatch() {
  // On the notifier thread, notifier_loop further up the stack already holds the mutex, and
  // locking it again would deadlock.
  if (std::this_thread::get_id() == state().notifier_id) return;
  // Must run without state().mutex: the notifier asks for that one while holding dispatch_mutex,
  // so the opposite order could deadlock.
  std::lock_guard dispatch(state().dispatch_mutex);
}

}  // namespace

// Queues the note and returns without waiting for delivery. Callers may hold state().mutex or a
// device's io_mutex, because no other lock is taken while note_mutex is held.
void notify(std::uint32_t object, std::vector<qor_ca_address> addresses) {
  State& st = state();
  {
    std::lock_guard lock(st.note_mutex);
    // The thread starts with the first note. Since note_mutex is held here, the new thread cannot
    // take a note, and so cannot run a listener, before notifier_id is set.
    if (!st.notifier_started) {
      st.notifier_started = true;
      std::thread t(notifier_loop);
      st.notifier_id = t.get_id();
      t.detach();  // lives as long as the process
    }
    st.notes.push_back({object, std::move(addresses)});
    ++st.notes_queued;
  }
  st.note_cv.notify_all();
}

void notify_one(std::uint32_t object, std::uint32_t selector, std::uint32_t scope,
                std::uint32_t element) {
  notify(object, {qor_ca_address{selector, scope, element}});
}

namespace {

// ---- properties -------------------------------------------------------------

struct Reply {
  std::vector<unsigned char> bytes;
  bool fixed = true;           // a value of one size: shorter reads are refused
  // Points at a string inside the device, so it is valid only under state().mutex. Size queries
  // ignore it and therefore create no String that would need releasing.
  const std::string* text = nullptr;  // a string reference is made when copied
};

// Appends the raw bytes of one value, so repeated calls build an array: three 4-byte ids give a
// reply of 12 bytes.
template <class T>
void put(Reply& r, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t at = r.bytes.size();
  r.bytes.resize(at + sizeof v);
  std::memcpy(r.bytes.data() + at, &v, sizeof v);
}

// Reserves room for a reference, filled with zeros that AudioObjectGetPropertyData overwrites with
// the real one.
void put_string(Reply& r, const std::string& s) {
  r.text = &s;
  r.bytes.assign(sizeof(qor_ca_string), 0);
}

// Null for any scope but output and input. The callers differ in what they make of that: "stm#"
// lists both scopes, "slay" and "lchn" refuse.
const std::vector<Stream>* streams_of(const Device& d, std::uint32_t scope) {
  if (scope == SCOPE_OUTPUT) return &d.outputs;
  if (scope == SCOPE_INPUT) return &d.inputs;
  return nullptr;
}

// A stream and its device, or nulls.
std::pair<Device*, const Stream*> find_stream(std::uint32_t id) {
  // The result points into the device list, so use it only while state().mutex is held.
  for (auto& d : state().devices) {
    for (const Stream& s : d->outputs)
      if (s.id == id) return {d.get(), &s};
    for (const Stream& s : d->inputs)
      if (s.id == id) return {d.get(), &s};
  }
  return {nullptr, nullptr};
}

// Answers for object 1. Scope and element are not looked at.
std::int32_t system_reply(const qor_ca_address& a, Reply& r) {
  State& st = state();
  switch (a.selector) {
    case code("dev#"):
      // A list may be read in part, and with no devices it is a valid reply of 0 bytes.
      r.fixed = false;
      for (auto& d : st.devices) put(r, d->id);
      return 0;
    case code("dOut"): put(r, st.default_output); return 0;
    case code("dIn "): put(r, st.default_input); return 0;
    default: return ERR_UNKNOWN_PROPERTY;
  }
}

// Only "ssrc", "stm#", "slay" and "lchn" look at the scope; the other selectors answer the same in
// any scope.
std::int32_t device_reply(Device& d, const qor_ca_address& a, Reply& r) {
  switch (a.selector) {
    case code("tran"): put(r, d.transport_type); return 0;
    case code("lnam"): put_string(r, d.name); return 0;
    case code("uid "): put_string(r, d.uid); return 0;
    case code("nsrt"): put(r, d.rate.load()); return 0;
    case code("nsr#"):
      r.fixed = false;
      // Each range is two doubles, 16 bytes, so the two ranges of the default config make 32
      // bytes.
      for (auto [lo, hi] : d.rate_ranges) {
        put(r, lo);
        put(r, hi);
      }
      return 0;
    case code("fsiz"): put(r, d.buffer_frames.load()); return 0;
    case code("ltnc"): put(r, d.latency); return 0;
    case code("saft"): put(r, d.safety_offset); return 0;
    case code("oink"): put(r, d.hog_owner); return 0;
    case code("livn"): put(r, std::uint32_t(d.alive.load() ? 1 : 0)); return 0;
    case code("gone"):
      // Combines the scripted flag with this library's own started procs; either one is enough for
      // 1.
      put(r, std::uint32_t(d.running_elsewhere || d.started_count.load() > 0 ? 1 : 0));
      return 0;
    case code("over"): put(r, std::uint32_t(0)); return 0;
    case code("ssrc"):
      if (a.scope != SCOPE_OUTPUT || !d.has_data_source) return ERR_UNKNOWN_PROPERTY;
      put(r, d.data_source);
      return 0;
    case code("stm#"): {
      r.fixed = false;
      const auto* one = streams_of(d, a.scope);
      if (one == nullptr) {
        for (const Stream& s : d.outputs) put(r, s.id);
        for (const Stream& s : d.inputs) put(r, s.id);
      } else {
        for (const Stream& s : *one) put(r, s.id);
      }
      return 0;
    }
    case code("slay"): {
      const auto* streams = streams_of(d, a.scope);
      if (streams == nullptr) return ERR_UNKNOWN_PROPERTY;
      r.fixed = false;
      // The stream count, then four bytes of filler so that the entries, which contain a pointer,
      // start at offset 8. One stereo stream at 512 frames gives an entry of 2 channels and 2 ×
      // 512 × 4 = 4096 bytes. The data pointer is null because only the layout is reported.
      put(r, std::uint32_t(streams->size()));
      put(r, std::uint32_t(0));
      std::uint32_t frames = d.buffer_frames.load();
      for (const Stream& s : *streams) {
        qor_ca_buffer b{s.channels, s.channels * frames * 4, nullptr};
        put(r, b);
      }
      return 0;
    }
    case code("lchn"): {
      if (streams_of(d, a.scope) == nullptr) return ERR_UNKNOWN_PROPERTY;
      // The element is the channel number. An unnamed channel answers as a missing property, not
      // as an empty string.
      auto it = d.channel_names.find({a.scope, a.element});
      if (it == d.channel_names.end()) return ERR_UNKNOWN_PROPERTY;
      put_string(r, it->second);
      return 0;
    }
    default: return ERR_UNKNOWN_PROPERTY;
  }
}

std::int32_t stream_reply(const Device& d, const Stream& s, const qor_ca_address& a, Reply& r) {
  switch (a.selector) {
    case code("sfmt"): put(r, s.format); return 0;
    case code("ltnc"): put(r, d.stream_latency); return 0;
    default: return ERR_UNKNOWN_PROPERTY;
  }
}

// Under state().mutex.
std::int32_t reply_of(std::uint32_t object, const qor_ca_address& a, Reply& r) {
  // Devices and streams draw their ids from one counter, and 1 is outside its range, so an id
  // belongs to at most one object and the order of these lookups does not affect the answer.
  if (object == 1) return system_reply(a, r);
  if (auto d = find_device(object)) return device_reply(*d, a, r);
  if (auto [d, s] = find_stream(object); s != nullptr) return stream_reply(*d, *s, a, r);
  return ERR_BAD_OBJECT;
}

bool object_exists(std::uint32_t object) {
  return object == 1 || find_device(object) != nullptr || find_stream(object).second != nullptr;
}

// Under state().mutex: a forced answer for this read, or null.
const Forced* forced_for(std::uint32_t object, const qor_ca_address& a) {
  auto& f = state().forced;
  // An entry for the exact scope wins over a wildcard one. With 'outp' forced to one status and
  // '****' to another, an 'outp' read gets the first and an 'inpt' read the second.
  if (auto it = f.find({object, a.selector, a.scope}); it != f.end()) return &it->second;
  if (auto it = f.find({object, a.selector, SCOPE_WILDCARD}); it != f.end()) return &it->second;
  return nullptr;
}

// Describes interleaved float samples with one frame per packet: for stereo, 4 × 2 = 8 bytes per
// frame and per packet.
qor_ca_stream_description float_format(double rate, std::uint32_t channels) {
  qor_ca_stream_description f{};
  f.sample_rate = rate;
  f.format_id = code("lpcm");
  f.format_flags = 1u /* float */ | 8u /* packed */;
  f.bytes_per_packet = 4 * channels;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 4 * channels;
  f.channels_per_frame = channels;
  f.bits_per_channel = 32;
  return f;
}

// Scope of a notification about a scope's property.
std::uint32_t scope_or_global(std::uint32_t scope) {
  return scope == SCOPE_OUTPUT || scope == SCOPE_INPUT ? scope : SCOPE_GLOBAL;
}

// The slot of a registration, or null (under the device's io_mutex).
ProcSlot* find_slot(Device& d, qor_ca_io_proc_id id) {
  auto token = reinterpret_cast<std::uintptr_t>(id);
  // Token 0 marks a free slot, so a null id has to be turned away or it would match the first free
  // one.
  if (token == 0) return nullptr;
  for (ProcSlot& s : d.slots)
    if (s.token == token) return &s;
  return nullptr;
}

// For callers that go on to take io_mutex or to wait: state().mutex is free again on return, while
// the shared_ptr keeps the device valid.
std::shared_ptr<Device> locked_find(std::uint32_t id) {
  std::lock_guard lock(state().mutex);
  return find_device(id);
}

// Stops one proc (under io_mutex): once this returns it is not called again.
// Answers whether "running somewhere" changed.
bool stop_slot(Device& d, ProcSlot& s) {
  // A proc that is not started leaves the count alone, so stopping twice cannot take it below
  // zero.
  if (!s.started.load()) return false;
  // Cleared before the wait below; in the other order a new cycle could still pick the proc up
  // after the wait.
  s.started.store(false, std::memory_order_seq_cst);
  // fetch_sub answers the old count. From 2 it leaves 1, and the thread goes on for the other
  // proc; from 1 it leaves 0, so the thread is stopped and the answer is true.
  std::uint32_t left = d.started_count.fetch_sub(1) - 1;
  if (left == 0) {
    stop_io_thread(d);
  } else {
    wait_out_cycle(d);
  }
  return left == 0;
}

// Stops every proc of the device and frees the slots, so their ids are unknown afterwards; it
// queues no "gone" note. Call it without state().mutex: it waits for the IO thread, and a proc in
// its last cycle may be in a property read that needs that mutex.
void stop_all(Device& d) {
  std::lock_guard io(d.io_mutex);
  for (ProcSlot& s : d.slots) {
    s.started.store(false, std::memory_order_seq_cst);
    s.token = 0;
  }
  d.started_count.store(0);
  stop_io_thread(d);
  // Cleared after the thread has stopped, so a cycle in progress does not lose the function or
  // client pointer it is about to use.
  for (ProcSlot& s : d.slots) {
    s.fn.store(nullptr);
    s.client.store(nullptr);
  }
}

}  // namespace
}  // namespace qor_vhal

using namespace qor_vhal;

// ---- entry points -----------------------------------------------------------

QV_EXPORT qor_ca_bool AudioObjectHasProperty(qor_ca_object object, const qor_ca_address* a) {
  // There is no status to return here, so a forced call status reads as a missing property.
  if (enter(E_HAS_PROPERTY) != 0 || a == nullptr) return 0;
  std::lock_guard lock(state().mutex);
  // Forced answers are looked up before the object, so they hold even for an id that names
  // nothing. A raw reply carries status 0 and makes the property exist.
  if (const Forced* f = forced_for(object, *a)) return f->status == 0 ? 1 : 0;
  Reply r;
  // Builds the reply and throws it away, so this answer comes from the same table as the reads.
  return reply_of(object, *a, r) == 0 ? 1 : 0;
}

QV_EXPORT qor_ca_status AudioObjectGetPropertyDataSize(qor_ca_object object,
                                                      const qor_ca_address* a, uint32_t,
                                                      const void*, uint32_t* out_size) {
  if (auto st = enter(E_GET_SIZE); st != 0) return st;
  if (a == nullptr || out_size == nullptr) return ERR_PARAM;
  std::lock_guard lock(state().mutex);
  if (const Forced* f = forced_for(object, *a)) {
    if (f->status != 0) return f->status;
    if (f->has_reply) {
      *out_size = std::uint32_t(f->reply.size());
      return 0;
    }
  }
  Reply r;
  // For a string property the size is that of the reference, not of the text.
  if (auto st = reply_of(object, *a, r); st != 0) return st;
  *out_size = std::uint32_t(r.bytes.size());
  return 0;
}

QV_EXPORT qor_ca_status AudioObjectGetPropertyData(qor_ca_object object, const qor_ca_address* a,
                                                  uint32_t, const void*, uint32_t* io_size,
                                                  void* out) {
  if (auto st = enter(E_GET_DATA); st != 0) return st;
  // A null buffer is accepted when the caller also gives a size of 0.
  if (a == nullptr || io_size == nullptr || (out == nullptr && *io_size > 0)) return ERR_PARAM;
  std::lock_guard lock(state().mutex);
  if (const Forced* f = forced_for(object, *a)) {
    if (f->status != 0) return f->status;
    if (f->has_reply) {
      // Unlike a real fixed-size value, a forced reply is cut to the room given instead of
      // refused: 12 forced bytes read into 8 give the first 8 and set *io_size to 8.
      std::uint32_t n = std::min<std::uint32_t>(*io_size, std::uint32_t(f->reply.size()));
      if (n > 0) std::memcpy(out, f->reply.data(), n);
      *io_size = n;
      return 0;
    }
  }
  Reply r;
  if (auto st = reply_of(object, *a, r); st != 0) return st;
  // A single value must fit whole, while a list may be cut. With three devices and room for 8
  // bytes, "dev#" gives the first two ids and sets *io_size to 8.
  if (r.fixed && *io_size < r.bytes.size()) return ERR_BAD_SIZE;
  if (r.text != nullptr) {
    // Made after the size check, so a refused read creates no string that nobody would release.
    qor_ca_string s = make_string(*r.text);
    std::memcpy(r.bytes.data(), &s, sizeof s);
  }
  std::uint32_t n = std::min<std::uint32_t>(*io_size, std::uint32_t(r.bytes.size()));
  if (n > 0) std::memcpy(out, r.bytes.data(), n);
  *io_size = n;
  return 0;
}

QV_EXPORT qor_ca_status AudioObjectSetPropertyData(qor_ca_object object, const qor_ca_address* a,
                                                  uint32_t, const void*, uint32_t size,
                                                  const void* data) {
  if (auto st = enter(E_SET_DATA); st != 0) return st;
  if (a == nullptr || data == nullptr) return ERR_PARAM;
  // Forced property answers are not consulted for writes; a write is made to fail through the
  // forced call status.
  std::lock_guard lock(state().mutex);
  if (object == 1) {
    // The default output is the one property of the system object that can be written here.
    if (a->selector != code("dOut")) return ERR_UNKNOWN_PROPERTY;
    if (size != 4) return ERR_BAD_SIZE;
    std::uint32_t dev = 0;
    std::memcpy(&dev, data, 4);
    auto d = find_device(dev);
    if (d == nullptr || d->outputs.empty()) return ERR_ILLEGAL;
    if (state().default_output != dev) {
      state().default_output = dev;
      notify_one(1, code("dOut"));
    }
    return 0;
  }
  auto d = find_device(object);
  // A stream is a known object with nothing writable, so it gets a different error from an id that
  // names nothing.
  if (d == nullptr) return object_exists(object) ? ERR_UNKNOWN_PROPERTY : ERR_BAD_OBJECT;
  // -1 means no owner. A device hogged by this very process stays writable for it.
  bool hogged_elsewhere = d->hog_owner != -1 && d->hog_owner != std::int32_t(getpid());
  switch (a->selector) {
    case code("nsrt"): {
      if (size != 8) return ERR_BAD_SIZE;
      double rate = 0;
      std::memcpy(&rate, data, 8);
      if (hogged_elsewhere) return ERR_PERMISSION;
      // Both ends of a range are included, so equal ends offer exactly one rate. With 44100 and
      // 48000 offered as in the default config, 46000 is refused. NaN fails both comparisons and
      // is refused too.
      bool offered = std::any_of(d->rate_ranges.begin(), d->rate_ranges.end(),
                                 [&](auto r) { return rate >= r.first && rate <= r.second; });
      if (!offered) return ERR_UNSUPPORTED_FORMAT;
      // exchange answers the old value, so writing the current rate again succeeds without a
      // notification.
      if (d->rate.exchange(rate) != rate) notify_one(d->id, code("nsrt"));
      return 0;
    }
    case code("fsiz"): {
      if (size != 4) return ERR_BAD_SIZE;
      std::uint32_t frames = 0;
      std::memcpy(&frames, data, 4);
      if (hogged_elsewhere) return ERR_PERMISSION;
      // Stricter than qor_vhal_set_buffer_frames, which has no lower limit but 1: with the default
      // 16..4096 a write of 8 is refused here.
      if (frames < d->min_buffer_frames || frames > d->max_buffer_frames) return ERR_ILLEGAL;
      if (d->buffer_frames.exchange(frames) != frames) notify_one(d->id, code("fsiz"));
      return 0;
    }
    case code("oink"): {
      if (size != 4) return ERR_BAD_SIZE;
      std::int32_t want = 0;
      std::memcpy(&want, data, 4);
      if (hogged_elsewhere) return ERR_PERMISSION;
      // The written pid is not stored: -1 releases the device and any other value takes it for
      // this process.
      std::int32_t owner = want == -1 ? -1 : std::int32_t(getpid());
      if (d->hog_owner != owner) {
        d->hog_owner = owner;
        notify_one(d->id, code("oink"));
      }
      return 0;
    }
    default: {
      // Tells a property that can be read but not written (ERR_ILLEGAL) from one the object does
      // not have.
      Reply r;
      return reply_of(object, *a, r) == 0 ? ERR_ILLEGAL : ERR_UNKNOWN_PROPERTY;
    }
  }
}

// Claims a free slot without starting the proc; a device that is not alive is accepted too. With
// no slot free the answer is ERR_ILLEGAL.
QV_EXPORT qor_ca_status AudioDeviceCreateIOProcID(qor_ca_object device, qor_ca_io_proc fn,
                                                 void* client, qor_ca_io_proc_id* out_id) {
  if (auto st = enter(E_CREATE_IO_PROC); st != 0) return st;
  // Checked before any lock is taken: a stop holds io_mutex while it waits for the IO thread, so a
  // proc that asked for io_mutex here would deadlock with it. The same goes for start, stop and
  // destroy.
  if (on_io_thread()) return ERR_ILLEGAL;
  if (fn == nullptr || out_id == nullptr) return ERR_PARAM;
  auto d = locked_find(device);
  if (d == nullptr) return ERR_BAD_DEVICE;
  std::lock_guard io(d->io_mutex);
  for (ProcSlot& s : d->slots) {
    if (s.token != 0) continue;
    // Taken from a counter, so the id of a destroyed proc does not match the next proc that gets
    // the same slot.
    s.token = state().next_token.fetch_add(1);
    s.fn.store(fn, std::memory_order_release);
    s.client.store(client, std::memory_order_release);
    *out_id = reinterpret_cast<qor_ca_io_proc_id>(std::uintptr_t(s.token));
    return 0;
  }
  return ERR_ILLEGAL;
}

QV_EXPORT qor_ca_status AudioDeviceStart(qor_ca_object device, qor_ca_io_proc_id id) {
  if (auto st = enter(E_START); st != 0) return st;
  if (on_io_thread()) return ERR_ILLEGAL;
  auto d = locked_find(device);
  if (d == nullptr) return ERR_BAD_DEVICE;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return ERR_ILLEGAL;
  if (!d->alive.load()) return ERR_BAD_DEVICE;
  // Starting twice counts once, so a single stop is enough.
  if (s->started.load()) return 0;
  // Read before the count goes up, so the step from 0 to 1 starts the thread and notifies, and
  // further procs join the running thread.
  bool first = d->started_count.load() == 0;
  d->started_count.fetch_add(1);
  s->started.store(true, std::memory_order_seq_cst);
  if (first) start_io_thread(*d);  // its first cycle already includes this proc
  if (first) notify_one(d->id, code("gone"));
  return 0;
}

QV_EXPORT qor_ca_status AudioDeviceStop(qor_ca_object device, qor_ca_io_proc_id id) {
  if (auto st = enter(E_STOP); st != 0) return st;
  if (on_io_thread()) return ERR_ILLEGAL;
  auto d = locked_find(device);
  if (d == nullptr) return ERR_BAD_DEVICE;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return ERR_ILLEGAL;
  // Stopping a proc that is not started succeeds and changes nothing; the note goes out when the
  // last started proc stops.
  if (stop_slot(*d, *s)) notify_one(d->id, code("gone"));
  return 0;
}

QV_EXPORT qor_ca_status AudioDeviceDestroyIOProcID(qor_ca_object device, qor_ca_io_proc_id id) {
  if (auto st = enter(E_DESTROY_IO_PROC); st != 0) return st;
  if (on_io_thread()) return ERR_ILLEGAL;
  auto d = locked_find(device);
  if (d == nullptr) return ERR_BAD_DEVICE;
  std::lock_guard io(d->io_mutex);
  ProcSlot* s = find_slot(*d, id);
  if (s == nullptr) return ERR_ILLEGAL;
  // Comes before the slot is cleared, so the IO thread is no longer in the proc when its pointers
  // go away, and the caller may free the client data once this function succeeds.
  if (stop_slot(*d, *s)) notify_one(d->id, code("gone"));
  s->fn.store(nullptr);
  s->client.store(nullptr);
  s->token = 0;
  return 0;
}

QV_EXPORT qor_ca_status AudioObjectAddPropertyListener(qor_ca_object object,
                                                      const qor_ca_address* a,
                                                      qor_ca_listener_proc fn, void* client) {
  if (auto st = enter(E_ADD_LISTENER); st != 0) return st;
  if (a == nullptr || fn == nullptr) return ERR_PARAM;
  std::lock_guard lock(state().mutex);
  if (!object_exists(object)) return ERR_BAD_OBJECT;
  // Duplicates are kept: a listener added twice is called twice per matching note and has to be
  // removed twice.
  state().listeners.push_back({object, *a, fn, client});
  return 0;
}

QV_EXPORT qor_ca_status AudioObjectRemovePropertyListener(qor_ca_object object,
                                                         const qor_ca_address* a,
                                                         qor_ca_listener_proc fn, void* client) {
  if (auto st = enter(E_REMOVE_LISTENER); st != 0) return st;
  if (a == nullptr || fn == nullptr) return ERR_PARAM;
  {
    std::lock_guard lock(state().mutex);
    auto& ls = state().listeners;
    // Compares exactly, without wildcards: a registration made with scope '****' has to be removed
    // with '****'. One call erases one registration.
    auto it = std::find_if(ls.begin(), ls.end(), [&](const Listener& l) {
      return l.object == object && l.address.selector == a->selector &&
             l.address.scope == a->scope && l.address.element == a->element && l.fn == fn &&
             l.client == client;
    });
    if (it == ls.end()) return object_exists(object) ? ERR_ILLEGAL : ERR_BAD_OBJECT;
    ls.erase(it);
  }
  // Runs after state().mutex is released, as wait_out_dispatch requires. On the notifier thread it
  // returns at once, since the caller may be the very listener being removed.
  wait_out_dispatch();
  return 0;
}

QV_EXPORT qor_ca_bool CFStringGetCString(qor_ca_string ref, char* buffer, long size,
                                         uint32_t encoding) {
  if (enter(E_STRING_GET) != 0) return 0;
  const auto* s = reinterpret_cast<const String*>(ref);
  if (s == nullptr || s->magic != STRING_MAGIC || buffer == nullptr) return 0;
  if (encoding != QOR_CA_ENCODING_UTF8) return 0;
  // The terminating NUL needs room too, so "vhal-out" with its 8 bytes needs a size of 9. A
  // negative size is caught before the cast, which would make it huge. The buffer is left
  // untouched on refusal.
  if (size < 0 || s->text.size() + 1 > std::size_t(size)) return 0;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return 1;
}

// Counts the call but ignores a forced status, so strings are freed even while a test forces one.
QV_EXPORT void CFRelease(qor_ca_ref ref) {
  (void)enter(E_RELEASE);
  const auto* s = static_cast<const String*>(ref);
  // A null reference is ignored and leaves live_strings unchanged.
  if (s == nullptr || s->magic != STRING_MAGIC) return;
  const_cast<String*>(s)->magic = 0;
  delete s;
  state().live_strings.fetch_sub(1);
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

// ---- control ----------------------------------------------------------------

QV_EXPORT void qor_vhal_default_config(qor_vhal_device_config* c) {
  if (c == nullptr) return;
  *c = qor_vhal_device_config{};
  // Fields not set below stay 0, which means no input stream, no latency and no data source.
  c->name = "Virtual Output";
  c->uid = "vhal-out";
  c->transport_type = code("bltn");
  c->nominal_rate = qor_ffi::stream::kDefaultRate;
  c->rate_range_count = 2;
  // Equal ends make each range a single rate.
  c->rate_ranges[0][0] = c->rate_ranges[0][1] = 44100.0;
  c->rate_ranges[1][0] = c->rate_ranges[1][1] = qor_ffi::stream::kDefaultRate;
  c->buffer_frames = qor_ffi::stream::kDefaultBlockFrames;
  c->min_buffer_frames = 16;
  c->max_buffer_frames = 4096;
  c->output_stream_count = 1;
  c->output_channels[0] = 2;
}

QV_EXPORT void qor_vhal_reset(void) {
  State& st = state();
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(st.mutex);
    // The list is copied so that the devices can be stopped without state().mutex, which a running
    // proc may need for a property read.
    devices = st.devices;
  }
  for (auto& d : devices) stop_all(*d);
  // Lets notes already queued reach their listeners before the ids start over; a note left behind
  // could otherwise be taken for one about a new object with the same id.
  qor_vhal_sync();
  {
    std::lock_guard lock(st.mutex);
    st.devices.clear();
    st.listeners.clear();
    st.forced.clear();
    st.default_output = st.default_input = 0;
    // An id kept from before the reset may now name a different object. The counter for proc ids
    // and live_strings are not set back.
    st.next_object = 2;
    for (auto& f : st.forced_call) f.store(0);
    for (auto& c : st.calls) c.store(0);
  }
  wait_out_dispatch();
}

QV_EXPORT uint32_t qor_vhal_add_device(const qor_vhal_device_config* c) {
  // Written as !(rate > 0) so that NaN is refused as well. The checks come before any change, so a
  // refused config uses up no id.
  if (c == nullptr || c->name == nullptr || c->uid == nullptr || !(c->nominal_rate > 0) ||
      c->output_stream_count > QOR_VHAL_MAX_STREAMS || c->input_stream_count > QOR_VHAL_MAX_STREAMS ||
      c->rate_range_count > QOR_VHAL_MAX_RATE_RANGES || c->min_buffer_frames == 0 ||
      c->min_buffer_frames > c->max_buffer_frames || c->buffer_frames < c->min_buffer_frames ||
      c->buffer_frames > c->max_buffer_frames)
    return 0;
  for (std::uint32_t i = 0; i < c->output_stream_count; ++i)
    if (c->output_channels[i] == 0) return 0;
  for (std::uint32_t i = 0; i < c->input_stream_count; ++i)
    if (c->input_channels[i] == 0) return 0;

  State& st = state();
  auto d = std::make_shared<Device>();
  std::lock_guard lock(st.mutex);
  // The device takes its id first, then its output streams, then its input streams: after a reset
  // the default config gives device 2 and output stream 3.
  d->id = st.next_object++;
  d->name = c->name;
  d->uid = c->uid;
  d->transport_type = c->transport_type;
  for (std::uint32_t i = 0; i < c->rate_range_count; ++i)
    d->rate_ranges.emplace_back(c->rate_ranges[i][0], c->rate_ranges[i][1]);
  d->min_buffer_frames = c->min_buffer_frames;
  d->max_buffer_frames = c->max_buffer_frames;
  d->latency = c->latency;
  d->safety_offset = c->safety_offset;
  d->stream_latency = c->stream_latency;
  d->has_data_source = c->has_data_source != 0;
  d->data_source = c->data_source;
  d->rate.store(c->nominal_rate);
  d->buffer_frames.store(c->buffer_frames);
  for (std::uint32_t i = 0; i < c->output_stream_count; ++i)
    d->outputs.push_back({st.next_object++, SCOPE_OUTPUT, c->output_channels[i],
                          float_format(c->nominal_rate, c->output_channels[i])});
  for (std::uint32_t i = 0; i < c->input_stream_count; ++i)
    d->inputs.push_back({st.next_object++, SCOPE_INPUT, c->input_channels[i],
                         float_format(c->nominal_rate, c->input_channels[i])});
  st.devices.push_back(d);
  // Queued while state().mutex is held. The notifier needs that mutex to choose its listeners, so
  // they run after the device and both defaults are in place.
  notify_one(1, code("dev#"));
  if (st.default_output == 0 && !d->outputs.empty()) {
    st.default_output = d->id;
    notify_one(1, code("dOut"));
  }
  if (st.default_input == 0 && !d->inputs.empty()) {
    st.default_input = d->id;
    notify_one(1, code("dIn "));
  }
  return d->id;
}

QV_EXPORT int qor_vhal_remove_device(uint32_t device) {
  State& st = state();
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  // Done before state().mutex is taken, because a proc in its last cycle may need that mutex.
  stop_all(*d);
  {
    std::lock_guard lock(st.mutex);
    // Another thread may still hold this device through a shared_ptr; AudioDeviceStart then finds
    // it not alive and answers ERR_BAD_DEVICE.
    d->alive.store(false);
    notify_one(device, code("livn"));
    std::erase(st.devices, d);
    // Listeners on the device's streams go too, as those ids vanish with it.
    std::erase_if(st.listeners, [&](const Listener& l) {
      if (l.object == device) return true;
      for (const Stream& s : d->outputs)
        if (l.object == s.id) return true;
      for (const Stream& s : d->inputs)
        if (l.object == s.id) return true;
      return false;
    });
    notify_one(1, code("dev#"));
    if (st.default_output == device) {
      st.default_output = 0;
      notify_one(1, code("dOut"));
    }
    if (st.default_input == device) {
      st.default_input = 0;
      notify_one(1, code("dIn "));
    }
  }
  // Afterwards no call to a dropped listener is still running, unless this was called on the
  // notifier thread.
  wait_out_dispatch();
  return 0;
}

QV_EXPORT uint32_t qor_vhal_stream_id(uint32_t device, uint32_t scope, uint32_t index) {
  std::lock_guard lock(state().mutex);
  auto d = find_device(device);
  if (d == nullptr) return 0;
  const auto* streams = streams_of(*d, scope);
  // A scope other than 'outp' or 'inpt' gives null and so answers 0, like an index past the last
  // stream.
  if (streams == nullptr || index >= streams->size()) return 0;
  return (*streams)[index].id;
}

namespace {

// Runs `change` on the device under the state lock; it answers whether the
// value changed (then `selector` is notified) or -1 to refuse.
template <class F>
int change_device(uint32_t device, std::uint32_t selector, F change,
                  std::uint32_t scope = SCOPE_GLOBAL, std::uint32_t element = 0) {
  // The change runs under this lock, so it must not call anything that takes state().mutex again.
  std::lock_guard lock(state().mutex);
  auto d = find_device(device);
  if (d == nullptr) return -1;
  int r = change(*d);
  if (r < 0) return -1;
  if (r > 0) notify_one(device, selector, scope, element);
  return 0;
}

}  // namespace

// Any nonzero value counts as alive. Only the flag is set here: started procs stay started and
// keep their slots.
QV_EXPORT int qor_vhal_set_alive(uint32_t device, int alive) {
  return change_device(device, code("livn"),
                       [&](Device& d) { return int(d.alive.exchange(alive != 0) != (alive != 0)); });
}

QV_EXPORT int qor_vhal_set_default_output(uint32_t device) {
  std::lock_guard lock(state().mutex);
  // 0 clears the default without a lookup; any other id must be a device with at least one output
  // stream.
  if (device != 0) {
    auto d = find_device(device);
    if (d == nullptr || d->outputs.empty()) return -1;
  }
  if (state().default_output != device) {
    state().default_output = device;
    notify_one(1, code("dOut"));
  }
  return 0;
}

QV_EXPORT int qor_vhal_set_default_input(uint32_t device) {
  std::lock_guard lock(state().mutex);
  // The same rule as for the default output, but asking for an input stream.
  if (device != 0) {
    auto d = find_device(device);
    if (d == nullptr || d->inputs.empty()) return -1;
  }
  if (state().default_input != device) {
    state().default_input = device;
    notify_one(1, code("dIn "));
  }
  return 0;
}

QV_EXPORT int qor_vhal_set_nominal_rate(uint32_t device, double rate) {
  // Refuses NaN too. The offered ranges are not checked, so a test can set a rate that a client's
  // own write could not.
  if (!(rate > 0)) return -1;
  return change_device(device, code("nsrt"),
                       [&](Device& d) { return int(d.rate.exchange(rate) != rate); });
}

QV_EXPORT int qor_vhal_set_buffer_frames(uint32_t device, uint32_t frames) {
  return change_device(device, code("fsiz"), [&](Device& d) {
    // The IO buffers are sized for max_buffer_frames, so a larger value must not get through. The
    // device's minimum is not applied.
    if (frames == 0 || frames > d.max_buffer_frames) return -1;
    return int(d.buffer_frames.exchange(frames) != frames);
  });
}

// A pid other than the client's own makes its writes of "nsrt", "fsiz" and "oink" fail with
// ERR_PERMISSION.
QV_EXPORT int qor_vhal_set_hog_owner(uint32_t device, int32_t pid) {
  return change_device(device, code("oink"), [&](Device& d) {
    bool changed = d.hog_owner != pid;
    d.hog_owner = pid;
    return int(changed);
  });
}

// Reads of "gone" combine this flag with the started procs, so clearing it while a proc is started
// still reads 1.
QV_EXPORT int qor_vhal_set_running_elsewhere(uint32_t device, int running) {
  return change_device(device, code("gone"), [&](Device& d) {
    bool changed = d.running_elsewhere != (running != 0);
    d.running_elsewhere = running != 0;
    return int(changed);
  });
}

QV_EXPORT int qor_vhal_set_name(uint32_t device, const char* name) {
  if (name == nullptr) return -1;
  return change_device(device, code("lnam"), [&](Device& d) {
    // Compares the text, not the pointer, so setting an equal name from another buffer notifies
    // nobody.
    bool changed = d.name != name;
    d.name = name;
    return int(changed);
  });
}

QV_EXPORT int qor_vhal_set_uid(uint32_t device, const char* uid) {
  if (uid == nullptr) return -1;
  return change_device(device, code("uid "), [&](Device& d) {
    bool changed = d.uid != uid;
    d.uid = uid;
    return int(changed);
  });
}

QV_EXPORT int qor_vhal_set_channel_name(uint32_t device, uint32_t scope, uint32_t channel,
                                        const char* name) {
  return change_device(
      device, code("lchn"),
      [&](Device& d) {
        // Channels count from 1. The number is not compared with the channels the streams have.
        if (streams_of(d, scope) == nullptr || channel == 0) return -1;
        // erase answers how many entries went, so removing a name that was not set succeeds
        // without a notification.
        if (name == nullptr) return int(d.channel_names.erase({scope, channel}) > 0);
        d.channel_names[{scope, channel}] = name;
        // Setting a name notifies even when the text is the same as before.
        return 1;
      },
      scope_or_global(scope), channel);
}

QV_EXPORT int qor_vhal_set_stream_format(uint32_t device, uint32_t scope, uint32_t index,
                                         const qor_ca_stream_description* format) {
  if (format == nullptr) return -1;
  std::lock_guard lock(state().mutex);
  auto d = find_device(device);
  if (d == nullptr) return -1;
  auto* streams = scope == SCOPE_OUTPUT ? &d->outputs : scope == SCOPE_INPUT ? &d->inputs : nullptr;
  if (streams == nullptr || index >= streams->size()) return -1;
  (*streams)[index].format = *format;
  // Sent on the stream's id, not the device's, and also when the new format equals the old one.
  notify_one((*streams)[index].id, code("sfmt"));
  return 0;
}

QV_EXPORT int qor_vhal_set_time_flags(uint32_t device, uint32_t flags) {
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  d->time_flags.store(flags);
  return 0;
}

QV_EXPORT int qor_vhal_set_catch_up(uint32_t device, int on) {
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  d->catch_up.store(on != 0);
  return 0;
}

QV_EXPORT int qor_vhal_notify(uint32_t object, uint32_t count, const qor_ca_address* addresses) {
  if (count == 0 || addresses == nullptr) return -1;
  {
    // Checks that the object exists but not the addresses, so a test can announce a property the
    // object does not have.
    std::lock_guard lock(state().mutex);
    if (!object_exists(object)) return -1;
  }
  notify(object, std::vector<qor_ca_address>(addresses, addresses + count));
  return 0;
}

QV_EXPORT int qor_vhal_fire_overload(uint32_t device) {
  if (locked_find(device) == nullptr) return -1;
  notify_one(device, code("over"));
  return 0;
}

QV_EXPORT void qor_vhal_sync(void) {
  State& st = state();
  std::unique_lock lock(st.note_mutex);
  // A snapshot, so notes queued later do not prolong the wait: with 5 queued and 3 delivered it
  // returns at 5, even if 7 are queued by then. Called from a listener it would wait for that
  // listener's own note and not return.
  std::uint64_t target = st.notes_queued;
  st.note_cv.wait(lock, [&] { return st.notes_delivered >= target; });
}

QV_EXPORT int qor_vhal_force_property_status(uint32_t object, uint32_t selector, uint32_t scope,
                                             int32_t status) {
  std::lock_guard lock(state().mutex);
  // A forced status and a forced raw reply share one entry per key, so setting one replaces the
  // other and clearing either removes both. The object need not exist.
  auto key = std::make_tuple(object, selector, scope);
  if (status == 0) {
    state().forced.erase(key);
  } else {
    state().forced[key] = Forced{status, false, {}};
  }
  return 0;
}

QV_EXPORT int qor_vhal_force_property_reply(uint32_t object, uint32_t selector, uint32_t scope,
                                            const void* bytes, uint32_t size) {
  if (size > 256) return -1;
  std::lock_guard lock(state().mutex);
  auto key = std::make_tuple(object, selector, scope);
  if (bytes == nullptr) {
    state().forced.erase(key);
  } else {
    const auto* b = static_cast<const unsigned char*>(bytes);
    // The bytes are copied. A size of 0 with a pointer that is not null forces an empty reply,
    // whereas a null pointer clears the entry.
    state().forced[key] = Forced{0, true, std::vector<unsigned char>(b, b + size)};
  }
  return 0;
}

QV_EXPORT int qor_vhal_force_call_status(const char* function, int32_t status) {
  if (function == nullptr) return -1;
  for (int e = 0; e < E_COUNT; ++e)
    if (std::strcmp(function, ENTRY_NAMES[e]) == 0) {
      state().forced_call[e].store(status);
      return 0;
    }
  return -1;
}

QV_EXPORT int qor_vhal_set_input_signal(uint32_t device, int kind, float amplitude,
                                        double frequency) {
  if (kind < QOR_VHAL_SIGNAL_SILENCE || kind > QOR_VHAL_SIGNAL_SINE) return -1;
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  d->signal_amplitude.store(amplitude);
  d->signal_frequency.store(frequency);
  // Stored last, so a thread that loads the new kind first also finds the amplitude and frequency
  // set with it.
  d->signal_kind.store(kind);
  return 0;
}

QV_EXPORT int qor_vhal_set_tap(uint32_t device, uint32_t samples) {
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  std::lock_guard io(d->io_mutex);
  // The IO thread writes into the ring, and assign may move its memory, so the size can change
  // only while that thread is not running.
  if (d->started_count.load() > 0 || d->thread_alive.load()) return -1;
  d->tap.assign(samples, 0.0f);
  d->tap_head.store(0);
  d->tap_tail.store(0);
  d->tap_dropped.store(0);
  return 0;
}

QV_EXPORT size_t qor_vhal_tap_read(uint32_t device, float* out, size_t max) {
  auto d = locked_find(device);
  if (d == nullptr || out == nullptr) return 0;
  // Keeps a second reader out and stops qor_vhal_set_tap from resizing the ring during the copy.
  std::lock_guard io(d->io_mutex);
  std::size_t cap = d->tap.size();
  if (cap == 0) return 0;
  std::uint64_t tail = d->tap_tail.load(std::memory_order_relaxed);
  std::uint64_t head = d->tap_head.load(std::memory_order_acquire);
  // head and tail count samples without wrapping; the remainder by cap gives the place in the
  // ring. With cap 8, tail 6 and head 10, four samples wait at places 6, 7, 0 and 1; a max of 3
  // takes the first three and moves tail to 9.
  std::size_t n = std::min<std::size_t>(max, std::size_t(head - tail));
  for (std::size_t i = 0; i < n; ++i) out[i] = d->tap[(tail + i) % cap];
  // Published after the copy, so the writer is offered this room only once the samples have been
  // read.
  d->tap_tail.store(tail + n, std::memory_order_release);
  return n;
}

QV_EXPORT int qor_vhal_device_stats_of(uint32_t device, qor_vhal_device_stats* out) {
  if (out == nullptr) return -1;
  auto d = locked_find(device);
  if (d == nullptr) return -1;
  // Each counter is loaded on its own, so while IO runs the values may stem from different cycles.
  out->cycles = d->cycles.load();
  out->late_skips = d->late_skips.load();
  out->tap_dropped = d->tap_dropped.load();
  out->started_procs = d->started_count.load();
  out->io_thread_running = d->thread_alive.load() ? 1 : 0;
  return 0;
}

// An unknown name answers 0, just like an entry point that was not called, so a misspelt name does
// not show as an error.
QV_EXPORT uint64_t qor_vhal_calls(const char* function) {
  if (function == nullptr) return 0;
  for (int e = 0; e < E_COUNT; ++e)
    if (std::strcmp(function, ENTRY_NAMES[e]) == 0) return state().calls[e].load();
  return 0;
}

// Compare with a value taken earlier: qor_vhal_reset leaves strings still held by clients counted.
QV_EXPORT uint64_t qor_vhal_live_strings(void) { return state().live_strings.load(); }

QV_EXPORT uint64_t qor_vhal_listener_count(void) {
  std::lock_guard lock(state().mutex);
  return state().listeners.size();
}
