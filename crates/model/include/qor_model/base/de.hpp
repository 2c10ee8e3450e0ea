// The strict reader through which every decoder of the song document, of its
// clip documents and of intent parameters takes JSON apart.
//
// A decoder opens an Obj on a record's value, takes each field its schema
// names with the typed reads below, and finishes the reader, which refuses any
// member left unread. Every failure names the JSON pointer (RFC 6901) of the
// offending value and a fixed sentence. The reader never changes the value.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::de {

/// A positional decode failure: the JSON pointer and the sentence.
struct DeErr {
  std::string path;
  std::string message;
  static DeErr at(std::string_view path, std::string message) { return DeErr{std::string(path), std::move(message)}; }
  friend bool operator==(const DeErr&, const DeErr&) = default;
};

/// The kinds of model limit (shared with MODEL_LIMIT_EXCEEDED).
using ModelLimit = error::LimitKind;

/// A limit excess: what was counted, the maximum and the count found.
struct LimitExcess {
  ModelLimit kind = ModelLimit::Tracks;
  std::uint64_t max = 0;
  std::uint64_t count = 0;
  friend bool operator==(const LimitExcess&, const LimitExcess&) = default;
};

/// What a record decoder returns when it fails.
using DecodeFailure = std::variant<DeErr, LimitExcess>;

template <class T>
using De = std::expected<T, DeErr>;
template <class T>
using Decoded = std::expected<T, DecodeFailure>;

/// Lifts a positional failure into a decode failure.
inline std::unexpected<DecodeFailure> fail(DeErr e) { return std::unexpected(DecodeFailure(std::move(e))); }
inline std::unexpected<DecodeFailure> fail(LimitExcess e) { return std::unexpected(DecodeFailure(e)); }
inline std::unexpected<DecodeFailure> fail(DecodeFailure f) { return std::unexpected(std::move(f)); }

/// The INVALID_PARAMS or MODEL_LIMIT_EXCEEDED error of a failure in intent
/// parameters; `prefix` goes in front of the pointer.
error::ModelError params_err(const DecodeFailure& f, std::string_view prefix = "");

/// parent + "/" + key with "~" as "~0" and "/" as "~1".
std::string child(std::string_view path, std::string_view key);
/// parent + "/" + the decimal index.
std::string index(std::string_view path, std::size_t i);

/// A code point below U+0020 or from U+007F to U+009F anywhere in the text.
bool has_control(std::string_view text) noexcept;
/// 1 to 256 bytes without control characters; the sentence on failure.
std::optional<std::string> check_name(std::string_view text);
/// At most `max` bytes without control characters; the sentence on failure.
std::optional<std::string> check_short(std::string_view text, std::size_t max);

/// An unsigned integer token in [min, max].
De<std::uint64_t> uint(const qor_json::Value& v, std::string_view path, std::uint64_t min, std::uint64_t max);
/// Any number (integers converted) in [min, max]; -0 is returned as 0.
De<double> f64(const qor_json::Value& v, std::string_view path, double min, double max);

/// The strict reader of one object. Keys are marked as read by every typed
/// read (present or not); `finish` refuses the first unread key in byte order.
class Obj {
 public:
  /// Starts reading `v`, whose pointer is `path`; "expected an object" otherwise.
  static De<Obj> open(const qor_json::Value& v, std::string path);

  const std::string& path() const noexcept { return path_; }
  const qor_json::Object& object() const noexcept { return *obj_; }
  /// Whether the member exists; does not count as reading it.
  bool has(std::string_view key) const noexcept { return obj_->find(key) != nullptr; }
  /// Marks the key read without reading it (a member a caller skips on purpose).
  void skip(std::string_view key) noexcept { mark(key); }

  /// The member's value; "missing field" at its path when absent.
  De<const qor_json::Value*> get(std::string_view key);
  De<const qor_json::Array*> arr(std::string_view key);
  De<std::string_view> str(std::string_view key);
  De<bool> boolean(std::string_view key);
  /// A name (check_name).
  De<std::string> name(std::string_view key);
  /// A short text (check_short with `max`).
  De<std::string> short_str(std::string_view key, std::size_t max);
  De<std::uint64_t> uint(std::string_view key, std::uint64_t min, std::uint64_t max);
  De<double> f64(std::string_view key, double min, double max);
  /// An id text; "expected a lowercase hyphenated uuid" for anything else, a non-string included.
  De<uuid::Uuid> uuid(std::string_view key);
  /// Present, and null (none) or a string.
  De<std::optional<std::string_view>> opt_str(std::string_view key);
  /// Present, and null (none) or an id.
  De<std::optional<uuid::Uuid>> opt_uuid(std::string_view key);
  /// A string equal to one of the words; gives the word's index.
  De<std::size_t> one_of(std::string_view key, std::span<const std::string_view> words);
  De<std::size_t> one_of(std::string_view key, std::initializer_list<std::string_view> words) {
    return one_of(key, std::span<const std::string_view>(words.begin(), words.size()));
  }
  /// "unknown field" at the first unread key in byte order.
  De<void> finish() const;

  /// The pointer of a member of this object.
  std::string at(std::string_view key) const { return child(path_, key); }
  DeErr err(std::string_view key, std::string message) const { return DeErr{at(key), std::move(message)}; }

 private:
  static constexpr std::size_t kInlineMarks = 64;
  Obj(const qor_json::Object* o, std::string path)
      : obj_(o), path_(std::move(path)), read_more_(o->size() > kInlineMarks ? o->size() - kInlineMarks : 0, false) {}
  const qor_json::Value* mark(std::string_view key) noexcept;
  bool was_read(std::size_t i) const noexcept {
    return i < kInlineMarks ? ((read_ >> i) & 1u) != 0 : read_more_[i - kInlineMarks];
  }

  const qor_json::Object* obj_;
  std::string path_;
  // Which members were read, by position in key order: the first 64 inline
  // (nearly every object decoded is small, and an Obj is opened per object),
  // the rest of a larger object beside them.
  std::uint64_t read_ = 0;
  std::vector<bool> read_more_;
};

}  // namespace qor_model::de
