#pragma once
// Threads the programs start, each with an alternate signal stack, so that a
// stack overflow still reaches the fatal-signal handler and leaves its line.

#include <string>
#include <thread>
#include <utility>

#include "qor_ffi/thread_name.hpp"

namespace qor_ffi::os {

/// Any thread: gives the calling thread an alternate signal stack (64 KiB
/// behind a guard page, freed when the thread ends) unless it already has one,
/// which it then keeps (a sanitizer runtime may have set its own). True when
/// the thread has one afterwards. A stack made here shows in the process's
/// map as the memory file "qor-alt-stack-<thread id>".
bool ensure_alt_signal_stack() noexcept;

/// Starts a thread that first sets up its alternate signal stack and its name
/// (`set_thread_name`), then runs `body`. Its kernel name is set before this
/// returns too: a thread not yet scheduled still shows by its name. Throws
/// std::system_error when the thread cannot be started, as std::thread does.
template <class F>
std::thread start_thread(std::string name, F body) {
  std::string kernel = name;
  std::thread t([name = std::move(name), body = std::move(body)]() mutable {
    (void)ensure_alt_signal_stack();
    set_thread_name(name);
    body();
  });
  set_kernel_thread_name(t.native_handle(), kernel);
  return t;
}

}  // namespace qor_ffi::os
