#pragma once
// Least form: the identity configuration the start builds for the writer.
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "qor_guard/path.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::writer {

/// The document registry's folder with its guard.
struct IdentityConfig {
  std::filesystem::path registry_dir;
  qor_guard::path::LivePathGuard guard;
  /// Fails with "the live-path guard cannot be built: {}" when given the guard's error text.
  static std::expected<IdentityConfig, std::string> build(
      const std::filesystem::path& dir, std::variant<qor_guard::path::LivePathGuard, std::string> guard);
};

/// {"kind":"identityUnavailable","why":text}
qor_json::Value identity_unavailable_notice(const std::string& why);

}  // namespace qor_engine_core::writer
