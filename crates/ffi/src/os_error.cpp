#include "qor_ffi/os_error.hpp"

#include <fmt/core.h>

#include <cstring>

namespace qor_ffi::os {

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = ::strerror_r(e, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, e);
}

std::string Error::text() const {
  if (kind == ErrorKind::Os) return errno_text(code);
  return message;
}

}  // namespace qor_ffi::os
