#pragma once
// Reading and writing message records as compact JSON metas.
//
// A record lists its fields once, in wire order, through a static
// `fields(self, visitor)`; the writer and the reader below are the two
// visitors. Keys are written in that order with no blanks; absent keys take
// the record's member defaults; unknown keys are ignored; a key given twice,
// a value of the wrong JSON type or out of its type's range is refused.

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_bridge/codec/frame.hpp"
#include "qor_json/number.hpp"
#include "qor_json/value.hpp"
#include "qor_json/write.hpp"

namespace qor_bridge::codec {

/// When the writer leaves a key out, and whether the reader needs it.
enum class Key {
  Always,       ///< always written; absent reads as the default
  Required,     ///< always written; absent is "missing field `{}`"
  OmitNone,     ///< an optional left out when none
  NullNone,     ///< an optional written as null when none
  OmitEmpty,    ///< a list left out when empty
  OmitTrue,     ///< a bool left out when true (its default)
  OmitFalse,    ///< a bool left out when false
  OmitZero,     ///< a number left out when 0
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept HasFields = requires { typename T::IsRecord; };

template <class T>
concept WireEnum = requires(const T& t, std::string_view s) {
  { wire_word(t) } -> std::convertible_to<std::string_view>;
  { read_word(s, static_cast<T*>(nullptr)) } -> std::same_as<std::optional<T>>;
};

class Writer;
std::optional<std::string> read_value(const qor_json::Value& v, std::uint64_t& out);
std::optional<std::string> read_value(const qor_json::Value& v, std::uint32_t& out);
std::optional<std::string> read_value(const qor_json::Value& v, std::int32_t& out);
std::optional<std::string> read_value(const qor_json::Value& v, float& out);
std::optional<std::string> read_value(const qor_json::Value& v, double& out);
std::optional<std::string> read_value(const qor_json::Value& v, bool& out);
std::optional<std::string> read_value(const qor_json::Value& v, std::string& out);
std::optional<std::string> read_value(const qor_json::Value& v, qor_json::Value& out);

void write_value(std::string& out, std::uint64_t v);
void write_value(std::string& out, std::uint32_t v);
void write_value(std::string& out, std::int32_t v);
void write_value(std::string& out, float v);
void write_value(std::string& out, double v);
void write_value(std::string& out, bool v);
void write_value(std::string& out, const std::string& v);
void write_value(std::string& out, const qor_json::Value& v);

template <class T>
void write_value(std::string& out, const std::optional<T>& v);
template <class T>
void write_value(std::string& out, const std::vector<T>& v);
template <HasFields T>
void write_value(std::string& out, const T& v);
template <WireEnum T>
void write_value(std::string& out, const T& v) {
  qor_json::append_string(out, wire_word(v));
}

template <class T>
std::optional<std::string> read_value(const qor_json::Value& v, std::optional<T>& out);
template <class T>
std::optional<std::string> read_value(const qor_json::Value& v, std::vector<T>& out);
template <HasFields T>
std::optional<std::string> read_value(const qor_json::Value& v, T& out);
template <WireEnum T>
std::optional<std::string> read_value(const qor_json::Value& v, T& out) {
  auto s = v.get_string();
  if (!s) return "invalid type: expected a string";
  auto w = read_word(*s, static_cast<T*>(nullptr));
  if (!w) return fmt::format("unknown variant \"{}\"", *s);
  out = *w;
  return std::nullopt;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  template <class T>
  void operator()(std::string_view key, const T& v, Key how = Key::Always) {
    if (omitted(v, how)) return;
    if (!first_) out_ += ',';
    first_ = false;
    qor_json::append_string(out_, key);
    out_ += ':';
    write_value(out_, v);
  }

 private:
  template <class T>
  static bool omitted(const T& v, Key how) {
    if constexpr (IsOptional<T>::value) {
      return how == Key::OmitNone && !v.has_value();
    } else if constexpr (IsVector<T>::value) {
      return how == Key::OmitEmpty && v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
      return (how == Key::OmitTrue && v) || (how == Key::OmitFalse && !v);
    } else if constexpr (std::is_arithmetic_v<T>) {
      return how == Key::OmitZero && v == T{};
    } else {
      return false;
    }
  }
  std::string& out_;
  bool first_ = true;
};

class Reader {
 public:
  explicit Reader(const qor_json::Value& obj) : obj_(obj) {}

  template <class T>
  void operator()(std::string_view key, T& v, Key how = Key::Always) {
    if (error_) return;
    const qor_json::Value* x = obj_.find(key);
    if (x == nullptr) {
      if (how == Key::Required) error_ = fmt::format("missing field `{}`", key);
      return;
    }
    if (auto e = read_value(*x, v)) error_ = fmt::format("{} at key `{}`", *e, key);
  }
  std::optional<std::string>& error() { return error_; }

 private:
  const qor_json::Value& obj_;
  std::optional<std::string> error_;
};

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) write_value(out, *v);
  else out += "null";
}

template <class T>
void write_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_value(out, v[i]);
  }
  out += ']';
}

template <HasFields T>
void write_value(std::string& out, const T& v) {
  Writer w(out);
  T::fields(v, w);
  w.close();
}

template <class T>
std::optional<std::string> read_value(const qor_json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto e = read_value(v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
std::optional<std::string> read_value(const qor_json::Value& v, std::vector<T>& out) {
  const auto* a = v.get_array();
  if (a == nullptr) return "invalid type: expected an array";
  out.clear();
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    T item{};
    if (auto e = read_value((*a)[i], item)) return fmt::format("{} in element {}", *e, i);
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

template <HasFields T>
std::optional<std::string> read_value(const qor_json::Value& v, T& out) {
  if (!v.is_object()) return "invalid type: expected an object";
  out = T{};
  Reader r(v);
  T::fields(out, r);
  return std::move(r.error());
}

}  // namespace detail

/// The record's compact JSON meta.
template <detail::HasFields R>
std::string write_meta(const R& r) {
  std::string out;
  detail::write_value(out, r);
  return out;
}

/// Reads a meta as the record: an empty meta is the empty object; every
/// refusal is a BadMeta.
template <detail::HasFields R>
std::expected<R, ProtoError> parse_meta(std::string_view meta) {
  auto obj = parse_meta_object(meta);
  if (!obj) return std::unexpected(std::move(obj.error()));
  R out{};
  if (auto e = detail::read_value(*obj, out)) return std::unexpected(ProtoError::bad_meta(std::move(*e)));
  return out;
}

/// parse_meta on a frame's meta.
template <detail::HasFields R>
std::expected<R, ProtoError> meta_as(const Frame& f) {
  return parse_meta<R>(f.meta);
}

/// One frame whose meta is the record's compact JSON (the same cap rule as encode).
template <detail::HasFields R>
std::vector<std::byte> encode_msg(std::uint16_t k, std::uint16_t flags, std::uint64_t id, const R& record,
                                  std::span<const std::byte> blob = {}) {
  return encode(k, flags, id, write_meta(record), blob);
}

}  // namespace qor_bridge::codec
