// What an arrangement's buses carry besides their level: the user effects of
// the project bus, its ducker and motion settings, and the kick layers the
// ducks follow.

#include <fmt/core.h>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/kick_role.hpp"

namespace qor_engine_core::arr_play {

namespace {

namespace furn = qor_compile::arrangement::plan::furniture;
namespace mt = qor_model::types;
using qor_json::Array;
using qor_json::Object;
using qor_model::uuid::Uuid;

// Ticks are divided by this before they leave the file, so 24000 ticks goes out as 0.5 and 96000
// as 2.0.
constexpr double kTicksPerQn = 48000.0;

// Uses the enum's numeric value as an index into the word table, so the order of the words must
// match the order of the enumerators. A value outside the table, negative ones included once cast
// to size_t, gives the first word instead of reading past the end.
template <class E, std::size_t N>
std::string word_of(const std::string_view (&words)[N], E v) {
  const auto i = static_cast<std::size_t>(v);
  return std::string(i < N ? words[i] : words[0]);
}

// Looks the bus up by its id string in the scene's "app.busDuck" object. Only "eighths" and
// "four-floor" are passed on; a missing entry, a value of the wrong type or any other word gives
// "kicks".
std::string duck_source(const mt::Scene& s, const Uuid& bus) {
  const Value* all = s.meta.get("app.busDuck");
  const Value* entry = all && all->is_object() ? all->find(bus.str()) : nullptr;
  const Value* source = entry && entry->is_object() ? entry->find("source") : nullptr;
  if (source && source->is_string() && (source->as_string() == "eighths" || source->as_string() == "four-floor"))
    return std::string(source->as_string());
  return "kicks";
}

Value motion_settings(const mt::Motion& m) {
  namespace w = mt::words;
  Array pattern;
  for (const auto t : m.pattern_ticks) pattern.push_back(Value(t / kTicksPerQn));
  return Value(Object{{"amount", Value(m.amount)},
                      {"target", Value(word_of(w::kMotionTarget, m.target))},
                      {"mode", Value(word_of(w::kMotionMode, m.mode))},
                      {"filter", Value(word_of(w::kMotionFilter, m.filter))},
                      {"shape", Value(word_of(w::kMotionShape, m.shape))},
                      {"rateQn", Value(m.rate_ticks / kTicksPerQn)},
                      {"patternQn", Value(std::move(pattern))},
                      {"phase01", Value(m.phase)},
                      {"baseHz", Value(m.base_hz)},
                      {"depthOct", Value(m.depth_oct)},
                      {"resonance01", Value(m.resonance)},
                      {"sweepFromHz", Value(m.sweep_from_hz)},
                      {"sweepToHz", Value(m.sweep_to_hz)},
                      {"sweepCurve", Value(word_of(w::kSweepCurve, m.sweep_curve))}});
}

// Null and disabled slots are passed over, so a disabled ducker followed by an enabled one yields
// the second. The pointer leads into the chain and is good only while that slot lives.
template <class Kind>
const Kind* first_enabled(const mt::Chain& chain) {
  for (const auto& slot : chain)
    if (slot && slot->enabled)
      if (const auto* k = std::get_if<Kind>(&slot->kind)) return k;
  return nullptr;
}

std::optional<furn::KickLayer> kick_layer(const mt::Track& t) {
  std::optional<std::string> role;
  // The role in the track's meta wins over the track's own. An empty string there counts as absent
  // and falls through to t.role.
  if (const Value* r = t.meta.get("app.role"); r && r->is_string() && !r->as_string().empty())
    role = std::string(r->as_string());
  else if (t.role) role = *t.role;
  if (!role) return std::nullopt;
  const auto word = kick_role::normalize_plugin_role(*role);
  if (word != "808s" && word != "kicks" && word != "drums") return std::nullopt;
  if (!t.clip || !t.clip->notes) return std::nullopt;
  const auto& notes = *t.clip->notes;
  // A drum kit's kicks are its notes 35 and 36, when it has any.
  const bool kit = kick_role::to_lower_full(*role) == "drums";
  // The test uses the raw role, not the normalized word: a role that only normalizes to "drums" is
  // not treated as a kit, and all its notes count as onsets.
  const bool has_kick =
      kit && std::any_of(notes.begin(), notes.end(), [](const auto& n) { return n.pitch == 35 || n.pitch == 36; });
  furn::KickLayer layer;
  for (const auto& n : notes) {
    // A kit with pitches 36, 38 and 42 keeps only the 36s. A kit with neither 35 nor 36 keeps
    // every note, so it can still drive the ducks.
    if (has_kick && n.pitch != 35 && n.pitch != 36) continue;
    layer.onsets.push_back(n.start / kTicksPerQn);
    // A velocity of 0 is taken as full, and values above 127 are capped: 0 and 200 both become
    // 127, while 90 stays 90.
    layer.velocities.push_back(n.vel == 0 || n.vel >= 127 ? 127.0 : static_cast<double>(n.vel));
  }
  if (layer.onsets.empty()) return std::nullopt;
  return layer;
}

}  // namespace

// Lists the external and tracktion slots in chain order. Disabled ones stay in the list with their
// flag, and other kinds are skipped; the ducker and motion slots reach the planner through
// furniture_of instead.
std::vector<Value> user_fx(const mt::Chain& chain) {
  std::vector<Value> out;
  for (const auto& slot : chain) {
    if (!slot) continue;
    std::string id, kind;
    if (const auto* ext = std::get_if<mt::External>(&slot->kind)) {
      id = ext->identifier;
      kind = "external";
    } else if (const auto* fx = std::get_if<mt::Tracktion>(&slot->kind)) {
      id = std::string(fx->fx.word());
      kind = "tracktion";
    } else {
      continue;
    }
    out.push_back(Value(Object{{"pluginId", Value(id)},
                               {"name", Value(id)},
                               {"enabled", Value(slot->enabled)},
                               {"slotId", Value(slot->id.str())},
                               {"kind", Value(kind)}}));
  }
  return out;
}

// Walks the mix snapshot rather than the project, so only buses and layers present in the mix
// contribute. An id that does not parse or no longer resolves drops that entry and the rest carry
// on.
furn::Furniture furniture_of(const mt::Project& p, const qor_compile::arrangement::plan::mix::MixSnapshot& mix) {
  furn::Furniture out;
  for (const auto& [key, bm] : mix.buses.entries()) {
    const auto sid = Uuid::parse(bm.scene_id);
    const auto scene = sid ? p.scene(*sid) : nullptr;
    if (!scene) continue;
    // The mix names a bus by its panel id while the scene stores buses by uuid, so the panel map
    // is searched in reverse and the first bus whose panel matches is taken.
    const auto panels = arr_ops::bus_panels(*scene);
    const mt::Bus* bus = nullptr;
    for (const auto& b : scene->buses)
      if (const auto it = panels.find(b->id); it != panels.end() && it->second == bm.plugin_id) {
        bus = b.get();
        break;
      }
    if (!bus) continue;
    // Only the first enabled ducker is considered. If its amount is 0 the bus gets no duck, even
    // when a later ducker has a positive amount.
    if (const auto* d = first_enabled<mt::Ducker>(bus->chain); d && d->amount > 0)
      out.ducks.push_back(furn::DuckSettings{bm.bus_key, word_of(mt::words::kDuckPreset, d->preset),
                                             duck_source(*scene, bus->id), d->amount,
                                             d->duck_length_ticks / kTicksPerQn});
    if (const auto* m = first_enabled<mt::Motion>(bus->chain)) out.motion.emplace_back(bm.bus_key, motion_settings(*m));
  }
  std::vector<std::pair<std::string, furn::KickLayer>> kicks;
  for (const auto& [key, lm] : mix.layers.entries()) {
    const auto tid = Uuid::parse(lm.track_id);
    const auto track = tid ? p.track(*tid) : nullptr;
    if (!track) continue;
    auto layer = kick_layer(*track);
    if (!layer) continue;
    // The bus the kick plays through, as its panel id: the planner keeps a
    // kick from ducking that bus. Owner words name who made a track, so a
    // kick outside every bus would otherwise pass for one inside the bus
    // whose panel is its maker's word.
    const std::string prefix = lm.scene_id + "|";
    // With scene "S1", a bus key "S1|low" gives the bus "low". A key from another scene, or no
    // key, leaves the layer's bus as it was.
    if (lm.bus_key && lm.bus_key->starts_with(prefix)) layer->bus = lm.bus_key->substr(prefix.size());
    kicks.emplace_back(lm.track_id, std::move(*layer));
  }
  out.kicks = std::move(kicks);
  return out;
}

}  // namespace qor_engine_core::arr_play
