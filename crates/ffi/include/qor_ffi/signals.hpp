#pragma once
// The stop flag (SIGTERM, SIGINT) and the fatal-signal line of the crash log.
//
// The fatal-signal handler calls only async-signal-safe functions, reads only
// records that are immutable once installed, and never allocates. After its
// line it hands the signal to the action that was installed before it (that
// handler runs exactly once) and then lets the default action end the process.

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor_ffi::os {

/// Installs the stop handler for SIGTERM and SIGINT, ignores SIGPIPE (a write
/// to a closed socket then fails with EPIPE) and gives the stop flag, which
/// only ever goes from false to true.
std::atomic<bool>& install_stop_signals();
/// The stop handler: stores true into the flag.
void on_stop_signal(int sig) noexcept;

/// Installs `on_crash_signal` for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
/// SIGTRAP and SIGSYS (SA_SIGINFO | SA_ONSTACK), keeping their previous
/// actions, and gives the calling thread an alternate signal stack
/// (`ensure_alt_signal_stack`). `dirfd` stays open for the process's life.
/// False when the name holds a NUL, an action cannot be read, or the handler
/// is already installed.
bool install_crash_signals(int dirfd, std::string_view file_name, std::string_view label);

/// The fatal-signal handler: appends one line to the crash log, e.g.
/// "qor-core 0.1.0-L1 fatal signal 11 (SIGSEGV) pid 42 code 1 addr 0x8 at 1700000000 diag x seq 7\n",
/// then chains to the previous action and re-raises. `info` may be null.
void on_crash_signal(int sig, siginfo_t* info, void* context) noexcept;

/// The name of the diagnostic log session a fatal-signal line names (at most 96 bytes kept).
void set_crash_diag_name(std::string_view name) noexcept;
/// The diagnostic log's current sequence number, for the same purpose.
void set_crash_diag_seq(std::uint64_t seq) noexcept;

/// A line built on the stack without allocating: appends past 512 bytes are
/// dropped silently (the final line end included).
class StackLine {
 public:
  static constexpr std::size_t kCap = 512;
  void put(std::string_view s) noexcept;
  void put_u64(std::uint64_t v) noexcept;
  void put_i64(std::int64_t v) noexcept;
  /// "0x" then lower-case hexadecimal without leading zeros.
  void put_hex(std::uint64_t v) noexcept;
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  char buf_[kCap];
  std::size_t len_ = 0;
};

/// The signal's name for the crash line ("SIGSEGV", ...; "?" for others).
std::string_view crash_signal_name(int sig) noexcept;

}  // namespace qor_ffi::os
