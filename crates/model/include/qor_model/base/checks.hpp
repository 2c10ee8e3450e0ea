// Value checks shared by the slot decoders.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/de.hpp"

namespace qor_model::types {

/// A list of tick positions: at most 65536 elements ("at most 65536 entries,
/// this has {}" at the list's path), each an integer in [min, 4294967295].
de::De<std::vector<std::uint32_t>> de_ticks_list(std::span<const qor_json::Value> items, std::string_view path,
                                                 std::uint64_t min);

/// A finite number equal to itself rounded to the nearest 32-bit float.
bool exact_f32(const qor_json::Value& v) noexcept;

/// The verdict on a list of onsets with optional parallel velocities.
struct OnsetsVerdict {
  enum class Kind { Fine, CountMismatch, OutOfOrder } kind = Kind::Fine;
  std::size_t index = 0;  // for out_of_order
  friend bool operator==(const OnsetsVerdict&, const OnsetsVerdict&) = default;
};

/// Ticks must not decrease; with velocities (one per tick, or none), equal
/// neighbouring ticks need non-decreasing velocities.
OnsetsVerdict onsets_rule(std::span<const std::uint32_t> ticks, std::span<const double> velocities) noexcept;

}  // namespace qor_model::types
