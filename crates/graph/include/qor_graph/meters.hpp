#pragma once
// The realtime side's meter store and how a Meter node's parameter names its
// slot, and the seam through which the block publishes its status and meters
// to the telemetry region.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qor_graph::meters {

/// One meter's values, laid out as the first 28 bytes of a region record.
struct Entry {
  float peak[2] = {0, 0};
  float held[2] = {0, 0};
  float rms[2] = {0, 0};
  std::uint32_t clips = 0;
};
static_assert(sizeof(Entry) == 28);

/// The sections a Meter node's parameter names.
enum class Section : std::uint8_t { Track = 1, Bus = 2, Scene = 3, Deck = 4, Arrangement = 5 };

inline constexpr std::size_t kTracks = 512, kBuses = 128, kScenes = 128, kFixed = 8;
/// The arrangement's meters: its master, then tracks, buses and scenes.
inline constexpr std::uint32_t kArrangementLast = 1280;

struct Slot {
  Section section;
  std::uint32_t index;
  bool operator==(const Slot&) const = default;
};

/// Any thread: the slot a parameter value section × 65536 + index names, or
/// nothing when the value is not a whole number, the section is unknown or
/// the index is past its section's capacity (so that a track past the last
/// track slot never lands on a bus's, a scene's or the arrangement's slot).
std::optional<Slot> slot_of(double param) noexcept;
/// The parameter value that names `slot`, or nothing when its index is past
/// its section's capacity: numbering never spills into the next section.
std::optional<double> param_of(Slot slot) noexcept;

/// The meter entries of the region's sections with their live counts.
class MeterTable {
 public:
  std::array<Entry, kFixed> fixed{};
  std::array<Entry, kTracks> tracks{};
  std::array<Entry, kBuses> buses{};
  std::array<Entry, kScenes> scenes{};
  std::uint16_t live_tracks = 0, live_buses = 0, live_scenes = 0;
  std::uint64_t stamp = 0;

  /// The entry of a region slot (nothing for the arrangement's meters, which
  /// have no region record).
  Entry* entry(const Slot& s) noexcept;
  /// Realtime: the live slices, each count capped at its capacity.
  std::span<const Entry> live_track_entries() const noexcept;
  std::span<const Entry> live_bus_entries() const noexcept;
  std::span<const Entry> live_scene_entries() const noexcept;
  /// Clears every entry's values, keeping its clip count.
  void clear_values() noexcept;
};

/// The realtime block's status record for the telemetry region.
struct Fixed {
  std::array<std::uint64_t, 16> load_buckets{};
  std::uint64_t stamp = 0;
  double sample_rate = 0;
  std::uint64_t clock0_position = 0, clock1_position = 0;
  double clock0_phase = 0, clock1_phase = 0;
  std::uint32_t bar = 1, beat = 1;
  std::uint32_t clock0_latency = 0;
  double tempo = 120;
  std::uint16_t numerator = 4, denominator = 4;
  std::uint64_t overloads = 0, late_adoptions = 0, deferrals = 0, dropped_commands = 0, largest_lateness = 0;
  std::array<std::uint64_t, 11> bridge{};
  std::uint32_t frames = 0, block_frames = 0;
  /// Bit 0 clock 0 running, bit 1 always, bit 2 running.
  std::uint32_t flags = 2;
  std::uint32_t clock1_running = 0;
  float load = 0, load_peak = 0;
};

/// Where the block publishes (the telemetry region's audio writer).
class AudioPublish {
 public:
  virtual ~AudioPublish() = default;
  /// Realtime: the status record and the meters, at the end of each block.
  virtual void publish(const Fixed& status, const MeterTable& meters) noexcept = 0;
  /// Control thread, device stopped.
  virtual void publish_stopped(const Fixed& status) noexcept = 0;
};

// ---- peak windows -------------------------------------------------------------
//
// The realtime block hands each meter's block peaks to the control thread
// through two windows: while the writer has acknowledged flip count f it
// raises the values of window f mod 2; the reader takes window (f - 1) mod 2
// once the writer has acknowledged f, and raises the flip count to ask the
// writer over to the other window. Window slots: 0..7 the fixed meters,
// 8..519 tracks, 520..647 buses, 648..775 scenes, 776..2056 the meters
// without a region record (the arrangement's).

inline constexpr std::size_t kPeakSlots = 2057, kPeakValues = 2 * kPeakSlots;
inline constexpr std::size_t kTrackPeaks = 8, kBusPeaks = 520, kScenePeaks = 648, kArrangementPeaks = 776;
/// A window's stamp: the meter layout stamp of what it holds, or one of these.
inline constexpr std::uint64_t kNoStamp = ~std::uint64_t{0};
/// The writer saw two layouts within the window: it matches no stamp.
inline constexpr std::uint64_t kMixedStamp = ~std::uint64_t{0} - 1;

/// Any thread: the window slot of a Meter node's parameter value, or nothing
/// (a value that publishes nothing, or an index past its section's capacity).
std::optional<std::size_t> peak_slot(double param) noexcept;

/// The pair of windows both ends share. The values of a window are touched
/// by one side at a time; the two counters hand them over.
struct PeakWindows {
  PeakWindows();
  std::array<std::unique_ptr<float[]>, 2> values;
  std::size_t length = kPeakValues;
  std::array<std::atomic<std::uint64_t>, 2> stamps{kNoStamp, kNoStamp};
  /// Written by the reader only (release).
  std::atomic<std::uint64_t> flips{0};
  /// Written by the writer only (release).
  std::atomic<std::uint64_t> acked{0};
};

/// The realtime end, held by the realtime object. Never allocates.
class PeakWriter {
 public:
  explicit PeakWriter(std::shared_ptr<PeakWindows> w) noexcept : w_(std::move(w)) {}
  /// Realtime: at a block's start, a new flip count moves the writer to the
  /// window it selects, zeroed and unstamped, and acknowledges the count.
  void begin_block() noexcept;
  /// Realtime: tags the window in use with the running plan's meter stamp
  /// (a window already holding another layout's peaks becomes mixed).
  void stamp(std::uint64_t layout) noexcept;
  /// Realtime: raises the values of `slot` to the two peaks (a NaN raises nothing).
  void raise(std::size_t slot, float left, float right) noexcept;
  /// Realtime, or the control thread holding the object: the window in use (0 or 1).
  std::size_t window() const noexcept { return window_; }
  std::uint64_t local_stamp() const noexcept { return local_; }
  /// Control thread, holding the object: the next window is tagged afresh.
  void forget_stamp() noexcept { local_ = kNoStamp; }
  const std::shared_ptr<PeakWindows>& windows() const noexcept { return w_; }

 private:
  std::shared_ptr<PeakWindows> w_;
  std::uint64_t seen_ = 0;
  std::size_t window_ = 0;
  std::uint64_t local_ = kNoStamp;
};

/// The control end: an accumulation of the windows taken (the peak hold),
/// the meter layout it belongs to and the hand-over of a new layout.
class PeakReader {
 public:
  explicit PeakReader(std::shared_ptr<PeakWindows> w);

  /// Control thread, device running: when the writer has acknowledged the
  /// last flip, folds the answered window into the peak hold, clears it and
  /// asks for the next one. False while the window is not answered.
  bool merge() noexcept;
  /// Control thread, holding the realtime object (device stopped): folds
  /// what both windows hold without a flip; the writer tags its next window
  /// afresh.
  void drain(PeakWriter& writer) noexcept;
  std::uint64_t flips() const noexcept { return w_->flips.load(std::memory_order_relaxed); }
  const std::shared_ptr<PeakWindows>& windows() const noexcept { return w_; }

  /// One linear peak per meter channel (2 per window slot): the highest since
  /// the channel was last read.
  std::vector<float> peak_hold = std::vector<float>(kPeakValues, 0.0f);
  /// The meter layout the peak hold belongs to (kNoStamp unknown).
  std::uint64_t layout_id = 0;
  /// A reset is pending: a window stamped `pending_layout` may replace the hold.
  bool mismatch = false;
  std::uint64_t pending_layout = 0;
  /// The last reset taken, and its layout.
  bool awaiting = false;
  std::uint64_t awaited_layout = 0;
  /// 0 closed (every window is dropped), 1 waiting for a flip count above
  /// `sync_mark`, 2 open.
  std::uint8_t sync_state = 2;
  std::uint64_t sync_mark = 0;
  /// The plan in force when the reader was attached.
  std::uint64_t attach_generation = 0;
  std::uint64_t folded = 0, skipped = 0;

 private:
  /// Takes window `index`: the state test against `flip`, then the stamp,
  /// the fold, and the window cleared.
  void take(std::size_t index, std::uint64_t flip) noexcept;
  std::shared_ptr<PeakWindows> w_;
};

/// Control thread: a fresh pair of windows, zeroed and touched page by page,
/// with its realtime end and its control end.
std::pair<PeakWriter, PeakReader> peak_windows();

}  // namespace qor_graph::meters
