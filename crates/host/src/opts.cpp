/*
 * Turns the command line into an Opts value, or into an error text at the first argument it can't
 * accept. Numbers go through one strict decimal reader, and each option decides for itself whether
 * a bad number is an error or falls back to a default.
 */
#include <fmt/format.h>

#include "qor_bridge/codec/scan.hpp"
#include "qor_host_child/opts.hpp"

#ifndef QOR_HOST_SOURCE_HASH
#define QOR_HOST_SOURCE_HASH "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace qor_host_child {
// Takes plain decimal digits after at most one plus sign; empty text, a lone plus and any other
// character give nullopt.
std::optional<std::uint64_t> read_u64(std::string_view t) noexcept {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::expected<Opts, std::string> parse_args(std::span<const std::string> args) {
  Opts o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      // Moves i past the value, so the loop doesn't read it as an option, even when it starts with
      // dashes.
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const bool takes = a == "--parent-pid" || a == "--step-ms" || a == "--crash-log" || a == "--log-dir" ||
                       a == "--tc-us" || a == "--stats" || a == "--counters";
    if (a == "--scan") {
      o.scan = true;
    } else if (a == "--no-tc") {
      o.timeConstraint = false;
    } else if (takes) {
      auto v = value();
      if (!v) return std::unexpected(fmt::format("missing value for {}", a));
      if (a == "--parent-pid") {
        auto n = read_u64(*v);
        // An unreadable number, 0, 1 or one above 32 bits is no error: it clears the field,
        // including a value from an earlier --parent-pid.
        if (n && *n > 1 && *n <= UINT32_MAX) o.parentPid = static_cast<std::uint32_t>(*n);
        else o.parentPid.reset();
      } else if (a == "--step-ms") {
        auto n = read_u64(*v);
        if (!n || *n < 1 || *n > 120000)
          return std::unexpected(fmt::format("--step-ms: {} is not 1..=120000 ms", qor_bridge::codec::debug_text(*v)));
        o.stepGiven = true;
        o.stepMs = *n;
      } else if (a == "--tc-us") {
        o.tcUs = read_u64(*v).value_or(0);
        // Undoes an earlier --no-tc, so the later of the two options decides.
        o.timeConstraint = true;
      } else if (a == "--crash-log") {
        o.crashLog = *v;
      } else if (a == "--log-dir") {
        o.logDir = *v;
      } else if (a == "--stats") {
        o.stats = *v;
      } else {
        o.counters = *v;
      }
    } else {
      return std::unexpected(fmt::format("unknown argument {}", a));
    }
  }
  return o;
}

// The view stays valid for the whole run because it refers to a string literal.
std::string_view source_hash() noexcept { return QOR_HOST_SOURCE_HASH; }

}  // namespace qor_host_child
