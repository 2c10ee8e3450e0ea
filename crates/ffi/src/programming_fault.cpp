#include "qor_ffi/programming_fault.hpp"

#include <cstdlib>
#include <cstring>

#include "qor_ffi/console.hpp"

namespace qor_ffi {

void programming_fault(std::string_view message) noexcept {
  // One write of message + "\n" from a stack buffer, so concurrent faults do
  // not interleave; an over-long message is cut rather than allocated.
  char buf[512];
  std::size_t n = message.size() < sizeof buf - 1 ? message.size() : sizeof buf - 1;
  std::memcpy(buf, message.data(), n);
  buf[n++] = '\n';
  os::write_stderr_raw(std::string_view(buf, n));
  std::abort();
}

}  // namespace qor_ffi
