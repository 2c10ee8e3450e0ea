#include "qor_contract/parse.hpp"

#include "qor_contract/time.hpp"

namespace qor_contract::js {

namespace {

constexpr int kMaxDepth = 512;

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::expected<J, ParseError> value(int depth) {
    ws();
    if (i_ >= t_.size()) return fail("unexpected end of text");
    if (depth > kMaxDepth) return fail("nesting too deep");
    char c = t_[i_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        if (auto e = string(s); !e) return std::unexpected(e.error());
        return J(std::move(s));
      }
      case 't': return word("true", J(true));
      case 'f': return word("false", J(false));
      case 'n': return word("null", J());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("unexpected character");
    }
  }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  size_t pos() const { return i_; }

  std::unexpected<ParseError> fail(std::string msg) const { return std::unexpected(ParseError{i_, std::move(msg)}); }

 private:
  std::expected<J, ParseError> word(std::string_view w, J v) {
    if (t_.substr(i_, w.size()) != w) return fail("unexpected character");
    i_ += w.size();
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<J, ParseError> number() {
    size_t start = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size() || !digit(t_[i_])) return fail("invalid number");
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !digit(t_[i_])) return fail("invalid number");
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !digit(t_[i_])) return fail("invalid number");
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    // The literal is a valid decimal, which Number() rounds correctly.
    return J(time::js_number(t_.substr(start, i_ - start)));
  }

  bool hex4(unsigned& out) {
    if (i_ + 4 > t_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else return false;
      out = out * 16 + d;
    }
    return true;
  }

  static void put_utf8(std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence at i_ (not ASCII), or 0.
  size_t utf8_len() const {
    auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(t_[k]); };
    unsigned c = b(i_);
    size_t n;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i_ + n > t_.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((b(i_ + k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i_ + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                          // surrogate
    return n;
  }

  std::expected<void, ParseError> string(std::string& s) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= t_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return fail("unterminated string");
        char e = t_[i_++];
        switch (e) {
          case '"': s += '"'; break;
          case '\\': s += '\\'; break;
          case '/': s += '/'; break;
          case 'b': s += '\b'; break;
          case 'f': s += '\f'; break;
          case 'n': s += '\n'; break;
          case 'r': s += '\r'; break;
          case 't': s += '\t'; break;
          case 'u': {
            unsigned u;
            if (!hex4(u)) return fail("invalid \\u escape");
            if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone surrogate in string");
            if (u >= 0xD800 && u <= 0xDBFF) {
              unsigned l;
              if (t_.substr(i_, 2) != "\\u") return fail("lone surrogate in string");
              i_ += 2;
              if (!hex4(l)) return fail("invalid \\u escape");
              if (l < 0xDC00 || l > 0xDFFF) return fail("lone surrogate in string");
              put_utf8(s, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
            } else {
              put_utf8(s, u);
            }
            break;
          }
          default: --i_; return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        s += char(c);
        ++i_;
        continue;
      }
      size_t n = utf8_len();
      if (!n) return fail("invalid UTF-8 in string");
      s.append(t_.data() + i_, n);
      i_ += n;
    }
  }

  std::expected<J, ParseError> array(int depth) {
    ++i_;
    Array a;
    ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return J(std::move(a));
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return v;
      a.push_back(std::move(*v));
      ws();
      if (i_ >= t_.size()) return fail("unexpected end of text");
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == ']') {
        ++i_;
        return J(std::move(a));
      }
      return fail("expected ',' or ']'");
    }
  }

  std::expected<J, ParseError> object(int depth) {
    ++i_;
    Object o;
    ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return J(std::move(o));
    }
    for (;;) {
      ws();
      if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a key");
      std::string key;
      if (auto e = string(key); !e) return std::unexpected(e.error());
      ws();
      if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':'");
      ++i_;
      auto v = value(depth + 1);
      if (!v) return v;
      o.insert(std::move(key), std::move(*v));
      ws();
      if (i_ >= t_.size()) return fail("unexpected end of text");
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == '}') {
        ++i_;
        return J(std::move(o));
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::expected<J, ParseError> parse_prefix(std::string_view text, size_t& end) {
  Reader r(text);
  auto v = r.value(0);
  if (v) end = r.pos();
  return v;
}

std::expected<J, ParseError> parse(std::string_view text) {
  Reader r(text);
  auto v = r.value(0);
  if (!v) return v;
  r.ws();
  if (r.pos() != text.size()) return r.fail("trailing characters");
  return v;
}

}  // namespace qor_contract::js
