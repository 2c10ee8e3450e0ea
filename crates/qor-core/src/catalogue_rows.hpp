#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace qor_core::catalogue {

struct Row {
  std::string_view name;
  bool target;
};
inline constexpr std::size_t kRows = 277;
extern const std::array<Row, kRows> kRowsTable;

}  // namespace qor_core::catalogue
