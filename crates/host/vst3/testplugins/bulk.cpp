// QorBulk: an effect in one object, without parameters, whose state is
// 1 MiB: the class is its own controller, so its 512 KiB of a fixed byte
// pattern are both the component's and the controller's chunk. A state it
// is given is read and dropped. For measuring state reads of that size.
#include "plugkit.hpp"

namespace {

using namespace plugkit;

constexpr v3::Uid kCid = v3::make_uid(0x514F5242, 0x554C4B00, 0x00000000, 0x00000001);
constexpr std::size_t kStateBytes = 1u << 19;

const std::vector<std::uint8_t>& bulk_state() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kStateBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 31u) ^ (i >> 12));
    return b;
  }();
  return bytes;
}

class Effect final : public v3::IComponent, public v3::IAudioProcessor, public v3::IEditController {
 public:
  explicit Effect(const ClassDef&) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_of<Effect, v3::IComponent, v3::IAudioProcessor, v3::IEditController>(this, iid, obj);
  }
  PLUGKIT_REFCOUNT(Effect)
  v3::tresult initialize(v3::FUnknown*) override { return v3::kResultOk; }
  v3::tresult terminate() override { return v3::kResultOk; }
  v3::tresult getState(v3::IBStream* s) override {
    const auto& b = bulk_state();
    return write_all(s, b.data(), b.size()) ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult setState(v3::IBStream* s) override {
    std::uint8_t buf[4096];
    std::int32_t done = 0;
    while (s != nullptr && s->read(buf, sizeof buf, &done) == v3::kResultOk && done > 0) {}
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
  v3::IPlugView* createView(v3::FIDString) override { return nullptr; }
};

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins", {{kCid, v3::kAudioModuleClass, "Qor Bulk", "Fx", make_as<Effect>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
