#pragma once
// The child's small services: ending the process, the crash breadcrumb,
// descriptor 3 and the engine's port, the parent watch, the mach channel
// thread, the reader thread and the child's diagnostic log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_ffi/locked_region.hpp"
#include "qor_ffi/mach.hpp"
#include "qor_host_child/host.hpp"
#include "qor_log/record.hpp"

namespace qor_host_child {

namespace proc_exit {
/// Registers, once, the function to run before `exit_now` ends the process.
void set_pre_exit(void (*fn)());
/// Runs the pre-exit function, then ends the process at once with `status`.
[[noreturn]] void exit_now(int status);
}  // namespace proc_exit

namespace breadcrumb {
/// Any thread: the plugin operation in progress that a crash report names.
void set(std::string_view op, std::string_view detail) noexcept;
void clear() noexcept;
/// "op detail", empty when none is set.
std::string current();
}  // namespace breadcrumb

namespace os {
/// 3 the first time when descriptor 3 is open (marked close-on-exec), else -1.
int take_fd3() noexcept;
/// The engine's send right on descriptor 4 (a socket), once; none otherwise.
std::optional<qor_ffi::bridge::MachSend> take_registered_port() noexcept;
/// Chain thread: wires `bytes` (page-rounded) just below the calling
/// thread's stack top, at most the stack less one page: the wired length.
std::expected<std::size_t, qor_ffi::os::LockError> wire_stack_top(std::size_t bytes, qor_ffi::os::WiredRange& out);
/// "LockError { bytes: {}, errno: {} }".
std::string lock_error_text(const qor_ffi::os::LockError& e);
}  // namespace os

/// Starts "hc-orphan": ends the process with status 3 when the watched parent is gone.
void watch_parent(std::optional<std::uint32_t> parent_pid);

namespace mach {
/// The body of "hc-mach".
[[noreturn]] void channel_thread(const qor_ffi::bridge::MachReceive& port, const host::SharedRef& shared);
}  // namespace mach

namespace reader {
/// The body of "hc-read".
[[noreturn]] void reader_thread(int fd, host::SharedRef shared, host::Channel& ch,
                                std::optional<qor_ffi::bridge::MachSend> engine_port,
                                const qor_ffi::bridge::MachReceive* port);
}  // namespace reader

namespace diag {
inline constexpr std::uint64_t kDefaultLevels = 0x2222222222222222ULL;
/// The level word of a QOR_LOG text and its warnings.
std::pair<std::uint64_t, std::vector<std::string>> parse(std::optional<std::string_view> text);
/// Installs the diagnostic log when a folder is given; the failure is printed.
void init(std::optional<std::pair<qor_ffi::Fd, std::string>> folder, std::uint64_t levels,
          std::optional<std::string> salt);
/// Logs one record in `area` when its level admits it.
void log(qor_log::Level level, qor_log::Area area, std::string_view name, qor_log::Fields fields = {});
/// A plugin name as the log's salted hash.
std::string hashed(std::string_view name);
}  // namespace diag

}  // namespace qor_host_child
