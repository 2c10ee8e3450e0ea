// QorFrames: an effect in one object with two parameters, 0 "Level"
// (default 1.0) and 1 "Tone" (default 0.5), that takes parameter changes
// the way many plug-ins in the field do: only in a block that carries
// frames. A block of no frames is ignored whole, changes and all. The
// controller's values are its own (what the host set), the state holds the
// processor's (what a block took): "QF1" and the two values as doubles.
// Its audio passes through.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F5246, 0x52414D45, 0x00000000, 0x00000001);
constexpr std::int32_t kParams = 2;
constexpr double kDefaults[kParams] = {1.0, 0.5};
constexpr const char* kTitles[kParams] = {"Level", "Tone"};
constexpr char kMagic[3] = {'Q', 'F', '1'};

bool read_values(v3::IBStream* s, double (&out)[kParams]) {
  char magic[3];
  double v[kParams];
  if (s == nullptr || !read_all(s, magic, 3) || std::memcmp(magic, kMagic, 3) != 0 || !read_all(s, v, sizeof v))
    return false;
  for (std::int32_t i = 0; i < kParams; ++i) out[i] = std::clamp(v[i], 0.0, 1.0);
  return true;
}

class Effect final : public OneObjectEffect {
 public:
  explicit Effect(const ClassDef&) {}
  PLUGKIT_REFCOUNT(Effect)

  v3::tresult getState(v3::IBStream* s) override {
    if (s == nullptr) return v3::kInvalidArgument;
    double v[kParams];
    for (std::int32_t i = 0; i < kParams; ++i) v[i] = processor_[i].load();
    return write_all(s, kMagic, 3) && write_all(s, v, sizeof v) ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult setState(v3::IBStream* s) override {
    double v[kParams];
    if (!read_values(s, v)) return v3::kResultFalse;
    for (std::int32_t i = 0; i < kParams; ++i) processor_[i] = v[i], controller_[i] = v[i];
    return v3::kResultOk;
  }
  v3::tresult setComponentState(v3::IBStream* s) override {
    double v[kParams];
    if (!read_values(s, v)) return v3::kResultFalse;
    for (std::int32_t i = 0; i < kParams; ++i) controller_[i] = v[i];
    return v3::kResultOk;
  }
  v3::tresult process(v3::ProcessData* d) override {
    if (d == nullptr) return v3::kInvalidArgument;
    if (d->numSamples <= 0) return v3::kResultOk;
    if (auto* changes = d->inputParameterChanges)
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        std::int32_t off = 0;
        double v = 0;
        if (q != nullptr && q->getParameterId() < static_cast<v3::ParamID>(kParams) && q->getPointCount() > 0 &&
            q->getPoint(q->getPointCount() - 1, &off, &v) == v3::kResultOk)
          processor_[q->getParameterId()] = std::clamp(v, 0.0, 1.0);
      }
    pass_through(d);
    return v3::kResultOk;
  }
  std::int32_t getParameterCount() override { return kParams; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index < 0 || index >= kParams) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = static_cast<v3::ParamID>(index);
    to16(std::string_view(kTitles[index]), info->title, 128);
    to16(std::string_view(kTitles[index]), info->shortTitle, 128);
    info->defaultNormalizedValue = kDefaults[index];
    info->flags = v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::ParamValue getParamNormalized(v3::ParamID id) override { return id < kParams ? controller_[id].load() : 0.0; }
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id >= static_cast<v3::ParamID>(kParams)) return v3::kResultFalse;
    controller_[id] = std::clamp(v, 0.0, 1.0);
    return v3::kResultOk;
  }

 private:
  // The processor's values are written by a block and read by getState.
  std::atomic<double> processor_[kParams] = {kDefaults[0], kDefaults[1]};
  std::atomic<double> controller_[kParams] = {kDefaults[0], kDefaults[1]};
};

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins", {{kCid, v3::kAudioModuleClass, "Qor Frames", "Fx", make_as<Effect>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
