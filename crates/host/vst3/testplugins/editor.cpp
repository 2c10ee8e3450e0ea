// QorView: an effect in one object whose editor view first reports 5 x 2000,
// can be resized within 100 x 50 .. 4000 x 4000, and once attached asks its
// frame for 320 x 240. It also registers a timer with the host's run loop
// while attached, as Linux views do.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F5256, 0x49455700, 0x00000000, 0x00000001);

class View final : public X11View {
 public:
  PLUGKIT_REFCOUNT(View)
  v3::tresult attached(void* parent, v3::FIDString type) override {
    if (parent == nullptr || isPlatformTypeSupported(type) != v3::kResultTrue) return v3::kResultFalse;
    if (frame_ != nullptr) {
      start_timer();
      v3::ViewRect r{0, 0, 320, 240};
      frame_->resizeView(this, &r);
    }
    return v3::kResultOk;
  }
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
};

class Effect final : public OneObjectEffect {
 public:
  explicit Effect(const ClassDef&) {}
  PLUGKIT_REFCOUNT(Effect)
  v3::tresult getState(v3::IBStream* s) override { return write_all(s, "QV", 2) ? v3::kResultOk : v3::kResultFalse; }
  v3::tresult setState(v3::IBStream*) override { return v3::kResultOk; }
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
