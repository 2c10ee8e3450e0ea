// The deck clone requests ("deck.cloneScene", "deck.deleteClone",
// "scene.removeTrack") and the check of deck loads of mute and solo. Control
// thread only.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/base/clones.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/surface/methods.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::clones {

using facade::Object;
using facade::Or;
using facade::ProjectPtr;
using facade::Result;
using facade::Session;
using facade::SurfaceDesk;
using facade::Value;
using qor_json::Array;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

namespace {

/// Every scene and track id the open project's arrangements reference.
arr_worker::Refs arrangement_refs(const control::Proj& p) {
  arr_worker::Refs out;
  for (const auto& [id, a] : p.arrangements) {
    // Prefers the references already derived for a live arrangement and reads them out of the
    // document only when there are none. Scene and track ids land in the same set, and an
    // arrangement with neither source adds nothing.
    if (a.live && a.live->refs) {
      for (const auto& [s, r] : a.live->refs->scenes) out.insert(s);
      for (const auto& [t, r] : a.live->refs->tracks) out.insert(t);
    } else if (a.doc && a.doc->first) {
      arr_worker::merge_refs(out, arr_worker::refs_of_value(*a.doc->first));
    }
  }
  return out;
}

RpcError clone_failure(std::string_view source, std::string_view deck) {
  return facade::internal(fmt::format("Failed to clone scene: {} to deck: {}", source, deck));
}

/// The signed 32-bit narrowing of a 64-bit integer parameter: its low 32 bits.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

/// The id of the first "scene.insert" among the commands that ran, members of batches included.
std::optional<Uuid> inserted(const facade::Ran& ran) {
  // Searches depth first and stops at the first hit, so an insert inside a nested batch is found
  // as well.
  for (const auto& c : ran) {
    if (const auto* si = c.as<qor_model::command::SceneInsert>()) return si->scene->id;
    if (const auto* b = c.as<qor_model::command::Batch>())
      if (auto id = inserted(b->intents)) return id;
  }
  return std::nullopt;
}

/// The scene object and the clips array of a new clone of `source`.
std::pair<Value, Value> clone_of(const Project& p, const Ids& ending, const qor_model::types::Scene& source,
                                 std::int32_t bars, std::int32_t num, std::int32_t den) {
  const std::string src = source.id.str();
  Array tracks, clips;
  // Walks from the last track, so the clone lists its tracks and clips in the reverse of the
  // source's order.
  for (auto it = source.tracks.rbegin(); it != source.tracks.rend(); ++it) {
    const auto& t = **it;
    facade::IdMap ids;
    Value tv = facade::fresh_track(t, facade::mint(), fmt::format("perf_{}", t.name), std::nullopt, ids);
    auto& o = tv.as_object();
    // Both flags are overwritten with the answer of user_value, which is given the track's own
    // flag, rather than kept as fresh_track left them.
    o.insert_or_assign("muted", Value(user_value(p, src, t.id, "muted", t.muted)));
    o.insert_or_assign("soloed", Value(user_value(p, src, t.id, "soloed", t.soloed)));
    // The source track's data is not carried into the clone.
    o.insert_or_assign("data", Value(Object{}));
    Array audio;
    const Value whole = qor_model::types::track_value(t);
    // Rebuilds the audio clips from the source: each gets a fresh id and starts at frame 0, so
    // clips that began at frames 0 and 48000 both begin at 0. Entries that are not objects are
    // dropped, and a track without clips gets an empty array.
    if (const Value* given = whole.find("audioClips"); given && given->is_array())
      for (Value a : given->as_array()) {
        if (!a.is_object()) continue;
        a.as_object().insert_or_assign("id", Value(facade::mint().str()));
        a.as_object().insert_or_assign("startFrames", Value(std::uint64_t{0}));
        audio.push_back(std::move(a));
      }
    o.insert_or_assign("audioClips", Value(std::move(audio)));
    clips.push_back(facade::clip_of(tv, t.clip.get()));
    tracks.push_back(std::move(tv));
  }
  Value restore;
  // Another clone of the same source that will outlive this batch already holds a restore record,
  // and the new clone takes that one over. Clones about to end are passed over.
  for (const auto& [deck, k] : clones_of(p, Value(src)))
    if (std::find(ending.begin(), ending.end(), k->id) == ending.end()) {
      restore = restore_of(*k);
      break;
    }
  // With no record to share, a new one is started with deck and prior equal. A muted source gives
  // true for both, an unmuted one false for both.
  if (restore.is_null()) {
    const bool m = user_value(p, src, source.id, "muted", source.muted);
    restore = Value(Object{{src, Value(Object{{"muted", Value(Object{{"deck", Value(m)}, {"prior", Value(m)}})}})}});
  }
  // Carries no id, so clone_scene has to read it back from the commands that ran. The clone is
  // unmuted whatever the source's mute, which lives in the restore record, and its buses are empty
  // because clone_scene refuses a scene that has some.
  Value scene(Object{
      {"buses", Value::array()},
      {"lengthBars", Value(static_cast<std::int64_t>(bars))},
      {"levelDb", Value(source.level_db)},
      {"meta", Value(Object{{std::string(kCloneKey), Value(src)}, {std::string(kRestoreKey), std::move(restore)}})},
      {"meter",
       Value(Object{{"den", Value(static_cast<std::int64_t>(den))}, {"num", Value(static_cast<std::int64_t>(num))}})},
      {"muted", Value(false)},
      {"name", Value(fmt::format("perf_{}", source.name))},
      {"tracks", Value(std::move(tracks))}});
  return {std::move(scene), Value(std::move(clips))};
}

// Runs the intents as one batch under the deck actor, which sets these edits apart from those sent
// through facade::run.
Or<facade::Ran> submit_batch(Session& e, Cx& cx, request::Context& rq, const std::vector<Command>& intents) {
  return facade::run_as(e, cx, rq, "intent.batch", batch_params(intents), kDeckActor);
}

RpcError deck_load_refusal(std::string_view reason) {
  auto err = RpcError::invalid_params(fmt::format("deckLoad ({})", reason));
  // Adds the reason as a separate field, so that a client need not pick it out of the message.
  if (err.data && err.data->is_object())
    err.data->as_object().insert_or_assign("details", Value(Object{{"reason", Value(reason)}}));
  return err;
}

}  // namespace

bool m_is_clone(const Session& e, const Uuid& scene) {
  if (!e.proj) return false;
  const auto s = e.proj->document.project->scene(scene);
  return s && s->is_deck_clone();
}

// Splits the deck's clones into those that can go (first) and those still in use (second). The
// order of the pair matters, since clone_scene hands the two lists to end_clones in that order. An
// id whose scene cannot be found counts as not in use.
std::pair<Ids, Ids> retiring(const Session& e, const SurfaceDesk& d, const Project& p, DeckId deck) {
  std::pair<Ids, Ids> out;
  const auto refs = e.proj ? arrangement_refs(*e.proj) : arr_worker::Refs{};
  for (const auto& id : clones_on(p, deck)) {
    const auto s = p.scene(id);
    // The apply state also knows the batches committed or running since the
    // indexes were derived.
    const bool in_use = s && (needed(*s, refs) || [&] {
                          std::vector<Uuid> tracks;
                          for (const auto& t : s->tracks) tracks.push_back(t->id);
                          return arr_ops::scene_referenced(*d.arr, id, tracks);
                        }());
    (in_use ? out.second : out.first).push_back(id);
  }
  return out;
}

// Stops the deck's clock if it runs, then settles the performance deck either way and recompiles
// only if that reports a change. Callers must fetch the model again afterwards instead of relying
// on one taken before.
void stop_deck(Session& e, SurfaceDesk& d, DeckId deck) {
  if (!e.proj || !d.play->owner) return;
  const std::uint32_t clock = deck.value;
  if (d.play->owner->clock_running(clock)) {
    d.play->owner->deck_stop(clock);
    // The project is tested again because the recompile below needs it still open after the stop.
    if (!e.proj) return;
  }
  if (d.hooks.settle_perf_deck()) e.edit.recompile();
}

// Replaces the deck's clones with a new clone of the source and makes it the deck's active scene.
// All parameters are checked before the deck is stopped, so a malformed request does not interrupt
// playback; an unknown source is reported only after the old clones have been ended.
Result clone_scene(Session& e, SurfaceDesk& desk, Cx& cx, request::Context& rq, const Value& params) {
  auto source_text = facade::p_str(params, "sourceSceneId", "");
  if (!source_text) return std::unexpected(source_text.error());
  auto deck_text = facade::p_str(params, "deckId", "");
  if (!deck_text) return std::unexpected(deck_text.error());
  auto bars = facade::p_i64(params, "loopBars", 4);
  if (!bars) return std::unexpected(bars.error());
  auto num = facade::p_i64(params, "timeSigNumerator", 4);
  if (!num) return std::unexpected(num.error());
  auto den = facade::p_i64(params, "timeSigDenominator", 4);
  if (!den) return std::unexpected(den.error());
  // Narrowing comes before the range checks, which therefore see the low 32 bits: 4294967300
  // passes as 4, while 4294967296 becomes 0 and 2147483648 becomes negative, and both are refused.
  const std::int32_t b = low32(*bars), n = low32(*num), d = low32(*den);
  if (source_text->empty()) return std::unexpected(facade::internal("sourceSceneId is required"));
  if (deck_text->empty()) return std::unexpected(facade::internal("deckId is required"));
  if (b < 1) return std::unexpected(facade::internal("loopBars must be a positive integer"));
  if (n < 1 || d < 1)
    return std::unexpected(facade::internal("timeSigNumerator and timeSigDenominator must be positive integers"));
  auto model = facade::model(e);
  if (!model) return std::unexpected(model.error());
  const ProjectPtr p = *model;
  const auto source_id = facade::scene_of(*p, *source_text);
  const ScenePtr source = source_id ? p->scene(*source_id) : nullptr;
  // Refused while the deck is still untouched, because a clone is built without buses.
  if (source && !source->buses.empty())
    return std::unexpected(facade::internal(fmt::format(
        "BUSSED_SCENE_CLONE_UNSUPPORTED: scene {} contains a panel bus; play or render the scene directly instead of "
        "cloning it to a deck",
        *source_text)));
  const auto deck = DeckId::parse(*deck_text);
  if (!deck) return std::unexpected(clone_failure(*source_text, *deck_text));
  stop_deck(e, desk, *deck);
  // Fetched anew, since stopping the deck may have changed the project. The source scene is still
  // the one read before the stop.
  auto now = facade::model(e);
  if (!now) return std::unexpected(now.error());
  const ProjectPtr before = *now;
  const auto [unreferenced, referenced] = retiring(e, desk, *before, *deck);
  std::vector<Command> intents = end_clones(*before, unreferenced, referenced);
  // Without a source the deck is still cleared: its old clones are ended in a batch of their own,
  // then the request fails.
  if (!source) {
    if (!intents.empty()) {
      if (auto r = submit_batch(e, cx, rq, intents); !r) return std::unexpected(r.error());
      if (!referenced.empty()) cx.publish("projectNotice", converted_notice(referenced));
    }
    return std::unexpected(clone_failure(*source_text, *deck_text));
  }
  // Both lists are joined so that clone_of takes no restore record from a clone that this batch
  // ends.
  Ids ending = unreferenced;
  ending.insert(ending.end(), referenced.begin(), referenced.end());
  auto built = clone_of(*before, ending, *source, b, n, d);
  Value insert_params(Object{{"clips", std::move(built.second)},
                             {"deckId", Value(deck->word())},
                             {"index", Value(std::uint64_t{0})},
                             {"scene", std::move(built.first)}});
  qor_json::Array members;
  // Ending the old clones and inserting the new one travel in one batch, with the endings first.
  for (const auto& c : intents) members.push_back(intent(c));
  members.push_back(qor_model::create::member("scene.insert", std::move(insert_params)));
  auto ran =
      facade::run_as(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}), kDeckActor);
  // The batch's own error is replaced by the general clone failure, so its detail does not reach
  // the caller.
  if (!ran) return std::unexpected(clone_failure(*source_text, *deck_text));
  const auto clone = inserted(*ran);
  if (!clone) return std::unexpected(clone_failure(*source_text, *deck_text));
  if (!referenced.empty()) cx.publish("projectNotice", converted_notice(referenced));
  if (e.proj) {
    auto& state = e.proj->session.decks[deck->value];
    // The session is stamped and announced only when the active scene really changes.
    if (state.active_scene != clone) {
      state.active_scene = clone;
      desk.session_changed = std::chrono::steady_clock::now();
      control::session_changed(e);
    }
  }
  cx.publish("sceneClonedToDeck", Value(Object{{"clonedSceneId", Value(clone->str())},
                                               {"deckId", Value(*deck_text)},
                                               {"sourceSceneId", Value(*source_text)}}));
  return Value(Object{{"clonedSceneId", Value(clone->str())}, {"success", Value(true)}});
}

// Deletes the scene whose id is given. An id that is malformed or unknown is no error and answers
// success(false); a clone that was converted into a user scene is refused with CLONE_CONVERTED.
Result delete_clone(Session& e, SurfaceDesk& d, Cx& cx, request::Context& rq, const Value& params) {
  auto text = facade::required(params, "clonedSceneId");
  if (!text) return std::unexpected(text.error());
  auto model = facade::model(e);
  if (!model) return std::unexpected(model.error());
  const ProjectPtr p = *model;
  const auto id = Uuid::parse(*text);
  std::optional<DeckId> deck;
  ScenePtr scene;
  if (id)
    for (const auto& [d, s] : p->scenes())
      if (s->id == *id) {
        deck = d;
        scene = s;
        break;
      }
  if (!scene) return facade::success(false);
  if (scene->meta.contains(kConvertedKey))
    return std::unexpected(RpcError::typed(
        "CLONE_CONVERTED",
        fmt::format("CLONE_CONVERTED: scene {} is no longer a deck clone (an arrangement references it: it was kept as "
                    "a user scene)",
                    *text),
        Value(Object{{"sceneId", Value(*text)}})));
  // Playback stops only if this scene is the active one on its deck; deleting another leaves the
  // deck running.
  if (e.proj->session.decks[deck->value].active_scene == scene->id) stop_deck(e, d, *deck);
  // Asked of the session after the stop rather than of the scene read earlier. A clone ends
  // through end_clones and the deck actor, any other scene through a plain scene.remove.
  if (m_is_clone(e, scene->id)) {
    auto now = facade::model(e);
    if (!now) return std::unexpected(now.error());
    if (auto r = submit_batch(e, cx, rq, end_clones(**now, {scene->id}, {})); !r) return std::unexpected(r.error());
  } else if (auto r = facade::run(e, cx, rq, "scene.remove", Value(Object{{"sceneId", Value(scene->id.str())}})); !r) {
    return std::unexpected(r.error());
  }
  cx.publish("clonedSceneDeleted", Value(Object{{"clonedSceneId", Value(*text)}}));
  return facade::success(true);
}

// Runs no command: when the id names a track, the event is published and the document stays as it
// was. With no open project or no such track it answers success(false) and publishes nothing.
Result remove_track(Session& e, SurfaceDesk&, Cx& cx, request::Context&, const Value& params) {
  auto text = facade::required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  const auto p = facade::doc_of(e);
  if (!p) return facade::success(false);
  if (!facade::track_of(*p, *text)) return facade::success(false);
  cx.publish("sceneTrackRemoved", Value(Object{{"trackId", Value(*text)}}));
  return facade::success(true);
}

// Answers true for an accepted deck load, false when the request is not one, and an error when it
// is refused. An absent or false deckLoad gives false before the project is looked at.
std::expected<bool, RpcError> deck_load(const Session& e, bool mix, std::string_view method, const Value& params) {
  const Value* v = params.is_object() ? params.find("deckLoad") : nullptr;
  if (!v) return false;
  if (!v->is_bool()) return std::unexpected(facade::type_mismatch("boolean", *v));
  if (!v->as_bool()) return false;
  if (!mix) return std::unexpected(deck_load_refusal("deckLoadNotAMix"));
  const auto p = facade::doc_of(e);
  if (!p) return std::unexpected(deck_load_refusal("deckLoadWithoutClone"));
  std::optional<Uuid> target;
  ScenePtr scene;
  // The scene's mute names its scene; the tracks' flags name their track.
  const surface::Row* r = surface::row(method);
  // The method's table row, not its name, decides which parameter holds the target.
  if (r != nullptr && r->edit == &facade::scene_set_mute) {
    const Value* s = params.find("sceneId");
    if (s && s->is_string())
      if ((target = facade::scene_of(*p, s->as_string()))) scene = p->scene(*target);
  } else {
    const Value* t = params.find("trackId");
    if (t && t->is_string())
      if (auto id = Uuid::parse(t->as_string()))
        if (auto home = facade::track_home(*p, *id)) target = id, scene = home->second;
  }
  if (!target || !scene) return std::unexpected(deck_load_refusal("deckLoadWithoutClone"));
  if (scene->is_deck_clone()) return true;
  // One clone on any deck is enough, not necessarily on the deck being loaded.
  if (!clones_of(*p, Value(scene->id.str())).empty()) return true;
  const auto [field, wanted] = deck_load_field(method, params);
  const auto now = now_of(*p, *target, field);
  // Without a clone, a load passes if it would change nothing. On a muted track, loading a mute of
  // true is accepted and false is refused. A field with no current value is accepted too.
  if (!now || *now == wanted) return true;
  return std::unexpected(deck_load_refusal("deckLoadWithoutClone"));
}

}  // namespace qor_engine_core::clones
