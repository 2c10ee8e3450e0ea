#pragma once
// Panics: internal faults that unwind to the thread's catch point.
//
// `panic` runs the process's panic hook (the crash log installs one that
// records the panic) and then throws `Panic`. Catch points at thread and job
// boundaries catch it (and any other exception), turn it into an internal
// error and call qor_ffi::crash_log::caught with their site label.

#include <source_location>
#include <stdexcept>
#include <string>

namespace qor_ffi {

/// The exception a panic throws: the message and where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& msg, std::source_location loc)
      : std::runtime_error(msg), loc_(loc) {}
  const std::source_location& where() const noexcept { return loc_; }

 private:
  std::source_location loc_;
};

/// What a panic hook is told about one panic.
struct PanicInfo {
  const std::string& message;   ///< the panic text ("" for a non-text payload)
  bool text_payload;            ///< false for a payload that is not text
  std::source_location where;   ///< file, line and column of the panic
};

/// A process-wide panic hook.
using PanicHook = void (*)(const PanicInfo&);

/// Replaces the panic hook and gives back the previous one (nullptr: none).
PanicHook set_panic_hook(PanicHook h) noexcept;
/// The current panic hook (nullptr: none).
PanicHook panic_hook() noexcept;

/// The hook used when none is set: "thread '<name>' panicked at
/// <file>:<line>:<column>:\n<message>\n" on standard error.
void default_panic_hook(const PanicInfo& info);

/// Runs the panic hook (or the default one), then throws `Panic`.
[[noreturn]] void panic(const std::string& msg,
                        std::source_location loc = std::source_location::current());

}  // namespace qor_ffi
