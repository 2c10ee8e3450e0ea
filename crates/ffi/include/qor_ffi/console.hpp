#pragma once
// Line-atomic writers for standard output and standard error.
//
// Each call formats one message into a 1024-byte buffer on the caller's stack
// and writes it while holding the stream's process-wide stdio lock (the same
// re-entrant lock that printf and friends take), so lines of concurrent
// threads never interleave. A message of up to 1023 bytes plus its line end
// reaches the descriptor as one write(2); longer ones go out in 1024-byte
// pieces under the one lock. Write and format errors are swallowed.
//
// Note: glibc defines `stderr` as a macro naming itself, so this namespace
// shadows the C stream inside `qor_ffi`; write `::stderr` for the FILE*.

#include <fmt/core.h>

#include <string_view>

namespace qor_ffi::console {

namespace detail {
/// Which stream a line goes to.
enum class Stream { Out, Err };
/// The one implementation behind `out` and `err`; never throws, never allocates.
void vwrite(Stream s, bool newline, fmt::string_view f, fmt::format_args args) noexcept;
}  // namespace detail

/// Writes one formatted line (plus "\n") to standard error under its lock.
template <class... T>
void err(fmt::format_string<T...> f, T&&... args) noexcept {
  detail::vwrite(detail::Stream::Err, true, f, fmt::make_format_args(args...));
}

/// Writes one formatted line (plus "\n") to standard output under its lock, then flushes.
template <class... T>
void out(fmt::format_string<T...> f, T&&... args) noexcept {
  detail::vwrite(detail::Stream::Out, true, f, fmt::make_format_args(args...));
}

/// As `err`, with the line end only when `newline` is set.
template <class... T>
void err_nl(bool newline, fmt::format_string<T...> f, T&&... args) noexcept {
  detail::vwrite(detail::Stream::Err, newline, f, fmt::make_format_args(args...));
}

/// As `out`, with the line end only when `newline` is set.
template <class... T>
void out_nl(bool newline, fmt::format_string<T...> f, T&&... args) noexcept {
  detail::vwrite(detail::Stream::Out, newline, f, fmt::make_format_args(args...));
}

}  // namespace qor_ffi::console

namespace qor_ffi::os {

/// One write(2) of `bytes` to descriptor 2: no lock, no allocation, result
/// ignored and a short write not continued. Safe in signal handlers and on
/// realtime threads.
void write_stderr_raw(std::string_view bytes) noexcept;

}  // namespace qor_ffi::os
