#pragma once
// Alternate groups on the compile's side: the pools of members per group,
// the lowering of a rotation plan into rotor records and the gate table of
// the scene's tracks, the solo hold test, and the bakes that decide which
// one member of each group a render keeps.
//
// Pure functions of one scene; any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor_model/document/types.hpp"

namespace qor_compile::alt {

using qor_model::uuid::Uuid;

struct Member {
  Uuid track;
  std::uint16_t number = 0;
  bool eligible = false;
};

struct GroupPool {
  std::string name;
  std::vector<std::uint16_t> numbers;
  std::vector<std::uint16_t> eligible;
  std::vector<Member> members;
  /// The position of `number` in the eligible list.
  std::optional<std::size_t> index_of(std::uint16_t number) const;
};

struct PlannedRotor {
  std::string group;
  std::vector<std::uint16_t> eligible;
  std::uint64_t count_a = 0, count_b = 0;
  std::uint16_t number = 0;
  std::uint8_t flag_a = 0, flag_b = 0;
  std::uint8_t slot = 0;
};

/// The rotation planner's plan for one scene, shared with the compile.
struct RotorPlan {
  Uuid scene;
  std::vector<PlannedRotor> rotors;
  const PlannedRotor* rotor(std::string_view group) const;
};

struct RotorRecord {
  std::uint16_t count = 0;
  std::uint8_t slot = 0;
  bool hold = false;
  std::array<double, 5> values{};
};

struct Lowered {
  std::vector<RotorRecord> rotors;
  /// Track id → (rotor slot, position in the group's eligible list).
  std::map<Uuid, std::pair<std::uint8_t, std::uint16_t>> gates;
};

struct Bake {
  std::string group;
  std::uint16_t kept = 0;
  bool all_muted = false;
  std::vector<Uuid> excluded;
};

/// The scene's pools, sorted by name byte-wise.
std::vector<GroupPool> pools(const qor_model::types::Scene& scene);
/// The rotors and gates of `plan` for this scene (empty for another scene's plan).
Lowered lower(const qor_model::types::Scene& scene, const RotorPlan& plan, bool hold);
/// A track of the scene is soloed, or routes to a soloed bus of the scene.
bool solo_holds(const qor_model::types::Scene& scene);
std::vector<Bake> bakes(const qor_model::types::Scene& scene);
/// Every bake's excluded tracks together; renders leave them out.
std::set<Uuid> bake_exclusions(const qor_model::types::Scene& scene);

}  // namespace qor_compile::alt
