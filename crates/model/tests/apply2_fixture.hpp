// A small document builder for the application tests of scenes, buses, slots,
// audio clips, app-data and entity data: records made directly, ids from a
// counter so that every test reads its ids back by name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace apply2_fixture {

namespace types = qor_model::types;
using qor_model::uuid::Uuid;

/// The id numbered `n` (distinct per test and readable in failures).
inline Uuid id(std::uint64_t n) { return Uuid(0x1111111111111111ull, n); }

inline qor_json::Value json(std::string_view text) {
  auto v = qor_json::parse(text);
  return v ? *std::move(v) : qor_json::Value();
}

/// A store path of `folder` whose digest is `n` repeated (hex digit) and extension `ext`.
inline types::BlobRef blob(std::string_view folder, char digit, std::string_view ext) {
  const std::string path = std::string(folder) + "/" + std::string(64, digit) + "." + std::string(ext);
  return *types::BlobRef::parse(path, folder);
}

inline types::SlotPtr external(Uuid sid, std::optional<types::BlobRef> state = std::nullopt) {
  types::External e;
  e.identifier = "vst3:test";
  e.state_ref = std::move(state);
  return std::make_shared<const types::Slot>(types::Slot{sid, true, e});
}

inline types::SlotPtr sampler(Uuid sid, std::vector<types::Zone> zones = {}) {
  return std::make_shared<const types::Slot>(types::Slot{sid, true, types::Sampler{std::move(zones)}});
}

inline types::SlotPtr builtin(Uuid sid, types::TracktionFx fx = types::TracktionFx::Reverb) {
  return std::make_shared<const types::Slot>(types::Slot{sid, true, types::Tracktion::fresh(fx)});
}

inline types::SlotPtr ducker(Uuid sid) {
  return std::make_shared<const types::Slot>(types::Slot{sid, true, types::Ducker{}});
}

inline types::Zone zone(char digit, std::uint8_t lo, std::uint8_t hi) {
  types::Zone z{blob("audio", digit, "wav"), lo, lo, hi, false};
  return z;
}

inline types::AudioClipPtr audio_clip(Uuid cid, char digit = 'a') {
  return std::make_shared<const types::AudioClip>(types::AudioClip{.id = cid, .source = blob("audio", digit, "wav")});
}

inline types::Track track(Uuid tid, Uuid clip_id) {
  types::Track t;
  t.id = tid;
  t.name = "track";
  auto clip = std::make_shared<types::Clip>();
  clip->id = clip_id;
  clip->notes = std::make_shared<const std::vector<types::Note>>();
  t.clip = clip;
  return t;
}

inline types::TrackPtr share(types::Track t) { return std::make_shared<const types::Track>(std::move(t)); }
inline types::BusPtr share(types::Bus b) { return std::make_shared<const types::Bus>(std::move(b)); }
inline types::ScenePtr share(types::Scene s) { return std::make_shared<const types::Scene>(std::move(s)); }

inline types::Bus bus(Uuid bid, types::Chain chain = {}) {
  types::Bus b;
  b.id = bid;
  b.chain = std::move(chain);
  return b;
}

inline types::Scene scene(Uuid sid, std::string name = "scene") {
  types::Scene s;
  s.id = sid;
  s.name = std::move(name);
  s.length_bars = 4;
  return s;
}

/// A scene made a deck clone (its app-data holds "app.qorDeckClone").
inline types::Scene clone(types::Scene s) {
  s.meta = s.meta.patched(qor_json::Object{{"app.qorDeckClone", qor_json::Value(true)}}, {});
  return s;
}

inline types::ProjectPtr project(std::vector<types::Scene> a, std::vector<types::Scene> b = {}) {
  types::Project p;
  p.id = id(0xFFFF);
  p.name = "song";
  auto deck = [](types::DeckId::Value v, std::vector<types::Scene> scenes) {
    types::Deck d;
    d.id = types::DeckId{v};
    for (auto& s : scenes) d.scenes.push_back(share(std::move(s)));
    return std::make_shared<const types::Deck>(std::move(d));
  };
  p.decks = {deck(types::DeckId::LoopA, std::move(a)), deck(types::DeckId::LoopB, std::move(b))};
  return std::make_shared<const types::Project>(std::move(p));
}

namespace apply = qor_model::apply;
using qor_model::command::Command;

/// Applies intents with one set of known blobs and one index mode.
struct Harness {
  apply::BlobSet known;
  apply::IndexMode mode = apply::IndexMode::ByWeight;
  qor_model::arrangement::HeldMap held;
  qor_model::arrangement::JournalMap journals;

  /// One submitted command.
  std::expected<apply::Applied, qor_model::error::ModelError> one(const types::ProjectPtr& p, const Command& c) const {
    return apply::run(p, apply::Intent::one(c), known, held, journals, apply::Options{mode});
  }
  /// A list of commands, as an undo or a redo gives them.
  std::expected<apply::Applied, qor_model::error::ModelError> list(const types::ProjectPtr& p,
                                                                   const std::vector<Command>& cs) const {
    return apply::run(p, apply::Intent::list(cs), known, held, journals, apply::Options{mode});
  }
  /// Applies `c`, then its inverse as an undo does, and checks that the
  /// document is back as it was; gives the first application.
  apply::Applied round_trip(const types::ProjectPtr& p, const Command& c) const {
    auto done = one(p, c);
    EXPECT_TRUE(done) << c.name() << ": " << (done ? "" : done.error().text());
    if (!done) return apply::Applied{};
    EXPECT_NE(done->project, p);
    auto back = list(done->project, done->inverse);
    EXPECT_TRUE(back) << c.name() << " undo: " << (back ? "" : back.error().text());
    if (back) {
      EXPECT_TRUE(*back->project == *p) << c.name() << ": the undo does not restore the document";
    }
    return *std::move(done);
  }
};

/// The error's text, or "ok" when the application passed.
inline std::string outcome(const std::expected<apply::Applied, qor_model::error::ModelError>& r) {
  return r ? std::string("ok") : r.error().text();
}

/// The inverse commands as their member objects, compact.
inline std::string inverse_text(const apply::Applied& a) {
  qor_json::Array list;
  for (const auto& c : a.inverse) list.push_back(c.to_value());
  return qor_json::compact(qor_json::Value(std::move(list)));
}

/// The index modes every structural test runs in: the scans and the index.
inline constexpr apply::IndexMode kModes[] = {apply::IndexMode::Never, apply::IndexMode::Always};

}  // namespace apply2_fixture
