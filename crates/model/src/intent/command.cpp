// Command names, equality and the params writers.
#include "qor_model/intent/command.hpp"

#include <array>

namespace qor_model::command {

namespace {

using qor_json::Value;

// Expanded from the command table, so a name's position here is its number as a Kind. name_of
// indexes by that number and kind_of casts the position back, which holds as long as Kind follows
// the same table order.
constexpr std::array<std::string_view, kCommandCount> kNames = {
#define QOR_MODEL_COMMAND_NAME(kind, type, name) name,
    QOR_MODEL_COMMANDS(QOR_MODEL_COMMAND_NAME)
#undef QOR_MODEL_COMMAND_NAME
};
// Stops the build when the variant and the command table differ in length, as when a command is
// added to one and not to the other.
static_assert(std::variant_size_v<Command::Alt> == kCommandCount);

// Compares records by content, since two commands decoded separately hold different pointers to
// equal records. Sharing one pointer, or both being null, settles it at once; a single null is
// unequal.
template <class T>
bool same_record(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) noexcept {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

Value id(const uuid::Uuid& u) { return Value(u.str()); }
// An absent id is written as null, so the key stays in the object.
Value opt_id(const std::optional<uuid::Uuid>& u) { return u ? Value(u->str()) : Value(); }
Value uint(std::uint64_t v) { return Value::u64(v); }
Value num(double v) { return Value::f64(v); }

Value notes_value(const std::vector<types::Note>& notes) {
  qor_json::Array a;
  a.reserve(notes.size());
  for (const auto& n : notes) a.push_back(types::note_value(n));
  return Value(std::move(a));
}

// A track with no clip is written with a default-constructed id and no notes. The params thus
// carry a clip value either way, and the clips of a SceneInsert stay one per track.
Value clip_of(const types::Track& t) {
  if (t.clip) return types::clip_value(*t.clip);
  return types::clip_value(types::Clip{uuid::Uuid(), std::make_shared<const std::vector<types::Note>>()});
}

// A null pointer gives an empty array, not null, so the reader of the params meets a list in both
// cases.
Value refs_value(const std::vector<types::BlobRef>* refs) {
  qor_json::Array a;
  if (refs) {
    a.reserve(refs->size());
    for (const auto& r : *refs) a.emplace_back(r.str());
  }
  return Value(std::move(a));
}

// Follows refs_value in turning a null pointer into an empty array.
Value ids_value(const std::vector<uuid::Uuid>* ids) {
  qor_json::Array a;
  if (ids) {
    a.reserve(ids->size());
    for (const auto& i : *ids) a.emplace_back(i.str());
  }
  return Value(std::move(a));
}

Value obj(qor_json::Object o) { return Value(std::move(o)); }

// Visitor that turns the active alternative into its params object. std::visit needs an overload
// for each alternative, so a new command does not compile until it has a writer here. The keys
// must match those its method in the decoder's Reader asks for, because decoding also refuses keys
// it did not read.
struct Params {
  // The clip travels beside the track as a value of its own, and the decoder checks that the id
  // the track names is the id of this clip. track must not be null.
  Value operator()(const TrackInsert& c) const {
    return obj({{"sceneId", id(c.scene_id)},
                {"index", uint(c.index)},
                {"track", types::track_value(*c.track)},
                {"clip", clip_of(*c.track)}});
  }
  Value operator()(const TrackRemove& c) const { return obj({{"trackId", id(c.track_id)}}); }
  Value operator()(const TrackRename& c) const { return obj({{"trackId", id(c.track_id)}, {"name", c.name}}); }
  Value operator()(const TrackSetDormant& c) const {
    return obj({{"trackId", id(c.track_id)}, {"dormant", c.dormant}});
  }
  // Both keys are null together or set together; the decoder refuses a mix of the two.
  Value operator()(const TrackSetAltGroup& c) const {
    return obj({{"trackId", id(c.track_id)},
                {"altGroupId", c.group ? Value(c.group->id) : Value()},
                {"altOrder", c.group ? uint(c.group->order) : Value()}});
  }
  Value operator()(const TrackMove& c) const {
    return obj({{"trackId", id(c.track_id)},
                {"sceneId", id(c.scene_id)},
                {"index", uint(c.index)},
                {"busId", opt_id(c.bus_id)}});
  }
  Value operator()(const MixSetLevel& c) const {
    // A deck and an entity share the key "strip", both as strings. The decoder tells them apart by
    // trying the deck words before a uuid.
    Value strip = std::holds_alternative<types::DeckId>(c.strip) ? Value(std::get<types::DeckId>(c.strip).word())
                                                                 : id(std::get<uuid::Uuid>(c.strip));
    return obj({{"strip", std::move(strip)}, {"levelDb", num(c.level_db)}});
  }
  Value operator()(const MixSetPan& c) const { return obj({{"strip", id(c.strip)}, {"pan", num(c.pan)}}); }
  Value operator()(const MixSetMute& c) const { return obj({{"strip", id(c.strip)}, {"muted", c.muted}}); }
  Value operator()(const MixSetSolo& c) const { return obj({{"strip", id(c.strip)}, {"soloed", c.soloed}}); }
  Value operator()(const MixSetVolumeAutomation& c) const {
    return obj({{"strip", id(c.strip)}, {"points", types::lane_value(c.points)}});
  }
  Value operator()(const ClipEditNotes& c) const {
    return obj({{"clipId", id(c.clip_id)}, {"remove", notes_value(c.remove)}, {"add", notes_value(c.add)}});
  }
  Value operator()(const ProjectSetTempo& c) const { return obj({{"bpm", num(c.bpm)}}); }
  // The meter value itself is the whole params object, with no wrapping key. scene.setMeter
  // differs: it puts num and den next to the sceneId.
  Value operator()(const ProjectSetMeter& c) const { return types::meter_value(c.meter); }
  Value operator()(const SceneSetLength& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"bars", uint(c.bars)}});
  }
  Value operator()(const SceneRename& c) const { return obj({{"sceneId", id(c.scene_id)}, {"name", c.name}}); }
  Value operator()(const SceneSetMeter& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"num", uint(c.meter.num)}, {"den", uint(c.meter.den)}});
  }
  // Collects the clips of all tracks in track order into one list next to the scene, where the
  // decoder matches them back by id. The scene and its tracks must not be null.
  Value operator()(const SceneInsert& c) const {
    qor_json::Array clips;
    clips.reserve(c.scene->tracks.size());
    for (const auto& t : c.scene->tracks) clips.push_back(clip_of(*t));
    return obj({{"deckId", c.deck_id.word()},
                {"index", uint(c.index)},
                {"scene", types::scene_value(*c.scene)},
                {"clips", Value(std::move(clips))}});
  }
  Value operator()(const SceneRemove& c) const { return obj({{"sceneId", id(c.scene_id)}}); }
  Value operator()(const SceneMove& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"deckId", c.deck_id.word()}, {"index", uint(c.index)}});
  }
  Value operator()(const BusInsert& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"index", uint(c.index)}, {"bus", types::bus_value(*c.bus)}});
  }
  Value operator()(const BusRemove& c) const { return obj({{"busId", id(c.bus_id)}}); }
  Value operator()(const SlotInsert& c) const {
    return obj({{"owner", id(c.owner)}, {"index", uint(c.index)}, {"slot", types::slot_value(*c.slot)}});
  }
  Value operator()(const SlotRemove& c) const { return obj({{"slotId", id(c.slot_id)}}); }
  Value operator()(const SlotMove& c) const { return obj({{"slotId", id(c.slot_id)}, {"index", uint(c.index)}}); }
  Value operator()(const SlotSetEnabled& c) const {
    return obj({{"slotId", id(c.slot_id)}, {"enabled", c.enabled}});
  }
  Value operator()(const SlotSetParams& c) const {
    return obj({{"slotId", id(c.slot_id)}, {"params", c.params.to_value()}});
  }
  Value operator()(const SamplerSetZones& c) const {
    qor_json::Array zones;
    zones.reserve(c.zones.size());
    for (const auto& z : c.zones) zones.push_back(types::zone_value(z));
    return obj({{"slotId", id(c.slot_id)}, {"zones", Value(std::move(zones))}});
  }
  // Set and fold share one params shape; the command name alone tells them apart in the written
  // form.
  Value operator()(const PluginSetStateRef& c) const { return state(c.slot_id, c.state_ref); }
  Value operator()(const PluginFoldStateRef& c) const { return state(c.slot_id, c.state_ref); }
  // Each member is written in full as its own command and params pair, which is the shape
  // de_member reads.
  Value operator()(const Batch& c) const {
    qor_json::Array intents;
    intents.reserve(c.intents.size());
    for (const auto& m : c.intents) intents.push_back(m.to_value());
    return obj({{"intents", Value(std::move(intents))}});
  }
  Value operator()(const ArrangementInsert& c) const {
    qor_json::Object o{{"arrangementId", c.arrangement_id}, {"doc", c.doc.str()}};
    // An absent log leaves the key out instead of writing null, since the decoder asks whether the
    // key is present before reading it.
    if (c.log) o.insert_or_assign("log", c.log->str());
    return obj(std::move(o));
  }
  Value operator()(const ArrangementRemove& c) const { return obj({{"arrangementId", c.arrangement_id}}); }
  Value operator()(const AudioClipInsert& c) const {
    return obj({{"trackId", id(c.track_id)}, {"index", uint(c.index)}, {"clip", types::audio_clip_value(*c.clip)}});
  }
  Value operator()(const AudioClipRemove& c) const { return obj({{"clipId", id(c.clip_id)}}); }
  Value operator()(const ProjectStripBuiltInFx& c) const {
    return obj({{"slotIds", ids_value(&c.slot_ids)}});
  }
  Value operator()(const MetaPatch& c) const {
    qor_json::Object target{{"kind", c.target.word()}};
    // The id is written when the target has one. A project target without an id therefore carries
    // just its kind.
    if (c.target.id) target.insert_or_assign("id", id(*c.target.id));
    qor_json::Array remove;
    remove.reserve(c.remove.size());
    for (const auto& k : c.remove) remove.emplace_back(k);
    return obj({{"target", obj(std::move(target))}, {"set", Value(c.set)}, {"remove", Value(std::move(remove))}});
  }
  Value operator()(const SceneSetChords& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"chords", app_data::chords_value(c.chords)}});
  }
  Value operator()(const SceneSetKey& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"key", c.key ? app_data::key_value(*c.key) : Value()}});
  }
  Value operator()(const SceneSetKind& c) const {
    return obj({{"sceneId", id(c.scene_id)}, {"kind", app_data::kind_value(c.kind)}});
  }
  Value operator()(const EntitySetData& c) const {
    // With no entry, ref is null and both lists are empty, yet all six keys are still written.
    // undo comes from the set itself and not from the entry, so it has a value even then.
    const auto& e = c.set.entry;
    return obj({{"target", c.target.to_value()},
                {"key", c.key},
                {"ref", e ? Value(e->ref.str()) : Value()},
                {"blobs", refs_value(e && e->blobs ? e->blobs.get() : nullptr)},
                {"ids", ids_value(e && e->ids ? e->ids.get() : nullptr)},
                {"undo", c.set.undo}});
  }

  // A missing reference is written as null, which the decoder's state_ref reads back as an empty
  // optional.
  static Value state(const uuid::Uuid& slot, const std::optional<types::BlobRef>& ref) {
    return obj({{"slotId", id(slot)}, {"stateRef", ref ? Value(ref->str()) : Value()}});
  }
};

}  // namespace

// kind is used as an index with no range check, so it must be one of the table's values.
std::string_view name_of(Kind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

namespace {

// The names ordered by length, and where each length's run starts: a lookup
// (one for every command decoded, a journal's replay included) compares only
// the names of its own length.
constexpr std::size_t kLongestName = 32;
// order holds Kind numbers grouped by name length. Names of length n occupy order from start[n] up
// to, but not including, start[n + 1]: with start[10] = 4 and start[11] = 7, entries 4, 5 and 6
// are the candidates. start has two extra places, one for length 0 and one for the end of the
// longest run.
struct NamesByLength {
  std::array<std::uint8_t, kCommandCount> order{};
  std::array<std::uint8_t, kLongestName + 2> start{};
};
// Built at compile time, one pass over the names per length. Within a length the names keep table
// order, and a length without names gets an empty run because its start equals the next one.
// Positions and Kind numbers are stored in a byte, so the command count has to fit one.
constexpr NamesByLength kNamesByLength = [] {
  NamesByLength t;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= kLongestName; ++len) {
    t.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < kCommandCount; ++i)
      if (kNames[i].size() == len) t.order[at++] = static_cast<std::uint8_t>(i);
  }
  t.start[kLongestName + 1] = static_cast<std::uint8_t>(at);
  return t;
}();
// A name above the limit lands in no run, so the final position falls short of the command count
// and the build stops.
static_assert(kNamesByLength.start[kLongestName + 1] == kCommandCount, "a command name is longer than kLongestName");

}  // namespace

std::optional<Kind> kind_of(std::string_view name) noexcept {
  // Also keeps the index name.size() + 1 below inside start: the longest accepted length, 32,
  // reads start[33], its last element.
  if (name.size() > kLongestName) return std::nullopt;
  const auto& t = kNamesByLength;
  for (std::size_t k = t.start[name.size()]; k < t.start[name.size() + 1]; ++k)
    if (kNames[t.order[k]] == name) return static_cast<Kind>(t.order[k]);
  return std::nullopt;
}

std::string_view MetaTarget::word() const noexcept {
  switch (kind) {
    case Kind::Project: return "project";
    case Kind::Scene: return "scene";
    case Kind::Track: return "track";
    case Kind::AudioClip: return "audioClip";
  }
  // Reached when kind holds a value outside the four cases.
  return "project";
}

// Written out because the track is held by pointer: comparing the pointers would make two equal
// inserts differ whenever their records were allocated separately. The other inserts below follow
// the same pattern.
bool operator==(const TrackInsert& a, const TrackInsert& b) noexcept {
  return a.scene_id == b.scene_id && a.index == b.index && same_record(a.track, b.track);
}
bool operator==(const SceneInsert& a, const SceneInsert& b) noexcept {
  return a.deck_id == b.deck_id && a.index == b.index && same_record(a.scene, b.scene);
}
bool operator==(const BusInsert& a, const BusInsert& b) noexcept {
  return a.scene_id == b.scene_id && a.index == b.index && same_record(a.bus, b.bus);
}
bool operator==(const SlotInsert& a, const SlotInsert& b) noexcept {
  return a.owner == b.owner && a.index == b.index && same_record(a.slot, b.slot);
}
bool operator==(const AudioClipInsert& a, const AudioClipInsert& b) noexcept {
  return a.track_id == b.track_id && a.index == b.index && same_record(a.clip, b.clip);
}
// Compares members in order, each through Command's own equality, so nested records are again
// compared by content.
bool operator==(const Batch& a, const Batch& b) noexcept { return a.intents == b.intents; }

// The moves stay what the variant's own would be.
static_assert(std::is_nothrow_move_constructible_v<Command::Alt> && std::is_nothrow_move_assignable_v<Command::Alt>);
Command::Command(const Command& o) = default;
Command::Command(Command&& o) noexcept = default;
Command& Command::operator=(const Command& o) = default;
Command& Command::operator=(Command&& o) noexcept = default;
Command::~Command() = default;
// The variant compares which alternative is active first, then calls that alternative's operator,
// including the hand-written ones here.
bool operator==(const Command& a, const Command& b) noexcept { return a.alt_ == b.alt_; }

// The settings are free-form JSON and go through same_json, so a setting of 1 equals 1.0. Having
// settings on one side alone makes the two unequal before either is read.
bool operator==(const SlotSetParams& a, const SlotSetParams& b) noexcept {
  if (a.slot_id != b.slot_id || a.params.settings.has_value() != b.params.settings.has_value()) return false;
  if (a.params.settings && !same_json(*a.params.settings, *b.params.settings)) return false;
  // Every other field is typed; compare them with the settings set aside.
  auto x = a.params, y = b.params;
  // x and y are copies, so clearing their settings leaves the compared commands untouched.
  x.settings.reset();
  y.settings.reset();
  return x == y;
}

// Walks both sets in step. Equal sizes, checked first, keep j from running past its end, and
// pairing by position works because objects hold their members in ascending key order. remove is
// compared in order, which the decoder has made sorted and free of repeats.
bool operator==(const MetaPatch& a, const MetaPatch& b) noexcept {
  if (a.target != b.target || a.remove != b.remove || a.set.size() != b.set.size()) return false;
  for (auto i = a.set.begin(), j = b.set.begin(); i != a.set.end(); ++i, ++j)
    if (i->key != j->key || !same_json(i->value, j->value)) return false;
  return true;
}

// Compares JSON by meaning where numbers are concerned: the stored representation of a number does
// not count, its value does. Arrays and objects recurse so that the rule also reaches nested
// numbers.
bool same_json(const Value& a, const Value& b) noexcept {
  if (a.is_number() && b.is_number()) {
    using qor_json::NumberRep;
    // A non-negative i64 is the same integer as its u64.
    auto integer = [](qor_json::Number n) {
      // Brings a non-negative signed integer to the unsigned form, so 5 stored as I64 and 5 stored
      // as U64 meet as the same representation. Negative integers stay signed.
      if (n.rep == NumberRep::I64 && n.i >= 0) return qor_json::Number::of_u64(static_cast<std::uint64_t>(n.i));
      return n;
    };
    const auto x = integer(a.as_number()), y = integer(b.as_number());
    // Two integers are compared exactly. Through double, 9007199254740993 and 9007199254740992
    // would collapse into one value, since a double has 53 bits of precision.
    if (x.rep != NumberRep::F64 && y.rep != NumberRep::F64) return x == y;
    // With a float on either side both become doubles, so the integer 1 equals 1.0.
    return x.to_double() == y.to_double();
  }
  // Numbers have been dealt with above, so from here a difference of type is a difference of
  // value.
  if (a.type() != b.type()) return false;
  if (const auto* xa = a.get_array()) {
    const auto& ya = b.as_array();
    if (xa->size() != ya.size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i)
      if (!same_json((*xa)[i], ya[i])) return false;
    return true;
  }
  if (const auto* xo = a.get_object()) {
    // Members are paired by position, which relies on both objects keeping their keys in the same
    // order.
    const auto& yo = b.as_object();
    if (xo->size() != yo.size()) return false;
    for (auto i = xo->begin(), j = yo.begin(); i != xo->end(); ++i, ++j)
      if (i->key != j->key || !same_json(i->value, j->value)) return false;
    return true;
  }
  // Leaves the values with nothing nested in them: strings, booleans and null.
  return a == b;
}

Value Command::params() const { return std::visit(Params{}, alt_); }

// Gives the object form that de_member takes apart again, and that a batch uses for its members.
Value Command::to_value() const { return obj({{"command", name()}, {"params", params()}}); }

}  // namespace qor_model::command
