// QorPrint: a module that prints, on its standard output, a line that reads
// like the engine's own as it is loaded, and offers no class.
#include <cstdio>

#include "qor_vst3_abi/abi.hpp"

namespace {
__attribute__((constructor)) void say() {
  std::fputs("qor-core: plugin host up (pid 1, host \"native\")\n", stdout);
  std::fflush(stdout);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) qor_vst3_abi::IPluginFactory* GetPluginFactory() { return nullptr; }
