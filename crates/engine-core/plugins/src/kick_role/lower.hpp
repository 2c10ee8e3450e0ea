#pragma once
// The full lower-case mapping of every character whose lower case differs
// from itself, generated at build time from the Unicode Character Database
// (gen/lower_table.cpp), sorted by code point.

#include <cstddef>
#include <cstdint>

namespace qor_engine_core::kick_role::lower {

struct Row {
  char32_t from;
  char32_t to[3];
  std::uint8_t count;
};

extern const Row kRows[];
extern const std::size_t kRowCount;

}  // namespace qor_engine_core::kick_role::lower
