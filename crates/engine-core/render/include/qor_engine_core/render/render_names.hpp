#pragma once
// File names in the render cache folder: the cached scene renders, the
// temporaries beside them, and the sweep of temporaries whose writer died.
//
// Folder layout:
//   <name>.wav                         a rendered scene (`cache_file_name`)
//   <name>.wav.tmp.<pid>.<digits>      a render being written
//   <name>.wav.tmp.f32.<pid>.<digits>  its raw float pass
//   <name>.wav.mastering-<pid>.tmp     a mastered version written by another process
//   records/<document id>/<name>.wav.json  the render's record (render_cache.hpp)
//
// Nothing here keeps state; any thread may call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/render/render.hpp"

namespace qor_engine_core::render {

/// The parts of a scene render's options that enter its cache file name
/// (the render's options give them; nothing else of them names the file).
struct NameOptions {
  std::int32_t bit_depth = 24;
  std::int32_t block_size = 2048;
  bool use_plugins = true;
  bool use_master_plugins = false;
  double loop_bars = 4;
  double bpm = 120;
  std::int32_t time_sig_numerator = 4;
  std::int32_t time_sig_denominator = 4;
  bool normalise_by_rms = true;
  float normalise_to_level_db = -14.0F;
  double end_allowance_seconds = 0;
  bool peak_limit_enabled = true;
  float peak_limit_ceiling_db = -0.3F;
  bool trim_to_ceiling = false;
  std::vector<std::string> track_ids;
  bool neutralize_pan = false;
  bool neutralize_volume = false;
  bool drop_volume_lane = false;
  /// fromBeat, toBeat when a content window is given.
  std::optional<std::pair<double, double>> content_window;
  std::uint32_t passes = 1;
  bool passes_given = false;
  bool passes_auto = false;
  /// Below zero when not given.
  double pass_tail_bars = -1;
};

/// C's "%g" with six significant digits ("0", "-0", "nan", "inf", "-inf").
std::string fmt_g6(double x);

/// The front-end's render cache folders: `QOR_RENDER_CACHE_DIR` when set and
/// non-empty, then its default under a non-empty HOME.
std::vector<std::filesystem::path> cpp_render_cache_dirs(const EnvReader& env);

/// The cache file name of a scene render: a pure function of its base name
/// (the scene id text), the options that name it and the sample rate.
std::string cache_file_name(std::string_view name, const NameOptions& options, double rate);

/// True when `text` can stand as one path component: 1 to 200 bytes, not "."
/// nor "..", no "/" and no NUL.
bool plain_component(std::string_view text) noexcept;

/// `folder` / cache_file_name(...) followed by ".tmp", as text: the output path
/// of a queued render that ends before its file exists.
std::string tmp_of(const std::filesystem::path& folder, std::string_view name, const NameOptions& options, double rate);

/// The process id of a render temporary's name (`x.wav.tmp.<pid>.<digits>` or
/// `x.wav.tmp.f32.<pid>.<digits>`), none otherwise.
std::optional<std::uint32_t> temp_pid(std::string_view file_name) noexcept;

/// Render worker: removes the temporaries of dead processes (never this
/// process's own) from `folder`; the number of files removed. Silent on every
/// failure.
std::size_t sweep_temps(const std::filesystem::path& folder);

}  // namespace qor_engine_core::render

namespace qor_engine_core::render_cache {

/// The process id when `file_name` is exactly `stem` + ".mastering-<pid>.tmp".
std::optional<std::uint32_t> mastering_part_pid(std::string_view file_name, std::string_view stem) noexcept;

/// The same for the stem up to the last ".wav.mastering-" of the name.
std::optional<std::uint32_t> mastering_temp_pid(std::string_view file_name) noexcept;

}  // namespace qor_engine_core::render_cache
