/*
 * Cuts a byte stream into newline-ended frames, read either from a descriptor or from pieces
 * handed to feed. next_frame refills the read buffer through read_some and gathers a line across
 * refills; a line over kMaxLine is counted but not kept. The weight functions price a line by its
 * bytes and its JSON values.
 */
#include "qor_wire/framer.hpp"

#include "qor_json/scan.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qor_wire::framer {

void LineFramer::feed(std::string_view piece) { fed_.emplace_back(piece); }

// Returns the byte count, 0 at the end of input, or a negative value with errno set. A negative
// fd_ selects the fed pieces.
long LineFramer::read_some() {
  if (fd_ < 0) {
    if (fed_next_ >= fed_.size()) return 0;
    // Hand out a long piece read-buffer by read-buffer from an offset: copying
    // its remainder each time made a 16 MiB line quadratic.
    const auto& p = fed_[fed_next_];
    const auto n = std::min(p.size() - fed_off_, read_buf_.size());
    std::memcpy(read_buf_.data(), p.data() + fed_off_, n);
    fed_off_ += n;
    if (fed_off_ >= p.size()) {
      ++fed_next_;
      fed_off_ = 0;
    }
    return static_cast<long>(n);
  }
  for (;;) {
    const auto n = source_ == Source::Tcp ? ::recv(fd_, read_buf_.data(), read_buf_.size(), 0)
                                          : ::read(fd_, read_buf_.data(), read_buf_.size());
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

Frame LineFramer::next_frame() {
  line_.clear();
  // clear() keeps the capacity, so one huge line would otherwise hold its memory for as long as
  // the framer lives.
  if (line_.capacity() > kKeptLineBuffer) std::string().swap(line_);
  for (;;) {
    if (rpos_ == rend_) {
      if (ended_) return End{};
      const long n = read_some();
      if (n < 0) return IoError{errno};
      if (n == 0) {
        ended_ = true;
        if (discarding_) {
          discarding_ = false;
          return End{};
        }
        // Input that ends without a newline still yields its last line.
        if (!line_.empty()) return Line{line_};
        return End{};
      }
      rpos_ = 0;
      rend_ = static_cast<std::size_t>(n);
    }
    const char* begin = read_buf_.data() + rpos_;
    const std::size_t avail = rend_ - rpos_;
    const void* nl = std::memchr(begin, '\n', avail);
    const std::size_t chunk = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : avail;
    if (discarding_) {
      discard_count_ += chunk;
    } else if (line_.size() + chunk > kMaxLine) {
      // The count starts with what was already gathered, and the storage is freed at once. A line
      // of exactly kMaxLine bytes is still accepted.
      discard_count_ = line_.size() + chunk;
      std::string().swap(line_);
      discarding_ = true;
    } else if (chunk > 0) {
      const std::size_t need = line_.size() + chunk;
      // Doubling keeps the copying linear: capacity 4096 with a need of 5000 reserves 8192, capped
      // at kMaxLine.
      if (need > line_.capacity())
        line_.reserve(std::min(kMaxLine, std::max({std::size_t{4096}, line_.capacity() * 2, need})));
      line_.append(begin, chunk);
    }
    // Steps over the newline too; bytes after it stay in the buffer for the next call.
    rpos_ += nl ? chunk + 1 : chunk;
    if (nl) {
      if (discarding_) {
        discarding_ = false;
        return Oversized{discard_count_};
      }
      return Line{line_};
    }
  }
}

std::size_t value_count(std::string_view line) { return qor_json::count_values(line, kMaxValues); }

std::uint64_t line_weight(std::string_view line) { return line_weight(line, value_count(line)); }

// Values beyond kMaxValues add no weight. A 10-byte line with 3 values weighs 10 + 3 *
// kValueWeight, if the cap is at least 3.
std::uint64_t line_weight(std::string_view line, std::size_t values) {
  return line.size() + kValueWeight * std::min(values, kMaxValues);
}

}  // namespace qor_wire::framer
