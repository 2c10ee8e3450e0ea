#pragma once
// Line framing of a client connection: one JSON-RPC value per line.
//
// Limits: reads of 64 KiB; a line over 16 MiB is never stored, only counted
// and reported as oversized; a line buffer that grew past 1 MiB is released
// before the next line is read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor_wire::framer {

inline constexpr std::size_t kReadPiece = 65536;
inline constexpr std::size_t kMaxLine = 16777216;
inline constexpr std::size_t kMaxValues = 1048576;
inline constexpr std::size_t kKeptLineBuffer = 1048576;
inline constexpr std::size_t kValueWeight = 128;

/// How the framer reads its descriptor: recv(2) for TCP, read(2) for the unix socket.
enum class Source { Tcp, Unix };

/// One line; its bytes live in the framer until the next call.
struct Line {
  std::string_view bytes;
};
/// A line longer than MAX_LINE that was discarded; `length` excludes the newline.
struct Oversized {
  std::size_t length = 0;
};
/// The peer closed its sending side.
struct End {};
/// A read failed (errno).
struct IoError {
  int code = 0;
};
using Frame = std::variant<Line, Oversized, End, IoError>;

/// Frames lines out of a stream; one framer per connection, one reading thread.
class LineFramer {
 public:
  LineFramer(int fd, Source source) : fd_(fd), source_(source), read_buf_(kReadPiece) {}

  /// The next frame; interrupted reads are retried.
  Frame next_frame();

  /// Feeds bytes as if read from the connection (fuzzing and tests); an
  /// empty piece is the end of input. Used instead of the descriptor when fd < 0.
  void feed(std::string_view piece);

  /// Capacity of the line buffer (tests of the release rule).
  std::size_t line_capacity() const { return line_.capacity(); }

 private:
  long read_some();
  int fd_;
  Source source_;
  std::vector<char> read_buf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::string line_;
  bool discarding_ = false;
  std::size_t discard_count_ = 0;
  bool ended_ = false;
  std::vector<std::string> fed_;
  std::size_t fed_next_ = 0;
  std::size_t fed_off_ = 0;  // bytes of fed_[fed_next_] already handed out
};

/// The number of JSON values of a line (1 + commas, '[' and '{' outside
/// strings), counting stops once it passes MAX_VALUES.
std::size_t value_count(std::string_view line);

/// A line's weight: its length plus 128 for each value (count capped at MAX_VALUES).
std::uint64_t line_weight(std::string_view line);
/// The same weight from the line's value count (`value_count`), when it is known.
std::uint64_t line_weight(std::string_view line, std::size_t values);

}  // namespace qor_wire::framer
