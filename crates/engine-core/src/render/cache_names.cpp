// Stand-ins for the render cache's file names and sweep (see cache_names.hpp).
#include "render/cache_names.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace qor_engine_core::render {

namespace {

// Casting a double outside the int32 range is undefined, so NaN becomes 0 and the ends are clamped
// first. The cast then truncates toward zero: 120.7 gives 120.
std::int32_t as_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

}  // namespace

// Name "a", rate 44100.0, depth 24, 4 bars and tempo 120.7 give "a_44100_24_4_120.wav"; a tempo of
// 120.2 gives the same name.
std::string cache_file_name(std::string_view name, const RenderOptions& o, double rate) {
  return fmt::format("{}_{}_{}_{}_{}.wav", name, as_i32(rate), o.bit_depth, as_i32(o.loop_bars), as_i32(o.bpm));
}

std::string tmp_of(const std::filesystem::path& folder, std::string_view name, const RenderOptions& o, double rate) {
  // The suffix follows ".wav", so the temporary lies in the same folder as the cache file.
  return (folder / cache_file_name(name, o, rate)).string() + ".tmp";
}

bool plain_component(std::string_view t) {
  return !t.empty() && t.size() <= 200 && t != "." && t != ".." && t.find('/') == std::string_view::npos &&
         t.find('\0') == std::string_view::npos;
}

std::size_t sweep_temps(const std::filesystem::path&) { return 0; }

}  // namespace qor_engine_core::render
