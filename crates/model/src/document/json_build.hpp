// Building JSON objects by moving members in.
//
// A braced member list (`qor_json::Object{{"k", v}, ...}`) goes through an
// initializer_list, whose elements are const: every value, with all it holds,
// is copied once per level. The record writers nest five levels deep, so they
// build their objects here instead.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_model::json_build {

inline qor_json::Member member(std::string_view key, qor_json::Value value) {
  return qor_json::Member{std::string(key), std::move(value)};
}

/// An object of the members, each moved in (any order; a repeated key keeps its last value).
template <class... M>
qor_json::Object object_of(M&&... members) {
  std::vector<qor_json::Member> list;
  list.reserve(sizeof...(M));
  (list.push_back(std::forward<M>(members)), ...);
  return qor_json::Object::from_members(std::move(list));
}

}  // namespace qor_model::json_build
