// The flat layer: modules, classes, instances, buses, parameters, units,
// the MIDI mapping, state, the editor view and processing.
#include "qor_vst3_shim/shim.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qor_vst3_shim/host_objects.hpp"

namespace {

namespace v3 = qor_vst3_abi;

/// Our reference on a stream, released however the call that used it ends.
struct StreamRef {
  // Null is allowed and skipped by the destructor. Holding the stream this way means an early
  // return or an exception from the plug-in still gives the reference back.
  qor_vst3_shim::MemoryStream* s;
  ~StreamRef() {
    if (s != nullptr) s->release();
  }
};
using qor_vst3_shim::ComponentHandler;
using qor_vst3_shim::HostApplication;
using qor_vst3_shim::MemoryStream;

// kThrew reports an exception caught at this boundary, which keeps it apart from kFailed, where a
// call merely returned an unsuccessful result. kRefused covers requests turned down, such as a
// relative path, a region that is too small or state the plug-in will not take.
constexpr int kOk = 0, kFailed = 1, kThrew = 2, kRefused = 3;
constexpr int kAbi = 5;
// Must stay a power of two, because ring positions are turned into slots with `& (kOutRing - 1)`.
constexpr std::uint32_t kOutRing = 1024;

// Copies what fits and always terminates: with len 5, the text "failed" becomes "fail" plus the
// zero byte. A null or zero-length buffer means the caller does not want the text.
void put_err(char* err, std::size_t len, std::string_view text) noexcept {
  if (err == nullptr || len == 0) return;
  const std::size_t n = std::min(text.size(), len - 1);
  std::memcpy(err, text.data(), n);
  err[n] = 0;
}

// Clears the whole array first, so the copy is terminated and no stale bytes follow it. strnlen
// stops at N - 1, so `from` may lack a terminator only if it is at least that long.
template <std::size_t N>
void put_text(char (&to)[N], const char* from) noexcept {
  std::memset(to, 0, N);
  if (from == nullptr) return;
  const std::size_t n = strnlen(from, N - 1);
  std::memcpy(to, from, n);
}

/// The plug-in's interface `T` on `obj`, with a reference of its own, or null.
template <class T>
T* query(v3::FUnknown* obj) {
  if (obj == nullptr) return nullptr;
  void* p = nullptr;
  // A successful queryInterface adds a reference, so whoever gets a non-null result must release
  // it.
  if (obj->queryInterface(T::iid.data(), &p) != v3::kResultOk) return nullptr;
  return static_cast<T*>(p);
}

// Nulls the caller's pointer as well, so a later cleanup pass that tests for null does not release
// the same reference twice.
template <class T>
void drop(T*& p) noexcept {
  if (p != nullptr) p->release();
  p = nullptr;
}

/// The output ring the block's thread fills and the control side drains.
struct OutRing {
  struct Entry {
    std::uint32_t id;
    std::uint32_t pad;
    double value;
  };
  Entry entries[kOutRing];
  // head and tail count up freely and are masked only when a slot is addressed. The processing
  // call alone writes head and the draining side alone writes tail, so the ring works without a
  // lock for one thread on each side.
  std::atomic<std::uint32_t> head;
  std::atomic<std::uint32_t> tail;
  // Counts values lost because the ring was full. It restarts from zero when prepare lays out a
  // new ring.
  std::atomic<std::uint64_t> dropped;
};
// 1024 entries of 16 bytes are 16384, and two 4-byte positions plus one 8-byte counter add 16. The
// check catches padding that would change the size of the region the caller must supply.
static_assert(sizeof(OutRing) == 16400);

// Case does not matter, so "Foo.VST3" matches. A name that is nothing but the extension does not,
// which keeps the stem cut from it from being empty.
bool ends_with_vst3(std::string_view name) {
  if (name.size() <= 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".vst3";
}

}  // namespace

// One loaded bundle. It owns the library handle and one factory reference, while host points to
// the process-wide object and is not released here. Instances run code from this library, so they
// must all be destroyed before the module is closed.
struct qor_vst3_module {
  void* handle = nullptr;
  v3::ModuleExitFn exit = nullptr;
  v3::IPluginFactory* factory = nullptr;
  HostApplication* host = nullptr;
};

// One plug-in instance and all the host objects it is given. The plug-in holds plain addresses of
// handler, frame, the change lists and context, so this struct must not move or die while the
// plug-in can still call them.
struct qor_vst3_plugin {
  qor_vst3_module* module = nullptr;
  v3::IComponent* component = nullptr;
  v3::IAudioProcessor* processor = nullptr;
  v3::IEditController* controller = nullptr;
  // True when the controller is an object of its own that was initialized here and so needs its
  // own terminate. When false, a non-null controller is a second interface on the component.
  bool controller_separate = false;
  // Both are set or both are null. They are kept so that destroy can disconnect exactly the pair
  // that create connected.
  v3::IConnectionPoint* component_connection = nullptr;
  v3::IConnectionPoint* controller_connection = nullptr;
  ComponentHandler handler;
  v3::IPlugView* view = nullptr;
  qor_vst3_shim::PlugFrame frame;
  // These three hold pointers into the region passed to prepare, not memory of their own, so the
  // caller must keep that region alive as long as the instance may process.
  qor_vst3_shim::Changes input_changes;
  qor_vst3_shim::OutChanges output_changes;
  qor_vst3_shim::FixedEvents events;
  // Also lies in the caller's region. Null until the first prepare, which is how process and the
  // flush tell that no region has been laid out.
  OutRing* out_ring = nullptr;
  v3::ProcessContext context{};
  double sample_rate = 48000;
  // Stays 0 until a prepare has got its setup accepted; reactivate uses that to refuse an instance
  // with no settings to repeat.
  int max_block = 0;
  int process_mode = 0;
  bool active = false;
};

extern "C" {

int qor_vst3_shim_abi() { return kAbi; }

int qor_vst3_module_open(const char* path, qor_vst3_module** out, char* err, std::size_t err_len) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || path[0] != '/') {
    put_err(err, err_len, "not an absolute path");
    return kRefused;
  }
  try {
    // X.vst3/Contents/x86_64-linux/X.so, a regular file of the bundle itself.
    std::string bundle = path;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    // For "/a/Foo.vst3/" the loop above strips the last slash, the leaf is "Foo.vst3", the stem
    // "Foo", and the library "/a/Foo.vst3/Contents/x86_64-linux/Foo.so". A leaf without the
    // extension is used whole as the stem.
    const std::string leaf = bundle.substr(bundle.rfind('/') + 1);
    const std::string stem = ends_with_vst3(leaf) ? leaf.substr(0, leaf.size() - 5) : leaf;
    const std::string so = bundle + "/Contents/x86_64-linux/" + stem + ".so";
    struct stat st{};
    char* real_so = nullptr;
    char* real_bundle = nullptr;
    bool inside = false;
    // lstat does not follow a link in the last component, so a library that is itself a symbolic
    // link is turned down. Links among the directories above it are dealt with by comparing the
    // resolved paths.
    if (::lstat(so.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      real_so = ::realpath(so.c_str(), nullptr);
      real_bundle = ::realpath(bundle.c_str(), nullptr);
      // The added "/" matters: without it a library under "/a/Foo.vst3-old" would count as inside
      // "/a/Foo.vst3".
      inside = real_so != nullptr && real_bundle != nullptr &&
               std::string_view(real_so).starts_with(std::string(real_bundle) + "/");
    }
    // realpath allocated both strings because it was given a null buffer. Either may still be null
    // here, which free accepts.
    std::free(real_so);
    std::free(real_bundle);
    if (!inside) {
      put_err(err, err_len, "cannot load the bundle");
      return kFailed;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
    // RTLD_LOCAL keeps this bundle's symbols from satisfying those of other libraries loaded
    // afterwards.
    void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      put_err(err, err_len, e != nullptr ? e : "cannot load the bundle");
      return kFailed;
    }
    auto entry = reinterpret_cast<v3::ModuleEntryFn>(::dlsym(handle, "ModuleEntry"));
    auto exit = reinterpret_cast<v3::ModuleExitFn>(::dlsym(handle, "ModuleExit"));
    auto get = reinterpret_cast<v3::GetPluginFactoryFn>(::dlsym(handle, "GetPluginFactory"));
    // All three are checked before any is called, so a library that lacks one is unloaded without
    // having been entered.
    if (entry == nullptr || exit == nullptr || get == nullptr) {
      ::dlclose(handle);
      put_err(err, err_len, "the bundle lacks ModuleEntry, ModuleExit or GetPluginFactory");
      return kFailed;
    }
    // ModuleEntry has to succeed before the factory is asked for. When it fails, ModuleExit is not
    // called, since there is no completed entry to undo.
    if (!entry(handle)) {
      ::dlclose(handle);
      put_err(err, err_len, "ModuleEntry failed");
      return kFailed;
    }
    v3::IPluginFactory* factory = get();
    if (factory == nullptr) {
      // The entry did succeed on this path, so it is paired with an exit before the library is
      // unloaded.
      exit();
      ::dlclose(handle);
      put_err(err, err_len, "GetPluginFactory returned null");
      return kFailed;
    }
    auto* m = new qor_vst3_module{handle, exit, factory, &HostApplication::global()};
    // The third factory interface is optional. A factory without it gets the host object only
    // through the initialize calls made for each instance.
    if (auto* f3 = query<v3::IPluginFactory3>(factory)) {
      f3->setHostContext(m->host);
      f3->release();
    }
    if (out != nullptr) *out = m;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

// The order is fixed: the factory's code lives in the library, so its reference goes first, then
// ModuleExit runs, and only then is the library unloaded. If one of the calls throws, the rest are
// skipped but the wrapper is still deleted.
void qor_vst3_module_close(qor_vst3_module* m) {
  if (m == nullptr) return;
  try {
    v3::IPluginFactory* f = m->factory;
    m->factory = nullptr;
    if (f != nullptr) f->release();
    if (m->exit != nullptr) m->exit();
    if (m->handle != nullptr) ::dlclose(m->handle);
  } catch (...) {}
  delete m;
}

// The pointer is borrowed. No reference is added, so it must not be released by the caller or used
// after the module is closed.
v3::IPluginFactory* qor_vst3_module_factory(qor_vst3_module* m) { return m != nullptr ? m->factory : nullptr; }

int qor_vst3_factory_vendor(qor_vst3_module* m, char* buf, std::size_t len) {
  if (buf != nullptr && len > 0) buf[0] = 0;
  if (m == nullptr || m->factory == nullptr) return kFailed;
  try {
    v3::PFactoryInfo info{};
    if (m->factory->getFactoryInfo(&info) != v3::kResultOk) return kFailed;
    // The plug-in fills a fixed array and may leave it unterminated, so the last byte is forced to
    // zero before the array is read as a string.
    info.vendor[sizeof info.vendor - 1] = 0;
    put_err(buf, len, info.vendor);
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_class_count(qor_vst3_module* m) {
  if (m == nullptr || m->factory == nullptr) return 0;
  try {
    return m->factory->countClasses();
  } catch (...) {
    return 0;
  }
}

int qor_vst3_class_get(qor_vst3_module* m, int index, qor_vst3_class_info* out) {
  if (out == nullptr) return kFailed;
  // Cleared before the other checks, so a failed call leaves zeros and empty strings rather than
  // the caller's old contents.
  std::memset(out, 0, sizeof *out);
  if (m == nullptr || m->factory == nullptr) return kFailed;
  try {
    v3::PClassInfo info{};
    if (m->factory->getClassInfo(index, &info) != v3::kResultOk) return kFailed;
    std::memcpy(out->cid, info.cid, 16);
    out->cardinality = info.cardinality;
    // The same guard as for the vendor: the last byte of each plug-in array is set to zero before
    // it is copied as text.
    info.category[31] = 0;
    info.name[63] = 0;
    put_text(out->category, info.category);
    put_text(out->name, info.name);
    // The extended record is optional. Without it the call still succeeds, with vendor, version,
    // SDK version and subcategories empty and the flags zero.
    if (auto* f2 = query<v3::IPluginFactory2>(m->factory)) {
      v3::PClassInfo2 i2{};
      const bool got = f2->getClassInfo2(index, &i2) == v3::kResultOk;
      f2->release();
      if (got) {
        i2.subCategories[127] = i2.vendor[63] = i2.version[63] = i2.sdkVersion[63] = 0;
        out->class_flags = i2.classFlags;
        put_text(out->vendor, i2.vendor);
        put_text(out->version, i2.version);
        put_text(out->sdk_version, i2.sdkVersion);
        put_text(out->subcategories, i2.subCategories);
      }
    }
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

void qor_vst3_plugin_destroy(qor_vst3_plugin* p) {
  if (p == nullptr) return;
  try {
    if (p->active) {
      // Cleared before the calls, so the flag is already down if one of them throws. Processing is
      // switched off before the component is deactivated, the reverse of how it was started.
      p->active = false;
      p->processor->setProcessing(0);
      p->component->setActive(0);
    }
    // The two halves are separated while both are still alive and not yet terminated, since each
    // may hold a pointer to the other.
    if (p->component_connection != nullptr && p->controller_connection != nullptr) {
      p->component_connection->disconnect(p->controller_connection);
      p->controller_connection->disconnect(p->component_connection);
    }
    drop(p->component_connection);
    drop(p->controller_connection);
    if (p->controller != nullptr) {
      // The handler is a member of *p and dies with it, so the controller must let go of it first.
      p->controller->setComponentHandler(nullptr);
      // A combined object is terminated once, through the component below. Calling terminate here
      // as well would do it twice on the same object.
      if (p->controller_separate) p->controller->terminate();
      drop(p->controller);
    }
    drop(p->processor);
    // Only terminated here. The component's reference is given back by the second pass below,
    // which finds the pointers already dropped as null and leaves them alone.
    if (p->component != nullptr) p->component->terminate();
  } catch (...) {}
  // Whatever the sequence stopped at, the host's own references still go.
  const auto release = [](auto*& obj) {
    // Each release has its own try, so one that throws does not keep the remaining references from
    // being given back.
    try {
      if (obj != nullptr) obj->release();
    } catch (...) {}
    obj = nullptr;
  };
  release(p->component_connection);
  release(p->controller_connection);
  release(p->controller);
  release(p->processor);
  release(p->component);
  release(p->view);
  delete p;
}

int qor_vst3_plugin_create(qor_vst3_module* m, const std::uint8_t cid[16], qor_vst3_plugin** out, char* err,
                           std::size_t err_len) {
  if (out != nullptr) *out = nullptr;
  if (m == nullptr || m->factory == nullptr || cid == nullptr) {
    put_err(err, err_len, "createInstance (IComponent) failed");
    return kFailed;
  }
  // Declared outside the try so the handler at the end can destroy a partly built instance. It is
  // still null if the allocation itself failed, and destroy accepts that.
  qor_vst3_plugin* p = nullptr;
  try {
    p = new qor_vst3_plugin;
    p->module = m;
    const auto fail = [&](std::string_view text) {
      put_err(err, err_len, text);
      qor_vst3_plugin_destroy(p);
      return kFailed;
    };
    void* obj = nullptr;
    if (m->factory->createInstance(cid, v3::IComponent::iid.data(), &obj) != v3::kResultOk || obj == nullptr)
      return fail("createInstance (IComponent) failed");
    p->component = static_cast<v3::IComponent*>(obj);
    if (p->component->initialize(m->host) != v3::kResultOk) {
      // Dropped here so that destroy finds no component and does not call terminate on one whose
      // initialize failed.
      drop(p->component);
      return fail("IComponent::initialize failed");
    }
    p->processor = query<v3::IAudioProcessor>(p->component);
    if (p->processor == nullptr) return fail("not an IAudioProcessor");
    std::uint8_t ctrl[16] = {};
    // A class id of sixteen zero bytes counts as naming no separate controller, even when the call
    // reports success.
    if (p->component->getControllerClassId(ctrl) == v3::kResultOk &&
        std::any_of(ctrl, ctrl + 16, [](std::uint8_t b) { return b != 0; })) {
      obj = nullptr;
      if (m->factory->createInstance(ctrl, v3::IEditController::iid.data(), &obj) == v3::kResultOk && obj != nullptr) {
        p->controller = static_cast<v3::IEditController*>(obj);
        p->controller_separate = true;
        // A separate controller that cannot be initialized does not fail the instance. It is
        // dropped, the flag is reset, and the component itself is then tried as the controller.
        if (p->controller->initialize(m->host) != v3::kResultOk) {
          drop(p->controller);
          p->controller_separate = false;
        }
      }
    }
    if (p->controller == nullptr) p->controller = query<v3::IEditController>(p->component);
    // Having no controller is a success. Parameter and unit counts are then 0, and calls that need
    // a controller report kFailed or kRefused.
    if (p->controller == nullptr) {
      *out = p;
      return kOk;
    }
    // Set before the handler is handed over, because the plug-in may call it from that moment on.
    p->handler.controller = p->controller;
    p->controller->setComponentHandler(&p->handler);
    if (p->controller_separate) {
      auto* a = query<v3::IConnectionPoint>(p->component);
      auto* b = query<v3::IConnectionPoint>(p->controller);
      // Connected only when both sides offer the interface, and in both directions, so messages
      // can travel either way. With only one side present, the reference obtained is dropped.
      if (a != nullptr && b != nullptr) {
        p->component_connection = a;
        p->controller_connection = b;
        a->connect(b);
        b->connect(a);
      } else {
        drop(a);
        drop(b);
      }
    }
    // Brings the controller's parameter values in line with the component's initial state. The
    // results are not treated as errors: a component that cannot give its state leaves the
    // controller with its own defaults.
    StreamRef stream{new MemoryStream};
    if (p->component->getState(stream.s) == v3::kResultOk) {
      // Writing leaves the position at the end of the stream, so without the rewind the controller
      // would read nothing.
      stream.s->seek(0, v3::kIBSeekSet, nullptr);
      p->controller->setComponentState(stream.s);
    }
    *out = p;
    return kOk;
  } catch (...) {
    // The half-made instance may be in any state the plug-in left it in;
    // what the layer can still release, it does.
    qor_vst3_plugin_destroy(p);
    return kThrew;
  }
}

int qor_vst3_plugin_buses(qor_vst3_plugin* p, int in_kind, int out_kind, int* in_channels, int* out_channels,
                          int* has_event_input) {
  if (in_channels != nullptr) *in_channels = 0;
  if (out_channels != nullptr) *out_channels = 0;
  if (has_event_input != nullptr) *has_event_input = 0;
  if (p == nullptr) return kFailed;
  try {
    // Kind 1 asks for mono, 2 for stereo and any other value for an empty arrangement.
    const auto arr = [](int kind) { return kind == 1 ? v3::kArrMono : kind == 2 ? v3::kArrStereo : v3::kArrEmpty; };
    const int ins = p->component->getBusCount(v3::kAudio, v3::kInput);
    const int outs = p->component->getBusCount(v3::kAudio, v3::kOutput);
    v3::SpeakerArrangement a_in = arr(in_kind), a_out = arr(out_kind);
    // Only the first bus in each direction is proposed. The result is ignored on purpose of what
    // follows: the plug-in may settle on something else, so the channel counts come from the
    // arrangement read back.
    p->processor->setBusArrangements(ins > 0 ? &a_in : nullptr, ins > 0 ? 1 : 0, outs > 0 ? &a_out : nullptr,
                                     outs > 0 ? 1 : 0);
    // An arrangement has one bit per speaker, so the number of set bits is the channel count:
    // stereo has two bits set and gives 2.
    const auto speakers = [](v3::SpeakerArrangement a) { return static_cast<int>(__builtin_popcountll(a)); };
    if (ins > 0) {
      v3::SpeakerArrangement got = 0;
      p->processor->getBusArrangement(v3::kInput, 0, &got);
      p->component->activateBus(v3::kAudio, v3::kInput, 0, 1);
      if (in_channels != nullptr) *in_channels = speakers(got);
    }
    if (outs > 0) {
      v3::SpeakerArrangement got = 0;
      p->processor->getBusArrangement(v3::kOutput, 0, &got);
      p->component->activateBus(v3::kAudio, v3::kOutput, 0, 1);
      if (out_channels != nullptr) *out_channels = speakers(got);
    }
    if (p->component->getBusCount(v3::kEvent, v3::kInput) > 0) {
      p->component->activateBus(v3::kEvent, v3::kInput, 0, 1);
      if (has_event_input != nullptr) *has_event_input = 1;
    }
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

// Adds up only the buses the plug-in marks active by default. A stereo main bus with that flag and
// a stereo side input without it give 2, not 4.
int qor_vst3_plugin_default_channels(qor_vst3_plugin* p, int direction) {
  if (p == nullptr) return 0;
  try {
    int sum = 0;
    const int n = p->component->getBusCount(v3::kAudio, direction);
    for (int i = 0; i < n; ++i) {
      v3::BusInfo info{};
      if (p->component->getBusInfo(v3::kAudio, direction, i, &info) == v3::kResultOk &&
          (info.flags & v3::kBusDefaultActive) != 0)
        sum += info.channelCount;
    }
    return sum;
  } catch (...) {
    return 0;
  }
}

int qor_vst3_param_count(qor_vst3_plugin* p) {
  if (p == nullptr || p->controller == nullptr) return 0;
  try {
    return p->controller->getParameterCount();
  } catch (...) {
    return 0;
  }
}

int qor_vst3_param_get(qor_vst3_plugin* p, int index, qor_vst3_param_info* out) {
  if (out == nullptr) return kFailed;
  std::memset(out, 0, sizeof *out);
  if (p == nullptr || p->controller == nullptr) return kFailed;
  try {
    v3::ParameterInfo info{};
    if (p->controller->getParameterInfo(index, &info) != v3::kResultOk) return kFailed;
    out->id = info.id;
    qor_vst3_shim::copy_str16(info.title, out->title, sizeof out->title);
    qor_vst3_shim::copy_str16(info.units, out->units, sizeof out->units);
    out->default_normalized = info.defaultNormalizedValue;
    out->step_count = info.stepCount;
    out->flags = info.flags;
    out->unit_id = info.unitId;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_unit_count(qor_vst3_plugin* p) {
  if (p == nullptr || p->controller == nullptr) return 0;
  try {
    auto* u = query<v3::IUnitInfo>(p->controller);
    if (u == nullptr) return 0;
    const int n = u->getUnitCount();
    u->release();
    return n;
  } catch (...) {
    return 0;
  }
}

int qor_vst3_unit_get(qor_vst3_plugin* p, int index, int* unit_id, int* parent_id) {
  if (unit_id != nullptr) *unit_id = 0;
  if (parent_id != nullptr) *parent_id = 0;
  if (p == nullptr || p->controller == nullptr) return kFailed;
  try {
    auto* u = query<v3::IUnitInfo>(p->controller);
    if (u == nullptr) return kFailed;
    v3::UnitInfo info{};
    const bool got = u->getUnitInfo(index, &info) == v3::kResultOk;
    // Released before the result is tested, so both outcomes give the reference back. info is a
    // local copy and stays usable.
    u->release();
    if (!got) return kFailed;
    if (unit_id != nullptr) *unit_id = info.id;
    if (parent_id != nullptr) *parent_id = info.parentUnitId;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_midi_mapping(qor_vst3_plugin* p, std::int16_t channel, std::int16_t controller_number,
                          std::uint32_t* param_id) {
  if (p == nullptr || p->controller == nullptr) return kFailed;
  try {
    auto* mm = query<v3::IMidiMapping>(p->controller);
    if (mm == nullptr) return kFailed;
    // Starts as "no parameter", so a plug-in that reports success without writing an id does not
    // hand back a random one. The query is made for event bus 0.
    v3::ParamID id = v3::kNoParamId;
    const bool got = mm->getMidiControllerAssignment(0, channel, controller_number, &id) == v3::kResultOk;
    mm->release();
    if (!got) return kFailed;
    if (param_id != nullptr) *param_id = id;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_controller_get_param(qor_vst3_plugin* p, std::uint32_t id, double* value) {
  if (value != nullptr) *value = 0;
  if (p == nullptr || p->controller == nullptr) return kFailed;
  try {
    const double v = p->controller->getParamNormalized(id);
    if (value != nullptr) *value = v;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

// Changes the controller's view of the value only. The processor learns of a change through the
// parameter points of a processed block, so the caller has to send it there too.
int qor_vst3_controller_set_param(qor_vst3_plugin* p, std::uint32_t id, double value) {
  if (p == nullptr || p->controller == nullptr) return kFailed;
  try {
    return p->controller->setParamNormalized(id, value) == v3::kResultOk ? kOk : kFailed;
  } catch (...) {
    return kThrew;
  }
}

// `which` is 0 for the component's state and 1 for the controller's. On success the caller owns
// the block and returns it through qor_vst3_free; on failure the outputs stay null and 0.
int qor_vst3_state_get(qor_vst3_plugin* p, int which, void** data, std::size_t* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (p == nullptr || data == nullptr || size == nullptr) return kFailed;
  if (which == 1 && p->controller == nullptr) return kFailed;
  try {
    StreamRef stream{new MemoryStream};
    const v3::tresult r = which == 0 ? p->component->getState(stream.s) : p->controller->getState(stream.s);
    if (r != v3::kResultOk) return kFailed;
    // At least one byte is requested because malloc(0) may return null, which would make a valid
    // empty state look like an allocation failure.
    void* block = std::malloc(std::max<std::size_t>(stream.s->size(), 1));
    if (block == nullptr) return kFailed;
    if (stream.s->size() > 0) std::memcpy(block, stream.s->data(), stream.s->size());
    *data = block;
    *size = stream.s->size();
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_state_set(qor_vst3_plugin* p, int which, const void* data, std::size_t size) {
  if (p == nullptr || (data == nullptr && size > 0)) return kFailed;
  if (which == 1 && p->controller == nullptr) return kFailed;
  try {
    StreamRef stream{new MemoryStream(data, size)};
    if (which == 1) return p->controller->setState(stream.s) == v3::kResultOk ? kOk : kRefused;
    if (p->component->setState(stream.s) != v3::kResultOk) return kRefused;
    // The controller gets the same bytes, rewound, so its values follow the processor's. When both
    // states are restored, the component's goes first; otherwise this step could overwrite what
    // the controller's own state had set.
    if (p->controller != nullptr) {
      stream.s->seek(0, v3::kIBSeekSet, nullptr);
      p->controller->setComponentState(stream.s);
    }
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

void qor_vst3_free(void* p) { std::free(p); }

int qor_vst3_editor_probe(qor_vst3_plugin* p) {
  if (p == nullptr || p->controller == nullptr) return kRefused;
  // An open view already passed the platform check in qor_vst3_editor_create, so no second view is
  // made just to ask.
  if (p->view != nullptr) return kOk;
  try {
    v3::IPlugView* view = p->controller->createView(v3::kEditorViewName);
    if (view == nullptr) return kRefused;
    const bool x11 = view->isPlatformTypeSupported(v3::kPlatformX11) == v3::kResultTrue;
    view->release();
    return x11 ? kOk : kRefused;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_editor_create(qor_vst3_plugin* p, int* width, int* height, int* resizable) {
  if (p == nullptr || p->controller == nullptr || p->view != nullptr) return kRefused;
  try {
    v3::IPlugView* view = p->controller->createView(v3::kEditorViewName);
    if (view == nullptr) return kRefused;
    if (view->isPlatformTypeSupported(v3::kPlatformX11) != v3::kResultTrue) {
      view->release();
      return kRefused;
    }
    v3::ViewRect r{};
    // Used when the plug-in gives no size. The lower bound of 10 applied below also covers an
    // empty or inverted rectangle.
    int w = 400, h = 300;
    if (view->getSize(&r) == v3::kResultOk) {
      w = r.right - r.left;
      h = r.bottom - r.top;
    }
    if (width != nullptr) *width = std::max(w, 10);
    if (height != nullptr) *height = std::max(h, 10);
    if (resizable != nullptr) *resizable = view->canResize() == v3::kResultTrue ? 1 : 0;
    // Stored last, so a view that was refused is never left in the instance.
    p->view = view;
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_editor_attach(qor_vst3_plugin* p, void* parent, qor_vst3_set_size_fn set_size,
                           qor_vst3_get_size_fn get_size, void* context) {
  if (p == nullptr || parent == nullptr || p->view == nullptr) return kFailed;
  try {
    // The frame is filled in before the plug-in sees it, and set before attached, because a
    // plug-in may ask for a resize while it is attaching.
    p->frame.view = p->view;
    p->frame.set_size = set_size;
    p->frame.get_size = get_size;
    p->frame.ctx = context;
    p->view->setFrame(&p->frame);
    return p->view->attached(parent, v3::kPlatformX11) == v3::kResultOk ? kOk : kFailed;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_editor_user_resize(qor_vst3_plugin* p, int apply, double* width, double* height) {
  if (p == nullptr || p->view == nullptr || width == nullptr || height == nullptr) return 0;
  try {
    // With apply 0 this is only a question: the plug-in may adjust the proposed size, which is
    // written back, and nothing is resized. Fractions are cut off, so 640.9 is offered as 640.
    if (apply == 0) {
      if (p->view->canResize() != v3::kResultTrue) return 0;
      v3::ViewRect r{0, 0, static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height)};
      p->view->checkSizeConstraint(&r);
      *width = r.right - r.left;
      *height = r.bottom - r.top;
      return 1;
    }
    v3::ViewRect r{0, 0, static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height)};
    // Marks the span in which the size change comes from the host. The exception path below lowers
    // it too, so it cannot stay set after a failed resize.
    p->frame.resizing = true;
    p->view->onSize(&r);
    p->frame.resizing = false;
    return 1;
  } catch (...) {
    p->frame.resizing = false;
    return 0;
  }
}

int qor_vst3_editor_close(qor_vst3_plugin* p) {
  if (p == nullptr || p->view == nullptr) return kRefused;
  bool threw = false;
  try {
    // The view leaves its parent window and gives up the frame before its reference is dropped. An
    // exception here skips the rest of this block but not the release below.
    p->view->removed();
    p->view->setFrame(nullptr);
  } catch (...) {
    threw = true;
  }
  try {
    drop(p->view);
  } catch (...) {
    threw = true;
    p->view = nullptr;
  }
  p->frame.clear();
  return threw ? kThrew : kOk;
}

// There is one run loop for the whole process, so a single call serves the editors of all loaded
// modules. The caller supplies the clock in milliseconds.
void qor_vst3_run_loop_service(std::uint64_t now_ms) { HostApplication::global().run_loop().service(now_ms); }

// ---- processing ----

std::size_t qor_vst3_rt_bytes(int params, int events) {
  // This sum must match the layout prepare builds, piece by piece: input queues, output queues,
  // event slots, ring. Counts below 1 are raised to 1 in both places, so no array is empty.
  const std::size_t p = static_cast<std::size_t>(std::max(params, 1));
  const std::size_t e = static_cast<std::size_t>(std::max(events, 1));
  return p * (sizeof(qor_vst3_shim::Queue) + sizeof(qor_vst3_shim::OutQueue)) + e * sizeof(v3::Event) + sizeof(OutRing);
}

namespace {

// Does nothing on an inactive instance, so callers need not check first. The flag falls only after
// both calls return; if one throws, the instance still counts as active.
void stop(qor_vst3_plugin* p) {
  if (!p->active) return;
  p->processor->setProcessing(0);
  p->component->setActive(0);
  p->active = false;
}

// Only 32-bit samples are ever requested. The component must be inactive at this point, so callers
// stop it first or check the flag.
bool setup(qor_vst3_plugin* p, int mode, int max_block, double rate) {
  v3::ProcessSetup s{mode, v3::kSample32, max_block, rate};
  return p->processor->setupProcessing(&s) == v3::kResultOk;
}

bool start(qor_vst3_plugin* p) {
  if (p->component->setActive(1) != v3::kResultOk) return false;
  // Raised between the two calls: once setActive has succeeded, a later stop or destroy has to
  // undo it even if setProcessing throws.
  p->active = true;
  p->processor->setProcessing(1);
  return true;
}

void drain(qor_vst3_plugin* p, bool to_controller) {
  OutRing* r = p->out_ring;
  if (r == nullptr) return;
  for (;;) {
    const std::uint32_t t = r->tail.load(std::memory_order_relaxed);
    // Acquire pairs with the release store of head in the processing call, so an entry is fully
    // written before it is read here.
    if (r->head.load(std::memory_order_acquire) == t) return;
    // Copied out before tail moves, since the slot may be overwritten as soon as the store below
    // frees it.
    const auto e = r->entries[t & (kOutRing - 1)];
    if (to_controller && p->controller != nullptr) p->controller->setParamNormalized(e.id, e.value);
    r->tail.store(t + 1, std::memory_order_release);
  }
}

}  // namespace

int qor_vst3_plugin_prepare(qor_vst3_plugin* p, int max_block, int params, int events, int offline, void* region,
                            std::size_t region_len, double sample_rate) {
  if (p == nullptr || region == nullptr || region_len < qor_vst3_rt_bytes(params, events)) return kRefused;
  try {
    // The processor may still be using the old queues and ring, so it is stopped before they are
    // replaced. The old region must remain valid until the drain on the next line has passed its
    // last values to the controller.
    stop(p);
    drain(p, true);
    const int np = std::max(params, 1), ne = std::max(events, 1);
    auto* at = static_cast<std::uint8_t*>(region);
    // The pieces are laid end to end in the same order as in qor_vst3_rt_bytes. The region stays
    // the caller's property; nothing here frees it.
    auto* queues = new (at) qor_vst3_shim::Queue[static_cast<std::size_t>(np)];
    at += sizeof(qor_vst3_shim::Queue) * static_cast<std::size_t>(np);
    auto* outs = new (at) qor_vst3_shim::OutQueue[static_cast<std::size_t>(np)];
    at += sizeof(qor_vst3_shim::OutQueue) * static_cast<std::size_t>(np);
    auto* slots = reinterpret_cast<v3::Event*>(at);
    std::memset(static_cast<void*>(slots), 0, sizeof(v3::Event) * static_cast<std::size_t>(ne));
    at += sizeof(v3::Event) * static_cast<std::size_t>(ne);
    std::memset(at, 0, sizeof(OutRing));
    p->out_ring = reinterpret_cast<OutRing*>(at);
    p->input_changes.queues = queues;
    p->input_changes.capacity = np;
    p->input_changes.count = 0;
    p->output_changes.queues = outs;
    p->output_changes.capacity = np;
    p->output_changes.count = 0;
    p->events.slots = slots;
    p->events.capacity = ne;
    p->events.count = 0;
    const int mode = offline != 0 ? v3::kOffline : v3::kRealtime;
    // From here on a failure leaves the instance inactive but already pointing at the new region,
    // so the caller must keep that region.
    if (p->processor->canProcessSampleSize(v3::kSample32) != v3::kResultTrue) return kFailed;
    if (!setup(p, mode, max_block, sample_rate)) return kFailed;
    // Recorded only after the plug-in accepted them, so reactivate repeats a setup known to have
    // worked.
    p->sample_rate = sample_rate;
    p->max_block = max_block;
    p->process_mode = mode;
    return start(p) ? kOk : kFailed;
  } catch (...) {
    return kThrew;
  }
}

// Passes a setup without activating or recording it, so neither reactivate nor the processing
// context sees these values. An active instance is refused.
int qor_vst3_plugin_setup_only(qor_vst3_plugin* p, int max_block, double sample_rate) {
  if (p == nullptr || p->active) return kFailed;
  try {
    return setup(p, v3::kRealtime, max_block, sample_rate) ? kOk : kFailed;
  } catch (...) {
    return kThrew;
  }
}

// Stops processing but keeps the pointers into the region, so outputs left in the ring can still
// be flushed. The region must live until that is done.
int qor_vst3_plugin_release(qor_vst3_plugin* p) {
  if (p == nullptr) return kOk;
  try {
    stop(p);
    return kOk;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_plugin_reactivate(qor_vst3_plugin* p) {
  // Repeats the last accepted setup on the same region, so the queues and any values waiting in
  // the ring are kept.
  if (p == nullptr || p->max_block <= 0) return kFailed;
  try {
    stop(p);
    if (!setup(p, p->process_mode, p->max_block, p->sample_rate)) return kFailed;
    return start(p) ? kOk : kFailed;
  } catch (...) {
    return kThrew;
  }
}

int qor_vst3_plugin_latency(qor_vst3_plugin* p) {
  if (p == nullptr) return 0;
  try {
    return static_cast<int>(p->processor->getLatencySamples());
  } catch (...) {
    return 0;
  }
}

int qor_vst3_plugin_take_restart(qor_vst3_plugin* p) {
  return p == nullptr ? 0 : static_cast<int>(p->handler.take_restart());
}

int qor_vst3_plugin_process(qor_vst3_plugin* p, const qor_vst3_block* b) {
  if (p == nullptr || b == nullptr || p->out_ring == nullptr) return kFailed;
  // Parameter runs: one queue per run of equal ids, over the caller's points.
  auto& in = p->input_changes;
  // Points with ids 7, 7, 9 make two queues: id 7 with two points and id 9 with one. Only
  // neighbours are joined, so the caller must group points by id; 7, 9, 7 would give two separate
  // queues for 7.
  in.count = 0;
  for (std::int32_t i = 0; i < b->param_count;) {
    std::int32_t j = i + 1;
    while (j < b->param_count && b->params[j].id == b->params[i].id) ++j;
    // Too many runs fail the whole block before the plug-in is called, whereas surplus events
    // further down are just left out.
    if (in.count >= in.capacity) return kFailed;
    auto& q = in.queues[in.count++];
    q.id = b->params[i].id;
    // The queue points straight into the caller's array without a copy, so the array must stay
    // unchanged until the call returns, and both point types must share one layout.
    q.points = reinterpret_cast<const qor_vst3_shim::ParamPoint*>(b->params + i);
    q.count = j - i;
    i = j;
  }
  auto& ev = p->events;
  ev.count = 0;
  for (std::int32_t i = 0; i < b->event_count && ev.count < ev.capacity; ++i) {
    const auto& r = b->events[i];
    v3::Event& e = ev.slots[ev.count++];
    // Slots are reused from block to block, and each kind fills only its own part of the event, so
    // old bytes are cleared first.
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    e.busIndex = 0;
    e.sampleOffset = r.offset;
    const auto ch = static_cast<std::int16_t>(r.channel);
    const auto pitch = static_cast<std::int16_t>(r.pitch);
    // Kind 0 is note on, 2 poly pressure and 3 a controller message; everything else becomes a
    // note off. The -1 in the note events is the note id, meaning that none is assigned.
    switch (r.kind) {
      case 0:
        e.type = v3::kNoteOnEvent;
        e.noteOn = {ch, pitch, 0.0f, r.velocity, 0, -1};
        break;
      case 2:
        e.type = v3::kPolyPressureEvent;
        e.polyPressure = {ch, pitch, r.velocity, -1};
        break;
      case 3:
        e.type = v3::kLegacyMIDICCOutEvent;
        // For this kind the record's pitch field carries the first data value, cut to its low 8
        // bits, and value2 the second.
        e.midiCCOut = {r.controller, static_cast<std::int8_t>(r.channel), static_cast<std::int8_t>(r.pitch & 0xFF),
                       static_cast<std::int8_t>(r.value2)};
        break;
      default:
        e.type = v3::kNoteOffEvent;
        e.noteOff = {ch, pitch, r.velocity, -1, 0.0f};
        break;
    }
  }
  auto& c = p->context;
  // Rebuilt for every block, so a field that is valid in one block cannot linger into the next.
  // Without a transport only the sample rate is filled in and no state flag is set.
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  c.sampleRate = p->sample_rate;
  if (const auto* t = b->transport) {
    c.projectTimeSamples = t->position_samples;
    c.projectTimeMusic = t->position_quarters;
    c.state = v3::kProjectTimeMusicValid;
    if (t->playing != 0) c.state |= v3::kPlaying;
    if (t->cycle_active != 0) c.state |= v3::kCycleActive;
    if (t->recording != 0) c.state |= v3::kRecording;
    // Each optional value is written together with its flag, so the plug-in is never told that an
    // unset field is valid.
    if (t->tempo_valid != 0) c.tempo = t->tempo, c.state |= v3::kTempoValid;
    if (t->time_sig_valid != 0)
      c.timeSigNumerator = t->time_sig_numerator, c.timeSigDenominator = t->time_sig_denominator,
      c.state |= v3::kTimeSigValid;
    if (t->bar_start_valid != 0) c.barPositionMusic = t->bar_start_quarters, c.state |= v3::kBarPositionValid;
    if (t->cycle_valid != 0)
      c.cycleStartMusic = t->cycle_start, c.cycleEndMusic = t->cycle_end, c.state |= v3::kCycleValid;
    if (t->system_time_valid != 0) c.systemTime = t->system_time, c.state |= v3::kSystemTimeValid;
  }
  p->output_changes.count = 0;
  v3::AudioBusBuffers ins{}, outs{};
  ins.numChannels = b->input_count;
  ins.channelBuffers32 = b->inputs;
  outs.numChannels = b->output_count;
  outs.channelBuffers32 = b->outputs;
  v3::ProcessData d{};
  d.processMode = p->process_mode;
  d.symbolicSampleSize = v3::kSample32;
  d.numSamples = b->frames;
  // This counts buses, not channels: two input channels give one bus with numChannels 2, and no
  // channels give no bus and a null pointer.
  d.numInputs = b->input_count > 0 ? 1 : 0;
  d.numOutputs = b->output_count > 0 ? 1 : 0;
  d.inputs = b->input_count > 0 ? &ins : nullptr;
  d.outputs = b->output_count > 0 ? &outs : nullptr;
  d.inputParameterChanges = &p->input_changes;
  d.outputParameterChanges = &p->output_changes;
  d.inputEvents = &p->events;
  // Null tells the plug-in that events it produces are not collected.
  d.outputEvents = nullptr;
  d.processContext = &p->context;
  v3::tresult r = v3::kResultFalse;
  try {
    r = p->processor->process(&d);
  } catch (...) {
    return kThrew;
  }
  OutRing* ring = p->out_ring;
  // Of each queue only the last point is kept, since the controller needs the value at the end of
  // the block rather than the path to it. This also runs when the plug-in returned an unsuccessful
  // result, but not when it threw.
  for (std::int32_t i = 0; i < p->output_changes.count; ++i) {
    const auto& q = p->output_changes.queues[i];
    if (q.count <= 0) continue;
    const std::uint32_t h = ring->head.load(std::memory_order_relaxed);
    // The unsigned difference stays right when the positions wrap. With head 1030 and tail 6 it is
    // 1024, so the ring is full and the value is counted as dropped instead of making this thread
    // wait.
    if (h - ring->tail.load(std::memory_order_acquire) >= kOutRing) {
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The value is rounded to float precision and widened again, so 0.1 arrives as about
    // 0.1000000015.
    ring->entries[h & (kOutRing - 1)] = {q.id, 0, static_cast<double>(static_cast<float>(q.points[q.count - 1].value))};
    // Published with release only after the entry is written, so the draining side cannot see a
    // half-filled slot.
    ring->head.store(h + 1, std::memory_order_release);
  }
  return r == v3::kResultOk ? kOk : kFailed;
}

// Hands waiting output values to the controller and returns how many it took. Without a controller
// they are still removed and counted, which keeps the ring from filling up.
int qor_vst3_plugin_flush_outputs(qor_vst3_plugin* p) {
  if (p == nullptr || p->out_ring == nullptr) return 0;
  OutRing* r = p->out_ring;
  int n = 0;
  for (;;) {
    const std::uint32_t t = r->tail.load(std::memory_order_relaxed);
    if (r->head.load(std::memory_order_acquire) == t) return n;
    const auto e = r->entries[t & (kOutRing - 1)];
    if (p->controller != nullptr) {
      try {
        p->controller->setParamNormalized(e.id, e.value);
      } catch (...) {
        // tail has not moved yet, so the entry that threw stays at the front and is the first one
        // tried by the next call.
        return -1;
      }
    }
    r->tail.store(t + 1, std::memory_order_release);
    ++n;
  }
}

std::uint64_t qor_vst3_plugin_edit_count(qor_vst3_plugin* p) {
  return p == nullptr ? 0 : p->handler.edits.load(std::memory_order_acquire);
}

// Returns 1 when an edit was taken and 0 when there was none or p is null, so a caller can loop
// until it sees 0.
int qor_vst3_plugin_take_edit(qor_vst3_plugin* p, std::uint32_t* id, double* value) {
  return p != nullptr && p->handler.take_edit(id, value) ? 1 : 0;
}

std::uint64_t qor_vst3_plugin_output_dropped(qor_vst3_plugin* p) {
  return p == nullptr || p->out_ring == nullptr ? 0 : p->out_ring->dropped.load();
}

}  // extern "C"
