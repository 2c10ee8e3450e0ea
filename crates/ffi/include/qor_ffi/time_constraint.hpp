#pragma once
// The realtime policy of a thread that must finish each block within its
// period (the plugin-host child's chain threads).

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

}  // namespace qor_ffi::bridge
