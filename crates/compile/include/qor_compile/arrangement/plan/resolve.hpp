#pragma once
// The resolution of the planner's records into a planned arrangement: every
// key to the engine's ids and every stem file to its content hash through
// the caller's keys, gains split into fader and lane parts, each bus's
// effect list built and each clip's fades resolved. It stops at the first
// key it cannot resolve. Pure; on the planner's thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_compile/arrangement/plan/planner.hpp"

namespace qor_compile::arrangement::plan::resolve {

/// The open project as the resolution asks it.
class PlanKeys {
 public:
  virtual ~PlanKeys() = default;
  virtual std::optional<MUuid> scene(std::string_view key) const = 0;
  virtual std::optional<MUuid> track(std::string_view id) const = 0;
  virtual std::optional<MUuid> bus(std::string_view scene_key, std::string_view name) const = 0;
  virtual std::optional<Hash> stem(std::string_view file) const = 0;
};

namespace key_error {
struct UnknownScene { std::string text; };
struct UnknownTrack { std::string text; };
struct UnknownBus { std::string text; };
struct UnknownStem { std::string text; };
struct BadKey { std::string text; };
struct NoFile { std::string track_key; std::uint64_t clip = 0; };
struct NoDeclick {};
struct BadSampleRate { double rate = 0; };
struct BadMeter { std::uint64_t index = 0; };
}  // namespace key_error

struct PlanKeyError {
  std::variant<key_error::UnknownScene, key_error::UnknownTrack, key_error::UnknownBus, key_error::UnknownStem,
               key_error::BadKey, key_error::NoFile, key_error::NoDeclick, key_error::BadSampleRate,
               key_error::BadMeter>
      v;
  /// The form callers quote: UnknownScene("…"), NoFile { track_key: "…", clip: 2 }.
  std::string debug() const;
};

[[nodiscard]] std::expected<ArrPlan, PlanKeyError> to_arr_plan(const planner::PlanOutcome& outcome,
                                                               const PlanKeys& keys);
[[nodiscard]] std::expected<MUuid, PlanKeyError> scene(const PlanKeys& keys, std::string_view key);
[[nodiscard]] std::expected<BusKey, PlanKeyError> bus(const PlanKeys& keys, std::string_view key);
std::vector<ArrFx> bus_chain(const ArrangementBusPlan& bus, std::span<const ArrangementDuckPlan> ducks);
fx::Ducker ducker_of(const ArrangementDuckPlan& duck);
std::optional<fx::Motion> motion_of(const qor_json::Value& settings);
/// The number rounded to `places` decimals through its exact decimal text.
double juce_places(unsigned places, double x);

}  // namespace qor_compile::arrangement::plan::resolve
