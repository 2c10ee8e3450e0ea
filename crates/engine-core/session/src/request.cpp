/*
 * Decides whether a hold covers any touched name: an exact scene or held name, or a held name
 * followed by ':', so held "a" covers "a:1" but not "ab".
 */
#include "qor_engine_core/session/request.hpp"

#include <algorithm>

namespace qor_engine_core::request {

bool Hold::hits(const std::vector<std::string>& touched) const {
  for (const auto& t : touched) {
    if (std::find(scenes.begin(), scenes.end(), t) != scenes.end()) return true;
    for (const auto& h : held)
      if (t == h || (t.size() > h.size() && t.starts_with(h) && t[h.size()] == ':')) return true;
  }
  return false;
}

}  // namespace qor_engine_core::request
