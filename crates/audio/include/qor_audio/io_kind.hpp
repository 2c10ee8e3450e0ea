#pragma once
// The kind of a failed read or open, as the store reports it.

#include <cstdint>
#include <string_view>

namespace qor_audio {

/// What kind of I/O failure happened; names print exactly as listed.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  Interrupted,
  WouldBlock,
  UnexpectedEof,
  InvalidInput,
  OutOfMemory,
  IsADirectory,
  Other,
};

/// The kind's name ("NotFound", "UnexpectedEof", ...).
std::string_view io_kind_name(IoKind k) noexcept;
/// The kind of an errno value.
IoKind io_kind_of_errno(int e) noexcept;

}  // namespace qor_audio
