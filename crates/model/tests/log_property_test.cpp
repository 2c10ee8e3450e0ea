// Properties of the whole intent layer over random valid edit sequences on
// random documents, with a fixed seed: every inverse restores an equal
// document (lookup index forced on and off); a journal replays from any
// checkpoint to an equal document and history; and a deleted blob sets aside
// exactly the lines that depend on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/journal/replay.hpp"

namespace log_property_test {

using namespace apply_fixture;
using qor_model::journal::Document;
using qor_model::journal::Line;
using qor_model::journal::Logged;

namespace {

const qor_model::arrangement::ArrangementRefs kNoRefs{};

// A small fixed generator: the same sequence on every platform.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
};

// Random valid commands against a document. Ids of new entities count up from
// a base far from the fixture's.
struct Gen {
  Rng rng;
  std::uint64_t fresh = 1000;

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[rng.below(v.size())];
  }

  types::TrackPtr new_track() {
    const std::uint64_t n = ++fresh;
    auto t = std::make_shared<types::Track>(*track(n));
    t->level_db = -static_cast<double>(rng.below(20));
    return t;
  }

  // Audio-clip commands only, plus edits that touch no clip list: what the
  // set-aside judgement can always decide.
  Command judged(const types::Project& p, char source) {
    const auto tracks = p.tracks();
    const auto clips = p.audio_clips();
    switch (rng.below(5)) {
      case 0: return command::ProjectSetTempo{static_cast<double>(60 + rng.below(200))};
      case 1: return command::MixSetLevel{pick(tracks)->id, -static_cast<double>(1 + rng.below(59))};
      case 2: return command::MixSetPan{pick(tracks)->id, static_cast<double>(rng.below(21)) / 10 - 1};
      case 3:
        if (!clips.empty()) return command::AudioClipRemove{pick(clips).second->id};
        [[fallthrough]];
      default: {
        const auto& t = pick(tracks);
        return command::AudioClipInsert{t->id, rng.below(t->audio_clips.size() + 1), audio_clip(id(kAudio, ++fresh), source)};
      }
    }
  }

  Command any(const types::Project& p) {
    const auto tracks = p.tracks();
    const auto scenes = p.scenes();
    const auto& t = pick(tracks);
    switch (rng.below(12)) {
      case 0: return command::ProjectSetTempo{static_cast<double>(60 + rng.below(200))};
      case 1: return command::MixSetLevel{t->id, -static_cast<double>(rng.below(60))};
      case 2: return command::MixSetPan{t->id, static_cast<double>(rng.below(21)) / 10 - 1};
      case 3: return command::MixSetMute{t->id, rng.chance(50)};
      case 4: return command::TrackRename{t->id, "name " + std::to_string(rng.below(5))};
      case 5: {
        const auto& s = pick(scenes).second;
        return command::TrackInsert{s->id, rng.below(s->tracks.size() + 1), new_track()};
      }
      case 6:
        if (tracks.size() > 2) return command::TrackRemove{t->id};
        return command::ProjectSetTempo{99};
      case 7: {
        const auto& s = pick(scenes).second;
        const bool same = std::any_of(s->tracks.begin(), s->tracks.end(), [&](const auto& x) { return x->id == t->id; });
        return command::TrackMove{t->id, s->id, rng.below(s->tracks.size() + (same ? 0 : 1)), std::nullopt};
      }
      case 8: {
        const types::Note n{static_cast<std::uint32_t>(rng.below(4) * 48), 24, static_cast<std::uint8_t>(40 + rng.below(40)),
                            100};
        return command::ClipEditNotes{t->clip->id, {}, {n}};
      }
      case 9:
        return command::AudioClipInsert{t->id, rng.below(t->audio_clips.size() + 1), audio_clip(id(kAudio, ++fresh), 'a')};
      case 10: {
        std::vector<types::VolumePoint> lane{{0, -static_cast<double>(rng.below(12))}, {4, 0}};
        return command::MixSetVolumeAutomation{t->id, std::move(lane)};
      }
      default:
        return command::Batch{{command::MixSetSolo{t->id, rng.chance(50)}, command::ProjectSetTempo{static_cast<double>(61 + rng.below(100))}}};
    }
  }
};

// A random document: the fixture song with a few more tracks.
types::ProjectPtr random_song(Gen& g) {
  types::ProjectPtr p = song();
  const std::uint64_t extra = 2 + g.rng.below(5);
  for (std::uint64_t i = 0; i < extra; ++i) {
    const auto scenes = p->scenes();
    const auto& s = g.pick(scenes).second;
    auto r = run_one(p, command::TrackInsert{s->id, g.rng.below(s->tracks.size() + 1), g.new_track()});
    if (r) p = r->project;
  }
  return p;
}

// A journal: the entries a document committed, and the project after each.
struct Journal {
  Document doc;
  std::vector<qor_model::journal::EntryPtr> entries;
  std::vector<types::ProjectPtr> states;
  qor_model::apply::BlobSet known = all_blobs();
  std::uint64_t clock = 1'000'000;

  explicit Journal(types::ProjectPtr p) : doc{{}, p, 0}, states{p} {}

  bool edit(const Logged& op, std::optional<std::string_view> group = std::nullopt) {
    auto prepared = doc.prepare_grouped(op, "ui", clock += 700, group, qor_model::journal::ApplyArgs{known, kNoRefs});
    if (!prepared) return false;
    auto e = doc.commit(*std::move(prepared));
    EXPECT_TRUE(e);
    entries.push_back(*e);
    states.push_back(doc.project);
    return true;
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& e : entries) out.push_back(Line{Line::Entry{*e, false}});
    return out;
  }
};

qor_model::journal::ReplayOutcome replay(const Journal& j, std::uint64_t checkpoint, const qor_model::apply::KnownBlobs& known,
                                     qor_model::apply::IndexMode mode = qor_model::apply::IndexMode::ByWeight) {
  qor_model::arrangement::HeldMap held;
  return qor_model::journal::replay_lines(j.states[checkpoint], checkpoint, j.lines(), known, held, nullptr, true,
                                      qor_model::apply::Options{mode});
}

}  // namespace

TEST(IntentProperties, EveryInverseRestoresTheDocument) {
  Gen g{{0x5eed'0001}};
  std::size_t applied = 0;
  for (int doc = 0; doc < 8; ++doc) {
    types::ProjectPtr p = random_song(g);
    for (int step = 0; step < 40; ++step) {
      const Command c = g.any(*p);
      auto on = run_one(p, c, apply::IndexMode::Always);
      auto off = run_one(p, c, apply::IndexMode::Never);
      ASSERT_EQ(on.has_value(), off.has_value()) << c.to_value().find("command")->as_string();
      if (!on) {
        EXPECT_EQ(on.error().text(), off.error().text());
        continue;
      }
      // Both index modes give the same result.
      EXPECT_TRUE(*on->project == *off->project);
      EXPECT_EQ(on->inverse, off->inverse);
      EXPECT_EQ(on->scope, off->scope);
      for (auto mode : {apply::IndexMode::Always, apply::IndexMode::Never}) {
        auto undone = run_list(on->project, on->inverse, mode);
        ASSERT_TRUE(undone) << undone.error().text();
        EXPECT_TRUE(*undone->project == *p) << c.to_value().find("command")->as_string();
      }
      ++applied;
      p = on->project;
    }
  }
  EXPECT_GT(applied, 200u);  // the generator mostly makes applicable edits
}

TEST(IntentProperties, JournalReplaysFromAnyCheckpoint) {
  Gen g{{0x5eed'0002}};
  for (int round = 0; round < 4; ++round) {
    Journal j(random_song(g));
    for (int step = 0; step < 60; ++step) {
      if (g.rng.chance(15)) {
        j.edit(Logged{Logged::Undo{0}});
      } else if (g.rng.chance(10)) {
        j.edit(Logged{Logged::Redo{0}});
      } else {
        j.edit(g.any(*j.doc.project), g.rng.chance(30) ? std::optional<std::string_view>("grp") : std::nullopt);
      }
    }
    const std::uint64_t n = j.entries.size();
    ASSERT_GT(n, 30u);
    for (std::uint64_t cp : {std::uint64_t{0}, n / 3, n / 2, n - 1, n}) {
      for (auto mode : {apply::IndexMode::Always, apply::IndexMode::Never}) {
        auto out = replay(j, cp, j.known, mode);
        ASSERT_FALSE(out.stop) << "checkpoint " << cp << ": " << out.stop->message();
        EXPECT_EQ(out.last_seq, n);
        EXPECT_TRUE(*out.document == *j.doc.project) << "checkpoint " << cp;
        EXPECT_EQ(out.history.undo(), j.doc.history.undo()) << "checkpoint " << cp;
        EXPECT_EQ(out.history.redo(), j.doc.history.redo()) << "checkpoint " << cp;
        EXPECT_EQ(out.history.entries().size(), j.doc.history.entries().size());
        EXPECT_EQ(out.history.stack_seq(), j.doc.history.stack_seq());
        // The replayed document takes further edits like the original.
        Document replayed = std::move(out).into_document();
        EXPECT_EQ(replayed.seq, j.doc.seq);
      }
    }
  }
}

// An audio clip whose file is deleted: its line is set aside, and so is every
// later line that edits that clip or the clip list of a track one of the set-
// aside lines changed; every other line applies.
TEST(IntentProperties, DeletedBlobSetsAsideExactlyItsDependents) {
  Gen g{{0x5eed'0003}};
  const std::string lost = "audio/" + sha('e') + ".wav";
  std::size_t aside = 0, applied = 0;
  for (int round = 0; round < 6; ++round) {
    Journal j(random_song(g));
    j.known.insert(lost);
    for (int i = 0; i < 5; ++i) j.edit(g.judged(*j.doc.project, 'a'));
    // The root: a clip whose source will be gone.
    const auto tracks = j.doc.project->tracks();
    const auto& root_track = g.pick(tracks);
    ASSERT_TRUE(j.edit(Command(command::AudioClipInsert{root_track->id, 0, audio_clip(id(kAudio, ++g.fresh), 'e')})));
    const std::uint64_t root = j.entries.size();
    std::set<Uuid> lost_clips{id(kAudio, g.fresh)};
    std::set<Uuid> lost_tracks{root_track->id};
    std::set<std::uint64_t> expected{root};
    for (int i = 0; i < 30; ++i) {
      const Command c = g.judged(*j.doc.project, g.rng.chance(20) ? 'e' : 'a');
      // Which track and clip the edit concerns, judged on the journal's document.
      std::optional<Uuid> clip, on_track;
      if (const auto* ins = c.as<command::AudioClipInsert>()) {
        clip = ins->clip->id;
        on_track = ins->track_id;
      } else if (const auto* rem = c.as<command::AudioClipRemove>()) {
        clip = rem->clip_id;
        on_track = j.doc.project->audio_clip(rem->clip_id)->first->id;
      }
      if (!j.edit(c)) continue;
      const auto* ins = c.as<command::AudioClipInsert>();
      const bool missing = ins && ins->clip->source.str() == lost;
      const bool depends = on_track && (missing || lost_tracks.count(*on_track) || lost_clips.count(*clip));
      if (depends) {
        expected.insert(j.entries.size());
        lost_clips.insert(*clip);
        lost_tracks.insert(*on_track);
      }
    }
    qor_model::apply::BlobSet without = all_blobs();
    auto out = replay(j, 0, without);
    ASSERT_FALSE(out.stop) << out.stop->message();
    std::set<std::uint64_t> set_aside;
    for (const auto& r : out.skips.records) set_aside.insert(r.seq);
    EXPECT_EQ(set_aside, expected) << "round " << round;
    aside += set_aside.size();
    applied += j.entries.size() - set_aside.size();
    EXPECT_EQ(out.last_seq, j.entries.size());
    EXPECT_EQ(out.history.placeholders().size(), expected.size());
    // No clip of the lost source survives.
    for (const auto& [t, c] : out.document->audio_clips()) EXPECT_NE(c->source.str(), lost);
  }
  // The sequences hold both kinds in number, beyond the roots.
  EXPECT_GT(aside, 20u);
  EXPECT_GT(applied, 60u);
}

}  // namespace log_property_test
