// The six built-in effects of the "tracktion" slot kind: their parameter and
// settings tables, the state of one effect, and reading, checking and
// writing its "params" and "settings".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/de.hpp"

namespace qor_model::types {

inline constexpr std::size_t kMaxFxParams = 12;

/// One parameter row: display name, short key and its f32 range and default.
struct FxParamRow {
  std::string_view name;
  std::string_view key;
  float min, max, def;
};

/// One settings row.
struct FxSettingRow {
  enum class Type : std::uint8_t { F32, I32, Boolean } type;
  std::string_view name;
  double min, max, def;
};

/// A tagged settings value.
struct FxValue {
  enum class Tag : std::uint8_t { F32 = 0, I32 = 1, Boolean = 2 } tag = Tag::F32;
  float f = 0;
  std::int32_t i = 0;
  bool b = false;

  static FxValue of_f32(float v) { FxValue x; x.tag = Tag::F32; x.f = v; return x; }
  static FxValue of_i32(std::int32_t v) { FxValue x; x.tag = Tag::I32; x.i = v; return x; }
  static FxValue of_bool(bool v) { FxValue x; x.tag = Tag::Boolean; x.b = v; return x; }
  friend bool operator==(const FxValue& a, const FxValue& b) noexcept {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tag::F32: return a.f == b.f;
      case Tag::I32: return a.i == b.i;
      case Tag::Boolean: return a.b == b.b;
    }
    return false;
  }
};

/// A failed check: the row index (or the count given) and why.
struct FxFault {
  std::size_t index;
  std::string message;
  friend bool operator==(const FxFault&, const FxFault&) = default;
};

/// The kind of a built-in effect.
class TracktionFx {
 public:
  enum Kind : std::uint8_t { Reverb = 0, Delay, Chorus, Phaser, Compressor, Eq4 };
  constexpr TracktionFx(Kind k = Reverb) noexcept : k_(k) {}
  constexpr Kind kind() const noexcept { return k_; }

  /// The slot words "reverb" ... "eq4".
  static std::optional<TracktionFx> parse(std::string_view word) noexcept;
  /// The XML type names ("4bandEq" for eq4).
  static std::optional<TracktionFx> from_xml_type(std::string_view type) noexcept;
  std::string_view word() const noexcept;
  std::string_view xml_type() const noexcept;

  std::span<const FxParamRow> params() const noexcept;
  std::span<const FxSettingRow> settings() const noexcept;
  /// The parameter defaults in row order.
  std::vector<float> defaults() const;

  std::optional<FxFault> check(std::span<const float> values) const;
  std::optional<FxFault> check_settings(std::span<const FxValue> values) const;

  friend constexpr bool operator==(TracktionFx a, TracktionFx b) noexcept { return a.k_ == b.k_; }

 private:
  Kind k_;
};

/// The state of one built-in effect.
struct Tracktion {
  TracktionFx fx;
  std::vector<float> params;
  std::vector<FxValue> settings;
  /// Defaults for every parameter and setting.
  static Tracktion fresh(TracktionFx fx);
  friend bool operator==(const Tracktion&, const Tracktion&) = default;
};

/// At most 12 exact f32 values.
de::De<std::vector<float>> de_fx_values(const qor_json::Array& a, std::string_view path);
/// Exactly the kind's settings members, each of its row's type.
de::De<std::vector<FxValue>> de_fx_settings(const qor_json::Value& v, std::string_view path, TracktionFx fx);
qor_json::Value fx_values(std::span<const float> values);
qor_json::Value fx_settings(TracktionFx fx, std::span<const FxValue> values);
/// The value as messages print it.
std::string fmt_fx(const FxValue& v);
/// The shortest decimal that reads back as the same f32.
std::string fmt_f32(float f);

}  // namespace qor_model::types
