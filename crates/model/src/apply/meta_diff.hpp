// The arithmetic of an app-data patch, apart from where the map lives: which
// part of a patch changes a map, and the patch that undoes it.
#pragma once

#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/app_data.hpp"

namespace qor_model::apply::meta_diff {

/// App-data values compared as stored: same type; strings by bytes; arrays and
/// objects member by member; two integers by value, two non-integers by value,
/// and an integer never equal to a non-integer.
bool same_value(const qor_json::Value& a, const qor_json::Value& b) noexcept;

/// The part of a patch that changes `current`: set entries whose key is absent
/// or holds another value, and removals of keys the map holds (list order).
struct Effective {
  qor_json::Object set;
  std::vector<std::string> remove;
  bool empty() const noexcept { return set.empty() && remove.empty(); }
};
Effective effective(const app_data::Meta& current, const qor_json::Object& set, const std::vector<std::string>& remove);

/// The patch that brings the patched map back to `current`: the old values of
/// every changed key that `current` holds, and the removal of the keys the
/// patch added (ascending).
struct Patch {
  qor_json::Object set;
  std::vector<std::string> remove;
};
Patch inverse(const app_data::Meta& current, const Effective& change);

}  // namespace qor_model::apply::meta_diff
