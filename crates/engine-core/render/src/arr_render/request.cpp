// What an arrangement render is asked: its params read into a request, the
// keys of its outputs resolved against the cued plan, each output's narrowed
// plan, its range in frames, and the measures of a written file.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/render/arr_render_request.hpp"

namespace qor_engine_core::arr_render {

namespace {

namespace arr = qor_compile::arrangement;
using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;

RpcError invalid(std::string message) { return RpcError::typed("INVALID_PARAMS", std::move(message)); }

/// The two sides of "{left}|{right}": exactly one bar, neither side empty.
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view key) {
  // "a|b" gives ("a", "b"); "a", "a|b|c", "|b" and "a|" all give nothing. The views point into
  // key, so the text behind it must outlive them.
  const auto bar = key.find('|');
  if (bar == std::string_view::npos || key.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
  const auto left = key.substr(0, bar), right = key.substr(bar + 1);
  if (left.empty() || right.empty()) return std::nullopt;
  return std::pair(left, right);
}

/// A canonical id only: 36 lower-case characters as the document writes them.
std::optional<Uuid> canonical(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id || id->str() != text) return std::nullopt;
  return id;
}

/// `x` to the nearest frame, halves away from zero; NaN and negatives as 0,
/// past the largest count as the largest.
std::uint64_t saturating_frames(double x) {
  const double r = std::round(x);
  // Written as a negated test so that NaN, which fails the comparison, ends here too.
  if (!(r > 0)) return 0;
  // As a double the literal rounds to 2^64, one past the largest count; from there on the cast
  // below would be undefined.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// a * b + c, or the largest count if either step overflows, so that a size check sees a value too
// large and not a small wrapped one.
std::uint64_t saturating_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t m = 0, s = 0;
  if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &s))
    return std::numeric_limits<std::uint64_t>::max();
  return s;
}

// Decibels of a linear value, held at -100 or above: 1.0 gives 0 and 0.5 about -6.02, while 0,
// negatives and NaN return before the logarithm.
double floored_db(double x) {
  if (!(x > 0)) return -100.0;
  return std::max(-100.0, static_cast<double>(20.0f * std::log10(static_cast<float>(x))));
}

}  // namespace

// An absent or null field reads as an empty list, the same as []. One entry that isn't a string
// refuses the whole list.
std::expected<std::vector<std::string>, RpcError> keys(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (!v || v->is_null()) return std::vector<std::string>{};
  const auto wrong = [&] { return invalid(fmt::format("{} must be an array of strings", name)); };
  const auto* list = v->get_array();
  if (!list) return std::unexpected(wrong());
  std::vector<std::string> out;
  for (const auto& k : *list) {
    if (!k.is_string()) return std::unexpected(wrong());
    out.emplace_back(k.as_string());
  }
  return out;
}

// The inner optional keeps "not given" apart from a real 0: to range_of a missing end means the
// plan's end, while an end of 0 is a bound.
std::expected<std::optional<double>, RpcError> opt_f64(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) return std::unexpected(invalid(fmt::format("{} has the wrong type", name)));
  return v->get_double();
}

std::expected<std::string, RpcError> require_string(const Value& object) {
  const Value* v = object.find("path");
  if (!v || !v->is_string() || v->as_string().empty()) return std::unexpected(invalid("path is required"));
  return std::string(v->as_string());
}

// Checks types and the number of outputs, stopping at the first field that fails. The values of
// sampleRate, bitDepth and blockFrames are left to render_start, and the seconds to range_of.
std::expected<Request, RpcError> parse(const Value& params) {
  Request r;
  auto rate = facade::p_f64(params, "sampleRate", 0.0);
  if (!rate) return std::unexpected(rate.error());
  r.sample_rate = *rate;
  auto depth = facade::p_i64(params, "bitDepth", 32);
  if (!depth) return std::unexpected(depth.error());
  r.bit_depth = *depth;
  auto start = opt_f64(params, "startSeconds");
  if (!start) return std::unexpected(start.error());
  r.start_seconds = *start;
  auto end = opt_f64(params, "endSeconds");
  if (!end) return std::unexpected(end.error());
  r.end_seconds = *end;
  auto tail = facade::p_f64(params, "tailSeconds", 0.0);
  if (!tail) return std::unexpected(tail.error());
  r.tail_seconds = *tail;
  auto incomplete = facade::p_bool(params, "allowIncomplete", false);
  if (!incomplete) return std::unexpected(incomplete.error());
  r.allow_incomplete = *incomplete;
  auto block = facade::p_i64(params, "blockFrames", 512);
  if (!block) return std::unexpected(block.error());
  r.block_frames = *block;

  const auto read_output = [](const Value& o, bool read_pre_bus) -> std::expected<Output, RpcError> {
    Output out;
    auto path = require_string(o);
    if (!path) return std::unexpected(path.error());
    out.path = std::move(*path);
    auto buses = keys(o, "busKeys");
    if (!buses) return std::unexpected(buses.error());
    out.bus_keys = std::move(*buses);
    auto tracks = keys(o, "trackKeys");
    if (!tracks) return std::unexpected(tracks.error());
    out.track_keys = std::move(*tracks);
    if (read_pre_bus) {
      auto pre = facade::p_bool(o, "preBus", false);
      if (!pre) return std::unexpected(pre.error());
      out.pre_bus = *pre;
    }
    return out;
  };
  // Without outputs, params itself is read as the one output, with path, busKeys and trackKeys at
  // its top level and preBus ignored. An empty outputs array doesn't fall back to this form; it is
  // refused below.
  const Value* outputs = params.find("outputs");
  if (!outputs || outputs->is_null()) {
    if (!params.find("path")) return std::unexpected(invalid("outputs (or path) is required"));
    auto one = read_output(params, false);
    if (!one) return std::unexpected(one.error());
    r.outputs.push_back(std::move(*one));
    return r;
  }
  const auto* list = outputs->get_array();
  if (!list || list->empty()) return std::unexpected(invalid("outputs must be a non-empty array"));
  if (list->size() > 256) return std::unexpected(invalid("at most 256 outputs per job"));
  for (const auto& o : *list) {
    if (!o.is_object()) return std::unexpected(invalid("outputs[] must be objects"));
    auto one = read_output(o, true);
    if (!one) return std::unexpected(one.error());
    r.outputs.push_back(std::move(*one));
  }
  return r;
}

// Two lower-case digits per byte, high half first: the bytes 10 and 255 give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Resolves "sceneId|panelId". The panel is mapped to its bus within the scene, and the plan must
// then hold that bus: a panel known to the project but without a bus in the plan gives nothing.
std::optional<arr::BusKey> bus_of(const qor_model::types::Project& p, std::span<const arr::ArrBus> buses,
                                  std::string_view key) {
  const auto sides = split_key(key);
  if (!sides) return std::nullopt;
  const auto scene_id = canonical(sides->first);
  const qor_model::types::ScenePtr scene = scene_id ? p.scene(*scene_id) : nullptr;
  if (!scene) return std::nullopt;
  const auto bus = arr_ops::bus_of_panel(*scene, sides->second);
  if (!bus) return std::nullopt;
  for (const auto& b : buses)
    if (b.key.scene == *scene_id && b.key.bus == *bus) return b.key;
  return std::nullopt;
}

// Resolves "sceneId|trackId" to an index into tracks, which select uses to tell tracks apart. A
// muted track is passed over, so render_start answers its key like an unknown one.
std::optional<std::size_t> track_of(std::span<const arr::ArrTrack> tracks, std::string_view key) {
  const auto sides = split_key(key);
  if (!sides) return std::nullopt;
  const auto scene = canonical(sides->first), track = canonical(sides->second);
  if (!scene || !track) return std::nullopt;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].scene == *scene && tracks[i].track == *track && !tracks[i].muted) return i;
  return std::nullopt;
}

// With no keys the output is the full plan. Otherwise it holds the tracks named by key, the tracks
// routed to a named bus, and the named buses. Keys that don't resolve are dropped silently, so
// render_start checks them before it relies on the result.
arr::ArrPlan select(const qor_model::types::Project& p, const arr::ArrPlan& plan, const Output& output) {
  if (output.bus_keys.empty() && output.track_keys.empty()) return plan;
  std::vector<arr::BusKey> buses;
  for (const auto& k : output.bus_keys)
    if (auto b = bus_of(p, plan.buses, k)) buses.push_back(*b);
  std::set<std::size_t> tracks;
  for (const auto& k : output.track_keys)
    if (auto t = track_of(plan.tracks, k)) tracks.insert(*t);
  const auto chosen = [&](const arr::BusKey& b) { return std::find(buses.begin(), buses.end(), b) != buses.end(); };
  arr::ArrPlan out = plan;
  out.tracks.clear();
  out.buses.clear();
  // Walking the plan and not the keys keeps the plan's order, and adds a track once even when its
  // key is repeated or its bus is named as well.
  for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
    const auto& t = plan.tracks[i];
    if (tracks.contains(i)) {
      auto alone = t;
      if (output.pre_bus) {
        alone.bus_route.reset();
        alone.scene_route.reset();
      }
      out.tracks.push_back(std::move(alone));
    } else if (t.bus_route && chosen(*t.bus_route)) {
      out.tracks.push_back(t);
    }
  }
  for (const auto& b : plan.buses)
    if (chosen(b.key)) out.buses.push_back(b);
  return out;
}

// Example: a plan of 480000 frames at 48000 Hz lasts D = 10 s. With start 2, end 12 and tail 1,
// the end is clamped to 10, so start_frame is 96000 and frames is 9 * 48000 = 432000. The tail is
// added after the clamp and may run past D.
std::expected<Range, RpcError> range_of(std::uint64_t length, double plan_rate, double rate,
                                        std::optional<double> start, std::optional<double> end, double tail,
                                        std::int64_t bit_depth) {
  const double d = plan_rate > 0 ? static_cast<double>(length) / plan_rate : 0.0;
  // NaN bounds count as absent; the clamps keep start <= end <= D.
  const double s = std::clamp(start && !std::isnan(*start) ? *start : 0.0, 0.0, d);
  const double e = std::clamp(end && !std::isnan(*end) ? *end : d, s, d);
  const double t = std::isnan(tail) || tail < 0 ? 0.0 : tail;
  // A start at or after the end leaves e == s, so the range is empty unless there is a tail: start
  // 8, end 5, tail 2 gives two seconds from 8.
  if (!(e + t > s)) return std::unexpected(invalid("empty render range"));
  Range r;
  r.start_frame = saturating_frames(rate * s);
  r.frames = saturating_frames(rate * (e + t - s));
  // Two channels of bit_depth / 8 bytes each, plus 104. At 32 bits, 536870898 frames pass and one
  // more reaches 2^32 and is refused. An infinite tail saturates the frames and then this sum, so
  // it is refused here too.
  const auto bytes =
      saturating_mul_add(r.frames, 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(bit_depth, 8) / 8), 104);
  if (bytes >= (std::uint64_t{1} << 32))
    return std::unexpected(invalid(fmt::format("the render would pass the 4 GiB WAV size limit ({} bytes)", bytes)));
  // Held to a day's seconds so a vast tail at a low rate cannot overflow the duration.
  const double budget = std::min(2 * (e + t - s) + 90, 86400.0);
  r.budget = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget));
  return r;
}

// Only the folder is resolved, so the file itself need not exist yet. If that fails, the folder is
// tidied as text alone.
std::filesystem::path output_identity(const std::filesystem::path& p) {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(p.parent_path(), ec);
  if (ec) folder = p.parent_path().lexically_normal();
  return folder / p.filename();
}

// Samples of two channels alternate, so a block must hold whole pairs: 1024 samples count as 512
// frames. Totals carry over between calls, so a file can be measured block by block.
void Figures::add(std::span<const float> interleaved) {
  for (const float x : interleaved) {
    peak = std::max(peak, std::fabs(x));
    sum_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  frames += interleaved.size() / 2;
}

double Figures::peak_db() const { return floored_db(peak); }

double Figures::rms_db() const {
  if (frames == 0) return -100.0;
  // Both channels share one mean, so the divisor counts samples: 512 frames of constant 0.5 sum to
  // 256 over 1024 samples, a mean of 0.25 and a root of 0.5, about -6.02 dB.
  return floored_db(std::sqrt(sum_squares / (static_cast<double>(frames) * 2.0)));
}

}  // namespace qor_engine_core::arr_render
