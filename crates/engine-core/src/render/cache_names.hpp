#pragma once
// Stand-ins for the render cache's file names and temporaries sweep until the
// render cache's own functions arrive; same signatures.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qor_engine_core/render_options.hpp"

namespace qor_engine_core::render {

/// Stand-in: the base name, rate, bit depth, bars and tempo only.
std::string cache_file_name(std::string_view name, const RenderOptions& options, double rate);
/// The folder joined with the cache file name, followed by ".tmp".
std::string tmp_of(const std::filesystem::path& folder, std::string_view name, const RenderOptions& options, double rate);
/// 1 to 200 bytes, not "." or "..", no "/" and no NUL.
bool plain_component(std::string_view text);
/// Stand-in: sweeps nothing.
std::size_t sweep_temps(const std::filesystem::path& folder);

}  // namespace qor_engine_core::render
