#pragma once
// One plugin class a scan child found in a bundle: read with its checks,
// written byte-exactly (the child's scanned messages and the engine's
// canonical test of description lines must agree). Pure functions, any
// thread, except the process-wide count of keys this engine does not know.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_bridge::plugin {

enum class PluginFormat { Vst3, Au };
enum class ScanSource { ModuleInfo, Factory };

/// Unrecognised scan-class keys seen since the process started.
extern std::atomic<std::uint64_t> g_unknown_fields;

/// A scanned class; the fields of the other format are absent.
struct ScanClass {
  PluginFormat format = PluginFormat::Vst3;
  std::string path;
  std::int64_t bundleMtimeMs = 0;
  // VST3
  std::optional<ScanSource> source;
  std::optional<std::string> classId, category, name;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> vendor, classVendor, version, sdkVersion;
  std::optional<bool> instantiated;
  // Audio Unit
  std::optional<std::uint32_t> entry;
  std::optional<std::string> auCodes, componentName;
  std::optional<std::uint32_t> auVersion;
  // both
  std::optional<std::uint32_t> inputs, outputs;
  // Audio Unit
  std::optional<std::string> refused;

  bool operator==(const ScanClass&) const = default;
};

/// A class read with its checks, and whether it carried unrecognised keys.
struct ReadClass {
  ScanClass cls;
  bool had_unknown = false;
};

/// Reads and checks a class from one JSON text (a key given twice refused).
std::expected<ReadClass, std::string> read_scan_class_text(std::string_view json);
/// Reads and checks a class from a JSON object.
std::expected<ReadClass, std::string> read_scan_class(const qor_json::Value& v);
/// The compact JSON, keys in their fixed order.
std::string write_scan_class(const ScanClass& c);

}  // namespace qor_bridge::plugin
