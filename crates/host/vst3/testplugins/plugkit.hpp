#pragma once
// What our test plug-ins share: reference counting, a factory over a table
// of classes, stream helpers and text conversion. Written against our
// interface declaration only, as any plug-in of the published interface is.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qor_vst3_abi/abi.hpp"

namespace plugkit {

namespace v3 = qor_vst3_abi;

/// `this` for `iid` when `iid` names one of `Ifaces`, FUnknown (always
/// answered as the first, so that every interface leads to one identity) or
/// IPluginBase when the first derives from it.
template <class Self, class First, class... Rest>
v3::tresult query_of(Self* self, const std::uint8_t* iid, void** obj) {
  if (obj == nullptr) return v3::kInvalidArgument;
  *obj = nullptr;
  if (v3::same_uid(iid, v3::FUnknown::iid)) *obj = static_cast<First*>(self);
  if constexpr (std::is_base_of_v<v3::IPluginBase, First>)
    if (v3::same_uid(iid, v3::IPluginBase::iid)) *obj = static_cast<v3::IPluginBase*>(static_cast<First*>(self));
  const auto try_one = [&](auto* as) {
    using T = std::remove_pointer_t<decltype(as)>;
    if (*obj == nullptr && v3::same_uid(iid, T::iid)) *obj = static_cast<T*>(self);
  };
  try_one(static_cast<First*>(nullptr));
  (try_one(static_cast<Rest*>(nullptr)), ...);
  if (*obj == nullptr) return v3::kNoInterface;
  static_cast<First*>(self)->addRef();
  return v3::kResultOk;
}

/// Reference counting for a plug-in object; the last release deletes it.
#define PLUGKIT_REFCOUNT(Self)                        \
  std::atomic<std::uint32_t> refs_{1};                \
  std::uint32_t addRef() override { return ++refs_; } \
  std::uint32_t release() override {                  \
    const std::uint32_t left = --refs_;               \
    if (left == 0) delete this;                       \
    return left;                                      \
  }

inline void to16(std::u16string_view in, v3::char16* out, std::size_t cap) {
  const std::size_t n = std::min(in.size(), cap - 1);
  std::copy_n(in.data(), n, out);
  out[n] = 0;
}

inline void to16(std::string_view in, v3::char16* out, std::size_t cap) {
  std::u16string s(in.begin(), in.end());
  to16(std::u16string_view(s), out, cap);
}

template <std::size_t N>
void put(char (&to)[N], std::string_view from) {
  std::memset(to, 0, N);
  std::memcpy(to, from.data(), std::min(from.size(), N - 1));
}

/// Writes all bytes; false when the stream took fewer.
inline bool write_all(v3::IBStream* s, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(n, 1 << 20));
    std::int32_t done = 0;
    if (s->write(const_cast<std::uint8_t*>(p), chunk, &done) != v3::kResultOk || done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

/// Reads exactly n bytes; false when the stream ends first.
inline bool read_all(v3::IBStream* s, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    std::int32_t done = 0;
    const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(n, 1 << 20));
    if (s->read(p, chunk, &done) != v3::kResultOk || done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

/// Sets the silence flag of each output channel of the block that holds
/// only zeros, and clears the others' (a host may skip a silent channel).
inline void mark_silence(v3::ProcessData* d) {
  for (std::int32_t b = 0; b < d->numOutputs; ++b) {
    auto& bus = d->outputs[b];
    bus.silenceFlags = 0;
    if (bus.channelBuffers32 == nullptr) continue;
    for (std::int32_t c = 0; c < bus.numChannels && c < 64; ++c) {
      const float* x = bus.channelBuffers32[c];
      if (x != nullptr && std::all_of(x, x + std::max(d->numSamples, 0), [](float v) { return v == 0.0f; }))
        bus.silenceFlags |= std::uint64_t{1} << c;
    }
  }
}

/// Writes every output channel of the block: each main output channel
/// a copy of the same main input channel, every other one zeros; then the
/// silence flags.
inline void pass_through(v3::ProcessData* d) {
  const std::int32_t n = std::max(d->numSamples, 0);
  const v3::AudioBusBuffers* in = d->numInputs > 0 && d->inputs != nullptr ? &d->inputs[0] : nullptr;
  for (std::int32_t b = 0; b < d->numOutputs; ++b) {
    auto& bus = d->outputs[b];
    if (bus.channelBuffers32 == nullptr) continue;
    for (std::int32_t c = 0; c < bus.numChannels; ++c) {
      float* out = bus.channelBuffers32[c];
      if (out == nullptr) continue;
      const float* from = b == 0 && in != nullptr && in->channelBuffers32 != nullptr && c < in->numChannels
                              ? in->channelBuffers32[c]
                              : nullptr;
      if (from == nullptr) std::fill_n(out, n, 0.0f);
      else if (from != out) std::copy_n(from, n, out);
    }
  }
  mark_silence(d);
}

/// One class of a factory.
struct ClassDef {
  v3::Uid cid;
  const char* category;
  std::string name;
  const char* subcategories;
  /// Makes the object and answers it for `iid`.
  v3::tresult (*make)(const ClassDef& def, const std::uint8_t* iid, void** obj);
  int tag = 0;  ///< free for the plug-in's own use
};

/// A factory over a fixed list of classes (IPluginFactory3).
class Factory final : public v3::IPluginFactory3 {
 public:
  Factory(std::string vendor, std::vector<ClassDef> classes)
      : vendor_(std::move(vendor)), classes_(std::move(classes)) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Factory, v3::IPluginFactory, v3::IPluginFactory2, v3::IPluginFactory3>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Factory)
  v3::tresult getFactoryInfo(v3::PFactoryInfo* info) override {
    if (info == nullptr) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    put(info->vendor, vendor_);
    put(info->url, "https://example.invalid/qor");
    info->flags = v3::kFactoryUnicode;
    return v3::kResultOk;
  }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(classes_.size()); }
  v3::tresult getClassInfo(std::int32_t index, v3::PClassInfo* info) override {
    const ClassDef* c = common_info(index, info, false);
    if (c == nullptr) return v3::kInvalidArgument;
    put(info->name, c->name);
    return v3::kResultOk;
  }
  v3::tresult getClassInfo2(std::int32_t index, v3::PClassInfo2* info) override {
    const ClassDef* c = common_info(index, info, true);
    if (c == nullptr) return v3::kInvalidArgument;
    put(info->name, c->name);
    info->classFlags = 0;
    put(info->subCategories, c->subcategories);
    put(info->vendor, vendor_);
    put(info->version, "1.0.0");
    put(info->sdkVersion, "VST 3.7.14");
    return v3::kResultOk;
  }
  v3::tresult getClassInfoUnicode(std::int32_t index, v3::PClassInfoW* info) override {
    const ClassDef* c = common_info(index, info, true);
    if (c == nullptr) return v3::kInvalidArgument;
    to16(c->name, info->name, 64);
    put(info->subCategories, c->subcategories);
    to16(vendor_, info->vendor, 64);
    to16(std::string_view("1.0.0"), info->version, 64);
    to16(std::string_view("VST 3.7.14"), info->sdkVersion, 64);
    return v3::kResultOk;
  }
  v3::tresult setHostContext(v3::FUnknown* context) override {
    host_ = context;
    return v3::kResultOk;
  }
  v3::tresult createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) override {
    if (obj == nullptr) return v3::kInvalidArgument;
    *obj = nullptr;
    for (const auto& c : classes_)
      if (v3::same_uid(cid, c.cid)) return c.make(c, iid, obj);
    return v3::kNoInterface;
  }

 private:
  /// Checks the request and writes the fields every class record shares
  /// (the others zeroed first when `clear`); the class, none for a bad request.
  template <class Info>
  const ClassDef* common_info(std::int32_t index, Info* info, bool clear) {
    if (info == nullptr || index < 0 || index >= countClasses()) return nullptr;
    if (clear) std::memset(info, 0, sizeof *info);
    const auto& c = classes_[static_cast<std::size_t>(index)];
    std::memcpy(info->cid, c.cid.data(), 16);
    info->cardinality = v3::kManyInstances;
    put(info->category, c.category);
    return &c;
  }

  std::string vendor_;
  std::vector<ClassDef> classes_;
  v3::FUnknown* host_ = nullptr;
};

/// Makes a `T` from the class definition and answers it for `iid`.
template <class T>
v3::tresult make_as(const ClassDef& def, const std::uint8_t* iid, void** obj) {
  auto* t = new T(def);
  const v3::tresult r = t->queryInterface(iid, obj);
  t->release();
  return r;
}

/// The processor side most of our classes answer alike: one audio bus each
/// way of two channels, 32-bit samples only, no latency, no tail and no
/// separate controller. A class overrides what it does otherwise.
class StereoProcessor : public v3::IComponent, public v3::IAudioProcessor {
 public:
  v3::tresult getControllerClassId(std::uint8_t*) override { return v3::kResultFalse; }
  v3::tresult setIoMode(std::int32_t) override { return v3::kResultOk; }
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == v3::kAudio ? 1 : 0; }
  v3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, v3::BusInfo* bus) override {
    if (bus == nullptr || type != v3::kAudio || index != 0) return v3::kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = v3::kAudio;
    bus->direction = dir;
    bus->channelCount = 2;
    bus->flags = v3::kBusDefaultActive;
    return v3::kResultOk;
  }
  v3::tresult getRoutingInfo(v3::RoutingInfo*, v3::RoutingInfo*) override { return v3::kNotImplemented; }
  v3::tresult activateBus(std::int32_t, std::int32_t, std::int32_t, v3::TBool) override { return v3::kResultOk; }
  v3::tresult setActive(v3::TBool) override { return v3::kResultOk; }
  v3::tresult setBusArrangements(v3::SpeakerArrangement*, std::int32_t, v3::SpeakerArrangement*,
                                 std::int32_t) override {
    return v3::kResultOk;
  }
  v3::tresult getBusArrangement(std::int32_t, std::int32_t, v3::SpeakerArrangement* arr) override {
    if (arr == nullptr) return v3::kInvalidArgument;
    *arr = v3::kArrStereo;
    return v3::kResultOk;
  }
  v3::tresult canProcessSampleSize(std::int32_t size) override {
    return size == v3::kSample32 ? v3::kResultTrue : v3::kResultFalse;
  }
  std::uint32_t getLatencySamples() override { return 0; }
  v3::tresult setupProcessing(v3::ProcessSetup*) override { return v3::kResultOk; }
  v3::tresult setProcessing(v3::TBool) override { return v3::kResultOk; }
  std::uint32_t getTailSamples() override { return 0; }
  v3::tresult process(v3::ProcessData* d) override {
    if (d == nullptr) return v3::kInvalidArgument;
    pass_through(d);
    return v3::kResultOk;
  }
};

/// The controller side's plain answers: no parameters, plain values the
/// normalized ones, no text forms and no editor.
class PlainController : public v3::IEditController {
 public:
  v3::tresult setComponentState(v3::IBStream*) override { return v3::kResultOk; }
  std::int32_t getParameterCount() override { return 0; }
  v3::tresult getParameterInfo(std::int32_t, v3::ParameterInfo*) override { return v3::kInvalidArgument; }
  v3::tresult getParamStringByValue(v3::ParamID, v3::ParamValue, v3::String128) override { return v3::kResultFalse; }
  v3::tresult getParamValueByString(v3::ParamID, v3::char16*, v3::ParamValue*) override { return v3::kResultFalse; }
  v3::ParamValue normalizedParamToPlain(v3::ParamID, v3::ParamValue v) override { return v; }
  v3::ParamValue plainParamToNormalized(v3::ParamID, v3::ParamValue v) override { return v; }
  v3::ParamValue getParamNormalized(v3::ParamID) override { return 0; }
  v3::tresult setParamNormalized(v3::ParamID, v3::ParamValue) override { return v3::kResultFalse; }
  v3::tresult setComponentHandler(v3::IComponentHandler*) override { return v3::kResultOk; }
  v3::IPlugView* createView(v3::FIDString) override { return nullptr; }
};

/// A class that is its own controller. Its state is one state for both
/// sides, so getState and setState are the class's own to write.
class OneObjectEffect : public StereoProcessor, public PlainController {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<OneObjectEffect, v3::IComponent, v3::IAudioProcessor, v3::IEditController>(this, iid, obj);
  }
  v3::tresult initialize(v3::FUnknown*) override { return v3::kResultOk; }
  v3::tresult terminate() override { return v3::kResultOk; }
};

/// An X11 editor view that takes no keys, wheel or focus, and ticks on a
/// timer of the host's run loop once started.
class X11View : public v3::IPlugView, public v3::ITimerHandler {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<X11View, v3::IPlugView, v3::ITimerHandler>(this, iid, obj);
  }
  v3::tresult isPlatformTypeSupported(v3::FIDString type) override {
    return type != nullptr && std::strcmp(type, v3::kPlatformX11) == 0 ? v3::kResultTrue : v3::kResultFalse;
  }
  v3::tresult removed() override {
    if (loop_ != nullptr) loop_->unregisterTimer(this), loop_->release(), loop_ = nullptr;
    return v3::kResultOk;
  }
  v3::tresult onWheel(float) override { return v3::kResultFalse; }
  v3::tresult onKeyDown(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult onKeyUp(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult onFocus(v3::TBool) override { return v3::kResultOk; }
  v3::tresult setFrame(v3::IPlugFrame* frame) override {
    frame_ = frame;
    return v3::kResultOk;
  }

 protected:
  /// Registers a 50 ms timer with the frame's run loop, when the frame has one.
  void start_timer() {
    void* p = nullptr;
    if (frame_ != nullptr && frame_->queryInterface(v3::IRunLoop::iid.data(), &p) == v3::kResultOk && p != nullptr) {
      loop_ = static_cast<v3::IRunLoop*>(p);
      loop_->registerTimer(this, 50);
    }
  }

  v3::IPlugFrame* frame_ = nullptr;
  v3::IRunLoop* loop_ = nullptr;
};

/// A connection point that keeps the peer it is connected to.
class PeerPoint : public v3::IConnectionPoint {
 public:
  v3::tresult connect(v3::IConnectionPoint* other) override {
    peer_ = other;
    return v3::kResultOk;
  }
  v3::tresult disconnect(v3::IConnectionPoint*) override {
    peer_ = nullptr;
    return v3::kResultOk;
  }

 protected:
  v3::IConnectionPoint* peer_ = nullptr;
};

/// Sends `id` with one integer attribute to `peer` through a host-made message.
inline void send_int(v3::FUnknown* host, v3::IConnectionPoint* peer, const char* id, const char* key,
                     std::int64_t value) {
  if (host == nullptr || peer == nullptr) return;
  void* p = nullptr;
  v3::IHostApplication* app = nullptr;
  if (host->queryInterface(v3::IHostApplication::iid.data(), &p) != v3::kResultOk) return;
  app = static_cast<v3::IHostApplication*>(p);
  p = nullptr;
  if (app->createInstance(v3::IMessage::iid.data(), v3::IMessage::iid.data(), &p) == v3::kResultOk && p != nullptr) {
    auto* m = static_cast<v3::IMessage*>(p);
    m->setMessageID(id);
    m->getAttributes()->setInt(key, value);
    peer->notify(m);
    m->release();
  }
  app->release();
}

}  // namespace plugkit

/// The three exports of a module.
#define PLUGKIT_EXPORTS(make_factory)                                                                  \
  extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }           \
  extern "C" __attribute__((visibility("default"))) bool ModuleExit() { return true; }                 \
  extern "C" __attribute__((visibility("default"))) qor_vst3_abi::IPluginFactory* GetPluginFactory() { \
    return make_factory();                                                                             \
  }
