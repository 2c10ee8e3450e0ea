#include "qor_capture/io.hpp"

namespace qor_capture {

IoError IoError::os(int e) {
  IoKind k = IoKind::Other;
  switch (e) {
    case ENOENT: k = IoKind::NotFound; break;
    case EACCES:
    case EPERM: k = IoKind::PermissionDenied; break;
    case EAGAIN: k = IoKind::WouldBlock; break;
    case EINVAL: k = IoKind::InvalidInput; break;
    case ENOTDIR: k = IoKind::NotADirectory; break;
    default: break;
  }
  return IoError{k, e, {}};
}

IoError IoError::from(const qor_ffi::os::Error& e) {
  using qor_ffi::os::ErrorKind;
  switch (e.kind) {
    case ErrorKind::Os: return os(e.code);
    case ErrorKind::InvalidInput: return named(IoKind::InvalidInput, e.message);
    case ErrorKind::InvalidData: return named(IoKind::InvalidData, e.message);
    case ErrorKind::Other: return named(IoKind::Other, e.message);
  }
  return named(IoKind::Other, e.message);
}

std::string IoError::text() const { return message.empty() ? qor_ffi::os::errno_text(code) : message; }

}  // namespace qor_capture
