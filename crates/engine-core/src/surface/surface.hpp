#pragma once
// The top's way to the method surface's handlers (the surface library's
// header) beside the control's record, for the top's files that reach both.

#include "control/state.hpp"
#include "qor_engine_core/surface/surface.hpp"
