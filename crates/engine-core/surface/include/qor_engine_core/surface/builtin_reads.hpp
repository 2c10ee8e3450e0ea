#pragma once
// The built-in effects' reads, answered off the control thread from a read's
// view; the set requests and the settings are the plugins library's
// (`plugins/builtins.hpp`).

#include "qor_engine_core/plugins/builtins.hpp"
#include "qor_engine_core/surface/reads.hpp"

namespace qor_engine_core::builtins {

/// Any thread: a panel bus's ducker or motion settings, from the view's
/// document (none open: the bus is not found).
reads::Read bus_sidechain(const reads::View* view, const Value& params);
reads::Read bus_motion(const reads::View* view, const Value& params);

}  // namespace qor_engine_core::builtins
