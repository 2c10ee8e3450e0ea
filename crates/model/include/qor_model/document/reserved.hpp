// App-data keys the engine keeps for itself, and the format steps a song or a
// journal needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"

namespace qor_model::types {

/// A reserved word found in a value: its pointer (relative to the value) and the word.
struct ReservedFind {
  std::string pointer;
  std::string_view word;
  friend bool operator==(const ReservedFind&, const ReservedFind&) = default;
};

/// The first core-reserved word anywhere in `v` (strings and object keys,
/// depth first); "meta.patch"-shaped parameters may remove "app.altGroup".
std::optional<ReservedFind> find_core_reserved(const qor_json::Value& v);
/// The word when `text` is exactly one of the five reserved words.
std::optional<std::string_view> core_reserved(std::string_view text) noexcept;

/// Whether a package at `format` already writes batch ids / skipped-line
/// placeholders in its journal.
bool has_intent_batch_ids(std::uint32_t format) noexcept;
bool has_intent_skipped(std::uint32_t format) noexcept;

}  // namespace qor_model::types
