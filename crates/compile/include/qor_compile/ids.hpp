#pragma once
// Node keys the compile lays for itself, and the bridge between the
// document's entity ids and the graph's.

#include <cstdint>

#include "qor_graph/desc.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_compile {

using qor_graph::desc::NodeId;
using qor_graph::desc::Role;
using GUuid = qor_graph::desc::Uuid;
using MUuid = qor_model::uuid::Uuid;

constexpr GUuid gid(const MUuid& u) noexcept { return {u.hi(), u.lo()}; }
constexpr MUuid mid(const GUuid& u) noexcept { return {u.hi, u.lo}; }

/// Ids below 16 belong to nodes the engine lays itself.
constexpr bool is_reserved(const MUuid& u) noexcept { return u.hi() == 0 && u.lo() < 16; }
constexpr bool is_reserved(const GUuid& u) noexcept { return u.hi == 0 && u.lo < 16; }

namespace ids {
inline constexpr GUuid kMaster{0, 1};
inline constexpr GUuid kDeckA{0, 2};
inline constexpr GUuid kDeckB{0, 3};
inline constexpr GUuid kArrangement{0, 4};
inline constexpr GUuid kLiveMute{0, 5};
inline constexpr GUuid kJoin{0, 6};
inline constexpr GUuid kMonitor{0, 7};
/// The one-shot (file preview and test tone): not below 16, never refused.
inline constexpr GUuid kPreview{0x4d2b1e7000000000ull, 1};
/// The preview node's full key. The playback driver sends preview play,
/// stop and reset to this key, so the two sides can never disagree.
inline constexpr NodeId kPreviewNode{kPreview, Role{11}};
}  // namespace ids

/// Node roles of the project compile and the strip builder.
namespace role {
inline constexpr Role kSource{0}, kFader{1}, kMeter{2}, kDeckFader{3}, kSum{4}, kOutput{5}, kInstrument{7},
    kClock{8}, kNative{9}, kLoop{10}, kOneShot{11}, kMix{12}, kOldNative{13}, kOldMix{14}, kHandover{15},
    kOldNativeChanged{16}, kOldMixChanged{17}, kHandoverChanged{18}, kSwitchedOff{19}, kRotor{20}, kGate{21};
}  // namespace role

inline constexpr NodeId node(GUuid u, Role r) noexcept { return {u, r}; }

}  // namespace qor_compile
