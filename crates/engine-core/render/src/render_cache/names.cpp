/*
 * Builds the file names of cached renders from their options, and recognises and removes temporary
 * files left by processes that have ended. A cached name starts with the main settings and gets a
 * suffix for each further option that differs from its usual value, so renders with different
 * settings do not share a file. Temporary names carry a process id, which the parsers here extract
 * and sweep_temps uses to decide whether a file still has an owner. The wording of the names is
 * thus a contract between the code that writes them and these parsers.
 */
#include <fmt/core.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "qor_engine_core/render/render_names.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_package/canon.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core {
namespace {

// Empty text is not a number here, and only ASCII digits count, whatever the locale.
bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-zero decimal that fits 32 bits; a leading "+" is accepted.
std::optional<std::uint32_t> parse_pid(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes and 4294967296 does not.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

}  // namespace qor_engine_core

namespace qor_engine_core::render {

// Keeps six significant digits, so 0.1234567 becomes 0.123457 and values that differ only beyond
// that give the same text.
std::string fmt_g6(double x) {
  if (std::isnan(x)) return "nan";  // printf would write "-nan" for a negative NaN
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

// Lists the folder from the variable and the default one under HOME, both when both are set, so
// that resolve_render_cache can keep clear of each.
std::vector<fs::path> cpp_render_cache_dirs(const EnvReader& env) {
  std::vector<fs::path> out;
  if (auto v = env("QOR_RENDER_CACHE_DIR"); v && !v->empty()) out.emplace_back(*v);
  if (auto home = env("HOME"); home && !home->empty())
    out.push_back(fs::path(*home) / "Library" / "Application Support" / "qorvane" / "render-cache");
  return out;
}

namespace {

// Truncated toward zero, saturated, 0 for NaN.
std::int32_t as_i32(double v) noexcept {
  if (std::isnan(v)) return 0;
  // Converting a double outside the 32-bit range is undefined in C++, so the limits are handled
  // before the cast.
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A whole number in 32 bits as its decimal integer; any other value as its
// shortest ECMAScript text, so that 4 and 4.5 bars never share a file.
std::string name_number(double v) {
  // 48000.0 becomes "48000" rather than "48000.0"; 4.5 fails the whole-number test and goes on to
  // its shortest text.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 2147483648.0) return std::to_string(as_i32(v));
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  auto text = qor_package::canon::ecma_number(v);
  return text ? *text : fmt_g6(v);
}

// FNV-1a over the ids in byte order, each followed by "|"; duplicates count.
std::uint32_t track_hash(std::vector<std::string> ids) {
  // Sorted first, so the same tracks asked for in another order give the same file.
  std::sort(ids.begin(), ids.end());
  std::uint32_t h = 0x811C9DC5U;
  auto eat = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619U;
  };
  for (const auto& id : ids) {
    for (char c : id) eat(static_cast<unsigned char>(c));
    // The separator keeps the ids "ab", "c" apart from "a", "bc", which would otherwise feed the
    // same bytes.
    eat('|');
  }
  return h;
}

// A given tail of 0 or more is used as it is; otherwise the tail is the number of whole bars that
// cover 8 seconds, and at least one.
double tail_bars(const NameOptions& o) {
  if (o.pass_tail_bars >= 0) return o.pass_tail_bars;  // false for NaN too
  // In 4/4 at 120 bpm a bar lasts 4 * 4 / 4 * 60 / 120 = 2 s, so the tail is 4 bars. A tempo of 0
  // gives an infinite length, which the next test turns into 1 bar.
  const double bar_seconds =
      static_cast<double>(o.time_sig_numerator) * 4.0 / static_cast<double>(o.time_sig_denominator) * 60.0 / o.bpm;
  if (!std::isfinite(bar_seconds) || bar_seconds <= 0) return 1;
  // The small subtraction stops rounding noise from adding a bar: 4.0000000001 would otherwise
  // round up to 5.
  return std::max(std::ceil(8.0 / bar_seconds - 1e-9), 1.0);
}

}  // namespace

// A render "intro" at 48000 Hz, 24 bits, 4 bars and 120 bpm, with nothing else to mark, is
// "intro_48000_24_4_120.wav". Changing a suffix, its order or a value compared here changes the
// names, so files already cached are no longer found.
std::string cache_file_name(std::string_view name, const NameOptions& o, double rate) {
  std::string out =
      fmt::format("{}_{}_{}_{}_{}", name, name_number(rate), o.bit_depth, name_number(o.loop_bars), name_number(o.bpm));
  if (o.time_sig_numerator != 4 || o.time_sig_denominator != 4)
    out += fmt::format("_ts{}-{}", o.time_sig_numerator, o.time_sig_denominator);
  if (!o.track_ids.empty()) out += fmt::format("_tracks{:08x}", track_hash(o.track_ids));
  if (o.content_window)
    out += fmt::format("_win{}-{}", fmt_g6(o.content_window->first), fmt_g6(o.content_window->second));
  // Two passes with a tail of 4 bars add "_p2t4", and automatic passes add "_pautot4".
  if (o.passes_given)
    out += fmt::format("_p{}t{}", o.passes_auto ? std::string("auto") : std::to_string(o.passes), fmt_g6(tail_bars(o)));
  if (!o.use_plugins) out += "_noplugins";
  if (o.use_master_plugins) out += "_masterfx";
  if (o.block_size != 2048) out += fmt::format("_bs{}", o.block_size);
  // The target level is named only while normalising is on and differs from -14, since it has no
  // part in the name otherwise. The ceiling below follows the same pattern.
  if (!o.normalise_by_rms) out += "_nonorm";
  else if (o.normalise_to_level_db != -14.0F) out += "_rms" + fmt_g6(o.normalise_to_level_db);
  if (!o.peak_limit_enabled) out += "_nolimit";
  else if (o.peak_limit_ceiling_db != -0.3F) out += "_ceil" + fmt_g6(o.peak_limit_ceiling_db);
  // The trim names its ceiling even at the usual value or with the limiter off, as in
  // "_nolimit_trim-0.3".
  if (o.trim_to_ceiling) out += "_trim" + fmt_g6(o.peak_limit_ceiling_db);
  if (o.neutralize_pan) out += "_np";
  if (o.neutralize_volume) out += "_nv";
  if (o.drop_volume_lane) out += "_nl";
  if (o.end_allowance_seconds != 0) out += "_ea" + fmt_g6(o.end_allowance_seconds);
  out += ".wav";
  return out;
}

// Accepts text that can stand as one path component, so joining it to a folder cannot lead out of
// that folder. The limit of 200 counts bytes, not characters.
bool plain_component(std::string_view t) noexcept {
  return !t.empty() && t.size() <= 200 && t != "." && t != ".." && t.find('/') == std::string_view::npos &&
         t.find('\0') == std::string_view::npos;
}

// Ends in ".wav.tmp", the ending temp_pid looks for in front of the process id and the final
// number.
std::string tmp_of(const fs::path& folder, std::string_view name, const NameOptions& options, double rate) {
  return (folder / cache_file_name(name, options, rate)).string() + ".tmp";
}

// Reads the name from the end: a number, the process id, then the fixed ending. "a.wav.tmp.812.3"
// and "a.wav.tmp.f32.812.3" both give 812, while "a.wav.812.3" gives nothing.
std::optional<std::uint32_t> temp_pid(std::string_view n) noexcept {
  const auto last = n.rfind('.');
  if (last == std::string_view::npos || last == 0 || !all_digits(n.substr(last + 1))) return std::nullopt;
  const auto first = n.rfind('.', last - 1);
  if (first == std::string_view::npos) return std::nullopt;
  const auto head = n.substr(0, first);
  if (!head.ends_with(".wav.tmp") && !head.ends_with(".wav.tmp.f32")) return std::nullopt;
  return parse_pid(n.substr(first + 1, last - first - 1));
}

// Removes files of dead processes only and returns how many it removed. A folder that cannot be
// opened gives 0, and one file that cannot be removed does not stop the rest.
std::size_t sweep_temps(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto self = static_cast<std::uint32_t>(qor_ffi::os::self_pid());
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!qor_ffi::os::detail::valid_utf8(name)) continue;
    auto pid = temp_pid(name);
    if (!pid) pid = render_cache::mastering_temp_pid(name);
    // A name without a process id is not ours to delete, and a file of this process or another
    // live one may still be in use. If an id has been taken over by a new process, the file simply
    // stays until a later sweep.
    if (!pid || *pid == self || qor_ffi::os::pid_alive(static_cast<pid_t>(*pid))) continue;
    std::error_code sec;
    // Looks at the entry itself without following links, so links and folders with a matching name
    // are left alone.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    // Counts only what this call removed; a file that another process deleted first gives false.
    if (fs::remove(it->path(), sec) && !sec) ++removed;
  }
  return removed;
}

}  // namespace qor_engine_core::render

namespace qor_engine_core::render_cache {

// The stem must match from the start, so a part belongs to one render: "a.wav.mastering-77.tmp"
// with the stem "a.wav" gives 77, but with "b.wav" nothing.
std::optional<std::uint32_t> mastering_part_pid(std::string_view n, std::string_view stem) noexcept {
  constexpr std::string_view kMid = ".mastering-", kEnd = ".tmp";
  if (!n.starts_with(stem)) return std::nullopt;
  n.remove_prefix(stem.size());
  // The length test keeps the subtraction below from wrapping; a name with nothing between the two
  // marks passes it and then fails in parse_pid.
  if (!n.starts_with(kMid) || !n.ends_with(kEnd) || n.size() < kMid.size() + kEnd.size()) return std::nullopt;
  return parse_pid(n.substr(kMid.size(), n.size() - kMid.size() - kEnd.size()));
}

// For the sweep, which knows no record: the stem is taken from the name itself, up to and
// including ".wav", hence the 4. The last mark is used, so a render name that contains the mark
// still parses.
std::optional<std::uint32_t> mastering_temp_pid(std::string_view n) noexcept {
  constexpr std::string_view kMark = ".wav.mastering-";
  const auto at = n.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  return mastering_part_pid(n, n.substr(0, at + 4));
}

}  // namespace qor_engine_core::render_cache
