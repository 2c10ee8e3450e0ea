// The strict JSON reader.
//
// Reads exactly one JSON value (RFC 8259): white space around it is allowed,
// anything else after it is an error. Strings must be valid UTF-8 (no overlong
// forms, no surrogates) and \u escapes must pair surrogates. A repeated key
// keeps its last value; callers that refuse repeated keys ask for a report or
// an error. Nesting and input size are limited, so no input can exhaust the
// stack: the reader is recursive, but never deeper than `max_depth`.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_json {

struct ReadOptions {
  /// Arrays and objects nested deeper than this are an error.
  std::size_t max_depth = 512;
  /// Inputs longer than this many bytes are an error (the wire's lines are
  /// at most 16 MiB; documents may be larger).
  std::size_t max_bytes = std::size_t{1} << 30;
  /// A key that occurs twice in one object is an error at the second one.
  bool refuse_repeated_keys = false;
};

/// Why a text is not one JSON value, and where.
struct ParseError {
  std::string what;          // description without the position, e.g. "expected ':' after an object key"
  std::size_t offset = 0;    // byte offset of the fault
  std::size_t line = 1;      // 1-based line (line feeds before the offset, plus one)
  std::size_t column = 1;    // 1-based column, in bytes from the start of the line
  /// "{what} at line {line}, column {column}": the text that follows
  /// "JSON parse error: " on the wire.
  std::string message() const;
};

/// Parses one value. A tree that does not fit in memory is refused ("out of
/// memory") rather than thrown.
std::expected<Value, ParseError> parse(std::string_view text, const ReadOptions& options = {});

/// A parse that also reports repeated keys.
struct Parsed {
  Value value;
  /// The JSON pointer of every member whose key occurred more than once in
  /// its object: once per key and object, inner objects before the objects
  /// that hold them, keys of one object in byte order.
  std::vector<std::string> repeated_keys;
};
std::expected<Parsed, ParseError> parse_reporting(std::string_view text, const ReadOptions& options = {});

/// Takes the members of a text's outermost object (parse_members).
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  /// One member, in text order, repeated keys included: a sink that keeps
  /// the last value of a key holds what the tree would. The key is valid
  /// only during the call.
  virtual void member(std::string_view key, Value&& value) = 0;
};

/// Parses one value as `parse` does, with the same faults at the same
/// places. When it is an object, its members go to `sink` (only once the
/// whole text has been read and found one value) instead of being built
/// into an object, and the result is none; any other value is the result.
/// For readers that take a few members out of an object and drop it (the
/// wire's request lines): the outermost object then costs no allocation
/// and no sorting.
std::expected<std::optional<Value>, ParseError> parse_members(std::string_view text, MemberSink& sink,
                                                              const ReadOptions& options = {});

/// Events of a parse in text order, for readers that keep their own value
/// (insertion-ordered objects, for instance). Every view is valid only during
/// the call. Keys arrive as they occur, repeated ones included, so
/// `refuse_repeated_keys` does not apply here. When the text is not one value,
/// the events seen so far are followed by the parse's error result.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  /// The number as the tree would hold it, and its token as written.
  virtual void number(const Number& n, std::string_view token) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  /// A member's key; its value's events follow.
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
};

std::expected<void, ParseError> parse_events(std::string_view text, Handler& handler,
                                             const ReadOptions& options = {});

/// A JSON pointer segment appended to `path`: "/" and the key with "~" as
/// "~0" and "/" as "~1".
void append_pointer(std::string& path, std::string_view key);

}  // namespace qor_json
