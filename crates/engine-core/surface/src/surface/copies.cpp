// Track copies and scene duplicates: a plan of one insert whose copied
// records carry fresh ids, with the map from every replaced id to its new one.
#include <fmt/core.h>

#include "qor_engine_core/import/freeze.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/document/audio_clip.hpp"

namespace qor_engine_core::facade {

using qor_json::Array;
using qor_model::types::DeckId;

namespace {

// Decides whether a freeze record counts as unrestorable. Missing, null, false and an empty array
// say no; anything else says yes, including the number 0, an empty string and an empty object.
bool truthy_unrestorable(const Value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_array()) return !v->as_array().empty();
  return true;
}

/// A dormant or frozen source: keeps its frozen sound when the freeze cannot be
/// restored, else the copy is made live.
void thaw_copy(Value& track, const qor_model::types::Track& src, IdMap& ids) {
  const Value* freeze = src.meta.get("app.freeze");
  // A source that is neither dormant nor frozen leaves the copy as it was built.
  if (!src.dormant && freeze == nullptr) return;
  const Value* unrestorable = freeze && freeze->is_object() ? freeze->find("unrestorable") : nullptr;
  auto& o = track.as_object();
  if (truthy_unrestorable(unrestorable)) {
    // Every kept clip gets a fresh id: one left with the source's id would
    // clash with the source's clip and refuse the whole copy.
    Array clips;
    for (std::size_t i = 0; i < src.audio_clips.size(); ++i) {
      Value c = qor_model::types::audio_clip_value(*src.audio_clips[i]);
      if (c.is_object()) {
        const Uuid id = mint();
        // The old id goes into the map so that a later remap_meta can follow it. A clip without a
        // text id still gets a new one, with nothing to map.
        if (const Value* old = c.find("id"); old && old->is_string())
          ids.insert_or_assign(std::string(old->as_string()), id.str());
        c.as_object().insert_or_assign("id", Value(id.str()));
      }
      clips.push_back(std::move(c));
    }
    o.insert_or_assign("audioClips", Value(std::move(clips)));
    // Leaves before the thaw below, so this function does not strip the dormant flag or the
    // app.freeze record from a copy that keeps its frozen sound.
    return;
  }
  // The freeze's record names the slots that were off before it; every other
  // slot is switched back on. Without a readable record the flags stay.
  const auto off = freeze::restore_on(src);
  o.erase("dormant");
  if (Value* meta = track.find("meta"); meta && meta->is_object()) meta->as_object().erase("app.freeze");
  if (Value* chain = track.find("chain"); off && chain && chain->is_array()) {
    auto& copy = chain->as_array();
    // Slots are paired by position because the record is searched by the source's slot ids, not
    // the copy's. With a chain of a, b, c and a record naming b, slots a and c are switched on and
    // b keeps its flag. The shorter length bounds the loop.
    for (std::size_t i = 0; i < std::min(src.chain.size(), copy.size()); ++i)
      if (src.chain[i] && std::find(off->begin(), off->end(), src.chain[i]->id) == off->end() && copy[i].is_object())
        copy[i].as_object().insert_or_assign("enabled", Value(true));
  }
}

}  // namespace

// Plans the copy without changing the session; run_copy carries it out. The order of the steps
// matters: the track gets its new ids, thaw_copy adds those of kept clips, and only then can
// remap_meta rewrite references with the full map.
Or<Copy> build_track_copy(const Session& e, const Value& params) {
  auto source = required(params, "sourceTrackId");
  if (!source) return std::unexpected(source.error());
  auto dest = required(params, "destSceneId");
  if (!dest) return std::unexpected(dest.error());
  auto wanted = p_str(params, "newQorTrackId", "");
  if (!wanted) return std::unexpected(wanted.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto tid = track_of(**p, *source);
  const auto sid = scene_of(**p, *dest);
  if (!tid || !sid) return std::unexpected(internal("Failed to copy track to scene"));
  const auto src = (*p)->track(*tid);
  Copy plan;
  // A missing or malformed newQorTrackId is not an error: a minted id takes its place, and the
  // answer reports the id in use.
  const Uuid id = Uuid::parse(*wanted).value_or(mint());
  // The nullopt leaves the copy on no bus, even when the source sits on one.
  Value track = fresh_track(*src, id, copy_name(src->name), std::nullopt, plan.ids);
  thaw_copy(track, *src, plan.ids);
  remap_meta(track, plan.ids);
  Value clip = clip_of(track, src->clip.get());
  plan.command = "track.insert";
  plan.params = Value(Object{
      {"clip", std::move(clip)}, {"index", Value(0)}, {"sceneId", Value(sid->str())}, {"track", std::move(track)}});
  plan.source_track = *source;
  plan.dest_scene = *dest;
  plan.new_track = id.str();
  return plan;
}

// Plans a scene.insert holding a full copy of the scene, again without changing the session. Buses
// go first because the tracks need their new ids, then tracks with their clips, and references in
// meta are rewritten last.
Or<Copy> build_scene_duplicate(const Session& e, const Value& params) {
  auto source = p_str(params, "sourceSceneId", "");
  if (!source) return std::unexpected(source.error());
  if (source->empty()) return std::unexpected(internal("sourceSceneId is required"));
  auto name = p_str(params, "newName", "");
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(internal("newName is required"));
  auto target = p_str(params, "targetDeckId", "");
  if (!target) return std::unexpected(target.error());
  std::uint64_t index = 0;
  if (const Value* i = param(params, "index"); i && !i->is_null()) {
    const auto n = i->get_number();
    // Only an unsigned integer passes, so -1 and 1.5 are refused. An absent or null index means 0.
    if (!n || n->rep != qor_json::NumberRep::U64)
      return std::unexpected(control::model_rpc(qor_model::error::ModelError::params(
          "/index", "a non-negative integer (the copy's position among the deck's user scenes)")));
    index = n->u;
  }
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto sid = scene_of(**p, *source);
  const auto home = sid ? deck_of_scene(**p, *sid) : std::nullopt;
  if (!home) return std::unexpected(internal("Failed to duplicate scene"));
  // A missing or unknown targetDeckId falls back to the deck that holds the source.
  const DeckId deck = DeckId::parse(*target).value_or(*home);
  const auto& src = *(*p)->scene(*sid);
  Copy plan;
  const Uuid scene_id = mint();
  plan.ids.insert_or_assign(src.id.str(), scene_id.str());
  // Buses and tracks are walked from the last, so the copy lists its buses, tracks and clips in the
  // reverse of the source's order.
  Array buses;
  // Links each source bus to its copy, so that a copied track can join the copied bus instead of
  // the original.
  std::map<Uuid, Uuid> bus_map;
  for (auto it = src.buses.rbegin(); it != src.buses.rend(); ++it) {
    const auto& b = *it;
    Value bv = qor_model::types::bus_value(*b);
    const Uuid id = mint();
    plan.ids.insert_or_assign(b->id.str(), id.str());
    bus_map.emplace(b->id, id);
    bv.as_object().insert_or_assign("id", Value(id.str()));
    if (Value* chain = bv.find("chain"); chain && chain->is_array())
      for (auto& slot : chain->as_array()) {
        // A slot that is not an object has no id to replace and is copied as it stands.
        if (!slot.is_object()) continue;
        const Uuid fresh = mint();
        if (const Value* old = slot.find("id"); old && old->is_string())
          plan.ids.insert_or_assign(std::string(old->as_string()), fresh.str());
        slot.as_object().insert_or_assign("id", Value(fresh.str()));
      }
    buses.push_back(std::move(bv));
  }
  Array tracks, clips;
  for (auto it = src.tracks.rbegin(); it != src.tracks.rend(); ++it) {
    const auto& t = *it;
    std::optional<Uuid> bus;
    // A bus id not found among the scene's own buses leaves the track copy on no bus.
    if (t->bus_id)
      if (auto found = bus_map.find(*t->bus_id); found != bus_map.end()) bus = found->second;
    Value tv = fresh_track(*t, mint(), copy_name(t->name), bus, plan.ids);
    thaw_copy(tv, *t, plan.ids);
    // The clip has to be built first, since the next line moves tv away.
    clips.push_back(clip_of(tv, t->clip.get()));
    tracks.push_back(std::move(tv));
  }
  // Waits until both loops are done, because a meta may refer to something copied later. With
  // tracks A and B, B is copied first, and a reference from B to A can be rewritten only once A
  // has its new id.
  for (auto& tv : tracks) remap_meta(tv, plan.ids);
  for (auto& bv : buses) remap_meta(bv, plan.ids);
  Value meta = qor_model::app_data::remap_uuids(src.meta.to_value(), plan.ids);
  // Drops the deck clone marks, so the duplicate of a clone does not carry them on.
  if (meta.is_object())
    for (auto key : {"app.qorDeckClone", "app.qorDeckCloneRestore", "app.qorDeckCloneConverted"})
      meta.as_object().erase(key);
  // The limit is 256 bytes, not characters. Failing this late costs only the work done, as nothing
  // has been inserted yet.
  if (name->size() > 256 || !plain_name(*name)) return std::unexpected(internal("Failed to duplicate scene"));
  Value scene(Object{{"buses", Value(std::move(buses))},
                     {"chords", qor_model::app_data::chords_value(src.chords)},
                     {"data", src.data.to_value()},
                     {"id", Value(scene_id.str())},
                     {"key", src.key ? qor_model::app_data::key_value(*src.key) : Value()},
                     {"kind", qor_model::app_data::kind_value(src.kind)},
                     {"lengthBars", Value(src.length_bars)},
                     {"levelDb", Value(src.level_db)},
                     {"meta", std::move(meta)},
                     {"meter", qor_model::types::meter_value(src.meter)},
                     {"muted", Value(src.muted)},
                     {"name", Value(*name)},
                     {"tracks", Value(std::move(tracks))}});
  plan.command = "scene.insert";
  plan.params = Value(Object{{"clips", Value(std::move(clips))},
                             {"deckId", Value(deck.word())},
                             {"index", Value(index)},
                             {"scene", std::move(scene)}});
  plan.source_scene = *source;
  plan.new_name = *name;
  return plan;
}

// Runs the plan, then publishes the event that fits its command and answers with the new id. A
// failed run publishes nothing.
Result run_copy(Session& e, Cx& cx, request::Context& rq, Copy plan) {
  auto r = run(e, cx, rq, plan.command, plan.params);
  if (!r) return std::unexpected(r.error());
  if (plan.command == "scene.insert") {
    std::string id;
    // The plan keeps the new scene's id only inside its params, so it is read back from the
    // command that ran. A track's id is already in plan.new_track.
    for (const auto& c : *r)
      if (const auto* si = c.as<qor_model::command::SceneInsert>()) {
        id = si->scene->id.str();
        break;
      }
    cx.publish("sceneDuplicated", Value(Object{{"newName", Value(plan.new_name)},
                                               {"newSceneId", Value(id)},
                                               {"sourceSceneId", Value(plan.source_scene)}}));
    return Value(Object{{"name", Value(plan.new_name)}, {"sceneId", Value(id)}});
  }
  cx.publish("trackCopiedToScene", Value(Object{{"destSceneId", Value(plan.dest_scene)},
                                                {"newTrackId", Value(plan.new_track)},
                                                {"sourceTrackId", Value(plan.source_track)}}));
  return Value(Object{{"trackId", Value(plan.new_track)}});
}

// Appends the suffix and trims the result to 256 bytes from the end, so a long name loses the
// suffix first. A 255-byte ASCII name grows to 262 bytes and is cut back to the name and one
// space.
std::string copy_name(std::string_view name) {
  std::string out = std::string(name) + " (copy)";
  while (out.size() > 256) {
    // Drop one whole UTF-8 character from the end.
    std::size_t cut = out.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The cut lies at or before the last byte, so each turn shortens the name and the loop ends. A
    // three-byte character goes in one turn, never leaving half of it behind.
    out.resize(cut);
  }
  return out;
}

// Building works on a const session, so a request refused there has changed nothing.
Result track_copy_to_scene(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto plan = build_track_copy(e, params);
  if (!plan) return std::unexpected(plan.error());
  return run_copy(e, cx, rq, std::move(*plan));
}

Result scene_duplicate(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto plan = build_scene_duplicate(e, params);
  if (!plan) return std::unexpected(plan.error());
  return run_copy(e, cx, rq, std::move(*plan));
}

}  // namespace qor_engine_core::facade
