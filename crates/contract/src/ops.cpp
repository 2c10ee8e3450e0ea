/*
 * Orders two treatments by bar first, and by id in UTF-16 order when the bars tie.
 */
#include "qor_contract/ops.hpp"

#include <limits>

#include "qor_contract/omap.hpp"

namespace qor_contract::ops {

namespace {

double bar_of(const js::J& t) {
  const js::J* b = t.get("bar");
  return b && b->is_number() ? b->as_number() : std::numeric_limits<double>::quiet_NaN();
}

std::string id_of(const js::J& t) {
  const js::J* id = t.get("id");
  if (id && id->is_string()) return id->as_string();
  return js::js_str(id);
}

}  // namespace

std::weak_ordering compare_treatments(const js::J& a, const js::J& b) {
  // A bar that is missing or not a number becomes NaN, so both tests below fail and the ids alone
  // decide the order.
  double d = bar_of(a) - bar_of(b);
  if (d < 0) return std::weak_ordering::less;
  if (d > 0) return std::weak_ordering::greater;
  auto o = omap::utf16_cmp(id_of(a), id_of(b));
  return o < 0 ? std::weak_ordering::less : o > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace qor_contract::ops
