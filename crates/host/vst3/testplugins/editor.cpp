// QorView: an effect in one object whose editor view first reports 5 x 2000,
// can be resized within 100 x 50 .. 4000 x 4000, and once attached asks its
// frame for 320 x 240. It also registers a timer with the host's run loop
// while attached, as Linux views do.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F5256, 0x49455700, 0x00000000, 0x00000001);

class View final : public v3::IPlugView, public v3::ITimerHandler {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<View, v3::IPlugView, v3::ITimerHandler>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(View)
  v3::tresult isPlatformTypeSupported(v3::FIDString type) override {
    return type != nullptr && std::strcmp(type, v3::kPlatformX11) == 0 ? v3::kResultTrue : v3::kResultFalse;
  }
  v3::tresult attached(void* parent, v3::FIDString type) override {
    if (parent == nullptr || isPlatformTypeSupported(type) != v3::kResultTrue) return v3::kResultFalse;
    if (frame_ != nullptr) {
      void* p = nullptr;
      if (frame_->queryInterface(v3::IRunLoop::iid.data(), &p) == v3::kResultOk && p != nullptr) {
        loop_ = static_cast<v3::IRunLoop*>(p);
        loop_->registerTimer(this, 50);
      }
      v3::ViewRect r{0, 0, 320, 240};
      frame_->resizeView(this, &r);
    }
    return v3::kResultOk;
  }
  v3::tresult removed() override {
    if (loop_ != nullptr) loop_->unregisterTimer(this), loop_->release(), loop_ = nullptr;
    return v3::kResultOk;
  }
  v3::tresult onWheel(float) override { return v3::kResultFalse; }
  v3::tresult onKeyDown(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult onKeyUp(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult getSize(v3::ViewRect* size) override {
    if (size == nullptr) return v3::kInvalidArgument;
    *size = size_;
    return v3::kResultOk;
  }
  v3::tresult onSize(v3::ViewRect* size) override {
    if (size == nullptr) return v3::kInvalidArgument;
    size_ = *size;
    return v3::kResultOk;
  }
  v3::tresult onFocus(v3::TBool) override { return v3::kResultOk; }
  v3::tresult setFrame(v3::IPlugFrame* frame) override {
    frame_ = frame;
    return v3::kResultOk;
  }
  v3::tresult canResize() override { return v3::kResultTrue; }
  v3::tresult checkSizeConstraint(v3::ViewRect* r) override {
    if (r == nullptr) return v3::kInvalidArgument;
    r->right = r->left + std::clamp(r->right - r->left, 100, 4000);
    r->bottom = r->top + std::clamp(r->bottom - r->top, 50, 4000);
    return v3::kResultOk;
  }
  void onTimer() override {}

 private:
  v3::ViewRect size_{0, 0, 5, 2000};
  v3::IPlugFrame* frame_ = nullptr;
  v3::IRunLoop* loop_ = nullptr;
};

class Effect final : public v3::IComponent, public v3::IAudioProcessor, public v3::IEditController {
 public:
  explicit Effect(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Effect, v3::IComponent, v3::IAudioProcessor, v3::IEditController>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Effect)
  v3::tresult initialize(v3::FUnknown*) override { return v3::kResultOk; }
  v3::tresult terminate() override { return v3::kResultOk; }
  v3::tresult getState(v3::IBStream* s) override { return write_all(s, "QV", 2) ? v3::kResultOk : v3::kResultFalse; }
  v3::tresult setState(v3::IBStream*) override { return v3::kResultOk; }
  v3::tresult getControllerClassId(std::uint8_t*) override { return v3::kResultFalse; }
  v3::tresult setIoMode(std::int32_t) override { return v3::kResultOk; }
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == v3::kAudio ? 1 : 0; }
  v3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, v3::BusInfo* bus) override {
    if (bus == nullptr || type != v3::kAudio || index != 0) return v3::kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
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
  v3::tresult process(v3::ProcessData*) override { return v3::kResultOk; }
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
  v3::IPlugView* createView(v3::FIDString name) override {
    if (name == nullptr || std::strcmp(name, v3::kEditorViewName) != 0) return nullptr;
    return new View;
  }
};

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins", {{kCid, v3::kAudioModuleClass, "Qor View", "Fx", make_as<Effect>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
