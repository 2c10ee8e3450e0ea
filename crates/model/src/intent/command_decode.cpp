// Strict decoding of a command name and its params object.
#include <map>
#include <set>

#include <fmt/format.h>

#include "qor_json/write.hpp"
#include "qor_model/intent/command.hpp"

namespace qor_model::command {

namespace {

using de::DeErr;
using de::Obj;
using qor_json::Value;

// Result of each reader below. Failure is built either from a DeErr or from another Failure, which
// lets one macro pass on errors from both kinds of decoder.
template <class T>
using Got = std::expected<T, Failure>;

// Ends the decoding with the failure of `expr` (a De or a Decoded), else binds its value.
#define QOR_CMD_TRY(var, expr)                                            \
  auto var = (expr);                                                      \
  if (!var) return std::unexpected(Failure(std::move(var.error())))

// For an expression whose value is not needed, such as finish. The do-while makes it a single
// statement and keeps done_ in its own scope; QOR_CMD_TRY cannot do that, as its variable must
// outlive it, so it needs a braced block after an if.
#define QOR_CMD_DO(expr)                                                  \
  do {                                                                    \
    auto done_ = (expr);                                                  \
    if (!done_) return std::unexpected(Failure(std::move(done_.error()))); \
  } while (0)

constexpr std::string_view kUuid = "expected a lowercase hyphenated uuid";

// Checks the form of the id alone. Readers have just the params and the options in hand, so
// whether the entity exists is not settled during decoding.
de::De<uuid::Uuid> id(Obj& o, std::string_view key) { return o.uuid(key); }

// Two refusals are kept apart: a failed string read passes its own error on, while a string that
// is no deck word gets the message naming the allowed ones.
de::De<types::DeckId> deck(Obj& o, std::string_view key) {
  auto s = o.str(key);
  if (!s) return std::unexpected(std::move(s.error()));
  auto d = types::DeckId::parse(*s);
  if (!d) return std::unexpected(o.err(key, "expected loop-a or loop-b"));
  return *d;
}

// The record context of intent params: every gate of the newest format open,
// app and entity data optional, touching equal chords merged; a track's
// "audioClips" required when submitted, read when present when logged.
types::Cx params_cx(const Options& opt) {
  auto cx = types::Cx::for_params();
  cx.merge_chords = true;
  // A batch hands its form on to its members, so this choice is the same for a command inside a
  // batch and outside one.
  cx.audio_clips = opt.form == Form::Submitted ? types::Mode::Required : types::Mode::Optional;
  return cx;
}

// The outer De carries a failure and the inner optional carries null, so a caller can tell a
// reference that was cleared on purpose from one that could not be read.
de::De<std::optional<types::BlobRef>> state_ref(Obj& o) {
  auto v = o.get("stateRef");
  if (!v) return std::unexpected(std::move(v.error()));
  // Must precede the string test, which would refuse null along with numbers and objects.
  if ((*v)->is_null()) return std::optional<types::BlobRef>();
  const auto s = (*v)->get_string();
  if (!s) return std::unexpected(o.err("stateRef", "expected a string or null"));
  auto ref = types::BlobRef::parse(*s, "plugin-state");
  if (!ref) return std::unexpected(o.err("stateRef", "expected plugin-state/<sha>.<ext> or null"));
  return std::optional<types::BlobRef>(*std::move(ref));
}

// Writes the name as a JSON string, so quotes and control characters in an unknown name appear
// escaped in the error message.
std::string quoted(std::string_view name) {
  std::string out;
  qor_json::append_string(out, name);
  return out;
}

// ---- the commands, each reading its keys in table order ----

struct Reader {
  // Borrowed, like opt below: a Reader must not outlive the params object that de_command opened.
  // Each successful read also counts toward the unknown-key check that de_command makes at the
  // end.
  Obj& o;
  const Options& opt;

  // The clip is decoded before the track because decoding the track calls back for the clip it
  // names. The first failure ends the read, so the order of these lines also decides which error a
  // caller sees when several keys are wrong.
  Got<Command> track_insert() {
    QOR_CMD_TRY(scene, id(o, "sceneId"));
    QOR_CMD_TRY(index, de_index(o));
    QOR_CMD_TRY(cv, o.get("clip"));
    QOR_CMD_TRY(clip, types::de_clip_params(**cv, o.at("clip")));
    // The notes are moved into shared, immutable storage, so the decoded track can hold the clip
    // without another copy of them.
    auto held = std::make_shared<const types::Clip>(
        types::Clip{clip->id, std::make_shared<const std::vector<types::Note>>(std::move(clip->notes))});
    QOR_CMD_TRY(tv, o.get("track"));
    auto cx = params_cx(opt);
    // Answers de_track's request for a clip from the params instead of from a store. It captures
    // held by reference and is used during this call alone.
    const types::ClipLoader resolve = [&](const uuid::Uuid& named,
                                          std::string_view path) -> de::De<std::shared_ptr<const types::Clip>> {
      // Accepting another id would bind the track to notes that belong to a different clip.
      if (named != held->id)
        return std::unexpected(
            DeErr::at(path, fmt::format("the track names clip {}, the params carry {}", named, held->id)));
      return held;
    };
    QOR_CMD_TRY(track, types::de_track(**tv, o.at("track"), cx, nullptr, resolve));
    return TrackInsert{*scene, *index, *std::move(track)};
  }

  Got<Command> track_remove() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    return TrackRemove{*t};
  }
  Got<Command> track_rename() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    QOR_CMD_TRY(n, o.name("name"));
    return TrackRename{*t, *std::move(n)};
  }
  Got<Command> track_set_dormant() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    QOR_CMD_TRY(d, o.boolean("dormant"));
    return TrackSetDormant{*t, *d};
  }
  // The two group keys are read by one helper because they are valid only as a pair.
  Got<Command> track_set_alt_group() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    QOR_CMD_TRY(g, de_alt_group_params(o));
    return TrackSetAltGroup{*t, *std::move(g)};
  }
  Got<Command> track_move() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(i, de_index(o));
    // The bus may be absent as a value: the writer puts null here when the track has no bus.
    QOR_CMD_TRY(b, o.opt_uuid("busId"));
    return TrackMove{*t, *s, *i, *b};
  }

  Got<Command> mix_set_level() {
    QOR_CMD_TRY(s, o.str("strip"));
    LevelStrip strip;
    // The deck words are tried first and a uuid second; a string that is neither is refused. This
    // is the one mix command here that accepts a deck.
    if (auto d = types::DeckId::parse(*s)) {
      strip = *d;
    } else if (auto u = uuid::Uuid::parse(*s)) {
      strip = *u;
    } else {
      return std::unexpected(Failure(o.err("strip", "expected a uuid or a deck id")));
    }
    QOR_CMD_TRY(l, o.f64("levelDb", -60, 6));
    return MixSetLevel{strip, *l};
  }
  Got<Command> mix_set_pan() {
    // The text passed along is the reason given when the strip turns out to be a deck; the strip
    // readers below each supply their own.
    QOR_CMD_TRY(s, de_entity_strip(o, "pan is a track's"));
    QOR_CMD_TRY(p, o.f64("pan", -1, 1));
    return MixSetPan{*s, *p};
  }
  Got<Command> mix_set_mute() {
    QOR_CMD_TRY(s, de_entity_strip(o, "a deck's mute is session state (deck.mute), not an intent"));
    QOR_CMD_TRY(m, o.boolean("muted"));
    return MixSetMute{*s, *m};
  }
  Got<Command> mix_set_solo() {
    QOR_CMD_TRY(s, de_entity_strip(o, "a deck has no solo"));
    QOR_CMD_TRY(m, o.boolean("soloed"));
    return MixSetSolo{*s, *m};
  }
  // Checks run from the whole to the parts and back: the count, then each point by itself, then
  // the lane as a list. Every error of a single point carries that point's index in its path.
  Got<Command> mix_set_volume_automation() {
    QOR_CMD_TRY(s, de_entity_strip(o, "volume automation is a track's"));
    QOR_CMD_TRY(a, o.arr("points"));
    const std::string path = o.at("points");
    // The count is refused before any element is read.
    if ((*a)->size() > types::kMaxLanePoints)
      return std::unexpected(
          Failure(DeErr::at(path, fmt::format("{} points (at most {})", (*a)->size(), types::kMaxLanePoints))));
    std::vector<types::VolumePoint> points;
    points.reserve((*a)->size());
    for (std::size_t i = 0; i < (*a)->size(); ++i) {
      QOR_CMD_TRY(p, Obj::open((**a)[i], de::index(path, i)));
      // Infinite bounds leave the range of time open at this step; what the lane demands of its
      // points together is left to check_lane.
      QOR_CMD_TRY(time, p->f64("time", -HUGE_VAL, HUGE_VAL));
      QOR_CMD_TRY(db, p->f64("db", -80, 6));
      // Ends each point before the next is opened, so an unknown key is reported at the point that
      // holds it.
      QOR_CMD_DO(p->finish());
      points.push_back(types::VolumePoint{*time, *db});
    }
    // check_lane returns a reason when it refuses and nothing when it accepts, so a value here
    // means failure.
    if (auto why = types::VolumePoint::check_lane(points))
      return std::unexpected(Failure(DeErr::at(path, std::move(*why))));
    return MixSetVolumeAutomation{*s, std::move(points)};
  }

  // Both lists are read even if one has nothing to say, so an edit that just adds notes still
  // carries a remove list, as the writer produces.
  Got<Command> clip_edit_notes() {
    QOR_CMD_TRY(c, id(o, "clipId"));
    QOR_CMD_TRY(rv, o.get("remove"));
    QOR_CMD_TRY(remove, types::de_notes(**rv, o.at("remove"), true));
    QOR_CMD_TRY(av, o.get("add"));
    QOR_CMD_TRY(add, types::de_notes(**av, o.at("add"), true));
    return ClipEditNotes{*c, *std::move(remove), *std::move(add)};
  }

  Got<Command> project_set_tempo() {
    QOR_CMD_TRY(b, o.f64("bpm", 20, 300));
    return ProjectSetTempo{*b};
  }

  Got<Command> scene_set_length() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(b, o.uint("bars", 1, 256));
    // The upper bound of 256 is one more than a byte can hold, hence the 16-bit field; the range
    // check above makes the narrowing lossless.
    return SceneSetLength{*s, static_cast<std::uint16_t>(*b)};
  }
  Got<Command> scene_rename() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(n, o.name("name"));
    return SceneRename{*s, *std::move(n)};
  }
  Got<Command> scene_set_meter() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(num, o.uint("num", 1, 32));
    // The range alone would let values such as 3 or 6 through, so the test below narrows it to the
    // four allowed denominators.
    QOR_CMD_TRY(den, o.uint("den", 2, 16));
    // Unlike "project.setMeter", the denominator rule comes before unknown keys.
    if (*den != 2 && *den != 4 && *den != 8 && *den != 16)
      return std::unexpected(Failure(o.err("den", "den is one of 2, 4, 8, 16")));
    // The bounds above, 32 and 16, keep both numbers within a byte.
    return SceneSetMeter{*s, types::Meter{static_cast<std::uint8_t>(*num), static_cast<std::uint8_t>(*den)}};
  }

  // Matches clips to tracks one to one. The clips are first collected by id, then decoding the
  // scene takes each one out as a track names it, and whatever remains at the end is refused. The
  // clips must therefore be read before the scene, whatever order the keys have in the input.
  Got<Command> scene_insert() {
    QOR_CMD_TRY(d, deck(o, "deckId"));
    QOR_CMD_TRY(index, de_index(o));
    QOR_CMD_TRY(ca, o.arr("clips"));
    const std::string cpath = o.at("clips");
    // The path is kept with the clip so that an unclaimed one can be reported at its own element
    // long after the loop has ended.
    struct Given {
      std::shared_ptr<const types::Clip> clip;
      std::string path;
    };
    std::map<uuid::Uuid, Given> clips;
    for (std::size_t i = 0; i < (*ca)->size(); ++i) {
      std::string at = de::index(cpath, i);
      QOR_CMD_TRY(c, types::de_clip_params((**ca)[i], at));
      // Without this test emplace would quietly keep the first clip and drop the second one's
      // notes.
      if (clips.contains(c->id)) return std::unexpected(Failure(DeErr::at(de::child(at, "id"), "duplicate clip id")));
      auto held = std::make_shared<const types::Clip>(
          types::Clip{c->id, std::make_shared<const std::vector<types::Note>>(std::move(c->notes))});
      // Only the notes were moved out of c, so its id can still be read here.
      clips.emplace(c->id, Given{std::move(held), std::move(at)});
    }
    QOR_CMD_TRY(sv, o.get("scene"));
    auto cx = params_cx(opt);
    cx.own_scene_kind = false;  // the application names the scene in its refusal
    // Taking a clip removes it from the map, so a second track naming the same clip is refused
    // with the same message as one naming an unknown clip.
    const types::ClipLoader take = [&](const uuid::Uuid& named,
                                       std::string_view path) -> de::De<std::shared_ptr<const types::Clip>> {
      auto it = clips.find(named);
      if (it == clips.end())
        return std::unexpected(DeErr::at(path, fmt::format("clip {} is not in the params' clips", named)));
      // Moved out before the erase, which destroys the map's entry.
      auto clip = std::move(it->second.clip);
      clips.erase(it);
      return clip;
    };
    QOR_CMD_TRY(scene, types::de_scene(**sv, o.at("scene"), cx, take));
    // The map is ordered by id: the first left over has the lowest id.
    if (!clips.empty())
      return std::unexpected(Failure(DeErr::at(clips.begin()->second.path, "a clip no track of the scene names")));
    return SceneInsert{*d, *index, *std::move(scene)};
  }
  Got<Command> scene_remove() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    return SceneRemove{*s};
  }
  Got<Command> scene_move() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(d, deck(o, "deckId"));
    QOR_CMD_TRY(i, de_index(o));
    return SceneMove{*s, *d, *i};
  }
  Got<Command> scene_set_chords() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(cv, o.get("chords"));
    QOR_CMD_TRY(c, app_data::de_chords(**cv, o.at("chords"), true));
    return SceneSetChords{*s, *std::move(c)};
  }
  Got<Command> scene_set_key() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(kv, o.get("key"));
    QOR_CMD_TRY(k, app_data::de_key(**kv, o.at("key")));
    return SceneSetKey{*s, *std::move(k)};
  }
  // An accepted kind value may stand for more than a bare word, so it is left to the app_data
  // decoder, which gets the key's path for its errors.
  Got<Command> scene_set_kind() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(kv, o.get("kind"));
    QOR_CMD_TRY(k, app_data::de_kind(**kv, o.at("kind")));
    return SceneSetKind{*s, *std::move(k)};
  }

  Got<Command> bus_insert() {
    QOR_CMD_TRY(s, id(o, "sceneId"));
    QOR_CMD_TRY(i, de_index(o));
    QOR_CMD_TRY(bv, o.get("bus"));
    auto cx = params_cx(opt);
    QOR_CMD_TRY(b, types::de_bus(**bv, o.at("bus"), cx));
    return BusInsert{*s, *i, *std::move(b)};
  }
  Got<Command> bus_remove() {
    QOR_CMD_TRY(b, id(o, "busId"));
    return BusRemove{*b};
  }

  // owner is taken as a plain uuid: nothing here says whether it belongs to a track, a bus or
  // something else.
  Got<Command> slot_insert() {
    QOR_CMD_TRY(owner, id(o, "owner"));
    QOR_CMD_TRY(i, de_index(o));
    QOR_CMD_TRY(sv, o.get("slot"));
    auto cx = params_cx(opt);
    QOR_CMD_TRY(s, types::de_slot(**sv, o.at("slot"), cx));
    // The slot is moved into shared, immutable storage; SlotInsert's equality then compares what
    // it points to.
    return SlotInsert{*owner, *i, std::make_shared<const types::Slot>(*std::move(s))};
  }
  Got<Command> slot_remove() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    return SlotRemove{*s};
  }
  Got<Command> slot_move() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(i, de_index(o));
    return SlotMove{*s, *i};
  }
  Got<Command> slot_set_enabled() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(e, o.boolean("enabled"));
    return SlotSetEnabled{*s, *e};
  }
  Got<Command> slot_set_params() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(pv, o.get("params"));
    QOR_CMD_TRY(p, slot_params::de_slot_params(**pv, o.at("params")));
    return SlotSetParams{*s, *std::move(p)};
  }
  // opt.inverse is passed to the zone decoder and is read nowhere else in Reader. It is true just
  // for a command read through decode_value_logged, and a batch resets it for its members.
  Got<Command> sampler_set_zones() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(zv, o.get("zones"));
    QOR_CMD_TRY(z, types::de_zones_of(**zv, o.at("zones"), opt.inverse));
    return SamplerSetZones{*s, *std::move(z)};
  }
  // Shares state_ref with the fold command below, so both accept and refuse the same references.
  Got<Command> plugin_set_state_ref() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(r, state_ref(o));
    return PluginSetStateRef{*s, *std::move(r)};
  }
  Got<Command> plugin_fold_state_ref() {
    QOR_CMD_TRY(s, id(o, "slotId"));
    QOR_CMD_TRY(r, state_ref(o));
    return PluginFoldStateRef{*s, *std::move(r)};
  }

  // Decodes members in order and stops at the first failure, so a batch is accepted whole or not
  // at all.
  Got<Command> intent_batch() {
    // in_batch is set in the options of each member, so a batch among them is refused here before
    // its own intents are read.
    if (opt.in_batch) return std::unexpected(Failure(DeErr::at(o.path(), "a batch is never nested")));
    QOR_CMD_TRY(a, o.arr("intents"));
    const std::string path = o.at("intents");
    if ((*a)->empty()) return std::unexpected(Failure(DeErr::at(path, "a batch holds at least one intent")));
    // Members keep the form, submitted or logged, because the same rules on required keys apply to
    // them. inverse is dropped even if the batch itself was read with it.
    const Options member{.in_batch = true, .form = opt.form, .inverse = false};
    Batch b;
    b.intents.reserve((*a)->size());
    for (std::size_t i = 0; i < (*a)->size(); ++i) {
      const std::string at = de::index(path, i);
      auto m = de_member((**a)[i], at, member);
      // Passed on as it is: the member was decoded with its own path, so the error already points
      // inside the batch.
      if (!m) return std::unexpected(std::move(m.error()));
      // Tested after decoding, so a malformed entity.setData reports its own error first and a
      // well-formed one gets this refusal.
      if (m->kind() == Kind::EntitySetData)
        return std::unexpected(Failure(DeErr::at(at, "entity.setData is never a batch member")));
      b.intents.push_back(*std::move(m));
    }
    return b;
  }

  Got<Command> arrangement_insert() {
    QOR_CMD_TRY(a, o.name("arrangementId"));
    QOR_CMD_TRY(dv, o.get("doc"));
    const auto ds = (*dv)->get_string();
    // A value that is not a string and a string that is no valid path end in the same message,
    // since both leave doc empty.
    auto doc = ds ? types::BlobRef::parse_ext(*ds, "intent-data", "json") : std::nullopt;
    if (!doc) return std::unexpected(Failure(o.err("doc", "expected intent-data/<sha>.json")));
    std::optional<types::BlobRef> log;
    // The log is optional by presence of the key. Once present it has to parse, and its extension
    // is jsonl where the document's is json.
    if (o.has("log")) {
      QOR_CMD_TRY(ls, o.str("log"));
      log = types::BlobRef::parse_ext(*ls, "intent-data", "jsonl");
      if (!log) return std::unexpected(Failure(o.err("log", "expected intent-data/<sha>.jsonl")));
    }
    return ArrangementInsert{*std::move(a), *std::move(doc), std::move(log)};
  }
  Got<Command> arrangement_remove() {
    QOR_CMD_TRY(a, o.name("arrangementId"));
    return ArrangementRemove{*std::move(a)};
  }

  Got<Command> audio_clip_insert() {
    QOR_CMD_TRY(t, id(o, "trackId"));
    QOR_CMD_TRY(i, de_index(o));
    QOR_CMD_TRY(cv, o.get("clip"));
    auto cx = params_cx(opt);
    QOR_CMD_TRY(c, types::de_audio_clip(**cv, o.at("clip"), cx));
    return AudioClipInsert{*t, *i, std::make_shared<const types::AudioClip>(*std::move(c))};
  }
  Got<Command> audio_clip_remove() {
    QOR_CMD_TRY(c, id(o, "clipId"));
    return AudioClipRemove{*c};
  }

  // Refuses an empty list, and keeps the ids as given: their order and any repeats survive into
  // the command.
  Got<Command> project_strip_built_in_fx() {
    QOR_CMD_TRY(a, o.arr("slotIds"));
    const std::string path = o.at("slotIds");
    if ((*a)->empty()) return std::unexpected(Failure(DeErr::at(path, "names at least one slot")));
    ProjectStripBuiltInFx c;
    c.slot_ids.reserve((*a)->size());
    for (std::size_t i = 0; i < (*a)->size(); ++i) {
      // An element that is not a string skips the parse and falls into the same refusal as a
      // malformed uuid.
      const auto s = (**a)[i].get_string();
      const auto u = s ? uuid::Uuid::parse(*s) : std::nullopt;
      if (!u) return std::unexpected(Failure(DeErr::at(de::index(path, i), std::string(kUuid))));
      c.slot_ids.push_back(*u);
    }
    return c;
  }

  // set is read before remove because each removed key is checked against the keys already set.
  // The target is a nested object and is ended here; the outer object is ended by de_command.
  Got<Command> meta_patch() {
    MetaPatch c;
    QOR_CMD_TRY(tv, o.get("target"));
    {
      QOR_CMD_TRY(t, Obj::open(**tv, o.at("target")));
      QOR_CMD_TRY(k, t->one_of("kind", {"project", "scene", "track", "audioClip"}));
      // one_of yields the position of the word in the list, which is cast to the enum, so that
      // list must stay in the enum's order.
      c.target.kind = static_cast<MetaTarget::Kind>(*k);
      // An id is required for a scene, a track or an audio clip. For a project it may be left out,
      // but one that is given is still checked and kept.
      if (c.target.kind != MetaTarget::Kind::Project || t->has("id")) {
        QOR_CMD_TRY(i, id(*t, "id"));
        c.target.id = *i;
      }
      QOR_CMD_DO(t->finish());
    }
    QOR_CMD_TRY(sv, o.get("set"));
    const std::string spath = o.at("set");
    const auto* set = (*sv)->get_object();
    if (!set) return std::unexpected(Failure(DeErr::at(spath, "expected an object")));
    for (const auto& m : *set) {  // members are held in ascending key order
      const std::string at = de::child(spath, m.key);
      // The key is checked before its value is decoded, so a bad key is reported even when its
      // value is wrong too.
      if (auto why = app_data::check_meta_key(m.key)) return std::unexpected(Failure(DeErr::at(at, std::move(*why))));
      QOR_CMD_TRY(v, app_data::de_meta_value(m.value, at));
      c.set.insert_or_assign(m.key, *std::move(v));
    }
    QOR_CMD_TRY(ra, o.arr("remove"));
    const std::string rpath = o.at("remove");
    // Sorts the keys and drops repeats, so ["b", "a", "b"] becomes a, b. Two patches that remove
    // the same keys in a different order then compare equal.
    std::set<std::string, std::less<>> remove;
    for (std::size_t i = 0; i < (*ra)->size(); ++i) {
      const std::string at = de::index(rpath, i);
      const auto k = (**ra)[i].get_string();
      if (!k) return std::unexpected(Failure(DeErr::at(at, "expected a string")));
      if (auto why = app_data::check_meta_key(*k)) return std::unexpected(Failure(DeErr::at(at, std::move(*why))));
      // With the key on both sides the outcome would depend on which half is applied first, so the
      // patch is refused.
      if (c.set.contains(*k)) return std::unexpected(Failure(DeErr::at(at, "a key is in both set and remove")));
      remove.emplace(*k);
    }
    c.remove.assign(remove.begin(), remove.end());
    return c;
  }

  // The target and key are checked first; the remaining keys are read from the same object by
  // de_set_entry, which is why it gets o and not a single value.
  Got<Command> entity_set_data() {
    QOR_CMD_TRY(tv, o.get("target"));
    QOR_CMD_TRY(t, entity_data::de_target(**tv, o.at("target")));
    QOR_CMD_TRY(k, o.str("key"));
    if (auto why = entity_data::check_key(*k)) return std::unexpected(Failure(o.err("key", std::move(*why))));
    QOR_CMD_TRY(set, entity_data::de_set_entry(o));
    return EntitySetData{*t, std::string(*k), *std::move(set)};
  }

  // Picks the reader for a kind already looked up by name. It does not end the object, so the
  // caller has to do that to have unknown keys refused.
  Got<Command> read(Kind kind) {
    switch (kind) {
      case Kind::TrackInsert: return track_insert();
      case Kind::TrackRemove: return track_remove();
      case Kind::TrackRename: return track_rename();
      case Kind::TrackSetDormant: return track_set_dormant();
      case Kind::TrackSetAltGroup: return track_set_alt_group();
      case Kind::TrackMove: return track_move();
      case Kind::MixSetLevel: return mix_set_level();
      case Kind::MixSetPan: return mix_set_pan();
      case Kind::MixSetMute: return mix_set_mute();
      case Kind::MixSetSolo: return mix_set_solo();
      case Kind::MixSetVolumeAutomation: return mix_set_volume_automation();
      case Kind::ClipEditNotes: return clip_edit_notes();
      case Kind::ProjectSetTempo: return project_set_tempo();
      case Kind::ProjectSetMeter: break;  // read whole by the caller
      case Kind::SceneSetLength: return scene_set_length();
      case Kind::SceneRename: return scene_rename();
      case Kind::SceneSetMeter: return scene_set_meter();
      case Kind::SceneInsert: return scene_insert();
      case Kind::SceneRemove: return scene_remove();
      case Kind::SceneMove: return scene_move();
      case Kind::BusInsert: return bus_insert();
      case Kind::BusRemove: return bus_remove();
      case Kind::SlotInsert: return slot_insert();
      case Kind::SlotRemove: return slot_remove();
      case Kind::SlotMove: return slot_move();
      case Kind::SlotSetEnabled: return slot_set_enabled();
      case Kind::SlotSetParams: return slot_set_params();
      case Kind::SamplerSetZones: return sampler_set_zones();
      case Kind::PluginSetStateRef: return plugin_set_state_ref();
      case Kind::PluginFoldStateRef: return plugin_fold_state_ref();
      case Kind::IntentBatch: return intent_batch();
      case Kind::ArrangementInsert: return arrangement_insert();
      case Kind::ArrangementRemove: return arrangement_remove();
      case Kind::AudioClipInsert: return audio_clip_insert();
      case Kind::AudioClipRemove: return audio_clip_remove();
      case Kind::ProjectStripBuiltInFx: return project_strip_built_in_fx();
      case Kind::MetaPatch: return meta_patch();
      case Kind::SceneSetChords: return scene_set_chords();
      case Kind::SceneSetKey: return scene_set_key();
      case Kind::SceneSetKind: return scene_set_kind();
      case Kind::EntitySetData: return entity_set_data();
    }
    // Reached for the meter command, which de_command answers without coming here, and for a value
    // outside the enum.
    return std::unexpected(Failure(DeErr::at(o.path(), "unknown command")));
  }
};

// Turns the internal Failure into the error type of the public decode functions. Batches skip this
// step and pass the Failure on unchanged.
std::expected<Command, error::ModelError> lift(std::expected<Command, Failure> r) {
  if (!r) return std::unexpected(de::params_err(r.error()));
  return *std::move(r);
}

}  // namespace

// The bound is a fixed one. Whether the index fits the list it points into cannot be told from the
// params.
de::De<std::uint64_t> de_index(Obj& o) { return o.uint("index", 0, kMaxIndex); }

// The deck words are tested before the uuid so that a deck gets the caller's reason: "loop-a"
// given to mix pan yields "pan is a track's" and not "expected a uuid".
de::De<uuid::Uuid> de_entity_strip(Obj& o, std::string_view deck_refusal) {
  auto s = o.str("strip");
  if (!s) return std::unexpected(std::move(s.error()));
  if (types::DeckId::parse(*s)) return std::unexpected(o.err("strip", std::string(deck_refusal)));
  auto u = uuid::Uuid::parse(*s);
  if (!u) return std::unexpected(o.err("strip", "expected a uuid"));
  return *u;
}

// Reads both keys before judging them as a pair. Null and null give no group; a group with a null
// order is refused at altOrder; an order of 3 with a null group is refused at altGroupId.
de::De<std::optional<types::AltGroup>> de_alt_group_params(Obj& o) {
  constexpr std::string_view kBoth = "altGroupId and altOrder are both values or both null";
  auto group = o.opt_str("altGroupId");
  if (!group) return std::unexpected(std::move(group.error()));
  auto order_v = o.get("altOrder");
  if (!order_v) return std::unexpected(std::move(order_v.error()));
  if ((*order_v)->is_null()) {
    if (!*group) return std::optional<types::AltGroup>();
    return std::unexpected(o.err("altOrder", std::string(kBoth)));
  }
  // The range comes before the pairing, so an order of 2000 with a null group is reported as out
  // of range. The bound of 1023 also makes the cast to 16 bits lossless.
  auto order = de::uint(**order_v, o.at("altOrder"), 0, 1023);
  if (!order) return std::unexpected(std::move(order.error()));
  if (!*group) return std::unexpected(o.err("altGroupId", std::string(kBoth)));
  // check_id returns a reason when it refuses the id; it runs last, once a group is known to be
  // there.
  if (auto why = types::alt_group::check_id(**group)) return std::unexpected(o.err("altGroupId", std::move(*why)));
  return std::optional<types::AltGroup>(types::AltGroup{std::string(**group), static_cast<std::uint16_t>(*order)});
}

// Common path of all decoding: the public functions and batch members both end up here. The
// params' type is checked first, then the name, then the keys by the kind's reader, and unknown
// keys last.
std::expected<Command, Failure> de_command(std::string_view name, const Value& params, std::string_view path,
                                           const Options& options) {
  if (!params.is_object()) return std::unexpected(Failure(DeErr::at(path, "expected an object")));
  const auto kind = kind_of(name);
  if (!kind) {
    // These two names are not in the command table, so without this case they would be reported as
    // unknown. The doubled braces print as {seq}.
    if (name == "intent.undo" || name == "intent.redo")
      return std::unexpected(Failure(DeErr::at(
          path, fmt::format("{} is not a command here: it is submitted on its own and logged with {{seq}}", name))));
    return std::unexpected(
        Failure(DeErr::at(std::string(path) + "/command", fmt::format("unknown command {}", quoted(name)))));
  }
  // Handled before the object is opened, because the meter decoder takes the raw value and does
  // its own check for unknown keys.
  if (*kind == Kind::ProjectSetMeter) {
    // The params object is the meter itself; its decoder ends the object.
    auto m = types::de_meter_value(params, path);
    if (!m) return std::unexpected(Failure(std::move(m.error())));
    return ProjectSetMeter{*m};
  }
  auto o = Obj::open(params, std::string(path));
  if (!o) return std::unexpected(Failure(std::move(o.error())));
  // r refers to the object opened above and to the caller's options, both of which live until this
  // function returns.
  Reader r{*o, options};
  auto c = r.read(*kind);
  if (!c) return c;
  // Runs after the reader has asked for all the keys it knows. A command with both a bad value and
  // an unknown key therefore reports the bad value.
  if (auto f = o->finish(); !f) return std::unexpected(Failure(std::move(f.error())));
  return c;
}

// Reads the pair of command and params that Command::to_value writes. The outer object is ended
// before the params are decoded, so a stray key beside the two is reported ahead of any error
// inside them.
std::expected<Command, Failure> de_member(const Value& value, std::string_view path, const Options& options) {
  auto o = Obj::open(value, std::string(path));
  if (!o) return std::unexpected(Failure(std::move(o.error())));
  auto name = o->str("command");
  if (!name) return std::unexpected(Failure(std::move(name.error())));
  auto params = o->get("params");
  if (!params) return std::unexpected(Failure(std::move(params.error())));
  if (auto f = o->finish(); !f) return std::unexpected(Failure(std::move(f.error())));
  return de_command(*name, **params, o->at("params"), options);
}

// For a command as submitted, where a track must carry its audioClips. The empty path makes error
// locations relative to the params object.
std::expected<Command, error::ModelError> Command::decode(std::string_view name, const Value& params) {
  return lift(de_command(name, params, "", Options{.in_batch = false, .form = Form::Submitted, .inverse = false}));
}

// Differs from decode in the form alone: a logged track may lack audioClips, and they are read
// when present.
std::expected<Command, error::ModelError> Command::decode_logged(std::string_view name, const Value& params) {
  return lift(de_command(name, params, "", Options{.in_batch = false, .form = Form::Logged, .inverse = false}));
}

// Takes the whole pair instead of a separate name and params, and is the one entry point that
// turns inverse on, which reaches the zone decoder of a sampler command.
std::expected<Command, error::ModelError> Command::decode_value_logged(const Value& member) {
  return lift(de_member(member, "", Options{.in_batch = false, .form = Form::Logged, .inverse = true}));
}

}  // namespace qor_model::command
