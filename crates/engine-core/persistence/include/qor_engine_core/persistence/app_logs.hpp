#pragma once
// The application logs every package the writer opens registers: the goal
// ledger and the action log, both stored and served without the package
// reading their lines.

#include <string_view>
#include <vector>

#include "qor_package/package.hpp"

namespace qor_engine_core::app_logs {

inline constexpr std::string_view kGoals = "goals/ledger.jsonl";
inline constexpr std::string_view kActions = "actions/log.jsonl";

/// Any thread: the goal ledger first, then the action log, each opaque.
std::vector<qor_package::package::AppLogSpec> specs();

}  // namespace qor_engine_core::app_logs
