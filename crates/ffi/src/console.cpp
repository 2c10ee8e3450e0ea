#include "qor_ffi/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

namespace qor_ffi::console::detail {
namespace {

constexpr std::size_t kLine = 1024;

// Writes every byte unless the descriptor refuses; errors are dropped.
void write_all(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct LineBuf {
  int fd;
  std::size_t used = 0;
  char bytes[kLine];

  void put(char c) noexcept {
    if (used == kLine) {  // full and more arrives: out with the whole piece
      write_all(fd, bytes, used);
      used = 0;
    }
    bytes[used++] = c;
  }
};

// Output iterator that feeds the stack buffer; fmt keeps its own small
// stack staging buffer for generic iterators, so nothing is allocated.
struct LineIt {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  LineBuf* buf;
  LineIt& operator*() { return *this; }
  LineIt& operator=(char c) {
    buf->put(c);
    return *this;
  }
  LineIt& operator++() { return *this; }
  LineIt operator++(int) { return *this; }
};

}  // namespace

void vwrite(Stream s, bool newline, fmt::string_view f, fmt::format_args args) noexcept {
  FILE* stream = s == Stream::Err ? ::stderr : stdout;
  ::flockfile(stream);
  // Bytes other code left in the stdio buffer go first, to keep the order.
  ::fflush_unlocked(stream);
  LineBuf line{s == Stream::Err ? 2 : 1};
  try {
    fmt::vformat_to(LineIt{&line}, f, args);
  } catch (...) {
    // A formatting failure keeps what was formatted so far.
  }
  if (newline) line.put('\n');
  write_all(line.fd, line.bytes, line.used);
  ::fflush_unlocked(stream);
  ::funlockfile(stream);
}

}  // namespace qor_ffi::console::detail

namespace qor_ffi::os {

void write_stderr_raw(std::string_view bytes) noexcept {
  ssize_t r = ::write(2, bytes.data(), bytes.size());
  (void)r;
}

}  // namespace qor_ffi::os
