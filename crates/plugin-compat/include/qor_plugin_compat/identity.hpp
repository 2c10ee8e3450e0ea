#pragma once
// The identifiers of plugin classes: the text hash, the app plugin id and its
// query, the Audio Unit identifier text, the VST3 class bytes with the ids
// derived from them, and a description turned back into a plugin reference.
// Pure functions, any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/plugin.hpp"
#include "qor_plugin_compat/description.hpp"

namespace qor_plugin_compat {

/// hash × 31 + code point over the text's Unicode scalar values, modulo 2^32.
std::uint32_t string_hash(std::string_view text);

/// "{format}-{name}-{hash hex}-{id hex}".
std::string app_id(const PluginDescription& d);

/// A request text and its lower-case form.
class AppIdQuery {
 public:
  explicit AppIdQuery(std::string text);
  const std::string& text() const { return text_; }
  const std::string& lower() const { return lower_; }
  /// The lower-case text ends with "-{hash}-{uniqueId}" or "-{hash}-{deprecatedUid}".
  bool suffix_matches(const PluginDescription& d) const;

 private:
  std::string text_;
  std::string lower_;
};

/// Why a description gives no plugin reference.
struct RefError {
  enum class Kind { Refused, NoIdentity, Invalid } kind = Kind::NoIdentity;
  std::string text;  ///< the reader's text of Invalid
  bool operator==(const RefError&) const = default;
};

/// The reference to load a description's class from `path`.
std::expected<qor_bridge::plugin::PluginRef, RefError> plugin_ref(const PluginDescription& d, std::string_view path,
                                                                  qor_bridge::codec::ScanFormat format,
                                                                  bool refuse_vst3);

namespace au {
/// "AudioUnit:{folder prefix}{type},{subtype},{manufacturer}".
std::string identifier(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer);
/// A four-character code from its text (first character most significant).
constexpr std::uint32_t code(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
}  // namespace au

namespace vst3 {
std::optional<std::array<std::uint8_t, 16>> class_bytes(std::string_view class_id);
std::optional<std::int32_t> unique_id(std::string_view class_id);
std::optional<std::int32_t> deprecated_uid(std::string_view class_id);
}  // namespace vst3

}  // namespace qor_plugin_compat
