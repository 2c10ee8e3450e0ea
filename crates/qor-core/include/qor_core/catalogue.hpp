#pragma once
// `--list-methods`: the method catalogue with, per row, whether it is a
// target and whether the engine control serves it now, then a summary line.
#include <string>
#include <string_view>
#include <vector>

namespace qor_core::catalogue {

inline constexpr std::size_t kCatalogueRows = 277;
inline constexpr std::size_t kCatalogueTargets = 213;

/// The listing's lines (without line ends): the printed rows, then the summary.
std::vector<std::string> listing(bool target_only, const std::vector<std::string>& served,
                                 const std::vector<std::string>& early);

/// Prints the listing on standard output with the engine control's lists.
void print(bool target_only);

}  // namespace qor_core::catalogue
