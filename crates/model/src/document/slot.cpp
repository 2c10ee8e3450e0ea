/*
 * Converts one slot of a chain, and a whole chain, between JSON and the in-memory model, in both
 * directions. de_chain walks the array and calls de_slot per entry; de_slot reads the fields
 * shared by the five kinds, hands the same open object to the reader for its kind, and closes with
 * finish(). The first fault ends the decode and travels up as the error result. slot_value and
 * chain_value write the same keys back, so a key changed on one side has to change on the other.
 * Word lists, enums and the SlotKind variant are tied together by position.
 */
#include "qor_model/document/slot.hpp"

#include <fmt/format.h>

#include "qor_json/number.hpp"
#include "qor_model/base/checks.hpp"
#include "qor_package/ledger_steps.hpp"

namespace qor_model::types {

namespace {

// Lower limit for the frequency fields of a motion: the smallest normal double. Zero, negative and
// subnormal values are refused, so a frequency decoded here is strictly positive.
constexpr double kMinNormal = 2.2250738585072014e-308;

template <class T>
using D = de::Decoded<T>;

// Declares var in the caller's scope and returns from the calling function on an error. var stays
// the wrapped result, so its value is reached with *var, or **var where the result holds a
// pointer. It expands to two statements, so it can't be the unbraced body of an if.
#define QOR_TRY(var, expr)                                   \
  auto var = (expr);                                         \
  if (!var) return de::fail(std::move(var.error()))

// Turns the position of the matching word into the enum value: the third word of the list gives
// enumerator 2. The enumerators must therefore run from 0 in list order, and a word inserted in
// the middle shifts the meaning of those after it.
template <class E, std::size_t N>
D<E> word(de::Obj& o, std::string_view key, const std::string_view (&list)[N]) {
  auto i = o.one_of(key, std::span<const std::string_view>(list, N));
  if (!i) return de::fail(std::move(i.error()));
  return static_cast<E>(*i);
}

// min is the smallest tick an entry may hold: onsets pass 0, pattern entries pass 1.
D<std::vector<std::uint32_t>> ticks(de::Obj& o, std::string_view key, std::uint64_t min) {
  QOR_TRY(a, o.arr(key));
  auto t = de_ticks_list(**a, o.at(key), min);
  if (!t) return de::fail(std::move(t.error()));
  return *std::move(t);
}

qor_json::Value ticks_value(const std::vector<std::uint32_t>& t) {
  qor_json::Array a;
  a.reserve(t.size());
  for (auto x : t) a.push_back(qor_json::Value::u64(x));
  return qor_json::Value(std::move(a));
}

D<External> de_external(de::Obj& o, const Cx& cx) {
  External e;
  QOR_TRY(format, (word<PluginFormat>(o, "format", words::kPluginFormat)));
  e.format = *format;
  QOR_TRY(identifier, o.short_str("identifier", 1024));
  e.identifier = *std::move(identifier);
  QOR_TRY(state, o.opt_str("stateRef"));
  // A null stateRef leaves e.state_ref empty, which slot_value writes back as null. A string has
  // to parse as a plugin-state reference; other text is an error, not a missing state.
  if (*state) {
    auto ref = BlobRef::parse(**state, "plugin-state");
    if (!ref) return de::fail(o.err("stateRef", "expected plugin-state/<sha>.<ext> or null"));
    e.state_ref = *std::move(ref);
  }
  // With cx.host_mix off this yields the defaults, dry 0 and wet 1, and reads neither key.
  QOR_TRY(mix, de_host_mix(o, cx.host_mix));
  e.dry = mix->first;
  e.wet = mix->second;
  return e;
}

// Reads the onsets before the velocities, because the velocity list is judged against the number
// of onsets.
D<Ducker> de_ducker(de::Obj& o) {
  Ducker d;
  QOR_TRY(amount, o.f64("amount", 0, 1));
  d.amount = *amount;
  QOR_TRY(preset, (word<DuckPreset>(o, "preset", words::kDuckPreset)));
  d.preset = *preset;
  QOR_TRY(onsets, ticks(o, "onsetsTicks", 0));
  d.onsets_ticks = *std::move(onsets);
  QOR_TRY(vel, o.arr("onsetVelocities"));
  const std::string vpath = o.at("onsetVelocities");
  // The velocity list is either empty or as long as the onset list: three onsets with two
  // velocities fail here, before any velocity is decoded.
  if (!(*vel)->empty() && (*vel)->size() != d.onsets_ticks.size())
    return de::fail(de::DeErr{vpath, "empty, or one velocity per onset"});
  d.onset_velocities.reserve((*vel)->size());
  for (std::size_t i = 0; i < (*vel)->size(); ++i) {
    auto x = de::f64((**vel)[i], de::index(vpath, i), 0, 1);
    if (!x) return de::fail(std::move(x.error()));
    d.onset_velocities.push_back(*x);
  }
  // Ordering needs both lists, since onsets on the same tick are ordered by velocity. The index in
  // the verdict points at the offending onset and becomes part of the error path.
  const auto verdict = onsets_rule(d.onsets_ticks, d.onset_velocities);
  if (verdict.kind == OnsetsVerdict::Kind::CountMismatch) return de::fail(de::DeErr{vpath, "empty, or one velocity per onset"});
  if (verdict.kind == OnsetsVerdict::Kind::OutOfOrder)
    return de::fail(de::DeErr{de::index(o.at("onsetsTicks"), verdict.index), "onsets are ascending (ties by velocity)"});
  // The upper limit is 2^32 - 1, so the cast to 32 bits below loses nothing.
  QOR_TRY(len, o.uint("duckLengthTicks", 0, 4294967295u));
  d.duck_length_ticks = static_cast<std::uint32_t>(*len);
  return d;
}

D<Motion> de_motion(de::Obj& o) {
  Motion m;
  QOR_TRY(amount, o.f64("amount", 0, 1));
  m.amount = *amount;
  QOR_TRY(target, (word<MotionTarget>(o, "target", words::kMotionTarget)));
  m.target = *target;
  QOR_TRY(mode, (word<MotionMode>(o, "mode", words::kMotionMode)));
  m.mode = *mode;
  QOR_TRY(filter, (word<MotionFilter>(o, "filter", words::kMotionFilter)));
  m.filter = *filter;
  QOR_TRY(shape, (word<MotionShape>(o, "shape", words::kMotionShape)));
  m.shape = *shape;
  // Starts at 1, as do the pattern entries, so a decoded motion has no zero-length step.
  QOR_TRY(rate, o.uint("rateTicks", 1, 4294967295u));
  m.rate_ticks = static_cast<std::uint32_t>(*rate);
  QOR_TRY(pattern, ticks(o, "patternTicks", 1));
  m.pattern_ticks = *std::move(pattern);
  QOR_TRY(phase, o.f64("phase", 0, 1));
  m.phase = *phase;
  QOR_TRY(base, o.f64("baseHz", kMinNormal, 1000000));
  m.base_hz = *base;
  QOR_TRY(depth, o.f64("depthOct", 0, 64));
  m.depth_oct = *depth;
  QOR_TRY(res, o.f64("resonance", 0, 1));
  m.resonance = *res;
  QOR_TRY(from, o.f64("sweepFromHz", kMinNormal, 1000000));
  m.sweep_from_hz = *from;
  QOR_TRY(to, o.f64("sweepToHz", kMinNormal, 1000000));
  m.sweep_to_hz = *to;
  QOR_TRY(curve, (word<SweepCurve>(o, "sweepCurve", words::kSweepCurve)));
  m.sweep_curve = *curve;
  return m;
}

// Builds the effect from its word first, because the number, order and ranges of params and
// settings depend on it. Each list is decoded for form and then checked against the effect's
// table.
D<Tracktion> de_tracktion(de::Obj& o) {
  QOR_TRY(b, (word<TracktionFx::Kind>(o, "builtin", words::kBuiltin)));
  const TracktionFx fx(*b);
  QOR_TRY(pa, o.arr("params"));
  const std::string ppath = o.at("params");
  auto params = de_fx_values(**pa, ppath);
  if (!params) return de::fail(std::move(params.error()));
  if (auto fault = fx.check(*params)) {
    // A fault index inside the list names one entry; an index at or past the end means the count
    // is wrong, so the path is the list itself. Five params for a reverb, which has six, give
    // index 5, and 5 < 5 is false.
    const std::string at = fault->index < params->size() ? de::index(ppath, fault->index) : ppath;
    return de::fail(de::DeErr{at, std::move(fault->message)});
  }
  QOR_TRY(sv, o.get("settings"));
  const std::string spath = o.at("settings");
  auto settings = de_fx_settings(**sv, spath, fx);
  if (!settings) return de::fail(std::move(settings.error()));
  if (auto fault = fx.check_settings(*settings)) {
    // Settings are keyed by name in JSON but faults carry a row number, so the row supplies the
    // key for the path.
    const auto rows = fx.settings();
    const std::string at = fault->index < rows.size() ? de::child(spath, rows[fault->index].name) : spath;
    return de::fail(de::DeErr{at, std::move(fault->message)});
  }
  return Tracktion{fx, *std::move(params), *std::move(settings)};
}

}  // namespace

// Compares the pointers first, so slots shared by both chains cost no deep comparison. Where the
// pointers differ, both are dereferenced and must not be null.
bool chains_equal(const Chain& a, const Chain& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !(*a[i] == *b[i])) return false;
  return true;
}

// Returns {dry, wet}. A key that is absent keeps its default, and a key that spells out the
// default is an error, so each mix has a single written form that slot_value reproduces.
de::Decoded<std::pair<float, float>> de_host_mix(de::Obj& o, bool allowed) {
  std::pair<float, float> mix{0.0f, 1.0f};
  if (!allowed) return mix;
  auto one = [&](std::string_view key, float def, float& out) -> std::optional<de::DeErr> {
    if (!o.has(key)) return std::nullopt;
    auto v = o.get(key);
    const auto d = (*v)->get_double();
    if (!d || !(*d >= 0 && *d <= 1) || !qor_json::exact_f32(*d)) return o.err(key, "expected an f32 in [0, 1]");
    // Negative zero becomes plain zero. For dry that equals the default, so -0 is refused just
    // like 0.
    const float f = *d == 0 ? 0.0f : static_cast<float>(*d);
    if (f == def) return o.err(key, "a default host mix is written as no field");
    out = f;
    return std::nullopt;
  };
  if (auto e = one("dry", 0.0f, mix.first)) return de::fail(*std::move(e));
  if (auto e = one("wet", 1.0f, mix.second)) return de::fail(*std::move(e));
  return mix;
}

de::Decoded<Slot> de_slot(const qor_json::Value& v, std::string_view path, Cx& cx) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return de::fail(std::move(o.error()));
  // The position in kKinds drives the switch below and must equal the alternative's index in
  // SlotKind, because slot_value looks the word up with kind.index().
  QOR_TRY(type, o->one_of("type", words::kKinds));
  // Position 4 is the tracktion kind. The gate stands before cx.id, so a slot refused for its
  // format doesn't reach the id step.
  if (*type == 4 && !cx.builtin_effects)
    return de::fail(o->err("type", fmt::format("a tracktion slot needs formatVersion {}",
                                               qor_package::ledger::format::kTracktionBuiltins)));
  Slot s;
  QOR_TRY(id, cx.id(*o));
  s.id = *id;
  QOR_TRY(enabled, o->boolean("enabled"));
  s.enabled = *enabled;
  switch (*type) {
    case 0: {
      QOR_TRY(e, de_external(*o, cx));
      s.kind = *std::move(e);
      break;
    }
    case 1: {
      QOR_TRY(zv, o->get("zones"));
      auto zones = de_zones_of(**zv, o->at("zones"), cx.empty_samplers);
      if (!zones) return std::unexpected(std::move(zones.error()));
      s.kind = Sampler{*std::move(zones)};
      break;
    }
    case 2: {
      QOR_TRY(d, de_ducker(*o));
      s.kind = *std::move(d);
      break;
    }
    case 3: {
      QOR_TRY(m, de_motion(*o));
      s.kind = *std::move(m);
      break;
    }
    default: {
      QOR_TRY(t, de_tracktion(*o));
      s.kind = *std::move(t);
      break;
    }
  }
  // Has to come after the reader for the kind, once the fields of that kind have been read.
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  return s;
}

// Decodes the slots in order, then checks where samplers stand. A malformed slot is therefore
// reported ahead of a misplaced sampler, even if the sampler comes earlier in the chain.
de::Decoded<Chain> de_chain(de::Obj& owner, Cx& cx, bool owner_is_track) {
  QOR_TRY(a, owner.arr("chain"));
  // The length is tested before memory is reserved or a slot decoded.
  if ((*a)->size() > kMaxChain) return de::fail(de::LimitExcess{de::ModelLimit::Slots, kMaxChain, (*a)->size()});
  const std::string path = owner.at("chain");
  Chain chain;
  chain.reserve((*a)->size());
  for (std::size_t i = 0; i < (*a)->size(); ++i) {
    auto s = de_slot((**a)[i], de::index(path, i), cx);
    if (!s) return std::unexpected(std::move(s.error()));
    // Slots are held as shared pointers to const, so chains can share a slot but can't modify it
    // through these pointers.
    chain.push_back(std::make_shared<const Slot>(*std::move(s)));
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // A sampler at chain[1] of a track fails, and so does one at chain[0] of an owner that isn't a
    // track.
    if (std::holds_alternative<Sampler>(chain[i]->kind) && (!owner_is_track || i != 0))
      return de::fail(de::DeErr{de::index(path, i), "a sampler is an instrument: only chain[0] of a track"});
  }
  return chain;
}

qor_json::Value slot_value(const Slot& s) {
  using qor_json::Value;
  qor_json::Object o{{"type", words::kKinds[s.kind.index()]}, {"id", s.id.str()}, {"enabled", s.enabled}};
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, External>) {
          o.insert_or_assign("format", words::kPluginFormat[static_cast<int>(k.format)]);
          o.insert_or_assign("identifier", k.identifier);
          o.insert_or_assign("stateRef", k.state_ref ? Value(k.state_ref->str()) : Value());
          // Default mixes are left out, because de_host_mix refuses them when written. Widening
          // float to double is exact, so the value survives the trip.
          if (k.dry != 0.0f) o.insert_or_assign("dry", Value::f64(k.dry));
          if (k.wet != 1.0f) o.insert_or_assign("wet", Value::f64(k.wet));
        } else if constexpr (std::is_same_v<K, Sampler>) {
          qor_json::Array zones;
          zones.reserve(k.zones.size());
          for (const auto& z : k.zones) zones.push_back(zone_value(z));
          o.insert_or_assign("zones", Value(std::move(zones)));
        } else if constexpr (std::is_same_v<K, Ducker>) {
          o.insert_or_assign("amount", Value::f64(k.amount));
          o.insert_or_assign("preset", words::kDuckPreset[static_cast<int>(k.preset)]);
          o.insert_or_assign("onsetsTicks", ticks_value(k.onsets_ticks));
          qor_json::Array vel;
          for (double x : k.onset_velocities) vel.push_back(Value::f64(x));
          o.insert_or_assign("onsetVelocities", Value(std::move(vel)));
          o.insert_or_assign("duckLengthTicks", Value::u64(k.duck_length_ticks));
        } else if constexpr (std::is_same_v<K, Motion>) {
          o.insert_or_assign("amount", Value::f64(k.amount));
          o.insert_or_assign("target", words::kMotionTarget[static_cast<int>(k.target)]);
          o.insert_or_assign("mode", words::kMotionMode[static_cast<int>(k.mode)]);
          o.insert_or_assign("filter", words::kMotionFilter[static_cast<int>(k.filter)]);
          o.insert_or_assign("shape", words::kMotionShape[static_cast<int>(k.shape)]);
          o.insert_or_assign("rateTicks", Value::u64(k.rate_ticks));
          o.insert_or_assign("patternTicks", ticks_value(k.pattern_ticks));
          o.insert_or_assign("phase", Value::f64(k.phase));
          o.insert_or_assign("baseHz", Value::f64(k.base_hz));
          o.insert_or_assign("depthOct", Value::f64(k.depth_oct));
          o.insert_or_assign("resonance", Value::f64(k.resonance));
          o.insert_or_assign("sweepFromHz", Value::f64(k.sweep_from_hz));
          o.insert_or_assign("sweepToHz", Value::f64(k.sweep_to_hz));
          o.insert_or_assign("sweepCurve", words::kSweepCurve[static_cast<int>(k.sweep_curve)]);
        } else {
          o.insert_or_assign("builtin", k.fx.word());
          o.insert_or_assign("params", fx_values(k.params));
          o.insert_or_assign("settings", fx_settings(k.fx, k.settings));
        }
      },
      s.kind);
  return Value(std::move(o));
}

qor_json::Value chain_value(const Chain& c) {
  qor_json::Array a;
  a.reserve(c.size());
  for (const auto& s : c) a.push_back(slot_value(*s));
  return qor_json::Value(std::move(a));
}

// Appends to out without clearing it. Repeats are kept: two zones with the same sample add two
// references. The kinds without blobs add nothing.
void slot_refs(const SlotKind& kind, std::vector<BlobRef>& out) {
  if (const auto* e = std::get_if<External>(&kind)) {
    if (e->state_ref) out.push_back(*e->state_ref);
  } else if (const auto* s = std::get_if<Sampler>(&kind)) {
    for (const auto& z : s->zones) out.push_back(z.sample);
  }
}

}  // namespace qor_model::types
