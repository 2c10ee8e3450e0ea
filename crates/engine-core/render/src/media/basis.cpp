/*
 * Computes SHA-256 keys over what a render would play, and a small number, the render law, that
 * says how external and clock-reading slots combine. Options are applied first, then the selected
 * scene or track is turned into a JSON value holding the inputs that count, and sha_hex hashes its
 * compact bytes. Scenes go through scene_basis, stems through stem_basis, and an edge is hashed
 * from its key and its stem's basis. BasisMemo keeps per-track and per-bus keys between scene
 * calls. Failure at any step comes back as an empty optional, never as a partial key.
 */
#include <algorithm>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/render/media.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::media {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
namespace types = qor_model::types;

namespace {

// Compared with each map's size after a scene's keys are taken. It is a trigger for pruning, not a
// hard cap: records still shared elsewhere stay in the map.
constexpr std::size_t kMemoBound = 4096;

// A disabled slot counts as absent here and in reads_clock, so switching a slot off can lower the
// render law.
bool external(const types::Slot& s) { return s.enabled && std::holds_alternative<types::External>(s.kind); }
bool reads_clock(const types::Slot& s) {
  return s.enabled && (std::holds_alternative<types::Ducker>(s.kind) || std::holds_alternative<types::Motion>(s.kind));
}
bool any_external(const types::Chain& c) {
  return std::any_of(c.begin(), c.end(), [](const auto& s) { return external(*s); });
}
// Order matters: External then Ducker is true, Ducker then External is false. Starting from the
// first external is enough, because whatever follows a later external also follows the first.
bool clock_after_external(const types::Chain& c) {
  auto first = std::find_if(c.begin(), c.end(), [](const auto& s) { return external(*s); });
  return first != c.end() && std::any_of(first + 1, c.end(), [](const auto& s) { return reads_clock(*s); });
}

// Entries are found by the record's address. The entry also holds the shared pointer, so the
// address can't be reused by another record while the entry lives. A hit compares pointers, not
// contents, so a record must be replaced rather than edited in place, or its old key is returned.
// A failed hash is not stored.
template <class Map, class Ptr, class Make>
std::optional<std::string> memo_key(Map& map, const Ptr& record, Make make) {
  auto it = map.find(record.get());
  if (it != map.end() && it->second.record == record) return it->second.key;
  auto key = sha_hex(make(*record));
  if (!key) return std::nullopt;
  map.insert_or_assign(record.get(), typename Map::mapped_type{record, *key});
  return key;
}

template <class Map>
void drop_unshared(Map& map) {
  // A count of 1 means the map is the last owner, so no caller still holds that pointer to ask
  // with.
  std::erase_if(map, [](const auto& kv) { return kv.second.record.use_count() < 2; });
}

// The scene as a render with these options plays it; none when the options
// do not read or select nothing.
types::ScenePtr selected(const types::Scene& scene, const Value& options) {
  auto o = render::RenderOptions::from_json(options);
  if (!o) return nullptr;
  auto s = render::select_with(std::make_shared<types::Scene>(scene), scene.id.str(), *o, true);
  return s ? *s : nullptr;
}

// Length and meter are all that go in. A change to another field of the scene itself does not
// alter a basis through this value.
Value basis_scene_value(const types::Scene& scene) {
  return Value(Object{{"lengthBars", Value(static_cast<std::uint64_t>(scene.length_bars))},
                      {"meter", Value(Object{{"den", Value(static_cast<std::uint64_t>(scene.meter.den))},
                                             {"num", Value(static_cast<std::uint64_t>(scene.meter.num))}})}});
}

}  // namespace

// Besides a clock reader later in the same chain, two more cases count for a track with an
// external slot: its volume automation, and a clock reader on the bus it feeds. A bus id that
// matches no bus adds nothing.
bool clock_read_after_external(const std::vector<types::TrackPtr>& tracks, const std::vector<types::BusPtr>& buses) {
  for (const auto& t : tracks) {
    if (clock_after_external(t->chain)) return true;
    if (!any_external(t->chain)) continue;
    if (!t->volume_automation.empty()) return true;
    if (!t->bus_id) continue;
    // Any position in the bus chain counts, since the whole bus chain comes after the track's
    // external slot.
    for (const auto& b : buses)
      if (b->id == *t->bus_id &&
          std::any_of(b->chain.begin(), b->chain.end(), [](const auto& s) { return reads_clock(*s); }))
        return true;
  }
  // Buses are also checked by themselves, so an external slot followed by a Motion slot on a bus
  // is found whatever the tracks hold.
  return std::any_of(buses.begin(), buses.end(), [](const auto& b) { return clock_after_external(b->chain); });
}

std::optional<std::string> BasisMemo::track_key(const types::TrackPtr& t) {
  return memo_key(tracks_, t, [](const types::Track& r) { return chain_value(r); });
}
std::optional<std::string> BasisMemo::bus_key(const types::BusPtr& b) {
  return memo_key(buses_, b, [](const types::Bus& r) { return bus_basis_value(r); });
}
void BasisMemo::prune_unshared() {
  drop_unshared(tracks_);
  drop_unshared(buses_);
}

// An empty result means the value could not be written as compact bytes; callers pass that on as
// having no basis.
std::optional<std::string> sha_hex(const Value& v) {
  auto bytes = qor_package::canon::compact(v);
  if (!bytes) return std::nullopt;
  return qor_package::hash::sha256(*bytes);
}

Value chain_value(const types::Track& t) {
  Value v = t.to_value();
  Object& o = v.as_object();
  // These fields are left out of the key, so renaming, muting or soloing a track keeps its key.
  for (const char* k : {"name", "meta", "data", "soloed", "muted"}) o.erase(k);
  if (Value* clips = o.find("audioClips"); clips && clips->is_array())
    for (Value& c : clips->as_array())
      if (c.is_object()) c.as_object().erase("meta");
  // The clip is written from the track's own pointer, with null when there is none, so the member
  // is present in both cases.
  o.insert_or_assign("clip", t.clip ? t.clip->to_value() : Value());
  return v;
}

// Unlike chain_value, this removes just the mute and solo flags; whatever else to_value writes is
// part of the bus key.
Value bus_basis_value(const types::Bus& b) {
  Value v = b.to_value();
  v.as_object().erase("muted");
  v.as_object().erase("soloed");
  return v;
}

std::uint64_t render_law(const std::vector<types::TrackPtr>& tracks, const std::vector<types::BusPtr>& buses) {
  // Tested first because every case that gives 3 also has an external slot and would otherwise be
  // reported as 2. A lone Ducker gives 1, Ducker then External gives 2, External then Ducker gives
  // 3.
  if (clock_read_after_external(tracks, buses)) return 3;
  const bool ext = std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return any_external(t->chain); }) ||
                   std::any_of(buses.begin(), buses.end(), [](const auto& b) { return any_external(b->chain); });
  return ext ? 2 : 1;
}

std::optional<std::uint64_t> scene_law(const types::Scene& scene, const Value& options) {
  const auto s = selected(scene, options);
  if (!s) return std::nullopt;
  return render_law(s->tracks, s->buses);
}

// Expects a scene that has already been through selection, as scene_basis passes it. Track and bus
// keys are listed in scene order, so reordering them changes the basis. The options go in as
// given: two spellings of the same settings hash apart unless the caller first normalises them
// with options_value.
std::optional<Value> scene_basis_object(BasisMemo& memo, const types::Project& project, const types::Scene& scene,
                                        const Value& options) {
  std::optional<double> vca;
  for (const auto& deck : project.decks) {
    if (!deck) continue;
    // Matched by id, not by address, because selection works on a copy of the scene. The first
    // deck holding the id supplies the level.
    if (std::any_of(deck->scenes.begin(), deck->scenes.end(), [&](const auto& s) { return s->id == scene.id; })) {
      vca = deck->vca_db;
      break;
    }
  }
  if (!vca) return std::nullopt;
  Array tracks, buses;
  for (const auto& t : scene.tracks) {
    auto k = memo.track_key(t);
    if (!k) return std::nullopt;
    tracks.emplace_back(*k);
  }
  for (const auto& b : scene.buses) {
    auto k = memo.bus_key(b);
    if (!k) return std::nullopt;
    buses.emplace_back(*k);
  }
  // Pruning waits until the keys are copied out. The records of this scene are still held by the
  // scene, so their entries survive.
  if (memo.tracks() > kMemoBound || memo.buses() > kMemoBound) memo.prune_unshared();
  return Value(Object{{"buses", Value(std::move(buses))},
                      {"recipe", Value("scene")},
                      {"renderLaw", Value(render_law(scene.tracks, scene.buses))},
                      {"renderOptions", options},
                      {"scene", basis_scene_value(scene)},
                      {"tempo", Value(project.tempo)},
                      {"tracks", Value(std::move(tracks))},
                      {"vcaDb", Value(*vca)}});
}

// Hashes the scene as selected, so content that these options leave out does not affect the
// result.
std::optional<std::string> scene_basis(BasisMemo& memo, const types::Project& project, const types::Scene& scene,
                                       const Value& options) {
  const auto s = selected(scene, options);
  if (!s) return std::nullopt;
  auto obj = scene_basis_object(memo, project, *s, options);
  return obj ? sha_hex(*obj) : std::nullopt;
}

std::optional<std::string> scene_basis_of(BasisMemo& memo, const types::Project& project, std::string_view scene,
                                          const Value& options) {
  const auto id = facade::scene_of(project, scene);
  if (!id) return std::nullopt;
  const auto s = project.scene(*id);
  return s ? scene_basis(memo, project, *s, options) : std::nullopt;
}

// Answers for the given track even if the scene holds another version under the same id: it is
// swapped into a copy before selection, and the caller's scene stays unchanged. The result is
// empty when selection fails or the track is not in what it returns.
std::optional<types::TrackPtr> rendered_track(const types::Scene& scene, const types::TrackPtr& track,
                                              const Value& options) {
  auto o = render::RenderOptions::from_json(options);
  if (!o) return std::nullopt;
  auto copy = std::make_shared<types::Scene>(scene);
  for (auto& t : copy->tracks)
    if (t->id == track->id) t = track;
  auto s = render::select_with(copy, scene.id.str(), *o, true);
  if (!s) return std::nullopt;
  for (const auto& t : (*s)->tracks)
    if (t->id == track->id) return std::make_shared<types::Track>(*t);
  return std::nullopt;
}

// Only the track's own bus is considered. With an external slot on some other bus, a plain track
// still gets 1.
std::uint64_t stem_law(const types::Scene& scene, const types::Track& track) {
  std::vector<types::BusPtr> buses;
  if (track.bus_id)
    for (const auto& b : scene.buses)
      if (b->id == *track.bus_id) {
        buses.push_back(b);
        break;
      }
  return render_law({std::make_shared<types::Track>(track)}, buses);
}

std::optional<std::uint64_t> stem_law_of(const types::Scene& scene, const types::TrackPtr& track,
                                         const Value& options) {
  const auto t = rendered_track(scene, track, options);
  if (!t) return std::nullopt;
  return stem_law(scene, **t);
}

// The bus has no value of its own here; its chain counts only through renderLaw.
Value basis_object(const types::Project& project, const types::Scene& scene, const types::Track& track,
                   std::string_view recipe, const Value& options) {
  return Value(Object{{"chain", chain_value(track)},
                      {"recipe", Value(recipe)},
                      {"renderLaw", Value(stem_law(scene, track))},
                      {"renderOptions", options},
                      {"scene", basis_scene_value(scene)},
                      {"tempo", Value(project.tempo)}});
}

std::optional<std::string> stem_basis(const types::Project& project, const types::Scene& scene,
                                      const types::TrackPtr& track, std::string_view recipe, const Value& options) {
  const auto t = rendered_track(scene, track, options);
  if (!t) return std::nullopt;
  return sha_hex(basis_object(project, scene, **t, recipe, options));
}

// Built on the stem's hash, so a stem with a new basis gives its edges new ones as well.
std::optional<std::string> edge_basis(std::string_view edge_key, std::string_view stem) {
  return sha_hex(Value(Object{{"key", Value(edge_key)}, {"kind", Value("edge")}, {"stemBasis", Value(stem)}}));
}

std::optional<std::string> basis_now(const types::Project& project, const qor_model::media::MediaKey& key,
                                     const std::optional<Value>& options, const StoredBasis& stored) {
  const auto scene_id = qor_model::uuid::Uuid::parse(key.scene_id);
  if (!scene_id) return std::nullopt;
  const auto scene = project.scene(*scene_id);
  if (!scene) return std::nullopt;
  // Track ids are compared as text, so the key must carry the form that str() writes; the scene id
  // is parsed first and has no such need.
  const auto it = std::find_if(scene->tracks.begin(), scene->tracks.end(),
                               [&](const auto& t) { return t->id.str() == key.track_id; });
  if (it == scene->tracks.end()) return std::nullopt;
  if (key.kind == "stem") {
    if (!options) return std::nullopt;
    return stem_basis(project, *scene, *it, key.recipe, *options);
  }
  if (key.kind == "edge") {
    // The stem basis is looked up, not recomputed, so an edge needs no options. With no lookup
    // function, or no stored stem under the same scene, track and recipe, there is no edge basis.
    const auto stem =
        stored ? stored(qor_model::media::MediaKey{"stem", key.scene_id, key.track_id, key.recipe, ""}) : std::nullopt;
    if (!stem) return std::nullopt;
    return edge_basis(key.key, *stem);
  }
  return std::nullopt;
}

}  // namespace qor_engine_core::media
