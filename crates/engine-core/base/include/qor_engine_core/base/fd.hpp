#pragma once
// The open-file limit as a client cap, a limits value, a notice and a start-up line.
#include <cstdint>
#include <expected>
#include <string>

#include "qor_ffi/process.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::fd {

inline constexpr std::uint64_t kFdBudget = 590;
inline constexpr std::uint64_t kBase = 398;
inline constexpr std::uint64_t kPerClient = 6;
inline constexpr std::uint64_t kMostClients = 32;

/// 32 at or above FD_BUDGET, else floor((soft - 398) / 6), at least 1.
std::uint64_t client_cap(std::uint64_t soft);
/// {"clientCap","fdBudget","hardLimit"(null when unlimited),"maxClients","softLimit"}
qor_json::Value limits(std::uint64_t soft, std::uint64_t hard, std::uint64_t cap);
/// The limits value with "kind":"fdLimitLow".
qor_json::Value notice(std::uint64_t soft, std::uint64_t hard, std::uint64_t cap);
/// "qor-core: open files: soft limit ..." (without the line end).
std::string startup_line(const qor_ffi::os::LimitOutcome& outcome, std::uint64_t cap);
/// "unlimited" for UINT64_MAX, else the decimal number.
std::string shown(std::uint64_t limit);

}  // namespace qor_engine_core::fd
