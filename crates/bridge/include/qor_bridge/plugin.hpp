#pragma once
// Validated references to plugins: what the engine puts into a chain slot
// of chain.load and what the child reads back with the same checks before it
// loads anything. Every refusal is a returned message; pure functions, any
// thread.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "qor_json/value.hpp"

namespace qor_bridge::codec {

/// Nothing, or why the text is not 32 lower-case hexadecimal digits.
std::expected<void, std::string> check_class_id(std::string_view id);

/// The three codes (type, subtype, manufacturer) of an AU code text: three
/// groups of eight lower-case hex digits joined by "-".
struct AuCodes {
  std::uint32_t type = 0, subtype = 0, manufacturer = 0;
  bool operator==(const AuCodes&) const = default;
};
std::expected<AuCodes, std::string> check_au_codes(std::string_view text);

/// "{v >> 16}.{bits 8..15}.{bits 0..7}".
std::string au_version_string(std::uint32_t version);

}  // namespace qor_bridge::codec

namespace qor_bridge::plugin {

enum class RefFormat { Vst3, Au, Fake };

struct Vst3Ref {
  std::string path;     ///< absolute, ending ".vst3"
  std::string classId;  ///< 32 lower-case hex digits
  std::string name;
  bool operator==(const Vst3Ref&) const = default;
};
struct AuRef {
  std::string path;     ///< absolute, ending ".component"
  std::string auCodes;  ///< kept in its text form
  std::string name;
  bool operator==(const AuRef&) const = default;
};
/// The built-in test plugin, named by its knobs (strings, numbers, booleans).
struct FakeRef {
  std::map<std::string, qor_json::Value> knobs;
  bool operator==(const FakeRef&) const = default;
};

struct PluginRef {
  std::variant<Vst3Ref, AuRef, FakeRef> v;
  RefFormat format() const noexcept { return static_cast<RefFormat>(v.index()); }
  bool operator==(const PluginRef&) const = default;
};

inline constexpr std::size_t kMaxFakeKnobs = 32;
inline constexpr std::uint64_t kMaxRefJson = 4096;
inline constexpr std::uint64_t kMaxFakeRefJson = 61440;

/// "plugin: {message}".
std::string bad(std::string_view message);

/// Reads and checks a reference from its JSON object: unknown keys, a
/// missing "format" and every failed check are refused with the text.
std::expected<PluginRef, std::string> read_ref(const qor_json::Value& v);
/// The compact JSON: format, path, classId, auCodes, name, fake.
std::string write_ref(const PluginRef& r);
qor_json::Value ref_value(const PluginRef& r);
/// Bytes of write_ref's text.
std::uint64_t json_len(const PluginRef& r);

/// Absolute, no NUL, ending in `ext` after trailing slashes are dropped.
std::expected<void, std::string> check_path(std::string_view path, std::string_view ext);
/// Each code non-zero and printable ASCII other than ',', ':' and '/'.
std::expected<void, std::string> check_au_code_values(const codec::AuCodes& codes);

}  // namespace qor_bridge::plugin
