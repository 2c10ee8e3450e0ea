#pragma once
// One scanned plugin class as the front-end lists installed plugins, its
// consistency rules and its JSON form. Pure values and functions, any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/codec/frame.hpp"
#include "qor_json/value.hpp"

namespace qor_plugin_compat::description {

/// The fields of a description, before or after its check.
struct Fields {
  std::string name;
  std::string descriptiveName;
  std::string pluginFormatName;
  std::string category;
  std::string manufacturer;
  std::string version;
  std::string fileOrIdentifier;
  std::int32_t uniqueId = 0;
  std::int32_t deprecatedUid = 0;
  bool isInstrument = false;
  std::uint32_t numInputChannels = 0;
  std::uint32_t numOutputChannels = 0;
  std::optional<std::string> classId;
  std::optional<std::string> auCodes;
  std::optional<std::uint32_t> auVersion;
  bool operator==(const Fields&) const = default;
};

/// As read, before the rules are applied.
struct PluginDescriptionUnchecked : Fields {};

/// A description that passed `check`.
struct PluginDescription : Fields {
  /// The checked form of `u`, or the display text of the check's error.
  static std::expected<PluginDescription, std::string> from(PluginDescriptionUnchecked u);
  bool operator==(const PluginDescription&) const = default;
};

/// The rules in their fixed order; the first that fails, as a BadMeta.
std::expected<void, qor_bridge::codec::ProtoError> check(const Fields& d);

/// The twelve mandatory keys and each present optional one.
qor_json::Value to_json(const Fields& d);
/// Reads an object (or a positional array) without the rules.
std::expected<PluginDescriptionUnchecked, std::string> read_unchecked(const qor_json::Value& v);
/// Reads an object from its text, refusing a key given twice ("duplicate field `k`").
std::expected<PluginDescriptionUnchecked, std::string> read_unchecked_text(std::string_view text);
/// `read_unchecked`, then the conversion.
std::expected<PluginDescription, std::string> read(const qor_json::Value& v);
/// Each element in turn; the first failure.
std::expected<std::vector<PluginDescription>, std::string> read_array(const qor_json::Value& v);

}  // namespace qor_plugin_compat::description

namespace qor_plugin_compat {
using description::PluginDescription;
using description::PluginDescriptionUnchecked;
}  // namespace qor_plugin_compat
