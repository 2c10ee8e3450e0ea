#pragma once
// What one request carries through its handlers beside its params.
// Control thread only.

#include <string>
#include <vector>

namespace qor_engine_core::request {

/// The entities pending work holds: an edit that touches one waits for it.
struct Hold {
  /// Matched exactly or as a prefix followed by ':'.
  std::vector<std::string> held;
  /// Matched exactly.
  std::vector<std::string> scenes;
  bool hits(const std::vector<std::string>& touched) const;
};

}  // namespace qor_engine_core::request
