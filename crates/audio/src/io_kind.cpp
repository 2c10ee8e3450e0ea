/*
 * Maps errno values to the IoKind enumeration and gives each kind the name that error text prints.
 */
#include "qor_audio/io_kind.hpp"

#include <cerrno>

namespace qor_audio {

std::string_view io_kind_name(IoKind k) noexcept {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::Other: return "Other";
  }
  // Catches values outside the enumeration.
  return "Other";
}

// The two permission errors share one kind, and an errno without a case becomes Other.
// UnexpectedEof is not produced here, since a short read sets no errno.
IoKind io_kind_of_errno(int e) noexcept {
  switch (e) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EINTR: return IoKind::Interrupted;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ENOMEM: return IoKind::OutOfMemory;
    case EISDIR: return IoKind::IsADirectory;
    default: return IoKind::Other;
  }
}

}  // namespace qor_audio
