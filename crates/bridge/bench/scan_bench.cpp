// A scan of our test bundles, one scan child per bundle, beside its peer: the
// same bundles' modules opened and closed in this one process. The ratio is
// what a child of its own per probe costs over loading the code in place.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>
#include <vector>

#include "qor_bridge/scan.hpp"

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

namespace {

const std::vector<std::string> kBundles = {"QorGain", "QorSine", "QorView", "QorNoEntry"};

std::string bundle(const std::string& n) { return std::string(QOR_VST3_BUNDLES) + "/" + n + ".vst3"; }

class NoPedal final : public qor_bridge::scan::Pedal {
 public:
  std::expected<void, std::string> pending(const qor_bridge::codec::Scan&) override { return {}; }
  std::expected<void, std::string> settle(const qor_bridge::scan::ScanReport&) override { return {}; }
};

void BM_ScanChildPerBundle(benchmark::State& state) {
  qor_bridge::scan::ScanSupervisor sup(qor_bridge::scan::ScanConfig::make(QOR_HOST_CHILD_BIN, {}));
  NoPedal pedal;
  std::vector<qor_bridge::codec::Scan> probes;
  for (const auto& n : kBundles)
    probes.push_back(*qor_bridge::codec::Scan::make(qor_bridge::codec::ScanFormat::Vst3, bundle(n)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = sup.scan(probes[i++ % probes.size()], pedal);
    benchmark::DoNotOptimize(r.end);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanChildPerBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DlopenDlcloseInProcess(benchmark::State& state) {
  std::vector<std::string> modules;
  for (const auto& n : kBundles) modules.push_back(bundle(n) + "/Contents/x86_64-linux/" + n + ".so");
  std::size_t i = 0;
  for (auto _ : state) {
    void* h = ::dlopen(modules[i++ % modules.size()].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      state.SkipWithError("dlopen failed");
      break;
    }
    benchmark::DoNotOptimize(::dlsym(h, "GetPluginFactory"));
    ::dlclose(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DlopenDlcloseInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
