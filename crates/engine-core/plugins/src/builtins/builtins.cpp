/*
 * Turns request parameters into sidechain and motion settings, stores them in the effect chain of
 * a track or bus, and reads a bus's settings back. The set requests share one path: set() finds
 * the owner, parses the settings and checks the request's basis, then find_or_create() updates the
 * first slot of that kind or appends a new one. Changes go through the slot.setParams and
 * slot.insert commands, not straight into the document. Positions and lengths arrive in quarter
 * notes and are stored as whole ticks, while the other numbers are rounded to six decimals. The
 * reads turn ticks back into quarter notes.
 */
#include "qor_engine_core/plugins/builtins.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "qor_engine_core/session/derived.hpp"
#include "qor_model/document/clip.hpp"

namespace qor_engine_core::builtins {

namespace {

using control::Session;
using facade::internal;
using facade::p_f64;
using facade::p_str;
using plugins::PluginDesk;
using qor_json::Array;
using qor_json::Object;
using qor_model::uuid::Uuid;
using qor_wire::service::Cx;
namespace types = qor_model::types;
namespace words = qor_model::types::words;

// Kept as a double so that dividing whole ticks by it in read_bus keeps the fraction.
constexpr double kTicksPerQuarter = qor_model::types::kTicksPerQuarter;
// The largest 32-bit unsigned value, at which ticks() stops.
constexpr double kMaxTicks = 4294967295.0;

/// The word's value in the list; a name not in it takes the first.
template <class E, std::size_t N>
E word_or_first(const std::string_view (&list)[N], std::string_view word) {
  // Relies on enum value 0 being the list's first word. read_bus also indexes the word lists by
  // enum value, so lists and enums must keep the same order.
  return types::parse_word<E>(list, word).value_or(static_cast<E>(0));
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

/// A frequency: at or below 0 is 20 Hz, else at most 1 MHz, to six decimals.
double hz(double x) { return x <= 0 ? 20.0 : round6(std::min(x, 1000000.0)); }

Or<std::string> text(const Value& params, std::string_view key, std::string_view def) {
  return p_str(params, key, def);
}

/// The sidechain settings and the count of the onsets' numbers.
Or<std::pair<types::Ducker, std::size_t>> sidechain_of(const Value& params) {
  types::Ducker d;
  auto amount = p_f64(params, "amount", 0);
  if (!amount) return std::unexpected(amount.error());
  auto preset = text(params, "presetId", "classic");
  if (!preset) return std::unexpected(preset.error());
  auto duck = p_f64(params, "duckLengthQn", 0);
  if (!duck) return std::unexpected(duck.error());
  // Checked for its type only and not stored; read_bus works out the loop length from the bus's
  // scene.
  if (auto loop = p_f64(params, "loopLengthQn", 0); !loop) return std::unexpected(loop.error());
  auto onsets = qn_list(params, "onsetsQn", "onsetsQn must be an array of quarter-note positions", false);
  if (!onsets) return std::unexpected(onsets.error());
  auto vels = qn_list(params, "onsetVels", "onsetVels must be an array of 0..1 velocities", false);
  if (!vels) return std::unexpected(vels.error());
  d.amount = round6(clamp01(*amount));
  // Any word other than "subtle" falls back to Classic without an error.
  d.preset = *preset == "subtle" ? types::DuckPreset::Subtle : types::DuckPreset::Classic;
  // Infinity is tested here because ticks() would turn it into the largest tick count; it becomes
  // 0, as do zero and negative lengths.
  d.duck_length_ticks = std::isfinite(*duck) && *duck > 0 ? ticks(*duck) : 0;
  std::vector<std::pair<std::uint32_t, double>> pairs;
  const std::size_t count = *onsets ? (*onsets)->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double q = (**onsets)[i];
    // Written as a negation so that NaN is dropped along with negative positions. The index still
    // advances, so velocities stay with their onsets: onsets -1 and 1 with velocities 0.2 and 0.5
    // leave one onset at 1 with 0.5.
    if (!(q >= 0)) continue;
    // An onset beyond the end of the velocity list plays at full velocity.
    const double v = *vels && i < (*vels)->size() ? (**vels)[i] : 1.0;
    pairs.emplace_back(ticks(q), round6(clamp01(v)));
  }
  // Sorting the pairs keeps each velocity with its onset. Equal ticks are ordered by velocity, so
  // the stored result does not depend on the order in the request, and strong_order gives a valid
  // ordering for any double.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::strong_order(a.second, b.second) < 0;
  });
  bool all_full = true;
  for (const auto& [t, v] : pairs) {
    d.onsets_ticks.push_back(t);
    all_full = all_full && v == 1.0;
  }
  // Velocities are stored for all onsets or for none. 1 and 0.5 are both kept, while 1 and 1 leave
  // the list empty, so settings sent with full velocities compare equal to settings sent without
  // them.
  if (!all_full)
    for (const auto& p : pairs) d.onset_velocities.push_back(p.second);
  return std::pair{std::move(d), count};
}

// ------------------------------------------------------------ owners ----

/// The owner a set request names: its id text as given and its id when found.
struct Owner {
  std::string text;
  std::optional<Uuid> id;
};

// For a bus, a marker that does not resolve is an error at once. For a track, an unknown or
// unreadable id gives an Owner without an id, which set() turns into its own failure after the
// other checks. Callers must therefore test id before using it.
Or<Owner> owner_of(const Session& s, const Value& params, bool panel_bus) {
  if (panel_bus) {
    auto text = p_str(params, "panelBusId", "");
    if (!text) return std::unexpected(text.error());
    auto id = facade::resolve_bus(s, params);
    if (!id) return std::unexpected(id.error());
    return Owner{*text, *id};
  }
  auto text = p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("trackId is required"));
  if (!s.proj) return std::unexpected(control::no_project());
  const auto& p = *s.proj->document.project;
  Owner o{*text, std::nullopt};
  // A bus id is accepted under trackId as well, since chain_of can find either.
  if (auto id = Uuid::parse(*text); id && (p.track(*id) || p.bus(*id))) o.id = *id;
  return o;
}

/// The chain of the track, else of the bus; null when neither exists.
const types::Chain* chain_of(const types::Project& p, const Uuid& id) {
  if (auto t = p.track(id)) return &t->chain;
  if (auto b = p.bus(id)) return &b->chain;
  return nullptr;
}

/// The first slot of the settings' kind in the chain.
types::SlotPtr first_of_kind(const types::Chain& chain, std::size_t kind) {
  for (const auto& s : chain)
    if (s->kind.index() == kind) return s;
  return nullptr;
}

std::string_view kind_word(const types::SlotKind& kind) { return words::kKinds[kind.index()]; }

/// Places the settings in the owner's chain; false when there is no owner.
Or<bool> find_or_create(Session& s, Cx& cx, request::Context& rq, const Uuid& owner, const types::SlotKind& next) {
  if (!s.proj) return std::unexpected(control::no_project());
  const auto doc = s.proj->document.project;
  const types::Chain* chain = chain_of(*doc, owner);
  if (chain == nullptr) return false;
  if (const auto slot = first_of_kind(*chain, next.index())) {
    // Equal settings run no command, so repeating a request makes no further edit.
    if (slot->kind == next) return true;
    // A derived request may change an existing slot only if check_fields accepts the step from the
    // old settings to the new ones.
    if (rq.derived)
      if (auto ok = derived::check_fields(slot->kind, next); !ok) return std::unexpected(ok.error());
    Value params = slot_json(next);
    // slot_json describes a whole slot. Type and enabled are taken out so that only settings are
    // sent; otherwise its fixed enabled value would go along with each change.
    params.as_object().erase("type");
    params.as_object().erase("enabled");
    auto r = facade::run(s, cx, rq, "slot.setParams",
                         Value(Object{{"params", std::move(params)}, {"slotId", Value(slot->id.str())}}));
    if (!r) return std::unexpected(r.error());
    return true;
  }
  // A derived request may not add a slot, so a chain without this kind ends in an error here.
  if (rq.derived) return std::unexpected(derived::would_create(owner, kind_word(next)));
  // The index is the present chain length, which puts the new slot at the end.
  auto r = facade::run(s, cx, rq, "slot.insert",
                       Value(Object{{"index", Value(static_cast<std::uint64_t>(chain->size()))},
                                    {"owner", Value(owner.str())},
                                    {"slot", slot_json(next)}}));
  if (!r) return std::unexpected(r.error());
  return true;
}

/// The one road of both set requests.
Result set(Session& s, Cx& cx, request::Context& rq, const Value& params, bool panel_bus, bool sidechain) {
  auto owner = owner_of(s, params, panel_bus);
  if (!owner) return std::unexpected(owner.error());
  types::SlotKind next;
  std::size_t count = 0;
  if (sidechain) {
    auto d = sidechain_of(params);
    if (!d) return std::unexpected(d.error());
    // The answer counts what is stored: the dropped positions are not onsets.
    count = d->first.onsets_ticks.size();
    next = std::move(d->first);
  } else {
    auto m = motion_of(params);
    if (!m) return std::unexpected(m.error());
    next = std::move(*m);
  }
  // Comes before any command runs, so a request with a stale basis leaves the document as it was.
  // Parameter errors are reported ahead of it, and an unknown owner after it.
  if (auto fresh = derived::check_basis(s, rq); !fresh) return std::unexpected(fresh.error());
  const auto failed = [&] {
    return std::unexpected(internal(fmt::format("Failed to set {} config on {} {}", sidechain ? "sidechain" : "motion",
                                                panel_bus ? "bus" : "track", owner->text)));
  };
  if (!owner->id) return failed();
  auto placed = find_or_create(s, cx, rq, *owner->id, next);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return failed();
  // Sent only after the settings are in place, but also when they were equal and no command ran.
  // It carries the bus text as the caller gave it.
  if (panel_bus) facade::bus_event(cx, owner->text, sidechain ? "setSidechain" : "setMotion");
  if (sidechain)
    return Value(Object{{"onsetCount", Value(static_cast<std::uint64_t>(count))}, {"success", Value(true)}});
  return facade::success(true);
}

// ------------------------------------------------------------- reads ----

/// The nearest f32, as the reads answer every setting.
Value f32(double x) { return Value(static_cast<double>(static_cast<float>(x))); }

// A null project gives the same not-found answer as an unknown marker. A bus that exists but has
// no slot of the kind is no error and answers present as false.
Or<Value> read_bus(const types::Project* p, const Value& params, bool sidechain) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  const auto not_found = [&] {
    return std::unexpected(internal(fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", *text)));
  };
  const auto id = p ? facade::bus_id_of(*p, *text) : std::nullopt;
  if (!id) return not_found();
  const auto scene = facade::bus_home(*p, *id);
  if (!scene) return not_found();
  const auto bus = p->bus(*id);
  // 2 and 3 are the positions of Ducker and Motion in the SlotKind variant. If that order changes,
  // the std::get calls below throw.
  const auto slot = first_of_kind(bus->chain, sidechain ? 2 : 3);
  if (!slot) return Value(Object{{"present", Value(false)}});
  // The bar length in quarter notes: 6/8 gives 6 * 4 / 8 = 3, and a scene of 4 bars then has a
  // loop of 12. A zero denominator gives 0 instead of a division by zero.
  const double bar = scene->meter.den == 0 ? 0.0 : scene->meter.num * 4.0 / scene->meter.den;
  const double loop = bar * scene->length_bars;
  if (sidechain) {
    const auto& d = std::get<types::Ducker>(slot->kind);
    return Value(Object{{"amount", f32(d.amount)},
                        {"duckLengthQn", f32(d.duck_length_ticks / kTicksPerQuarter)},
                        {"loopLengthQn", f32(loop)},
                        {"onsetCount", Value(static_cast<std::uint64_t>(d.onsets_ticks.size()))},
                        {"presetId", Value(words::kDuckPreset[static_cast<int>(d.preset)])},
                        {"present", Value(true)}});
  }
  const auto& m = std::get<types::Motion>(slot->kind);
  Array pattern;
  // Periods are rounded to six decimals, unlike the single settings, which go through f32.
  for (auto t : m.pattern_ticks) pattern.emplace_back(round6(t / kTicksPerQuarter));
  // anchorsQn is always answered empty, because motion_of checks the list but does not store it.
  return Value(Object{{"amount", f32(m.amount)},
                      {"anchorsQn", Value::array()},
                      {"barQn", f32(bar)},
                      {"baseHz", f32(m.base_hz)},
                      {"depthOct", f32(m.depth_oct)},
                      {"filter", Value(words::kMotionFilter[static_cast<int>(m.filter)])},
                      {"loopLengthQn", f32(loop)},
                      {"mode", Value(words::kMotionMode[static_cast<int>(m.mode)])},
                      {"patternQn", Value(std::move(pattern))},
                      {"phase01", f32(m.phase)},
                      {"present", Value(true)},
                      {"rateQn", f32(m.rate_ticks / kTicksPerQuarter)},
                      {"resonance01", f32(m.resonance)},
                      {"shape", Value(words::kMotionShape[static_cast<int>(m.shape)])},
                      {"sweepCurve", Value(words::kSweepCurve[static_cast<int>(m.sweep_curve)])},
                      {"sweepFromHz", f32(m.sweep_from_hz)},
                      {"sweepToHz", f32(m.sweep_to_hz)},
                      {"target", Value(words::kMotionTarget[static_cast<int>(m.target)])}});
}

}  // namespace

double round6(double x) {
  const double r = std::round(x * 1000000.0) / 1000000.0;
  // Turns negative zero into plain zero: -0.0000002 rounds to -0.0, which would otherwise be kept
  // as a different number in the output.
  return r == 0 ? 0.0 : r;
}

// Saturates at both ends. The negated test sends NaN to 0 together with zero and negatives, and
// the upper test comes before the cast because converting a double out of range is undefined.
std::uint32_t ticks(double q) {
  const double t = std::round(q * kTicksPerQuarter);
  if (!(t > 0)) return 0;
  return t >= kMaxTicks ? 4294967295u : static_cast<std::uint32_t>(t);
}

// An absent list gives nullopt, while an empty array gives an empty vector. Null counts as absent
// only with null_allowed, and is otherwise refused like any other non-array. Entries that are not
// numbers are skipped without an error.
Or<std::optional<std::vector<double>>> qn_list(const Value& params, std::string_view key, std::string_view message,
                                               bool null_allowed) {
  const Value* v = facade::param(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_null() && null_allowed) return std::nullopt;
  if (!v->is_array()) return std::unexpected(internal(std::string(message)));
  std::vector<double> out;
  for (const auto& x : v->as_array())
    if (x.is_number()) out.push_back(x.as_number().to_double());
  return out;
}

Or<types::Ducker> ducker_of(const Value& params) {
  auto d = sidechain_of(params);
  if (!d) return std::unexpected(d.error());
  return std::move(d->first);
}

// Reads every parameter before converting any, so the first one of a wrong type, in this order,
// decides the error. barQn, loopLengthQn and anchorsQn are checked but leave no trace in the
// result.
Or<types::Motion> motion_of(const Value& params) {
  types::Motion m;
  auto amount = p_f64(params, "amount", 0);
  if (!amount) return std::unexpected(amount.error());
  auto target = text(params, "target", "filter");
  if (!target) return std::unexpected(target.error());
  auto mode = text(params, "mode", "lfo");
  if (!mode) return std::unexpected(mode.error());
  auto filter = text(params, "filter", "lp");
  if (!filter) return std::unexpected(filter.error());
  auto shape = text(params, "shape", "sine");
  if (!shape) return std::unexpected(shape.error());
  auto rate = p_f64(params, "rateQn", 1);
  if (!rate) return std::unexpected(rate.error());
  auto phase = p_f64(params, "phase01", 0);
  if (!phase) return std::unexpected(phase.error());
  auto base = p_f64(params, "baseHz", 18000);
  if (!base) return std::unexpected(base.error());
  auto depth = p_f64(params, "depthOct", 4);
  if (!depth) return std::unexpected(depth.error());
  auto res = p_f64(params, "resonance01", 0.35);
  if (!res) return std::unexpected(res.error());
  auto from = p_f64(params, "sweepFromHz", 200);
  if (!from) return std::unexpected(from.error());
  auto to = p_f64(params, "sweepToHz", 16000);
  if (!to) return std::unexpected(to.error());
  auto curve = text(params, "sweepCurve", "lin");
  if (!curve) return std::unexpected(curve.error());
  if (auto bar = p_f64(params, "barQn", 4); !bar) return std::unexpected(bar.error());
  if (auto loop = p_f64(params, "loopLengthQn", 0); !loop) return std::unexpected(loop.error());
  auto anchors = qn_list(params, "anchorsQn", "anchorsQn must be an array of quarter-note positions", true);
  if (!anchors) return std::unexpected(anchors.error());
  auto pattern = qn_list(params, "patternQn", "patternQn must be an array of quarter-note periods", false);
  if (!pattern) return std::unexpected(pattern.error());
  m.amount = round6(clamp01(*amount));
  m.target = word_or_first<types::MotionTarget>(words::kMotionTarget, *target);
  m.mode = word_or_first<types::MotionMode>(words::kMotionMode, *mode);
  m.filter = word_or_first<types::MotionFilter>(words::kMotionFilter, *filter);
  m.shape = word_or_first<types::MotionShape>(words::kMotionShape, *shape);
  // The rate is never below one tick: zero, negative and non-finite values become 1, as does a
  // positive rate too small to round up.
  m.rate_ticks = std::isfinite(*rate) && *rate > 0 ? std::max<std::uint32_t>(ticks(*rate), 1) : 1;
  double ph = *phase;
  // Wraps by whole turns: 1.25 becomes 0.25 and -0.25 becomes 0.75. Exactly 1 is left alone.
  if (ph < 0 || ph > 1) ph -= std::floor(ph);
  m.phase = std::min(round6(ph), 1.0);
  m.base_hz = hz(*base);
  m.depth_oct = round6(std::clamp(*depth, 0.0, 64.0));
  m.resonance = round6(clamp01(*res));
  m.sweep_from_hz = hz(*from);
  m.sweep_to_hz = hz(*to);
  m.sweep_curve = word_or_first<types::SweepCurve>(words::kSweepCurve, *curve);
  // Periods at or below zero are dropped, and tiny ones are raised to one tick so that none is
  // stored as zero.
  if (*pattern)
    for (double q : **pattern)
      if (q > 0) m.pattern_ticks.push_back(std::max<std::uint32_t>(ticks(q), 1));
  return m;
}

Value slot_json(const types::SlotKind& kind) {
  // The Uuid() is only there to complete the Slot and is erased again. Enabled is true, so a slot
  // inserted from this value starts switched on.
  Value v = types::slot_value(types::Slot{Uuid(), true, kind});
  v.as_object().erase("id");
  return v;
}

Result plugin_set_sidechain(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  // The two flags are panel_bus and sidechain, in that order, here and in the three requests
  // below.
  return set(s, cx, rq, params, false, true);
}

Result bus_set_sidechain(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  return set(s, cx, rq, params, true, true);
}

Result plugin_set_motion(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  return set(s, cx, rq, params, false, false);
}

Result bus_set_motion(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  return set(s, cx, rq, params, true, false);
}

Or<Value> bus_settings(const types::Project* doc, const Value& params, bool sidechain) {
  return read_bus(doc, params, sidechain);
}

}  // namespace qor_engine_core::builtins
