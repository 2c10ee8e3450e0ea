#pragma once
// The machine-settings outcome a writer receipt carries.

#include <cstdint>
#include <expected>
#include <string>

#include "qor_json/value.hpp"

namespace qor_engine_core::machine_settings {

/// A settings change that did not land: its code word (SETTINGS_UNAVAILABLE,
/// SETTINGS_WRITE_FAILED or SETTINGS_UNCERTAIN), message and details (with
/// the replace phase or the reason, e.g. "writerPanic").
struct SettingsError {
  std::string code;
  std::string message;
  qor_json::Value details = qor_json::Value::object();
};

/// The offset written, or why not.
using SettingsOutcome = std::expected<std::int32_t, SettingsError>;

}  // namespace qor_engine_core::machine_settings
