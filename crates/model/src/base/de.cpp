/*
 * Reads typed, range-checked fields out of parsed JSON and reports a failure with the path of the
 * value at fault. A caller opens an Obj on a value, pulls fields by key, then calls finish().
 * Every getter goes through mark(), which records the member as read, and finish() rejects
 * whatever was left unrecorded. That makes the order matter: finish() has to come after the last
 * getter, or a valid field is called unknown.
 */
#include "qor_model/base/de.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"

namespace qor_model::de {

std::string child(std::string_view path, std::string_view key) {
  std::string out(path);
  qor_json::append_pointer(out, key);
  return out;
}

std::string index(std::string_view path, std::size_t i) {
  std::string out(path);
  out += '/';
  qor_json::append_u64(out, i);
  return out;
}

// The prefix goes in front of the decode path, so a value decoded on its own is reported at its
// place in the whole params. A limit excess has no path and stays a limit error, unlike in
// file_err, which folds it into an invalid project.
error::ModelError params_err(const DecodeFailure& f, std::string_view prefix) {
  if (const auto* e = std::get_if<DeErr>(&f)) return error::ModelError::params(std::string(prefix) + e->path, e->message);
  const auto& l = std::get<LimitExcess>(f);
  return error::ModelError::limit(l.kind, l.max, l.count);
}

bool has_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes are enough to go by, since every byte of a multi-byte UTF-8 character is 0x80 or above
    // and can't be mistaken for one of these.
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      // U+0085 is C2 85 and is caught, while the no-break space U+00A0 is C2 A0 and passes.
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> check_name(std::string_view text) {
  // The length counts bytes, not characters: 128 two-byte letters fill a name.
  if (text.empty() || text.size() > 256) return fmt::format("a name is 1-256 bytes, this is {}", text.size());
  if (has_control(text)) return std::string("a name holds no control characters");
  return std::nullopt;
}

std::optional<std::string> check_short(std::string_view text, std::size_t max) {
  // Unlike check_name, this accepts empty text.
  if (text.size() > max) return fmt::format("at most {} bytes, this is {}", max, text.size());
  if (has_control(text)) return std::string("no control characters");
  return std::nullopt;
}

De<std::uint64_t> uint(const qor_json::Value& v, std::string_view path, std::uint64_t min, std::uint64_t max) {
  const auto u = v.get_u64();
  if (!u) return std::unexpected(DeErr::at(path, "expected a non-negative integer"));
  if (*u < min || *u > max) return std::unexpected(DeErr::at(path, fmt::format("{} is outside [{}, {}]", *u, min, max)));
  return *u;
}

De<double> f64(const qor_json::Value& v, std::string_view path, double min, double max) {
  const auto d = v.get_double();
  if (!d) return std::unexpected(DeErr::at(path, "expected a number"));
  // Written as a negated "inside" test so that NaN, which fails every comparison, is refused too.
  if (!(*d >= min && *d <= max)) {
    return std::unexpected(DeErr::at(path, fmt::format("{} is outside [{}, {}]", qor_json::plain_text(*d),
                                                       qor_json::plain_text(min), qor_json::plain_text(max))));
  }
  // Negative zero equals zero, so this turns -0.0 into 0.0 and one value has one form.
  return *d == 0 ? 0.0 : *d;
}

De<Obj> Obj::open(const qor_json::Value& v, std::string path) {
  const auto* o = v.get_object();
  // Only this branch or the return below moves the path, so neither sees it emptied.
  if (!o) return std::unexpected(DeErr{std::move(path), "expected an object"});
  return Obj(o, std::move(path));
}

const qor_json::Value* Obj::mark(std::string_view key) noexcept {
  // The object's own lookup (a length-first scan of small objects) finds the
  // member; its place follows from its address in the contiguous members.
  const qor_json::Value* v = obj_->find(key);
  if (!v) return nullptr;
  const auto& m = obj_->members();
  const auto first = reinterpret_cast<std::uintptr_t>(&m.front().value);
  // Both addresses point at a value inside a Member, so their distance is a whole number of
  // Members: the third one lies 2 * sizeof(Member) on and gives 2. This holds only while the
  // members stay where they are.
  const auto i = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(v) - first) / sizeof(qor_json::Member));
  // The low indexes take a bit in one word and later ones an entry in read_more_, which is not
  // grown here and so must already cover the object. was_read() has to split at the same point.
  if (i < kInlineMarks) read_ |= std::uint64_t{1} << i;
  else read_more_[i - kInlineMarks] = true;
  return v;
}

De<const qor_json::Value*> Obj::get(std::string_view key) {
  // The member is marked before its type is looked at, so a field of the wrong type is reported as
  // that and not as unknown.
  const auto* v = mark(key);
  if (!v) return std::unexpected(err(key, "missing field"));
  return v;
}

De<const qor_json::Array*> Obj::arr(std::string_view key) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto* a = (*v)->get_array();
  if (!a) return std::unexpected(err(key, "expected an array"));
  return a;
}

De<std::string_view> Obj::str(std::string_view key) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto s = (*v)->get_string();
  if (!s) return std::unexpected(err(key, "expected a string"));
  // This hands out a view, while name() and short_str() return their own copy.
  return *s;
}

De<bool> Obj::boolean(std::string_view key) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto b = (*v)->get_bool();
  if (!b) return std::unexpected(err(key, "expected a boolean"));
  return *b;
}

De<std::string> Obj::name(std::string_view key) {
  auto s = str(key);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto why = check_name(*s)) return std::unexpected(err(key, std::move(*why)));
  return std::string(*s);
}

De<std::string> Obj::short_str(std::string_view key, std::size_t max) {
  auto s = str(key);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto why = check_short(*s, max)) return std::unexpected(err(key, std::move(*why)));
  return std::string(*s);
}

De<std::uint64_t> Obj::uint(std::string_view key, std::uint64_t min, std::uint64_t max) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto u = (*v)->get_u64();
  if (u && *u >= min && *u <= max) return *u;  // the common case builds no path
  // Reached only for a value that is not an integer or is out of range; the free function repeats
  // the test and words the error.
  return de::uint(**v, at(key), min, max);
}

De<double> Obj::f64(std::string_view key, double min, double max) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto d = (*v)->get_double();
  // Must treat zero as the free f64 does, since a value in range never gets that far. NaN fails
  // the test above and is refused there.
  if (d && *d >= min && *d <= max) return *d == 0 ? 0.0 : *d;
  return de::f64(**v, at(key), min, max);
}

De<uuid::Uuid> Obj::uuid(std::string_view key) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // One sentence for every value that is not an id, a non-string included.
  const auto s = (*v)->get_string();
  const auto id = s ? uuid::Uuid::parse(*s) : std::nullopt;
  if (!id) return std::unexpected(err(key, "expected a lowercase hyphenated uuid"));
  return *id;
}

De<std::optional<std::string_view>> Obj::opt_str(std::string_view key) {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Null gives an empty optional, but a missing key has already failed in get(): the field must be
  // present even when it holds nothing.
  if ((*v)->is_null()) return std::optional<std::string_view>();
  const auto s = (*v)->get_string();
  if (!s) return std::unexpected(err(key, "expected a string or null"));
  return std::optional<std::string_view>(*s);
}

De<std::optional<uuid::Uuid>> Obj::opt_uuid(std::string_view key) {
  auto s = opt_str(key);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::optional<uuid::Uuid>();
  auto id = uuid::Uuid::parse(**s);
  if (!id) return std::unexpected(err(key, "expected a lowercase hyphenated uuid or null"));
  return std::optional<uuid::Uuid>(*id);
}

De<std::size_t> Obj::one_of(std::string_view key, std::span<const std::string_view> words) {
  auto s = str(key);
  if (!s) return std::unexpected(std::move(s.error()));
  // The result is a position in words, so callers depend on the order of that list. With a word
  // listed twice, the first position wins.
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == *s) return i;
  std::string list = "expected one of [";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) list += ", ";
    list += '"';
    list += words[i];
    list += '"';
  }
  list += ']';
  return std::unexpected(err(key, std::move(list)));
}

De<void> Obj::finish() const {
  // Goes in member order, so with several unknown fields the first one in the object is named. An
  // empty object passes.
  for (std::size_t i = 0; i < obj_->size(); ++i)
    if (!was_read(i)) return std::unexpected(err(obj_->members()[i].key, "unknown field"));
  return {};
}

}  // namespace qor_model::de
