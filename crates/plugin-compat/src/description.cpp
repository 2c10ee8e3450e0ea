/*
 * Turns JSON into plugin descriptions and back, and holds the rules that tie a description's
 * fields together. Reading goes in two steps: the JSON is first read into an unchecked description
 * by type and range alone, and the rules are then applied to the whole. A key's place in the key
 * table drives both the object form and the positional form, so the table and the switch that
 * stores the values must keep the same order. Failures travel up as text, and the first one ends
 * the read.
 */
#include "qor_plugin_compat/description.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>

#include "qor_bridge/plugin.hpp"
#include "qor_json/read.hpp"

namespace qor_plugin_compat::description {

namespace {

using qor_bridge::codec::ProtoError;
using qor_json::Value;

// Ends the message with the rule tag, which callers see in the final text, so the tests compare it
// word for word.
ProtoError au1(std::string_view message) { return ProtoError::bad_meta(fmt::format("{} (S-569 AU1)", message)); }

// The keys in field order; the positional form reads element i as row i.
constexpr std::array<std::string_view, 15> kKeys = {
    "name",          "descriptiveName", "pluginFormatName", "category",
    "manufacturer",  "version",         "fileOrIdentifier", "uniqueId",
    "deprecatedUid", "isInstrument",    "numInputChannels", "numOutputChannels",
    "classId",       "auCodes",         "auVersion"};

// Names the key and the wanted type but not the value found, so the text is the same for a null
// and for a number.
std::string type_error(std::string_view key, std::string_view wanted) {
  return fmt::format("invalid type for `{}`: expected {}", key, wanted);
}

// Tries the value as unsigned first and then, for a signed type, as signed. With int32, 2147483648
// fits neither range and is refused, while -2147483648 passes through the signed branch. The error
// states the range of the target type.
template <class I>
std::expected<I, std::string> integer(const Value& v, std::string_view key) {
  // The limit is widened to 64 bits before comparing, so a large value is refused here instead of
  // being cut by the cast.
  if (auto u = v.get_u64(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
    return static_cast<I>(*u);
  // Not compiled for unsigned types, so -1 for a channel count falls through to the error.
  if constexpr (std::is_signed_v<I>) {
    if (auto i = v.get_i64(); i && *i >= std::numeric_limits<I>::min() && *i <= std::numeric_limits<I>::max())
      return static_cast<I>(*i);
  }
  return std::unexpected(fmt::format("invalid value for `{}`: expected an integer in {}..={}", key,
                                     std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
}

// One field by its row; nothing for a value of the right type.
std::optional<std::string> field(PluginDescriptionUnchecked& d, std::size_t row, const Value& v) {
  // There is no bounds check here: row must be below the size of the key table, which both loops
  // in read_unchecked ensure.
  const std::string_view key = kKeys[row];
  auto text = [&](std::string& out) -> std::optional<std::string> {
    auto s = v.get_string();
    if (!s) return type_error(key, "a string");
    out = std::string(*s);
    return std::nullopt;
  };
  // A null clears the field and so means the same as a missing key. The plain text fields above
  // refuse null.
  auto opt_text = [&](std::optional<std::string>& out) -> std::optional<std::string> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    auto s = v.get_string();
    if (!s) return type_error(key, "a string or null");
    out = std::string(*s);
    return std::nullopt;
  };
  switch (row) {
    case 0: return text(d.name);
    case 1: return text(d.descriptiveName);
    case 2: return text(d.pluginFormatName);
    case 3: return text(d.category);
    case 4: return text(d.manufacturer);
    case 5: return text(d.version);
    case 6: return text(d.fileOrIdentifier);
    case 7: {
      auto n = integer<std::int32_t>(v, key);
      if (!n) return n.error();
      d.uniqueId = *n;
      return std::nullopt;
    }
    case 8: {
      auto n = integer<std::int32_t>(v, key);
      if (!n) return n.error();
      d.deprecatedUid = *n;
      return std::nullopt;
    }
    case 9: {
      auto b = v.get_bool();
      if (!b) return type_error(key, "a boolean");
      d.isInstrument = *b;
      return std::nullopt;
    }
    // Both channel counts share one range check, and the row then picks the member to store into.
    case 10:
    case 11: {
      auto n = integer<std::uint32_t>(v, key);
      if (!n) return n.error();
      (row == 10 ? d.numInputChannels : d.numOutputChannels) = *n;
      return std::nullopt;
    }
    case 12: return opt_text(d.classId);
    case 13: return opt_text(d.auCodes);
    // Row 14, auVersion. A key added to the table without a case of its own would also land here
    // and overwrite auVersion.
    default: {
      if (v.is_null()) {
        d.auVersion.reset();
        return std::nullopt;
      }
      auto n = integer<std::uint32_t>(v, key);
      if (!n) return n.error();
      d.auVersion = *n;
      return std::nullopt;
    }
  }
}

}  // namespace

// The order of the tests is part of the behaviour, because the first broken rule is the one
// reported. Absent optionals skip the tests that need them, so a description with none of the
// three passes whatever its format and version say.
std::expected<void, ProtoError> check(const Fields& d) {
  // The codec's own message is passed on as it is, without the tag that au1 adds.
  if (d.classId)
    if (auto ok = qor_bridge::codec::check_class_id(*d.classId); !ok)
      return std::unexpected(ProtoError::bad_meta(ok.error()));
  if (d.auCodes)
    if (auto ok = qor_bridge::codec::check_au_codes(*d.auCodes); !ok)
      return std::unexpected(ProtoError::bad_meta(ok.error()));
  // From here on the two are both present or both absent, so the later tests may look at either
  // one.
  if (d.auCodes.has_value() != d.auVersion.has_value())
    return std::unexpected(au1("auCodes and auVersion: one without the other"));
  // Format names are compared exactly, here and in the next test: "vst3" in lower case does not
  // count as "VST3".
  if (d.classId && d.pluginFormatName == "AudioUnit")
    return std::unexpected(au1("classId on an AudioUnit description"));
  if (d.auCodes && d.pluginFormatName == "VST3") return std::unexpected(au1("auCodes on a VST3 description"));
  // The texts must be equal, not just mean the same version: auVersion 65536 renders as "1.0.0",
  // so a version of "1.0" is refused.
  if (d.auVersion && d.version != qor_bridge::codec::au_version_string(*d.auVersion))
    return std::unexpected(au1("version is not auVersion's rendering"));
  return {};
}

// Checks first and moves second, since the move may empty the strings the check reads. Just the
// shared Fields part is assigned, which is all the data taken over from the unchecked type.
std::expected<PluginDescription, std::string> PluginDescription::from(PluginDescriptionUnchecked u) {
  if (auto ok = check(u); !ok) return std::unexpected(ok.error().text());
  PluginDescription d;
  static_cast<Fields&>(d) = std::move(u);
  return d;
}

// Takes the common base, so checked and unchecked descriptions are written alike, and no rule is
// applied here.
Value to_json(const Fields& d) {
  qor_json::Object o;
  o.insert_or_assign("name", d.name);
  o.insert_or_assign("descriptiveName", d.descriptiveName);
  o.insert_or_assign("pluginFormatName", d.pluginFormatName);
  o.insert_or_assign("category", d.category);
  o.insert_or_assign("manufacturer", d.manufacturer);
  o.insert_or_assign("version", d.version);
  o.insert_or_assign("fileOrIdentifier", d.fileOrIdentifier);
  o.insert_or_assign("uniqueId", d.uniqueId);
  o.insert_or_assign("deprecatedUid", d.deprecatedUid);
  o.insert_or_assign("isInstrument", d.isInstrument);
  o.insert_or_assign("numInputChannels", d.numInputChannels);
  o.insert_or_assign("numOutputChannels", d.numOutputChannels);
  // An absent optional gets no key at all, not a null. The reader treats both the same, so a
  // written description reads back equal.
  if (d.classId) o.insert_or_assign("classId", *d.classId);
  if (d.auCodes) o.insert_or_assign("auCodes", *d.auCodes);
  if (d.auVersion) o.insert_or_assign("auVersion", *d.auVersion);
  return Value(std::move(o));
}

// Accepts an object or an array and applies types and ranges, not the rules in check. Missing
// fields keep their defaults.
std::expected<PluginDescriptionUnchecked, std::string> read_unchecked(const Value& v) {
  PluginDescriptionUnchecked d;
  if (const auto* o = v.get_object()) {
    // Looks up the known keys and not the document's, so unknown keys are ignored and the lowest
    // bad row is reported: {"uniqueId":"x","name":1} complains about name.
    for (std::size_t row = 0; row < kKeys.size(); ++row)
      if (const Value* f = o->find(kKeys[row]))
        if (auto e = field(d, row, *f)) return std::unexpected(std::move(*e));
    return d;
  }
  if (const auto* a = v.get_array()) {
    // Tested before any element is read, which keeps the row inside the key table. A shorter array
    // is fine: three elements set name, descriptiveName and pluginFormatName.
    if (a->size() > kKeys.size())
      return std::unexpected(fmt::format("invalid length {}, expected at most {} elements", a->size(), kKeys.size()));
    for (std::size_t row = 0; row < a->size(); ++row)
      if (auto e = field(d, row, (*a)[row])) return std::unexpected(std::move(*e));
    return d;
  }
  return std::unexpected(std::string("invalid type: expected struct PluginDescriptionUnchecked"));
}

// Repeated keys can be reported here because the parser lists them next to the value;
// read_unchecked gets the parsed value alone. The result still has to go through
// PluginDescription::from.
std::expected<PluginDescriptionUnchecked, std::string> read_unchecked_text(std::string_view text) {
  auto parsed = qor_json::parse_reporting(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  // Any repeated top-level key is refused, including one that read_unchecked would ignore if it
  // came once.
  for (const auto& p : parsed->repeated_keys) {
    // Only the description's own members: "/name", not "/x/name".
    if (p.size() > 1 && p.find('/', 1) == std::string::npos)
      return std::unexpected(fmt::format("duplicate field `{}`", p.substr(1)));
  }
  return read_unchecked(parsed->value);
}

// Type errors come before rule errors, because the rules run on a completely read description.
std::expected<PluginDescription, std::string> read(const Value& v) {
  auto u = read_unchecked(v);
  if (!u) return std::unexpected(std::move(u.error()));
  return PluginDescription::from(std::move(*u));
}

// All or nothing: one bad item discards those already read, and the error does not say which item
// it was. An empty array gives an empty vector.
std::expected<std::vector<PluginDescription>, std::string> read_array(const Value& v) {
  const auto* a = v.get_array();
  if (a == nullptr) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<PluginDescription> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto d = read(item);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qor_plugin_compat::description
