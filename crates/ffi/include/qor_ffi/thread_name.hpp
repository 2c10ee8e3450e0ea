#pragma once
// Thread names. The kernel keeps only 15 bytes of a name; the full name (up
// to 63 bytes) is kept in the thread itself for log lines and crash records.

#include <pthread.h>

#include <optional>
#include <string_view>

namespace qor_ffi::os {

/// Longest name kept in full (longer names are cut at a character boundary).
inline constexpr std::size_t kThreadNameMax = 63;

/// Names the calling thread: the kernel gets the first 15 bytes (cut at a
/// character boundary), the thread keeps up to 63. A NUL byte ends the name.
void set_thread_name(std::string_view name) noexcept;

/// Gives another thread its kernel name (the first 15 bytes, as above), so
/// that the name shows in /proc from the moment its starter returns.
void set_kernel_thread_name(pthread_t thread, std::string_view name) noexcept;

/// The calling thread's full name as set by `set_thread_name`, or nothing.
/// The view stays valid until the thread renames itself or ends. Lock- and
/// allocation-free, so signal handlers may read it.
std::optional<std::string_view> thread_name() noexcept;

}  // namespace qor_ffi::os
