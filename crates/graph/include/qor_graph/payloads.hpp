#pragma once
// The immutable payloads that node descriptions share by reference count and
// whose processors belong to the realtime graph engine. The graph model holds
// them, compares them by identity (and, for duckers and motion filters, by
// contents) and hands them to the schedule's tables; it never looks inside
// beyond what the compiler needs (latencies, depths, parameter counts).
//
// Any thread may build and read them; none is changed after it is shared.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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

/// A note event as the index pairs them: a note-on opens its note's span
/// (closing one still open), a note-off closes it.
struct Event {
  FrameCount frame = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  bool on = false;
};

/// A point of the index: its frame, the first span that starts at or after
/// it, and where its active list (spans started before it and ending after
/// it) lies.
struct Mark {
  FrameCount frame = 0;
  std::uint32_t first = 0;
  std::uint32_t offset = 0, length = 0;
};

/// The note spans of a Sampler or hosted chain, indexed so that the notes
/// sounding at a frame can be found in the block without allocating.
/// Built on the control thread; immutable once shared.
class ChaseIndex {
 public:
  /// Control thread: indexes `spans` (those that do not end after their start are left out).
  explicit ChaseIndex(std::vector<NoteSpan> spans);
  /// Control thread: pairs `events` (in time order) into spans, one open
  /// span per note number; spans still open at the end are left out.
  static std::shared_ptr<const ChaseIndex> from_events(const std::vector<Event>& events);

  using Report = void (*)(void* context, std::uint8_t note, std::uint8_t velocity) noexcept;
  /// Any thread, never allocates: reports every note sounding at `a` (begun
  /// before it) and still held after `a + window`, the mark's active list
  /// first, then by start.
  void sounding(FrameCount a, FrameCount window, void* context, Report report) const noexcept;
  /// Control thread: the notes of `sounding` as (note, velocity).
  std::vector<std::pair<std::uint8_t, std::uint8_t>> collect(FrameCount a, FrameCount window) const;
  /// Control thread: the notes held across frame `f` (begun before it, ending at or after it).
  std::vector<std::uint8_t> loop_end_release(FrameCount f) const;
  /// Note numbers whose spans are still open at `frame` (began before it and
  /// end after it).
  std::vector<std::uint8_t> releases_at(FrameCount frame) const;
  const std::vector<NoteSpan>& spans() const { return spans_; }
  const std::vector<Mark>& marks() const { return marks_; }
  /// The most notes one query can report.
  std::uint64_t bound() const { return bound_; }

 private:
  std::vector<NoteSpan> spans_;
  std::vector<Mark> marks_;
  std::vector<std::uint32_t> active_;
  std::uint64_t bound_ = 0;
};

}  // namespace chase


namespace desc {
struct SampleBuffer;
}

namespace arrangement {
/// One rendered clip on the arrangement's timeline.
struct Placement {
  std::uint64_t start = 0, length = 0;
  /// The source frame that plays at the start.
  std::uint64_t offset = 0;
  std::uint64_t fade_in = 0, fade_out = 0;
  std::uint32_t buffer = 0;
  /// Breaks ties between placements with the same start.
  std::uint32_t order = 0;
  bool looping = false;
  bool operator==(const Placement&) const = default;
};

/// The clips an arrangement's Placed node renders: up to three overlapping
/// at any instant, each layer in start order without overlaps.
struct PlacedTable {
  /// The lowering's own record of the placements.
  std::vector<std::uint64_t> clips;
  std::array<std::vector<Placement>, 3> layers;
  std::vector<std::shared_ptr<const desc::SampleBuffer>> buffers;
  /// The buffers' ids, sorted, without repeats.
  std::vector<std::uint64_t> ids;
  /// Linear, from −100 to +24 dB.
  float gain = 1.0f;
  /// Placements left out because three others already overlapped them.
  std::uint32_t dropped = 0;
  /// A buffer's channels as `render` reads them (left, and right or the
  /// left again for a mono buffer); absent for a buffer without data.
  struct Source {
    /// The buffer they were taken from.
    const desc::SampleBuffer* of = nullptr;
    const float* left = nullptr;
    const float* right = nullptr;
    std::uint64_t frames = 0;
    bool present = false;
  };
  /// One per buffer, taken by `build`: shared sample data does not move,
  /// so a block reads its channels without asking the data each time. A
  /// buffer that is not the one its entry was taken from is asked.
  std::vector<Source> sources;

  /// Control thread: the table of the placements with a length and a known
  /// buffer, laid into layers in (start, order) order.
  static PlacedTable build(std::vector<Placement> placements,
                           std::vector<std::shared_ptr<const desc::SampleBuffer>> buffers, double gain_db);
  /// Realtime: overwrites `left` and `right` (the shorter length) with the
  /// placements sounding from timeline frame `a`; `scratch` holds two halves
  /// of at least that length.
  void render(std::uint64_t a, std::span<float> left, std::span<float> right, std::span<float> scratch,
              double rate) const noexcept;
};

/// The gain points of a LaneGain node: linear gains at strictly increasing frames.
struct LanePoints {
  /// The lowering's own record: (frame, gain).
  std::vector<std::pair<double, double>> points;
  std::vector<std::uint64_t> frames;
  std::vector<double> gains;

  /// Control thread: the points, or nothing when the frames do not strictly
  /// increase or a gain is not finite, negative or above 251.19 (+48 dB).
  static std::optional<LanePoints> make(const std::vector<std::pair<std::uint64_t, double>>& points);
  /// Realtime: the gain at timeline frame `f`, the cursor kept on its segment.
  double gain_at(double f, std::size_t& cursor) const noexcept;
  /// Realtime: multiplies sample k by the gain at frame p + k.
  void apply(std::int64_t p, std::span<float> left, std::span<float> right, std::size_t& cursor) const noexcept;
  /// Realtime: `apply` with the samples read from `src_left` and `src_right`
  /// (as many as the outputs hold; they may be the outputs themselves).
  void apply_from(std::int64_t p, const float* src_left, const float* src_right, std::span<float> left,
                  std::span<float> right, std::size_t& cursor) const noexcept;
  /// The same frames and gains, bit for bit.
  bool same_as(const LanePoints& o) const noexcept;
};
}  // namespace arrangement

namespace loop_player {
/// The file a LoopPlayer or OneShot plays, held resident.
struct LoopFile {
  std::shared_ptr<const desc::SampleBuffer> sample;
};
}  // namespace loop_player

namespace ducker {
/// The shared settings of a sidechain ducker: a beat grid of kick onsets
/// and the preset that shapes each duck. Equality compares contents.
struct DuckerDesc {
  double amount = 0.0;
  std::vector<double> settings;
  /// The envelope value the ducker starts from (0 until pre-rolled).
  double envelope = 0.0;
  /// Blocks of pre-roll run over the envelope, and the lag they ran with.
  std::uint32_t preroll_blocks = 0;
  BlockFrames preroll_lag = 0;
  /// Onsets in beats, ascending, and their velocities (none, or one per onset).
  std::vector<double> onsets;
  std::vector<double> velocities;
  /// The envelope level a fresh state starts from: 1 unless pre-rolled.
  float level = 1.0f;
  /// 0, 1 or 2.
  std::uint8_t preset = 0;
  /// Present only on a description made by `with_render_preroll`.
  std::optional<std::uint32_t> preroll_offset;
  bool operator==(const DuckerDesc&) const = default;

  /// A description of `onsets` (ascending: "the onsets are ascending") and
  /// `velocities` (empty or one per onset: "no velocity, or one per onset").
  static std::expected<DuckerDesc, std::string_view> make(std::uint8_t preset, std::vector<double> onsets,
                                                          std::vector<double> velocities);

  /// Control thread: a description whose envelope has been run, on no audio,
  /// over rate × 0.5 / block + 1 blocks that end at time 0; `params` are the
  /// node's amount, length and loop length (missing ones count as 0; none at
  /// all runs nothing), `lag` the offset of the node on its clock.
  static std::shared_ptr<const DuckerDesc> with_render_preroll(const DuckerDesc& d, const std::vector<double>& params,
                                                               const Tempo& tempo, BlockFrames block,
                                                               BlockFrames lag, SampleRate rate);
};
}  // namespace ducker

namespace motion {
/// A motion filter's compiled configuration: an LFO or a sweep locked to
/// the clock's beats.
struct MotionSpec {
  /// LFO periods in beats, one per bar, cycled (may be empty).
  std::vector<double> periods;
  /// Beats at which the motion's time restarts.
  std::vector<double> restarts;
  double lfo_period = 1.0;
  double beats_per_bar = 4.0;
  /// Fraction of a cycle.
  double phase = 0.0;
  double base_hz = 18000.0;
  /// Octaves.
  double depth = 0.0;
  double sweep_from = 200.0, sweep_to = 16000.0;
  /// Beats.
  double loop_length = 0.0;
  /// 0 sine, 1 triangle, 2 falling saw, 3 square, 4 random.
  std::uint8_t shape = 0;
  bool sweep = false;
  bool exponential = false;
  bool operator==(const MotionSpec&) const = default;
};

/// The shared settings of a motion filter. Equality compares contents.
struct MotionDesc {
  double base = 0.0;
  std::vector<double> spec;
  std::uint8_t shape = 0;
  std::uint8_t sync = 0;
  /// The configuration as the processor reads it: periods above 0 only,
  /// restart points ascending, every other number through single precision.
  MotionSpec config;
  /// 0 to 1.
  double resonance = 0.0;
  /// 0 filter, 1 gain, 2 pan.
  std::uint8_t kind = 0;
  /// 0 low-pass, 1 high-pass, 2 band-pass.
  std::uint8_t filter = 0;
  bool operator==(const MotionDesc&) const = default;

  /// `config` made into what the processor reads, with the resonance clamped to 0..1.
  static MotionDesc make(const MotionSpec& config, std::uint8_t kind, std::uint8_t filter, double resonance);
};
}  // namespace motion

namespace bridge {
class Exchange;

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
  /// An offline render's chain: its exchange waits for each block, so no
  /// block depth is added.
  bool render_handle = false;
  /// Marks the chain whose position the realtime side reports first.
  bool flag = false;
  /// The chain's exchange with the plugin host (none: the Bridge op passes
  /// its dry input on, or silence for an instrument).
  std::shared_ptr<const Exchange> exchange;
};
}  // namespace bridge

}  // namespace qor_graph
