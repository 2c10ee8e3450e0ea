/*
 * Implements a partial edit of one slot, in which each field is optional and an absent field means
 * "keep the current value". de_slot_params reads the edit from JSON without knowing its target,
 * validate_for then checks it against the actual slot, and swap_into writes it and hands back the
 * old values as another edit. Call them in that order: swap_into narrows integers without testing
 * them. to_value writes an edit back to JSON. The volume helper at the end is separate from this
 * path.
 */
#include "qor_model/document/slot_params.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_model/base/checks.hpp"
#include "qor_model/document/tracktion.hpp"

namespace qor_model::slot_params {

namespace {

using error::ModelError;
using qor_json::Value;
namespace w = types::words;

constexpr std::uint64_t kU32Max = 4294967295ull;

template <class T>
using De = de::De<T>;

// Keys in canonical order.
constexpr std::string_view kKeys[] = {
    "amount",    "preset",    "onsetsTicks", "onsetVelocities", "duckLengthTicks", "target", "mode",   "filter",
    "shape",     "rateTicks", "patternTicks", "phase",          "baseHz",          "depthOct", "resonance",
    "sweepFromHz", "sweepToHz", "sweepCurve", "values",         "settings",        "dry",      "wet"};

// -0.0 compares equal to 0, so both zeros come out as +0.0.
float no_neg_zero(float f) { return f == 0 ? 0.0f : f; }

// The read_ helpers share one convention: an absent key is a success holding an empty optional,
// while a key that is present but malformed is an error. Keep the two apart, since empty later
// means "leave the slot's value alone".
template <class E, std::size_t N>
De<std::optional<E>> read_word(de::Obj& o, std::string_view key, const std::string_view (&list)[N]) {
  if (!o.has(key)) return std::optional<E>{};
  auto i = o.one_of(key, std::span<const std::string_view>(list, N));
  if (!i) return std::unexpected(i.error());
  return std::optional<E>(static_cast<E>(*i));
}

De<std::optional<double>> read_f64(de::Obj& o, std::string_view key, double min, double max) {
  if (!o.has(key)) return std::optional<double>{};
  auto v = o.f64(key, min, max);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

De<std::optional<std::uint64_t>> read_uint(de::Obj& o, std::string_view key, std::uint64_t min) {
  if (!o.has(key)) return std::optional<std::uint64_t>{};
  auto v = o.uint(key, min, kU32Max);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

// The entries are widened to 64 bits, the width this edit uses for ticks. An edit can thus hold a
// tick that a slot can't, which is why check_ranges tests the limit again before anything is
// narrowed.
De<std::optional<std::vector<std::uint64_t>>> read_ticks(de::Obj& o, std::string_view key, std::uint64_t min) {
  if (!o.has(key)) return std::optional<std::vector<std::uint64_t>>{};
  auto a = o.arr(key);
  if (!a) return std::unexpected(a.error());
  auto t = types::de_ticks_list(**a, o.at(key), min);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>(t->begin(), t->end()));
}

// Accepts 0 for dry and 1 for wet, unlike de_host_mix in the slot decoder: in an edit, naming the
// default is how a mix is set back to it.
De<std::optional<float>> read_mix(de::Obj& o, std::string_view key) {
  if (!o.has(key)) return std::optional<float>{};
  auto v = o.get(key);
  if (!v) return std::unexpected(v.error());
  auto d = (*v)->get_double();
  if (!d || !types::exact_f32(**v) || !(*d >= 0 && *d <= 1)) return std::unexpected(o.err(key, "expected an f32 in [0, 1]"));
  return std::optional<float>(no_neg_zero(static_cast<float>(*d)));
}

// NaN fails both comparisons and so counts as outside. hz_ok works the same way.
bool in01(double d) { return d >= 0 && d <= 1; }
bool hz_ok(double d) { return d >= kMinHz && d <= kMaxHz; }

std::string too_many(std::size_t n) { return fmt::format("at most {} entries, this has {}", kMaxTicks, n); }

Value ticks_value(const std::vector<std::uint64_t>& t) {
  qor_json::Array a;
  a.reserve(t.size());
  for (auto x : t) a.emplace_back(Value::u64(x));
  return Value(std::move(a));
}

}  // namespace

// Builds the error for one field of the edit, so "dry" is reported at /params/dry.
ModelError bad(std::string_view field, std::string_view message) {
  return ModelError::params(fmt::format("/params/{}", field), message);
}

// Lists the keys of the fields that are set, in kKeys order. The flags are matched to kKeys by
// position, so a new field has to go into both lists at the same place; growing kKeys alone would
// read past the end of the flags.
std::vector<std::string_view> SlotParams::fields() const {
  const bool present[] = {amount.has_value(),        preset.has_value(),     onsets_ticks.has_value(),
                          onset_velocities.has_value(), duck_length_ticks.has_value(), target.has_value(),
                          mode.has_value(),          filter.has_value(),     shape.has_value(),
                          rate_ticks.has_value(),    pattern_ticks.has_value(), phase.has_value(),
                          base_hz.has_value(),       depth_oct.has_value(),  resonance.has_value(),
                          sweep_from_hz.has_value(), sweep_to_hz.has_value(), sweep_curve.has_value(),
                          values.has_value(),        settings.has_value(),   dry.has_value(),
                          wet.has_value()};
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    if (present[i]) out.push_back(kKeys[i]);
  return out;
}

// Checks what can be judged without the slot: types, words, ranges and list lengths. Whether a
// field suits the slot's kind, and whether onsets and velocities fit together, is left to
// validate_for.
de::De<SlotParams> de_slot_params(const Value& v, std::string_view pointer) {
  auto opened = de::Obj::open(v, std::string(pointer));
  if (!opened) return std::unexpected(opened.error());
  de::Obj& o = *opened;
  SlotParams p;

// Stores one optional field in p or returns the error from de_slot_params. The do/while wrapper
// makes it a single statement, and the macro is undefined again after its last use.
#define QOR_TAKE(field, expr)                          \
  do {                                                 \
    auto r_ = (expr);                                  \
    if (!r_) return std::unexpected(r_.error());       \
    p.field = std::move(*r_);                          \
  } while (0)

  QOR_TAKE(amount, read_f64(o, "amount", 0, 1));
  QOR_TAKE(preset, (read_word<types::DuckPreset>(o, "preset", w::kDuckPreset)));
  QOR_TAKE(onsets_ticks, read_ticks(o, "onsetsTicks", 0));
  if (o.has("onsetVelocities")) {
    auto a = o.arr("onsetVelocities");
    if (!a) return std::unexpected(a.error());
    const auto& items = **a;
    // The length is tested before reserving. It isn't compared with the onsets here, because an
    // edit may carry velocities alone and rely on the onsets already in the slot.
    if (items.size() > kMaxTicks) return std::unexpected(o.err("onsetVelocities", too_many(items.size())));
    std::vector<double> vel;
    vel.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto d = de::f64(items[i], de::index(o.at("onsetVelocities"), i), 0, 1);
      if (!d) return std::unexpected(d.error());
      vel.push_back(*d);
    }
    p.onset_velocities = std::move(vel);
  }
  QOR_TAKE(duck_length_ticks, read_uint(o, "duckLengthTicks", 0));
  QOR_TAKE(target, (read_word<types::MotionTarget>(o, "target", w::kMotionTarget)));
  QOR_TAKE(mode, (read_word<types::MotionMode>(o, "mode", w::kMotionMode)));
  QOR_TAKE(filter, (read_word<types::MotionFilter>(o, "filter", w::kMotionFilter)));
  QOR_TAKE(shape, (read_word<types::MotionShape>(o, "shape", w::kMotionShape)));
  QOR_TAKE(rate_ticks, read_uint(o, "rateTicks", 1));
  QOR_TAKE(pattern_ticks, read_ticks(o, "patternTicks", 1));
  QOR_TAKE(phase, read_f64(o, "phase", 0, 1));
  QOR_TAKE(base_hz, read_f64(o, "baseHz", kMinHz, kMaxHz));
  QOR_TAKE(depth_oct, read_f64(o, "depthOct", 0, 64));
  QOR_TAKE(resonance, read_f64(o, "resonance", 0, 1));
  QOR_TAKE(sweep_from_hz, read_f64(o, "sweepFromHz", kMinHz, kMaxHz));
  QOR_TAKE(sweep_to_hz, read_f64(o, "sweepToHz", kMinHz, kMaxHz));
  QOR_TAKE(sweep_curve, (read_word<types::SweepCurve>(o, "sweepCurve", w::kSweepCurve)));
  if (o.has("values")) {
    auto a = o.arr("values");
    if (!a) return std::unexpected(a.error());
    auto vals = types::de_fx_values(**a, o.at("values"));
    if (!vals) return std::unexpected(vals.error());
    p.values = std::move(*vals);
  }
  // Settings stay as raw JSON, since their names and types depend on an effect that isn't known
  // yet. This step limits the shape: an object of at most 4 members, each a number or a boolean.
  // Four is the length of the longest settings table, that of the chorus. validate_for does the
  // full decode.
  if (o.has("settings")) {
    auto s = o.get("settings");
    if (!s) return std::unexpected(s.error());
    const qor_json::Object* so = (*s)->get_object();
    if (!so) return std::unexpected(o.err("settings", "expected an object"));
    if (so->size() > 4)
      return std::unexpected(o.err("settings", fmt::format("at most 4 settings, this has {}", so->size())));
    for (const auto& m : *so)
      if (!m.value.is_number() && !m.value.is_bool())
        return std::unexpected(de::DeErr::at(de::child(o.at("settings"), m.key), "expected a number or a boolean"));
    p.settings = **s;
  }
  QOR_TAKE(dry, read_mix(o, "dry"));
  QOR_TAKE(wet, read_mix(o, "wet"));
#undef QOR_TAKE

  if (auto done = o.finish(); !done) return std::unexpected(done.error());
  // An edit with no field set, such as {}, is an error and not a silent no-op.
  if (p.empty()) return std::unexpected(de::DeErr::at(pointer, "set at least one field"));
  return p;
}

// Repeats the range limits for edits that were filled in by code and didn't pass through
// de_slot_params. It covers the ducker and motion fields; dry, wet, values and settings are
// checked in validate_for's own branches. The first violation found is returned.
std::expected<void, ModelError> SlotParams::check_ranges() const {
  auto fail = [](std::string_view f, std::string m) { return std::unexpected(bad(f, m)); };
  if (amount && !in01(*amount)) return fail("amount", "outside [0, 1]");
  if (onsets_ticks) {
    if (onsets_ticks->size() > kMaxTicks) return fail("onsetsTicks", too_many(onsets_ticks->size()));
    for (std::size_t i = 0; i < onsets_ticks->size(); ++i)
      if ((*onsets_ticks)[i] > kU32Max) return fail("onsetsTicks", fmt::format("entry {} is outside [0, 4294967295]", i));
  }
  if (onset_velocities) {
    if (onset_velocities->size() > kMaxTicks) return fail("onsetVelocities", too_many(onset_velocities->size()));
    for (double v : *onset_velocities)
      if (!in01(v)) return fail("onsetVelocities", "outside [0, 1]");
  }
  if (duck_length_ticks && *duck_length_ticks > kU32Max) return fail("duckLengthTicks", "outside [0, 2^32)");
  // Zero is excluded here but allowed for duckLengthTicks, matching the minimums used when
  // reading.
  if (rate_ticks && (*rate_ticks == 0 || *rate_ticks > kU32Max)) return fail("rateTicks", "outside [1, 2^32)");
  if (pattern_ticks) {
    if (pattern_ticks->size() > kMaxTicks) return fail("patternTicks", too_many(pattern_ticks->size()));
    for (std::size_t i = 0; i < pattern_ticks->size(); ++i) {
      const auto t = (*pattern_ticks)[i];
      if (t == 0 || t > kU32Max) return fail("patternTicks", fmt::format("entry {} is outside [1, 4294967295]", i));
    }
  }
  if (phase && !in01(*phase)) return fail("phase", "outside [0, 1]");
  if (base_hz && !hz_ok(*base_hz)) return fail("baseHz", "outside (0, 1e6]");
  // Written as a negated range so that NaN is refused too; depth < 0 || depth > 64 would let it
  // through.
  if (depth_oct && !(*depth_oct >= 0 && *depth_oct <= 64)) return fail("depthOct", "outside [0, 64]");
  if (resonance && !in01(*resonance)) return fail("resonance", "outside [0, 1]");
  if (sweep_from_hz && !hz_ok(*sweep_from_hz)) return fail("sweepFromHz", "outside (0, 1e6]");
  if (sweep_to_hz && !hz_ok(*sweep_to_hz)) return fail("sweepToHz", "outside (0, 1e6]");
  return {};
}

// Decides whether this edit may be applied to the given slot, without changing either. It first
// rejects fields that don't belong to the slot's kind, then tests the values, then the rules that
// span several fields. A field of the wrong kind is thus reported even if its value is also out of
// range.
std::expected<void, ModelError> SlotParams::validate_for(const types::SlotKind& slot) const {
  const auto present = fields();
  if (present.empty()) return std::unexpected(ModelError::params("/params", "set at least one field"));
  auto is = [](std::string_view f, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), f) != set.end();
  };

  // This branch returns before check_ranges is reached, so it tests dry and wet itself.
  if (std::holds_alternative<types::External>(slot)) {
    for (auto f : present)
      if (!is(f, {"dry", "wet"}))
        return std::unexpected(bad(f, "not a field of an external slot (its parameters are its state: plugin.setStateRef)"));
    if (dry && !(std::isfinite(*dry) && *dry >= 0 && *dry <= 1)) return std::unexpected(bad("dry", "outside [0, 1]"));
    if (wet && !(std::isfinite(*wet) && *wet >= 0 && *wet <= 1)) return std::unexpected(bad("wet", "outside [0, 1]"));
    return {};
  }
  // From here on the slot isn't external, so one test refuses dry and wet for the four remaining
  // kinds.
  for (auto f : present)
    if (is(f, {"dry", "wet"})) return std::unexpected(bad(f, "not a field of this slot (dry and wet are an external slot's)"));

  if (const auto* fx = std::get_if<types::Tracktion>(&slot)) {
    for (auto f : present)
      if (!is(f, {"settings", "values"})) return std::unexpected(bad(f, "not a field of a tracktion slot"));
    // Without values in the edit, the slot's current params are checked in their place. Both sides
    // are lvalues of the same type, so the reference binds to one of them without a copy.
    const std::vector<float>& list = values ? *values : fx->params;
    if (auto fault = fx->fx.check(list)) {
      // An index inside the list gives the entry's path, such as /params/values/3. A wrong count
      // gives an index equal to the length, so 11 values for the twelve of an eq4 are reported at
      // /params/values.
      const std::string at =
          fault->index < list.size() ? fmt::format("/params/values/{}", fault->index) : std::string("/params/values");
      return std::unexpected(ModelError::params(at, fault->message));
    }
    if (settings) {
      // Decodes into a temporary to test it; swap_into decodes again when it applies the edit. The
      // decoded set replaces the slot's settings as a whole and isn't merged with them.
      auto decoded = types::de_fx_settings(*settings, "/params/settings", fx->fx);
      if (!decoded) return std::unexpected(ModelError::params(decoded.error().path, decoded.error().message));
      if (auto fault = fx->fx.check_settings(*decoded)) {
        const auto rows = fx->fx.settings();
        const std::string at = fault->index < rows.size() ? de::child("/params/settings", rows[fault->index].name)
                                                          : std::string("/params/settings");
        return std::unexpected(ModelError::params(at, fault->message));
      }
    }
    return {};
  }
  for (auto f : present)
    if (is(f, {"settings", "values"})) return std::unexpected(bad(f, "not a field of a ducker or a motion slot"));

  // A sampler has no fields here, so the error points at the slot id. It stands after the tests
  // above, so dry, wet, values or settings sent to a sampler get their own message first.
  if (std::holds_alternative<types::Sampler>(slot))
    return std::unexpected(ModelError::params("/slotId", "a sampler: its parameters are its zones (sampler.setZones)"));

  // Just ducker and motion slots get this far, so "not a ducker" means motion. amount is in
  // neither list below because both kinds have it.
  const bool ducker = std::holds_alternative<types::Ducker>(slot);
  for (auto f : present) {
    if (ducker && is(f, {"target", "mode", "filter", "shape", "rateTicks", "patternTicks", "phase", "baseHz", "depthOct",
                         "resonance", "sweepFromHz", "sweepToHz", "sweepCurve"}))
      return std::unexpected(bad(f, "not a field of a ducker slot"));
    if (!ducker && is(f, {"preset", "onsetsTicks", "onsetVelocities", "duckLengthTicks"}))
      return std::unexpected(bad(f, "not a field of a motion slot"));
  }
  // Must come before the onsets are narrowed to 32 bits below: a tick of 2^32 would wrap to 0 and
  // pass the ordering rule.
  if (auto r = check_ranges(); !r) return r;

  // The onset rule is applied to the slot as it would look after the edit: each list comes from
  // the edit if given, otherwise from the slot. With three onsets and three velocities in place,
  // an edit with four onsets alone is a count mismatch. The error names a list the edit contains,
  // preferring velocities for a wrong count and onsets for a wrong order.
  if (const auto* d = std::get_if<types::Ducker>(&slot)) {
    std::vector<std::uint32_t> onsets;
    if (onsets_ticks) onsets.assign(onsets_ticks->begin(), onsets_ticks->end());  // checked below 2^32
    else onsets = d->onsets_ticks;
    const std::vector<double>& vel = onset_velocities ? *onset_velocities : d->onset_velocities;
    const auto verdict = types::onsets_rule(onsets, vel);
    using K = types::OnsetsVerdict::Kind;
    if (verdict.kind == K::CountMismatch)
      return std::unexpected(bad(onset_velocities ? "onsetVelocities" : "onsetsTicks", "empty, or one velocity per onset"));
    if (verdict.kind == K::OutOfOrder)
      return std::unexpected(ModelError::params(
          fmt::format("/params/{}/{}", onsets_ticks ? "onsetsTicks" : "onsetVelocities", verdict.index),
          "onsets are ascending (ties by velocity)"));
  }
  return {};
}

// Applies the edit in place and returns the previous values of the fields it replaced, so applying
// the result to the same slot undoes the change. Expects an edit that validate_for has accepted
// for this slot. Fields that don't belong to the slot's kind are ignored, and a sampler is left as
// it was with an empty edit returned.
SlotParams SlotParams::swap_into(types::SlotKind& slot) const {
  SlotParams prev;
  // Saves the old value before overwriting it; reversing the two assignments would lose the undo
  // value. An absent field leaves out empty, so undoing doesn't touch it either.
  auto swap = [](auto& field, const auto& given, auto& out) {
    if (!given) return;
    out = field;
    field = *given;
  };
  if (auto* d = std::get_if<types::Ducker>(&slot)) {
    swap(d->amount, amount, prev.amount);
    swap(d->preset, preset, prev.preset);
    // Tick fields are handled by hand because the edit stores 64-bit values and the slot 32-bit
    // ones. Widening the old values is lossless; narrowing the new ones relies on the earlier
    // range check.
    if (onsets_ticks) {
      prev.onsets_ticks = std::vector<std::uint64_t>(d->onsets_ticks.begin(), d->onsets_ticks.end());
      d->onsets_ticks.assign(onsets_ticks->begin(), onsets_ticks->end());
    }
    swap(d->onset_velocities, onset_velocities, prev.onset_velocities);
    if (duck_length_ticks) {
      prev.duck_length_ticks = d->duck_length_ticks;
      d->duck_length_ticks = static_cast<std::uint32_t>(*duck_length_ticks);
    }
  } else if (auto* m = std::get_if<types::Motion>(&slot)) {
    swap(m->amount, amount, prev.amount);
    swap(m->target, target, prev.target);
    swap(m->mode, mode, prev.mode);
    swap(m->filter, filter, prev.filter);
    swap(m->shape, shape, prev.shape);
    if (rate_ticks) {
      prev.rate_ticks = m->rate_ticks;
      m->rate_ticks = static_cast<std::uint32_t>(*rate_ticks);
    }
    if (pattern_ticks) {
      prev.pattern_ticks = std::vector<std::uint64_t>(m->pattern_ticks.begin(), m->pattern_ticks.end());
      m->pattern_ticks.assign(pattern_ticks->begin(), pattern_ticks->end());
    }
    swap(m->phase, phase, prev.phase);
    swap(m->base_hz, base_hz, prev.base_hz);
    swap(m->depth_oct, depth_oct, prev.depth_oct);
    swap(m->resonance, resonance, prev.resonance);
    swap(m->sweep_from_hz, sweep_from_hz, prev.sweep_from_hz);
    swap(m->sweep_to_hz, sweep_to_hz, prev.sweep_to_hz);
    swap(m->sweep_curve, sweep_curve, prev.sweep_curve);
  } else if (auto* t = std::get_if<types::Tracktion>(&slot)) {
    swap(t->params, values, prev.values);
    if (settings) {
      // The old settings are saved inside the success branch, so if the decode fails the slot
      // keeps its settings and the returned edit doesn't mention them.
      if (auto decoded = types::de_fx_settings(*settings, "/params/settings", t->fx)) {
        prev.settings = types::fx_settings(t->fx, t->settings);
        t->settings = std::move(*decoded);
      }
    }
  } else if (auto* e = std::get_if<types::External>(&slot)) {
    if (dry) {
      prev.dry = e->dry;
      // Folds -0 to +0 as the decoders do, so an edit built in code stores the same zero as one
      // read from JSON.
      e->dry = no_neg_zero(*dry);
    }
    if (wet) {
      prev.wet = e->wet;
      e->wet = no_neg_zero(*wet);
    }
  }
  return prev;
}

// Writes the set fields under the keys that de_slot_params reads, in kKeys order. dry 0 and wet 1
// are written out here, unlike in slot_value, because leaving them out would mean "no change".
Value SlotParams::to_value() const {
  qor_json::Object o;
  // Looks a word up by enum value, the reverse of read_word, so the list order has to match the
  // enum.
  auto word = [](const auto& list, auto e) { return Value(list[static_cast<std::size_t>(e)]); };
  if (amount) o.insert_or_assign("amount", Value::f64(*amount));
  if (preset) o.insert_or_assign("preset", word(w::kDuckPreset, *preset));
  if (onsets_ticks) o.insert_or_assign("onsetsTicks", ticks_value(*onsets_ticks));
  if (onset_velocities) {
    qor_json::Array a;
    for (double d : *onset_velocities) a.emplace_back(Value::f64(d));
    o.insert_or_assign("onsetVelocities", Value(std::move(a)));
  }
  if (duck_length_ticks) o.insert_or_assign("duckLengthTicks", Value::u64(*duck_length_ticks));
  if (target) o.insert_or_assign("target", word(w::kMotionTarget, *target));
  if (mode) o.insert_or_assign("mode", word(w::kMotionMode, *mode));
  if (filter) o.insert_or_assign("filter", word(w::kMotionFilter, *filter));
  if (shape) o.insert_or_assign("shape", word(w::kMotionShape, *shape));
  if (rate_ticks) o.insert_or_assign("rateTicks", Value::u64(*rate_ticks));
  if (pattern_ticks) o.insert_or_assign("patternTicks", ticks_value(*pattern_ticks));
  if (phase) o.insert_or_assign("phase", Value::f64(*phase));
  if (base_hz) o.insert_or_assign("baseHz", Value::f64(*base_hz));
  if (depth_oct) o.insert_or_assign("depthOct", Value::f64(*depth_oct));
  if (resonance) o.insert_or_assign("resonance", Value::f64(*resonance));
  if (sweep_from_hz) o.insert_or_assign("sweepFromHz", Value::f64(*sweep_from_hz));
  if (sweep_to_hz) o.insert_or_assign("sweepToHz", Value::f64(*sweep_to_hz));
  if (sweep_curve) o.insert_or_assign("sweepCurve", word(w::kSweepCurve, *sweep_curve));
  if (values) {
    qor_json::Array a;
    for (float f : *values) a.emplace_back(Value::f64(static_cast<double>(f)));
    o.insert_or_assign("values", Value(std::move(a)));
  }
  if (settings) o.insert_or_assign("settings", *settings);
  if (dry) o.insert_or_assign("dry", Value::f64(static_cast<double>(*dry)));
  if (wet) o.insert_or_assign("wet", Value::f64(static_cast<double>(*wet)));
  return Value(std::move(o));
}

}  // namespace qor_model::slot_params

namespace qor_model::types::volume_automation {

// Brings a level into the stored form: limited to -80 to 6, rounded to float precision, with -0
// turned into 0. For example -100 gives -80 and 10 gives 6. Both limits are exact as floats, so
// rounding after the clamp can't leave the range.
double normalise_db(double db) noexcept {
  const double clamped = std::clamp(db, -80.0, 6.0);  // NaN stays NaN and is refused by the lane check
  const double f = static_cast<double>(static_cast<float>(clamped));
  return f == 0 ? 0.0 : f;
}

}  // namespace qor_model::types::volume_automation
