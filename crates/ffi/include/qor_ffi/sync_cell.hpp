#pragma once
// Waiting and waking on a 64-bit cell of a shared mapping, across processes.
//
// Linux waits on 32-bit words, so a wait compares the whole 64-bit cell and
// then sleeps on its low half (a non-private futex, so other processes'
// wakes reach it). The kernel re-checks only the low half before sleeping:
// every writer must change the low 32 bits on each update it wakes for, or a
// wake that lands between the two checks is lost until the timeout.

#include <atomic>
#include <cstdint>
#include <expected>
#include <ctime>

#include "qor_ffi/os_error.hpp"

namespace qor_ffi::bridge::sync {

/// Waits while `cell` holds `expected`, for at most `timeout` (raised to
/// 1 µs when shorter). True only when the wait ended by the timeout; a wake,
/// a changed value or any other error gives false.
bool wait_timeout(std::atomic<std::uint64_t>& cell, std::uint64_t expected, timespec timeout) noexcept;
/// Wakes one waiter; having none is no error.
std::expected<void, os::Error> wake_one(std::atomic<std::uint64_t>& cell) noexcept;
/// Wakes every waiter; true when an error (other than having none) happened.
bool wake_all(std::atomic<std::uint64_t>& cell) noexcept;

}  // namespace qor_ffi::bridge::sync
