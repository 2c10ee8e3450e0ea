#pragma once
// The child's crash handler: on SIGSEGV, SIGBUS, SIGABRT, SIGFPE or SIGILL it
// writes a short report (signal, process id, the diagnostic log's position, a
// backtrace and the plug-in operation in progress) to
// "qor-plugin-host-crash-<pid>.log" in the crash-log folder, tells standard
// error where it went, and lets the signal end the process as it would have.
//
// The report file is opened at crash time without following a link
// (O_APPEND | O_CREAT | O_NOFOLLOW, mode 0600) and written only when it is a
// regular file of ours with one name; otherwise the report goes to standard
// error. Everything the handler reads is prepared beforehand in fixed
// buffers behind atomic flags: it allocates nothing, formats nothing through
// the general formatter and takes no lock.
//
// Threads: install and the name setters on the main thread at start; the
// breadcrumb from any one control thread at a time (the message thread or
// the scan thread); each chain thread keeps a cell of its own (enter/leave,
// lock-free and allocation-free), read by a crash on that thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor_hc_sys::crash {

inline constexpr std::size_t kFolderMax = 512;

/// Checks the folder and the log path, stores the folder and arms the handler.
/// "the crash-log folder is {} bytes, longer than {}" or "{} exists and is not a plain regular file".
std::expected<void, std::string> install(std::string_view folder);
/// Reports go to standard error only.
void install_to_stderr();
/// Warms up the backtrace machinery and installs the handler.
void arm();

/// The plug-in operation in progress ("load", "prepare", "setState", …) and its plug-in or slot.
void set_breadcrumb(std::string_view operation, std::string_view detail) noexcept;
void clear_breadcrumb() noexcept;

/// Chain thread: a crash from here on names "process" and `detail` (which
/// must stay alive and unchanged until `leave_process`).
void enter_process(const char* detail, std::size_t len) noexcept;
void leave_process() noexcept;

/// The diagnostic log's file name (its final component, at most 256 bytes).
void set_diag_file(std::string_view path) noexcept;
/// The function answering the diagnostic log's sequence number; the first registration counts.
void set_diag_seq_source(std::int64_t (*source)()) noexcept;

/// The breadcrumb as "op detail", empty when none is set (for tests and logs).
std::string current();

}  // namespace qor_hc_sys::crash
