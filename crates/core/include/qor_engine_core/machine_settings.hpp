#pragma once
// Least form: the machine-settings configuration kept beside core.lock.
#include <filesystem>

#include "qor_capture/machine.hpp"
#include "qor_guard/path.hpp"

namespace qor_engine_core::machine_settings {

struct SettingsConfig {
  std::filesystem::path dir;
  /// Made only while the machine lock is held.
  static SettingsConfig make(const qor_capture::machine::CoreLock& lock, const qor_guard::path::LivePathGuard& guard);
};

}  // namespace qor_engine_core::machine_settings
