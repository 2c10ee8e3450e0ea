/*
 * Reads, writes, compares and searches the project tree: two decks holding scenes, which hold
 * buses and tracks, linked by shared pointers to const nodes. Reading runs from decode_project_at
 * through decode_root and de_scene to de_bus and de_track, with one Cx carrying the format's rules
 * and a ClipLoader fetching the clip files. Each reader fills a local record, calls finish() on
 * its object after the last field, and then hands the record on. Checks that need the whole tree,
 * such as scene references and size limits, run once it is built. The *_value functions mirror the
 * readers for writing.
 */
#include "qor_model/document/types.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "qor_package/canon.hpp"

#include "document/json_build.hpp"

namespace qor_model::types {

namespace {

// Declares var in the enclosing scope and returns from the function on error, so the value is read
// as *var afterwards. It wraps a field error with de::fail; results that already carry the outer
// error type are passed on with std::unexpected by hand. It expands to two statements and so
// cannot be the unbraced body of an if.
#define QOR_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return de::fail(std::move(var.error()))

// Order matters. Equal pointers settle an element without walking it, which makes comparing two
// trees that share most nodes cheap. Elements whose pointers differ are dereferenced, so the lists
// must hold no nulls.
template <class T>
bool same_list(const std::vector<std::shared_ptr<const T>>& a, const std::vector<std::shared_ptr<const T>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !(*a[i] == *b[i])) return false;
  return true;
}

// The variant for pointers that may be null: two nulls are equal, and a null never equals a node.
template <class T>
bool same_ptr(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// An absent id is written as null, so the field itself is still there.
qor_json::Value id_or_null(const std::optional<uuid::Uuid>& id) { return id ? qor_json::Value(id->str()) : qor_json::Value(); }

}  // namespace

// ---- records ----

std::optional<DeckId> DeckId::parse(std::string_view text) noexcept {
  if (text == "loop-a") return DeckId{LoopA};
  if (text == "loop-b") return DeckId{LoopB};
  return std::nullopt;
}

// Compares by content, down through clip, chain and audio clips, and stops at the first
// difference. A field added to Track has to be added here too, or two tracks that differ in it
// would count as equal.
bool operator==(const Track& a, const Track& b) noexcept {
  return a.id == b.id && a.name == b.name && a.role == b.role && a.bus_id == b.bus_id && a.level_db == b.level_db &&
         a.pan == b.pan && a.muted == b.muted && a.soloed == b.soloed && same_ptr(a.clip, b.clip) &&
         chains_equal(a.chain, b.chain) && same_list(a.audio_clips, b.audio_clips) &&
         a.volume_automation == b.volume_automation && a.dormant == b.dormant && a.alt_group == b.alt_group &&
         a.meta == b.meta && a.data == b.data;
}

bool operator==(const Bus& a, const Bus& b) noexcept {
  return a.id == b.id && a.generator_type == b.generator_type && a.level_db == b.level_db && a.muted == b.muted &&
         a.soloed == b.soloed && chains_equal(a.chain, b.chain);
}

bool operator==(const Scene& a, const Scene& b) noexcept {
  return a.id == b.id && a.name == b.name && a.length_bars == b.length_bars && a.meter == b.meter &&
         a.level_db == b.level_db && a.muted == b.muted && same_list(a.buses, b.buses) && same_list(a.tracks, b.tracks) &&
         a.meta == b.meta && a.chords == b.chords && a.key == b.key && a.kind == b.kind && a.data == b.data;
}

bool operator==(const Deck& a, const Deck& b) noexcept {
  return a.id == b.id && a.vca_db == b.vca_db && same_list(a.scenes, b.scenes);
}

// same_ptr lets a deck be null here, whereas same_list below it expects real nodes.
bool operator==(const Project& a, const Project& b) noexcept {
  return a.id == b.id && a.name == b.name && a.tempo == b.tempo && a.meter == b.meter && same_ptr(a.decks[0], b.decks[0]) &&
         same_ptr(a.decks[1], b.decks[1]) && a.meta == b.meta && a.data == b.data;
}

// The node weight that over_limit holds against limits::kNodes. A scene with one bus of two slots
// and one track with one slot and two audio clips weighs 3 + (3 + 2) + (3 + 1 + 2) = 14.
std::uint64_t scene_nodes(const Scene& s) noexcept {
  std::uint64_t n = 3;
  for (const auto& b : s.buses) n += 3 + b->chain.size();
  for (const auto& t : s.tracks) n += 3 + t->chain.size() + t->audio_clips.size();
  return n;
}

void Counts::add_scene(const Scene& s) noexcept {
  tracks += s.tracks.size();
  buses += s.buses.size();
  scenes += 1;
  nodes += scene_nodes(s);
}

// Takes back exactly what add_scene put in. It must be given the scene as it was when it was
// added: if the scene has gained a track since, the totals end up too low.
void Counts::sub_scene(const Scene& s) noexcept {
  tracks -= s.tracks.size();
  buses -= s.buses.size();
  scenes -= 1;
  nodes -= scene_nodes(s);
}

// Decks in array order, then scenes in list order. tracks(), clips(), audio_clips() and
// data_maps() build on this order. A deck that is not set is skipped.
std::vector<std::pair<DeckId, ScenePtr>> Project::scenes() const {
  std::vector<std::pair<DeckId, ScenePtr>> out;
  for (const auto& d : decks)
    if (d)
      for (const auto& s : d->scenes) out.emplace_back(d->id, s);
  return out;
}

std::vector<TrackPtr> Project::tracks() const {
  std::vector<TrackPtr> out;
  for (const auto& [deck, s] : scenes())
    for (const auto& t : s->tracks) out.push_back(t);
  return out;
}

// One element per track, in the order of tracks(), so the two lists can be read side by side. A
// track without a clip gives a null element.
std::vector<std::shared_ptr<const Clip>> Project::clips() const {
  std::vector<std::shared_ptr<const Clip>> out;
  for (const auto& t : tracks()) out.push_back(t->clip);
  return out;
}

std::vector<std::pair<TrackPtr, AudioClipPtr>> Project::audio_clips() const {
  std::vector<std::pair<TrackPtr, AudioClipPtr>> out;
  for (const auto& t : tracks())
    for (const auto& c : t->audio_clips) out.emplace_back(t, c);
  return out;
}

// The project's own map comes first, then those of the scenes, then those of the tracks. The
// pointers are borrowed: the first points into this Project object and the others into nodes it
// keeps alive, so the list must not outlive the project or be used after it is moved or changed.
std::vector<const entity_data::EntityData*> Project::data_maps() const {
  std::vector<const entity_data::EntityData*> out{&data};
  for (const auto& [deck, s] : scenes()) out.push_back(&s->data);
  for (const auto& [deck, s] : scenes())
    for (const auto& t : s->tracks) out.push_back(&t->data);
  return out;
}

// Unlike scenes(), this walk and the searches below dereference both decks without a test, so both
// must be set, as decode_root leaves them.
bool Project::any_dormant() const noexcept {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& t : s->tracks)
        if (t->dormant) return true;
  return false;
}

bool Project::any_alt_group() const noexcept {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& t : s->tracks)
        if (t->alt_group) return true;
  return false;
}

// A linear search over both decks that returns the first match, or null when no scene has the id.
// The returned pointer shares ownership, so the scene stays alive even if the project lets go of
// it.
ScenePtr Project::scene(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      if (s->id == id) return s;
  return nullptr;
}

TrackPtr Project::track(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& t : s->tracks)
        if (t->id == id) return t;
  return nullptr;
}

BusPtr Project::bus(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& b : s->buses)
        if (b->id == id) return b;
  return nullptr;
}

// Slots live in track chains and in bus chains, so both are searched, the tracks of a scene before
// its buses.
SlotPtr Project::slot(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes) {
      for (const auto& t : s->tracks)
        for (const auto& sl : t->chain)
          if (sl->id == id) return sl;
      for (const auto& b : s->buses)
        for (const auto& sl : b->chain)
          if (sl->id == id) return sl;
    }
  return nullptr;
}

// Returns the owning track along with the clip, so the caller need not search again for where the
// clip sits.
std::optional<std::pair<TrackPtr, AudioClipPtr>> Project::audio_clip(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& t : s->tracks)
        for (const auto& c : t->audio_clips)
          if (c->id == id) return std::pair{t, c};
  return std::nullopt;
}

// The null test comes first because a track may have no clip.
std::shared_ptr<const Clip> Project::clip(const uuid::Uuid& id) const {
  for (const auto& d : decks)
    for (const auto& s : d->scenes)
      for (const auto& t : s->tracks)
        if (t->clip && t->clip->id == id) return t->clip;
  return nullptr;
}

// Summed afresh on every call by way of add_scene, so the totals agree with counts kept up step by
// step through add_scene and sub_scene.
Counts Project::counts() const noexcept {
  Counts c;
  for (const auto& d : decks)
    for (const auto& s : d->scenes) c.add_scene(*s);
  return c;
}

// ---- meter, bus, track ----

de::De<Meter> de_meter_value(const qor_json::Value& v, std::string_view path) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return std::unexpected(std::move(o.error()));
  auto num = o->uint("num", 1, 32);
  if (!num) return std::unexpected(std::move(num.error()));
  auto den = o->uint("den", 2, 16);
  if (!den) return std::unexpected(std::move(den.error()));
  if (auto f = o->finish(); !f) return std::unexpected(std::move(f.error()));
  // The range check alone lets through values such as 3 or 6, which are refused here. As this
  // follows finish(), an error from finish() is reported first.
  if (*den != 2 && *den != 4 && *den != 8 && *den != 16)
    return std::unexpected(o->err("den", "den is one of 2, 4, 8, 16"));
  // The ranges above cap num at 32 and den at 16, so neither cast loses anything.
  return Meter{static_cast<std::uint8_t>(*num), static_cast<std::uint8_t>(*den)};
}

// Takes the field from the parent object and passes its path along, so errors inside the meter
// name the full position.
de::De<Meter> de_meter(de::Obj& o) {
  auto v = o.get("meter");
  if (!v) return std::unexpected(std::move(v.error()));
  return de_meter_value(**v, o.at("meter"));
}

qor_json::Value meter_value(const Meter& m) {
  return qor_json::Value(qor_json::Object{{"den", qor_json::Value::u64(m.den)}, {"num", qor_json::Value::u64(m.num)}});
}

de::Decoded<BusPtr> de_bus(const qor_json::Value& v, std::string_view path, Cx& cx) {
  QOR_TRY(o, de::Obj::open(v, std::string(path)));
  Bus b;
  QOR_TRY(id, cx.id(*o));
  b.id = *id;
  QOR_TRY(gen, o->short_str("generatorType", 64));
  b.generator_type = *std::move(gen);
  QOR_TRY(level, o->f64("levelDb", -60, 6));
  b.level_db = *level;
  QOR_TRY(muted, o->boolean("muted"));
  b.muted = *muted;
  QOR_TRY(soloed, o->boolean("soloed"));
  b.soloed = *soloed;
  auto chain = de_chain(*o, cx, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  b.chain = *std::move(chain);
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  // The record is filled as a plain local and becomes const here; later changes need a new node,
  // which is what lets trees share nodes.
  return std::make_shared<const Bus>(std::move(b));
}

de::Decoded<TrackPtr> de_track(const qor_json::Value& v, std::string_view path, Cx& cx,
                               const std::vector<uuid::Uuid>* buses, const ClipLoader& clips) {
  // buses lists the ids of the scene's own buses; a null pointer turns the membership test off.
  // clips supplies the clip for an id, since the clip itself is not part of the project file.
  QOR_TRY(o, de::Obj::open(v, std::string(path)));
  Track t;
  QOR_TRY(id, cx.id(*o));
  t.id = *id;
  QOR_TRY(name, o->name("name"));
  t.name = *std::move(name);
  QOR_TRY(role, o->opt_str("role"));
  if (*role) {
    if (auto why = de::check_short(**role, 64)) return de::fail(o->err("role", std::move(*why)));
    t.role = std::string(**role);
  }
  // Read for the check alone. Track has no field for it, and track_value writes "midi" back as a
  // constant.
  QOR_TRY(kind, o->one_of("kind", {"midi"}));
  QOR_TRY(bus, o->opt_uuid("busId"));
  // A null busId passes. Any other id must belong to a bus of the same scene, which is why
  // de_scene reads the buses before the tracks.
  if (*bus && buses && std::find(buses->begin(), buses->end(), **bus) == buses->end())
    return de::fail(o->err("busId", fmt::format("{} is not a bus of this scene", **bus)));
  t.bus_id = *bus;
  QOR_TRY(level, o->f64("levelDb", -60, 6));
  t.level_db = *level;
  QOR_TRY(pan, o->f64("pan", -1, 1));
  t.pan = *pan;
  QOR_TRY(muted, o->boolean("muted"));
  t.muted = *muted;
  QOR_TRY(soloed, o->boolean("soloed"));
  t.soloed = *soloed;
  QOR_TRY(clip_id, cx.id_at(*o, "clipId"));
  // The loader gets the path of clipId too, so a clip that cannot be loaded is reported at the
  // field that names it.
  QOR_TRY(clip, clips(*clip_id, o->at("clipId")));
  t.clip = *std::move(clip);
  auto chain = de_chain(*o, cx, true);
  if (!chain) return std::unexpected(std::move(chain.error()));
  t.chain = *std::move(chain);
  // Required calls the reader even when the field is missing and leaves the verdict to it;
  // Optional keeps an empty list in that case. In any other mode the field is not read here.
  if (cx.audio_clips == Mode::Required || (cx.audio_clips == Mode::Optional && o->has("audioClips"))) {
    auto ac = de_audio_clips(*o, cx);
    if (!ac) return std::unexpected(std::move(ac.error()));
    t.audio_clips = *std::move(ac);
  }
  auto meta = app_data::take_meta(*o, cx.app_data);
  if (!meta) return std::unexpected(std::move(meta.error()));
  t.meta = *std::move(meta);
  auto data = entity_data::take_data(*o, cx.entity_data);
  if (!data) return std::unexpected(std::move(data.error()));
  t.data = *std::move(data);
  // Formats without this feature do not read the field, even when it is present. "dormant" below
  // is gated the same way, while de_alt_group is given its switch as an argument.
  if (cx.volume_automation && o->has("volumeAutomation")) {
    auto lane = de_volume_automation(*o);
    if (!lane) return std::unexpected(std::move(lane.error()));
    t.volume_automation = *std::move(lane);
  }
  if (cx.track_dormant && o->has("dormant")) {
    QOR_TRY(dormant, o->boolean("dormant"));
    // Absence is the one way to write "not dormant", which matches track_value: it leaves the
    // field out unless the flag is set.
    if (!*dormant) return de::fail(o->err("dormant", "a track that is not dormant is written as no field"));
    t.dormant = true;
  }
  auto group = de_alt_group(*o, cx.track_alt_group);
  if (!group) return std::unexpected(std::move(group.error()));
  t.alt_group = *std::move(group);
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  return std::make_shared<const Track>(std::move(t));
}

qor_json::Value track_value(const Track& t) {
  using qor_json::Value;
  qor_json::Array ac;
  ac.reserve(t.audio_clips.size());
  for (const auto& c : t.audio_clips) ac.push_back(audio_clip_value(*c));
  // These fields are written for every track, with null for a missing role or bus. A track without
  // a clip gets the text of a default Uuid as its clipId, so the field stays a string.
  qor_json::Object o = json_build::object_of(
      json_build::member("id", t.id.str()),
      json_build::member("name", t.name),
      json_build::member("role", t.role ? Value(*t.role) : Value()),
      json_build::member("kind", "midi"),
      json_build::member("busId", id_or_null(t.bus_id)),
      json_build::member("levelDb", Value::f64(t.level_db)),
      json_build::member("pan", Value::f64(t.pan)),
      json_build::member("muted", t.muted),
      json_build::member("soloed", t.soloed),
      json_build::member("clipId", t.clip ? t.clip->id.str() : uuid::Uuid().str()),
      json_build::member("chain", chain_value(t.chain)),
      json_build::member("audioClips", Value(std::move(ac))),
      json_build::member("meta", t.meta.to_value()),
      json_build::member("data", t.data.to_value()));
  // The optional fields are added only when they hold something. Writing "dormant" as false would
  // produce a document that de_track refuses.
  if (!t.volume_automation.empty()) o.insert_or_assign("volumeAutomation", lane_value(t.volume_automation));
  if (t.dormant) o.insert_or_assign("dormant", true);
  // Both fields come from the one alt_group value, so they are written together or not at all.
  if (t.alt_group) {
    o.insert_or_assign("altGroupId", t.alt_group->id);
    o.insert_or_assign("altOrder", Value::u64(t.alt_group->order));
  }
  return Value(std::move(o));
}

qor_json::Value bus_value(const Bus& b) {
  using qor_json::Value;
  return Value(json_build::object_of(
      json_build::member("id", b.id.str()),
      json_build::member("generatorType", b.generator_type),
      json_build::member("levelDb", Value::f64(b.level_db)),
      json_build::member("muted", b.muted),
      json_build::member("soloed", b.soloed),
      json_build::member("chain", chain_value(b.chain))));
}

qor_json::Value Track::to_value() const { return track_value(*this); }
qor_json::Value Bus::to_value() const { return bus_value(*this); }

// ---- scene, deck, project ----

de::Decoded<ScenePtr> de_scene(const qor_json::Value& v, std::string_view path, Cx& cx, const ClipLoader& clips) {
  // The order of the steps matters: the id is needed by the kind check, the meter and length by
  // the chord check, and the bus ids by the tracks.
  QOR_TRY(o, de::Obj::open(v, std::string(path)));
  Scene s;
  QOR_TRY(id, cx.id(*o));
  s.id = *id;
  QOR_TRY(name, o->name("name"));
  s.name = *std::move(name);
  QOR_TRY(len, o->uint("lengthBars", 1, 256));
  // The range goes up to 256, one more than eight bits can hold, hence the 16-bit cast.
  s.length_bars = static_cast<std::uint16_t>(*len);
  QOR_TRY(meter, de_meter(*o));
  s.meter = *meter;
  QOR_TRY(level, o->f64("levelDb", -60, 6));
  s.level_db = *level;
  QOR_TRY(muted, o->boolean("muted"));
  s.muted = *muted;
  QOR_TRY(buses, o->arr("buses"));
  const std::string bpath = o->at("buses");
  // Collected while the buses are read and handed to de_track, which checks each busId against it.
  std::vector<uuid::Uuid> bus_ids;
  for (std::size_t i = 0; i < (*buses)->size(); ++i) {
    auto b = de_bus((**buses)[i], de::index(bpath, i), cx);
    if (!b) return std::unexpected(std::move(b.error()));
    bus_ids.push_back((*b)->id);
    s.buses.push_back(*std::move(b));
  }
  QOR_TRY(tracks, o->arr("tracks"));
  const std::string tpath = o->at("tracks");
  for (std::size_t i = 0; i < (*tracks)->size(); ++i) {
    auto t = de_track((**tracks)[i], de::index(tpath, i), cx, &bus_ids, clips);
    if (!t) return std::unexpected(std::move(t.error()));
    s.tracks.push_back(*std::move(t));
  }
  // Counts distinct group ids, so tracks in groups a, a and b make two. The views point into
  // strings owned by s.tracks, which outlives the set.
  std::set<std::string_view> groups;
  for (const auto& t : s.tracks)
    if (t->alt_group) groups.insert(t->alt_group->id);
  if (groups.size() > alt_group::kMaxGroupsPerScene)
    return de::fail(de::DeErr{tpath, fmt::format("{} alternative groups, more than {}", groups.size(), alt_group::kMaxGroupsPerScene)});
  auto meta = app_data::take_meta(*o, cx.app_data);
  if (!meta) return std::unexpected(std::move(meta.error()));
  s.meta = *std::move(meta);
  // The same rule as for audioClips: Required reads the field even if it is missing, Optional only
  // if it is there, and otherwise the default stays.
  auto read = [&](std::string_view key) {
    return cx.app_data == Mode::Required || (cx.app_data == Mode::Optional && o->has(key));
  };
  if (read("chords")) {
    QOR_TRY(cv, o->get("chords"));
    const std::string cpath = o->at("chords");
    auto chords = app_data::de_chords(**cv, cpath, cx.merge_chords);
    if (!chords) return std::unexpected(std::move(chords.error()));
    // Chords are checked against this scene's meter and length, which have been read by now. The
    // path in the error is relative to the chords, so cpath goes in front.
    if (auto e = app_data::check_grid(*chords, s.meter.num, s.meter.den, s.length_bars))
      return de::fail(de::DeErr{cpath + e->path, std::move(e->message)});
    s.chords = *std::move(chords);
  }
  if (read("key")) {
    QOR_TRY(kv, o->get("key"));
    QOR_TRY(key, app_data::de_key(**kv, o->at("key")));
    s.key = *std::move(key);
  }
  if (read("kind")) {
    QOR_TRY(kv, o->get("kind"));
    QOR_TRY(kind, app_data::de_kind(**kv, o->at("kind")));
    // Only the scene's own id can be ruled out here. Whether from and to name scenes that exist is
    // checked in decode_project_at, once all scenes are loaded.
    if (cx.own_scene_kind && kind->transition && (kind->from == s.id || kind->to == s.id))
      return de::fail(o->err("kind", "a transition never names its own scene"));
    s.kind = *std::move(kind);
  }
  auto data = entity_data::take_data(*o, cx.entity_data);
  if (!data) return std::unexpected(std::move(data.error()));
  s.data = *std::move(data);
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  return std::make_shared<const Scene>(std::move(s));
}

qor_json::Value scene_value(const Scene& s) {
  using qor_json::Value;
  qor_json::Array buses, tracks;
  buses.reserve(s.buses.size());
  tracks.reserve(s.tracks.size());
  for (const auto& b : s.buses) buses.push_back(bus_value(*b));
  for (const auto& t : s.tracks) tracks.push_back(track_value(*t));
  // Every field is written even when it holds nothing, with null for a missing key; the optional
  // fields are found inside the tracks.
  return Value(json_build::object_of(
      json_build::member("id", s.id.str()),
      json_build::member("name", s.name),
      json_build::member("lengthBars", Value::u64(s.length_bars)),
      json_build::member("meter", meter_value(s.meter)),
      json_build::member("levelDb", Value::f64(s.level_db)),
      json_build::member("muted", s.muted),
      json_build::member("buses", Value(std::move(buses))),
      json_build::member("tracks", Value(std::move(tracks))),
      json_build::member("meta", s.meta.to_value()),
      json_build::member("chords", app_data::chords_value(s.chords)),
      json_build::member("key", s.key ? app_data::key_value(*s.key) : Value()),
      json_build::member("kind", app_data::kind_value(s.kind)),
      json_build::member("data", s.data.to_value())));
}

qor_json::Value deck_value(const Deck& d) {
  using qor_json::Value;
  qor_json::Array scenes;
  scenes.reserve(d.scenes.size());
  for (const auto& s : d.scenes) scenes.push_back(scene_value(*s));
  return Value(json_build::object_of(
      json_build::member("id", d.id.word()),
      json_build::member("vcaDb", Value::f64(d.vca_db)),
      json_build::member("scenes", Value(std::move(scenes)))));
}

qor_json::Value project_value(const Project& p) {
  using qor_json::Value;
  qor_json::Array decks;
  // Keeps the array order, loop-a then loop-b, which decode_root insists on. Both decks must be
  // set.
  for (const auto& d : p.decks) decks.push_back(deck_value(*d));
  return Value(json_build::object_of(
      json_build::member("schema", kProjectSchema),
      json_build::member("id", p.id.str()),
      json_build::member("name", p.name),
      json_build::member("tempo", Value::f64(p.tempo)),
      json_build::member("meter", meter_value(p.meter)),
      json_build::member("decks", Value(std::move(decks))),
      json_build::member("meta", p.meta.to_value()),
      json_build::member("data", p.data.to_value())));
}

qor_json::Value Project::to_value() const { return project_value(*this); }

std::expected<std::string, error::ModelError> Project::to_json_bytes() const {
  // Path of the arrays handed to the canonical writer for line layout: the chord segments of any
  // scene in any deck.
  static const std::vector<std::string> kLinePaths[] = {{"decks", "*", "scenes", "*", "chords", "segments"}};
  auto bytes = qor_package::canon::to_bytes_with_line_paths(to_value(), kLinePaths);
  // A write failure counts as an internal error because the data comes from the model and not from
  // a file being read.
  if (!bytes) return std::unexpected(error::ModelError::internal(bytes.error().message()));
  return *std::move(bytes);
}

namespace {

struct ClipFailure {
  std::optional<error::ModelError> error;
};

// A deck's clones lead its scene list, as the intents keep them. Files that
// earlier versions wrote hold them after the user scenes instead: that block
// is moved to the front, user scenes keeping their order, so the document
// the intents see always has its clones first. Clones split by a user scene
// are refused at the first clone that follows a user scene.
de::Decoded<void> lead_clones(std::vector<ScenePtr>& scenes, std::string_view path) {
  // users is the first scene that is not a clone, and stray the first clone after it. For C1 U1
  // there is no stray and nothing changes. U1 U2 C1 C2 becomes C1 C2 U1 U2. C1 U1 C2 is refused at
  // index 2 and U1 C1 U2 at index 1.
  const auto is_clone = [](const ScenePtr& s) { return s->is_deck_clone(); };
  const auto users = std::find_if_not(scenes.begin(), scenes.end(), is_clone);
  const auto stray = std::find_if(users, scenes.end(), is_clone);
  if (stray == scenes.end()) return {};
  // Moves the block only if the list starts with a user scene and nothing but clones follows the
  // first clone. std::rotate keeps the order within both parts.
  if (users == scenes.begin() && std::all_of(stray, scenes.end(), is_clone)) {
    std::rotate(scenes.begin(), stray, scenes.end());
    return {};
  }
  // Nothing has been moved on this branch, so the index matches the position in the file.
  const auto k = static_cast<std::size_t>(stray - scenes.begin());
  return de::fail(de::DeErr{de::index(path, k), "a deck clone (app.qorDeckClone) after a user scene"});
}

// `o` is the root reader, "schema" already taken.
de::Decoded<Project> decode_root(de::Obj* o, Cx& cx, const ClipLoader& clips) {
  Project p;
  QOR_TRY(id, o->uuid("id"));
  p.id = *id;
  QOR_TRY(name, o->name("name"));
  p.name = *std::move(name);
  QOR_TRY(tempo, o->f64("tempo", 20, 300));
  p.tempo = *tempo;
  QOR_TRY(meter, de_meter(*o));
  p.meter = *meter;
  QOR_TRY(decks, o->arr("decks"));
  // Must come before the loop, which indexes both elements without a further check.
  if ((*decks)->size() != 2) return de::fail(o->err("decks", "exactly two decks, loop-a then loop-b"));
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string dpath = de::index("/decks", i);
    QOR_TRY(d, de::Obj::open((**decks)[i], dpath));
    // The index is cast straight to the enum, so the enumerators have to be numbered in file
    // order. The id in the file is then compared with the expected word, and swapped decks are
    // refused.
    const DeckId want{static_cast<DeckId::Value>(i)};
    QOR_TRY(did, d->str("id"));
    if (*did != want.word()) return de::fail(d->err("id", fmt::format("expected {}", want.word())));
    auto deck = std::make_shared<Deck>();
    deck->id = want;
    QOR_TRY(vca, d->f64("vcaDb", -60, 6));
    deck->vca_db = *vca;
    QOR_TRY(scenes, d->arr("scenes"));
    const std::string spath = d->at("scenes");
    for (std::size_t j = 0; j < (*scenes)->size(); ++j) {
      auto s = de_scene((**scenes)[j], de::index(spath, j), cx, clips);
      if (!s) return std::unexpected(std::move(s.error()));
      deck->scenes.push_back(*std::move(s));
    }
    // Needs the complete scene list, and runs after the scenes are read so that their own error
    // paths still match the file order.
    if (auto ok = lead_clones(deck->scenes, spath); !ok) return std::unexpected(std::move(ok.error()));
    if (auto f = d->finish(); !f) return de::fail(std::move(f.error()));
    // The deck is built through a mutable pointer and becomes const when stored here.
    p.decks[i] = std::move(deck);
  }
  auto meta = app_data::take_meta(*o, cx.app_data);
  if (!meta) return std::unexpected(std::move(meta.error()));
  p.meta = *std::move(meta);
  auto data = entity_data::take_data(*o, cx.entity_data);
  if (!data) return std::unexpected(std::move(data.error()));
  p.data = *std::move(data);
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  return p;
}

// Returns the first limit exceeded, in the fixed order below, with the limit and the actual
// amount. A total equal to its limit still passes. The cheaper counts are tested before the tree
// is walked again for the sizes.
std::optional<de::LimitExcess> over_limit(const Project& p) {
  const Counts c = p.counts();
  using de::ModelLimit;
  if (c.tracks > limits::kTracks) return de::LimitExcess{ModelLimit::Tracks, limits::kTracks, c.tracks};
  if (c.buses > limits::kBuses) return de::LimitExcess{ModelLimit::Buses, limits::kBuses, c.buses};
  if (c.scenes > limits::kScenes) return de::LimitExcess{ModelLimit::Scenes, limits::kScenes, c.scenes};
  if (c.nodes > limits::kNodes) return de::LimitExcess{ModelLimit::Nodes, limits::kNodes, c.nodes};
  // Metadata is summed in bytes over the project, scenes, tracks and audio clips, while data is
  // summed by size() over the project, scenes and tracks.
  std::uint64_t meta = p.meta.size_bytes(), chords = 0, data = p.data.size();
  for (const auto& [deck, s] : p.scenes()) {
    meta += s->meta.size_bytes();
    chords += s->chords.count();
    data += s->data.size();
    for (const auto& t : s->tracks) {
      meta += t->meta.size_bytes();
      data += t->data.size();
      for (const auto& a : t->audio_clips) meta += a->meta.size_bytes();
    }
  }
  if (meta > limits::kMeta) return de::LimitExcess{ModelLimit::Meta, limits::kMeta, meta};
  if (chords > limits::kChords) return de::LimitExcess{ModelLimit::Chords, limits::kChords, chords};
  if (data > limits::kData) return de::LimitExcess{ModelLimit::Data, limits::kData, data};
  return std::nullopt;
}

}  // namespace

std::expected<Project, error::ModelError> decode_project_at(std::string_view bytes, std::uint32_t format,
                                                            const ClipReader& reader) {
  auto v = parse_json(bytes, kProjectFile);
  if (!v) return std::unexpected(std::move(v.error()));
  auto root = de::Obj::open(*v, "");
  if (!root) return std::unexpected(file_err(kProjectFile, root.error()));
  if (auto s = check_schema(*root, kProjectFile, kProjectSchema); !s) return std::unexpected(std::move(s.error()));

  Cx cx = Cx::for_format(format);
  // A clip document that does not decode fails the track; its own error is
  // what the caller sees.
  std::optional<error::ModelError> clip_error;
  // Two failures take different routes. A missing clip file leaves clip_error empty and is
  // reported in the project file at the track's clipId; one that does not decode also stores its
  // own error there. The lambda holds references to reader and clip_error, so it must not outlive
  // this call.
  const ClipLoader loader = [&](const uuid::Uuid& id, std::string_view path) -> de::De<std::shared_ptr<const Clip>> {
    auto clip_bytes = reader(id);
    if (!clip_bytes) return std::unexpected(de::DeErr::at(path, fmt::format("clips/{}.json is missing", id)));
    auto clip = decode_clip(*clip_bytes, id);
    if (!clip) {
      clip_error = std::move(clip.error());
      return std::unexpected(de::DeErr::at(path, "the clip file is invalid"));
    }
    return std::make_shared<const Clip>(*std::move(clip));
  };
  auto p = decode_root(&*root, cx, loader);
  if (!p) {
    // Decoding stops at the first failure, so a stored clip error is the cause of this one and
    // takes the place of the general message.
    if (clip_error) return std::unexpected(*std::move(clip_error));
    return std::unexpected(file_err(kProjectFile, p.error()));
  }
  // A transition may name a scene further down the list or in the other deck, so this has to wait
  // for the whole tree. An empty from or to is skipped.
  for (const auto& [deck, s] : p->scenes()) {
    for (const auto& named : {s->kind.from, s->kind.to}) {
      if (named && !p->scene(*named))
        return std::unexpected(error::ModelError::project_invalid(
            kProjectFile, "", fmt::format("scene {}'s kind names {}, which is not a scene of the document", s->id, *named)));
    }
  }
  // Comes last, so a document that is both malformed and too large is reported as malformed.
  if (auto l = over_limit(*p)) return std::unexpected(file_err(kProjectFile, *l));
  return *std::move(p);
}

}  // namespace qor_model::types
