/*
 * Computes the identifiers a plugin is known by and matches or converts them. Text is hashed over
 * code points and VST3 class ids over their bytes, in unsigned arithmetic that wraps at 32 bits,
 * and the results are shown as signed numbers or plain hex. An app id joins such values from a
 * description, and a query later compares its tail with the same values. A reference goes the
 * other way, from a description back to what the bridge needs to find the plugin.
 */
#include "qor_plugin_compat/identity.hpp"

#include <fmt/core.h>

#include "code_points.hpp"

namespace qor_plugin_compat {

namespace {

// Lower case with no prefix or padding, so 255 gives "ff" and 0 gives "0". AppIdQuery folds its
// text to lower case to match this.
std::string hex(std::uint32_t v) { return fmt::format("{:x}", v); }

}  // namespace

// Multiplies by 31 and adds the next code point: "abc" goes 97, 97*31+98 = 3105, 3105*31+99 =
// 96354. Empty text gives 0. A two-byte character counts once, by its code point and not its
// bytes.
std::uint32_t string_hash(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = detail::code_point_at(text, i);
    h = h * 31u + static_cast<std::uint32_t>(cp);
    i += n;
  }
  return h;
}

std::string app_id(const PluginDescription& d) {
  // Both branches must be views. With a bare literal the expression would become a temporary
  // string, and the view would outlive it.
  const std::string_view format = d.pluginFormatName.empty() ? std::string_view("VST3") : d.pluginFormatName;
  // The old id stands in when uniqueId is 0; if both are 0 the app id ends in "-0".
  const std::int32_t id = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
  // The id is printed as unsigned, so -2 becomes "fffffffe" and brings no extra hyphen into the
  // text.
  return fmt::format("{}-{}-{}-{}", format, d.name, hex(string_hash(d.fileOrIdentifier)),
                     hex(static_cast<std::uint32_t>(id)));
}

// Members are initialized in the order the class declares them, so text_ has to be declared before
// lower_, which copies it.
AppIdQuery::AppIdQuery(std::string text) : text_(std::move(text)), lower_(text_) {
  // The suffix is hexadecimal digits and hyphens, so folding ASCII letters
  // decides every match the suffix test can make.
  for (auto& c : lower_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Compares just the file hash and the id; format and name in the query play no part. Unlike
// app_id, which picks one id, this accepts either.
bool AppIdQuery::suffix_matches(const PluginDescription& d) const {
  const std::string h = hex(string_hash(d.fileOrIdentifier));
  // The leading hyphen makes the hash match in full: "17862-ff" alone does not match, "x-17862-ff"
  // does.
  const auto ends = [&](std::int32_t id) {
    const std::string tail = fmt::format("-{}-{}", h, hex(static_cast<std::uint32_t>(id)));
    return lower_.ends_with(tail);
  };
  return ends(d.uniqueId) || ends(d.deprecatedUid);
}

// The format argument picks the kind of reference, not d.pluginFormatName. The parts are put into
// a JSON object so that read_ref applies its own checks to them.
std::expected<qor_bridge::plugin::PluginRef, RefError> plugin_ref(const PluginDescription& d, std::string_view path,
                                                                  qor_bridge::codec::ScanFormat format,
                                                                  bool refuse_vst3) {
  qor_json::Object o;
  if (format == qor_bridge::codec::ScanFormat::Vst3) {
    // Comes before the class id test, so a refused VST3 plugin reports Refused even when it has no
    // identity.
    if (refuse_vst3) return std::unexpected(RefError{RefError::Kind::Refused, {}});
    if (!d.classId) return std::unexpected(RefError{RefError::Kind::NoIdentity, {}});
    o.insert_or_assign("format", "vst3");
    o.insert_or_assign("classId", *d.classId);
  } else {
    if (!d.auCodes) return std::unexpected(RefError{RefError::Kind::NoIdentity, {}});
    o.insert_or_assign("format", "au");
    o.insert_or_assign("auCodes", *d.auCodes);
  }
  o.insert_or_assign("path", path);
  o.insert_or_assign("name", d.name);
  auto r = qor_bridge::plugin::read_ref(qor_json::Value(std::move(o)));
  if (!r) return std::unexpected(RefError{RefError::Kind::Invalid, std::move(r.error())});
  return std::move(*r);
}

namespace au {

// Types outside the list get no folder, as in "AudioUnit:abcd,dlay,Acme".
std::string identifier(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer) {
  std::string_view prefix;
  if (type == code("aufx") || type == code("aumf")) prefix = "Effects/";
  else if (type == code("augn")) prefix = "Generators/";
  else if (type == code("aupn")) prefix = "Panners/";
  else if (type == code("aumi")) prefix = "MidiEffects/";
  else if (type == code("aumu")) prefix = "Synths/";
  else if (type == code("aumx")) prefix = "Mixers/";
  std::string out = "AudioUnit:";
  out += prefix;
  auto four = [&](std::uint32_t c) {
    // Highest byte first. The counter must be signed, since the loop ends when it drops to -8.
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<unsigned char>((c >> shift) & 0xFF);
      // Each byte is the character of that value (Latin-1), written as UTF-8.
      if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
      } else {
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
    }
  };
  four(type);
  out.push_back(',');
  four(subtype);
  out.push_back(',');
  four(manufacturer);
  return out;
}

}  // namespace au

namespace vst3 {

std::optional<std::array<std::uint8_t, 16>> class_bytes(std::string_view class_id) {
  if (!qor_bridge::codec::check_class_id(class_id)) return std::nullopt;
  // Relies on the check above: an upper-case digit would give a wrong value here instead of an
  // error.
  auto digit = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i)
    out[i] = static_cast<std::uint8_t>((digit(class_id[2 * i]) << 4) | digit(class_id[2 * i + 1]));
  return out;
}

// Reads the bytes as four big-endian words and combines them in base 31. For "ff" followed by
// zeros, 0xFF000000 times 31 cubed wraps to 0xA1000000, which is -1593835520 as a signed number.
std::optional<std::int32_t> unique_id(std::string_view class_id) {
  auto b = class_bytes(class_id);
  if (!b) return std::nullopt;
  auto word = [&](std::size_t k) {
    return (std::uint32_t((*b)[k]) << 24) | (std::uint32_t((*b)[k + 1]) << 16) | (std::uint32_t((*b)[k + 2]) << 8) |
           std::uint32_t((*b)[k + 3]);
  };
  const std::uint32_t id = ((word(0) * 31u + word(4)) * 31u + word(8)) * 31u + word(12);
  return static_cast<std::int32_t>(id);
}

// Also base 31, but over the sixteen single bytes.
std::optional<std::int32_t> deprecated_uid(std::string_view class_id) {
  auto b = class_bytes(class_id);
  if (!b) return std::nullopt;
  std::uint32_t id = 0;
  // The bytes count as signed: 0xff adds -1, not 255. Dropping the int8 cast would change the id
  // of every class with such a byte before the last sums wrap.
  for (const auto byte : *b)
    id = id * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
  return static_cast<std::int32_t>(id);
}

}  // namespace vst3

}  // namespace qor_plugin_compat
