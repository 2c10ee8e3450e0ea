#pragma once
// The control side of the alternate-group rotation: the rotors of the
// active deck-A scene planned on every recompile, the plans the graph
// published and the one the realtime side adopted, the unit each group was
// last heard on (its pointer, read back from the rotor counters) and the
// pins. Pins and pointers live only for the run, for one project: a compile
// of another project forgets them.
//
// Control thread only; the realtime side meets it through the rotor
// counters it writes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_compile/alt.hpp"
#include "qor_graph/rotor.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::alt_rotation {

using qor_model::uuid::Uuid;
using PlanPtr = std::shared_ptr<const qor_compile::alt::RotorPlan>;

/// The last state read back from one rotor counter.
struct CounterMemo {
  bool valid = false;
  std::uint64_t generation = 0;
  /// The counter's pass count.
  std::uint64_t value = 0;
  friend bool operator==(const CounterMemo&, const CounterMemo&) = default;
};

/// Rotor counters come in two banks of this many: a new scene counts on the
/// bank the plan still playing does not use.
inline constexpr std::uint8_t kBankSize = 32;
/// Publications remembered until the realtime side adopts one of them.
inline constexpr std::size_t kHistory = 16;

class AltRotation {
 public:
  using Key = std::pair<Uuid, std::string>;

  /// Control thread (the recompile): the rotor plan of the active deck-A
  /// scene, which becomes `planned`; none without a scene or a group to rotate.
  PlanPtr plan(const qor_model::types::Project& project, const std::optional<Uuid>& deck_a_scene);
  /// Control thread: a publication `id` carries `plan` (none: no rotor plan).
  void published(std::uint64_t id, PlanPtr plan);
  /// Control thread (each playback tick): follows the publication the
  /// realtime side adopted (`adopted`, its plan number) and reads the
  /// counters of the plans in force and before it into pointers and memo.
  void readback(const qor_graph::rotor::RotorCounterTable& table, std::uint64_t adopted);

  bool pinned(const Uuid& scene, std::string_view group) const;
  std::optional<std::uint16_t> pointer(const Uuid& scene, std::string_view group) const;
  /// Pins or unpins the group; whether the set changed.
  bool set_pin(const Uuid& scene, std::string_view group, bool pinned);
  /// The counters of the group's rotors in `planned` and `in_force` for the
  /// scene, ascending and each once.
  std::vector<std::uint8_t> slots_of(const Uuid& scene, std::string_view group) const;
  /// The answer of "altGroups.getState" for the scene; `hold` is "solo",
  /// "loopRange" or none.
  qor_json::Value state(const qor_model::types::Scene& scene, std::optional<std::string_view> hold) const;
  /// The "alts" of a deck-A boundary: {"groupId", "order"} per rotor in force
  /// whose group has a pointer.
  qor_json::Value alts() const;

  const PlanPtr& planned() const { return planned_; }
  const PlanPtr& in_force() const { return in_force_; }
  const PlanPtr& previous() const { return previous_; }
  const std::vector<std::pair<std::uint64_t, PlanPtr>>& history() const { return history_; }
  const CounterMemo& memo(std::uint8_t counter) const { return memo_.at(counter); }

 private:
  std::optional<Uuid> project_;
  std::vector<std::pair<std::uint64_t, PlanPtr>> history_;
  std::array<CounterMemo, qor_graph::rotor::kRotors> memo_{};
  std::uint64_t next_generation_ = 0;
  std::map<Key, std::uint16_t, std::less<>> pointers_;
  std::set<Key, std::less<>> pins_;
  PlanPtr planned_, in_force_, previous_;
};

}  // namespace qor_engine_core::alt_rotation
