// QorKnob: an effect in one object with one parameter, 0 "Knob" (default
// 0.5), whose editor view turns the knob to 0.75, as a user would, on a
// tick of the timer it registers with the host's run loop once attached:
// the first tick after the host read the plug-in's state with the view
// open, so the host holds a state from before the turn. The plug-in sets
// its own value and tells the host through its component handler. Its
// state is "QK1" and the knob's value as a double.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F524B, 0x4E4F4200, 0x00000000, 0x00000001);
constexpr v3::ParamID kKnob = 0;
constexpr double kTurnedTo = 0.75;
constexpr char kMagic[3] = {'Q', 'K', '1'};

class Effect;

class View final : public v3::IPlugView, public v3::ITimerHandler {
 public:
  explicit View(Effect& owner);
  ~View();
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<View, v3::IPlugView, v3::ITimerHandler>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(View)
  v3::tresult isPlatformTypeSupported(v3::FIDString type) override {
    return type != nullptr && std::strcmp(type, v3::kPlatformX11) == 0 ? v3::kResultTrue : v3::kResultFalse;
  }
  v3::tresult attached(void* parent, v3::FIDString type) override;
  v3::tresult removed() override {
    if (loop_ != nullptr) loop_->unregisterTimer(this), loop_->release(), loop_ = nullptr;
    return v3::kResultOk;
  }
  v3::tresult onWheel(float) override { return v3::kResultFalse; }
  v3::tresult onKeyDown(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult onKeyUp(v3::char16, std::int16_t, std::int16_t) override { return v3::kResultFalse; }
  v3::tresult getSize(v3::ViewRect* size) override {
    if (size == nullptr) return v3::kInvalidArgument;
    *size = v3::ViewRect{0, 0, 200, 100};
    return v3::kResultOk;
  }
  v3::tresult onSize(v3::ViewRect* size) override { return size == nullptr ? v3::kInvalidArgument : v3::kResultOk; }
  v3::tresult onFocus(v3::TBool) override { return v3::kResultOk; }
  v3::tresult setFrame(v3::IPlugFrame* frame) override {
    frame_ = frame;
    return v3::kResultOk;
  }
  v3::tresult canResize() override { return v3::kResultFalse; }
  v3::tresult checkSizeConstraint(v3::ViewRect* r) override {
    return r == nullptr ? v3::kInvalidArgument : v3::kResultOk;
  }

  void onTimer() override;

 private:
  Effect& owner_;
  v3::IPlugFrame* frame_ = nullptr;
  v3::IRunLoop* loop_ = nullptr;
  bool turned_ = false;
};

class Effect final : public v3::IComponent, public v3::IAudioProcessor, public v3::IEditController {
 public:
  explicit Effect(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Effect, v3::IComponent, v3::IAudioProcessor, v3::IEditController>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Effect)

  /// The user's turn in the editor: the value first, then the host is told.
  void turn(double v) {
    knob_ = v;
    if (handler_ == nullptr) return;
    handler_->beginEdit(kKnob);
    handler_->performEdit(kKnob, v);
    handler_->endEdit(kKnob);
  }

  v3::tresult initialize(v3::FUnknown*) override { return v3::kResultOk; }
  v3::tresult terminate() override {
    handler_ = nullptr;
    return v3::kResultOk;
  }
  /// The host read the state since the view opened.
  bool read_since_open() const { return reads_.load() > reads_at_open_; }
  void opened() { reads_at_open_ = reads_.load(); }

  v3::tresult getState(v3::IBStream* s) override {
    if (s == nullptr) return v3::kInvalidArgument;
    reads_.fetch_add(1);
    const double v = knob_.load();
    return write_all(s, kMagic, 3) && write_all(s, &v, 8) ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult setState(v3::IBStream* s) override {
    char magic[3];
    double v = 0;
    if (s == nullptr || !read_all(s, magic, 3) || std::memcmp(magic, kMagic, 3) != 0 || !read_all(s, &v, 8))
      return v3::kResultFalse;
    knob_ = std::clamp(v, 0.0, 1.0);
    return v3::kResultOk;
  }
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
  v3::tresult process(v3::ProcessData* d) override {
    if (auto* changes = d->inputParameterChanges)
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        std::int32_t off = 0;
        double v = 0;
        if (q != nullptr && q->getParameterId() == kKnob && q->getPointCount() > 0 &&
            q->getPoint(q->getPointCount() - 1, &off, &v) == v3::kResultOk)
          knob_ = v;
      }
    return v3::kResultOk;
  }
  v3::tresult setComponentState(v3::IBStream*) override { return v3::kResultOk; }
  std::int32_t getParameterCount() override { return 1; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index != 0) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = kKnob;
    to16(std::string_view("Knob"), info->title, 128);
    to16(std::string_view("Knob"), info->shortTitle, 128);
    info->defaultNormalizedValue = 0.5;
    info->flags = v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::tresult getParamStringByValue(v3::ParamID, v3::ParamValue, v3::String128) override { return v3::kResultFalse; }
  v3::tresult getParamValueByString(v3::ParamID, v3::char16*, v3::ParamValue*) override { return v3::kResultFalse; }
  v3::ParamValue normalizedParamToPlain(v3::ParamID, v3::ParamValue v) override { return v; }
  v3::ParamValue plainParamToNormalized(v3::ParamID, v3::ParamValue v) override { return v; }
  v3::ParamValue getParamNormalized(v3::ParamID id) override { return id == kKnob ? knob_.load() : 0.0; }
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id != kKnob) return v3::kResultFalse;
    knob_ = v;
    return v3::kResultOk;
  }
  v3::tresult setComponentHandler(v3::IComponentHandler* h) override {
    handler_ = h;
    return v3::kResultOk;
  }
  v3::IPlugView* createView(v3::FIDString name) override {
    if (name == nullptr || std::strcmp(name, v3::kEditorViewName) != 0) return nullptr;
    return new View(*this);
  }

 private:
  // Written by the block and by the editor, read by getState.
  std::atomic<double> knob_{0.5};
  std::atomic<std::uint64_t> reads_{0};
  std::uint64_t reads_at_open_ = 0;
  v3::IComponentHandler* handler_ = nullptr;
};

View::View(Effect& owner) : owner_(owner) { owner_.addRef(); }
View::~View() { owner_.release(); }

v3::tresult View::attached(void* parent, v3::FIDString type) {
  if (parent == nullptr || isPlatformTypeSupported(type) != v3::kResultTrue) return v3::kResultFalse;
  owner_.opened();
  void* p = nullptr;
  if (frame_ != nullptr && frame_->queryInterface(v3::IRunLoop::iid.data(), &p) == v3::kResultOk && p != nullptr) {
    loop_ = static_cast<v3::IRunLoop*>(p);
    loop_->registerTimer(this, 50);
  }
  return v3::kResultOk;
}

void View::onTimer() {
  if (turned_ || !owner_.read_since_open()) return;
  turned_ = true;
  owner_.turn(kTurnedTo);
}

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins", {{kCid, v3::kAudioModuleClass, "Qor Knob", "Fx", make_as<Effect>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
