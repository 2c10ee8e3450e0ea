// The parameter set of "slot.setParams": some settings of one slot, changed in
// place.
//
// A set holds up to 22 optional fields; their table order is the canonical
// order in which they are read, checked and listed. Decoding checks each
// field's form; `validate_for` then checks the set against the slot it
// targets (which fields the kind owns, the built-in effect tables, the onset
// rule); `swap_into` writes the set into the slot and returns the slot's
// previous values of the same fields, which is the edit's inverse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/slot.hpp"

namespace qor_model::slot_params {

/// Ranges shared by decoding and checking.
inline constexpr std::size_t kMaxTicks = 65536;
inline constexpr double kMinHz = 2.2250738585072014e-308;  // the smallest positive normal double
inline constexpr double kMaxHz = 1000000;

struct SlotParams {
  // ducker and motion
  std::optional<double> amount;
  // ducker
  std::optional<types::DuckPreset> preset;
  std::optional<std::vector<std::uint64_t>> onsets_ticks;
  std::optional<std::vector<double>> onset_velocities;
  std::optional<std::uint64_t> duck_length_ticks;
  // motion
  std::optional<types::MotionTarget> target;
  std::optional<types::MotionMode> mode;
  std::optional<types::MotionFilter> filter;
  std::optional<types::MotionShape> shape;
  std::optional<std::uint64_t> rate_ticks;
  std::optional<std::vector<std::uint64_t>> pattern_ticks;
  std::optional<double> phase;
  std::optional<double> base_hz;
  std::optional<double> depth_oct;
  std::optional<double> resonance;
  std::optional<double> sweep_from_hz;
  std::optional<double> sweep_to_hz;
  std::optional<types::SweepCurve> sweep_curve;
  // tracktion
  std::optional<std::vector<float>> values;
  std::optional<qor_json::Value> settings;  // an object, kept as given
  // external
  std::optional<float> dry;
  std::optional<float> wet;

  friend bool operator==(const SlotParams&, const SlotParams&) = default;

  /// The keys of the present fields, in canonical order.
  std::vector<std::string_view> fields() const;
  bool empty() const { return fields().empty(); }

  /// Checks the set against the slot it targets. Pointers are relative to the
  /// intent's params ("/params/...", "/slotId").
  std::expected<void, error::ModelError> validate_for(const types::SlotKind& slot) const;
  /// The range rules of every present field.
  std::expected<void, error::ModelError> check_ranges() const;
  /// Writes the present fields into the slot and returns the slot's previous
  /// values of the same fields. Call only after `validate_for` accepted it.
  SlotParams swap_into(types::SlotKind& slot) const;
  /// One member per present field, keys sorted.
  qor_json::Value to_value() const;
};

/// Reads a set at `pointer` (the "params" member of the intent).
de::De<SlotParams> de_slot_params(const qor_json::Value& v, std::string_view pointer);

/// INVALID_PARAMS at "/params/<field>".
error::ModelError bad(std::string_view field, std::string_view message);

}  // namespace qor_model::slot_params

namespace qor_model::types::volume_automation {

/// A level clamped to [-80, 6], rounded to the nearest f32, -0 as 0.
double normalise_db(double db) noexcept;

}  // namespace qor_model::types::volume_automation
