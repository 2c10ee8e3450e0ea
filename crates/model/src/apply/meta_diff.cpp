/*
 * Compares stored values by structure, reduces a patch to the part that has an effect, and derives
 * the patch that undoes it. The raw patch goes through effective first, and its result goes to
 * inverse. Both need the same map as it stood before the change, because inverse reads the old
 * values out of it.
 */
#include "apply/meta_diff.hpp"

#include <algorithm>

namespace qor_model::apply::meta_diff {

namespace {

bool same_number(const qor_json::Number& a, const qor_json::Number& b) noexcept {
  using qor_json::NumberRep;
  // Any representation other than F64 counts as an integer, so an integer 1 and a floating 1.0
  // differ.
  const bool ai = a.rep != NumberRep::F64, bi = b.rep != NumberRep::F64;
  if (ai != bi) return false;
  if (!ai) return a.d == b.d;
  // Two integers: by value across the signed and unsigned forms.
  if (a.rep == b.rep) return a.u == b.u;
  const qor_json::Number& s = a.rep == NumberRep::I64 ? a : b;
  const qor_json::Number& u = a.rep == NumberRep::I64 ? b : a;
  // The sign test comes before the cast: without it a signed -1 would turn into
  // 18446744073709551615 and match that unsigned value.
  return s.i >= 0 && static_cast<std::uint64_t>(s.i) == u.u;
}

}  // namespace

bool same_value(const qor_json::Value& a, const qor_json::Value& b) noexcept {
  using qor_json::Type;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Boolean: return a.as_bool() == b.as_bool();
    case Type::Number: return same_number(a.as_number(), b.as_number());
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case Type::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      // Goes by position, so equal objects must list their members in the same order; keys are
      // compared as well as values.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !same_value(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

Effective effective(const app_data::Meta& current, const qor_json::Object& set, const std::vector<std::string>& remove) {
  Effective e;
  for (const auto& m : set) {
    const qor_json::Value* old = current.get(m.key);
    if (!old || !same_value(*old, m.value)) e.set.insert_or_assign(m.key, m.value);
  }
  // A key listed twice stays twice here; inverse then assigns the same old value again, which
  // changes nothing.
  for (const auto& k : remove)
    if (current.contains(k)) e.remove.push_back(k);
  return e;
}

Patch inverse(const app_data::Meta& current, const Effective& change) {
  Patch p;
  // With {a: 1} as the current map and a change that sets a to 2 and b to 3, the result sets a to
  // 1 and removes b.
  for (const auto& m : change.set) {
    if (const qor_json::Value* old = current.get(m.key)) p.set.insert_or_assign(m.key, *old);
    else p.remove.push_back(m.key);
  }
  for (const auto& k : change.remove)
    if (const qor_json::Value* old = current.get(k)) p.set.insert_or_assign(k, *old);
  // The set keys iterate in ascending order already; keep the list sorted and
  // unique whatever the caller's order.
  std::sort(p.remove.begin(), p.remove.end());
  p.remove.erase(std::unique(p.remove.begin(), p.remove.end()), p.remove.end());
  return p;
}

}  // namespace qor_model::apply::meta_diff
