#pragma once
// The compile context shared by the project compile and the strip builder.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <memory>
#include <span>
#include <vector>

#include "qor_compile/compile.hpp"
#include "qor_ffi/stream_defaults.hpp"

namespace qor_compile {

struct Cx {
  GraphDesc& g;
  Report& report;
  const MeterSlots* meters = nullptr;
  const samples::SampleSource& source;
  NoteMemo& memo;
  std::set<BlobRef> pending;
  std::set<BlobRef> unavailable;
  /// Channels of the streamed clips laid for the current scene.
  std::uint32_t stream_channels = 0;
  /// The gates of deck A's scene, while it is laid.
  const alt::Lowered* gates = nullptr;
  double rate = qor_ffi::stream::kDefaultRate;
  double bpm = 120;
  const Bridges* bridges = nullptr;
  /// Wired memory required: set for every target but a scene render.
  bool wired = true;
  bool old_pass = false;
  bool chain_changed = false;
  /// The scene being laid.
  const qor_model::types::Scene* scene_ = nullptr;

  using Step = std::expected<NodeId, CompileError>;

  /// Lays the tracks, then the buses, of one scene into its scene sum.
  [[nodiscard]] std::expected<void, CompileError> strips(const qor_model::types::Scene& scene, GUuid deck, bool live);
  /// One track of the current scene: its clips and sound source, its chain,
  /// fader, meter (at `ti` among the scene's track meters) and route.
  [[nodiscard]] std::expected<void, CompileError> track_strip(const qor_model::types::Track& t, std::size_t ti, GUuid deck,
                                                              bool live, bool solo, const MeterSlot* mslot);
  /// One bus of the current scene, `pos` in its list: its sum, chain, fader,
  /// meter and the feed into the scene sum.
  [[nodiscard]] std::expected<void, CompileError> bus_strip(const qor_model::types::Bus& b, std::uint64_t pos, bool live,
                                                            bool solo, const MeterSlot* mslot);
  /// The track's audio clips laid by start frame, then list order: the nodes laid.
  [[nodiscard]] std::expected<std::vector<NodeId>, CompileError> clip_sources(const qor_model::types::Track& t, bool live);
  /// One clip at `start`, unless its sample is pending, unavailable or does
  /// not fit (a report then).
  void lay_clip(const qor_model::types::Track& t, const qor_model::types::AudioClip& c, std::uint64_t start, bool live,
                std::vector<NodeId>& clip_nodes);
  /// The resident samples of a sampler slot's zones (a report for each that is not).
  std::shared_ptr<std::vector<qor_graph::desc::Sound>> sampler_sounds(const qor_model::types::Slot& first,
                                                                      const qor_model::types::Track& t);
  /// The track's sound source from its first slot, fed by its clips; sets
  /// where its effects start and, for an instrument handed over, the old
  /// chain's source.
  [[nodiscard]] Step track_source(const qor_model::types::Track& t, const std::vector<NodeId>& clip_nodes,
                                  std::optional<NodeId>& handover_source, std::size_t& effects_from);
  /// Lays one chain's slots from `from` and returns the chain's end.
  [[nodiscard]] Step chain_effects(std::span<const qor_model::types::SlotPtr> slots, std::size_t first, NodeId from,
                                   std::optional<NodeId> handover_source, const MUuid& owner);
  [[nodiscard]] Step lower_effects(std::span<const qor_model::types::SlotPtr> slots, NodeId from, const MUuid& owner);
  /// A Mix after a hosted slot, fed by the hosted node and the chain's previous end.
  [[nodiscard]] std::expected<std::optional<NodeId>, CompileError> host_mix(const qor_model::types::Slot& slot,
                                                                             NodeId hosted, NodeId dry);
  /// A track's external instrument and its mix from the current tables,
  /// with the old-chain roles in the old-chain pass; gives the source's end.
  [[nodiscard]] Step external_head(const qor_model::types::Track& t, const qor_model::types::Slot& first,
                                   const std::vector<NodeId>& clip_nodes);
  std::vector<std::size_t> handover_span(std::span<const qor_model::types::SlotPtr> slots) const;
};

/// A count saturated at 65535.
inline std::uint16_t sat16(std::uint64_t v) { return static_cast<std::uint16_t>(v < 65535 ? v : 65535); }

/// 10^(dB × 0.05) in 32-bit float, as the graph computes a clip's gain.
std::uint32_t gain_bits_of_db(double db);

}  // namespace qor_compile
