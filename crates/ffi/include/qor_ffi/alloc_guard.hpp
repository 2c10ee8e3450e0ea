#pragma once
// The per-thread mark of realtime work.
//
// Every block of realtime work runs inside a `RealtimeScope`. The scope does
// not change how memory is allocated: an allocation made inside it is still
// served by the system allocator. It is caught, though: this library replaces
// the global operator new/delete, and every allocation or release made while
// the calling thread is inside a scope is counted (per thread and
// process-wide), so tests can prove that realtime code does neither.
//
// Other parts of the OS layer consult the flags to take their realtime path:
// the arena defers releases to its orphan ring, the log skips its bounded
// flush, the crash hook turns a fault into a silent block.
//
// All state is thread-local; nothing here blocks, locks or allocates.

#include <cstdint>

namespace qor_ffi::alloc_guard {

/// Marks the calling thread as doing realtime work while it lives. Scopes nest.
class [[nodiscard]] RealtimeScope {
 public:
  /// Records the current in-realtime value and sets it.
  static RealtimeScope enter() noexcept;
  /// Restores the recorded value; the outermost scope also clears the
  /// realtime-faulted mark.
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

 private:
  explicit RealtimeScope(bool was) noexcept : was_(was) {}
  bool was_;
};

/// True while the calling thread is inside at least one realtime scope.
bool in_realtime() noexcept;

/// True after a fatal fault began inside a realtime scope on this thread,
/// until the outermost scope ends.
bool realtime_faulted() noexcept;

/// For the crash hook, when a fatal fault starts: when the thread is inside a
/// realtime scope, clears in-realtime, sets realtime-faulted and returns true;
/// otherwise changes nothing and returns false.
bool note_realtime_fault() noexcept;

/// Sets the calling thread's priming mark (never cleared).
void prime_thread() noexcept;
/// The calling thread's priming mark.
bool thread_primed() noexcept;

/// Allocations (operator new of any form) the calling thread made inside a
/// realtime scope since it started.
std::uint64_t thread_rt_allocations() noexcept;
/// Releases of non-null pointers (operator delete) made by the calling thread
/// inside a realtime scope.
std::uint64_t thread_rt_frees() noexcept;
/// Allocations made inside realtime scopes by every thread of the process.
std::uint64_t process_rt_allocations() noexcept;

}  // namespace qor_ffi::alloc_guard
