#pragma once
// What the cued arrangement's playback reads off the playback desk alone:
// whether the arrangement owns playback and its clock runs, the position
// the listener hears, the keys its meters are published under, and which
// of its stem files the audio store holds.
// Control thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor_engine_core/playback/arr_play.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_graph/desc.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::arr_play {

/// The owner's handoff gives playback to the arrangement.
bool owner_is_arrangement(const playback::PlayDesk& d);
/// The arrangement's clock runs; a run that waits for its plan counts
/// (`clock_running` says so): the play was answered as playing.
bool clock_runs(const playback::PlayDesk& d);
/// The heard frame and seconds; none when nothing is cued.
std::optional<std::pair<std::uint64_t, double>> heard_position(const playback::PlayDesk& d);
/// The position object of "arrangement.getPosition".
qor_json::Value position_json(const playback::PlayDesk& d);
/// The keys the arrangement level stream publishes levels under, in plan order.
struct MeterKeys {
  std::vector<std::string> tracks, buses, scenes;
};
/// The cued plan's meter keys; none when nothing is cued.
std::optional<MeterKeys> meter_keys(const playback::PlayDesk& d);

/// Stem buffers of a cue sorted by what the audio store holds.
struct Gathered {
  qor_graph::desc::StemMap buffers;
  bool loading = false;
  std::set<Hash> missing;
};
/// Control thread: the resident, loading and missing files among `files`.
Gathered gather(const playback::PlayDesk& d, const std::map<Hash, std::filesystem::path>& files);

}  // namespace qor_engine_core::arr_play
