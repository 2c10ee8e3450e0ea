/*
 * Reads a Value through its variant: kind() depends on the order of the alternatives, and whatever
 * lies past index 4 counts as Text.
 */
#include "qor_log/record.hpp"

namespace qor_log {

Value::Kind Value::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Unsigned;
    case 2: return Kind::Signed;
    case 3: return Kind::Float;
    case 4: return Kind::Flag;
    default: return Kind::Text;
  }
}

// Other kinds give an empty view, as empty text does; kind() tells them apart.
std::string_view Value::as_text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* f = std::get_if<FixedText>(&v_)) return f->s;
  return {};
}

}  // namespace qor_log
