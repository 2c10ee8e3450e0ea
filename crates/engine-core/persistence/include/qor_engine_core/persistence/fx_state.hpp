#pragma once
// The state text of the modelled built-in effects: a small XML document in
// the plugin-state form of the effect types it models, carried as standard
// base64, written from a slot's settings and read back into them. The XML
// writer, the base64 coder and the number form serve other state texts too.
// Pure computation: any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_model/document/slot.hpp"
#include "qor_model/document/tracktion.hpp"

namespace qor_engine_core::fx_state {

/// One XML element: attributes in written order, no text content.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  friend bool operator==(const Element&, const Element&) = default;
};

/// Why a state text was not read.
struct Refused {
  enum class Kind : std::uint8_t { NotBase64, NotXml, Values } kind;
  std::string message;
  friend bool operator==(const Refused&, const Refused&) = default;
};

/// The settings a state text gives, in the kind's table orders.
struct Values {
  std::vector<float> params;
  std::vector<qor_model::types::FxValue> settings;
  friend bool operator==(const Values&, const Values&) = default;
};

/// base64 of the XML document of the slot's settings.
std::string get_state(const qor_model::types::Slot& slot, const qor_model::types::Tracktion& fx);
/// The "PLUGIN" element of the slot's settings.
Element state_of(const qor_model::types::Slot& slot, const qor_model::types::Tracktion& fx);
/// The declaration, an empty line, the element and a line end (CR LF throughout).
std::string write_xml(const Element& root);
/// Appends the element and its children at the indentation.
void write_element(std::string& out, const Element& e, std::size_t indent);
/// An attribute's text: floats by `serialise_double`, integers in decimal, bools "1" or "0".
std::string value_text(const qor_model::types::FxValue& v);
/// The number form of attribute values.
std::string serialise_double(double x);
/// Trailing zeros of the fraction (and of an exponent form) cut.
std::string reduce_float_string(std::string text);
/// Standard base64 with padding, no line breaks.
std::string to_base64(std::string_view bytes);

/// The settings of a state text for the kind of `fx`, or why not.
std::expected<Values, Refused> read_state(const qor_model::types::Tracktion& fx, std::string_view text);
/// The bytes of base64 text, or none.
std::optional<std::string> from_base64(std::string_view text);
/// The root element of a document, or none when it is not well-formed.
std::optional<Element> parse_xml(std::string_view text);
/// The kind's values from the root's attributes (absent ones at their defaults).
std::expected<Values, Refused> values_of(const qor_model::types::Tracktion& fx, const Element& root);
/// A leading decimal number of the text (0 when there is none).
double read_double(std::string_view text);
/// A non-zero leading integer, or "yes" or "true" in any case.
bool read_bool(std::string_view text);

}  // namespace qor_engine_core::fx_state
