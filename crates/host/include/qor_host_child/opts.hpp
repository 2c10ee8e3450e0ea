#pragma once
// The command line of qor-host-child.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_host_child {

struct Opts {
  bool timeConstraint = true;
  std::uint64_t tcUs = 0;  ///< 0: the chain's block duration
  bool stepGiven = false;
  std::uint64_t stepMs = 25000;
  std::optional<std::string> stats;
  std::optional<std::string> counters;
  std::optional<std::string> crashLog;
  std::optional<std::string> logDir;
  std::optional<std::uint32_t> parentPid;
  bool scan = false;
};

/// An unsigned decimal with an optional leading "+" that fits in 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view text) noexcept;

/// Reads the options left to right (a repeated option replaces its earlier
/// value); the refusal is the usage message.
std::expected<Opts, std::string> parse_args(std::span<const std::string> args);

/// The 64 hexadecimal digits naming the sources this program was built from.
std::string_view source_hash() noexcept;

}  // namespace qor_host_child
