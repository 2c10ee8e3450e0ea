// The cue: the one arrangement of the open project that plays, planned from
// its current document into a plan resolved onto the project's ids, then
// handed to the playback owner. A cue plans again only when the document,
// the project or the listening setting moved on.
#include <fmt/core.h>

#include <algorithm>

#include "qor_compile/arrangement/plan/planner.hpp"
#include "qor_compile/arrangement/plan/resolve.hpp"
#include "qor_contract/types.hpp"
#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/surface/recompile.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::arr_play {

namespace {

namespace plan = qor_compile::arrangement::plan;
namespace ct = qor_contract::types;
using qor_json::Array;
using qor_json::Object;
using qor_model::uuid::Uuid;

/// The project's ids as the plan's keys name them; a scene's buses are named
/// by their panel ids.
class ModelKeys final : public plan::resolve::PlanKeys {
 public:
  // Keeps a reference, so the project must outlive this object; plan_with builds it for the one
  // resolve call.
  explicit ModelKeys(const qor_model::types::Project& p) : p_(p) {}
  // Scene and track keys are the ids' own text; a key that does not parse gives no id.
  std::optional<Uuid> scene(std::string_view key) const override { return Uuid::parse(key); }
  std::optional<Uuid> track(std::string_view key) const override { return Uuid::parse(key); }
  // A panel id has meaning only inside its scene, so the scene is found first. An unknown scene
  // gives no bus.
  std::optional<Uuid> bus(std::string_view scene_key, std::string_view bus_key) const override {
    const auto id = Uuid::parse(scene_key);
    const auto s = id ? p_.scene(*id) : nullptr;
    if (!s) return std::nullopt;
    return arr_ops::bus_of_panel(*s, bus_key);
  }
  std::optional<Hash> stem(std::string_view key) const override { return stem_sha(key); }

 private:
  const qor_model::types::Project& p_;
};

/// The layers of the plan that play no stem, each track once: missing with
/// the path the media index gives it (null for none), or apart when its stem
/// was rendered at another rate than the device's.
void stem_notices(const plan::planner::PlanOutcome& out, const plan::mix::MixSnapshot& mix,
                  const std::vector<Stem>& stems, double rate, Cued& c) {
  // planned holds the tracks that did get into the plan. told stops a track used by several layers
  // from being reported again.
  std::set<std::string> planned, told;
  for (const auto& t : out.plan.tracks) planned.insert(t.key);
  for (const auto& layer : out.geometry.layers) {
    // A layer names its track directly or through the stem it was lowered to. With neither there
    // is nothing to report it under, so it is skipped.
    std::string track = layer.track_key.value_or("");
    if (track.empty())
      if (const auto* s = out.lowered.stem(layer.layer_key)) track = s->stem_key;
    if (track.empty()) continue;
    // The mix turns the bare track id into the "scene|track" key that the plan's tracks and the
    // notices use.
    const plan::mix::LayerMix* lm = nullptr;
    for (const auto& [key, l] : mix.layers.entries())
      if (l.track_id == track) {
        lm = &l;
        break;
      }
    // The insert stands last because it has an effect: a track is marked as told only when it is
    // known to the mix and absent from the plan.
    if (!lm || planned.contains(lm->track_key) || !told.insert(lm->track_key).second) continue;
    const Stem* stem = nullptr;
    for (const auto& s : stems)
      if (s.resolved.key == track) stem = &s;
    if (stem && stem->resolved.file) {
      // A stem at 44100 on a device at 48000 is reported with both rates instead of as missing. A
      // stem of unknown rate cannot be compared and goes to the missing list with its path.
      if (stem->resolved.rate && *stem->resolved.rate != rate) {
        c.rate_mismatches.push_back(Value(Object{{"deviceRate", Value(rate)},
                                                 {"stemPath", Value(*stem->resolved.file)},
                                                 {"stemRate", Value(*stem->resolved.rate)},
                                                 {"trackKey", Value(lm->track_key)}}));
        continue;
      }
      c.missing_stems.push_back(Value(Object{{"role", Value("loop")},
                                             {"stemPath", Value(*stem->resolved.file)},
                                             {"trackKey", Value(lm->track_key)}}));
      continue;
    }
    c.missing_stems.push_back(
        Value(Object{{"role", Value("loop")}, {"stemPath", Value()}, {"trackKey", Value(lm->track_key)}}));
  }
}

// Two lowercase digits for each byte, leading zero kept, so byte 10 gives "0a". The result names
// the stem's file.
std::string hex_of(const Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

// Reads faders, pans, chains and scene levels from the project into the planner's form. Buses are
// keyed "scene|panel" and layers "scene|track". With without_gains each scene level counts as 0.
plan::mix::MixSnapshot mix_of(const qor_model::types::Project& p, std::size_t catalog_scenes, bool without_gains) {
  const bool within = catalog_scenes < 129;
  std::vector<plan::mix::BusMix> buses;
  std::vector<plan::mix::LayerMix> layers;
  std::vector<std::pair<std::string, double>> gains;
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes) {
      const std::string sid = s->id.str();
      const double level = without_gains ? 0.0 : s->level_db;
      if (level != 0) gains.emplace_back(sid, level);
      // A scene at -3 dB is listed in gains whatever the catalog's size. With 128 scenes that is
      // the only place it appears; with 129 its buses and layers carry the -3 as well.
      const std::optional<double> bus_level = !within && level != 0 ? std::optional(level) : std::nullopt;
      const auto panels = arr_ops::bus_panels(*s);
      for (const auto& b : s->buses) {
        // Relies on bus_panels naming each bus of the scene. A track's bus is looked up with find
        // below instead, so a bus id that is not in the scene leaves the layer's bus_key unset.
        const std::string& panel = panels.at(b->id);
        buses.push_back(plan::mix::BusMix{sid + "|" + panel, sid, panel, b->level_db, bus_level, user_fx(b->chain)});
      }
      for (const auto& t : s->tracks) {
        plan::mix::LayerMix l;
        l.track_id = t->id.str();
        l.scene_id = sid;
        l.track_key = sid + "|" + l.track_id;
        if (t->bus_id)
          if (const auto pb = panels.find(*t->bus_id); pb != panels.end()) l.bus_key = sid + "|" + pb->second;
        l.fader_db = t->level_db;
        l.pan = t->pan;
        l.scene_level_db = bus_level;
        layers.push_back(std::move(l));
      }
    }
  return plan::mix::MixSnapshot::from_parts(std::move(layers), std::move(buses),
                                            gains.empty() ? std::nullopt : std::optional(std::move(gains)), within);
}

// Gathers what a plan depends on, for cue to compare with the basis of the plan it holds. A plan
// input that can change without changing one of these values would leave an old plan in use. An
// unknown arrangement gives no basis, and a missing head counts as 0.
std::optional<CueBasis> cue_basis(const control::Proj& p, std::string_view id, bool without_gains) {
  const auto it = p.arrangements.find(std::string(id));
  if (it == p.arrangements.end()) return std::nullopt;
  return CueBasis{std::string(id), it->second.head.value_or(0), p.document.seq, p.document.project.get(),
                  without_gains,   p.media_generation};
}

// Plans without touching the current cue or the playback owner. That lets cue keep the old plan
// when this fails, and lets cued_plan make a second plan for a render.
std::expected<Cued, RpcError> plan_with(Session& e, PlayersDesk& d, std::string_view id, bool without_gains) {
  auto pr = control::proj(e);
  if (!pr) return std::unexpected(pr.error());
  control::Proj& p = **pr;
  const auto it = p.arrangements.find(std::string(id));
  if (it == p.arrangements.end())
    return std::unexpected(control::model_rpc(qor_model::error::ModelError::not_found_arrangement(id)));
  const auto value = control::current_value(it->second);
  if (!value)
    return std::unexpected(
        RpcError::typed("READ_ONLY", fmt::format("the arrangement {} has no document", qor_json::compact(Value(id)))));
  auto doc = ct::decode_as<ct::ArrangementDoc>(*value);
  if (!doc)
    return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("the arrangement's document does not plan: {}",
                                                                         doc.error().message)));
  // Drops the gains the document carries; mix_of is told separately to ignore the project's scene
  // levels. Both are needed for a plan without gains.
  if (without_gains) doc->scene_gains.reset();
  if (doc->instances.empty())
    return std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY", "The arrangement has no instance; nothing plays"));

  const auto& project = *p.document.project;
  const ct::SceneCatalog catalog = arr_ops::catalog_of(project);
  std::vector<plan::stages::CatalogScene> scenes;
  for (const auto& s : catalog.scenes) scenes.push_back({s.id, s.name, s.meter});
  const auto mix = mix_of(project, catalog.scenes.size(), without_gains);
  // Lengths, loop points and stem rates are all judged at this rate. Without a playback owner the
  // plan uses the fixed planning rate.
  const double rate = d.play->owner ? d.play->owner->rate_hz() : kPlanRate;
  const std::vector<Stem> found = p.media ? stems_of(project, *p.media) : std::vector<Stem>{};
  std::vector<plan::ResolvedStem> stems;
  stems.reserve(found.size());
  // The planner takes just the resolved part. The full list stays in found, since the notices and
  // the freshness flags below need it.
  for (const auto& s : found) stems.push_back(s.resolved);
  const plan::furniture::Furniture furniture = furniture_of(project, mix);
  std::optional<plan::planner::PlanOutcome> out;
  try {
    out = plan::planner::plan_arrangement(plan::planner::PlanInputs{*doc, catalog, scenes, stems, mix, project.tempo,
                                                                    rate},
                                          furniture);
  } catch (...) {
    qor_ffi::crash_log::caught("arr_play.plan");
    return std::unexpected(RpcError::typed("INTERNAL_ERROR", "the arrangement did not plan"));
  }
  auto resolved = plan::resolve::to_arr_plan(*out, ModelKeys(project));
  if (!resolved)
    return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("the arrangement's plan does not resolve: {}",
                                                                         resolved.error().debug())));

  Cued c;
  c.arrangement_id = std::string(id);
  // Must run before the moves below, because it reads the outcome's tracks and layers.
  stem_notices(*out, mix, found, rate, c);
  c.plan_notices = std::move(out->notices);
  // The key "S1|T7" yields "T7", which is matched against the stems' keys. This has to come before
  // out->plan is moved away. A key without a bar is skipped.
  for (const auto& t : out->plan.tracks) {
    const auto bar = t.key.find('|');
    if (bar == std::string::npos) continue;
    const std::string_view track = std::string_view(t.key).substr(bar + 1);
    for (const auto& s : found)
      if (s.resolved.key == track) c.stem_fresh.insert_or_assign(t.key, s.current);
  }
  c.plan = std::move(out->plan);
  c.arr_plan = std::move(*resolved);
  c.project = p.document.project;
  // The arrangement was found in this same project above, so the basis has a value.
  const CueBasis basis = *cue_basis(p, id, without_gains);
  c.head_seq = basis.head_seq;
  c.length_frames = c.arr_plan.length;
  c.device_rate = rate;
  c.project_generation = basis.generation;
  c.media_generation = basis.media_generation;
  // Lists each clip's file once by its hash, under the project's "stems" folder. A project without
  // a path lists none.
  if (p.path)
    for (const auto& t : c.arr_plan.tracks)
      for (const auto& clip : t.clips) c.stem_files[clip.stem] = *p.path / "stems" / (hex_of(clip.stem) + ".wav");
  if (const auto r = p.session.arrangement_loops.find(c.arrangement_id); r != p.session.arrangement_loops.end()) {
    c.loop_start = beats_to_frames(r->second.start_beat, project.tempo, rate);
    c.loop_end = beats_to_frames(r->second.end_beat, project.tempo, rate);
    // For a length of 96000 frames, a loop of 0 to 96000 is valid, while one ending at 96001 or
    // with equal ends is not. The bounds are kept either way; just the flag differs.
    c.loop_valid = c.loop_start < c.loop_end && c.loop_end <= c.length_frames;
  }
  c.without_gains = without_gains;
  return c;
}

// Makes the named arrangement the cue, or brings the current one up to date when the id is absent
// or null.
std::expected<void, RpcError> cue(Session& e, PlayersDesk& d, const Value& params) {
  std::optional<std::string> id;
  if (const Value* v = params.find("arrangementId"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(RpcError::typed("INVALID_PARAMS", "arrangementId must be a string"));
    id = std::string(v->as_string());
  }
  auto& ap = d.play->arr_play;
  if (!id) {
    if (!ap.cued)
      return std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY", "No arrangement is cued: name one (arrangementId)"));
    id = ap.cued->arrangement_id;
  }
  auto pr = control::proj(e);
  if (!pr) return std::unexpected(pr.error());
  const control::Proj& p = **pr;
  // An equal basis means the plan still holds, so nothing is planned or installed again. An
  // unknown id gives no basis and goes on to plan_with, which answers it as not found.
  if (const auto now = cue_basis(p, *id, ap.hear_without); now && ap.cued && ap.cued->basis() == *now) return {};
  auto next = plan_with(e, d, *id, ap.hear_without);
  // The former cue stays in place when planning fails.
  if (!next) return std::unexpected(next.error());
  // Needs both cues, so it runs before the old one is overwritten. install then reads the new cue
  // from the desk, which is why the assignment comes before it.
  carry_over(ap.cued ? &*ap.cued : nullptr, *next);
  ap.cued = std::move(*next);
  install(e, d);
  sync_loop(e, d);
  return {};
}

// Gives a render the cue's plan, with scene gains even when the listener hears the arrangement
// without them. In that case it plans afresh and leaves the cue alone. No cue gives an empty
// value, not an error.
std::expected<std::optional<RenderPlan>, RpcError> cued_plan(Session& e, PlayersDesk& d) {
  const auto& cued = d.play->arr_play.cued;
  if (!cued) return std::nullopt;
  RenderPlan r;
  r.stems_loading = cued->stems_loading;
  if (cued->without_gains) {
    auto fresh = plan_with(e, d, cued->arrangement_id, false);
    if (!fresh) return std::unexpected(fresh.error());
    r.arr_plan = std::move(fresh->arr_plan);
    r.stem_files = std::move(fresh->stem_files);
  } else {
    r.arr_plan = cued->arr_plan;
    r.stem_files = cued->stem_files;
  }
  return r;
}

// Hands the cue to the playback owner with the buffers that are ready, then sends the notices. It
// can run again for the same cue once more stems have loaded.
void install(Session& e, PlayersDesk& d) {
  auto& c = d.play->arr_play.cued;
  if (!c) return;
  // The new files are acquired before buffers are gathered, and the others are released only after
  // the new cue is handed over. A file used by both the old and the new plan is thus never let go
  // between them.
  if (d.play->owner) d.play->owner->acquire_arr_files(c->stem_files);
  Gathered g = gather(*d.play, c->stem_files);
  c->stems_missing = std::move(g.missing);
  c->stems_loading = g.loading;
  // The missing and loading stems are recorded above even when there is no owner to play them.
  if (!d.play->owner) return;
  control::play_cue(e, *d.play, play::ArrCue{c->arr_plan, std::move(g.buffers)});
  d.play->owner->release_arr_files_except(c->stem_files);
  if (!d.play->owner) return;

  auto told = bus_fx_notices(
      c->plan.buses, c->arr_plan.buses, d.play->arr_play.notice_keys, [&](const auto& fx) { return hosted(d, fx); },
      [&](const auto& fx) { return unhosted_reason(d, fx); });
  if (!told.items.empty())
    d.play->owner->push_notice(Value(Object{{"items", Value(std::move(told.items))}, {"kind", Value("notCompiled")}}));
  // Replaces the set instead of adding to it, so an effect that is now hosted or gone from the
  // plan loses its key.
  d.play->arr_play.notice_keys = std::move(told.keys);

  // The planner's own words, once for the plan this cue made (a later
  // install of the same plan, after its stems loaded, says nothing again).
  if (!c->plan_notices_told && !c->plan_notices.empty()) {
    Array notices;
    for (const auto& n : c->plan_notices) notices.emplace_back(n);
    d.play->owner->push_notice(Value(Object{{"arrangementId", Value(c->arrangement_id)},
                                            {"kind", Value("arrangementPlanNotices")},
                                            {"notices", Value(std::move(notices))}}));
  }
  // Set even when there were no notices.
  c->plan_notices_told = true;
}

// Returns the notices to send now and the keys of all enabled plugin effects that are not hosted.
// Say an effect's key is not in told: it gets an item and its key. Next time the key is in told,
// so it gets the key alone. Once hosted it gets neither, and if it later stops being hosted it is
// told again.
Notices bus_fx_notices(std::span<const plan::ArrangementBusPlan> plans,
                       std::span<const qor_compile::arrangement::ArrBus> buses, const std::set<std::string>& told,
                       const std::function<bool(const qor_compile::arrangement::fx::Plugin&)>& is_hosted,
                       const std::function<std::string(const qor_compile::arrangement::fx::Plugin&)>& reason) {
  // Each bus effect live playback does not play is told once, until it is
  // hosted and later not again.
  Notices out;
  const std::size_t n = std::min(plans.size(), buses.size());
  for (std::size_t b = 0; b < n; ++b) {
    const std::string& bus_key = plans[b].key;
    std::uint64_t index = 0;
    for (const auto& f : buses[b].user_fx()) {
      const auto* p = std::get_if<qor_compile::arrangement::fx::Plugin>(&f);
      if (!p)
        if (const auto* h = std::get_if<qor_compile::arrangement::fx::Hosted>(&f)) p = &h->plugin;
      // Counts disabled and other effects too, so fxIndex is the position in user_fx() that
      // bus_fx_target accepts.
      const std::uint64_t at = index++;
      if (!p || !p->enabled || is_hosted(*p)) continue;
      // A slot id keeps the key the same when the chain is reordered. Without one the position has
      // to serve, so moving such an effect makes it count as new.
      std::string key = bus_key + "#" + (p->slot ? p->slot->str() : std::to_string(at));
      if (!told.contains(key))
        out.items.push_back(Value(Object{{"busKey", Value(bus_key)},
                                         {"fxIndex", Value(at)},
                                         {"kind", Value(p->kind)},
                                         {"pluginId", Value(p->plugin_id)},
                                         {"reason", Value(reason(*p))},
                                         {"slot", p->slot ? Value(p->slot->str()) : Value()},
                                         {"what", Value("arrangementBusFx")}}));
      // Kept for effects already told as well; otherwise they would be announced again on every
      // second install.
      out.keys.insert(std::move(key));
    }
  }
  return out;
}

// Carries edits of the bus chains into the cue without planning again. The cue's basis is left as
// it was, so the next cue still sees that the document moved on and makes a full plan.
void follow_bus_chains(const Session& s, PlayersDesk& d) {
  auto& c = d.play->arr_play.cued;
  if (!c || !s.proj || !s.proj->document.project) return;
  const auto& p = *s.proj->document.project;
  static const std::vector<plan::ArrangementDuckPlan> kNoDucks;
  const auto& ducks = c->plan.ducks ? *c->plan.ducks : kNoDucks;
  const std::size_t n = std::min(c->plan.buses.size(), c->arr_plan.buses.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& key = c->arr_plan.buses[i].key;
    const auto scene = p.scene(key.scene);
    // A scene or bus no longer in the document keeps the chain it was planned with.
    if (!scene) continue;
    const auto bus =
        std::find_if(scene->buses.begin(), scene->buses.end(), [&](const auto& b) { return b->id == key.bus; });
    if (bus == scene->buses.end()) continue;
    auto fx = user_fx((*bus)->chain);
    // Only chains that differ are rebuilt and sent to the owner.
    if (fx == c->plan.buses[i].fx) continue;
    c->plan.buses[i].fx = std::move(fx);
    // Built from the plan's bus, so the new chain must be stored there first. The ducks are passed
    // along because the resolved chain depends on them too.
    c->arr_plan.buses[i].fx = plan::resolve::bus_chain(c->plan.buses[i], ducks);
    // The owner is given the bus's position in the plan that install handed it, so the order of
    // the buses must not change between the two.
    if (d.play->owner) d.play->owner->follow_bus_fx(i, c->arr_plan.buses[i].fx);
  }
}

// Clears what belonged to the former document: the held play, the cue, the told effects, the
// listening setting and the loop. Until an arrangement is named again, a cue without an id is
// answered with ARRANGEMENT_EMPTY.
void document_replaced(PlayersDesk& d, Cx& cx) {
  cancel_held(d, cx, "the document was replaced");
  auto& ap = d.play->arr_play;
  ap.cued.reset();
  ap.notice_keys.clear();
  ap.hear_without = false;
  if (d.play->owner) d.play->owner->set_arr_loop(std::nullopt);
}

}  // namespace qor_engine_core::arr_play
