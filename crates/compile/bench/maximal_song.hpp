// The maximal project the compile and the playback benchmarks measure: 2
// decks of `kScenes` scenes of `kTracks` tracks, each deck's first scene
// selected, every sample resident in a fixed table. What a scene and a track
// hold beyond their ids is the benchmark's own (its two callbacks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor_compile/compile.hpp"

namespace qor_compile::bench {

inline constexpr int kScenes = 8, kTracks = 64;

struct Song {
  std::shared_ptr<qor_model::types::Project> project;
  samples::FixedTable table;
  DeckState decks;
};

class SongBuilder {
 public:
  /// A fresh id.
  std::uint64_t id() { return next_++; }
  /// A resident 48 kHz sample named after the next id (which stays free).
  qor_model::types::BlobRef sample(std::vector<std::vector<float>> channels) {
    const auto ref = *qor_model::types::BlobRef::parse(fmt::format("audio/{:064x}.wav", next_), "audio");
    entries_.emplace(ref.str(),
                     samples::entry::Resident{qor_graph::desc::SampleBuffer::make(next_, std::move(channels), 48000)});
    return ref;
  }

  /// The song: `scene(Scene&)` after each scene's id, `track(Track&, index)`
  /// after each track's id; scenes of `length_bars`.
  template <class SceneFn, class TrackFn>
  Song build(std::uint16_t length_bars, SceneFn&& scene, TrackFn&& track) {
    namespace mt = qor_model::types;
    Song song;
    song.project = std::make_shared<mt::Project>();
    for (int d = 0; d < 2; ++d) {
      auto deck = std::make_shared<mt::Deck>();
      deck->id = mt::DeckId{d == 0 ? mt::DeckId::LoopA : mt::DeckId::LoopB};
      for (int s = 0; s < kScenes; ++s) {
        auto sc = std::make_shared<mt::Scene>();
        sc->id = qor_model::uuid::Uuid{0, id()};
        sc->length_bars = length_bars;
        scene(*sc);
        for (int t = 0; t < kTracks; ++t) {
          auto tr = std::make_shared<mt::Track>();
          tr->id = qor_model::uuid::Uuid{0, id()};
          track(*tr, t);
          sc->tracks.push_back(tr);
        }
        deck->scenes.push_back(sc);
      }
      song.project->decks[d] = deck;
    }
    song.table = samples::FixedTable(std::move(entries_));
    song.decks.decks[0].scene = song.project->decks[0]->scenes[0]->id;
    song.decks.decks[1].scene = song.project->decks[1]->scenes[0]->id;
    return song;
  }

 private:
  std::uint64_t next_ = 0x10000;
  std::map<std::string, samples::SampleEntry> entries_;
};

}  // namespace qor_compile::bench
