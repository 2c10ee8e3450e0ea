#pragma once
// The audio graph as plain data: nodes keyed by the entity they stand for and
// a role, audio and control edges, parts (ranges of nodes and edges that the
// compiler builds and reuses separately), three clocks and the meter table's
// shape.
//
// Descriptions are values: built and read on the control thread and on
// render workers, cloned whole (every large payload is shared by reference
// count), never shared mutably. The builders never fail; duplicate ids,
// dangling edges and bad part starts are the compiler's to find.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_graph/payloads.hpp"
#include "qor_graph/units.hpp"

namespace qor_graph::desc {

/// The 128-bit identity of the entity a node stands for.
struct Uuid {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  auto operator<=>(const Uuid&) const = default;
};

/// Tells the nodes of one entity apart.
struct Role {
  std::uint16_t v = 0;
  auto operator<=>(const Role&) const = default;
};

/// A node's identity. Order: uuid as an unsigned 128-bit number, then role.
struct NodeId {
  Uuid uuid;
  Role role;
  auto operator<=>(const NodeId&) const = default;
};

/// The master monitor: the hosted chain the block's output passes through
/// (the reserved entity 7, role 7).
inline constexpr NodeId kMasterMonitor{{0, 7}, Role{7}};

/// A master monitor node: entity 7 with role 7, whose high word may name
/// its chain (a monitor chain key, bit 62 set), so that a chain that takes
/// over from another is a new node and the one it replaces a removed one.
constexpr bool is_master_monitor(const NodeId& n) noexcept {
  return n.uuid.lo == kMasterMonitor.uuid.lo && n.role == kMasterMonitor.role &&
         (n.uuid.hi == 0 || (n.uuid.hi >> 62) == 1);
}

/// Values 1..3 name clocks 0..2; 0 names no deck clock.
struct ClockId {
  std::uint8_t v = 0;
  auto operator<=>(const ClockId&) const = default;
};

/// The clock record index a clock id selects: 2 → 1, 3 → 2, anything else → 0.
constexpr std::uint32_t clock_index(ClockId c) noexcept { return c.v == 2 ? 1u : c.v == 3 ? 2u : 0u; }

struct Edge {
  NodeId from;
  NodeId to;
  /// A control edge lets a Vca drive a Fader; an audio edge feeds audio.
  bool control = false;
  bool operator==(const Edge&) const = default;
};

/// One realtime parameter: the node and the parameter's position.
struct ParamKey {
  NodeId node;
  std::uint16_t index = 0;
  bool operator==(const ParamKey&) const = default;
};

/// Text forms used in compile error texts.
std::string to_text(const NodeId& id);
std::string to_text(Role r);
std::string to_text(ClockId c);
std::string to_text(const Edge& e);

// ---- sample data -----------------------------------------------------------

/// Resident sample data.
class SampleData {
 public:
  virtual ~SampleData() = default;
  /// Diagnostics only.
  virtual std::string text() const = 0;
  virtual ChannelCount channels() const = 0;
  virtual FrameCount frames() const = 0;
  /// Realtime: one channel's samples; never allocates.
  virtual std::span<const float> channel(ChannelCount index) const = 0;
  /// The memory is locked and safe to touch on the realtime thread.
  virtual bool is_wired() const { return true; }
};

/// Owned planar channels; a mono buffer answers channel 1 with channel 0.
class Planar final : public SampleData {
 public:
  explicit Planar(std::vector<std::vector<float>> channels) : ch_(std::move(channels)) {}
  std::string text() const override;
  ChannelCount channels() const override { return static_cast<ChannelCount>(ch_.size()); }
  FrameCount frames() const override { return ch_.empty() ? 0 : ch_[0].size(); }
  std::span<const float> channel(ChannelCount index) const override;

 private:
  std::vector<std::vector<float>> ch_;
};

inline constexpr std::size_t kFadeInFrames = 30;

/// Shared immutable sample data of one audio.
struct SampleBuffer {
  std::unique_ptr<SampleData> data;
  std::uint64_t id = 0;
  SampleRate sample_rate = 0;
  /// Some channel's first sample has a magnitude above 0.01.
  bool hot_start = false;
  /// 1 − cos(π·i/60): a quarter-cosine ramp for de-clicking a hot start.
  std::array<float, kFadeInFrames> fade_in{};

  /// 1 or 2 channels, wrapped as `Planar`. A breach is a programming fault
  /// ("1 or 2 channels", "equal channel lengths").
  static std::shared_ptr<const SampleBuffer> make(std::uint64_t id, std::vector<std::vector<float>> channels,
                                                  SampleRate rate);
  static std::shared_ptr<const SampleBuffer> shared(std::uint64_t id, std::unique_ptr<SampleData> data,
                                                    SampleRate rate);
  FrameCount len() const { return data->frames(); }
  bool is_wired() const { return data->is_wired(); }
};
using SampleRef = std::shared_ptr<const SampleBuffer>;

/// Misses a stream reader counts while it renders.
struct StreamMisses {
  std::uint64_t frames = 0;
  std::uint64_t blocks = 0;
  /// Streams that reached their kill frame before their end.
  std::uint64_t cuts = 0;
};

/// A streamed-clip reader; the realtime clip nodes call it.
class StreamRead {
 public:
  virtual ~StreamRead() = default;
  virtual std::string text() const = 0;
  /// Realtime: fills both blocks with the next frames; zeros and a counted
  /// miss when the data is not there.
  virtual void render(std::span<float> left, std::span<float> right, StreamMisses& misses) = 0;
  /// Realtime: adopts a new 16-bit epoch tag.
  virtual void relocate(std::uint16_t tag) = 0;
  /// The current epoch tag (0 for offline readers).
  virtual std::uint64_t tag() const = 0;
  /// Control side: gives the reader up as a type-erased object.
  virtual std::shared_ptr<void> into_any(std::unique_ptr<StreamRead> self) = 0;
  virtual void seek(FrameCount frame) = 0;
  virtual FrameCount position() const = 0;
};

// ---- kinds -----------------------------------------------------------------

struct Sound {
  SampleRef sample;
  float gain_db = 0;
  float pan = 0;
  std::uint8_t root_key = 60, min_key = 0, max_key = 127;
  bool open_ended = false;
};

struct NoteEvent {
  FrameCount frame = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  bool on = false;
};

enum class PanLaw : std::uint8_t { Linear = 0, Db2Point5 = 1, Db3 = 2, Db4Point5 = 3, Db6 = 4 };
/// A clip's time base: the op's clock, the engine's cursor, or the stream
/// position its two parameter slots carry (a stream-synced clip, which plays
/// on from each reposition the slots give, behind a gate while its clock stops).
enum class ClipTime : std::uint8_t { Clock = 0, Engine = 1, StreamSynced = 2 };

struct ClipPlan {
  FrameCount start = 0;
  FrameCount end = 0;
  bool looping = false;
};

struct ClipPlace {
  FrameCount start = 0;
  FrameCount end = 0;
  ClipTime time = ClipTime::Clock;
  /// Bit pattern of a 32-bit float linear gain.
  std::uint32_t gain_bits = 0x3F800000u;
  /// 10^(0.05 × dB) computed in 32-bit float.
  static float gain_of_db(double db);
};

/// The seven 64-bit words and the byte of a streamed clip.
struct StreamWords {
  std::array<std::uint64_t, 4> carried{};
  std::uint64_t audio = 0;
  SampleRate sample_rate = 0;
  FrameCount frames = 0;
  std::uint8_t setting = 0;
};

namespace source {
struct Resident { SampleRef sample; };
struct Streamed { StreamWords words; };
struct StreamedHead { StreamWords words; SampleRef head; };
}  // namespace source
using ClipSource = std::variant<source::Resident, source::Streamed, source::StreamedHead>;

using NoteList = std::shared_ptr<const std::vector<NoteEvent>>;
using SoundList = std::shared_ptr<const std::vector<Sound>>;

namespace kind {
struct Sampler { SoundList sounds; NoteList notes; };
struct Fader { std::shared_ptr<const lane::FaderLanes> lanes; PanLaw law = PanLaw::Linear; bool controlled = false; };
struct Meter {};
struct Vca {};
struct Sum {};
struct SumUnaligned {};
struct Output { std::uint8_t pair = 0; };
struct Latency { BlockFrames frames = 0; };
struct Bridge { std::shared_ptr<const bridge::ChainLink> link; NoteList notes; bool fx = false; };
struct Silent { BlockFrames frames = 0; };
struct Clip { ClipSource source; ClipPlan plan; std::optional<ClipPlace> place; };
struct Clock { ClockId clock; };
struct Placed { std::shared_ptr<const arrangement::PlacedTable> table; };
struct LoopPlayer { std::shared_ptr<const loop_player::LoopFile> file; };
struct OneShot { std::shared_ptr<const loop_player::LoopFile> file; };
struct LaneGain { std::shared_ptr<const arrangement::LanePoints> points; };
struct Mute {};
struct Hold {};
struct Ducker { std::shared_ptr<const ducker::DuckerDesc> desc; };
struct Motion { std::shared_ptr<const motion::MotionDesc> desc; };
struct Compressor {};
struct Mix {};
struct Handover {};
struct Rotor { std::uint16_t count = 0; std::uint8_t slot = 0; std::uint8_t mode = 0; };
struct RotorGate { std::uint16_t member = 0; std::uint8_t slot = 0; };
}  // namespace kind

/// The node kind with its settings; the variant index is the kind's number.
using Kind = std::variant<kind::Sampler, kind::Fader, kind::Meter, kind::Vca, kind::Sum, kind::SumUnaligned,
                          kind::Output, kind::Latency, kind::Bridge, kind::Silent, kind::Clip, kind::Clock,
                          kind::Placed, kind::LoopPlayer, kind::OneShot, kind::LaneGain, kind::Mute, kind::Hold,
                          kind::Ducker, kind::Motion, kind::Compressor, kind::Mix, kind::Handover, kind::Rotor,
                          kind::RotorGate>;

enum class KindTag : std::uint8_t {
  Sampler, Fader, Meter, Vca, Sum, SumUnaligned, Output, Latency, Bridge, Silent, Clip, Clock, Placed,
  LoopPlayer, OneShot, LaneGain, Mute, Hold, Ducker, Motion, Compressor, Mix, Handover, Rotor, RotorGate
};
inline constexpr std::size_t kKindCount = 25;

inline KindTag tag_of(const Kind& k) { return static_cast<KindTag>(k.index()); }
/// The kind's name as the compiler's texts use it.
std::string_view kind_name(KindTag t);
/// The kind's realtime parameter count (a Bridge's is its chain's).
std::uint32_t param_count(const Kind& k);

struct NodeDesc {
  Kind kind;
  NodeId id;
  /// Initial parameter values; missing values read as 0.
  std::vector<double> params;
  std::shared_ptr<const chase::ChaseIndex> chase;
  ClockId clock{1};
};

struct MeterChange {
  FrameCount frame = 0;
  std::uint16_t numerator = 4;
  std::uint16_t denominator = 4;
  double origin_ppq = 0;
};

struct ClockDesc {
  /// Loop end in frames (0: the clock does not loop).
  FrameCount loop_frames = 0;
  /// Loop start (non-zero: a ranged loop).
  FrameCount loop_start = 0;
  Tempo tempo;
};

struct MeterShape {
  std::uint64_t generation = 0;
  std::uint16_t tracks = 0, buses = 0, scenes = 0;
};

/// The start of a part after the first: {node start, edge start}.
struct PartStart {
  std::uint32_t node = 0;
  std::uint32_t edge = 0;
  bool operator==(const PartStart&) const = default;
};

struct GraphDesc {
  std::vector<NodeDesc> nodes;
  std::vector<Edge> edges;
  std::vector<PartStart> parts;
  std::array<std::shared_ptr<const std::vector<MeterChange>>, 3> meter_maps{
      std::make_shared<const std::vector<MeterChange>>(), std::make_shared<const std::vector<MeterChange>>(),
      std::make_shared<const std::vector<MeterChange>>()};
  std::array<ClockDesc, 3> clocks{};
  MeterShape meter_shape;
  std::uint8_t output_pairs = 0;

  /// Pushes {node count, edge count} as the start of a new part.
  GraphDesc& start_part();
  /// Appends a node with no chase index on clock id 1.
  GraphDesc& add(Uuid uuid, Role role, Kind kind, std::vector<double> params = {});
  GraphDesc& add_on(Uuid uuid, Role role, Kind kind, std::vector<double> params, ClockId clock);
  GraphDesc& connect(Uuid from, Role from_role, Uuid to, Role to_role);
  GraphDesc& control(Uuid from, Role from_role, Uuid to, Role to_role);
  /// The first node with that id, scanning in order.
  const NodeDesc* node(Uuid uuid, Role role) const;
  NodeDesc* node_mut(Uuid uuid, Role role);
};

/// The record of the clock a node runs on (clock_index's rule).
inline const ClockDesc& clock_of(const GraphDesc& g, ClockId c) { return g.clocks[clock_index(c)]; }

/// Stem lookups of the arrangement planner: the buffer stored under exactly
/// that 32-byte content hash.
class StemMap {
 public:
  void put(const std::array<std::uint8_t, 32>& hash, SampleRef buf);
  SampleRef get(const std::array<std::uint8_t, 32>& hash) const;

 private:
  std::map<std::array<std::uint8_t, 32>, SampleRef> entries_;
};

}  // namespace qor_graph::desc
