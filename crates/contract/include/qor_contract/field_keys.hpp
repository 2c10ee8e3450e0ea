// Field keys: short texts separated by ":" that name what one op touches, so
// that batches from different devices can be checked for conflicts. A key
// conflicts with itself, with the keys it continues or that continue it
// after a ":", and "*" conflicts with every key.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qor_contract/js.hpp"

namespace qor_contract::field_keys {

/// Any thread: the keys of one op (none for a value that is no named op), or
/// the message of a member read the front-end would fail on.
std::expected<std::vector<std::string>, std::string> op_field_keys(const js::J& op);

}  // namespace qor_contract::field_keys
