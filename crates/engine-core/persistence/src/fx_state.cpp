/*
 * Converts an effect slot to base64 text that holds a small XML document, and reads parameter and
 * setting values back from such text. Writing builds an Element tree in state_of, prints it in
 * write_xml and encodes it in to_base64. Reading runs the other way through from_base64, a UTF-8
 * check, parse_xml and values_of, and the UTF-8 check has to come before the parser, which decodes
 * code points without validating them. Numbers have their own writer and reader here,
 * serialise_double and read_double. Nothing is kept between calls.
 */
#include "qor_engine_core/persistence/fx_state.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "qor_json/scan.hpp"

namespace qor_engine_core::fx_state {

namespace {

namespace types = qor_model::types;
using types::FxValue;

constexpr std::string_view kLineEnd = "\r\n";
// A character's position is its 6-bit value, used for both encoding and decoding, so the order
// must not change.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Besides letters, digits and the space, these are written unescaped. The double quote, ampersand
// and angle brackets must stay out of this list, or they would break the markup.
constexpr std::string_view kPlain = ".,;:-()_+=?!$#@[]/|*%~{}'\\";
// Bounds the recursion of Reader::element. The root is depth 0, so an element at depth 64 is still
// read and one at 65 is refused.
constexpr int kMaxDepth = 64;

// Codes 9 to 13 include vertical tab and form feed, which Reader::ws does not skip; this one
// serves the value readers.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// One code point of UTF-8 at `i` (the text is valid UTF-8); `i` moves past it.
char32_t next_code(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone tells the length of the sequence.
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text yields one byte, so nothing is read past the end and
  // `i` still advances.
  if (i + n > s.size()) return static_cast<char32_t>(s[i++]);
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// The output is pure ASCII: a line feed becomes "&#10;" and U+00E9 becomes "&#233;".
void escape_into(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) != 0 || c == ' ' || kPlain.find(c) != std::string_view::npos)) {
      out += c;
      ++i;
    } else if (c == '"') { out += "&quot;"; ++i; }
    else if (c == '&') { out += "&amp;"; ++i; }
    else if (c == '<') { out += "&lt;"; ++i; }
    else if (c == '>') { out += "&gt;"; ++i; }
    else {
      out += fmt::format("&#{};", static_cast<std::uint32_t>(next_code(v, i)));
    }
  }
}

/// A code point as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF are not checked here; char_ref has refused them already.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// Letters beyond ASCII are taken from code point 170 on, as names allow.
bool name_start(char32_t c) { return (c < 0x80 && (std::isalpha(static_cast<int>(c)) != 0)) || c == '_' || c == ':' || c >= 170; }
bool name_char(char32_t c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

/// A cursor over the document, always on a character boundary.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  bool at(std::string_view w) const { return s_.substr(i_).starts_with(w); }
  // There is no bounds check, so callers may only skip what they have already matched or measured.
  void skip(std::size_t n) { i_ += n; }
  void ws() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  /// Whitespace and comments; false on an unclosed comment.
  bool misc() {
    for (;;) {
      ws();
      if (!at("<!--")) return true;
      const auto end = s_.find("-->", i_ + 4);
      if (end == std::string_view::npos) return false;
      i_ = end + 3;
    }
  }
  std::optional<std::string> name() {
    if (done()) return std::nullopt;
    // Decoding works on a copy of the cursor, so a failed name leaves the position unchanged.
    std::size_t j = i_;
    if (!name_start(next_code(s_, j))) return std::nullopt;
    std::size_t end = j;
    while (end < s_.size()) {
      std::size_t k = end;
      if (!name_char(next_code(s_, k))) break;
      end = k;
    }
    std::string out(s_.substr(i_, end - i_));
    i_ = end;
    return out;
  }
  /// Decoded text up to `term` (the cursor left on it); none on a "<" inside
  /// a quoted value, a bad reference or a missing terminator.
  std::optional<std::string> text(char term) {
    std::string out;
    while (!done() && s_[i_] != term) {
      const char c = s_[i_];
      if (c == '<') return std::nullopt;
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      const auto semi = s_.find(';', i_);
      if (semi == std::string_view::npos) return std::nullopt;
      // Everything up to the next semicolon is taken as the reference, so a stray ampersand yields
      // a name that matches nothing and fails the text.
      const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (ref.starts_with('#')) {
        auto code = char_ref(ref.substr(1));
        if (!code) return std::nullopt;
        append_utf8(out, *code);
      } else {
        return std::nullopt;
      }
      i_ = semi + 1;
    }
    // Reaching the end without the terminator is a failure, even if all the text decoded well.
    if (done()) return std::nullopt;
    return out;
  }
  // Reads one element and, by recursion, its children. Attributes keep their order; character data
  // and CDATA are passed over and not stored. On failure the cursor stays where reading stopped,
  // so a caller has to give up and not try something else.
  std::optional<Element> element(int depth) {
    if (depth > kMaxDepth || !eat('<')) return std::nullopt;
    auto n = name();
    if (!n) return std::nullopt;
    Element e{*n, {}, {}};
    for (;;) {
      const std::size_t before = i_;
      ws();
      // Both tag endings are tried before the whitespace test, since "<a>" and "<a/>" need no
      // space.
      if (at("/>")) {
        skip(2);
        return e;
      }
      if (eat('>')) break;
      if (i_ == before) return std::nullopt;  // an attribute follows whitespace
      auto an = name();
      if (!an) return std::nullopt;
      ws();
      if (!eat('=')) return std::nullopt;
      ws();
      if (done() || (s_[i_] != '"' && s_[i_] != '\'')) return std::nullopt;
      const char q = s_[i_++];
      auto v = text(q);
      if (!v) return std::nullopt;
      // text() leaves the cursor on the closing quote, which is stepped over here.
      ++i_;
      for (const auto& [k, _] : e.attributes)
        if (k == *an) return std::nullopt;
      e.attributes.emplace_back(std::move(*an), std::move(*v));
    }
    for (;;) {
      // Called for its checks and for moving the cursor to the next "<"; the decoded text is
      // thrown away, but a bad reference in it still fails the document.
      if (!text('<')) return std::nullopt;
      if (at("</")) {
        skip(2);
        auto closing = name();
        if (!closing || *closing != e.name) return std::nullopt;
        ws();
        if (!eat('>')) return std::nullopt;
        return e;
      }
      if (at("<!--")) {
        // The search starts behind the opening mark, so "<!-->" does not close itself.
        const auto end = s_.find("-->", i_ + 4);
        if (end == std::string_view::npos) return std::nullopt;
        i_ = end + 3;
      } else if (at("<![CDATA[")) {
        const auto end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return std::nullopt;
        i_ = end + 3;
      } else if (at("<?") || at("<!")) {
        // This has to follow the comment and CDATA tests, as both of those also begin with "<!".
        // Processing instructions and declarations inside an element are refused.
        return std::nullopt;
      } else {
        auto child = element(depth + 1);
        if (!child) return std::nullopt;
        e.children.push_back(std::move(*child));
      }
    }
  }

 private:
  // Takes what stands between "&#" and ";": "x41" gives 4 * 16 + 1 = 65, the letter A, and so does
  // "65".
  static std::optional<char32_t> char_ref(std::string_view r) {
    int base = 10;
    if (!r.empty() && (r[0] == 'x' || r[0] == 'X')) {
      base = 16;
      r.remove_prefix(1);
    }
    if (!r.empty() && r[0] == '+') r.remove_prefix(1);
    if (r.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : r) {
      int d;
      if (is_digit(c)) d = c - '0';
      else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
      else return std::nullopt;
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      // Checking after each digit keeps the next multiplication well inside 64 bits, however long
      // the reference is.
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The pointer goes into `e` and holds only while its attributes are left unchanged.
const std::string* attribute(const Element& e, std::string_view name) {
  for (const auto& [k, v] : e.attributes)
    if (k == name) return &v;
  return nullptr;
}

/// Leading whitespace, an optional "-", digits up to the first non-digit, in 32 bits.
std::int32_t read_int(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && is_space(t[i])) ++i;
  const bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  // Unsigned arithmetic makes long input wrap instead of overflowing: "4294967297" reads as 1.
  // Text without digits reads as 0, and so does "+5", because a plus sign is not accepted.
  std::uint32_t v = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) v = v * 10u + static_cast<std::uint32_t>(t[i] - '0');
  if (neg) v = 0u - v;
  return static_cast<std::int32_t>(v);
}

// A missing attribute gives the default. Text that is no number reads as 0, so only a spelled out
// "nan" is refused.
std::expected<float, Refused> read_float(const Element& e, std::string_view name, float def) {
  const std::string* a = attribute(e, name);
  if (a == nullptr) return def;
  const auto f = static_cast<float>(read_double(*a));
  if (std::isnan(f)) return std::unexpected(Refused{Refused::Kind::Values, fmt::format("{} is not a number", name)});
  // Negative zero equals 0, so this turns it into plain zero.
  return f == 0 ? 0.0f : f;
}

}  // namespace

// Each form starts from 16 significant digits, which are then trimmed: 0.5 gives "0.5", 2500000
// gives "2.5e6" and 3 gives "3.0". Zero takes the exponent form and comes out as "0.0".
std::string serialise_double(double x) {
  const double m = std::fabs(x);
  if (m >= 1000000.0 || m <= 0.00001) return reduce_float_string(fmt::format("{:.15e}", x));
  // The cast needs the test above, which keeps larger magnitudes away from the 32-bit conversion.
  if (x == static_cast<double>(static_cast<std::int32_t>(x))) return fmt::format("{:.1f}", x);
  // The number of decimals falls as the integer part grows: 15 for values from 1 to 10, but 10
  // from 100000 on, for 16 significant digits either way.
  const int n = m < 0.0001 ? 20 : m < 0.001 ? 19 : m < 0.01 ? 18 : m < 0.1 ? 17 : m < 1 ? 16 : m < 10 ? 15
              : m < 100 ? 14 : m < 1000 ? 13 : m < 10000 ? 12 : m < 100000 ? 11 : 10;
  return reduce_float_string(fmt::format("{:.{}f}", x, n));
}

// Trims zeros from the mantissa and the exponent: "1.500e-07" becomes "1.5e-7" and "1.000e+00"
// becomes "1.0". Text without a point, such as "inf", is returned unchanged.
std::string reduce_float_string(std::string t) {
  const auto point = t.find('.');
  if (point == std::string::npos || t.size() < 2) return t;
  const auto e = t.find_first_of("eE");
  std::string mantissa = t.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : t.substr(e + 1);
  // One digit always stays after the point.
  while (mantissa.size() > point + 2 && mantissa.back() == '0') mantissa.pop_back();
  if (e == std::string::npos) return mantissa;
  std::string sign;
  std::size_t i = 0;
  if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) {
    if (exponent[i] == '-') sign = "-";
    ++i;
  }
  while (i < exponent.size() && exponent[i] == '0') ++i;
  // An exponent of only zeros is dropped together with its letter.
  if (i == exponent.size()) return mantissa;
  return mantissa + t[e] + sign + exponent.substr(i);
}

std::string value_text(const FxValue& v) {
  switch (v.tag) {
    // The float is widened first, so its exact value is written: 0.1f becomes
    // "0.1000000014901161".
    case FxValue::Tag::F32: return serialise_double(static_cast<double>(v.f));
    case FxValue::Tag::I32: return fmt::format("{}", v.i);
    case FxValue::Tag::Boolean: break;
  }
  return v.b ? "1" : "0";
}

Element state_of(const types::Slot& slot, const types::Tracktion& fx) {
  Element e{"PLUGIN", {}, {}};
  e.attributes = {{"type", std::string(fx.fx.xml_type())},
                  {"windowLocked", "1"},
                  {"id", slot.id.str()},
                  {"enabled", slot.enabled ? "1" : "0"},
                  {"remapOnTempoChange", "1"}};
  const auto params = fx.fx.params();
  // Names and values are paired by position, and the shorter list ends the loop. A row without a
  // value gets no attribute, and values_of then reads its default.
  for (std::size_t i = 0; i < params.size() && i < fx.params.size(); ++i)
    e.attributes.emplace_back(std::string(params[i].key), value_text(FxValue::of_f32(fx.params[i])));
  const auto plain = fx.fx.settings();
  for (std::size_t i = 0; i < plain.size() && i < fx.settings.size(); ++i)
    e.attributes.emplace_back(std::string(plain[i].name), value_text(fx.settings[i]));
  const auto k = fx.fx.kind();
  if (k != types::TracktionFx::Chorus && k != types::TracktionFx::Phaser) e.children.push_back(Element{"MODIFIERASSIGNMENTS", {}, {}});
  return e;
}

void write_element(std::string& out, const Element& e, std::size_t indent) {
  out.append(indent, ' ');
  out += '<';
  out += e.name;
  std::size_t line = 0;
  for (const auto& [name, value] : e.attributes) {
    // The length is tested before an attribute is written, so a line may run past 60. With
    // attributes of 40 characters each, the third one starts a new line.
    if (line > 60) {
      out += kLineEnd;
      // Together with the space that starts each attribute, this indent lines up continued
      // attributes under the first one.
      out.append(indent + e.name.size() + 1, ' ');
      line = 0;
    }
    const std::size_t start = out.size();
    out += ' ';
    out += name;
    out += "=\"";
    escape_into(out, value);
    out += '"';
    line += out.size() - start;
  }
  if (e.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& c : e.children) {
    out += kLineEnd;
    write_element(out, c, indent + 2);
  }
  out += kLineEnd;
  out.append(indent, ' ');
  out += "</";
  out += e.name;
  out += '>';
}

std::string write_xml(const Element& root) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += kLineEnd;
  out += kLineEnd;
  write_element(out, root, 0);
  out += kLineEnd;
  return out;
}

std::string get_state(const types::Slot& slot, const types::Tracktion& fx) { return to_base64(write_xml(state_of(slot, fx))); }

// Each group of three bytes becomes four characters. A single byte 0x41 splits into 16 and 16 and
// gives "QQ==".
std::string to_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Empty text decodes to an empty string. "QQ==" gives 16 << 2 | 16 >> 4 = 65, a single byte.
std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto index = [](char c) -> int {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const int a = index(text[i]), b = index(text[i + 1]);
    const bool pad3 = text[i + 2] == '=', pad4 = text[i + 3] == '=';
    const int c = pad3 ? 0 : index(text[i + 2]), d = pad4 ? 0 : index(text[i + 3]);
    // A "=" in the first two places of a group is not in the alphabet, so it is refused here too.
    if (a < 0 || b < 0 || c < 0 || d < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    if (!pad3) out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    if (!pad3 && !pad4) out += static_cast<char>(((c & 3) << 6) | d);
  }
  return out;
}

std::optional<Element> parse_xml(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) ++start;
  // The XML declaration is skipped unread up to its end, so an encoding named there has no effect.
  if (text.substr(start).starts_with("<?xml")) {
    const auto end = text.find("?>", start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 2;
  }
  Reader r(text);
  r.skip(start);
  if (!r.misc()) return std::nullopt;
  auto root = r.element(0);
  // misc() must run before done(), because whitespace and comments may follow the root but nothing
  // else may.
  if (!root || !r.misc() || !r.done()) return std::nullopt;
  return root;
}

// Reads the longest numeric prefix and ignores the rest. For "-12.5e1x" the digits are "125" and
// the scale is -1 + 1 = 0, which gives -125. Text with no number in it gives 0.
double read_double(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && is_space(t[i])) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  const double sign = neg ? -1.0 : 1.0;
  if (i < t.size() && (lower(t[i]) == 'n' || lower(t[i]) == 'i')) {
    const std::string_view rest = t.substr(i);
    const auto is = [&](std::string_view w) {
      if (rest.size() < w.size()) return false;
      for (std::size_t k = 0; k < w.size(); ++k)
        if (lower(rest[k]) != w[k]) return false;
      return true;
    };
    if (is("nan")) return std::numeric_limits<double>::quiet_NaN();
    // Only the first letters are compared, so "infinity" matches as well.
    if (is("inf")) return sign * std::numeric_limits<double>::infinity();
    return 0;
  }
  std::string digits;
  std::int64_t exp10 = 0;
  bool any = false, point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any = true;
    // Leading zeros are not stored, which leaves the 18 digits for significant ones. "0.0012" ends
    // with digits "12" and a scale of -4.
    if (digits.empty() && c == '0') {
      if (point) --exp10;  // zeros after the point move the scale
      continue;
    }
    if (digits.size() < 18) {
      digits += c;
      if (point) --exp10;
    } else if (!point) {
      // A digit that no longer fits is dropped, but before the point it still counts as a power of
      // ten. An integer of 20 digits keeps 18 and a scale of 2.
      ++exp10;
    }
  }
  if (!any) return 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    bool eneg = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) eneg = t[j++] == '-';
    // An "e" without digits after it is ignored, so "5e" reads as 5.
    if (j < t.size() && is_digit(t[j])) {
      std::int64_t e = 0;
      // The cap keeps a very long exponent from overflowing.
      for (; j < t.size() && is_digit(t[j]); ++j) e = std::min<std::int64_t>(e * 10 + (t[j] - '0'), 100000);
      if (eneg) e = -e;
      if (e < -308) return sign * 0.0;
      if (e > 309) return sign * std::numeric_limits<double>::infinity();
      exp10 += e;
    }
  }
  if (digits.empty()) return sign * 0.0;
  // The rebuilt text has no decimal point, so the locale's decimal separator cannot change what
  // strtod reads.
  const std::string text = fmt::format("{}e{}", digits, exp10);
  return sign * std::strtod(text.c_str(), nullptr);
}

bool read_bool(std::string_view t) {
  // Any nonzero leading integer is true, so "2" is too. Otherwise only the words "yes" and "true"
  // count, in any case and with spaces around them.
  if (read_int(t) != 0) return true;
  std::size_t b = 0, e = t.size();
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  std::string w;
  for (std::size_t i = b; i < e; ++i) w += lower(t[i]);
  return w == "yes" || w == "true";
}

// Puts out one value per row in row order, the same order by which state_of pairs names with
// values.
std::expected<Values, Refused> values_of(const types::Tracktion& fx, const Element& root) {
  Values out;
  for (const auto& row : fx.fx.params()) {
    auto f = read_float(root, row.key, row.def);
    if (!f) return std::unexpected(f.error());
    // An infinite value ends up on a bound here. NaN would pass through the clamp, but read_float
    // has refused it already.
    const float v = std::clamp(*f, row.min, row.max);
    out.params.push_back(v == 0 ? 0.0f : v);
  }
  for (const auto& row : fx.fx.settings()) {
    const std::string* a = attribute(root, row.name);
    // Only the F32 case can refuse a value. For integers and booleans unreadable text becomes 0 or
    // false, while a missing attribute takes the default.
    switch (row.type) {
      case types::FxSettingRow::Type::F32: {
        auto f = read_float(root, row.name, static_cast<float>(row.def));
        if (!f) return std::unexpected(f.error());
        out.settings.push_back(FxValue::of_f32(*f));
        break;
      }
      case types::FxSettingRow::Type::I32:
        out.settings.push_back(FxValue::of_i32(a ? read_int(*a) : static_cast<std::int32_t>(row.def)));
        break;
      case types::FxSettingRow::Type::Boolean:
        out.settings.push_back(FxValue::of_bool(a ? read_bool(*a) : row.def != 0));
        break;
    }
  }
  // The settings are checked as a whole, so this can only run once each row has its value.
  if (auto fault = fx.fx.check_settings(out.settings)) return std::unexpected(Refused{Refused::Kind::Values, fault->message});
  return out;
}

// The kind of refusal tells which stage failed: the encoding, the document or the values in it.
// Only attributes of the root element are read; its children are ignored.
std::expected<Values, Refused> read_state(const types::Tracktion& fx, std::string_view text) {
  auto bytes = from_base64(text);
  if (!bytes) return std::unexpected(Refused{Refused::Kind::NotBase64, "not base64"});
  if (!qor_json::check_utf8(*bytes)) return std::unexpected(Refused{Refused::Kind::NotXml, "not UTF-8"});
  auto root = parse_xml(*bytes);
  if (!root) return std::unexpected(Refused{Refused::Kind::NotXml, "not a well-formed document"});
  return values_of(fx, *root);
}

}  // namespace qor_engine_core::fx_state
