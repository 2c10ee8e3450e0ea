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

class Effect final : public OneObjectEffect {
 public:
  explicit Effect(const ClassDef&) {}
  PLUGKIT_REFCOUNT(Effect)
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
};

v3::IPluginFactory* make_factory() {
  return new Factory("Qor Test Plugins", {{kCid, v3::kAudioModuleClass, "Qor Bulk", "Fx", make_as<Effect>}});
}

}  // namespace

PLUGKIT_EXPORTS(make_factory)
