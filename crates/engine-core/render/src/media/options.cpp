#include <fmt/core.h>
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

double num(const Value& o, std::string_view k, double dflt) {
  const Value* v = o.find(k);
  return v ? v->as_number().to_double() : dflt;
}
bool flag(const Value& o, std::string_view k, bool dflt) {
  const Value* v = o.find(k);
  return v ? v->as_bool() : dflt;
}
// The low 32 bits of the value truncated toward zero, as a reader of 32-bit options keeps it.
Value i32(const Value& o, std::string_view k, std::int32_t dflt) {
  const Value* v = o.find(k);
  if (v == nullptr) return Value(static_cast<std::int64_t>(dflt));
  const auto n = v->as_number();
  const std::int64_t w = n.rep == qor_json::NumberRep::F64   ? static_cast<std::int64_t>(n.d)
                         : n.rep == qor_json::NumberRep::I64 ? n.i
                                                             : static_cast<std::int64_t>(n.u);
  return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(w)));
}

}  // namespace

Value f32v(float x) {
  const std::string text = fmt::format("{}", x);
  return Value(std::strtod(text.c_str(), nullptr));
}

std::expected<Value, RpcError> options_value(const Value& given, std::optional<double> rate) {
  const Value o = given.is_null() ? Value::object() : given;
  if (!o.is_object())
    return std::unexpected(RpcError::invalid_params(
        fmt::format("[json.exception.type_error.306] cannot use value() with {}", type_word(o))));
  for (const auto& [key, kind] : kTyped) {
    const Value* v = o.find(key);
    if (v == nullptr) continue;
    const bool fits = kind == Kind::Number ? v->is_number() : v->is_bool();
    if (!fits)
      return std::unexpected(
          RpcError::invalid_params(fmt::format("[json.exception.type_error.302] type must be {}, but is {}",
                                               kind == Kind::Number ? "number" : "boolean", type_word(*v))));
  }
  return Value(Object{
      {"blockSize", i32(o, "blockSize", 2048)},
      {"dropVolumeLane", Value(flag(o, "dropVolumeLane", false))},
      {"endAllowanceSeconds", Value(num(o, "endAllowanceSeconds", 0))},
      {"neutralizePan", Value(flag(o, "neutralizePan", false))},
      {"neutralizeVolume", Value(flag(o, "neutralizeVolume", false))},
      {"normaliseByRMS", Value(flag(o, "normaliseByRMS", true))},
      {"normaliseToLevelDb", f32v(static_cast<float>(num(o, "normaliseToLevelDb", -14)))},
      {"peakLimitCeilingDb", f32v(static_cast<float>(num(o, "peakLimitCeilingDb", -0.3)))},
      {"peakLimitEnabled", Value(flag(o, "peakLimitEnabled", true))},
      {"sampleRate", Value(rate.value_or(num(o, "sampleRate", 44100)))},
      {"timeSigDenominator", i32(o, "timeSigDenominator", 4)},
      {"timeSigNumerator", i32(o, "timeSigNumerator", 4)},
      {"trimToCeiling", Value(flag(o, "trimToCeiling", false))},
      {"useMasterPlugins", Value(flag(o, "useMasterPlugins", false))},
      {"usePlugins", Value(flag(o, "usePlugins", true))},
  });
}

}  // namespace qor_engine_core::media
