// The device interface bound at run time to the audio library.

#include "qor_ffi/coreaudio.hpp"

#include "coreaudio_rt.hpp"
#include "qor_ffi/utf8.hpp"

#include <dlfcn.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace qor_ffi::coreaudio {

// ---- errors -----------------------------------------------------------------

HalError HalError::unavailable(std::string loader_text) {
  // The meaning of `what` depends on the kind: loader text here, a function name for Status, the
  // subject of the reply for Malformed.
  return {HalErrorKind::Unavailable, std::move(loader_text), 0};
}
HalError HalError::status_of(std::string_view function, std::int32_t status) {
  return {HalErrorKind::Status, std::string(function), status};
}
HalError HalError::malformed(std::string_view subject) {
  return {HalErrorKind::Malformed, std::string(subject), 0};
}
HalError HalError::write_refused() { return {HalErrorKind::WriteRefused, {}, 0}; }
HalError HalError::no_such_io_proc() { return {HalErrorKind::NoSuchIoProc, {}, 0}; }
HalError HalError::no_such_listener() { return {HalErrorKind::NoSuchListener, {}, 0}; }

std::string HalError::message() const {
  switch (kind) {
    case HalErrorKind::Unavailable:
      return fmt::format("CoreAudio is unavailable: {}", what);
    case HalErrorKind::Status: {
      auto u = static_cast<std::uint32_t>(status);
      // Splits the status into its four bytes, highest first, because many CoreAudio codes are
      // four-character tags: 560227702 is 0x21646576 and prints as '!dev'. One byte outside 33 to
      // 126, a space included, leaves just the number.
      std::array<char, 4> c{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
      bool printable = std::all_of(c.begin(), c.end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b >= 33 && b <= 126;
      });
      if (printable)
        return fmt::format("{} failed: OSStatus {} ('{}')", what, status,
                           std::string_view(c.data(), c.size()));
      return fmt::format("{} failed: OSStatus {}", what, status);
    }
    case HalErrorKind::Malformed:
      return fmt::format("the HAL's reply for {} is malformed", what);
    case HalErrorKind::WriteRefused:
      return "the core never writes a device property (buffer size, hog mode, default output; "
             "the nominal rate only in an output switch)";
    case HalErrorKind::NoSuchIoProc:
      return "no such IOProc";
    case HalErrorKind::NoSuchListener:
      return "no such property listener";
  }
  // Reached only when `kind` holds a value outside the cases above.
  return "unknown HAL error";
}

// ---- library paths ----------------------------------------------------------

namespace {

constexpr const char* kVhalFile = "libqor_vhal.so";
constexpr const char* kAlsaHalFile = "libqor_alsa_hal.so";

// Returns an empty string when the link can't be read or holds no slash, which makes
// library_path() skip this place.
std::string executable_folder() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink() adds no terminator, so the view takes its length from the returned count.
  std::string_view p(buf.data(), std::size_t(n));
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(p.substr(0, slash));
}

// stat() follows symbolic links, so a link to a regular file counts, while a directory of that
// name doesn't.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The library next to the executable, else where the build put it, else the
// bare file name for the loader's own search.
std::string library_path(const char* file, const char* build_path) {
  if (std::string dir = executable_folder(); !dir.empty() && is_file(dir + "/" + file))
    return dir + "/" + file;
  if (build_path != nullptr && *build_path != '\0') return build_path;
  return file;
}

}  // namespace

// Counts a card when some line starts, after blanks, with a digit. A line such as " 0 [PCH ]"
// matches; "--- no soundcards ---" doesn't, nor does an empty text.
bool lists_sound_card(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On the last line `nl` is npos, so substr() takes the rest; the line is still tested before
    // the loop ends.
    std::string_view line = text.substr(0, nl);
    auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] >= '0' && line[first] <= '9') return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// A file that can't be opened counts as no card, which leads library_paths_for() to the other
// library.
bool sound_card_present() {
  std::FILE* f = std::fopen("/proc/asound/cards", "re");
  if (f == nullptr) return false;
  std::string text;
  std::array<char, 1024> buf{};
  std::size_t n = 0;
  // Reads in pieces until the end, as the size of a proc file isn't known beforehand. The limit
  // stops the growth at roughly 64 KiB.
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0 && text.size() < 65536)
    text.append(buf.data(), n);
  std::fclose(f);
  return lists_sound_card(text);
}

// A non-empty QOR_VHAL_PATH wins over everything, even with a sound card present. Otherwise the
// card decides which file library_path() looks for.
LibraryPaths library_paths_for(bool sound_card) {
  std::string path;
  if (const char* env = std::getenv("QOR_VHAL_PATH"); env != nullptr && *env != '\0') {
    path = env;
  } else if (sound_card) {
#ifdef QOR_ALSA_HAL_BUILD_PATH
    path = library_path(kAlsaHalFile, QOR_ALSA_HAL_BUILD_PATH);
#else
    path = library_path(kAlsaHalFile, nullptr);
#endif
  } else {
#ifdef QOR_VHAL_BUILD_PATH
    path = library_path(kVhalFile, QOR_VHAL_BUILD_PATH);
#else
    path = library_path(kVhalFile, nullptr);
#endif
  }
  // One library supplies both the audio and the string functions, so both paths are the same.
  return {path, path};
}

LibraryPaths system_library_paths() { return library_paths_for(sound_card_present()); }

HalResult<std::unique_ptr<Hal>> open_system_hal() {
  auto hal = mac::CoreAudio::open(system_library_paths());
  if (!hal) return std::unexpected(std::move(hal.error()));
  return std::unique_ptr<Hal>(std::move(*hal));
}

// Builds a CoreAudio object of its own, apart from one made by open_system_hal(). Records and keys
// belong to the object, so a key obtained from one can't be used with the other.
HalResult<std::unique_ptr<InputHal>> open_system_input_hal() {
  auto hal = mac::CoreAudio::open(system_library_paths());
  if (!hal) return std::unexpected(std::move(hal.error()));
  return std::unique_ptr<InputHal>(std::move(*hal));
}

namespace mac {

// ---- opening ----------------------------------------------------------------

namespace {

HalResult<void*> open_library(const std::string& path) {
  // Immediate binding and local visibility: nothing of the library leaks into
  // the global symbol namespace.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    ::dlerror();  // the loader's own text is not part of the message
    return std::unexpected(HalError::unavailable(fmt::format("dlopen {}", path)));
  }
  return h;
}

// Writes `out` only when the symbol was found; the error names the symbol, so a failed open()
// tells which function the library lacks.
template <class F>
HalResult<void> bind(void* handle, const char* name, F& out) {
  ::dlerror();
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) return std::unexpected(HalError::unavailable(fmt::format("dlsym {}", name)));
  out = reinterpret_cast<F>(sym);
  return {};
}

}  // namespace

// All or nothing: the first library or symbol that fails ends the opening with its error. An
// object that exists therefore has each of these pointers filled in, and the other methods call
// them without a null check.
HalResult<std::unique_ptr<CoreAudio>> CoreAudio::open(const LibraryPaths& paths) {
  auto ca = open_library(paths.core_audio);
  if (!ca) return std::unexpected(std::move(ca.error()));
  auto cf = open_library(paths.core_foundation);
  if (!cf) return std::unexpected(std::move(cf.error()));
  // The handles are never closed: callbacks into the library may be in flight
  // until the process ends.
  Functions f;
  HalResult<void> r;
  if (r = bind(*ca, "AudioObjectHasProperty", f.has_property); !r) return std::unexpected(r.error());
  if (r = bind(*ca, "AudioObjectGetPropertyDataSize", f.get_property_data_size); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioObjectGetPropertyData", f.get_property_data); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioObjectSetPropertyData", f.set_property_data); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioDeviceCreateIOProcID", f.create_io_proc_id); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioDeviceStart", f.device_start); !r) return std::unexpected(r.error());
  if (r = bind(*ca, "AudioDeviceStop", f.device_stop); !r) return std::unexpected(r.error());
  if (r = bind(*ca, "AudioDeviceDestroyIOProcID", f.destroy_io_proc_id); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioObjectAddPropertyListener", f.add_property_listener); !r)
    return std::unexpected(r.error());
  if (r = bind(*ca, "AudioObjectRemovePropertyListener", f.remove_property_listener); !r)
    return std::unexpected(r.error());
  if (r = bind(*cf, "CFStringGetCString", f.string_get_c_string); !r)
    return std::unexpected(r.error());
  if (r = bind(*cf, "CFRelease", f.release); !r) return std::unexpected(r.error());
  return std::unique_ptr<CoreAudio>(new CoreAudio(f));
}

namespace {
// A library that no longer knows the device (it went away, or the library
// was reset) will never call that device's procs again, so their cells can go.
bool device_gone(qor_ca_status st) {
  return st == static_cast<qor_ca_status>(fourcc("!dev")) || st == static_cast<qor_ca_status>(fourcc("!obj"));
}
}  // namespace

// Undoes whatever is still registered, listeners first, then the procs of both kinds. The lists
// are sorted by key since removals elsewhere leave them out of creation order.
CoreAudio::~CoreAudio() {
  // Removal swaps records around; newest first means by descending key.
  std::sort(listeners_.begin(), listeners_.end(),
            [](const ListenerRecord& x, const ListenerRecord& y) { return x.key < y.key; });
  std::sort(procs_.begin(), procs_.end(),
            [](const ProcRecord& x, const ProcRecord& y) { return x.key < y.key; });
  while (!listeners_.empty()) {
    // Copied before the pop, because the record is needed afterwards for the removal call and its
    // cell.
    ListenerRecord rec = listeners_.back();
    listeners_.pop_back();
    qor_ca_address a{prop::PROCESSOR_OVERLOAD, prop::SCOPE_GLOBAL, prop::ELEMENT_MAIN};
    // A failed removal forgets the record and keeps the cell: the library may
    // still call the listener, unless the device is gone and the listener with it.
    if (const auto st = fn_.remove_property_listener(rec.device, &a, detail::overload_trampoline, rec.cell);
        st == 0 || device_gone(st))
      delete rec.cell;
  }
  // Output and input procs, newest first across both lists.
  std::sort(input_procs_.begin(), input_procs_.end(),
            [](const InputProcRecord& x, const InputProcRecord& y) { return x.key < y.key; });
  while (!procs_.empty() || !input_procs_.empty()) {
    // Keys of both lists come from the same counter, so they can be compared directly. With output
    // keys 1 and 4 and input key 3, the order of destruction is 4, 3, 1.
    if (input_procs_.empty() || (!procs_.empty() && procs_.back().key > input_procs_.back().key)) {
      ProcRecord rec = procs_.back();
      procs_.pop_back();
      (void)fn_.device_stop(rec.device, rec.id);
      // The cell is the client data of the callback, so it is freed only once the destruction
      // succeeded or the device is gone. After any other status it is left allocated, as a late
      // callback may still use it.
      if (const auto st = fn_.destroy_io_proc_id(rec.device, rec.id); st == 0 || device_gone(st)) delete rec.cell;
    } else {
      InputProcRecord rec = input_procs_.back();
      input_procs_.pop_back();
      (void)fn_.device_stop(rec.device, rec.id);
      if (const auto st = fn_.destroy_io_proc_id(rec.device, rec.id); st == 0 || device_gone(st)) delete rec.cell;
    }
  }
}

// ---- reads ------------------------------------------------------------------

namespace {
constexpr qor_ca_address address(std::uint32_t selector, std::uint32_t scope = prop::SCOPE_GLOBAL,
                                 std::uint32_t element = prop::ELEMENT_MAIN) {
  return {selector, scope, element};
}
constexpr std::string_view FIXED_SIZE = "a fixed-size property";
constexpr std::string_view STREAM_CONFIGURATION = "kAudioDevicePropertyStreamConfiguration";
}  // namespace

// Asks for the size first and then for the data. The vector is rounded up to words and has at
// least one, so only the first `*length` bytes belong to the reply: 12 bytes come back in two
// words with `*length` at 12.
HalResult<std::vector<std::uint64_t>> CoreAudio::get_bytes(ObjectId object, const qor_ca_address& a,
                                                           std::uint32_t* length) {
  std::uint32_t size = 0;
  if (auto st = fn_.get_property_data_size(object, &a, 0, nullptr, &size); st != 0)
    return std::unexpected(HalError::status_of("AudioObjectGetPropertyDataSize", st));
  // Whole 8-byte words keep doubles and pointers in the reply aligned.
  std::vector<std::uint64_t> words(std::max<std::size_t>(1, (std::size_t(size) + 7) / 8), 0);
  // Goes in as the capacity and comes back as the count written. The property may change between
  // the two calls, hence the smaller of both numbers is reported.
  std::uint32_t got = size;
  if (auto st = fn_.get_property_data(object, &a, 0, nullptr, &got, words.data()); st != 0)
    return std::unexpected(HalError::status_of("AudioObjectGetPropertyData", st));
  *length = std::min(size, got);
  return words;
}

// Insists on the exact size: a reply that is too short would leave part of `out` unset, so it
// becomes a Malformed error instead of a value.
HalResult<void> CoreAudio::get_fixed(ObjectId object, const qor_ca_address& a, void* out,
                                     std::uint32_t size) {
  std::uint32_t got = size;
  if (auto st = fn_.get_property_data(object, &a, 0, nullptr, &got, out); st != 0)
    return std::unexpected(HalError::status_of("AudioObjectGetPropertyData", st));
  if (got != size) return std::unexpected(HalError::malformed(FIXED_SIZE));
  return {};
}

// `T` has to be a plain type with the layout of the reply, because the library writes straight
// into its bytes.
template <class T>
HalResult<T> CoreAudio::get_value(ObjectId object, const qor_ca_address& a) {
  T v{};
  if (auto r = get_fixed(object, a, &v, sizeof v); !r) return std::unexpected(r.error());
  return v;
}

HalResult<std::vector<std::uint32_t>> CoreAudio::get_u32_list(ObjectId object,
                                                              const qor_ca_address& a) {
  std::uint32_t len = 0;
  auto words = get_bytes(object, a, &len);
  if (!words) return std::unexpected(words.error());
  // A tail shorter than four bytes is dropped: a reply of 10 bytes gives two entries.
  std::vector<std::uint32_t> out(len / 4);
  if (!out.empty()) std::memcpy(out.data(), words->data(), out.size() * 4);
  return out;
}

// The library hands over a string reference that this method has to release. A null reference
// gives an empty string, and so does text that can't be converted or doesn't fit the 512-byte
// buffer; only a failed property read is an error.
HalResult<std::string> CoreAudio::get_string_at(ObjectId object, const qor_ca_address& a) {
  auto ref = get_value<qor_ca_string>(object, a);
  if (!ref) return std::unexpected(ref.error());
  if (*ref == nullptr) return std::string();
  std::array<char, 512> buf{};
  bool ok = fn_.string_get_c_string(*ref, buf.data(), long(buf.size()), QOR_CA_ENCODING_UTF8) != 0;
  // Comes before the check of `ok`, so the reference is released on both outcomes.
  fn_.release(*ref);
  if (!ok) return std::string();
  // Guarantees a terminator for the string_view below, which finds its length by searching for
  // one.
  buf.back() = '\0';
  return os::detail::utf8_lossy(std::string_view(buf.data()));
}

HalResult<std::vector<ObjectId>> CoreAudio::devices() {
  return get_u32_list(SYSTEM_OBJECT, address(prop::DEVICES));
}

HalResult<ObjectId> CoreAudio::default_output_device() {
  return get_value<std::uint32_t>(SYSTEM_OBJECT, address(prop::DEFAULT_OUTPUT));
}

HalResult<std::uint32_t> CoreAudio::transport_type(ObjectId device) {
  return get_value<std::uint32_t>(device, address(prop::TRANSPORT_TYPE));
}

HalResult<std::string> CoreAudio::name(ObjectId device) {
  return get_string_at(device, address(prop::NAME));
}

HalResult<std::string> CoreAudio::uid(ObjectId device) {
  return get_string_at(device, address(prop::UID));
}

// An empty optional means that the device has no such property, which is a normal answer; a failed
// read stays an error.
HalResult<std::optional<std::uint32_t>> CoreAudio::output_data_source(ObjectId device) {
  auto a = address(prop::DATA_SOURCE, prop::SCOPE_OUTPUT);
  if (fn_.has_property(device, &a) == 0) return std::optional<std::uint32_t>();
  auto v = get_value<std::uint32_t>(device, a);
  if (!v) {
    // The property can disappear between the query above and the read, so this status is treated
    // like its absence.
    if (v.error().kind == HalErrorKind::Status && v.error().status == prop::UNKNOWN_PROPERTY)
      return std::optional<std::uint32_t>();
    return std::unexpected(v.error());
  }
  return std::optional<std::uint32_t>(*v);
}

HalResult<std::vector<std::uint32_t>> CoreAudio::output_layout(ObjectId device) {
  return layout_of(device, prop::SCOPE_OUTPUT);
}

HalResult<std::vector<std::uint32_t>> CoreAudio::input_stream_channels(ObjectId device) {
  return layout_of(device, prop::SCOPE_INPUT);
}

// Decodes a buffer list by offsets: a 4-byte count, the first buffer at byte 8, then one each 16
// bytes, with the channel count in its first 4 bytes. Two buffers need 8 + 32 = 40 bytes and have
// their counts at 8 and 24. The result has one entry per buffer.
HalResult<std::vector<std::uint32_t>> CoreAudio::layout_of(ObjectId device, std::uint32_t scope) {
  std::uint32_t len = 0;
  auto words = get_bytes(device, address(prop::STREAM_CONFIGURATION, scope), &len);
  if (!words) return std::unexpected(words.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(words->data());
  if (len < 4) return std::unexpected(HalError::malformed(STREAM_CONFIGURATION));
  std::uint32_t count = 0;
  std::memcpy(&count, bytes, 4);
  // Checked before `count` sizes the vector or steers the reads. The 64-bit arithmetic keeps a
  // huge count from wrapping to a small size, and a count of zero passes with just the four bytes
  // of the count.
  if (count != 0 && std::uint64_t(len) < 8 + 16 * std::uint64_t(count))
    return std::unexpected(HalError::malformed(STREAM_CONFIGURATION));
  std::vector<std::uint32_t> channels(count);
  for (std::uint32_t i = 0; i < count; ++i) std::memcpy(&channels[i], bytes + 8 + 16 * i, 4);
  return channels;
}

HalResult<std::string> CoreAudio::output_channel_name(ObjectId device, std::uint32_t channel) {
  auto s = get_string_at(device, address(prop::ELEMENT_NAME, prop::SCOPE_OUTPUT, channel));
  // A status from the library turns into an empty name, so a caller going through the channels
  // isn't stopped by one without a name. A malformed reply is still passed on.
  if (!s && s.error().kind == HalErrorKind::Status) return std::string();
  return s;
}

HalResult<std::vector<StreamFormat>> CoreAudio::output_formats(ObjectId device) {
  return formats_of(device, prop::SCOPE_OUTPUT);
}

// Gives one format per stream, in the order of the stream list. A single stream that can't be read
// fails the whole call, so the positions in a successful result match the streams.
HalResult<std::vector<StreamFormat>> CoreAudio::formats_of(ObjectId device, std::uint32_t scope) {
  auto streams = get_u32_list(device, address(prop::STREAMS, scope));
  if (!streams) return std::unexpected(streams.error());
  std::vector<StreamFormat> out;
  out.reserve(streams->size());
  for (ObjectId s : *streams) {
    auto d = get_value<qor_ca_stream_description>(s, address(prop::VIRTUAL_FORMAT));
    if (!d) return std::unexpected(d.error());
    out.push_back({d->sample_rate, d->format_id, d->format_flags, d->bytes_per_frame,
                   d->channels_per_frame, d->bits_per_channel});
  }
  return out;
}

HalResult<double> CoreAudio::nominal_sample_rate(ObjectId device) {
  return get_value<double>(device, address(prop::NOMINAL_SAMPLE_RATE));
}

HalResult<std::vector<RateRange>> CoreAudio::available_nominal_sample_rates(ObjectId device) {
  std::uint32_t len = 0;
  auto words = get_bytes(
      device, address(prop::AVAILABLE_NOMINAL_SAMPLE_RATES, prop::SCOPE_WILDCARD), &len);
  if (!words) return std::unexpected(words.error());
  // The reply is a run of doubles taken in pairs, minimum then maximum. A reply of 40 bytes holds
  // 5 values and yields 2 ranges; the unpaired last value is ignored.
  std::size_t values = len / 8;
  std::vector<RateRange> out;
  for (std::size_t i = 0; i + 1 < values; i += 2) {
    RateRange r;
    std::memcpy(&r.minimum, &(*words)[i], 8);
    std::memcpy(&r.maximum, &(*words)[i + 1], 8);
    out.push_back(r);
  }
  return out;
}

HalResult<std::uint32_t> CoreAudio::buffer_frame_size(ObjectId device) {
  return get_value<std::uint32_t>(device, address(prop::BUFFER_FRAME_SIZE));
}

// Doesn't fail in spite of its result type: latency_of() turns each part it can't read into 0.
HalResult<OutputLatency> CoreAudio::output_latency(ObjectId device) {
  auto l = latency_of(device, prop::SCOPE_OUTPUT);
  return OutputLatency{l[0], l[1], l[2]};
}

HalResult<InputLatency> CoreAudio::input_latency(ObjectId device) {
  auto l = latency_of(device, prop::SCOPE_INPUT);
  return InputLatency{l[0], l[1], l[2]};
}

// Collects the device latency, the safety offset and the stream latency, in that order. Both
// callers copy them by position into their own struct, so a change of order has to be made there
// as well.
std::array<std::uint32_t, 3> CoreAudio::latency_of(ObjectId device, std::uint32_t scope) {
  std::array<std::uint32_t, 3> l{};
  l[0] = get_value<std::uint32_t>(device, address(prop::LATENCY, scope)).value_or(0);
  l[1] = get_value<std::uint32_t>(device, address(prop::SAFETY_OFFSET, scope)).value_or(0);
  auto streams = get_u32_list(device, address(prop::STREAMS, scope));
  // Only the first stream is asked, and a device without streams in this scope keeps the 0 set
  // above.
  if (streams && !streams->empty())
    l[2] = get_value<std::uint32_t>(streams->front(), address(prop::LATENCY, scope)).value_or(0);
  return l;
}

HalResult<ObjectId> CoreAudio::default_input_device() {
  return get_value<std::uint32_t>(SYSTEM_OBJECT, address(prop::DEFAULT_INPUT));
}

HalResult<std::vector<StreamFormat>> CoreAudio::input_formats(ObjectId device) {
  return formats_of(device, prop::SCOPE_INPUT);
}

// Read as signed, unlike the other integers here, because CoreAudio reports -1 when no process
// holds the device.
HalResult<std::int32_t> CoreAudio::hog_mode_owner(ObjectId device) {
  return get_value<std::int32_t>(device, address(prop::HOG_MODE));
}

HalResult<bool> CoreAudio::is_alive(ObjectId device) {
  auto v = get_value<std::uint32_t>(device, address(prop::IS_ALIVE));
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

HalResult<bool> CoreAudio::running_somewhere(ObjectId device) {
  auto v = get_value<std::uint32_t>(device, address(prop::RUNNING_SOMEWHERE));
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// ---- writes, IO procs and listeners ---------------------------------------

HalResult<void> CoreAudio::set_property(ObjectId device, const PropertyWrite& write) {
  // The nominal rate is the one alternative that gets through; any other write is refused before
  // the library is called.
  const auto* rate = std::get_if<write::NominalSampleRate>(&write);
  if (rate == nullptr) return std::unexpected(HalError::write_refused());
  double hz = rate->hz;
  auto a = address(prop::NOMINAL_SAMPLE_RATE);
  if (auto st = fn_.set_property_data(device, &a, 0, nullptr, sizeof hz, &hz); st != 0)
    return std::unexpected(HalError::status_of("AudioObjectSetPropertyData", st));
  return {};
}

// Key and device must both match, so a valid key used with another device counts as unknown. The
// pointer refers into `procs_` and is good only until that vector changes.
CoreAudio::ProcRecord* CoreAudio::find_proc(ObjectId device, IoProcId key) {
  auto it = std::find_if(procs_.begin(), procs_.end(),
                         [&](const ProcRecord& r) { return r.key == key && r.device == device; });
  return it == procs_.end() ? nullptr : &*it;
}

namespace {
// Registers `cell` as the client data of `trampoline` on the device; the
// library's id. A success without an id can never be destroyed, so the
// library may still call it: the cell is then kept alive for good.
template <class Cell>
HalResult<qor_ca_io_proc_id> register_cell(const CoreAudio::Functions& fn, ObjectId device,
                                           qor_ca_io_proc trampoline, std::unique_ptr<Cell>& cell) {
  qor_ca_io_proc_id id = nullptr;
  // On failure `cell` still owns its content, so the caller's unique_ptr frees it on return.
  if (auto st = fn.create_io_proc_id(device, trampoline, cell.get(), &id); st != 0)
    return std::unexpected(HalError::status_of("AudioDeviceCreateIOProcID", st));
  if (id == nullptr) {
    (void)cell.release();
    return std::unexpected(HalError::malformed("AudioDeviceCreateIOProcID"));
  }
  // Ownership hasn't moved yet: the caller has to release `cell` into a record, or the pointer
  // held by the library would dangle.
  return id;
}
}  // namespace

HalResult<IoProcId> CoreAudio::create_io_proc(ObjectId device, std::shared_ptr<IoProc> proc) {
  // The shared_ptr gets a heap cell of its own because the library keeps the raw address, while
  // the records move when the vector grows or loses an entry.
  auto cell = std::make_unique<std::shared_ptr<IoProc>>(std::move(proc));
  // Makes room before registering. An allocation failure in push_back() after the registration
  // would lose the record of a callback that the library can already reach.
  procs_.reserve(procs_.size() + 1);
  auto id = register_cell(fn_, device, detail::io_trampoline, cell);
  if (!id) return std::unexpected(std::move(id.error()));
  // The counter is shared by procs of both kinds and listeners, so a key is unique across the
  // three lists and also shows the order of creation, on which the destructor relies.
  IoProcId key = next_key_++;
  procs_.push_back({key, device, *id, cell.release()});
  return key;
}

CoreAudio::InputProcRecord* CoreAudio::find_input_proc(ObjectId device, IoProcId key) {
  auto it = std::find_if(input_procs_.begin(), input_procs_.end(),
                         [&](const InputProcRecord& r) { return r.key == key && r.device == device; });
  return it == input_procs_.end() ? nullptr : &*it;
}

// Looks in both lists, which lets start() and stop() serve output and input procs alike. Null
// means that this pair of device and key has no record.
qor_ca_io_proc_id CoreAudio::registration(ObjectId device, IoProcId key) {
  if (ProcRecord* rec = find_proc(device, key)) return rec->id;
  if (InputProcRecord* rec = find_input_proc(device, key)) return rec->id;
  return nullptr;
}

// Switches all streams of one scope on or off for a single proc. Returns a library status, with 0
// also when the scope has no streams and so nothing to set.
std::int32_t CoreAudio::set_usage(ObjectId device, qor_ca_io_proc_id id, std::uint32_t scope, bool on) {
  auto streams = get_u32_list(device, address(prop::STREAMS, scope));
  // get_u32_list() fails only with a status from the library, so the number returned here isn't 0
  // and the caller sees the failure.
  if (!streams) return streams.error().status;
  if (streams->empty()) return 0;
  // The request is a header followed by one 4-byte flag per stream, so its length varies: three
  // streams take `head` + 12 bytes. It is put together in a byte buffer, as the struct alone has
  // no room for a longer list.
  const std::size_t head = offsetof(qor_ca_stream_usage, on);
  std::vector<unsigned char> bytes(head + 4 * streams->size());
  qor_ca_stream_usage u{};
  u.proc = id;
  u.count = std::uint32_t(streams->size());
  std::memcpy(bytes.data(), &u, head);
  const std::uint32_t flag = on ? 1 : 0;
  for (std::size_t i = 0; i < streams->size(); ++i) std::memcpy(bytes.data() + head + 4 * i, &flag, 4);
  auto a = address(prop::IO_PROC_STREAM_USAGE, scope);
  const auto st = fn_.set_property_data(device, &a, 0, nullptr, std::uint32_t(bytes.size()), bytes.data());
  // A library without stream usage gives every proc every stream.
  return st == prop::UNKNOWN_PROPERTY ? 0 : st;
}

// Sets the stream usage before any key is returned, so start() can't run the proc with the default
// usage. If either scope fails, the registration is undone and no record is kept.
HalResult<IoProcId> CoreAudio::create_input_io_proc(ObjectId device, std::shared_ptr<InputIoProc> proc) {
  auto cell = std::make_unique<std::shared_ptr<InputIoProc>>(std::move(proc));
  input_procs_.reserve(input_procs_.size() + 1);
  auto registered = register_cell(fn_, device, detail::input_trampoline, cell);
  if (!registered) return std::unexpected(std::move(registered.error()));
  qor_ca_io_proc_id id = *registered;
  // The input only: a duplex device then opens nothing for output on its behalf.
  std::int32_t st = set_usage(device, id, prop::SCOPE_INPUT, true);
  if (st == 0) st = set_usage(device, id, prop::SCOPE_OUTPUT, false);
  if (st != 0) {
    // Still registered when the destruction fails: the library may call it.
    if (fn_.destroy_io_proc_id(device, id) != 0) (void)cell.release();
    return std::unexpected(HalError::status_of("AudioObjectSetPropertyData", st));
  }
  IoProcId key = next_key_++;
  input_procs_.push_back({key, device, id, cell.release()});
  return key;
}

// Gives the proc back to the caller on success. When the device is gone, record and cell are
// dropped but the status is still reported, and a second call finds no such proc. After any other
// failure the record stays, so the call can be repeated.
HalResult<std::shared_ptr<InputIoProc>> CoreAudio::destroy_input_io_proc(ObjectId device, IoProcId key) {
  InputProcRecord* rec = find_input_proc(device, key);
  if (rec == nullptr) return std::unexpected(HalError::no_such_io_proc());
  if (auto st = fn_.destroy_io_proc_id(device, rec->id); st != 0) {
    if (device_gone(st)) {
      delete rec->cell;
      *rec = input_procs_.back();
      // The last record has filled the gap, which avoids shifting the rest but breaks the order by
      // key; pointers from find_input_proc() are invalid from here on.
      input_procs_.pop_back();
    }
    return std::unexpected(HalError::status_of("AudioDeviceDestroyIOProcID", st));
  }
  // Takes the cell out of the record before the next line overwrites that record, else the pointer
  // would be lost.
  std::unique_ptr<std::shared_ptr<InputIoProc>> cell(rec->cell);
  *rec = input_procs_.back();
  input_procs_.pop_back();
  return std::move(*cell);
}

// Accepts keys from create_io_proc() and create_input_io_proc(); an unknown pair is reported
// without calling the library.
HalResult<void> CoreAudio::start(ObjectId device, IoProcId key) {
  qor_ca_io_proc_id id = registration(device, key);
  if (id == nullptr) return std::unexpected(HalError::no_such_io_proc());
  if (auto st = fn_.device_start(device, id); st != 0)
    return std::unexpected(HalError::status_of("AudioDeviceStart", st));
  return {};
}

// Leaves the record and the registration in place, so the same key can be started again or
// destroyed later.
HalResult<void> CoreAudio::stop(ObjectId device, IoProcId key) {
  qor_ca_io_proc_id id = registration(device, key);
  if (id == nullptr) return std::unexpected(HalError::no_such_io_proc());
  if (auto st = fn_.device_stop(device, id); st != 0)
    return std::unexpected(HalError::status_of("AudioDeviceStop", st));
  return {};
}

// Follows the same three outcomes as destroy_input_io_proc(), on the list of output procs: a proc
// returned, a lost device cleaned up but reported, or a record kept for another try.
HalResult<std::shared_ptr<IoProc>> CoreAudio::destroy_io_proc(ObjectId device, IoProcId key) {
  ProcRecord* rec = find_proc(device, key);
  if (rec == nullptr) return std::unexpected(HalError::no_such_io_proc());
  if (auto st = fn_.destroy_io_proc_id(device, rec->id); st != 0) {
    if (device_gone(st)) {
      delete rec->cell;
      *rec = procs_.back();
      procs_.pop_back();
    }
    return std::unexpected(HalError::status_of("AudioDeviceDestroyIOProcID", st));
  }
  // From here the cell is freed on return, while the shared_ptr inside moves out to the caller,
  // who decides when the proc itself is released.
  std::unique_ptr<std::shared_ptr<IoProc>> cell(rec->cell);
  *rec = procs_.back();
  procs_.pop_back();
  return std::move(*cell);
}

HalResult<ListenerId> CoreAudio::add_overload_listener(
    ObjectId device, std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  // The cell holds a share of the counter, so the counter outlives the caller's own reference for
  // as long as the listener may add to it.
  auto cell = std::make_unique<std::shared_ptr<std::atomic<std::uint64_t>>>(std::move(counter));
  // Reserved ahead of the registration for the same reason as in create_io_proc().
  listeners_.reserve(listeners_.size() + 1);
  auto a = address(prop::PROCESSOR_OVERLOAD);
  if (auto st = fn_.add_property_listener(device, &a, detail::overload_trampoline, cell.get());
      st != 0)
    return std::unexpected(HalError::status_of("AudioObjectAddPropertyListener", st));
  ListenerId key = next_key_++;
  listeners_.push_back({key, device, cell.release()});
  return key;
}

HalResult<void> CoreAudio::remove_overload_listener(ObjectId device, ListenerId key) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerRecord& r) {
    return r.key == key && r.device == device;
  });
  if (it == listeners_.end()) return std::unexpected(HalError::no_such_listener());
  // Address, trampoline and cell must equal those used for adding, because the library identifies
  // a listener by them.
  auto a = address(prop::PROCESSOR_OVERLOAD);
  const auto st = fn_.remove_property_listener(device, &a, detail::overload_trampoline, it->cell);
  // Any other failure keeps the cell: the library may still call the listener.
  // A lost device took its listeners with it, so nothing calls this one again.
  if (st != 0 && !device_gone(st)) return std::unexpected(HalError::status_of("AudioObjectRemovePropertyListener", st));
  // Freed before the next line replaces the record with the last one, which carries a different
  // cell.
  delete it->cell;
  *it = listeners_.back();
  listeners_.pop_back();
  // Reached with a non-zero status only when the device is gone: the listener has been forgotten,
  // yet the caller still learns of the loss.
  if (st != 0) return std::unexpected(HalError::status_of("AudioObjectRemovePropertyListener", st));
  return {};
}

}  // namespace mac
}  // namespace qor_ffi::coreaudio
