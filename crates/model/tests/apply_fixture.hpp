// Small song documents built in code for the application tests, and helpers
// to run intents on them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qor_model/apply/apply.hpp"
#include "qor_model/apply/work.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/document/types.hpp"

namespace apply_fixture {

namespace types = qor_model::types;
namespace command = qor_model::command;
namespace apply = qor_model::apply;
using qor_model::uuid::Uuid;
using command::Command;

/// A readable id: kind digit and number, e.g. id(3, 1) for track 1.
inline Uuid id(std::uint64_t kind, std::uint64_t n) { return Uuid(kind << 56, n); }

// Id kinds of the fixtures.
inline constexpr std::uint64_t kScene = 1, kBus = 2, kTrack = 3, kClip = 4, kSlot = 5, kAudio = 6, kProject = 7;

inline std::string sha(char c) { return std::string(64, c); }
inline types::BlobRef ref(std::string_view folder, char c, std::string_view ext) {
  return *types::BlobRef::parse(std::string(folder) + "/" + sha(c) + "." + std::string(ext), folder);
}

inline std::shared_ptr<const types::Clip> clip(Uuid cid, std::vector<types::Note> notes = {}) {
  auto c = std::make_shared<types::Clip>();
  c->id = cid;
  c->notes = std::make_shared<const std::vector<types::Note>>(std::move(notes));
  return c;
}

inline types::SlotPtr plugin_slot(Uuid sid, std::optional<types::BlobRef> state = std::nullopt) {
  types::External e;
  e.identifier = "vst3:fixture";
  e.state_ref = std::move(state);
  return std::make_shared<const types::Slot>(types::Slot{sid, true, e});
}

inline types::SlotPtr sampler_slot(Uuid sid) { return std::make_shared<const types::Slot>(types::Slot{sid, true, types::Sampler{}}); }

inline types::AudioClipPtr audio_clip(Uuid aid, char source = 'a') {
  return std::make_shared<const types::AudioClip>(types::AudioClip{aid, ref("audio", source, "wav")});
}

/// A track n with clip n, optionally with slots, audio clips and a bus.
struct TrackSpec {
  std::uint64_t n = 0;
  std::vector<types::SlotPtr> chain;
  std::vector<types::AudioClipPtr> audio;
  std::optional<Uuid> bus;
  std::optional<types::AltGroup> group;
  std::vector<types::Note> notes;
};

inline types::TrackPtr track(const TrackSpec& s) {
  auto t = std::make_shared<types::Track>();
  t->id = id(kTrack, s.n);
  t->name = "track " + std::to_string(s.n);
  t->clip = clip(id(kClip, s.n), s.notes);
  t->chain = s.chain;
  t->audio_clips = s.audio;
  t->bus_id = s.bus;
  t->alt_group = s.group;
  return t;
}
inline types::TrackPtr track(std::uint64_t n) { return track(TrackSpec{n}); }

inline types::BusPtr bus(std::uint64_t n, std::vector<types::SlotPtr> chain = {}) {
  auto b = std::make_shared<types::Bus>();
  b->id = id(kBus, n);
  b->chain = std::move(chain);
  return b;
}

inline types::ScenePtr scene(std::uint64_t n, std::vector<types::TrackPtr> tracks, std::vector<types::BusPtr> buses = {}) {
  auto s = std::make_shared<types::Scene>();
  s->id = id(kScene, n);
  s->name = "scene " + std::to_string(n);
  s->tracks = std::move(tracks);
  s->buses = std::move(buses);
  return s;
}

inline types::ProjectPtr project(std::vector<types::ScenePtr> a, std::vector<types::ScenePtr> b = {}) {
  auto p = std::make_shared<types::Project>();
  p->id = id(kProject, 1);
  p->name = "fixture";
  auto da = std::make_shared<types::Deck>();
  da->id = types::DeckId{types::DeckId::LoopA};
  da->scenes = std::move(a);
  auto db = std::make_shared<types::Deck>();
  db->id = types::DeckId{types::DeckId::LoopB};
  db->scenes = std::move(b);
  p->decks = {da, db};
  return p;
}

/// Deck A: scene 1 (bus 1 with slot 10; tracks 1 and 2, track 1 with slot 1,
/// audio clip 1 and routed to bus 1, notes on clip 1), scene 2 (track 3).
/// Deck B: scene 3 (track 4 with slot 4).
inline types::ProjectPtr song() {
  std::vector<types::Note> notes{{0, 10, 60, 100}, {0, 10, 60, 100}, {48, 12, 64, 90}};
  auto t1 = track(TrackSpec{1, {plugin_slot(id(kSlot, 1))}, {audio_clip(id(kAudio, 1))}, id(kBus, 1), {}, notes});
  auto s1 = scene(1, {t1, track(2)}, {bus(1, {plugin_slot(id(kSlot, 10))})});
  auto s2 = scene(2, {track(3)});
  auto s3 = scene(3, {track(TrackSpec{4, {plugin_slot(id(kSlot, 4))}})});
  return project({s1, s2}, {s3});
}

/// Blobs every fixture refers to.
inline const apply::BlobSet& all_blobs() {
  static const apply::BlobSet known{
      "audio/" + sha('a') + ".wav", "audio/" + sha('b') + ".wav", "plugin-state/" + sha('c') + ".vststate"};
  return known;
}

inline std::expected<apply::Applied, qor_model::error::ModelError> run_one(
    const types::ProjectPtr& p, const Command& c, apply::IndexMode mode = apply::IndexMode::ByWeight,
    const apply::KnownBlobs& known = all_blobs()) {
  return apply::run(p, apply::Intent::one(c), known, qor_model::arrangement::kNoHeld,
                    qor_model::arrangement::kNoJournals, apply::Options{mode});
}

inline std::expected<apply::Applied, qor_model::error::ModelError> run_list(
    const types::ProjectPtr& p, std::span<const Command> cs, apply::IndexMode mode = apply::IndexMode::ByWeight,
    const apply::KnownBlobs& known = all_blobs()) {
  return apply::run(p, apply::Intent::list(cs), known, qor_model::arrangement::kNoHeld,
                    qor_model::arrangement::kNoJournals, apply::Options{mode});
}

/// The error's text, or "ok".
template <class T>
std::string outcome(const std::expected<T, qor_model::error::ModelError>& r) {
  return r ? std::string("ok") : r.error().text();
}

/// Applies the command, then its inverse (as a list, as an undo does), and
/// expects the original document back, with either index mode.
inline void expect_round_trip(const types::ProjectPtr& p, const Command& c, apply::IndexMode mode) {
  auto done = run_one(p, c, mode);
  ASSERT_TRUE(done) << done.error().text();
  auto undone = run_list(done->project, done->inverse, mode);
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(*undone->project == *p) << c.to_value().find("command")->as_string();
  // Redoing the undo gives the edited document again.
  auto redone = run_list(undone->project, undone->inverse, mode);
  ASSERT_TRUE(redone) << redone.error().text();
  EXPECT_TRUE(*redone->project == *done->project);
}

}  // namespace apply_fixture
