#pragma once
// Least form: the engine's machine data folder.
#include <expected>
#include <filesystem>
#include <string>

#include "qor_guard/path.hpp"

namespace qor_engine_core::scan_record::dir {

/// Why there is no machine data folder; `debug()` names the kind.
struct DirError {
  enum class Kind { NoHome, LivePath } kind = Kind::NoHome;
  std::string detail;
  /// "NoHome", or "LivePath(...)" with the guard's message.
  std::string debug() const;
};

struct ScanRecordDir {
  std::filesystem::path path;
  /// "Library/Application Support/qor-core" under $HOME, checked by the guard.
  static std::expected<ScanRecordDir, DirError> from_env_in(const qor_guard::path::LivePathGuard& guard);
};

}  // namespace qor_engine_core::scan_record::dir
