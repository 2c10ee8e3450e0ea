#pragma once
// MIDI notes as the note events of one scene loop, and the memo that keeps
// events and fader lanes between compiles so that a recompile after an
// unrelated edit rebuilds neither. The document replaces a clip's shared
// record whenever the clip changes, so the clip's identity is the check.
//
// Control thread (or the render worker that owns a one-off memo).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "qor_graph/desc.hpp"
#include "qor_graph/lane.hpp"
#include "qor_model/document/clip.hpp"
#include "qor_model/document/sampler.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_compile {

using qor_graph::desc::NoteEvent;
using qor_graph::desc::NoteList;

/// A scene's loop as the note conversion reads it.
struct LoopShape {
  std::uint16_t bars = 1;
  std::uint8_t num = 4;
  std::uint8_t den = 4;
  bool operator==(const LoopShape&) const = default;
};

/// Ticks per quarter note of the document.
inline constexpr std::uint64_t kTicksPerQuarter = qor_model::types::kTicksPerQuarter;

/// The events of one loop: note-offs before note-ons at one frame. A loop
/// with a denominator of 0, or a tempo or rate that is not positive and
/// finite, has no events.
std::vector<NoteEvent> note_events(const std::vector<qor_model::types::Note>& notes, LoopShape loop, double bpm,
                                   double rate);

struct MemoEntry {
  std::shared_ptr<const qor_model::types::Clip> clip;
  LoopShape loop;
  double bpm = 0;
  double rate = 0;
  NoteList events;
  std::shared_ptr<const qor_graph::chase::ChaseIndex> chase;
  std::uint64_t generation = 0;
};

struct LaneEntry {
  std::vector<qor_model::types::VolumePoint> points;
  std::shared_ptr<const qor_graph::lane::FaderLanes> lanes;
  bool wired = false;
  std::uint64_t generation = 0;
};

class NoteMemo {
 public:
  NoteMemo();
  /// Empties both maps; the generation and the counters stay.
  void clear();
  /// The events of one instrument (keyed by its slot id), from the memo
  /// while the clip, loop, tempo and rate are unchanged.
  NoteList events(const qor_model::uuid::Uuid& key, const std::shared_ptr<const qor_model::types::Clip>& clip,
                  LoopShape loop, double bpm, double rate);
  /// The chase index of a memo entry's events, built on first use.
  std::shared_ptr<const qor_graph::chase::ChaseIndex> chase(const qor_model::uuid::Uuid& key);
  /// A track's fader lanes; none for a track without points or with points
  /// that form no lanes.
  std::shared_ptr<const qor_graph::lane::FaderLanes> lanes(const qor_model::uuid::Uuid& track,
                                                           const std::vector<qor_model::types::VolumePoint>& points,
                                                           bool wired);
  /// Starts a compile.
  void next_generation() { ++generation_; }
  /// Removes every entry the current compile did not use.
  void prune();

  std::uint64_t generation() const { return generation_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  const std::shared_ptr<const qor_graph::arrangement::LanePoints>& empty_lane() const { return empty_lane_; }
  std::size_t event_entries() const { return events_.size(); }
  std::size_t lane_entries() const { return lanes_.size(); }

 private:
  std::shared_ptr<const qor_graph::arrangement::LanePoints> empty_lane_;
  std::map<qor_model::uuid::Uuid, MemoEntry> events_;
  std::map<qor_model::uuid::Uuid, LaneEntry> lanes_;
  std::uint64_t generation_ = 0, hits_ = 0, misses_ = 0;
};

}  // namespace qor_compile
