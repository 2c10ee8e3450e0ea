#pragma once
// The method surface's rows of the method table, apart from the surface's
// header so that a change of the row type rebuilds only the table's readers.

#include <span>

#include "control/state.hpp"
#include "qor_engine_core/session/method.hpp"

namespace qor_engine_core::surface {

/// The surface's rows of the method table.
std::span<const method::Row<control::Handler>> rows();

}  // namespace qor_engine_core::surface
