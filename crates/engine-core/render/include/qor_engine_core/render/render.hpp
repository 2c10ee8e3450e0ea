#pragma once
// The engine's render-cache folder as the start resolves it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qor_engine_core::render {

/// Reads one environment variable (none when unset).
using EnvReader = std::function<std::optional<std::string>(const char*)>;

/// The folder (not created), none when HOME is unset or empty, or a refusal text.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_render_cache(
    const std::optional<std::filesystem::path>& flag, const EnvReader& env);

/// The form in which two cache paths are compared (canonical where it exists).
std::filesystem::path cache_key(const std::filesystem::path& p);

}  // namespace qor_engine_core::render
