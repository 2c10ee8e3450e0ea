// QorKnob: an effect in one object with one parameter, 0 "Knob" (default
// 0.5), whose editor view turns the knob to 0.75, as a user would, on a
// tick of the timer it registers with the host's run loop once attached:
// the first tick after the host read the plug-in's state with the view
// open, so the host holds a state from before the turn. The plug-in sets
// its own value and tells the host through its component handler. Its
// state is "QK1" and the knob's value as a double. Parameter 1 "Trim"
// (default 0.5) is only ever moved by the host and kept out of the state.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F524B, 0x4E4F4200, 0x00000000, 0x00000001);
constexpr v3::ParamID kKnob = 0, kTrim = 1;
constexpr double kTurnedTo = 0.75;
constexpr char kMagic[3] = {'Q', 'K', '1'};

class Effect;

class View final : public X11View {
 public:
  explicit View(Effect& owner);
  ~View();
  PLUGKIT_REFCOUNT(View)
  v3::tresult attached(void* parent, v3::FIDString type) override;
  v3::tresult getSize(v3::ViewRect* size) override {
    if (size == nullptr) return v3::kInvalidArgument;
    *size = v3::ViewRect{0, 0, 200, 100};
    return v3::kResultOk;
  }
  v3::tresult onSize(v3::ViewRect* size) override { return size == nullptr ? v3::kInvalidArgument : v3::kResultOk; }
  v3::tresult canResize() override { return v3::kResultFalse; }
  v3::tresult checkSizeConstraint(v3::ViewRect* r) override {
    return r == nullptr ? v3::kInvalidArgument : v3::kResultOk;
  }

  void onTimer() override;

 private:
  Effect& owner_;
  bool turned_ = false;
};

class Effect final : public OneObjectEffect {
 public:
  explicit Effect(const ClassDef&) {}
  PLUGKIT_REFCOUNT(Effect)

  /// The user's turn in the editor: the value first, then the host is told.
  void turn(double v) {
    knob_ = v;
    if (handler_ == nullptr) return;
    handler_->beginEdit(kKnob);
    handler_->performEdit(kKnob, v);
    handler_->endEdit(kKnob);
  }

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
  v3::tresult process(v3::ProcessData* d) override {
    if (auto* changes = d->inputParameterChanges)
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        std::int32_t off = 0;
        double v = 0;
        if (q == nullptr || q->getPointCount() == 0 || q->getPoint(q->getPointCount() - 1, &off, &v) != v3::kResultOk)
          continue;
        if (q->getParameterId() == kKnob) knob_ = v;
        if (q->getParameterId() == kTrim) trim_ = v;
      }
    pass_through(d);
    return v3::kResultOk;
  }
  std::int32_t getParameterCount() override { return 2; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index < 0 || index > 1) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = index == 0 ? kKnob : kTrim;
    const std::string_view title = index == 0 ? "Knob" : "Trim";
    to16(title, info->title, 128);
    to16(title, info->shortTitle, 128);
    info->defaultNormalizedValue = 0.5;
    info->flags = v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::ParamValue getParamNormalized(v3::ParamID id) override {
    return id == kKnob ? knob_.load() : id == kTrim ? trim_.load() : 0.0;
  }
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id == kKnob) knob_ = v;
    else if (id == kTrim) trim_ = v;
    else return v3::kResultFalse;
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
  std::atomic<double> trim_{0.5};
  std::atomic<std::uint64_t> reads_{0};
  std::uint64_t reads_at_open_ = 0;
  v3::IComponentHandler* handler_ = nullptr;
};

View::View(Effect& owner) : owner_(owner) { owner_.addRef(); }
View::~View() { owner_.release(); }

v3::tresult View::attached(void* parent, v3::FIDString type) {
  if (parent == nullptr || isPlatformTypeSupported(type) != v3::kResultTrue) return v3::kResultFalse;
  owner_.opened();
  start_timer();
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
