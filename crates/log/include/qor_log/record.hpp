#pragma once
// Log records and their field values, and emit(), the way every non-realtime thread logs.
//
//   if (qor_log::enabled(Area::Wire, Level::Info))
//     qor_log::emit(Area::Wire, Level::Info, "wire.accept", {{"client", n}, {"peer", peer}});
//
// or, the same in one line, QOR_LOG_EMIT(Area::Wire, Level::Info, "wire.accept", {...}).
// emit() allocates and must not be called on a realtime thread (use qor_log::rt::RtLog).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_log/level.hpp"

namespace qor_log {

/// A text that is either a fixed text of the calling code (a string literal, never
/// copied) or an owned copy.
class Text {
 public:
  /// A fixed text: it must outlive the process's logging (string literals do).
  Text(const char* fixed) noexcept : fixed_(fixed) {}  // NOLINT: implicit on purpose
  /// An owned text.
  Text(std::string owned) noexcept : owned_(std::move(owned)), is_fixed_(false) {}  // NOLINT
  static Text fixed(std::string_view s) noexcept {
    Text t("");
    t.fixed_ = s;
    return t;
  }
  static Text copy(std::string_view s) { return Text(std::string(s)); }
  std::string_view view() const noexcept { return is_fixed_ ? fixed_ : std::string_view(owned_); }

 private:
  std::string_view fixed_;
  std::string owned_;
  bool is_fixed_ = true;
};

/// A field value: unsigned, signed, float, flag, text (owned or fixed) or null.
class Value {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Float, Flag, Text, Null };

  Value() noexcept : v_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}  // NOLINT
  Value(std::nullopt_t) noexcept : v_(std::monostate{}) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) noexcept : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T v) noexcept : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  Value(T v) noexcept : v_(static_cast<double>(v)) {}  // NOLINT
  template <std::same_as<bool> T>
  Value(T v) noexcept : v_(Flag{v}) {}  // NOLINT
  /// Texts are copied: a value may come from anywhere.
  Value(const char* text) : v_(std::string(text)) {}              // NOLINT
  Value(std::string_view text) : v_(std::string(text)) {}         // NOLINT
  Value(std::string text) noexcept : v_(std::move(text)) {}       // NOLINT
  /// An optional value: null when empty.
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}  // NOLINT

  /// A fixed text (no copy): it must outlive the record.
  static Value fixed(std::string_view text) noexcept { return Value(FixedText{text}); }
  /// The keyed hash of `name` with the process salt ("h:" and 8 hex digits), never
  /// the name itself. Sets a random process salt when none is set yet.
  static Value hashed(std::string_view name);

  Kind kind() const noexcept;
  std::uint64_t as_unsigned() const noexcept { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const noexcept { return std::get<std::int64_t>(v_); }
  double as_float() const noexcept { return std::get<double>(v_); }
  bool as_flag() const noexcept { return std::get<Flag>(v_).v; }
  /// The text of a Text value.
  std::string_view as_text() const noexcept;

 private:
  struct Flag {
    bool v;
  };
  struct FixedText {
    std::string_view s;
  };
  explicit Value(FixedText f) noexcept : v_(f) {}
  std::variant<std::monostate, std::uint64_t, std::int64_t, double, Flag, std::string, FixedText> v_;
};

/// One named field. Names are fixed texts of the calling code; they are not copied.
struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::vector<Field>;

/// One record as handed to the drainer, which owns it once submitted.
struct Record {
  Fields fields;                      ///< in the order the caller gave them
  std::optional<std::string> thread;  ///< the calling thread's name; none when unnamed
  std::optional<std::string> corr;    ///< the thread's correlation id when made
  Text message = "";                  ///< the record's name, e.g. "wire.call"
  std::uint64_t wall = 0;             ///< ns since the UNIX epoch (0 before it)
  std::uint64_t mono = 0;             ///< host monotonic ticks
  Level level = Level::Info;
  Area area = Area::Control;
};

/// Makes a record (wall clock, then monotonic ticks, then the thread name, then a copy
/// of the correlation id) and hands it to the drainer. Never blocks, never fails; does
/// not test the level (the caller does, before building the fields).
void emit(Area area, Level level, Text message, Fields fields = {});

/// Nanoseconds since the UNIX epoch by the system clock; 0 before the epoch.
std::uint64_t wall_now_ns() noexcept;

}  // namespace qor_log

/// Tests the level, then builds the fields and emits; nothing is evaluated when disabled.
#define QOR_LOG_EMIT(area, level, message, ...)                                   \
  do {                                                                            \
    if (::qor_log::enabled((area), (level)))                                      \
      ::qor_log::emit((area), (level), (message) __VA_OPT__(, ::qor_log::Fields __VA_ARGS__)); \
  } while (0)
