#pragma once
// The order in which a hosted plugin's parameters are listed (grouped by
// VST3 unit or Audio Unit clump), and the character-safe cut of parameter
// texts. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_bridge::params {

/// The position of a parameter that received none.
inline constexpr std::uint32_t kNoPosition = 4294967295u;

/// Units as (id, parent id) pairs (a later pair for an id wins) and each
/// parameter's unit in index order → each parameter's 0-based position.
std::vector<std::uint32_t> vst3_unit_order(const std::vector<std::pair<std::int32_t, std::int32_t>>& units,
                                           const std::vector<std::int32_t>& param_units);

/// Each parameter's clump (none: in no clump) → each parameter's position.
std::vector<std::uint32_t> au_clump_order(const std::vector<std::optional<std::uint32_t>>& clumps);

/// The text cut after its n-th character (counted by UTF-8 lead bytes).
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace qor_bridge::params
