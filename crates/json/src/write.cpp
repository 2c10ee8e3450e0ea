#include "qor_json/write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>

#include "bytes.hpp"
#include "number_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor_json {

namespace {

// For each byte: 0 to copy it, otherwise the letter of its short escape, or
// 'u' for \u00xx.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscapes = make_escapes();

// Room a string literal needs at o: 6 bytes a byte (\u00xx) and the quotes,
// and a whole block beyond, which the copy stores at once.
constexpr std::size_t string_room(std::size_t n) noexcept { return n * 6 + 2 + 16; }

// The escape of the byte c (one that needs one) at o; gives the end.
char* put_escape(char* o, unsigned char c) noexcept {
  static const char* hex = "0123456789abcdef";
  const char e = kEscapes[c];
  *o++ = '\\';
  if (e != 'u') {
    *o++ = e;
    return o;
  }
  o = std::copy_n("u00", 3, o);
  *o++ = hex[c >> 4];
  *o++ = hex[c & 15];
  return o;
}

#if defined(__SSE2__)
// The bytes of a 16-byte block that need an escape, as a bit mask: a
// quote, a backslash, or a byte up to 0x1F (an unsigned compare, so that
// UTF-8 bytes pass).
unsigned escape_mask(__m128i v) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1F);
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, control_top), control_top));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// A JSON string literal at o, which has string_room(text.size()) bytes.
// Sixteen bytes at a time where the machine has SSE2: a block without a byte
// to escape is stored whole. The last piece of a longer text is checked in
// the block that ends with it (its earlier bytes shifted out) and copied by
// fixed-size moves; a text shorter than a block, most keys, is checked byte
// by byte into one flag, so that no load reads past the text.
char* put_string(char* o, std::string_view text) noexcept {
  *o++ = '"';
  const char* p = text.data();
  std::size_t left = text.size();
#if defined(__SSE2__)
  if (left >= 16) {
    while (left >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned mask = escape_mask(v);
      if (mask == 0) {
        o += 16;
        p += 16;
        left -= 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      o = put_escape(o + plain, static_cast<unsigned char>(p[plain]));
      p += plain + 1;
      left -= plain + 1;
    }
    while (left != 0) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + left - 16));
      const unsigned mask = escape_mask(v) >> (16 - left);
      if (mask == 0) {
        bytes::copy_short(o, p, left);
        o += left;
        break;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      bytes::copy_short(o, p, plain);
      o = put_escape(o + plain, static_cast<unsigned char>(p[plain]));
      p += plain + 1;
      left -= plain + 1;
    }
    *o++ = '"';
    return o;
  }
  char any = 0;
  for (std::size_t i = 0; i < left; ++i) any |= kEscapes[static_cast<unsigned char>(p[i])];
  if (any == 0) {
    bytes::copy_short(o, p, left);
    o += left;
    *o++ = '"';
    return o;
  }
#endif
  for (; left != 0; --left, ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapes[c] == 0) {
      *o++ = *p;
    } else {
      o = put_escape(o, c);
    }
  }
  *o++ = '"';
  return o;
}

// Appends to a string through a raw pointer: the string is grown ahead in
// large steps and cut to the written length at the end, so that small pieces
// cost a store rather than a call.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), at_(s.data() + s.size()), end_(at_) {}
  ~Sink() { s_.resize(static_cast<std::size_t>(at_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for k more bytes at the returned pointer; commit the end written.
  [[gnu::always_inline]] char* room(std::size_t k) {
    if (static_cast<std::size_t>(end_ - at_) < k) grow(k);
    return at_;
  }
  void commit(char* end) { at_ = end; }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  // A literal of n bytes given in 8 (padded), stored as one 8-byte move.
  void word(const char (&padded)[9], std::size_t n) {
    std::memcpy(room(8), padded, 8);
    at_ += n;
  }
  void spaces(std::size_t k) {
    std::memset(room(k), ' ', k);
    at_ += k;
  }
  void string(std::string_view text) { commit(put_string(room(string_room(text.size())), text)); }

 private:
  // The spare room is left as it is, not zeroed: only bytes below at_ are
  // ever read, and the destructor cuts the rest.
  [[gnu::noinline]] void grow(std::size_t k) {
    const std::size_t size = s_.size();
    const auto n = static_cast<std::size_t>(at_ - s_.data());
    const std::size_t step = size < kSteepFrom ? size * 2 : size * 8;
    s_.resize_and_overwrite(std::max(step, n + k + 256), [](char*, std::size_t m) { return m; });
    at_ = s_.data() + n;
    end_ = s_.data() + s_.size();
  }

  // From this size on the buffer grows eightfold: each step copies what was
  // written into pages touched for the first time, which on a virtual
  // machine costs more than the writing; the room never written is never
  // touched, so the larger reservation costs address space only.
  static constexpr std::size_t kSteepFrom = std::size_t{1} << 20;

  std::string& s_;
  char* at_;   // the end of what was written; the string's size beyond it is spare room
  char* end_;  // the end of the string's size
};

class Writer {
 public:
  Writer(std::string& out, FloatForm form) : out_(out), form_(form) {}

  void put(char c) { out_.put(c); }

  bool scalar(const Value& v) {
    switch (v.type()) {
      case Type::Null: out_.word("null\0\0\0\0", 4); return true;
      case Type::Boolean:
        if (v.as_bool()) {
          out_.word("true\0\0\0\0", 4);
        } else {
          out_.word("false\0\0\0", 5);
        }
        return true;
      case Type::Number: return number(v.as_number());
      case Type::String: out_.string(v.as_string()); return true;
      default: return true;
    }
  }

  bool compact(const Value& v) {
    switch (v.type()) {
      case Type::Array: {
        out_.put('[');
        bool first = true;
        for (const Value& e : v.as_array()) {
          if (!first) out_.put(',');
          first = false;
          if (!compact(e)) return false;
        }
        out_.put(']');
        return true;
      }
      case Type::Object: {
        const Object& o = v.as_object();
        out_.put('{');
        bool first = true;
        for (const Member& m : o) {
          if (!first) out_.put(',');
          first = false;
          char* p = out_.room(string_room(m.key.size()) + 1);
          p = put_string(p, m.key);
          *p++ = ':';
          out_.commit(p);
          if (!compact(m.value)) return false;
        }
        out_.put('}');
        return true;
      }
      case Type::Number: return number(v.as_number());
      case Type::String: out_.string(v.as_string()); return true;
      default: return scalar(v);
    }
  }

  template <class Key>
  bool pretty_keys(const Value& v, std::size_t indent, std::span<const Key> keys, bool line_array) {
    switch (v.type()) {
      case Type::Array: {
        const Array& a = v.as_array();
        if (a.empty()) {
          out_.put("[]");
          return true;
        }
        out_.put("[\n");
        for (std::size_t i = 0; i < a.size(); ++i) {
          out_.spaces(indent + 2);
          if (!(line_array ? compact(a[i]) : pretty_keys(a[i], indent + 2, keys, false))) return false;
          out_.put(i + 1 < a.size() ? std::string_view(",\n") : std::string_view("\n"));
        }
        out_.spaces(indent);
        out_.put(']');
        return true;
      }
      case Type::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out_.put("{}");
          return true;
        }
        out_.put("{\n");
        std::size_t left = o.size();
        for (const Member& m : o) {
          out_.spaces(indent + 2);
          out_.string(m.key);
          out_.put(": ");
          const bool line = m.value.is_array() && std::find(keys.begin(), keys.end(), m.key) != keys.end();
          if (!pretty_keys(m.value, indent + 2, keys, line)) return false;
          out_.put(--left ? std::string_view(",\n") : std::string_view("\n"));
        }
        out_.spaces(indent);
        out_.put('}');
        return true;
      }
      default: return scalar(v);
    }
  }

  bool pretty_paths(const Value& v, std::size_t indent, std::span<const std::vector<std::string>> paths,
                    std::vector<std::string_view>& path) {
    switch (v.type()) {
      case Type::Array: {
        const Array& a = v.as_array();
        if (a.empty()) {
          out_.put("[]");
          return true;
        }
        const bool line = std::any_of(paths.begin(), paths.end(), [&](const std::vector<std::string>& p) {
          return std::equal(p.begin(), p.end(), path.begin(), path.end(),
                            [](const std::string& a, std::string_view b) { return a == b; });
        });
        out_.put("[\n");
        path.push_back("*");
        for (std::size_t i = 0; i < a.size(); ++i) {
          out_.spaces(indent + 2);
          if (!(line ? compact(a[i]) : pretty_paths(a[i], indent + 2, paths, path))) return false;
          out_.put(i + 1 < a.size() ? std::string_view(",\n") : std::string_view("\n"));
        }
        path.pop_back();
        out_.spaces(indent);
        out_.put(']');
        return true;
      }
      case Type::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out_.put("{}");
          return true;
        }
        out_.put("{\n");
        std::size_t left = o.size();
        for (const Member& m : o) {
          out_.spaces(indent + 2);
          out_.string(m.key);
          out_.put(": ");
          path.push_back(m.key);
          if (!pretty_paths(m.value, indent + 2, paths, path)) return false;
          path.pop_back();
          out_.put(--left ? std::string_view(",\n") : std::string_view("\n"));
        }
        out_.spaces(indent);
        out_.put('}');
        return true;
      }
      default: return scalar(v);
    }
  }

  std::optional<NotRepresentable>& refused() { return refused_; }

 private:
  bool number(const Number& n) {
    char* o = out_.room(detail::kShortTextMax);
    switch (n.rep) {
      case NumberRep::U64: out_.commit(std::to_chars(o, o + 24, n.u).ptr); return true;
      case NumberRep::I64: out_.commit(std::to_chars(o, o + 24, n.i).ptr); return true;
      case NumberRep::F64: break;
    }
    if (form_ == FloatForm::Wire) {
      out_.commit(detail::put_wire(o, n.d));
      return true;
    }
    if (std::isfinite(n.d)) {
      out_.commit(detail::put_canon(o, n.d));
      return true;
    }
    refused_ = append_canon_refusal(n.d);
    return false;
  }

  static NotRepresentable append_canon_refusal(double x) {
    std::string scratch;
    return append_canon(scratch, x).error();
  }

  Sink out_;
  FloatForm form_;
  std::optional<NotRepresentable> refused_;
};

std::expected<void, NotRepresentable> outcome(std::optional<NotRepresentable>&& refused) {
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Called piece by piece on a growing buffer, so it must not grow the
  // buffer by more than the piece (the Sink's doubling would make a run of
  // calls quadratic). Most texts need no escape and are copied whole.
  std::size_t plain = 0;
  while (plain < text.size() && kEscapes[static_cast<unsigned char>(text[plain])] == 0) ++plain;
  if (plain == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + string_room(text.size()));
  out.resize(static_cast<std::size_t>(put_string(out.data() + at, text) - out.data()));
}

void write_compact(std::string& out, const Value& v) {
  Writer w(out, FloatForm::Wire);
  w.compact(v);
}

std::string compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

void PrintTo(const Value& v, std::ostream* os) { *os << compact(v); }

std::expected<void, NotRepresentable> write_compact(std::string& out, const Value& v, FloatForm form) {
  std::optional<NotRepresentable> refused;
  {
    Writer w(out, form);
    w.compact(v);
    refused = std::move(w.refused());
  }
  return outcome(std::move(refused));
}

std::expected<void, NotRepresentable> write_pretty(std::string& out, const Value& v, FloatForm form,
                                                   std::span<const std::string> line_keys) {
  std::optional<NotRepresentable> refused;
  {
    Writer w(out, form);
    if (w.pretty_keys(v, 0, line_keys, false)) w.put('\n');
    refused = std::move(w.refused());
  }
  return outcome(std::move(refused));
}

std::expected<void, NotRepresentable> write_pretty(std::string& out, const Value& v, FloatForm form,
                                                   std::span<const std::string_view> line_keys) {
  std::optional<NotRepresentable> refused;
  {
    Writer w(out, form);
    if (w.pretty_keys(v, 0, line_keys, false)) w.put('\n');
    refused = std::move(w.refused());
  }
  return outcome(std::move(refused));
}

std::expected<void, NotRepresentable> write_pretty_paths(std::string& out, const Value& v, FloatForm form,
                                                         std::span<const std::vector<std::string>> line_paths) {
  std::optional<NotRepresentable> refused;
  {
    Writer w(out, form);
    std::vector<std::string_view> path;
    if (w.pretty_paths(v, 0, line_paths, path)) w.put('\n');
    refused = std::move(w.refused());
  }
  return outcome(std::move(refused));
}

}  // namespace qor_json
