// The built-in effects' reads over a read's view.
#include "qor_engine_core/surface/builtin_reads.hpp"

namespace qor_engine_core::builtins {

reads::Read bus_sidechain(const reads::View* v, const Value& params) {
  return bus_settings(v ? v->project.get() : nullptr, params, true);
}

reads::Read bus_motion(const reads::View* v, const Value& params) {
  return bus_settings(v ? v->project.get() : nullptr, params, false);
}

}  // namespace qor_engine_core::builtins
