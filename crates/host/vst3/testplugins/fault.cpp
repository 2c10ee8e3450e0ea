// QorFault: plug-ins that fail on purpose. One module, copied into bundles
// whose names pick what it offers:
//   QorFault                 every fault class
//   QorFault_<step>_<mode>   the one class of that step and mode
//   QorFaultArmed_<step>_<mode>  the same class, its state steps armed as the process step is
//   QorBigState              one healthy class whose component state is 65 MiB
//   QorEntryFails            ModuleEntry answers false
//   QorNullFactory           GetPluginFactory answers null
// Steps: create, initialize, setup, activate, process, getState, setState,
// terminate; modes: crash (a write through a null pointer), abort, hang,
// throw, refuse. The process step fails only once a point of parameter 0
// ("Arm") of at least 0.5 arrives; before that the class passes its input.
// A healthy class answers the last state it was given ("QFS1" at first).
// The armed bundles' getState and setState fail the same way (a scan reads
// the state, so those faults must wait until the plug-in is hosted).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugkit.hpp"

namespace {

using namespace plugkit;

enum Step { kCreate, kInitialize, kSetup, kActivate, kProcess, kGetState, kSetState, kTerminate, kSteps };
enum Mode { kCrash, kAbort, kHang, kThrow, kRefuse, kModes, kHealthy = 100 };
const char* const kStepNames[] = {"create",  "initialize", "setup",    "activate",
                                  "process", "getState",   "setState", "terminate"};
const char* const kModeNames[] = {"crash", "abort", "hang", "throw", "refuse"};
constexpr std::size_t kBigState = 65u << 20;
constexpr std::size_t kKeptMax = 4096;

// Just past address 0: never mapped, and not a null pointer the sanitizers would report first.
std::uintptr_t volatile g_nowhere = 16;

/// The module's own bundle name: the file name of this module without ".so".
std::string module_stem() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_stem), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string f = info.dli_fname;
  f = f.substr(f.rfind('/') + 1);
  if (f.size() > 3 && f.ends_with(".so")) f.resize(f.size() - 3);
  return f;
}

/// Fails as `mode` says; answers kResultFalse for a refusal.
v3::tresult fail(int mode) {
  switch (mode) {
    case kCrash: *reinterpret_cast<volatile int*>(g_nowhere) = 1; break;
    case kAbort: std::abort();
    case kHang:
      for (;;) ::pause();
    case kThrow: throw std::runtime_error("a fault plug-in threw");
    default: break;
  }
  return v3::kResultFalse;
}

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 31u) ^ (i >> 12)); }

// The pattern repeats every MiB, so the big state is one MiB made once and
// copied: filled byte by byte, 65 MiB takes seconds in a sanitizer build.
constexpr std::size_t kPatternPeriod = 1u << 20;
static_assert(kBigState % kPatternPeriod == 0);
const std::vector<std::uint8_t>& pattern_period() {
  static const std::vector<std::uint8_t> once = [] {
    std::vector<std::uint8_t> b(kPatternPeriod);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern(i);
    return b;
  }();
  return once;
}

class Faulty final : public OneObjectEffect {
 public:
  explicit Faulty(const ClassDef& def)
      : step_(def.tag / 16),
        mode_(def.tag % 16 == 15 ? kHealthy : def.tag % 16),
        big_(def.tag == -1),
        state_armed_(module_stem().starts_with("QorFaultArmed_")) {
    if (big_) step_ = -1, mode_ = kHealthy;
  }
  PLUGKIT_REFCOUNT(Faulty)

  v3::tresult initialize(v3::FUnknown*) override { return at(kInitialize); }
  v3::tresult terminate() override { return at(kTerminate); }
  v3::tresult getState(v3::IBStream* s) override {
    if (step_ == kGetState && state_due()) return fail(mode_);
    if (big_) {
      const auto& period = pattern_period();
      for (std::size_t at = 0; at < kBigState; at += period.size())
        if (!write_all(s, period.data(), period.size())) return v3::kResultFalse;
      return v3::kResultOk;
    }
    std::lock_guard lock(kept_mu_);
    return write_all(s, kept_.data(), kept_.size()) ? v3::kResultOk : v3::kResultFalse;
  }
  v3::tresult setState(v3::IBStream* s) override {
    if (step_ == kSetState && state_due()) return fail(mode_);
    if (!big_) {
      // Keeps what it is given (up to a small bound), so a reload shows which state it took.
      std::vector<std::uint8_t> got;
      std::uint8_t buf[64];
      std::int32_t done = 0;
      while (got.size() < kKeptMax && s->read(buf, sizeof buf, &done) == v3::kResultOk && done > 0)
        got.insert(got.end(), buf, buf + std::min<std::size_t>(static_cast<std::size_t>(done), sizeof buf));
      std::lock_guard lock(kept_mu_);
      kept_ = std::move(got);
      return v3::kResultOk;
    }
    std::vector<std::uint8_t> bytes(kBigState);
    std::uint8_t extra = 0;
    if (!read_all(s, bytes.data(), bytes.size()) || read_all(s, &extra, 1)) return v3::kResultFalse;
    const auto& period = pattern_period();
    for (std::size_t at = 0; at < kBigState; at += period.size())
      if (std::memcmp(bytes.data() + at, period.data(), period.size()) != 0) return v3::kResultFalse;
    return v3::kResultOk;
  }

  v3::tresult setActive(v3::TBool state) override { return state != 0 ? at(kActivate) : v3::kResultOk; }

  v3::tresult getBusArrangement(std::int32_t, std::int32_t index, v3::SpeakerArrangement* arr) override {
    if (index != 0 || arr == nullptr) return v3::kInvalidArgument;
    *arr = v3::kArrStereo;
    return v3::kResultOk;
  }
  v3::tresult setupProcessing(v3::ProcessSetup*) override { return at(kSetup); }
  v3::tresult process(v3::ProcessData* d) override {
    if (auto* changes = d->inputParameterChanges) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        std::int32_t off = 0;
        double v = 0;
        if (q != nullptr && q->getParameterId() == 0 && q->getPoint(q->getPointCount() - 1, &off, &v) == v3::kResultOk)
          armed_.store(v >= 0.5);
      }
    }
    if (armed_.load() && step_ == kProcess) return fail(mode_);
    pass_through(d);
    return v3::kResultOk;
  }

  std::int32_t getParameterCount() override { return 1; }
  v3::tresult getParameterInfo(std::int32_t index, v3::ParameterInfo* info) override {
    if (info == nullptr || index != 0) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    to16(std::string_view("Arm"), info->title, 128);
    info->stepCount = 1;
    info->flags = v3::kParamCanAutomate;
    return v3::kResultOk;
  }
  v3::ParamValue getParamNormalized(v3::ParamID id) override { return id == 0 ? arm_value_ : 0.0; }
  v3::tresult setParamNormalized(v3::ParamID id, v3::ParamValue v) override {
    if (id != 0) return v3::kResultFalse;
    arm_value_ = v;
    if (v >= 0.5) armed_.store(true);
    return v3::kResultOk;
  }

 private:
  v3::tresult at(int step) { return step == step_ ? fail(mode_) : v3::kResultOk; }
  bool state_due() const { return !state_armed_ || armed_.load(); }
  int step_;
  int mode_;
  bool big_;
  bool state_armed_;
  std::mutex kept_mu_;
  std::vector<std::uint8_t> kept_{'Q', 'F', 'S', '1'};
  // Set by the audio thread's parameter points or the controller, read by the state calls.
  std::atomic<bool> armed_ = false;
  double arm_value_ = 0;
};

v3::tresult make_faulty(const ClassDef& def, const std::uint8_t* iid, void** obj) {
  if (def.tag >= 0 && def.tag / 16 == kCreate) {
    const v3::tresult r = fail(def.tag % 16);
    *obj = nullptr;
    return r;
  }
  return make_as<Faulty>(def, iid, obj);
}

v3::IPluginFactory* make_factory() {
  const std::string stem = module_stem();
  std::vector<ClassDef> classes;
  if (stem == "QorBigState") {
    classes.push_back(
        {v3::make_uid(0x514F5242, 0x49475354, 0, 1), v3::kAudioModuleClass, "Qor Big State", "Fx", make_faulty, -1});
  } else {
    for (int s = 0; s < kSteps; ++s) {
      for (int m = 0; m < kModes; ++m) {
        const std::string name = std::string("Fault ") + kStepNames[s] + " " + kModeNames[m];
        const std::string one = std::string("_") + kStepNames[s] + "_" + kModeNames[m];
        if (stem != "QorFault" && stem != "QorFault" + one && stem != "QorFaultArmed" + one) continue;
        classes.push_back(
            {v3::make_uid(0x514F5246, 0x41554C54, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(m)),
             v3::kAudioModuleClass, name, "Fx", make_faulty, s * 16 + m});
      }
    }
  }
  return new Factory("Qor Test Plugins", std::move(classes));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) { return module_stem() != "QorEntryFails"; }
extern "C" __attribute__((visibility("default"))) bool ModuleExit() { return true; }
extern "C" __attribute__((visibility("default"))) qor_vst3_abi::IPluginFactory* GetPluginFactory() {
  return module_stem() == "QorNullFactory" ? nullptr : make_factory();
}
