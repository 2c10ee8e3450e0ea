/*
 * Turns the options given for a render into one fixed JSON form, so that equal settings yield
 * equal values however they were written. The first options_value checks the types of known keys,
 * parses with RenderOptions::from_json, which fills the defaults, and hands the result to the
 * second, which writes the object. Floats pass through f32v on the way out to keep their short
 * decimal form.
 */
#include <fmt/core.h>
#include <algorithm>
#include <cstdlib>

#include "qor_engine_core/render/media.hpp"

namespace qor_engine_core::media {

using qor_json::Object;
using qor_json::Type;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

std::string_view type_word(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Boolean: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: break;
  }
  return "object";
}

// Covers the types that kTyped needs. trackIds is not in that table, and from_json skips a wrongly
// typed one without an error.
enum class Kind : std::uint8_t { Number, Boolean };

// The keys a render's options read, in reading order, with their types.
constexpr std::pair<std::string_view, Kind> kTyped[] = {
    {"sampleRate", Kind::Number},
    {"bitDepth", Kind::Number},
    {"blockSize", Kind::Number},
    {"usePlugins", Kind::Boolean},
    {"useMasterPlugins", Kind::Boolean},
    {"loopBars", Kind::Number},
    {"bpm", Kind::Number},
    {"timeSigNumerator", Kind::Number},
    {"timeSigDenominator", Kind::Number},
    {"initDelayMs", Kind::Number},
    {"pumpMessageLoop", Kind::Boolean},
    {"messageLoopMs", Kind::Number},
    {"restorePluginState", Kind::Boolean},
    {"realTimeRender", Kind::Boolean},
    {"normaliseByRMS", Kind::Boolean},
    {"normaliseToLevelDb", Kind::Number},
    {"endAllowanceSeconds", Kind::Number},
    {"peakLimitEnabled", Kind::Boolean},
    {"peakLimitCeilingDb", Kind::Number},
    {"trimToCeiling", Kind::Boolean},
    {"neutralizePan", Kind::Boolean},
    {"neutralizeVolume", Kind::Boolean},
    {"dropVolumeLane", Kind::Boolean},
};

}  // namespace

// fmt prints the shortest decimal that reads back as the same float, and that text is parsed as a
// double. So 0.1f becomes 0.1, where a direct cast would give 0.10000000149011612.
Value f32v(float x) {
  const std::string text = fmt::format("{}", x);
  return Value(std::strtod(text.c_str(), nullptr));
}

std::expected<Value, RpcError> options_value(const Value& given, std::optional<double> rate) {
  // Null stands for no options, so every default applies; any other non-object is refused.
  const Value o = given.is_null() ? Value::object() : given;
  if (!o.is_object())
    return std::unexpected(RpcError::invalid_params(
        fmt::format("[json.exception.type_error.306] cannot use value() with {}", type_word(o))));
  // The first misfit in table order is the one reported: with bitDepth and bpm both wrong, the
  // error is about bitDepth. An absent key is fine, but a key present with null is a type error.
  for (const auto& [key, kind] : kTyped) {
    const Value* v = o.find(key);
    if (v == nullptr) continue;
    const bool fits = kind == Kind::Number ? v->is_number() : v->is_bool();
    if (!fits)
      return std::unexpected(
          RpcError::invalid_params(fmt::format("[json.exception.type_error.302] type must be {}, but is {}",
                                               kind == Kind::Number ? "number" : "boolean", type_word(*v))));
  }
  auto parsed = render::RenderOptions::from_json(o);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A caller's rate replaces the parsed sampleRate in the written value.
  return options_value(*parsed, rate.value_or(parsed->sample_rate));
}

// Options not written here, such as initDelayMs or cancelToken, make no difference to the value or
// to a hash taken over it.
Value options_value(const render::RenderOptions& o, double rate) {
  std::vector<std::string> ids = o.track_ids;
  // Sorting comes first because std::unique drops adjacent repeats only: b, a, b becomes a, b.
  // Order and duplicates in trackIds therefore don't matter.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  qor_json::Array tracks;
  for (auto& id : ids) tracks.emplace_back(std::move(id));
  Object out{
      {"bitDepth", Value::i64(o.bit_depth)},
      {"blockSize", Value::i64(o.block_size)},
      {"bpm", Value::f64(o.bpm)},
      {"endAllowanceSeconds", Value::f64(o.end_allowance_seconds)},
      {"loopBars", Value::f64(o.loop_bars)},
      {"neutralizePan", Value(o.neutralize_pan)},
      {"neutralizeVolume", Value(o.neutralize_volume)},
      {"normaliseByRMS", Value(o.normalise_by_rms)},
      {"normaliseToLevelDb", f32v(o.normalise_to_level_db)},
      {"peakLimitCeilingDb", f32v(o.peak_limit_ceiling_db)},
      {"peakLimitEnabled", Value(o.peak_limit_enabled)},
      {"sampleRate", Value::f64(rate)},
      {"timeSigDenominator", Value::i64(o.time_sig_denominator)},
      {"timeSigNumerator", Value::i64(o.time_sig_numerator)},
      {"trackIds", Value(std::move(tracks))},
      {"trimToCeiling", Value(o.trim_to_ceiling)},
      {"useMasterPlugins", Value(o.use_master_plugins)},
      {"usePlugins", Value(o.use_plugins)},
  };
  // Written only when true, so leaving the option out and sending false give the same value.
  if (o.drop_volume_lane) out.insert_or_assign("dropVolumeLane", Value(true));
  return Value(std::move(out));
}

}  // namespace qor_engine_core::media
