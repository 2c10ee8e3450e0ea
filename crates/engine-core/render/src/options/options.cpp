// The options of a scene render, read leniently by key and strictly by type,
// and the registered-render check against the project.
#include <fmt/core.h>

#include <cmath>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/render/render_options.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::render {

namespace {

using facade::p_bool;
using facade::p_f64;
using facade::p_i64;
using facade::p_str;

// A 32-bit option keeps the low 32 bits of the 64-bit reading.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// Null or absent leaves the defaults. A bad value does not fail the parse: it is recorded in
// option_error, and from_json still returns the options.
void parse_passes(const Value* v, RenderOptions& o) {
  if (v == nullptr || v->is_null()) return;
  if (v->is_string() && v->get_string() == std::optional<std::string_view>("auto")) {
    o.passes_given = true;
    o.passes_auto = true;
    o.passes = 1;
    return;
  }
  if (v->is_number()) {
    const auto n = v->as_number();
    // 3.0 is taken as 3, while 2.5 becomes 0 and fails the range test. NaN differs from its own
    // truncation, so it becomes 0 too.
    double d = n.to_double();
    // A non-whole floating number counts as 0.
    if (n.rep == qor_json::NumberRep::F64 && d != std::trunc(d)) d = 0;
    // The range is tested before the cast, because converting an out-of-range double to an integer
    // is undefined.
    if (d >= 1 && d <= 64) {
      o.passes = static_cast<std::uint32_t>(d);
      o.passes_given = true;
      return;
    }
  }
  o.option_error = "passes must be \"auto\" or an integer 1..64";
}

// Keys it doesn't know are ignored, and the first wrongly typed value read through a p_ reader
// ends the parse with that reader's error.
std::expected<RenderOptions, RpcError> RenderOptions::from_json(const Value& j) {
  if (!j.is_object()) return std::unexpected(facade::not_object(j));
  RenderOptions o;
// Hands the field's current value to the reader as the default, then stores the converted result.
// It returns from the enclosing function on error, so it fits only where that return type does.
#define QOR_READ(field, reader, key, conv)                                                \
  if (auto r = reader(j, key, o.field); !r) return std::unexpected(std::move(r.error())); \
  else o.field = conv(*r)
  const auto same = [](auto x) { return x; };
  const auto f32 = [](double x) { return static_cast<float>(x); };
  QOR_READ(sample_rate, p_f64, "sampleRate", same);
  // The narrowing wraps instead of refusing: 4294967320 is stored as 24.
  QOR_READ(bit_depth, p_i64, "bitDepth", low32);
  QOR_READ(block_size, p_i64, "blockSize", low32);
  QOR_READ(use_plugins, p_bool, "usePlugins", same);
  QOR_READ(use_master_plugins, p_bool, "useMasterPlugins", same);
  QOR_READ(loop_bars, p_f64, "loopBars", same);
  QOR_READ(bpm, p_f64, "bpm", same);
  QOR_READ(time_sig_numerator, p_i64, "timeSigNumerator", low32);
  QOR_READ(time_sig_denominator, p_i64, "timeSigDenominator", low32);
  QOR_READ(init_delay_ms, p_i64, "initDelayMs", low32);
  QOR_READ(pump_message_loop, p_bool, "pumpMessageLoop", same);
  QOR_READ(message_loop_ms, p_i64, "messageLoopMs", low32);
  QOR_READ(restore_plugin_state, p_bool, "restorePluginState", same);
  // A token that is not a string is ignored, unlike the typed options around it.
  if (const Value* t = j.find("cancelToken"); t && t->is_string()) o.cancel_token = std::string(t->as_string());
  QOR_READ(real_time_render, p_bool, "realTimeRender", same);
  QOR_READ(normalise_by_rms, p_bool, "normaliseByRMS", same);
  QOR_READ(normalise_to_level_db, p_f64, "normaliseToLevelDb", f32);
  QOR_READ(end_allowance_seconds, p_f64, "endAllowanceSeconds", same);
  QOR_READ(peak_limit_enabled, p_bool, "peakLimitEnabled", same);
  QOR_READ(peak_limit_ceiling_db, p_f64, "peakLimitCeilingDb", f32);
  QOR_READ(trim_to_ceiling, p_bool, "trimToCeiling", same);
  // Entries that are not strings are skipped, and order and repeats are kept as sent.
  if (const Value* t = j.find("trackIds"); t && t->is_array())
    for (const auto& id : t->as_array())
      if (id.is_string()) o.track_ids.emplace_back(id.as_string());
  QOR_READ(neutralize_pan, p_bool, "neutralizePan", same);
  QOR_READ(neutralize_volume, p_bool, "neutralizeVolume", same);
  QOR_READ(drop_volume_lane, p_bool, "dropVolumeLane", same);
#undef QOR_READ
  // A missing end reads as 0, so an empty object still sets a window, from 0 to 0.
  if (const Value* w = j.find("contentWindow"); w && w->is_object()) {
    auto from = p_f64(*w, "fromBeat", 0);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = p_f64(*w, "toBeat", 0);
    if (!to) return std::unexpected(std::move(to.error()));
    o.content_window = std::pair(*from, *to);
  }
  const Value* passes = j.find("passes");
  if (const Value* cut = j.find("layerCut"); cut && cut->is_object()) {
    auto kind = p_str(*cut, "kind", "");
    if (!kind) return std::unexpected(std::move(kind.error()));
    o.layer_cut_kind = std::move(*kind);
    // Read for their types only.
    for (std::string_view key : {"beat", "tailSeconds", "floorDb", "fadeMs"}) {
      // withTail is checked just ahead of tailSeconds, which settles which error comes back when
      // several members are wrong.
      if (key == "tailSeconds")
        if (auto b = p_bool(*cut, "withTail", false); !b) return std::unexpected(std::move(b.error()));
      if (auto n = p_f64(*cut, key, 0); !n) return std::unexpected(std::move(n.error()));
    }
    if (const Value* to = cut->find("toBeat"); to && to->is_number()) o.layer_cut_to_beat = to->as_number().to_double();
    // The value inside layerCut wins: passes 4 outside and 2 inside gives 2. A null inside also
    // replaces the outer one and leaves the defaults.
    if (const Value* p = cut->find("passes")) passes = p;
  }
  parse_passes(passes, o);
  if (const Value* t = j.find("passTailBars"); t && t->is_number()) {
    o.pass_tail_bars = t->as_number().to_double();
    // The negated form also catches NaN, which fails both comparisons. 0 and 256 are accepted.
    // This message replaces one already left by parse_passes.
    if (!(o.pass_tail_bars >= 0 && o.pass_tail_bars <= 256)) o.option_error = "passTailBars must be 0..256";
  }
  return o;
}

// Seconds per quarter note, times bars, times quarter notes per bar. At 120 bpm, 4 bars of 6/8
// last 0.5 * 4 * 3 = 6 seconds.
double RenderOptions::loop_seconds() const {
  return 60.0 / bpm * loop_bars * (static_cast<double>(time_sig_numerator) * 4.0 / time_sig_denominator);
}

// Adding 0.5 away from zero and truncating rounds to the nearest frame: 0.5 of a frame gives 1,
// while 0.4 gives no value. Infinity or NaN, for instance from a zero bpm, also gives none.
std::optional<std::uint64_t> RenderOptions::frames_to_write(double rate) const {
  const double seconds = end_allowance_seconds + loop_seconds();
  const double rs = rate * seconds;
  const double x = rs < 0 ? rs - 0.5 : rs + 0.5;
  if (!std::isfinite(x) || !(x >= 1)) return std::nullopt;
  // As a double this literal is 2 to the power 64, the first value the cast could not hold, so
  // from there on the result is clamped.
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// All comparisons run before the first assignment, so o is unchanged when an error is returned.
std::expected<void, RpcError> registered_options(RenderOptions& o, const Value* given,
                                                 const qor_model::types::Project& p, const qor_model::types::Scene& s) {
  const auto stale = [](std::string_view key, Value asked, Value model) {
    std::string a = qor_json::compact(asked), m = qor_json::compact(model);
    auto details = Value(qor_json::Object{{"field", Value(key)}, {"model", model}, {"options", asked}});
    return RpcError::typed("RENDER_OPTIONS_STALE",
                           fmt::format("a registered render's {} ({}) is not the model's ({}): re-read the project and "
                                       "send its value, or leave it out",
                                       key, a, m),
                           std::move(details));
  };
  // Looks at the raw object because o already holds defaults, and a default must not be reported
  // as stale.
  const auto has = [&](std::string_view k) { return given && given->is_object() && given->find(k) != nullptr; };
  // The tolerance absorbs rounding in the sent number: against a tempo of 120, 120.0000005 passes
  // and 120.01 is refused.
  if (has("bpm") && std::abs(o.bpm - p.tempo) > 1e-6)
    return std::unexpected(stale("bpm", Value(o.bpm), Value(p.tempo)));
  const double bars = s.length_bars;
  if (has("loopBars") && std::abs(o.loop_bars - bars) > 1e-9)
    return std::unexpected(stale("loopBars", Value(o.loop_bars), Value(bars)));
  if (has("timeSigNumerator") && o.time_sig_numerator != s.meter.num)
    return std::unexpected(stale("timeSigNumerator", Value::i64(o.time_sig_numerator), Value::i64(s.meter.num)));
  if (has("timeSigDenominator") && o.time_sig_denominator != s.meter.den)
    return std::unexpected(stale("timeSigDenominator", Value::i64(o.time_sig_denominator), Value::i64(s.meter.den)));
  // Assigned even after a match, so the render uses the model's exact values and not ones merely
  // within tolerance.
  o.bpm = p.tempo;
  o.loop_bars = bars;
  o.time_sig_numerator = s.meter.num;
  o.time_sig_denominator = s.meter.den;
  return {};
}

// The merge is shallow: a nested object in source replaces the target's whole, and its members are
// not combined. If either side is not an object, nothing changes.
void merge(Value& target, Value source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& m : source.as_object()) target.as_object().insert_or_assign(m.key, m.value);
}

}  // namespace qor_engine_core::render
