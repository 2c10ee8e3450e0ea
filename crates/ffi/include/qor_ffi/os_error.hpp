#pragma once
// The error value of the OS layer: a system error number, or one of a few
// named failures with a fixed message. Nothing in the OS layer prints.

#include <cerrno>
#include <string>
#include <utility>

namespace qor_ffi::os {

/// What kind of failure an `Error` holds.
enum class ErrorKind {
  Os,            ///< a system call failed; `code` is the Linux errno
  InvalidInput,  ///< the caller's input was refused before any call (`message`)
  InvalidData,   ///< the system handed back something unusable (`message`)
  Other,         ///< any other named failure (`message`)
};

/// One failure of an OS-layer operation.
struct Error {
  ErrorKind kind = ErrorKind::Os;
  int code = 0;         ///< errno for `ErrorKind::Os`, else 0
  std::string message;  ///< the fixed wording for the named kinds, else empty

  /// A system error with the given number.
  static Error os(int e) { return Error{ErrorKind::Os, e, {}}; }
  /// The system error in `errno` right now.
  static Error last() { return os(errno); }
  static Error invalid_input(std::string m) { return Error{ErrorKind::InvalidInput, 0, std::move(m)}; }
  static Error invalid_data(std::string m) { return Error{ErrorKind::InvalidData, 0, std::move(m)}; }
  static Error other(std::string m) { return Error{ErrorKind::Other, 0, std::move(m)}; }

  /// True when this is the system error `e` (compare with symbols, e.g. EEXIST).
  bool is(int e) const { return kind == ErrorKind::Os && code == e; }

  /// Human text: the named message, or "<strerror> (os error N)" with the Linux number.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

/// The text of a system error number: "<strerror> (os error N)".
std::string errno_text(int e);

}  // namespace qor_ffi::os
