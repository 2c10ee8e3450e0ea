// Comparisons the contract's operations sort with (the rest of the
// operations live with the op vocabulary).
#pragma once

#include <compare>

#include "qor_contract/js.hpp"

namespace qor_contract::ops {

/// Order of two treatment objects as the front-end sorts them: by the
/// difference of their numeric "bar" members (NaN when a member is absent,
/// not a number, or the value is not an object) when it is below or above
/// zero, otherwise by their "id" texts in UTF-16 order, the id text being the
/// string member itself or String() of any other member ("undefined" when
/// absent). `a` is the element the sort asks about first (the right one).
std::weak_ordering compare_treatments(const js::J& a, const js::J& b);

}  // namespace qor_contract::ops
