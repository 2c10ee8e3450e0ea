#pragma once
// The planner's last step: makes the plan records' references consistent
// before resolution sees them, with one notice per change. Pure.

#include <string>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/plan/types.hpp"

namespace qor_compile::arrangement::plan::repair {

/// The repaired plan and the notices, in order.
std::pair<PlannedPlan, std::vector<std::string>> enforce_plan_references(PlannedPlan plan);

}  // namespace qor_compile::arrangement::plan::repair
