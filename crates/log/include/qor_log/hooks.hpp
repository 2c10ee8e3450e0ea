#pragma once
// The clocks and the standard-error writer the drainer and the log writer use, so that
// tests can drive them with a clock of their own and read what went to standard error.
#include <cstdint>
#include <functional>
#include <string_view>

namespace qor_log {

struct Hooks {
  std::function<std::uint64_t()> mono_ns;      ///< monotonic time in ns
  std::function<std::uint64_t()> wall_ns;      ///< ns since the UNIX epoch, 0 before it
  std::function<void(std::string_view)> err;   ///< one write to standard error
  /// The host clock, the system clock and qor_ffi::os::write_stderr_raw.
  static Hooks system();
};

}  // namespace qor_log
