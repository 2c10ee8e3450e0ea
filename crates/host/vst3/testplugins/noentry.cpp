// QorNoEntry: a module that exports GetPluginFactory only.
#include "qor_vst3_abi/abi.hpp"

extern "C" __attribute__((visibility("default"))) qor_vst3_abi::IPluginFactory* GetPluginFactory() { return nullptr; }
