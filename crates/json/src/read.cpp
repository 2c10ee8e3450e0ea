#include "qor_json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <new>
#include <numeric>

#include "utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor_json {

namespace {

// Bytes that end the fast scan through a string: the closing quote, an
// escape, control characters (refused) and non-ASCII bytes (validated).
constexpr std::array<std::uint8_t, 256> make_string_stops() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) ? 1 : 0;
  return t;
}
constexpr auto kStringStops = make_string_stops();

// The first byte at or after p that ends the fast scan through a string, or
// end. Sixteen bytes at a time where the machine has SSE2: a signed compare
// below 0x20 takes both the control characters and the bytes from 0x80.
inline const char* skip_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string describe_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string("unexpected character '") + c + "'";
  static const char* hex = "0123456789ABCDEF";
  return std::string("unexpected byte 0x") + hex[u >> 4] + hex[u & 15];
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number token that from_chars found out of range is too large
// (true) or too small (false): the decimal exponent of its first significant
// digit decides, and the two cases are hundreds of decades apart.
bool too_large(std::string_view tok) {
  std::size_t i = 0;
  if (i < tok.size() && tok[i] == '-') ++i;
  long long pos = 0;  // exponent of the first significant digit
  bool seen = false;
  long long int_digits = 0;
  for (; i < tok.size() && is_digit(tok[i]); ++i) {
    if (seen || tok[i] != '0') {
      seen = true;
      ++int_digits;
    }
  }
  if (seen) {
    pos = int_digits - 1;
  }
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < tok.size() && is_digit(tok[i]); ++i) {
      if (!seen) {
        if (tok[i] == '0') {
          ++zeros;
        } else {
          seen = true;
          pos = -(zeros + 1);
        }
      }
    }
  }
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    long long e = 0;
    for (; i < tok.size() && is_digit(tok[i]); ++i) e = std::min(e * 10 + (tok[i] - '0'), 1'000'000'000LL);
    pos += neg ? -e : e;
  }
  return pos > 0;
}

}  // namespace

void append_pointer(std::string& path, std::string_view key) {
  path.push_back('/');
  for (char c : key) {
    if (c == '~') {
      path.append("~0");
    } else if (c == '/') {
      path.append("~1");
    } else {
      path.push_back(c);
    }
  }
}

std::string ParseError::message() const {
  return what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser. Named (not in an anonymous namespace) because Object lets it
// adopt members it has already sorted.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& opt, std::vector<std::string>* repeated)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), opt_(opt), repeated_(repeated) {}

  bool check_size() {
    if (static_cast<std::size_t>(end_ - begin_) <= opt_.max_bytes) return true;
    return fail(begin_, "input of " + std::to_string(end_ - begin_) + " bytes is over the " +
                            std::to_string(opt_.max_bytes) + "-byte limit");
  }

  bool document(Value& out) {
    if (!check_size()) return false;
    if (!value(out, 0)) return false;
    return at_end();
  }

  bool events(Handler& h) {
    if (!check_size()) return false;
    if (!event_value(h, 0)) return false;
    return at_end();
  }

  ParseError error() const {
    ParseError e;
    e.what = what_;
    e.offset = static_cast<std::size_t>(err_ - begin_);
    const char* line_start = begin_;
    std::size_t line = 1;
    for (const char* q = begin_; q < err_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    e.line = line;
    e.column = static_cast<std::size_t>(err_ - line_start) + 1;
    return e;
  }

 private:
  bool fail(const char* at, std::string what) {
    err_ = at;
    what_ = std::move(what);
    return false;
  }

  bool at_end() {
    skip_ws();
    if (p_ != end_) return fail(p_, "trailing characters after the value");
    return true;
  }

  void skip_ws() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool deeper(std::size_t depth) {
    if (depth <= opt_.max_depth) return true;
    return fail(p_, "nesting deeper than " + std::to_string(opt_.max_depth) + " levels");
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::equal(word.begin(), word.end(), p_)) {
      p_ += word.size();
      return true;
    }
    return fail(p_, "invalid literal");
  }

  // A string at p_ (the opening quote). Without escapes the view points into
  // the input; with escapes into scratch_, valid until the next string.
  bool lex_string(std::string_view& out) {
    const char* start = ++p_;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return fail(p_, "unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail(p_, "control character in a string");
      const std::size_t n = utf8::sequence_length(p_, end_);
      if (n == 0) return fail(p_, "invalid UTF-8 in a string");
      p_ += n;
    }
    scratch_.assign(start, p_);
    for (;;) {
      const char* run = p_;
      p_ = skip_plain(p_, end_);
      scratch_.append(run, p_);
      if (p_ == end_) return fail(p_, "unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = scratch_;
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return fail(p_, "control character in a string");
      const std::size_t n = utf8::sequence_length(p_, end_);
      if (n == 0) return fail(p_, "invalid UTF-8 in a string");
      scratch_.append(p_, n);
      p_ += n;
    }
  }

  bool hex4(const char* at, std::uint32_t& v) {
    if (end_ - at < 4) return fail(at, "invalid \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(at[i]);
      if (h < 0) return fail(at, "invalid \\u escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // An escape at p_ (the backslash), appended to scratch_.
  bool escape() {
    const char* at = p_;
    if (end_ - p_ < 2) return fail(p_ + 1, "unexpected end of input in a string");
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return fail(at, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(p_, cp)) return false;
    p_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "unpaired surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t lo = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, lo) || lo < 0xDC00 || lo > 0xDFFF) {
        return fail(at, "unpaired surrogate in a \\u escape");
      }
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
  }

  // A number at p_ ('-' or a digit).
  bool lex_number(Number& n, std::string_view& tok) {
    const char* s = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(p_, "expected a digit in a number");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail(p_, "leading zero in a number");
    } else {
      while (p_ < end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (mag > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          mag = mag * 10 + d;
        }
        ++p_;
      }
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "expected a digit after the decimal point");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "expected a digit in the exponent");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    tok = std::string_view(s, static_cast<std::size_t>(p_ - s));
    if (integral && !overflow) {
      if (!neg) {
        n = Number::of_u64(mag);
        return true;
      }
      if (mag == 0) {
        n = Number::of_f64(-0.0);
        return true;
      }
      constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
      if (mag <= kMinMag) {
        n = Number::of_i64(mag == kMinMag ? INT64_MIN : -static_cast<std::int64_t>(mag));
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(s, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (too_large(tok)) return fail(s, "number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail(s, "invalid number");
    }
    n = Number::of_f64(d);
    return true;
  }

  bool value(Value& out, std::size_t depth) {
    skip_ws();
    if (p_ == end_) return fail(p_, "unexpected end of input");
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string_view s;
        if (!lex_string(s)) return false;
        out = Value(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        return true;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        std::string_view tok;
        if (!lex_number(n, tok)) return false;
        out = Value(n);
        return true;
      }
      default: return fail(p_, describe_byte(*p_));
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (!deeper(depth)) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value::array();
      return true;
    }
    const std::size_t mark = values_.size();
    const std::size_t path_mark = path_.size();
    for (std::size_t index = 0;; ++index) {
      if (repeated_) {
        path_.push_back('/');
        path_.append(std::to_string(index));
      }
      Value v;
      if (!value(v, depth)) return false;
      if (repeated_) path_.resize(path_mark);
      values_.push_back(std::move(v));
      skip_ws();
      if (p_ == end_) return fail(p_, "unexpected end of input in an array");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail(p_, "expected ',' or ']' after an array element");
    }
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(mark);
    Array arr(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    out = Value(std::move(arr));
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (!deeper(depth)) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value::object();
      return true;
    }
    const std::size_t mark = members_.size();
    const std::size_t offsets_mark = key_offsets_.size();
    const std::size_t path_mark = path_.size();
    for (;;) {
      skip_ws();
      if (p_ == end_) return fail(p_, "unexpected end of input in an object");
      if (*p_ != '"') return fail(p_, "expected a string key");
      const char* key_at = p_;
      std::string_view k;
      if (!lex_string(k)) return false;
      // The key is kept before the value is read: a view into scratch_ would
      // not survive the strings of the value.
      members_.emplace_back(std::string(k), Value());
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail(p_, "expected ':' after an object key");
      ++p_;
      if (repeated_) append_pointer(path_, members_.back().key);
      Value v;
      if (!value(v, depth)) return false;
      if (repeated_) path_.resize(path_mark);
      // The value's own members may have moved the stack: index, not a reference.
      members_[members_.size() - 1].value = std::move(v);
      if (opt_.refuse_repeated_keys) key_offsets_.push_back(key_at);
      skip_ws();
      if (p_ == end_) return fail(p_, "unexpected end of input in an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail(p_, "expected ',' or '}' after an object member");
    }
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(mark);
    const auto last = members_.end();
    const bool sorted = std::adjacent_find(first, last, [](const Member& a, const Member& b) {
                          return !(a.key < b.key);
                        }) == last;
    if (!sorted) {
      if (opt_.refuse_repeated_keys && !refuse_repeats(mark, offsets_mark)) return false;
      std::stable_sort(first, last, [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    if (!sorted && repeated_) {
      for (auto it = first; it + 1 != last; ++it) {
        if ((it + 1)->key == it->key && (it == first || (it - 1)->key != it->key)) {
          std::string p = path_;
          append_pointer(p, it->key);
          repeated_->push_back(std::move(p));
        }
      }
    }
    std::vector<Member> kept;
    kept.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      // Of equal keys (adjacent after the stable sort) the last one in the text wins.
      if (!sorted && it + 1 != last && (it + 1)->key == it->key) continue;
      kept.push_back(std::move(*it));
    }
    members_.erase(first, last);
    key_offsets_.resize(offsets_mark);
    out = Value(Object(Object::Sorted{}, std::move(kept)));
    return true;
  }

  // The first key, in text order, that repeats an earlier key of the object.
  bool refuse_repeats(std::size_t mark, std::size_t offsets_mark) {
    const std::size_t n = members_.size() - mark;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return members_[mark + a].key < members_[mark + b].key;
    });
    std::size_t first_repeat = n;
    for (std::size_t i = 1; i < n; ++i) {
      if (members_[mark + order[i]].key == members_[mark + order[i - 1]].key) {
        first_repeat = std::min(first_repeat, order[i]);
      }
    }
    if (first_repeat == n) return true;
    return fail(key_offsets_[offsets_mark + first_repeat],
                "repeated key \"" + members_[mark + first_repeat].key + "\"");
  }

  bool event_value(Handler& h, std::size_t depth) {
    skip_ws();
    if (p_ == end_) return fail(p_, "unexpected end of input");
    switch (*p_) {
      case '{': {
        if (!deeper(depth + 1)) return false;
        ++p_;
        h.begin_object();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          h.end_object();
          return true;
        }
        for (;;) {
          skip_ws();
          if (p_ == end_) return fail(p_, "unexpected end of input in an object");
          if (*p_ != '"') return fail(p_, "expected a string key");
          std::string_view k;
          if (!lex_string(k)) return false;
          skip_ws();
          if (p_ == end_ || *p_ != ':') return fail(p_, "expected ':' after an object key");
          ++p_;
          h.key(k);
          if (!event_value(h, depth + 1)) return false;
          skip_ws();
          if (p_ == end_) return fail(p_, "unexpected end of input in an object");
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == '}') {
            ++p_;
            h.end_object();
            return true;
          }
          return fail(p_, "expected ',' or '}' after an object member");
        }
      }
      case '[': {
        if (!deeper(depth + 1)) return false;
        ++p_;
        h.begin_array();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          h.end_array();
          return true;
        }
        for (;;) {
          if (!event_value(h, depth + 1)) return false;
          skip_ws();
          if (p_ == end_) return fail(p_, "unexpected end of input in an array");
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') {
            ++p_;
            h.end_array();
            return true;
          }
          return fail(p_, "expected ',' or ']' after an array element");
        }
      }
      case '"': {
        std::string_view s;
        if (!lex_string(s)) return false;
        h.string(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        h.boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        h.boolean(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        h.null();
        return true;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        std::string_view tok;
        if (!lex_number(n, tok)) return false;
        h.number(n, tok);
        return true;
      }
      default: return fail(p_, describe_byte(*p_));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ReadOptions& opt_;
  std::vector<std::string>* repeated_;  // non-null: report repeated keys
  std::string path_;                    // JSON pointer of the value being read, when reporting
  std::string scratch_;                 // unescaped string text
  std::vector<Value> values_;           // elements of the arrays being read, innermost last
  std::vector<Member> members_;         // members of the objects being read, innermost last
  std::vector<const char*> key_offsets_;  // where each member's key began, when refusing repeats
  const char* err_ = nullptr;
  std::string what_;
};

namespace {
// A text whose tree does not fit in memory is refused like any other.
ParseError out_of_memory() {
  ParseError e;
  e.what = "out of memory";
  return e;
}
}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ReadOptions& options) {
  try {
    Reader r(text, options, nullptr);
    Value v;
    if (!r.document(v)) return std::unexpected(r.error());
    return v;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<Parsed, ParseError> parse_reporting(std::string_view text, const ReadOptions& options) {
  try {
    Parsed out;
    Reader r(text, options, &out.repeated_keys);
    if (!r.document(out.value)) return std::unexpected(r.error());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<void, ParseError> parse_events(std::string_view text, Handler& handler, const ReadOptions& options) {
  Reader r(text, options, nullptr);
  if (!r.events(handler)) return std::unexpected(r.error());
  return {};
}

}  // namespace qor_json
