// Fractional order keys (base-62, fractional-indexing kind) and the timeline
// order of an arrangement's instances.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qor_contract/types.hpp"

namespace qor_contract::order {

struct KeyError {
  std::string message;  // "invalid order key: {}" or "invalid order key head: {}"
};

/// The integer part of a key: its head ("a".."z" gives 2..27 characters,
/// "A".."Z" 27..2) says how long it is.
std::expected<std::string_view, KeyError> integer_part(std::string_view key);

/// Checks a key: not the reserved smallest integer part, a valid integer
/// part, only base-62 digits, and a fraction that does not end in "0".
std::expected<void, KeyError> assert_key(std::string_view key);

/// The document's instances in timeline order: by orderKey, then id (both in
/// UTF-16 order), then map order.
std::vector<const types::Instance*> ordered_instances(const types::ArrangementDoc& doc);

}  // namespace qor_contract::order
