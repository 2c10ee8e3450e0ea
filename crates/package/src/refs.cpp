// The blob digests a JSON value names (journal lines, op-log lines).
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"

namespace qor_package::package {

void shas_in(const qor_json::Value& v, std::set<std::string>& out) {
  if (auto s = v.get_string()) {
    if (hash::is_sha256(*s)) out.emplace(*s);
    else if (auto sha = blob_sha(*s)) out.insert(std::move(*sha));
  } else if (const auto* a = v.get_array()) {
    for (const auto& e : *a) shas_in(e, out);
  } else if (const auto* o = v.get_object()) {
    for (const auto& m : *o) shas_in(m.value, out);
  }
}

}  // namespace qor_package::package
