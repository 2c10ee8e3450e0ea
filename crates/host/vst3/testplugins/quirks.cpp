// QorQuirk: effects that break a rule of the interface the way plug-ins in
// the field do, and that hosts accept. One module, copied into bundles whose
// names pick the quirk:
//   QorQuirk_identity      its processor interface is an object of its own that
//                          answers itself for FUnknown (a different identity)
//   QorQuirk_busPastEnd    getBusInfo succeeds for any bus index, past the last too
//   QorQuirk_keepsContext  keeps a reference to the host context from initialize
//                          until its last release, and asks it for the host's
//                          name after terminate
// Otherwise each passes its input through, and its state is "QQ1" and a byte
// of its own, answered back as it was given.
#include <dlfcn.h>

#include "plugkit.hpp"

namespace {

using namespace plugkit;

enum Quirk { kIdentity, kBusPastEnd, kKeepsContext };

std::string module_stem() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_stem), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string f = info.dli_fname;
  f = f.substr(f.rfind('/') + 1);
  if (f.size() > 3 && f.ends_with(".so")) f.resize(f.size() - 3);
  return f;
}

class Effect;

/// The processor interface as an object of its own, counted with its owner.
class Processor final : public v3::IAudioProcessor {
 public:
  explicit Processor(Effect& owner) : owner_(owner) {}
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override;
  std::uint32_t addRef() override;
  std::uint32_t release() override;
  v3::tresult setBusArrangements(v3::SpeakerArrangement* in, std::int32_t n_in, v3::SpeakerArrangement* out,
                                 std::int32_t n_out) override;
  v3::tresult getBusArrangement(std::int32_t dir, std::int32_t index, v3::SpeakerArrangement* arr) override;
  v3::tresult canProcessSampleSize(std::int32_t size) override;
  std::uint32_t getLatencySamples() override { return 0; }
  v3::tresult setupProcessing(v3::ProcessSetup*) override { return v3::kResultOk; }
  v3::tresult setProcessing(v3::TBool) override { return v3::kResultOk; }
  v3::tresult process(v3::ProcessData* d) override;
  std::uint32_t getTailSamples() override { return 0; }

 private:
  Effect& owner_;
};

class Effect final : public OneObjectEffect {
 public:
  Effect(const ClassDef& def) : quirk_(def.tag), processor_(*this) {}
  ~Effect() {
    if (host_ == nullptr) return;
    void* p = nullptr;
    if (host_->queryInterface(v3::IHostApplication::iid.data(), &p) == v3::kResultOk && p != nullptr) {
      auto* app = static_cast<v3::IHostApplication*>(p);
      v3::String128 name{};
      app->getName(name);
      app->release();
    }
    host_->release();
  }
  PLUGKIT_REFCOUNT(Effect)

  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    if (quirk_ == kIdentity && obj != nullptr && v3::same_uid(iid, v3::IAudioProcessor::iid)) {
      *obj = &processor_;
      addRef();
      return v3::kResultOk;
    }
    return OneObjectEffect::queryInterface(iid, obj);
  }
  v3::tresult initialize(v3::FUnknown* context) override {
    if (quirk_ == kKeepsContext && context != nullptr && host_ == nullptr) {
      context->addRef();
      host_ = context;
    }
    return v3::kResultOk;
  }
  v3::tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, v3::BusInfo* bus) override {
    if (quirk_ == kBusPastEnd && bus != nullptr && type == v3::kAudio && index > 0) index = 0;
    return OneObjectEffect::getBusInfo(type, dir, index, bus);
  }
  v3::tresult getState(v3::IBStream* s) override {
    const std::uint8_t bytes[4] = {'Q', 'Q', '1', own_};
    return s != nullptr && write_all(s, bytes, sizeof bytes) ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult setState(v3::IBStream* s) override {
    std::uint8_t bytes[4] = {};
    if (s == nullptr || !read_all(s, bytes, sizeof bytes) || std::memcmp(bytes, "QQ1", 3) != 0) return v3::kResultFalse;
    own_ = bytes[3];
    return v3::kResultOk;
  }

 private:
  int quirk_;
  Processor processor_;
  v3::FUnknown* host_ = nullptr;
  std::uint8_t own_ = 7;
};

v3::tresult Processor::queryInterface(const std::uint8_t* iid, void** obj) {
  if (obj != nullptr && v3::same_uid(iid, v3::FUnknown::iid)) {
    *obj = this;
    owner_.addRef();
    return v3::kResultOk;
  }
  return owner_.queryInterface(iid, obj);
}
std::uint32_t Processor::addRef() { return owner_.addRef(); }
std::uint32_t Processor::release() { return owner_.release(); }
v3::tresult Processor::setBusArrangements(v3::SpeakerArrangement* in, std::int32_t n_in, v3::SpeakerArrangement* out,
                                          std::int32_t n_out) {
  return owner_.setBusArrangements(in, n_in, out, n_out);
}
v3::tresult Processor::getBusArrangement(std::int32_t dir, std::int32_t index, v3::SpeakerArrangement* arr) {
  return owner_.getBusArrangement(dir, index, arr);
}
v3::tresult Processor::canProcessSampleSize(std::int32_t size) { return owner_.canProcessSampleSize(size); }
v3::tresult Processor::process(v3::ProcessData* d) { return owner_.process(d); }

v3::IPluginFactory* make_factory() {
  const std::string stem = module_stem();
  const struct {
    const char* bundle;
    const char* name;
    Quirk quirk;
  } quirks[] = {{"QorQuirk_identity", "Quirk identity", kIdentity},
                {"QorQuirk_busPastEnd", "Quirk busPastEnd", kBusPastEnd},
                {"QorQuirk_keepsContext", "Quirk keepsContext", kKeepsContext}};
  std::vector<ClassDef> classes;
  for (const auto& q : quirks)
    if (stem == q.bundle)
      classes.push_back({v3::make_uid(0x514F5251, 0x5549524B, 0, static_cast<std::uint32_t>(q.quirk)),
                         v3::kAudioModuleClass, q.name, "Fx", make_as<Effect>, q.quirk});
  return new Factory("Qor Test Plugins", std::move(classes));
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
