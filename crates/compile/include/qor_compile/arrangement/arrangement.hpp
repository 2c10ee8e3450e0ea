#pragma once
// The planned arrangement: the fully resolved, playable form of one
// arrangement document (tempo and meters, scenes, buses and tracks, and the
// clips of every track, each naming a stem by content hash and placed in
// frames at the plan's rate), and its lowering into one part of an
// audio-graph description.
//
// Runs on the caller's thread (the compile that composes the play graph, or
// a render's); nothing is shared or locked. A plan is an owned value.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor_compile/ids.hpp"
#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/desc.hpp"

namespace qor_compile::arrangement {

using Hash = std::array<std::uint8_t, 32>;
using ChainLinkRef = std::shared_ptr<const qor_graph::bridge::ChainLink>;

struct ArrMeter {
  std::uint64_t frame = 0;
  double bar = 1.0;
  std::uint16_t num = 4, den = 4;
};

struct ArrScene {
  MUuid scene;
  double gain_db = 0;
};

/// A scene's panel bus: the scene that owns it and the bus itself.
struct BusKey {
  MUuid scene;
  MUuid bus;
  bool operator==(const BusKey&) const = default;
};

/// The moving filter's configuration as the plan carries it.
struct MotionConfig {
  std::vector<double> pattern;
  std::vector<double> anchors;
  double rate = 1.0, bar = 4.0, phase = 0.0, base_hz = 18000.0, depth_oct = 4.0, sweep_from_hz = 200.0,
         sweep_to_hz = 16000.0, loop_length = 0.0;
  std::uint8_t shape = 0;
  bool sweep = false;
  bool exponential = false;
};

/// Where a hosted slot's audio comes from.
namespace place {
struct Live {
  ChainLinkRef link;
  /// The slot's node of its several (see `BridgeSlot::phase`).
  std::uint8_t phase = 0;
  /// The slot whose node plays it, when not its own: the first slot of a
  /// chain whose first slots were removed (see `BridgeSlot::head`).
  std::optional<MUuid> at;
};
struct Covered {};
struct Silent {
  std::uint32_t code = 0;
  /// A chain loading with nothing hosted before it (not one whose host is
  /// down): the bus passes on.
  bool passes = false;
};
struct Keep {};
}  // namespace place
using Placement = std::variant<place::Live, place::Covered, place::Silent>;
/// A lookup's answer: a placement, keep, or nothing.
using PlaceAnswer = std::variant<std::monostate, place::Keep, place::Live, place::Covered, place::Silent>;

namespace fx {
struct Plugin {
  std::optional<MUuid> slot;
  std::string plugin_id;
  std::string name;
  std::string kind = "external";
  bool enabled = true;
};
struct Ducker {
  std::vector<double> onsets;
  std::vector<double> velocities;
  std::array<double, 3> values{};
  std::uint8_t mode = 1;
};
struct Motion {
  double resonance = 0.35;
  double amount = 0.0;
  MotionConfig config;
  std::uint8_t target = 0;
  std::uint8_t filter = 0;
};
struct Hosted {
  Plugin plugin;
  Placement place;
};
}  // namespace fx
using ArrFx = std::variant<fx::Plugin, fx::Ducker, fx::Motion, fx::Hosted>;

struct ArrBus {
  std::optional<MUuid> scene_route;
  BusKey key;
  double gain_db = 0;
  double lane_gain = 1.0;
  std::vector<ArrFx> fx;

  /// A copy whose external plugin entries with a slot carry the lookup's placement.
  ArrBus host_places(const std::function<PlaceAnswer(const MUuid&)>& lookup) const;
  /// `host_places` with live links, covered slots, or nothing.
  ArrBus host(const std::function<std::optional<std::variant<ChainLinkRef, place::Covered>>(const MUuid&)>& lookup) const;
  bool has_ducker() const;
  bool has_motion() const;
  std::vector<ArrFx> user_fx() const;
};

enum class ClipRole : std::uint8_t { Cold = 0, Loop = 1, Tail = 2 };

struct ArrClip {
  std::uint64_t start = 0, length = 0, offset = 0;
  Hash stem{};
  std::uint64_t fade_in = 0, fade_out = 0;
  std::uint8_t role = 1;
};

/// A clip reduced to what fade resolution needs.
struct PlanClip {
  std::optional<std::uint64_t> fade_in, fade_out;
  std::uint64_t start = 0, length = 0, offset = 0;
  std::uint8_t role = 1;
};

struct ArrTrack {
  std::optional<BusKey> bus_route;
  std::optional<MUuid> scene_route;
  MUuid scene;
  MUuid track;
  double gain_db = 0;
  double lane_gain = 1.0;
  std::vector<ArrClip> clips;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> points;
  double clip_gain_db = 0;
  double pan = 0;
  bool treatments = false;
  bool muted = false;
};

struct ArrPlan {
  std::vector<ArrMeter> meters;
  double bpm = 120;
  std::vector<ArrScene> scenes;
  std::vector<ArrBus> buses;
  std::vector<ArrTrack> tracks;
  std::uint64_t length = 1;
  std::uint64_t declick = 0;
  std::uint32_t rate = qor_ffi::stream::kDefaultRate;
};

/// Stems by content hash.
class StemSource {
 public:
  virtual ~StemSource() = default;
  virtual qor_graph::desc::SampleRef stem(const Hash& hash) const = 0;
};

/// A stem source over the graph's map of stems.
class MapStems final : public StemSource {
 public:
  explicit MapStems(const qor_graph::desc::StemMap& map) : map_(map) {}
  qor_graph::desc::SampleRef stem(const Hash& hash) const override { return map_.get(hash); }

 private:
  const qor_graph::desc::StemMap& map_;
};

struct LowerOptions {
  double rate = qor_ffi::stream::kDefaultRate;
  /// The linear level of the arrangement's master mute.
  double master = 1.0;
  qor_graph::desc::ClockId clock{3};
  bool meters = true;
};

struct PlacedOverflow {
  MUuid scene;
  MUuid track;
  bool treatments = false;
  std::uint32_t dropped = 0;
};

struct Lowered {
  std::optional<NodeId> output;
  std::vector<PlacedOverflow> overflow;
  std::vector<Hash> missing;
};

namespace lower_error {
struct RateMismatch { std::uint32_t plan = 0; double device = 0; };
struct StemRate { MUuid track; double rate = 0; };
struct BadLanePoints { MUuid track; };
struct ReservedUuid { MUuid id; };
struct BadTempo {};
}  // namespace lower_error

struct LowerError {
  std::variant<lower_error::RateMismatch, lower_error::StemRate, lower_error::BadLanePoints, lower_error::ReservedUuid,
               lower_error::BadTempo>
      v;
  /// The record form: "RateMismatch { plan: 44100, device: 48000.0 }".
  std::string debug() const;
};

/// Clips a placed-clip table plays at once on one track.
inline constexpr std::size_t kPlacedVoices = 3;
/// The lane stage's largest linear gain (+48 dB).
inline constexpr double kLaneGainCap = 251.19;
/// Meter codes of the arrangement: 0x50000 + n, n at most 1280.
inline constexpr std::uint32_t kArrMeterBase = 0x50000;
inline constexpr std::uint32_t kArrMeterLast = 1280;

/// Appends one part for the plan to `g` and sets the chosen clock's tempo
/// and meter map. On error what was appended stays.
[[nodiscard]] std::expected<Lowered, LowerError> lower(const ArrPlan& plan, const StemSource& stems,
                                                       const LowerOptions& opt, qor_graph::desc::GraphDesc& g);
/// (fade-in, fade-out) of clip `index` among one track's clips.
std::pair<std::uint64_t, std::uint64_t> resolve_clip_fades(std::span<const PlanClip> clips, std::size_t index,
                                                           std::uint64_t declick);
/// Whole shortest decimal that reads back, with ".0" on whole numbers (debug forms).
std::string debug_f64(double v);

}  // namespace qor_compile::arrangement
