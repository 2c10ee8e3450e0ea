// Edited documents survive the package: random edit sequences drawn from every
// command of the intent layer (with undos of the last edit in between) are
// applied to a small song, and after every edit the document is written as
// project.json with its clip files and read back strictly at the current
// format; the result must equal the edited document and write the same bytes.
// Fixed seeds, so every run and every platform draws the same sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apply2_fixture.hpp"

namespace project_property_test {

using namespace apply2_fixture;
namespace command = qor_model::command;
namespace entity_data = qor_model::entity_data;
namespace app_data = qor_model::app_data;
using command::Kind;

namespace {

constexpr std::uint32_t kFormat = 15;  // the newest format step

// A small fixed generator: the same sequence on every platform.
struct Rng {
  // The state must start nonzero: shifts and xors of zero give zero, so a zero seed would make
  // every draw 0. A nonzero state does not become zero later.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives a number from 0 to n - 1 by remainder; the slight bias does not matter for the small n
  // used here. With n = 0 it returns 0 and leaves the state untouched, so no draw is used up.
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  // Uses one draw: chance(30) is true for the remainders 0 to 29.
  bool chance(unsigned percent) { return below(100) < percent; }
};

// The vector must not be empty, since below(0) gives 0 and v[0] would then be out of range;
// callers check first or rely on the guarantees in Gen::of. The result is a reference into the
// vector, so it is valid only as long as the vector is.
template <class T>
const T& pick(Rng& r, const std::vector<T>& v) {
  return v[r.below(v.size())];
}

// The generator draws its blob references from these few helpers, and the test enters each
// combination in the harness's known set. A new letter or kind used by the generator has to be
// added to that list as well.
types::BlobRef audio(char c) { return blob("audio", c, "wav"); }
types::BlobRef state(char c) { return blob("plugin-state", c, "vststate"); }
types::BlobRef data_blob() { return blob("data", 'd', "json"); }
types::BlobRef arr_doc() { return blob("intent-data", 'e', "json"); }
types::BlobRef arr_log() { return blob("intent-data", 'f', "jsonl"); }

app_data::Meta meta_of(qor_json::Object m) { return app_data::Meta::from_map(std::move(m)); }

// What the generator needs to find in a document.
struct View {
  struct SlotAt {
    types::SlotPtr slot;
    Uuid owner;
    // Length of the chain the slot sits in, itself included, so at least 1. It bounds the target
    // index when a slot is moved.
    std::size_t chain_size = 0;
    bool on_track = false;
  };
  std::vector<std::pair<types::DeckId, types::ScenePtr>> scenes;
  std::vector<types::TrackPtr> tracks;
  std::vector<types::BusPtr> buses;
  std::vector<SlotAt> slots;
  std::vector<std::pair<types::TrackPtr, types::AudioClipPtr>> audio_clips;

  // Walks the scenes in document order, taking each scene's track chains before its bus chains.
  // The order matters for repeatability, because pick chooses by position: another order would
  // turn the same draw into a different command.
  explicit View(const types::Project& p) : scenes(p.scenes()), tracks(p.tracks()), audio_clips(p.audio_clips()) {
    for (const auto& [d, s] : scenes) {
      for (const auto& t : s->tracks)
        for (const auto& sl : t->chain) slots.push_back({sl, t->id, t->chain.size(), true});
      for (const auto& b : s->buses) {
        buses.push_back(b);
        for (const auto& sl : b->chain) slots.push_back({sl, b->id, b->chain.size(), false});
      }
    }
  }
  // Keeps the slots whose kind variant holds K, in View order. The entries are copies, so the
  // result can be extended or outlive the call, but it may be empty and must be checked before
  // pick.
  template <class K>
  std::vector<SlotAt> slots_of() const {
    std::vector<SlotAt> out;
    for (const auto& s : slots)
      if (std::holds_alternative<K>(s.slot->kind)) out.push_back(s);
    return out;
  }
};

// Counts the deck clones at the start of the deck and stops at the first ordinary scene. The
// generator's index arithmetic treats clones as one unbroken group at the front, so this count is
// also the position of the first ordinary scene.
std::size_t clone_front(const types::Deck& d) {
  std::size_t n = 0;
  while (n < d.scenes.size() && d.scenes[n]->is_deck_clone()) ++n;
  return n;
}

// Random commands against a document, every one of the 41 kinds; most of them
// apply, the rest are refused and passed over.
struct Gen {
  Rng rng;
  // The first id handed out is 1001, well clear of the ids 1 to 14 that start() uses. Ids spent on
  // a refused command are not taken back.
  std::uint64_t fresh = 1000;
  // Arrangements inserted so far, for "arrangement.remove".
  std::set<std::string> arrangements;

  Uuid next_id() { return id(++fresh); }
  // Half decibels are exact in binary, so they survive conversion to a narrower float and to text:
  // a draw of 7 gives -3.5. A draw of 0 gives -0.0, which compares equal to 0.
  double level() { return -static_cast<double>(rng.below(121)) / 2; }  // [-60, 0] in half decibels

  std::shared_ptr<const types::Clip> clip(Uuid cid) {
    std::vector<types::Note> notes;
    // Zero to three notes, so empty clips are drawn too. The first values are 0, 48000 and 96000
    // and the second is 24000, which keeps the notes distinct; the last value runs from 1 to 127
    // and is never 0.
    const std::uint64_t n = rng.below(4);
    for (std::uint64_t i = 0; i < n; ++i)
      notes.push_back(types::Note{static_cast<std::uint32_t>(i * 48000), 24000, static_cast<std::uint8_t>(36 + rng.below(60)),
                                  static_cast<std::uint8_t>(1 + rng.below(127))});
    std::sort(notes.begin(), notes.end());
    auto c = std::make_shared<types::Clip>();
    c->id = cid;
    c->notes = std::make_shared<const std::vector<types::Note>>(std::move(notes));
    return c;
  }

  types::SlotPtr slot(bool first_of_track) {
    const Uuid sid = next_id();
    // The default case, a sampler, is reached only by a draw of 4, which needs the range of five.
    // That is how samplers are kept to calls that ask for the first slot of a track; bus chains
    // and later positions draw from the other four kinds.
    switch (rng.below(first_of_track ? 5 : 4)) {
      case 0: {
        types::External e;
        e.identifier = "vst3:prop-" + std::to_string(rng.below(3));
        if (rng.chance(50)) e.state_ref = state('c');
        if (rng.chance(30)) e.dry = 0.25f;
        return std::make_shared<const types::Slot>(types::Slot{sid, rng.chance(80), e});
      }
      case 1: return builtin(sid, rng.chance(50) ? types::TracktionFx::Reverb : types::TracktionFx::Delay);
      case 2: return ducker(sid);
      case 3: return std::make_shared<const types::Slot>(types::Slot{sid, true, types::Motion{}});
      default: return sampler(sid, zones());
    }
  }

  std::vector<types::Zone> zones() {
    std::vector<types::Zone> z{types::Zone{audio('a'), 60, 0, 59, false}};
    // The second zone's range, 60 to 127, starts right after the first one's 0 to 59, so the two
    // never overlap. Without it the upper half stays uncovered.
    if (rng.chance(50)) z.push_back(types::Zone{audio('b'), 72, 60, 127, rng.chance(50)});
    return z;
  }

  types::AudioClipPtr audio_clip_rec() {
    types::AudioClip a{.id = next_id(), .source = audio(rng.chance(50) ? 'a' : 'b')};
    a.start_frames = rng.below(480000);
    // The added 1 keeps the length between 1 and 96000, so no clip of zero length is drawn.
    a.length_frames = 1 + rng.below(96000);
    a.gain_db = -static_cast<double>(rng.below(24)) / 4;  // exact f32 values
    if (rng.chance(30)) a.meta = meta_of({{"app.take", qor_json::Value(rng.below(9))}});
    return std::make_shared<const types::AudioClip>(std::move(a));
  }

  // Both lists are empty but not null. The undo flag is the caller's choice, and for a key that
  // already exists it has to match the stored entry, as entity_set arranges.
  entity_data::DataEntry entry(bool undo) {
    return entity_data::DataEntry{data_blob(), std::make_shared<const std::vector<types::BlobRef>>(),
                                  std::make_shared<const std::vector<Uuid>>(), undo};
  }

  // The argument lists the buses of the scene the track is going into. The track may be routed
  // only to one of those, so passing another scene's buses would build a route that leaves the
  // scene.
  types::TrackPtr track_rec(const std::vector<Uuid>& buses) {
    auto t = track(next_id(), next_id());
    t.name = "track " + std::to_string(fresh);
    // The clip gets new notes under the id it already had, so the track and its clip still belong
    // together.
    t.clip = clip(t.clip->id);
    if (rng.chance(30)) t.role = "lead";
    t.level_db = level();
    // Steps of a tenth from -1 to 1: a draw of 0 gives -1, 5 gives -0.5 and 20 gives 1. Most
    // tenths have no exact binary form, so these values also test how numbers are written and read
    // back.
    t.pan = static_cast<double>(rng.below(21)) / 10 - 1;
    t.muted = rng.chance(20);
    if (rng.chance(40)) t.chain.push_back(slot(true));
    if (rng.chance(30)) t.chain.push_back(slot(false));
    if (rng.chance(40)) t.audio_clips.push_back(audio_clip_rec());
    if (!buses.empty() && rng.chance(50)) t.bus_id = pick(rng, buses);
    if (rng.chance(20)) t.volume_automation = {{0, -6}, {2.5, 0}};
    if (rng.chance(15)) t.dormant = true;
    if (rng.chance(20)) t.alt_group = types::AltGroup{"g" + std::to_string(rng.below(3)), static_cast<std::uint16_t>(rng.below(8))};
    // The range starts at 100000 and ends at 999998, so there are six digits after the # without
    // any padding.
    if (rng.chance(30)) t.meta = meta_of({{"app.color", qor_json::Value("#" + std::to_string(100000 + rng.below(899999)))}});
    if (rng.chance(20)) t.data = t.data.with("com.example/track", entry(true));
    return share(std::move(t));
  }

  types::BusPtr bus_rec() {
    auto b = bus(next_id());
    b.generator_type = rng.chance(50) ? "kick" : "";
    b.level_db = level();
    if (rng.chance(50)) b.chain.push_back(slot(false));
    return share(std::move(b));
  }

  app_data::Chords chords(const types::Scene& s) {
    // Length of one beat of the scene's meter: 48000 for a denominator of 4 and 24000 for 8. Both
    // divide 192000 evenly.
    const std::uint32_t beat = 192000 / s.meter.den;
    const std::uint64_t beats = std::uint64_t{s.meter.num} * s.length_bars;
    std::vector<app_data::Segment> seg{{0, beat, "C", "maj"}};
    // The second segment reaches two beats into the scene, so it is added only if the scene has
    // that many. One bar of 3/4 has three beats and gets segments at 0 and 48000.
    if (beats >= 2) seg.push_back({beat, 2ull * beat, "G", rng.chance(50) ? "min" : "7"});
    app_data::Chords c;
    c.locked = rng.chance(30);
    // The range is -500 to 499, so negative seeds go through the document too.
    if (rng.chance(30)) c.seed = static_cast<std::int64_t>(rng.below(1000)) - 500;
    c.segments = std::make_shared<const std::vector<app_data::Segment>>(std::move(seg));
    return c;
  }

  app_data::SceneKind kind(const View& v, const Uuid& self) {
    // A scene does not refer to itself, so its own id is left out. A scene still being built is
    // not in the View, and then every existing scene is a candidate.
    std::vector<Uuid> others;
    for (const auto& [d, s] : v.scenes)
      if (s->id != self) others.push_back(s->id);
    if (others.empty() || rng.chance(30)) return {};
    app_data::SceneKind k{true, std::nullopt, std::nullopt};
    // The two ends are drawn independently: either may be missing, both may be, or both may name
    // the same scene.
    if (rng.chance(60)) k.from = pick(rng, others);
    if (rng.chance(60)) k.to = pick(rng, others);
    return k;
  }

  types::ScenePtr scene_rec(const View& v, bool as_clone) {
    auto s = scene(next_id(), "scene " + std::to_string(fresh));
    s.length_bars = static_cast<std::uint16_t>(1 + rng.below(8));
    if (rng.chance(30)) s.meter = types::Meter{3, 4};
    s.level_db = level();
    std::vector<Uuid> bus_ids;
    // The count is drawn once, when the loop starts, giving no bus or one. Buses are built before
    // tracks because the tracks choose their route from bus_ids; each id is read before the bus is
    // moved into the scene.
    for (std::uint64_t i = rng.below(2); i > 0; --i) {
      auto b = bus_rec();
      bus_ids.push_back(b->id);
      s.buses.push_back(std::move(b));
    }
    for (std::uint64_t i = rng.below(3); i > 0; --i) s.tracks.push_back(track_rec(bus_ids));
    // Has to follow the length and meter draws above, since chords() reads both to decide which
    // segments fit.
    if (rng.chance(40)) s.chords = chords(s);
    if (rng.chance(40)) s.key = app_data::Key{rng.chance(50) ? "C" : "F#", rng.chance(50) ? "major" : "minor"};
    s.kind = kind(v, s.id);
    qor_json::Object m;
    if (rng.chance(30)) m.insert_or_assign("app.mood", qor_json::Value("calm"));
    // This meta key is what marks a scene as a deck clone, and its value here is the id of a scene
    // already in the document. SceneInsert draws the index to suit the same as_clone flag.
    if (as_clone) m.insert_or_assign("app.qorDeckClone", qor_json::Value(pick(rng, v.scenes).second->id.str()));
    s.meta = meta_of(std::move(m));
    if (rng.chance(20)) s.data = s.data.with("com.example/scene", entry(false));
    return share(std::move(s));
  }

  // Chooses a target first and then a change for it. The clone cases return early with a change of
  // their own, so a clone mark is not combined with the note or weights edits. The track case
  // needs at least one track, which of() ensures before it calls this.
  command::MetaPatch meta_patch(const types::Project& p, const View& v) {
    command::MetaPatch m;
    switch (rng.below(5)) {
      case 0: m.target = {command::MetaTarget::Kind::Project, rng.chance(50) ? std::optional(p.id) : std::nullopt}; break;
      case 1: m.target = {command::MetaTarget::Kind::Scene, pick(rng, v.scenes).second->id}; break;
      case 2: m.target = {command::MetaTarget::Kind::Track, pick(rng, v.tracks)->id}; break;
      case 3:
        if (!v.audio_clips.empty()) {
          m.target = {command::MetaTarget::Kind::AudioClip, pick(rng, v.audio_clips).second->id};
          break;
        }
        [[fallthrough]];
      default: {
        // A deck clone made or ended at the end of its deck's clone front.
        const auto d = rng.below(2);
        const auto& deck = *p.decks[d];
        // Only the two scenes at the border of the clone group are touched, so the group stays
        // unbroken. With two clones among five scenes, either index 1 loses its mark or index 2
        // gains one; marking index 3 would leave an ordinary scene between clones.
        const std::size_t front = clone_front(deck);
        if (front > 0 && rng.chance(40)) {
          m.target = {command::MetaTarget::Kind::Scene, deck.scenes[front - 1]->id};
          m.remove = {"app.qorDeckClone"};
          return m;
        }
        if (front < deck.scenes.size()) {
          m.target = {command::MetaTarget::Kind::Scene, deck.scenes[front]->id};
          m.set.insert_or_assign("app.qorDeckClone", qor_json::Value(deck.scenes[front]->id.str()));
          return m;
        }
        // Reached when the deck has no ordinary scene left to mark and no clone was chosen to be
        // ended; the project then takes an ordinary meta edit.
        m.target = {command::MetaTarget::Kind::Project, std::nullopt};
      }
    }
    switch (rng.below(3)) {
      case 0: m.set.insert_or_assign("app.note", qor_json::Value("n" + std::to_string(rng.below(5)))); break;
      // A fraction and a whole number in one array, so both forms of JSON number have to come back
      // as they were written.
      case 1: m.set.insert_or_assign("app.weights", qor_json::Value(qor_json::Array{qor_json::Value(0.25), qor_json::Value(3)})); break;
      default: m.remove = {"app.note"};
    }
    return m;
  }

  Command entity_set(const types::Project& p, const View& v) {
    command::EntitySetData d;
    // Points at the data of whichever entity is chosen below, so the lookup of the key sees the
    // same entity the command will edit.
    const entity_data::EntityData* held = &p.data;
    switch (rng.below(3)) {
      case 0: d.target = {entity_data::DataTarget::Kind::Project, std::nullopt}; break;
      case 1: {
        const auto& s = pick(rng, v.scenes).second;
        d.target = {entity_data::DataTarget::Kind::Scene, s->id};
        held = &s->data;
        break;
      }
      default: {
        const auto& t = pick(rng, v.tracks);
        d.target = {entity_data::DataTarget::Kind::Track, t->id};
        held = &t->data;
      }
    }
    d.key = "com.example/k" + std::to_string(rng.below(2));
    const auto* was = held->get(d.key);
    // An existing entry keeps its undo flag, and only a new key draws one. With just two keys per
    // entity, later draws often meet an existing entry. Removal, a request without an entry, is
    // drawn only for a key that is present.
    const bool undo = was ? was->undo : rng.chance(50);
    if (was && rng.chance(40)) d.set = entity_data::SetRequest{std::nullopt, undo};
    else d.set = entity_data::SetRequest{entry(undo), undo};
    return d;
  }

  // Sets only the fields that belong to the slot's kind. The last branch takes whatever is neither
  // a ducker nor a motion slot, so the caller must pass nothing but those two and external
  // plugins.
  command::SlotSetParams slot_params(const View::SlotAt& at) {
    qor_model::slot_params::SlotParams sp;
    if (std::holds_alternative<types::Ducker>(at.slot->kind)) {
      sp.amount = static_cast<double>(rng.below(11)) / 10;
      if (rng.chance(50)) sp.preset = rng.chance(50) ? types::DuckPreset::Hard : types::DuckPreset::Classic;
    } else if (std::holds_alternative<types::Motion>(at.slot->kind)) {
      sp.amount = static_cast<double>(rng.below(11)) / 10;
      if (rng.chance(50)) sp.phase = 0.5;
    } else {
      // These values are exact as floats, so narrowing and printing cannot change them.
      sp.wet = rng.chance(50) ? 0.5f : 0.75f;
      if (rng.chance(50)) sp.dry = 0.125f;
    }
    return command::SlotSetParams{at.slot->id, std::move(sp)};
  }

  // One command of the given kind against the document; a harmless tempo
  // change when the document offers nothing the kind could edit.
  Command of(Kind k, const types::Project& p, const View& v) {
    // The scene, the track and the fallback tempo are drawn before the switch, whether or not the
    // kind uses them. Adding, removing or reordering a draw changes every later command of a seed.
    // The names refer into the View, which must outlive the call.
    const auto& [deck_of_scene, sc] = pick(rng, v.scenes);  // scenes are never removed below two
    std::vector<Uuid> scene_buses;
    for (const auto& b : sc->buses) scene_buses.push_back(b->id);
    // A song whose tracks went with their scenes gets a track first.
    if (v.tracks.empty()) return command::TrackInsert{sc->id, 0, track_rec(scene_buses)};
    const auto& t = pick(rng, v.tracks);
    const Command fallback = command::ProjectSetTempo{static_cast<double>(60 + rng.below(180))};
    switch (k) {
      // The index may equal the track count, which appends. The braces matter: a braced list is
      // evaluated left to right, so the index is drawn before the track on every compiler, while
      // the order of function arguments is not fixed.
      case Kind::TrackInsert: return command::TrackInsert{sc->id, rng.below(sc->tracks.size() + 1), track_rec(scene_buses)};
      case Kind::TrackRemove: return v.tracks.size() > 2 ? Command(command::TrackRemove{t->id}) : fallback;
      case Kind::TrackRename: return command::TrackRename{t->id, "renamed " + std::to_string(rng.below(9))};
      case Kind::TrackSetDormant: return command::TrackSetDormant{t->id, !t->dormant};
      case Kind::TrackSetAltGroup:
        if (t->alt_group && rng.chance(40)) return command::TrackSetAltGroup{t->id, std::nullopt};
        return command::TrackSetAltGroup{t->id, types::AltGroup{"g" + std::to_string(rng.below(3)), static_cast<std::uint16_t>(rng.below(9))}};
      case Kind::TrackMove: {
        // Within its own scene the track is taken out before it is put back, so there is one
        // position fewer. For a scene of three tracks the index is 0 to 2 if the track is already
        // there and 0 to 3 if it comes from elsewhere.
        const bool same = std::any_of(sc->tracks.begin(), sc->tracks.end(), [&](const auto& x) { return x->id == t->id; });
        std::optional<Uuid> to_bus;
        // The route is drawn from the destination scene's buses, not from those of the scene the
        // track leaves.
        if (!scene_buses.empty() && rng.chance(50)) to_bus = pick(rng, scene_buses);
        return command::TrackMove{t->id, sc->id, rng.below(sc->tracks.size() + (same ? 0 : 1)), to_bus};
      }
      case Kind::MixSetLevel:
        if (rng.chance(25)) return command::MixSetLevel{types::DeckId{rng.chance(50) ? types::DeckId::LoopA : types::DeckId::LoopB}, level()};
        if (!v.buses.empty() && rng.chance(30)) return command::MixSetLevel{pick(rng, v.buses)->id, level()};
        return command::MixSetLevel{t->id, level()};
      case Kind::MixSetPan: return command::MixSetPan{t->id, static_cast<double>(rng.below(21)) / 10 - 1};
      case Kind::MixSetMute: return command::MixSetMute{rng.chance(30) ? sc->id : t->id, rng.chance(50)};
      case Kind::MixSetSolo:
        if (!v.buses.empty() && rng.chance(30)) return command::MixSetSolo{pick(rng, v.buses)->id, rng.chance(50)};
        return command::MixSetSolo{t->id, rng.chance(50)};
      case Kind::MixSetVolumeAutomation: {
        if (rng.chance(30)) return command::MixSetVolumeAutomation{t->id, {}};
        return command::MixSetVolumeAutomation{t->id, {{0, -static_cast<double>(rng.below(24))}, {1.5, -3}, {4, 0}}};
      }
      case Kind::ClipEditNotes: {
        std::vector<types::Note> remove;
        // The removed note is copied from the clip itself, so the command names a note that is
        // really there. An empty clip skips the removal and gets only the new note.
        if (t->clip->size() > 0 && rng.chance(50)) remove.push_back((*t->clip->notes)[rng.below(t->clip->size())]);
        std::vector<types::Note> add{{static_cast<std::uint32_t>(rng.below(8) * 24000), 12000,
                                      static_cast<std::uint8_t>(40 + rng.below(40)), 100}};
        return command::ClipEditNotes{t->clip->id, std::move(remove), std::move(add)};
      }
      case Kind::ProjectSetTempo: return fallback;
      case Kind::ProjectSetMeter:
        return command::ProjectSetMeter{types::Meter{static_cast<std::uint8_t>(1 + rng.below(12)), static_cast<std::uint8_t>(rng.chance(50) ? 4 : 8)}};
      case Kind::SceneSetLength: return command::SceneSetLength{sc->id, static_cast<std::uint16_t>(1 + rng.below(16))};
      case Kind::SceneRename: return command::SceneRename{sc->id, "scene " + std::to_string(rng.below(99))};
      case Kind::SceneSetMeter:
        return command::SceneSetMeter{sc->id, types::Meter{static_cast<std::uint8_t>(2 + rng.below(6)), static_cast<std::uint8_t>(rng.chance(50) ? 4 : 8)}};
      case Kind::SceneInsert: {
        const std::uint8_t d = static_cast<std::uint8_t>(rng.below(2));
        const auto& deck = *p.decks[d];
        const std::size_t front = clone_front(deck);
        const bool as_clone = rng.chance(30);
        // The position is drawn within the scene's own group, without adding the clone count for
        // ordinary scenes. With two clones among five scenes, a clone draws 0 to 2 and an ordinary
        // scene 0 to 3.
        const std::uint64_t index = rng.below((as_clone ? front : deck.scenes.size() - front) + 1);
        return command::SceneInsert{types::DeckId{static_cast<types::DeckId::Value>(d)}, index, scene_rec(v, as_clone)};
      }
      case Kind::SceneRemove: return v.scenes.size() > 2 ? Command(command::SceneRemove{sc->id}) : fallback;
      case Kind::SceneMove: {
        const std::uint8_t d = static_cast<std::uint8_t>(rng.below(2));
        const auto& target = *p.decks[d];
        const std::size_t front = clone_front(target);
        const bool same = deck_of_scene.value == d;
        // Counts the other scenes of the same group in the target deck. In a deck of five with two
        // clones, a clone moving within it has room 1 and draws 0 or 1; an ordinary scene has room
        // 2 and draws 0 to 2. The unsigned front - 1 relies on the moved clone being part of the
        // counted front.
        const std::size_t room = sc->is_deck_clone() ? (same ? front - 1 : front)
                                                     : target.scenes.size() - (same ? 1 : 0) - front;
        return command::SceneMove{sc->id, types::DeckId{static_cast<types::DeckId::Value>(d)}, rng.below(room + 1)};
      }
      case Kind::BusInsert: return command::BusInsert{sc->id, rng.below(sc->buses.size() + 1), bus_rec()};
      case Kind::BusRemove: return v.buses.empty() ? fallback : Command(command::BusRemove{pick(rng, v.buses)->id});
      case Kind::SlotInsert: {
        if (!v.buses.empty() && rng.chance(30)) {
          const auto& b = pick(rng, v.buses);
          return command::SlotInsert{b->id, rng.below(b->chain.size() + 1), slot(false)};
        }
        // True while no sampler heads the chain. Only then may a sampler be drawn, and it goes to
        // index 0; slot(true) can still return one of the other kinds.
        const bool first = t->chain.empty() || !std::holds_alternative<types::Sampler>(t->chain[0]->kind);
        const bool as_sampler = first && rng.chance(25);
        return command::SlotInsert{t->id, as_sampler ? 0 : rng.below(t->chain.size() + 1), as_sampler ? slot(true) : slot(false)};
      }
      case Kind::SlotRemove:
        return v.slots.empty() ? fallback : Command(command::SlotRemove{pick(rng, v.slots).slot->id});
      case Kind::SlotMove: {
        if (v.slots.empty()) return fallback;
        const auto& s = pick(rng, v.slots);
        // A move takes the slot out and puts it back, so the last valid index is one less than the
        // chain length.
        return command::SlotMove{s.slot->id, rng.below(s.chain_size)};
      }
      case Kind::SlotSetEnabled:
        if (v.slots.empty()) return fallback;
        else {
          const auto& s = pick(rng, v.slots);
          return command::SlotSetEnabled{s.slot->id, !s.slot->enabled};
        }
      case Kind::SlotSetParams: {
        // Gathers exactly the three kinds slot_params knows how to fill. Samplers and built-in
        // effects are left out.
        std::vector<View::SlotAt> owned = v.slots_of<types::Ducker>();
        for (auto& s : v.slots_of<types::Motion>()) owned.push_back(s);
        for (auto& s : v.slots_of<types::External>()) owned.push_back(s);
        return owned.empty() ? fallback : Command(slot_params(pick(rng, owned)));
      }
      case Kind::SamplerSetZones: {
        const auto samplers = v.slots_of<types::Sampler>();
        return samplers.empty() ? fallback : Command(command::SamplerSetZones{pick(rng, samplers).slot->id, zones()});
      }
      case Kind::PluginSetStateRef:
      case Kind::PluginFoldStateRef: {
        const auto ext = v.slots_of<types::External>();
        if (ext.empty()) return fallback;
        const Uuid sid = pick(rng, ext).slot->id;
        std::optional<types::BlobRef> ref;
        // Two different states are in use, so a command can replace one reference with another as
        // well as clear it or set it again.
        if (rng.chance(60)) ref = state(rng.chance(50) ? 'c' : '7');
        if (k == Kind::PluginSetStateRef) return command::PluginSetStateRef{sid, ref};
        return command::PluginFoldStateRef{sid, ref};
      }
      case Kind::IntentBatch: {
        command::Batch b;
        static constexpr Kind kMembers[] = {Kind::MixSetLevel, Kind::TrackRename, Kind::SlotInsert,
                                            Kind::MetaPatch,    Kind::BusInsert,   Kind::SceneSetKey};
        // Two or three members, all drawn against the document as it was before the batch, so a
        // later member does not take an earlier one into account. The list holds no batch kind,
        // which keeps the recursion one level deep, and the 6 must match its length.
        for (std::uint64_t i = 2 + rng.below(2); i > 0; --i) b.intents.push_back(of(kMembers[rng.below(6)], p, v));
        return b;
      }
      case Kind::ArrangementInsert: {
        // With only four ids, inserts soon meet an arrangement that is already held.
        const std::string aid = "arr-" + std::to_string(rng.below(4));
        return command::ArrangementInsert{aid, arr_doc(), rng.chance(50) ? std::optional(arr_log()) : std::nullopt};
      }
      case Kind::ArrangementRemove: {
        // With nothing to remove, an insert is made instead. The test records the kind of the
        // command it gets, so this counts as an insert and not as a removal.
        if (arrangements.empty()) return of(Kind::ArrangementInsert, p, v);
        auto it = arrangements.begin();
        // The set is ordered, so the same draw reaches the same id on every platform; an unordered
        // container would not promise that.
        std::advance(it, rng.below(arrangements.size()));
        return command::ArrangementRemove{*it};
      }
      case Kind::AudioClipInsert: return command::AudioClipInsert{t->id, rng.below(t->audio_clips.size() + 1), audio_clip_rec()};
      case Kind::AudioClipRemove:
        return v.audio_clips.empty() ? fallback : Command(command::AudioClipRemove{pick(rng, v.audio_clips).second->id});
      case Kind::ProjectStripBuiltInFx: {
        const auto fx = v.slots_of<types::Tracktion>();
        if (fx.empty()) return fallback;
        command::ProjectStripBuiltInFx strip;
        strip.slot_ids.push_back(pick(rng, fx).slot->id);
        // The second pick is independent of the first, so the list may name the same slot twice.
        if (fx.size() > 1 && rng.chance(50)) strip.slot_ids.push_back(pick(rng, fx).slot->id);
        return strip;
      }
      case Kind::MetaPatch: return meta_patch(p, v);
      // One time in five the chords are replaced by an empty value; otherwise they are built from
      // the scene's present meter and length.
      case Kind::SceneSetChords: return command::SceneSetChords{sc->id, rng.chance(20) ? app_data::Chords{} : chords(*sc)};
      case Kind::SceneSetKey:
        if (sc->key && rng.chance(40)) return command::SceneSetKey{sc->id, std::nullopt};
        return command::SceneSetKey{sc->id, app_data::Key{rng.chance(50) ? "Bb" : "E", rng.chance(50) ? "major" : "minor"}};
      case Kind::SceneSetKind: return command::SceneSetKind{sc->id, kind(v, sc->id)};
      case Kind::EntitySetData: return entity_set(p, v);
    }
    return fallback;
  }

  Command any(const types::Project& p) {
    const View v(p);
    // The cast needs the kinds to be numbered from 0 to kCommandCount - 1 without gaps. The View
    // is built anew for each draw, because the last applied edit may have changed the document.
    return of(static_cast<Kind>(rng.below(command::kCommandCount)), p, v);
  }
};

// The song the sequences start from: two scenes on loop-a (one with a bus),
// one on loop-b, three tracks.
types::ProjectPtr start() {
  auto s1 = scene(id(1));
  s1.length_bars = 4;
  s1.buses.push_back(share(bus(id(2), {builtin(id(3))})));
  auto t1 = track(id(4), id(5));
  // The track is routed to the bus of its own scene, so moving the track or removing the bus has a
  // route to deal with from the first step.
  t1.bus_id = id(2);
  t1.chain = {external(id(6), state('c')), ducker(id(7))};
  s1.tracks.push_back(share(std::move(t1)));
  s1.tracks.push_back(share(track(id(8), id(9))));
  // Left without tracks or buses, so empty lists are written and read from the start.
  auto s2 = scene(id(10));
  auto s3 = scene(id(11));
  auto t3 = track(id(12), id(13));
  t3.chain = {sampler(id(14), {types::Zone{audio('a'), 60, 0, 127, false}})};
  s3.tracks.push_back(share(std::move(t3)));
  return project({std::move(s1), std::move(s2)}, {std::move(s3)});
}

// Writes the document as the package does (project.json and one file per
// clip) and reads it back strictly, or gives the reader's refusal.
std::expected<types::Project, qor_model::error::ModelError> written_and_read(const types::Project& p, std::string& bytes) {
  // A failure to write comes back as the same error type as a failure to read, and the caller
  // reports both alike. The bytes are handed out only once writing has succeeded, for the
  // comparison with a second writing.
  auto written = p.to_json_bytes();
  if (!written) return std::unexpected(written.error());
  bytes = *std::move(written);
  std::map<Uuid, std::string> files;
  for (const auto& c : p.clips()) files[c->id] = c->to_json_bytes().value();
  // The reader asks for each clip by id and gets the text made just above. An id with no file
  // yields nothing, which leaves the verdict on a missing clip to the reader.
  return types::decode_project_at(bytes, kFormat, [&](const Uuid& cid) -> std::optional<std::string> {
    auto it = files.find(cid);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

}  // namespace

TEST(ProjectProperties, EditedDocumentsReadBackEqual) {
  constexpr std::uint64_t kSeeds[] = {0x9e37'0001, 0x9e37'0002, 0x9e37'0003, 0x9e37'0004,
                                      0x9e37'0005, 0x9e37'0006, 0x9e37'0007, 0x9e37'0008};
  // Gathered over all seeds, since a single sequence need not apply every kind.
  std::set<Kind> applied;
  std::size_t edits = 0, clones = 0;
  for (const std::uint64_t seed : kSeeds) {
    // The inner braces fill the random state; the id counter and the arrangement set start afresh.
    // The harness is new for each seed as well, so no sequence depends on the one before it.
    Gen g{{seed}};
    Harness h;
    for (const auto& b : {audio('a'), audio('b'), state('c'), state('7'), data_blob(), arr_doc(), arr_log()})
      h.known.insert(b.str());
    types::ProjectPtr p = start();
    std::vector<Command> last_inverse;
    for (int step = 0; step < 120; ++step) {
      // Now and then the last edit's inverse, as an undo (or the redo of an undo) runs it.
      const bool undo = !last_inverse.empty() && g.rng.chance(10);
      std::optional<Command> c;
      if (!undo) c = g.any(*p);
      const auto done = undo ? h.list(p, last_inverse) : h.one(p, *c);
      // A refusal leaves the document and the stored inverse as they were, so the inverse still
      // fits the document and can be run later. The step counts neither as an edit nor as an
      // applied kind.
      if (!done) continue;
      if (c) applied.insert(c->kind());
      // The arrangements the package would hold now.
      for (const auto& fx : done->effects.arrangements) {
        // The harness's two maps and the generator's set change together and only after an applied
        // edit, undos included. If they drifted apart, the generator would offer removals of
        // arrangements the harness does not hold.
        if (fx.op == qor_model::arrangement::ArrEffect::Op::Remove) {
          h.held.erase(fx.id);
          h.journals.erase(fx.id);
          g.arrangements.erase(fx.id);
        } else {
          h.held.insert_or_assign(fx.id, qor_model::arrangement::Holder{"", 1});
          h.journals.insert_or_assign(fx.id, *fx.journal);
          g.arrangements.insert(fx.id);
        }
      }
      // The inverse and the document are replaced as a pair: the inverse is meant for exactly the
      // document that is stored next.
      last_inverse = done->inverse;
      p = done->project;
      ++edits;
      // Adds the clones present after every edit, so one clone that lasts through ten edits counts
      // ten times.
      for (const auto& d : p->decks) clones += clone_front(*d);

      std::string bytes;
      auto read = written_and_read(*p, bytes);
      // Has to be an assertion that ends the test, because the lines below use the value that was
      // read. The seed and step in the message are enough to find the failing edit again.
      ASSERT_TRUE(read) << "seed " << seed << " step " << step << " after " << (c ? c->name() : "an undo") << ": "
                        << read.error().text();
      ASSERT_TRUE(*read == *p) << "seed " << seed << " step " << step << " after " << (c ? c->name() : "an undo");
      // Checked in addition to equality, because values that compare equal can still be written
      // differently, as 0 and -0.0 may be.
      EXPECT_EQ(read->to_json_bytes().value(), bytes) << "seed " << seed << " step " << step;
    }
  }
  // Every command of the vocabulary applied somewhere, documents with deck
  // clones among them, and most draws applied.
  EXPECT_EQ(applied.size(), command::kCommandCount);
  EXPECT_GT(clones, 50u);
  // Eight seeds of 120 steps make 960 draws, so more than five in eight must apply. Undos count
  // here, though they do not count towards the applied kinds.
  EXPECT_GT(edits, 600u);
}

}  // namespace project_property_test
