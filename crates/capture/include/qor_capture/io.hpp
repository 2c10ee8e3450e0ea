#pragma once
// The capture component's error value: an I/O failure with a kind that
// callers test, a system error number when one caused it, and a message.
//
// Any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "qor_ffi/os_error.hpp"

namespace qor_capture {

/// What kind of failure an `IoError` is; callers branch on it.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  WouldBlock,
  InvalidInput,
  InvalidData,
  NotADirectory,
  Other
};

struct IoError {
  IoKind kind = IoKind::Other;
  /// The system error number, 0 for a failure named by its message alone.
  int code = 0;
  /// The fixed wording of a named failure; empty for a bare system error.
  std::string message;

  /// A system error; its kind follows from the number.
  static IoError os(int e);
  static IoError last() { return os(errno); }
  /// The OS layer's error in this component's form.
  static IoError from(const qor_ffi::os::Error& e);
  static IoError named(IoKind k, std::string m) { return IoError{k, 0, std::move(m)}; }

  /// True when this is the system error `e` (compare with symbols, e.g. EEXIST).
  bool is(int e) const { return code == e; }
  /// The message, else "<strerror> (os error N)".
  std::string text() const;

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace qor_capture
