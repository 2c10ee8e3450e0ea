#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace qor_core::catalogue {

struct Row {
  std::string_view name;
  bool target;
};
inline constexpr std::size_t ROWS = 276;
extern const std::array<Row, ROWS> ROWS_TABLE;

}  // namespace qor_core::catalogue
