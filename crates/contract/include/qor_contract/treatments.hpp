// The treatment catalogue: the fixed table of treatment types with their
// modes, sources, anchors, labels, short codes and parameter specifications.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qor_contract::treatments {

struct ParamSpec {
  enum class Kind : unsigned char { Number, Whole, NumberInclusive, Choice };
  std::string_view key;
  std::string_view label;
  Kind kind = Kind::Number;
  std::optional<double> default_number;
  std::optional<double> step;
  double min = 0, max = 0;
  bool min_exclusive = false;
  std::span<const std::string_view> options;  // Choice only
  std::string_view default_option;            // Choice only
};

struct TreatmentSpec {
  std::string_view type;
  std::string_view mode;    // "replace" or "add"
  std::string_view source;  // "layer" or "asset"
  std::string_view anchor;  // "start" or "end"
  std::string_view label;
  std::string_view short_code;
  std::span<const ParamSpec> params;
};

/// Any thread: the catalogue row of a type, or null for an unknown type.
const TreatmentSpec* treatment_spec(std::string_view type) noexcept;

/// The fifteen rows in catalogue order.
std::span<const TreatmentSpec> catalogue() noexcept;

}  // namespace qor_contract::treatments
