#include "qor_json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

#include "bytes.hpp"
#include "number_text.hpp"
#include "pow10_wide.hpp"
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

// The stops of a sixteen-byte block, one bit a byte: a quote, a backslash
// or a control byte in `hard`, a byte from 0x80 in `high`.
struct BlockStops {
  unsigned hard;
  unsigned high;
};

#if defined(__SSE2__)
[[gnu::always_inline]] inline BlockStops block_stops(__m128i v) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A signed compare below 0x20 takes both the control bytes and those from 0x80.
  const auto below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space)));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
  const auto marks =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
  return {marks | (below & ~high), high};
}
#endif

// Checks the UTF-8 sequences that start at the bits of `high` (offsets from
// p, those below `stop`, at most 16); gives the offset just past the last
// one (0 when there is none), or that of the first invalid one with `bad`
// set.
// Continuation bytes are never hard stops, so a sequence before `stop` ends
// before it or is invalid; only one at the block's end may reach past it.
[[gnu::always_inline]] inline unsigned check_utf8(const char* p, const char* end, unsigned high, unsigned stop,
                                                  bool& bad) noexcept {
  high &= (1u << stop) - 1;
  unsigned done = 0;
  while (high != 0) {
    const auto i = static_cast<unsigned>(__builtin_ctz(high));
    high &= high - 1;
    if (i < done) continue;  // a continuation byte of the last sequence
    const std::size_t n = utf8::sequence_length(p + i, end);
    if (n == 0) {
      bad = true;
      return i;
    }
    done = i + static_cast<unsigned>(n);
  }
  return done;
}

// The first byte at or after p that ends the fast scan through a string (a
// quote, an escape, a control byte, or a byte from 0x80 that does not start
// a valid UTF-8 sequence), or end. Sixteen bytes at a time where the machine
// has SSE2, with the multi-byte sequences checked in the block; the last
// bytes of the text stop at every byte from 0x80 and leave it to the caller.
inline const char* skip_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const BlockStops b = block_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const unsigned stop = b.hard != 0 ? static_cast<unsigned>(__builtin_ctz(b.hard)) : 16;
    bool bad = false;
    const unsigned done = check_utf8(p, end, b.high, stop, bad);
    if (bad) return p + done;
    if (b.hard != 0) return p + stop;
    p += std::max(done, 16u);
  }
#endif
  while (p < end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The length of the string whose opening quote is at p when its closing
// quote comes within the next sixteen bytes with no escape, control byte or
// non-ASCII byte before it (most keys and short strings); -1 otherwise, and
// the full scan decides.
[[gnu::always_inline]] inline int plain_short(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  if (end - p < 17) return -1;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(quote, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
  // The first stop must be the quote: its bit, not a load of the byte.
  const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(quote));
  if ((quotes & mask & (0u - mask)) == 0) return -1;
  return __builtin_ctz(mask);
#else
  (void)p;
  (void)end;
  return -1;
#endif
}

// As plain_short, a byte at a time: the key's end then comes from
// predicted branches rather than from a chain of dependent loads, and most
// documents repeat the same keys.
[[gnu::always_inline]] inline int plain_key(const char* p, const char* end) noexcept {
  if (end - p < 17) return -1;
  const char* q = p + 1;
  const char* lim = p + 17;
  while (q < lim && !kStringStops[static_cast<unsigned char>(*q)]) ++q;
  if (q == lim || *q != '"') return -1;
  return static_cast<int>(q - p - 1);
}

[[gnu::always_inline]] inline const char* skip_space(const char* p, const char* end) noexcept {
  if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// Whether the four bytes at p spell w.
[[gnu::always_inline]] inline bool word4(const char* p, const char* w) noexcept {
  std::uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, w, 4);
  return a == b;
}

// For the letter after a backslash, the byte its escape stands for (0: not
// a one-letter escape).
constexpr std::array<char, 256> make_unescapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr auto kUnescape = make_unescapes();

// The value of a hex digit; any other byte is negative, and so is any
// four of them shifted and or-ed together that holds one.
constexpr std::array<std::int32_t, 256> make_hex() {
  std::array<std::int32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = c >= '0' && c <= '9'   ? c - '0'
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : -1;
  }
  return t;
}
constexpr auto kHex = make_hex();

// Asks for the memory a little past a block just allocated, for writing, as
// much as the block holds: a parse's next blocks mostly come from there (the
// heap hands out neighbouring chunks in turn), and a store into memory not
// in the cache otherwise waits for its line, which is most of the time of an
// object-heavy parse. Only a hint: it never faults and changes nothing.
[[gnu::always_inline]] inline void prefetch_after(const void* block, std::size_t size) noexcept {
  constexpr std::size_t kAhead = 2048;
  const char* next = static_cast<const char*>(block) + size + kAhead;
  for (std::size_t i = 0; i < size; i += 64) __builtin_prefetch(next + i, 1);
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Appends the decimal digit c to mag; false (mag unchanged) when the result
// would pass 2^64-1.
inline bool push_digit(std::uint64_t& mag, char c) noexcept {
  const auto d = static_cast<std::uint64_t>(c - '0');
  if (mag > (UINT64_MAX - d) / 10) return false;
  mag = mag * 10 + d;
  return true;
}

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

// Writes the UTF-8 form of cp (at most 4 bytes) at o; gives the end.
char* put_utf8(char* o, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// The double nearest to w * 10^q (w not zero and below 10^19), the one
// from_chars gives, by the Eisel-Lemire method: w times the 128-bit
// truncation of 10^q's significand, rounded to 53 bits, ties to even.
// Nothing when that product cannot decide (rare), or the double would be
// subnormal or infinite, or q is outside the table: from_chars then.
std::optional<double> scaled_double(std::uint64_t w, long long q) noexcept {
  if (q < detail::kPow10WideMin || q > 308) return std::nullopt;
  const auto& row = detail::kPow10Wide[q - detail::kPow10WideMin];
  // The table holds floor(10^q * 2^r) + 1. The method wants the floor (the
  // exact significand up to 10^55), but that upper bound for 10^-27 to
  // 10^-1, whose halfway cases it then finds.
  std::uint64_t hi = row[0];
  std::uint64_t lo = row[1];
  if (q >= 0 || q < -27) {
    if (lo-- == 0) --hi;
  }
  const int lz = __builtin_clzll(w);
  w <<= lz;
  const unsigned __int128 first = static_cast<unsigned __int128>(w) * hi;
  auto high = static_cast<std::uint64_t>(first >> 64);
  auto low = static_cast<std::uint64_t>(first);
  if ((high & 0x1FF) == 0x1FF) {
    const auto second = static_cast<std::uint64_t>((static_cast<unsigned __int128>(w) * lo) >> 64);
    low += second;
    if (second > low) ++high;
  }
  // Outside these scales the truncation may leave the product one short.
  if (low == UINT64_MAX && (q < -27 || q > 55)) return std::nullopt;
  const int upper = static_cast<int>(high >> 63);
  const int shift = upper + 64 - 52 - 3;
  std::uint64_t mantissa = high >> shift;
  int power2 = static_cast<int>(((152170 + 65536) * q) >> 16) + 63 + upper - lz + 1023;
  if (power2 <= 0) return std::nullopt;
  // Exactly halfway between two doubles: to even.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high)
    mantissa &= ~std::uint64_t{1};
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{2} << 52)) {
    mantissa = std::uint64_t{1} << 52;
    ++power2;
  }
  if (power2 >= 0x7FF) return std::nullopt;
  const std::uint64_t bits = (mantissa & ~(std::uint64_t{1} << 52)) | (static_cast<std::uint64_t>(power2) << 52);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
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
  // A member read but not yet placed: its key, in the input when it needed no
  // unescaping or else in keys_ (offsets, as either may not be the final
  // home), where the key began, and its value. Keys become std::strings once,
  // in the object's own vector.
  struct Pending {
    std::size_t off;
    std::size_t len;
    std::size_t key_at;
    bool escaped;
    Value value;
  };

  // The stacks and the scratch buffer of a parse. Each thread keeps one set
  // for its next parse, so that a run of small texts (the wire's lines) does
  // not allocate them again; a parse started from within another (a handler
  // that parses) gets its own.
  struct Stacks {
    std::unique_ptr<char[]> scratch;
    std::size_t scratch_cap = 0;
    std::vector<Value> values;
    std::vector<Pending> pending;
    std::string keys;
    bool busy = false;
  };

  static Stacks& thread_stacks() {
    thread_local Stacks stacks;
    return stacks;
  }

 public:
  Reader(std::string_view text, const ReadOptions& opt, std::vector<std::string>* repeated)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        opt_(opt),
        repeated_(repeated),
        own_(thread_stacks().busy ? std::make_unique<Stacks>() : nullptr),
        st_(own_ ? *own_ : thread_stacks()),
        scratch_(st_.scratch),
        scratch_cap_(st_.scratch_cap),
        values_(st_.values),
        pending_(st_.pending),
        keys_(st_.keys) {
    st_.busy = true;
  }

  // Empties the stacks for the next parse. Those grown past kKeep bytes are
  // kept only while the texts stay that large, and never past kKeepLarge:
  // freeing and growing them again on every large document (megabytes each)
  // left the heap trimmed and faulted in again on every parse, four times the
  // parse's own time. The first small text (a wire line) gives their memory
  // back.
  ~Reader() {
    constexpr std::size_t kKeep = 64 * 1024;
    constexpr std::size_t kKeepLarge = 16 * 1024 * 1024;
    const std::size_t keep = static_cast<std::size_t>(end_ - begin_) >= kKeep ? kKeepLarge : kKeep;
    values_.clear();
    pending_.clear();
    keys_.clear();
    if (values_.capacity() * sizeof(Value) > keep) std::vector<Value>().swap(values_);
    if (pending_.capacity() * sizeof(Pending) > keep) std::vector<Pending>().swap(pending_);
    if (keys_.capacity() > keep) std::string().swap(keys_);
    if (scratch_cap_ > keep) {
      scratch_.reset();
      scratch_cap_ = 0;
    }
    st_.busy = false;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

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

  // As document(), but the members of an outermost object stay on the
  // stack until the whole text is known to be one value, and then go to
  // `sink` in text order; `was_object` says which. Faults and their order
  // are those of document().
  bool document_members(Value& out, MemberSink& sink, bool& was_object) {
    if (!check_size()) return false;
    skip_ws();
    was_object = p_ != end_ && *p_ == '{';
    if (!was_object) {
      if (!value(out, 0)) return false;
      return at_end();
    }
    if (!deeper(1)) return false;
    const char* p = skip_space(p_ + 1, end_);
    if (p < end_ && *p == '}') {
      p_ = p + 1;
      return at_end();
    }
    bool ordered = false;
    if (!read_members(p, 1, ordered)) return false;
    Pending* first = pending_.data();
    const std::size_t n = pending_.size();
    if (opt_.refuse_repeated_keys && !ordered) {
      KeyOrder storage;
      if (!refuse_repeats(0, key_order(0, n, storage))) return false;
    }
    if (!at_end()) return false;
    for (std::size_t i = 0; i < n; ++i) sink.member(key_of(first[i]), std::move(first[i].value));
    return true;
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

  std::nullptr_t fail_null(const char* at, std::string what) {
    fail(at, std::move(what));
    return nullptr;
  }

  bool at_end() {
    skip_ws();
    if (p_ != end_) return fail(p_, "trailing characters after the value");
    return true;
  }

  [[gnu::always_inline]] void skip_ws() noexcept { p_ = skip_space(p_, end_); }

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
    // Unescaped text goes to scratch_ through a raw pointer, with room kept
    // for the 4 bytes an escape or a UTF-8 sequence may add after each run.
    std::size_t used = static_cast<std::size_t>(p_ - start);
    room(used + 4);
    std::memcpy(scratch_.get(), start, used);
    for (;;) {
      used = copy_plain(used);
      if (p_ == end_) return fail(p_, "unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(scratch_.get(), used);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The one-letter escapes here; \u and the faults in escape().
        const char simple = end_ - p_ >= 2 ? kUnescape[static_cast<unsigned char>(p_[1])] : '\0';
        if (simple != 0) {
          scratch_[used++] = simple;
          p_ += 2;
          continue;
        }
        char* o = scratch_.get() + used;
        if (!escape(o)) return false;
        used = static_cast<std::size_t>(o - scratch_.get());
        continue;
      }
      if (c < 0x20) return fail(p_, "control character in a string");
      const std::size_t n = utf8::sequence_length(p_, end_);
      if (n == 0) return fail(p_, "invalid UTF-8 in a string");
      std::memcpy(scratch_.get() + used, p_, n);
      used += n;
      p_ += n;
    }
  }

  // Copies the bytes from p_ up to the next stop (see skip_plain) to scratch_
  // at `used`, leaving p_ at the stop and room for 4 more bytes; gives the
  // new length. Sixteen bytes at a time where the machine has SSE2: each
  // block is stored whole and the length advanced to its first stop, and
  // the one-letter escapes met on the way are unescaped here. The buffer
  // and its size are held locally, since the stores into it may alias them.
  std::size_t copy_plain(std::size_t used) {
#if defined(__SSE2__)
    const char* p = p_;
    char* out = scratch_.get();
    std::size_t cap = scratch_cap_;
    while (end_ - p >= 16) {
      if (used + 20 > cap) {
        grow(used + 20);
        out = scratch_.get();
        cap = scratch_cap_;
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), v);
      const BlockStops b = block_stops(v);
      const unsigned stop = b.hard != 0 ? static_cast<unsigned>(__builtin_ctz(b.hard)) : 16;
      bool bad = false;
      const unsigned done = check_utf8(p, end_, b.high, stop, bad);
      if (bad) {
        p += done;
        used += done;
        break;
      }
      if (b.hard != 0) {
        p += stop;
        used += stop;
        if (*p != '\\' || end_ - p < 2) break;
        const char simple = kUnescape[static_cast<unsigned char>(p[1])];
        if (simple != 0) {
          out[used++] = simple;
          p += 2;
          continue;
        }
        // A \u escape of a character outside the surrogates here too (at
        // most three bytes, within the room kept); the rest and the faults
        // in escape().
        if (p[1] != 'u' || end_ - p < 6) break;
        const std::int32_t cp = (kHex[static_cast<unsigned char>(p[2])] << 12) |
                                (kHex[static_cast<unsigned char>(p[3])] << 8) |
                                (kHex[static_cast<unsigned char>(p[4])] << 4) | kHex[static_cast<unsigned char>(p[5])];
        if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        used = static_cast<std::size_t>(put_utf8(out + used, static_cast<std::uint32_t>(cp)) - out);
        p += 6;
        continue;
      }
      // A sequence reaching past the block (at most three bytes more): the
      // next block starts after it.
      if (done > 16) bytes::copy_short(out + used + 16, p + 16, done - 16);
      const unsigned step = std::max(done, 16u);
      p += step;
      used += step;
    }
    p_ = p;
    if (end_ - p >= 16) {
      room(used + 4);
      return used;
    }
#endif
    const char* run = p_;
    p_ = skip_plain(p_, end_);
    const auto len = static_cast<std::size_t>(p_ - run);
    room(used + len + 4);
    std::memcpy(scratch_.get() + used, run, len);
    return used + len;
  }

  // At least n bytes of scratch_, keeping what it holds.
  void room(std::size_t n) {
    if (n > scratch_cap_) grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t cap = std::max({n, scratch_cap_ * 2, std::size_t{256}});
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (scratch_cap_ != 0) std::memcpy(grown.get(), scratch_.get(), scratch_cap_);
    scratch_ = std::move(grown);
    scratch_cap_ = cap;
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

  // An escape at p_ (the backslash), written at o (at most 4 bytes).
  bool escape(char*& o) {
    const char* at = p_;
    if (end_ - p_ < 2) return fail(p_ + 1, "unexpected end of input in a string");
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': *o++ = '"'; return true;
      case '\\': *o++ = '\\'; return true;
      case '/': *o++ = '/'; return true;
      case 'b': *o++ = '\b'; return true;
      case 'f': *o++ = '\f'; return true;
      case 'n': *o++ = '\n'; return true;
      case 'r': *o++ = '\r'; return true;
      case 't': *o++ = '\t'; return true;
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
    o = put_utf8(o, cp);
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
    // Nineteen digits cannot pass 2^64-1, so only the digits after those
    // take the checked step.
    constexpr std::ptrdiff_t kSafeDigits = 19;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail(p_, "leading zero in a number");
    } else {
      const char* q = p_;
      read_digits(q, kSafeDigits, mag);
      p_ = q;
      while (p_ < end_ && is_digit(*p_)) {
        if (!push_digit(mag, *p_)) overflow = true;
        ++p_;
      }
    }
    // The digits after the point carry on into mag, and the exponent's value
    // is kept, for the exact fast path of doubles below.
    bool integral = true;
    long long frac_digits = 0;
    long long exp = 0;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      const std::ptrdiff_t int_digits = p_ - s - (neg ? 1 : 0);
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "expected a digit after the decimal point");
      // The digits before the point count against the nineteen (a leading
      // zero too, which errs on the safe side).
      const char* frac_start = p_;
      const std::ptrdiff_t safe = kSafeDigits - int_digits;
      if (!overflow && safe > 0) {
        const char* q = p_;
        read_digits(q, static_cast<std::size_t>(safe), mag);
        p_ = q;
        frac_digits = p_ - frac_start;
      }
      while (p_ < end_ && is_digit(*p_)) {
        if (push_digit(mag, *p_)) {
          ++frac_digits;
        } else {
          overflow = true;
        }
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool exp_neg = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_neg = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "expected a digit in the exponent");
      while (p_ < end_ && is_digit(*p_)) {
        if (exp < 1'000'000) exp = exp * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_neg) exp = -exp;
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
    // Digits that fit in a double's significand, scaled by an exact power of
    // ten: one correctly rounded multiply or divide gives the nearest double,
    // the value from_chars would give.
    if (!integral && !overflow && mag <= (std::uint64_t{1} << 53)) {
      const long long e10 = exp - frac_digits;
      if (e10 >= -22 && e10 <= 22) {
        double d = static_cast<double>(mag);
        d = e10 < 0 ? d / detail::kPow10[-e10] : d * detail::kPow10[e10];
        n = Number::of_f64(neg ? -d : d);
        return true;
      }
    }
    if (!overflow && mag != 0 && mag < 10'000'000'000'000'000'000u) {
      if (const auto d = scaled_double(mag, exp - frac_digits)) {
        n = Number::of_f64(neg ? -*d : *d);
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

  // `out` is null on entry: scalars are stored into it without a release.
  bool value(Value& out, std::size_t depth) {
    skip_ws();
    if (p_ == end_) return fail(p_, "unexpected end of input");
    switch (*p_) {
      case '{': {
        Object* o = object(depth + 1);
        if (o == nullptr) return false;
        out.r_.p.o = o;
        out.r_.p.tag = Value::Tag::Object;
        return true;
      }
      case '[': {
        Array* a = array(depth + 1);
        if (a == nullptr) return false;
        out.r_.p.a = a;
        out.r_.p.tag = Value::Tag::Array;
        return true;
      }
      case '"': {
        std::string_view s;
        if (!lex_string(s)) return false;
        out.set_string(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out.r_.p.tag = Value::Tag::Boolean;
        out.r_.p.b = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out.r_.p.tag = Value::Tag::Boolean;
        out.r_.p.b = false;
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
        out.r_.p.tag = n.rep == NumberRep::U64 ? Value::Tag::U64 : n.rep == NumberRep::I64 ? Value::Tag::I64 : Value::Tag::F64;
        out.r_.p.u = n.u;
        return true;
      }
      default: return fail(p_, describe_byte(*p_));
    }
  }

  // A scalar at p (after white space) into `slot`, which is null: short
  // plain strings, short numbers without an exponent and the literals here,
  // with the cursor in a register; everything else, faults included, in
  // value(), which gives the same result.
  [[gnu::always_inline]] bool scalar(const char*& p, Value& slot) {
    if (p < end_) {
      const char c = *p;
      if (c == '"') {
        const int k = plain_short(p, end_);
        if (k >= 0 && k <= static_cast<int>(Value::kShortMax)) {
          slot.r_.s.tag = Value::Tag::ShortStr;
          slot.r_.s.len = static_cast<std::uint8_t>(k);
          bytes::copy_short(slot.r_.s.chars, p + 1, static_cast<std::size_t>(k));
          p += k + 2;
          return true;
        }
      } else if (c >= '0' && c <= '9') {
        if (small_number(p, slot, false)) return true;
      } else if (c == '-') {
        if (small_number(p, slot, true)) return true;
      } else if (end_ - p >= 4) {
        if (c == 'n' && word4(p, "null")) {
          p += 4;
          return true;
        }
        if (c == 't' && word4(p, "true")) {
          slot.r_.p.tag = Value::Tag::Boolean;
          slot.r_.p.b = true;
          p += 4;
          return true;
        }
        if (c == 'f' && end_ - p >= 5 && word4(p + 1, "alse")) {
          slot.r_.p.tag = Value::Tag::Boolean;
          slot.r_.p.b = false;
          p += 5;
          return true;
        }
      }
    }
    p_ = p;
    if (!value(slot, 0)) return false;
    p = p_;
    return true;
  }

  // Up to `most` decimal digits at q onto mag (mag * 10^k + their value),
  // q left after them; gives k. Eight bytes at a time while eight remain:
  // the run's length comes from one mask, not a branch per digit.
  [[gnu::always_inline]] std::size_t read_digits(const char*& q, std::size_t most, std::uint64_t& mag) const noexcept {
    std::size_t k = 0;
    while (k < most && end_ - q >= 8) {
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      // Digits become 0 to 9; any other byte gets its top bit in `other`
      // (a carry out of such a byte only reaches the bytes after it).
      const std::uint64_t x = w ^ 0x3030303030303030u;
      const std::uint64_t other = (x | (x + 0x7676767676767676u)) & 0x8080808080808080u;
      const std::size_t run = other == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(other)) >> 3;
      const std::size_t take = std::min(run, most - k);
      if (take == 0) return k;
      mag = mag * kPow10U64[take] + eight_digits(x << (8 * (8 - take)));
      q += take;
      k += take;
      if (take < 8) return k;
    }
    while (k < most && q < end_ && is_digit(*q)) {
      mag = mag * 10 + static_cast<std::uint64_t>(*q++ - '0');
      ++k;
    }
    return k;
  }

  // The value of eight digits of 0 to 9, the first in the lowest byte.
  [[gnu::always_inline]] static std::uint64_t eight_digits(std::uint64_t x) noexcept {
    x = x * 10 + (x >> 8);  // pairs: each even byte holds ten times its digit plus the next
    return (((x & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
            (((x >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
           32;
  }
  static constexpr std::uint64_t kPow10U64[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

  // A number of at most eighteen digits in all at p ('-' or a digit), with
  // an exponent of at most three digits: an integer (no leading zero before
  // a digit), or a double whose digits fit in 2^53 scaled by at most 10^22,
  // which one exact multiply or divide makes the double lex_number gives.
  // False leaves p and `slot` for lex_number, which also takes every fault.
  // Eighteen digits never pass 2^63 - 1.
  [[gnu::always_inline]] bool small_number(const char*& p, Value& slot, bool neg) {
    const char* q = p + (neg ? 1 : 0);
    const char* digits = q;
    std::uint64_t mag = 0;
    const auto n = static_cast<std::ptrdiff_t>(read_digits(q, 18, mag));
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    bool integral = true;
    long e10 = 0;
    if (q < end_ && *q == '.') {
      const char* frac = ++q;
      read_digits(q, static_cast<std::size_t>(18 - n), mag);
      if (q == frac || (q < end_ && is_digit(*q))) return false;
      e10 = -(q - frac);
      integral = false;
    } else if (q < end_ && is_digit(*q)) {
      return false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool exp_neg = false;
      if (q < end_ && (*q == '+' || *q == '-')) exp_neg = *q++ == '-';
      const char* exp_digits = q;
      long e = 0;
      while (q < end_ && q - exp_digits < 3 && is_digit(*q)) e = e * 10 + (*q++ - '0');
      if (q == exp_digits || (q < end_ && is_digit(*q))) return false;
      e10 += exp_neg ? -e : e;
      integral = false;
    }
    if (integral) {
      if (neg) {
        if (mag == 0) return false;  // -0 is a double
        slot.r_.p.tag = Value::Tag::I64;
        slot.r_.p.i = -static_cast<std::int64_t>(mag);
      } else {
        slot.r_.p.tag = Value::Tag::U64;
        slot.r_.p.u = mag;
      }
      p = q;
      return true;
    }
    if (mag > (std::uint64_t{1} << 53) || e10 < -22 || e10 > 22) return false;
    double d = static_cast<double>(mag);
    d = e10 < 0 ? d / detail::kPow10[-e10] : d * detail::kPow10[e10];
    slot.r_.p.tag = Value::Tag::F64;
    slot.r_.p.d = neg ? -d : d;
    p = q;
    return true;
  }

  // The value at p (after white space) to the stack's last entry, which is
  // null. A container is read aside, since its own entries may move the
  // stack; its block comes back in a register, not through a value in
  // memory: a wide load of a value just stored piecewise waits for every
  // store before it to reach the cache, the container's fresh block
  // included.
  template <class Stack, class Slot>
  [[gnu::always_inline]] bool element(const char*& p, Stack& stack, Slot slot, std::size_t depth) {
    if (p < end_ && *p == '{') {
      p_ = p;
      Object* o = object(depth + 1);
      if (o == nullptr) return false;
      p = p_;
      Value& to = slot(stack.back());
      to.r_.p.o = o;
      to.r_.p.tag = Value::Tag::Object;
      return true;
    }
    if (p < end_ && *p == '[') {
      p_ = p;
      Array* a = array(depth + 1);
      if (a == nullptr) return false;
      p = p_;
      Value& to = slot(stack.back());
      to.r_.p.a = a;
      to.r_.p.tag = Value::Tag::Array;
      return true;
    }
    return scalar(p, slot(stack.back()));
  }

  // An array at p_ (the '['): its block, or null on a fault.
  Array* array(std::size_t depth) {
    if (!deeper(depth)) return nullptr;
    const char* p = skip_space(p_ + 1, end_);
    if (p < end_ && *p == ']') {
      p_ = p + 1;
      return new Array();
    }
    const std::size_t mark = values_.size();
    const std::size_t path_mark = path_.size();
    for (std::size_t index = 0;; ++index) {
      if (repeated_) {
        path_.push_back('/');
        path_.append(std::to_string(index));
      }
      p = skip_space(p, end_);
      values_.emplace_back();
      if (!element(p, values_, [](Value& v) -> Value& { return v; }, depth)) return nullptr;
      if (repeated_) path_.resize(path_mark);
      p = skip_space(p, end_);
      if (p == end_) return fail_null(p, "unexpected end of input in an array");
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        break;
      }
      return fail_null(p, "expected ',' or ']' after an array element");
    }
    p_ = p;
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(mark);
    auto* arr = new Array(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    prefetch_after(arr->data(), arr->size() * sizeof(Value));
    values_.erase(first, values_.end());
    return arr;
  }

  std::string_view key_of(const Pending& m) const noexcept {
    return {(m.escaped ? keys_.data() : begin_) + m.off, m.len};
  }

  // Byte order of two keys, as std::string's; keys are short, so a loop
  // beats a call to memcmp.
  static bool key_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }

  // Appends a member, its key built in place; whether it owns no heap memory.
  static bool place(Object& to, std::string_view key, Value& v) {
    Member& m = *new (to.data_ + to.size_) Member();
    ++to.size_;
    if (key.size() <= 15) {
      // Within the string's own buffer. The size handed to the callback is
      // not used: libstdc++ 12 passes the grown capacity there.
      m.key.resize_and_overwrite(key.size(), [&](char* d, std::size_t) {
        bytes::copy_short(d, key.data(), key.size());
        return key.size();
      });
    } else {
      m.key.assign(key);
    }
    m.value.r_ = v.r_;
    v.r_.p.tag = Value::Tag::Null;
    return key.size() <= 15 && m.value.r_.p.tag < Value::Tag::LongStr;
  }

  // The members of an object onto pending_, from p (after the '{' and white
  // space, not at '}') to just past the closing '}', left in p_.
  // `ordered` tells whether the keys came in key order (each plain key
  // compared with the one before it as it is read, while both are in the
  // cache); a key that needed unescaping leaves that to in_key_order.
  bool read_members(const char* p, std::size_t depth, bool& ordered) {
    const std::size_t path_mark = path_.size();
    const std::size_t mark = pending_.size();
    const bool reporting = repeated_ != nullptr;
    const char* last = nullptr;  // the last plain key, in the input
    std::size_t last_len = 0;
    bool in_order = true;
    bool unescaped_keys = false;
    for (;;) {
      p = skip_space(p, end_);
      if (p == end_) return fail(p, "unexpected end of input in an object");
      if (*p != '"') return fail(p, "expected a string key");
      const char* key_at = p;
      std::size_t off;
      std::size_t len;
      bool escaped = false;
      if (const int k = plain_key(p, end_); k >= 0) {
        off = static_cast<std::size_t>(p + 1 - begin_);
        len = static_cast<std::size_t>(k);
        if (last != nullptr && !key_less({last, last_len}, {p + 1, len})) in_order = false;
        last = p + 1;
        last_len = len;
        p += k + 2;
      } else {
        unescaped_keys = true;
        std::string_view k_all;
        p_ = p;
        if (!lex_string(k_all)) return false;
        p = p_;
        len = k_all.size();
        escaped = !(k_all.data() >= begin_ && k_all.data() <= end_);
        if (escaped) {
          // A view into scratch_ would not survive the strings of the value.
          off = keys_.size();
          keys_.append(k_all);
        } else {
          off = static_cast<std::size_t>(k_all.data() - begin_);
        }
      }
      p = skip_space(p, end_);
      if (p == end_ || *p != ':') return fail(p, "expected ':' after an object key");
      ++p;
      // Built in place: filling a local and moving it in stores the fields
      // piecewise and reloads them whole, which stalls on every member.
      Pending& m = pending_.emplace_back();
      m.off = off;
      m.len = len;
      m.key_at = static_cast<std::size_t>(key_at - begin_);
      m.escaped = escaped;
      if (reporting) append_pointer(path_, key_of(m));
      p = skip_space(p, end_);
      if (!element(p, pending_, [](Pending& e) -> Value& { return e.value; }, depth)) return false;
      if (reporting) path_.resize(path_mark);
      p = skip_space(p, end_);
      if (p == end_) return fail(p, "unexpected end of input in an object");
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '}') {
        ++p;
        break;
      }
      return fail(p, "expected ',' or '}' after an object member");
    }
    p_ = p;
    ordered = in_order && !unescaped_keys;
    if (unescaped_keys) ordered = in_key_order(pending_.data() + mark, pending_.size() - mark);
    return true;
  }

  // Whether the n members pending from `first` are in key order already
  // (then no two keys are equal).
  bool in_key_order(const Pending* first, std::size_t n) const noexcept {
    for (std::size_t i = 1; i < n; ++i)
      if (!key_less(key_of(first[i - 1]), key_of(first[i]))) return false;
    return true;
  }

  // Small orders of members live on the stack: most objects have a few
  // members, and the index vector and the merge buffer of a stable sort
  // were two allocations an object.
  static constexpr std::size_t kSmallOrder = 16;
  struct KeyOrder {
    std::array<std::uint32_t, kSmallOrder> small;
    std::vector<std::uint32_t> large;
  };

  // The text order of the n members pending from `mark`, sorted stably by
  // key (equal keys adjacent, in text order): by insertion for a small
  // object, by std::stable_sort for a large one.
  std::uint32_t* key_order(std::size_t mark, std::size_t n, KeyOrder& storage) {
    const Pending* first = pending_.data() + mark;
    std::uint32_t* order = storage.small.data();
    if (n > kSmallOrder) {
      storage.large.resize(n);
      order = storage.large.data();
    }
    std::iota(order, order + n, std::uint32_t{0});
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return key_less(key_of(first[a]), key_of(first[b])); };
    if (n <= kSmallOrder) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t x = order[i];
        std::size_t j = i;
        for (; j > 0 && before(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
      }
    } else {
      std::stable_sort(order, order + n, before);
    }
    return order;
  }

  // An object at p_ (the '{'): its block, or null on a fault.
  Object* object(std::size_t depth) {
    if (!deeper(depth)) return nullptr;
    const char* p = skip_space(p_ + 1, end_);
    if (p < end_ && *p == '}') {
      p_ = p + 1;
      return Object::new_block(0);
    }
    const std::size_t mark = pending_.size();
    const std::size_t keys_mark = keys_.size();
    bool sorted = false;
    if (!read_members(p, depth, sorted)) return nullptr;
    Pending* first = pending_.data() + mark;
    const std::size_t n = pending_.size() - mark;
    std::unique_ptr<Object, decltype(&Object::free_block)> obj(Object::new_block(n), &Object::free_block);
    Object& kept = *obj;
    prefetch_after(obj.get(), sizeof(Object) + n * sizeof(Member));
    bool plain = true;
    if (sorted) {
      for (std::size_t i = 0; i < n; ++i) {
        plain &= place(kept, key_of(first[i]), first[i].value);
      }
    } else {
      KeyOrder storage;
      const std::uint32_t* order = key_order(mark, n, storage);
      if (opt_.refuse_repeated_keys && !refuse_repeats(mark, order)) return nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = key_of(first[order[i]]);
        const bool repeats_next = i + 1 < n && key_of(first[order[i + 1]]) == key;
        if (repeated_ && repeats_next && (i == 0 || key_of(first[order[i - 1]]) != key)) {
          std::string ptr = path_;
          append_pointer(ptr, key);
          repeated_->push_back(std::move(ptr));
        }
        // Of equal keys (adjacent after the stable sort) the last one in the text wins.
        if (repeats_next) continue;
        plain &= place(kept, key, first[order[i]].value);
      }
    }
    kept.plain_ = plain;
    pending_.resize(mark);
    keys_.resize(keys_mark);
    return obj.release();
  }

  // The first key, in text order, that repeats an earlier key of the object,
  // from its members' indices sorted stably by key (equal keys are adjacent,
  // in text order).
  bool refuse_repeats(std::size_t mark, const std::uint32_t* order) {
    const Pending* first = pending_.data() + mark;
    const std::size_t n = pending_.size() - mark;
    std::size_t first_repeat = n;
    for (std::size_t i = 1; i < n; ++i) {
      if (key_of(first[order[i]]) == key_of(first[order[i - 1]])) {
        first_repeat = std::min<std::size_t>(first_repeat, order[i]);
      }
    }
    if (first_repeat == n) return true;
    const Pending& m = first[first_repeat];
    return fail(begin_ + m.key_at, "repeated key \"" + std::string(key_of(m)) + "\"");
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
  std::unique_ptr<Stacks> own_;         // set only for a parse within a parse
  Stacks& st_;
  std::unique_ptr<char[]>& scratch_;    // unescaped string text
  std::size_t& scratch_cap_;
  std::vector<Value>& values_;          // elements of the arrays being read, innermost last
  std::vector<Pending>& pending_;       // members of the objects being read, innermost last
  std::string& keys_;                   // their keys that needed unescaping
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

std::expected<std::optional<Value>, ParseError> parse_members(std::string_view text, MemberSink& sink,
                                                              const ReadOptions& options) {
  try {
    Reader r(text, options, nullptr);
    Value v;
    bool was_object = false;
    if (!r.document_members(v, sink, was_object)) return std::unexpected(r.error());
    if (was_object) return std::optional<Value>();
    return std::optional<Value>(std::move(v));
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
