/*
 * Describes the six built-in effects as tables and derives checks, defaults and JSON conversion
 * from them. Params are a plain list matched to rows by position; settings are named in JSON but
 * held in row order in memory. Validation takes two steps: de_fx_values and de_fx_settings settle
 * the types, then check and check_settings compare the result with the rows. Reordering rows
 * changes what an existing params list means.
 */
#include "qor_model/document/tracktion.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qor_json/number.hpp"

namespace qor_model::types {

namespace {

using T = FxSettingRow::Type;

// The three numbers in a row are minimum, maximum and default. A row's place in its table is the
// place of its value in a params list: the second number of a reverb is its damping.
constexpr FxParamRow kReverb[] = {
    {"Room Size", "roomSize", 0, 1, 0.3f}, {"Damping", "damp", 0, 1, 0.5f}, {"Wet Level", "wet", 0, 1, 0.33333334f},
    {"Dry Level", "dry", 0, 1, 0.5f},      {"Width", "width", 0, 1, 1},     {"Freeze", "mode", 0, 1, 0},
};
constexpr FxParamRow kDelay[] = {{"Feedback", "feedback", -30, 0, -6}, {"Mix proportion", "mix", 0, 1, 0.3f}};
constexpr FxParamRow kCompressor[] = {
    {"Threshold", "threshold", 0.01f, 1, 0.5011872f}, {"Ratio", "ratio", 0, 0.95f, 0.5f},
    {"Attack", "attack", 0.3f, 200, 100},              {"Release", "release", 10, 300, 100},
    {"Output gain", "outputDb", -10, 24, 0},           {"Sidechain gain", "inputDb", -24, 24, 0},
};
constexpr FxParamRow kEq4[] = {
    {"Low-shelf freq", "loFreq", 20, 20000, 80},      {"Low-shelf gain", "loGain", -20, 20, 0},
    {"Low-shelf Q", "loQ", 0.1f, 4, 0.5f},            {"Mid freq 1", "midFreq1", 20, 20000, 3000},
    {"Mid gain 1", "midGain1", -20, 20, 0},           {"Mid Q 1", "midQ1", 0.1f, 4, 0.5f},
    {"Mid freq 2", "midFreq2", 20, 20000, 5000},      {"Mid gain 2", "midGain2", -20, 20, 0},
    {"Mid Q 2", "midQ2", 0.1f, 4, 0.5f},              {"High-shelf freq", "hiFreq", 20, 20000, 17000},
    {"High-shelf gain", "hiGain", -20, 20, 0},        {"High-shelf Q", "hiQ", 0.1f, 4, 0.5f},
};

// Float bounds and defaults are the f32 nearest the decimal.
constexpr FxSettingRow kDelaySet[] = {{T::I32, "length", 1, 10000, 150}};
// Chorus and phaser have settings but no params table, so their params list has to be empty.
constexpr FxSettingRow kChorusSet[] = {
    {T::F32, "depthMs", 0, 100, 3}, {T::F32, "speedHz", 0, 20, 1}, {T::F32, "width", 0, 1, 0.5f},
    {T::F32, "mixProportion", 0, 1, 0.5f}};
constexpr FxSettingRow kPhaserSet[] = {
    {T::F32, "depth", 0, 16, 5}, {T::F32, "rate", 0, 20, 0.4f}, {T::F32, "feedback", -0.99f, 0.99f, 0.7f}};
// For boolean rows the two bounds aren't used, and the default counts as true when it isn't 0.
constexpr FxSettingRow kCompressorSet[] = {{T::Boolean, "sidechainTrigger", 0, 0, 0}};
constexpr FxSettingRow kEq4Set[] = {{T::Boolean, "phaseInvert", 0, 0, 0}};

// Both lists are indexed by Kind and must keep its order; the loops in parse and from_xml_type
// count to 6. They differ in the last entry, eq4 against 4bandEq, so a word from one list can't be
// assumed to work with the other.
constexpr std::string_view kWords[] = {"reverb", "delay", "chorus", "phaser", "compressor", "eq4"};
constexpr std::string_view kXml[] = {"reverb", "delay", "chorus", "phaser", "compressor", "4bandEq"};

// Narrows a float bound before printing, so 0.99f appears as 0.99 and not with the extra digits of
// its double value.
std::string fmt_bound(const FxSettingRow& r, double x) {
  if (r.type == T::I32) return fmt::format("{}", static_cast<std::int64_t>(x));
  return fmt_f32(static_cast<float>(x));
}

}  // namespace

// Text for a float in messages. Both zeros print as "0".
std::string fmt_f32(float f) {
  if (f == 0) return "0";
  // fmt writes the shortest round-trip digits of a float; keep it out of
  // exponent form for the magnitudes these tables use.
  std::string s = fmt::format("{}", f);
  // The shortest digits are parsed as a double before being rewritten without an exponent, so the
  // decimal digits fmt chose are the ones kept.
  if (s.find('e') != std::string::npos) s = qor_json::plain_text(std::stod(s));
  return s;
}

// The match is exact and case-sensitive; an unknown word gives an empty result.
std::optional<TracktionFx> TracktionFx::parse(std::string_view word) noexcept {
  for (std::size_t i = 0; i < 6; ++i)
    if (kWords[i] == word) return TracktionFx(static_cast<Kind>(i));
  return std::nullopt;
}

std::optional<TracktionFx> TracktionFx::from_xml_type(std::string_view type) noexcept {
  for (std::size_t i = 0; i < 6; ++i)
    if (kXml[i] == type) return TracktionFx(static_cast<Kind>(i));
  return std::nullopt;
}

std::string_view TracktionFx::word() const noexcept { return kWords[k_]; }
std::string_view TracktionFx::xml_type() const noexcept { return kXml[k_]; }

// An empty span means the effect takes no params, which check treats as "the list must be empty".
std::span<const FxParamRow> TracktionFx::params() const noexcept {
  switch (k_) {
    case Reverb: return kReverb;
    case Delay: return kDelay;
    case Compressor: return kCompressor;
    case Eq4: return kEq4;
    default: return {};
  }
}

std::span<const FxSettingRow> TracktionFx::settings() const noexcept {
  switch (k_) {
    case Delay: return kDelaySet;
    case Chorus: return kChorusSet;
    case Phaser: return kPhaserSet;
    case Compressor: return kCompressorSet;
    case Eq4: return kEq4Set;
    default: return {};
  }
}

// One default per row, in row order, so the list has the length check expects.
std::vector<float> TracktionFx::defaults() const {
  std::vector<float> out;
  for (const auto& r : params()) out.push_back(r.def);
  return out;
}

// Returns nothing when the list fits. In a fault, index is the entry at fault, or the list's own
// length when the count is wrong: three values for a delay, which has two, give index 3. Callers
// depend on that to choose between an entry's path and the list's.
std::optional<FxFault> TracktionFx::check(std::span<const float> values) const {
  const auto rows = params();
  if (values.size() != rows.size())
    return FxFault{values.size(), fmt::format("{} has {} params, this has {}", word(), rows.size(), values.size())};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float v = values[i];
    // Limits are inclusive. Infinity would fail the comparisons, but NaN wouldn't, so the isfinite
    // test is needed.
    if (!std::isfinite(v) || v < rows[i].min || v > rows[i].max)
      return FxFault{i, fmt::format("{} is outside {}'s range [{}, {}]", fmt_f32(v), rows[i].name, fmt_f32(rows[i].min),
                                    fmt_f32(rows[i].max))};
  }
  return std::nullopt;
}

std::optional<FxFault> TracktionFx::check_settings(std::span<const FxValue> values) const {
  const auto rows = settings();
  if (values.size() != rows.size())
    return FxFault{values.size(), fmt::format("{} has {} settings, this has {}", word(), rows.size(), values.size())};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& v = values[i];
    // The tag is tested before the value, because it says which of f, i and b is meaningful. A
    // mismatch returns at once and the range test below doesn't run.
    const bool tag_ok = (r.type == T::F32 && v.tag == FxValue::Tag::F32) || (r.type == T::I32 && v.tag == FxValue::Tag::I32) ||
                        (r.type == T::Boolean && v.tag == FxValue::Tag::Boolean);
    if (!tag_ok) return FxFault{i, fmt::format("{} is not a value of {}'s kind", fmt_fx(v), r.name)};
    // Booleans have no range and keep this true.
    bool in_range = true;
    if (r.type == T::F32) in_range = std::isfinite(v.f) && v.f >= static_cast<float>(r.min) && v.f <= static_cast<float>(r.max);
    if (r.type == T::I32) in_range = v.i >= r.min && v.i <= r.max;
    if (!in_range)
      return FxFault{i, fmt::format("{} is outside {}'s range [{}, {}]", fmt_fx(v), r.name, fmt_bound(r, r.min),
                                    fmt_bound(r, r.max))};
  }
  return std::nullopt;
}

// Builds a new effect with the default of each row. Settings are appended in row order with the
// tag that check_settings expects for that row.
Tracktion Tracktion::fresh(TracktionFx fx) {
  Tracktion t{fx, fx.defaults(), {}};
  for (const auto& r : fx.settings()) {
    switch (r.type) {
      case T::F32: t.settings.push_back(FxValue::of_f32(static_cast<float>(r.def))); break;
      case T::I32: t.settings.push_back(FxValue::of_i32(static_cast<std::int32_t>(r.def))); break;
      case T::Boolean: t.settings.push_back(FxValue::of_bool(r.def != 0)); break;
    }
  }
  return t;
}

// Checks form, not meaning: the entry cap, and that each entry is a number representable as f32.
// The effect isn't known here, so its exact count and ranges are left to TracktionFx::check.
de::De<std::vector<float>> de_fx_values(const qor_json::Array& a, std::string_view path) {
  if (a.size() > kMaxFxParams)
    return std::unexpected(de::DeErr::at(path, fmt::format("at most {} params, this has {}", kMaxFxParams, a.size())));
  std::vector<float> out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto d = a[i].get_double();
    if (!d || !qor_json::exact_f32(*d)) return std::unexpected(de::DeErr::at(de::index(path, i), "expected an f32 value"));
    out.push_back(*d == 0 ? 0.0f : static_cast<float>(*d));
  }
  return out;
}

// Walks the effect's rows, not the JSON members, so the result is in row order whatever the order
// of the keys. A reverb has no settings rows and yields an empty list. Ranges are left to
// check_settings.
de::De<std::vector<FxValue>> de_fx_settings(const qor_json::Value& v, std::string_view path, TracktionFx fx) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return std::unexpected(std::move(o.error()));
  std::vector<FxValue> out;
  for (const auto& r : fx.settings()) {
    auto m = o->get(r.name);
    if (!m) return std::unexpected(std::move(m.error()));
    const qor_json::Value& x = **m;
    switch (r.type) {
      case T::Boolean: {
        const auto b = x.get_bool();
        if (!b) return std::unexpected(o->err(r.name, "expected a boolean"));
        out.push_back(FxValue::of_bool(*b));
        break;
      }
      case T::I32: {
        // Accepts integers in either integer representation; a number held in another form leaves
        // ok false and is refused. A U64 of 2147483647 passes and 2147483648 doesn't, which keeps
        // the cast below from wrapping.
        const auto n = x.get_number();
        bool ok = false;
        std::int64_t iv = 0;
        if (n && n->rep == qor_json::NumberRep::U64 && n->u <= 2147483647u) { ok = true; iv = static_cast<std::int64_t>(n->u); }
        if (n && n->rep == qor_json::NumberRep::I64 && n->i >= -2147483648LL) { ok = true; iv = n->i; }
        if (!ok) return std::unexpected(o->err(r.name, "expected an i32 integer"));
        out.push_back(FxValue::of_i32(static_cast<std::int32_t>(iv)));
        break;
      }
      case T::F32: {
        const auto d = x.get_double();
        if (!d || !qor_json::exact_f32(*d)) return std::unexpected(o->err(r.name, "expected an f32 value"));
        out.push_back(FxValue::of_f32(*d == 0 ? 0.0f : static_cast<float>(*d)));
        break;
      }
    }
  }
  if (auto f = o->finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

qor_json::Value fx_values(std::span<const float> values) {
  qor_json::Array a;
  a.reserve(values.size());
  for (float f : values) a.push_back(qor_json::Value::f64(static_cast<double>(f)));
  return qor_json::Value(std::move(a));
}

// The reverse of de_fx_settings: value i is written under the name of row i, with its JSON type
// taken from the tag. The loop stops at the shorter of the two lists, so a mismatch in length
// can't read past either.
qor_json::Value fx_settings(TracktionFx fx, std::span<const FxValue> values) {
  const auto rows = fx.settings();
  qor_json::Object o;
  for (std::size_t i = 0; i < std::min(values.size(), rows.size()); ++i) {
    const auto& v = values[i];
    switch (v.tag) {
      case FxValue::Tag::F32: o.insert_or_assign(rows[i].name, qor_json::Value::f64(static_cast<double>(v.f))); break;
      case FxValue::Tag::I32: o.insert_or_assign(rows[i].name, qor_json::Value(v.i)); break;
      case FxValue::Tag::Boolean: o.insert_or_assign(rows[i].name, qor_json::Value(v.b)); break;
    }
  }
  return qor_json::Value(std::move(o));
}

std::string fmt_fx(const FxValue& v) {
  switch (v.tag) {
    case FxValue::Tag::F32: return fmt_f32(v.f);
    case FxValue::Tag::I32: return fmt::format("{}", v.i);
    case FxValue::Tag::Boolean: return v.b ? "true" : "false";
  }
  // Reached just when the tag holds none of the three listed values.
  return "";
}

}  // namespace qor_model::types
