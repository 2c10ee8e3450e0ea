#pragma once
// The optional allocation counter an injected test library supplies
// (qor_malloccount_arm and qor_malloccount_disarm, found by name in the
// process's global scope). The program itself counts realtime allocations
// through the allocation guard (qor_ffi/alloc_guard.hpp); this is the
// outside library's way in, present only when both names exist.
//
// Threads: resolve on any thread; arm and disarm from the thread counting.

#include <optional>

namespace qor_hc_sys::alloc_count {

struct Counter {
  void (*armFn)() = nullptr;
  void (*disarmFn)() = nullptr;
  /// Both functions, or none when either is missing.
  static std::optional<Counter> resolve();
  void arm() const { armFn(); }
  void disarm() const { disarmFn(); }
};

}  // namespace qor_hc_sys::alloc_count
