#pragma once
// The immutable payloads that node descriptions share by reference count and
// whose processors belong to the realtime graph engine. The graph model holds
// them, compares them by identity (and, for duckers and motion filters, by
// contents) and hands them to the schedule's tables; it never looks inside
// beyond what the compiler needs (latencies, depths, parameter counts).
//
// Any thread may build and read them; none is changed after it is shared.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qor_graph/lane.hpp"
#include "qor_graph/units.hpp"

namespace qor_graph {

/// A clock's tempo: beats per minute, time signature and the bar origin in
/// quarter notes.
struct Tempo {
  double bpm = 120.0;
  std::uint16_t numerator = 4;
  std::uint16_t denominator = 4;
  double bar_origin_ppq = 0.0;
  bool operator==(const Tempo&) const = default;
};

namespace chase {

/// One sounding note: its frame span, number and velocity.
struct NoteSpan {
  FrameCount start = 0;
  FrameCount end = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
};

/// The note spans of a Sampler or hosted chain, from which the compiler
/// derives the notes to chase at a loop start.
class ChaseIndex {
 public:
  explicit ChaseIndex(std::vector<NoteSpan> spans) : spans_(std::move(spans)) {}
  /// Notes sounding at `position`: spans that began no later than
  /// `position + window` and end after `position`; each as (note, velocity).
  std::vector<std::pair<std::uint8_t, std::uint8_t>> collect(FrameCount position, FrameCount window) const;
  /// Note numbers whose spans are still open at `frame` (began before it and
  /// end after it).
  std::vector<std::uint8_t> releases_at(FrameCount frame) const;
  const std::vector<NoteSpan>& spans() const { return spans_; }

 private:
  std::vector<NoteSpan> spans_;
};

}  // namespace chase


namespace arrangement {
/// The clips an arrangement's Placed node renders.
struct PlacedTable {
  std::vector<std::uint64_t> clips;
};
/// The gain points of a LaneGain node: (time, dB).
struct LanePoints {
  std::vector<std::pair<double, double>> points;
};
}  // namespace arrangement

namespace desc {
struct SampleBuffer;
}

namespace loop_player {
/// The file a LoopPlayer or OneShot plays, held resident.
struct LoopFile {
  std::shared_ptr<const desc::SampleBuffer> sample;
};
}  // namespace loop_player

namespace ducker {
/// The shared settings of a sidechain ducker. Equality compares contents.
struct DuckerDesc {
  double amount = 0.0;
  std::vector<double> settings;
  /// The envelope value the ducker starts from (0 until pre-rolled).
  double envelope = 0.0;
  /// Blocks of pre-roll run over the envelope, and the lag they ran with.
  std::uint32_t preroll_blocks = 0;
  BlockFrames preroll_lag = 0;
  bool operator==(const DuckerDesc&) const = default;

  /// A description whose envelope has been run over a pre-roll of
  /// rate × 0.5 / block + 1 blocks; the envelope itself is the ducker
  /// processor's (it reads the recorded pre-roll), this only fixes the length.
  static std::shared_ptr<const DuckerDesc> with_render_preroll(const DuckerDesc& d, const std::vector<double>& params,
                                                               const Tempo& tempo, BlockFrames block,
                                                               BlockFrames lag, SampleRate rate);
};
}  // namespace ducker

namespace motion {
/// The shared settings of a motion filter. Equality compares the leading
/// setting, the motion curve and the two trailing setting bytes.
struct MotionDesc {
  double base = 0.0;
  std::vector<double> spec;
  std::uint8_t shape = 0;
  std::uint8_t sync = 0;
  bool operator==(const MotionDesc&) const = default;
};
}  // namespace motion

namespace bridge {
/// The realtime link to one hosted plugin chain.
struct ChainLink {
  /// The chain's shared child page: rings are planned per page.
  std::shared_ptr<const void> page;
  std::uint64_t instance = 0;
  std::uint32_t param_count = 0;
  /// Blocks the chain runs behind the graph.
  std::uint8_t block_depth = 1;
  /// The chain's own reported latency in frames.
  BlockFrames latency = 0;
  /// Offline renders drive the chain directly: no block depth is added.
  bool render_handle = false;
  /// Marks the chain whose position the realtime side reports first.
  bool flag = false;
};
}  // namespace bridge

}  // namespace qor_graph
