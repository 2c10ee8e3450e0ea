// Chain slots: an external plugin, the sampler, the sidechain ducker, the
// motion filter or a built-in effect; and chains of at most 32 slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/document/sampler.hpp"
#include "qor_model/document/tracktion.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::types {

inline constexpr std::size_t kMaxChain = 32;

enum class PluginFormat : std::uint8_t { Vst3, Au };
enum class DuckPreset : std::uint8_t { Subtle, Classic, Hard };
enum class MotionTarget : std::uint8_t { Filter, Amp, Pan };
enum class MotionMode : std::uint8_t { Lfo, Sweep };
enum class MotionFilter : std::uint8_t { Lp, Hp, Bp };
enum class MotionShape : std::uint8_t { Sine, Triangle, Saw, Square, Random };
enum class SweepCurve : std::uint8_t { Lin, Exp };

/// The words of each enumeration, in value order.
namespace words {
inline constexpr std::string_view kKinds[] = {"external", "sampler", "ducker", "motion", "tracktion"};
inline constexpr std::string_view kPluginFormat[] = {"vst3", "au"};
inline constexpr std::string_view kDuckPreset[] = {"subtle", "classic", "hard"};
inline constexpr std::string_view kMotionTarget[] = {"filter", "amp", "pan"};
inline constexpr std::string_view kMotionMode[] = {"lfo", "sweep"};
inline constexpr std::string_view kMotionFilter[] = {"lp", "hp", "bp"};
inline constexpr std::string_view kMotionShape[] = {"sine", "triangle", "saw", "square", "random"};
inline constexpr std::string_view kSweepCurve[] = {"lin", "exp"};
inline constexpr std::string_view kBuiltin[] = {"reverb", "delay", "chorus", "phaser", "compressor", "eq4"};
}  // namespace words

/// The enumeration value of an exact word, else none.
template <class E, std::size_t N>
std::optional<E> parse_word(const std::string_view (&list)[N], std::string_view word) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (list[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

/// A plugin hosted in the plugin-host child.
struct External {
  PluginFormat format = PluginFormat::Vst3;
  std::string identifier;
  std::optional<BlobRef> state_ref;  // in "plugin-state"
  float dry = 0;                     // host mix; defaults are written as no member
  float wet = 1;
  friend bool operator==(const External&, const External&) = default;
};

struct Sampler {
  std::vector<Zone> zones;
  friend bool operator==(const Sampler&, const Sampler&) = default;
};

/// The sidechain ducker.
struct Ducker {
  double amount = 0;
  DuckPreset preset = DuckPreset::Subtle;
  std::vector<std::uint32_t> onsets_ticks;
  std::vector<double> onset_velocities;  // empty, or one per onset
  std::uint32_t duck_length_ticks = 0;
  friend bool operator==(const Ducker&, const Ducker&) = default;
};

/// The motion filter.
struct Motion {
  double amount = 0;
  MotionTarget target = MotionTarget::Filter;
  MotionMode mode = MotionMode::Lfo;
  MotionFilter filter = MotionFilter::Lp;
  MotionShape shape = MotionShape::Sine;
  std::uint32_t rate_ticks = 1;
  std::vector<std::uint32_t> pattern_ticks;
  double phase = 0;
  double base_hz = 1;
  double depth_oct = 0;
  double resonance = 0;
  double sweep_from_hz = 1;
  double sweep_to_hz = 1;
  SweepCurve sweep_curve = SweepCurve::Lin;
  friend bool operator==(const Motion&, const Motion&) = default;
};

/// The five kinds, in the order of their words.
using SlotKind = std::variant<External, Sampler, Ducker, Motion, Tracktion>;

struct Slot {
  uuid::Uuid id;
  bool enabled = true;
  SlotKind kind;
  friend bool operator==(const Slot&, const Slot&) = default;
};

using SlotPtr = std::shared_ptr<const Slot>;
using Chain = std::vector<SlotPtr>;

/// Chains are equal slot by slot, a shared slot equal to itself.
bool chains_equal(const Chain& a, const Chain& b) noexcept;

de::Decoded<Slot> de_slot(const qor_json::Value& v, std::string_view path, Cx& cx);
/// The owner's "chain"; a sampler may stand only at index 0 of a track's chain.
de::Decoded<Chain> de_chain(de::Obj& owner, Cx& cx, bool owner_is_track);
/// "dry" and "wet" of an external slot (defaults 0 and 1, never written).
de::Decoded<std::pair<float, float>> de_host_mix(de::Obj& o, bool allowed);
qor_json::Value slot_value(const Slot& s);
qor_json::Value chain_value(const Chain& c);
/// Appends the blob references the slot holds (a state, zone samples).
void slot_refs(const SlotKind& kind, std::vector<BlobRef>& out);

}  // namespace qor_model::types
