// Deck clones: finding them, reading their restore records, ending them, and
// the rules of deck loads of mute and solo.
#include "qor_engine_core/base/clones.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace qor_engine_core::arr_worker {

namespace {

// Takes each string that parses as a UUID, at any depth and in object keys too. It does not ask
// whether the id names a scene or track, so the set may hold more ids than real references. The
// recursion is as deep as the document's nesting.
void collect(const qor_json::Value& v, Refs& out) {
  if (auto s = v.get_string()) {
    if (auto id = qor_model::uuid::Uuid::parse(*s)) out.insert(*id);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect(e, out);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      if (auto id = qor_model::uuid::Uuid::parse(k)) out.insert(*id);
      collect(e, out);
    }
  }
}

}  // namespace

Refs refs_of_value(const qor_json::Value& doc) {
  Refs out;
  collect(doc, out);
  return out;
}

void merge_refs(Refs& into, const Refs& more) { into.insert(more.begin(), more.end()); }

}  // namespace qor_engine_core::arr_worker

namespace qor_engine_core::clones {

namespace cmd = qor_model::command;
using qor_json::Object;
using qor_json::Value;
using qor_model::types::Scene;

namespace {

constexpr std::string_view kMuted = "muted";
constexpr std::string_view kSoloed = "soloed";
constexpr std::string_view kPrefix = "perf_";

bool contains(const Ids& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

/// The scene of an entity: the scene itself, else the first scene holding a track with that id.
ScenePtr scene_concerned(const Project& p, const Uuid& entity) {
  if (auto s = p.scene(entity)) return s;
  for (const auto& [deck, s] : p.scenes())
    for (const auto& t : s->tracks)
      if (t->id == entity) return s;
  return nullptr;
}

/// The clone whose scene or one of whose tracks the strip names.
bool strip_of_clone(const Project& p, const Uuid& strip) {
  for (const auto& [deck, s] : p.scenes()) {
    if (!s->is_deck_clone()) continue;
    if (s->id == strip) return true;
    for (const auto& t : s->tracks)
      if (t->id == strip) return true;
  }
  return false;
}

// The removed keys are sorted, so the order in which a caller lists them does not change the
// command.
Command meta_patch(const Uuid& scene, Object set, std::vector<std::string> remove) {
  cmd::MetaPatch m;
  m.target.kind = cmd::MetaTarget::Kind::Scene;
  m.target.id = scene;
  m.set = std::move(set);
  std::sort(remove.begin(), remove.end());
  m.remove = std::move(remove);
  return m;
}

/// The base name of a converted clone: its name without a leading "perf_".
std::string base_name(const std::string& name) {
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix)) return name.substr(kPrefix.size());
  return name;
}

}  // namespace

// A reference to a single track keeps the whole scene needed.
bool needed(const Scene& scene, const arr_worker::Refs& refs) {
  if (refs.contains(scene.id)) return true;
  return std::any_of(scene.tracks.begin(), scene.tracks.end(), [&](const auto& t) { return refs.contains(t->id); });
}

Ids all_clones(const Project& p) {
  Ids out;
  for (const auto& [deck, s] : p.scenes())
    if (s->is_deck_clone()) out.push_back(s->id);
  return out;
}

// The deck value indexes the deck array directly, so it must name an existing deck.
Ids clones_on(const Project& p, DeckId deck) {
  Ids out;
  for (const auto& s : p.decks[deck.value]->scenes)
    if (s->is_deck_clone()) out.push_back(s->id);
  return out;
}

// The mark is compared as a JSON value, so a source id must be passed as a string value to match.
std::vector<std::pair<DeckId, ScenePtr>> clones_of(const Project& p, const Value& mark) {
  std::vector<std::pair<DeckId, ScenePtr>> out;
  for (const auto& [deck, s] : p.scenes())
    if (const Value* m = s->meta.get(kCloneKey); m && *m == mark) out.emplace_back(deck, s);
  return out;
}

// Gives an object in every case: a missing, empty or malformed record reads as an empty one, which
// lets callers use `as_object` unchecked.
Value restore_of(const Scene& s) {
  const Value* r = s.meta.get(kRestoreKey);
  if (r && r->is_object() && !r->as_object().empty()) return *r;
  return Value(Object{});
}

// The record's shape is entity id, then field, then {"prior": bool, "deck": bool}. A part that is
// missing or of another type makes the entry count as absent.
std::optional<Entry> entry_in(const Value& record, const Uuid& entity, std::string_view field) {
  if (!record.is_object()) return std::nullopt;
  const Value* e = record.find(entity.str());
  if (!e || !e->is_object()) return std::nullopt;
  const Value* f = e->find(field);
  if (!f || !f->is_object()) return std::nullopt;
  const Value* prior = f->find("prior");
  const Value* deck = f->find("deck");
  if (!prior || !deck || !prior->is_bool() || !deck->is_bool()) return std::nullopt;
  return Entry{prior->as_bool(), deck->as_bool()};
}

// The first clone with an entry answers. `deck_record` writes a change into each clone of the
// source present at that time.
std::optional<Entry> recorded(const Project& p, std::string_view source, const Uuid& entity, std::string_view field) {
  for (const auto& [deck, s] : clones_of(p, Value(source)))
    if (auto e = entry_in(restore_of(*s), entity, field)) return e;
  return std::nullopt;
}

// A scene answers for mute only; solo is looked up among the tracks. None means the entity is not
// there.
std::optional<bool> now_of(const Project& p, const Uuid& entity, std::string_view field) {
  if (field == kMuted)
    if (auto s = p.scene(entity)) return s->muted;
  if (auto t = p.track(entity)) return field == kMuted ? t->muted : t->soloed;
  return std::nullopt;
}

// While the current value is still the one the deck set, the user's own value is the recorded
// prior: prior false, deck true, current true gives false. If current differs from the deck's
// value, somebody changed it since, and current counts as the user's.
bool user_value(const Project& p, std::string_view source, const Uuid& entity, std::string_view field, bool current) {
  if (auto r = recorded(p, source, entity, field); r && current == r->deck) return r->prior;
  return current;
}

// Builds commands without applying them. Ids are looked up in `p` as it stands before the first
// command, while the move positions count on the removals having run. The commands must therefore
// run in the order given: restores, removals, conversions.
std::vector<Command> end_clones(const Project& p, const Ids& remove, const Ids& convert) {
  std::vector<Command> out;
  // Restores: a deck's changes stay while a sibling clone of the same source stays.
  std::set<std::pair<Uuid, std::string_view>> restored;
  // Puts back what the decks changed on the source of one ending clone. An id that names no scene,
  // or a scene without a clone mark, restores nothing.
  auto restore = [&](const Uuid& id) {
    const auto s = p.scene(id);
    if (!s) return;
    const Value* mark = s->meta.get(kCloneKey);
    if (!mark) return;
    for (const auto& [deck, sibling] : clones_of(p, *mark))
      if (!contains(remove, sibling->id) && !contains(convert, sibling->id)) return;
    const Value record = restore_of(*s);
    for (const auto& [key, v] : record.as_object()) {
      const auto e = Uuid::parse(key);
      if (!e) continue;
      for (const std::string_view field : {kMuted, kSoloed}) {
        const auto entry = entry_in(record, *e, field);
        if (!entry) continue;
        const auto now = now_of(p, *e, field);
        // Skips an entity that is gone, one changed since the deck set it, and one already at its
        // prior value. With prior false and deck true, a current true emits a mute of false, while
        // a current false is left alone.
        if (!now.has_value() || now.value() != entry->deck || entry->prior == now.value()) continue;
        // Sibling clones ending together can carry the same entry; only the first one emits a
        // command for it.
        if (!restored.emplace(*e, field).second) continue;
        if (field == kMuted) out.emplace_back(cmd::MixSetMute{*e, entry->prior});
        else out.emplace_back(cmd::MixSetSolo{*e, entry->prior});
      }
    }
  };
  // All restores come before the first removal, so none of them runs against a scene this list has
  // already removed.
  for (const auto& id : remove) restore(id);
  for (const auto& id : convert) restore(id);
  // Removals, clone or not.
  for (const auto& id : remove) out.emplace_back(cmd::SceneRemove{id});
  // Conversions, the last first, each moved behind its deck's remaining clones.
  std::array<std::uint64_t, 2> total{}, clones{};
  std::set<std::string> names;
  std::vector<std::pair<DeckId, ScenePtr>> converting;
  for (const auto& [deck, s] : p.scenes()) {
    // The names of scenes about to be removed are taken in as well, so a converted clone does not
    // receive one of them.
    names.insert(s->name);
    if (contains(convert, s->id)) converting.emplace_back(deck, s);
    // Removed scenes are left out of both counts, because the positions below apply after the
    // removals.
    if (contains(remove, s->id)) continue;
    ++total[deck.value];
    if (s->is_deck_clone()) ++clones[deck.value];
  }
  std::set<std::string> chosen;
  for (auto it = converting.rbegin(); it != converting.rend(); ++it) {
    const auto& [deck, s] = *it;
    const Value* mark = s->meta.get(kCloneKey);
    // The mark moves to `kConvertedKey`, or null if there was none. Without `kCloneKey` the scene
    // is no longer found by `clones_of`, so later deck changes are not recorded on it.
    out.push_back(meta_patch(s->id, Object{{std::string(kConvertedKey), mark ? *mark : Value()}},
                             {std::string(kCloneKey), std::string(kRestoreKey)}));
    // The position is the number of scenes on the deck that are not clones. With 4 scenes of which
    // 2 are clones it is 2; the decrement below then gives 3 for the next conversion on that deck.
    out.emplace_back(cmd::SceneMove{s->id, deck, total[deck.value] - clones[deck.value]});
    // The guard keeps the unsigned count from wrapping when a listed scene was not a clone.
    if (clones[deck.value] > 0) --clones[deck.value];
    const std::string base = base_name(s->name);
    std::string candidate = fmt::format("{} (deck)", base);
    // "perf_Drums" becomes "Drums (deck)", or "Drums (deck 2)" if that is taken. `chosen` is
    // needed beside `names` because names given in this call are not in `p` yet.
    for (std::uint32_t n = 2; chosen.contains(candidate) || names.contains(candidate); ++n)
      candidate = fmt::format("{} (deck {})", base, n);
    chosen.insert(candidate);
    out.emplace_back(cmd::SceneRename{s->id, candidate});
    for (const auto& t : s->tracks)
      if (t->name.size() > 4 && t->name.starts_with(kPrefix))
        out.emplace_back(cmd::TrackRename{t->id, t->name.substr(kPrefix.size())});
  }
  return out;
}

Value converted_notice(const Ids& ids) {
  qor_json::Array a;
  for (const auto& id : ids) a.emplace_back(id.str());
  return Value(Object{{"kind", Value("deckClonesConverted")},
                      {"sceneIds", Value(std::move(a))},
                      {"why", Value("an arrangement references them: kept as user scenes")}});
}

Value intent(const Command& c) { return c.to_value(); }

Value batch_params(const std::vector<Command>& cs) {
  qor_json::Array a;
  for (const auto& c : cs) a.push_back(intent(c));
  return Value(Object{{"intents", Value(std::move(a))}});
}

// Every method other than track.setSolo is read as a mute. A missing or non-boolean parameter
// counts as false.
std::pair<std::string_view, bool> deck_load_field(std::string_view method, const Value& params) {
  const bool solo = method == "track.setSolo";
  const Value* v = params.is_object() ? params.find(solo ? "solo" : "muted") : nullptr;
  return {solo ? kSoloed : kMuted, v && v->is_bool() && v->as_bool()};
}

// Must see the project before `c` is applied, since the value found there becomes the prior.
// Commands other than mute and solo give no patches, nor does a strip that is no scene or track.
std::vector<Command> deck_record(const Project& p, const Command& c) {
  std::optional<std::pair<Uuid, bool>> change;
  std::string_view field;
  if (const auto* m = c.as<cmd::MixSetMute>()) change = std::pair{m->strip, m->muted}, field = kMuted;
  else if (const auto* s = c.as<cmd::MixSetSolo>()) change = std::pair{s->strip, s->soloed}, field = kSoloed;
  if (!change) return {};
  const auto& [entity, v] = *change;
  const auto scene = scene_concerned(p, entity);
  if (!scene) return {};
  const auto now = now_of(p, entity, field);
  if (!now) return {};
  const std::string source = scene->id.str();
  // Going through `user_value` keeps the first prior across repeated deck changes. User false,
  // deck sets true: {deck true, prior false}. Deck then sets false: now is true and equals the
  // recorded deck value, so prior stays false.
  const bool prior = user_value(p, source, entity, field, *now);
  std::vector<Command> out;
  for (const auto& [deck, k] : clones_of(p, Value(source))) {
    // The patch sets the restore key as a whole, so it starts from the existing record to keep the
    // entries of other entities.
    Value record = restore_of(*k);
    auto& o = record.as_object();
    Value* at = o.find(entity.str());
    // An entry that is not an object cannot come from these edits: it is replaced.
    if (!at || !at->is_object()) at = &o.insert_or_assign(entity.str(), Value(Object{}));
    // `at` points into `record`, so this write must come before the record is moved into the
    // patch.
    at->as_object().insert_or_assign(field, Value(Object{{"deck", Value(v)}, {"prior", Value(prior)}}));
    out.push_back(meta_patch(k->id, Object{{std::string(kRestoreKey), std::move(record)}}, {}));
  }
  return out;
}

bool targets_clone_mix(const Project& p, const Command& c) {
  if (const auto* b = c.as<cmd::Batch>()) {
    // Needed because `all_of` is true for an empty list, which would make an empty batch count as
    // a clone edit.
    if (b->intents.empty()) return false;
    // One intent outside the clones makes the whole batch count as not aimed at them.
    return std::all_of(b->intents.begin(), b->intents.end(), [&](const Command& m) { return targets_clone_mix(p, m); });
  }
  if (const auto* m = c.as<cmd::MixSetMute>()) return strip_of_clone(p, m->strip);
  if (const auto* s = c.as<cmd::MixSetSolo>()) return strip_of_clone(p, s->strip);
  if (const auto* n = c.as<cmd::MixSetPan>()) return strip_of_clone(p, n->strip);
  // A level's strip can be something other than an id; only an id can name a clone.
  if (const auto* l = c.as<cmd::MixSetLevel>())
    if (const auto* id = std::get_if<Uuid>(&l->strip)) return strip_of_clone(p, *id);
  return false;
}

}  // namespace qor_engine_core::clones
