// The block's status and meters into the region's meter section.

#include "qor_telemetry/block_publish.hpp"

#include <algorithm>

namespace qor_telemetry {

namespace {

namespace gm = qor_graph::meters;

// The region's record offsets are laid out for these capacities, so a change of the graph's meter
// counts stops the build here.
static_assert(kFixedMeters == gm::kFixed && kTrackMeters == gm::kTracks && kBusMeters == gm::kBuses &&
              kSceneMeters == gm::kScenes);

writer::MeterEntry bp_entry(const gm::Entry& e) noexcept {
  return {{e.peak[0], e.peak[1]}, {e.held[0], e.held[1]}, {e.rms[0], e.rms[1]}, e.clips};
}

// Converts the leading entries into `to` and returns a view of just those, at most N: 600 entries
// into an array of 512 give a span of 512. The span points into `to`, so it holds only until that
// array is filled again.
template <std::size_t N>
std::span<const writer::MeterEntry> bp_copy(std::span<const gm::Entry> from, std::array<writer::MeterEntry, N>& to) noexcept {
  const std::size_t n = std::min(from.size(), N);
  for (std::size_t i = 0; i < n; ++i) to[i] = bp_entry(from[i]);
  return std::span<const writer::MeterEntry>(to).first(n);
}

}  // namespace

writer::AudioStatus status_of(const gm::Fixed& f) noexcept {
  writer::AudioStatus s;
  s.layout_stamp = f.stamp;
  s.sample_rate = f.sample_rate;
  s.frames = f.frames;
  s.block_frames = f.block_frames;
  s.clock0_latency = f.clock0_latency;
  s.flags = f.flags;
  s.clock0_position = f.clock0_position;
  s.tempo = f.tempo;
  s.clock0_phase = f.clock0_phase;
  s.bar = f.bar;
  s.beat = f.beat;
  s.numerator = f.numerator;
  s.denominator = f.denominator;
  s.clock1_running = f.clock1_running;
  s.clock1_position = f.clock1_position;
  s.clock1_phase = f.clock1_phase;
  s.overloads = f.overloads;
  s.late_adoptions = f.late_adoptions;
  s.load = f.load;
  s.load_peak = f.load_peak;
  // The target holds 16 words and std::copy checks no bounds, so the graph's histogram must not be
  // longer; the same goes for the eleven bridge words below.
  std::copy(f.load_buckets.begin(), f.load_buckets.end(), s.load_buckets);
  s.deferrals = f.deferrals;
  s.dropped_commands = f.dropped_commands;
  s.largest_lateness = f.largest_lateness;
  std::copy(f.bridge.begin(), f.bridge.end(), s.bridge);
  return s;
}

// The slices view the publisher's own arrays, so nothing is allocated here, and two calls on one
// publisher must not overlap.
void BlockPublisher::publish(const gm::Fixed& status, const gm::MeterTable& m) noexcept {
  writer::MeterSlices slices;
  slices.fixed = bp_copy(std::span<const gm::Entry>(m.fixed), fixed_);
  slices.tracks = bp_copy(m.live_track_entries(), tracks_);
  slices.buses = bp_copy(m.live_bus_entries(), buses_);
  slices.scenes = bp_copy(m.live_scene_entries(), scenes_);
  w_.publish(status_of(status), slices);
}

// Takes no meter table: the writer finds the records to clear from the counts that the last
// publish stored in the region.
void BlockPublisher::publish_stopped(const gm::Fixed& status) noexcept { w_.publish_stopped(status_of(status)); }

}  // namespace qor_telemetry
