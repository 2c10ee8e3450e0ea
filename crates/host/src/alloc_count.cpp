// The injected allocation counter, looked up by name.
#include <dlfcn.h>

#include "qor_hc_sys/alloc_count.hpp"

namespace qor_hc_sys::alloc_count {

std::optional<Counter> Counter::resolve() {
  auto* arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "qor_malloccount_arm"));
  auto* disarm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "qor_malloccount_disarm"));
  if (arm == nullptr || disarm == nullptr) return std::nullopt;
  return Counter{arm, disarm};
}

}  // namespace qor_hc_sys::alloc_count
