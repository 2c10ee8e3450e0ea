#pragma once
// The whole life of the engine process: prepare, check, install, serve, wait, stop.
#include <cstdint>
#include <string>

namespace qor_core {

/// Runs the engine from its arguments; the exit status.
int run(int argc, const char* const* argv);

/// "unlimited" for the largest value, else the decimal number.
std::string shown(std::uint64_t limit);

/// The crash log's panic hook: an error record "panic" (field n) when the
/// control area logs at all, then a flush of at most 20 ms.
void panic_flush(std::uint64_t n);

/// True exactly when QOR_EXIT_WITH_PARENT is "1".
bool exit_with_parent_flag(const char* value);

inline constexpr const char* kGuardBanner = "qor-guard build: production (S-469 C-1 D-292, C-3 D-293)";

}  // namespace qor_core
