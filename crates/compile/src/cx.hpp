#pragma once
// The compile context shared by the project compile and the strip builder.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>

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
  bool wired = true;
  bool old_pass = false;
  bool chain_changed = false;
  /// The scene being laid.
  const qor_model::types::Scene* scene_ = nullptr;

  using Step = std::expected<NodeId, CompileError>;

  /// Lays the tracks, then the buses, of one scene into its scene sum.
  [[nodiscard]] std::expected<void, CompileError> strips(const qor_model::types::Scene& scene, GUuid deck, bool live);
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
