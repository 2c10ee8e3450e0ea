// Pieces the geometry's sources share.
#pragma once

#include "qor_contract/geometry.hpp"

namespace qor_contract::geometry {

/// The fade-in points before the first fade-out point, then the fade-out.
Envelope fade_pair(const Envelope& in, const Envelope& out);

}  // namespace qor_contract::geometry
