#pragma once
// The realtime policies of the threads that must finish each block within
// its period: an output device's IO thread (the dummy device's too) above
// the plugin-host child's chain threads, so that a device's block is never
// held behind the chains it wakes.

#include <chrono>

namespace qor_ffi::bridge {

/// Gives the calling thread a realtime policy for work of `computation` in
/// every `period`, due within `constraint`: first-in-first-out scheduling
/// (not inherited by a process it forks) where the process may set it;
/// otherwise the thread keeps running at the interactive class's nice value.
/// True only when the realtime policy was set; a period of 0 sets nothing.
/// Linux's fixed-priority policy has no use for the computation and the
/// constraint; they are taken so that callers state the whole budget.
bool set_time_constraint(std::chrono::nanoseconds period, std::chrono::nanoseconds computation,
                         std::chrono::nanoseconds constraint) noexcept;

/// Gives the calling thread the policy of an output device's IO thread:
/// first-in-first-out scheduling one step above the chain threads (not
/// inherited by a process it forks) where the process may set it. True only
/// when it was set; otherwise the thread keeps its class.
bool set_device_io_policy() noexcept;

}  // namespace qor_ffi::bridge
