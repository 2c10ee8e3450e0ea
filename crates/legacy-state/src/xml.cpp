/*
 * Parses one XML document in a single forward pass and returns its element tree, or the first
 * problem with its place in the input. Reader::run checks size and encoding, then goes through
 * prolog, body and epilog, which share one Cursor. markup dispatches on what follows a "<": a
 * start tag goes onto the stack open_, and its closing tag takes it off again and hands it to
 * finish, which attaches it to its parent or makes it the root. The explicit stack means that
 * parsing nested elements needs no recursion. decode_entities produces attribute values and also
 * checks text that is then dropped.
 */
#include "qor_legacy_state/xml.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

namespace qor_legacy_state::xml {

namespace {

using Kind = XmlError::Kind;

XmlError err(Kind k, std::size_t pos, std::string message = {}, std::string other = {}) {
  return XmlError{k, pos, 0, std::move(message), std::move(other)};
}
XmlError syntax(std::size_t pos, std::string_view message) { return err(Kind::Syntax, pos, std::string(message)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Any byte from 0x80 up counts as part of a name. run has already checked the UTF-8 and a name can
// only end before an ASCII byte or at the end of input, so no character is cut in half.
bool name_start(unsigned char c) { return ascii_letter(c) || c == ':' || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }

/// The offset of the first byte that is not valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi narrow the second byte only. They shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above 10FFFF (after F4). ED A0 80, which would be U+D800,
    // fails because A0 is above 9F, and the offset returned is that of the ED.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return i;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return i;
      const unsigned char x = b(i + k);
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return i;
    }
    i += need + 1;
  }
  return std::string_view::npos;
}

// Expects a value that numeric let through: at most 0x10FFFF and no surrogate. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, std::uint32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

/// The code point of a numeric reference's body after "#", or none.
std::optional<std::uint32_t> numeric(std::string_view body) {
  // Only a small x marks hexadecimal, though the digits may be of either case: "x41" gives 4 * 16
  // + 1 = 65, while "X41" fails at its first character.
  const bool hex = body.starts_with('x');
  const std::string_view digits = hex ? body.substr(1) : body;
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * (hex ? 16 : 10) + d;
    // A body is at most 12 characters, so this stops long before overflow.
    if (v > 0x10FFFF) return std::nullopt;
  }
  // Surrogates have no valid UTF-8 form, so letting them through would put bytes into a value that
  // the input check itself refuses.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Serves one parse: run moves the root out at the end. It holds a view of the input and a
// reference to the limits, so both have to outlive it.
class Reader {
 public:
  Reader(std::string_view in, const XmlLimits& lim) : in_(in), lim_(lim), c_(in, 0) {}

  std::expected<Element, XmlError> run() {
    // The size comes first so that the UTF-8 scan is bounded too.
    if (in_.size() > lim_.max_bytes)
      return std::unexpected(XmlError{Kind::TooLarge, in_.size(), lim_.max_bytes, {}, {}});
    if (const auto bad = first_invalid_utf8(in_); bad != std::string_view::npos)
      return std::unexpected(err(Kind::NotUtf8, bad));
    // A leading byte order mark is stepped over, not cut off, so error positions still count from
    // the start of the input.
    if (in_.starts_with("\xEF\xBB\xBF")) c_.to(3);
    if (auto r = prolog(); !r) return std::unexpected(r.error());
    if (auto r = body(); !r) return std::unexpected(r.error());
    return epilog();
  }

 private:
  /// Before the root: comments and processing instructions, then the root's start.
  std::expected<void, XmlError> prolog() {
    for (;;) {
      c_.skip_space();
      if (c_.at_end()) return std::unexpected(err(Kind::NoRoot, 0));
      if (in_[c_.pos()] != '<') return std::unexpected(syntax(c_.pos(), "expected markup"));
      auto step = markup();
      if (!step) return std::unexpected(step.error());
      // A start tag ends the prolog in one of two ways: <a> leaves an element in open_, while <a/>
      // sets root_ at once and leaves body nothing to do.
      if (root_ || !open_.empty()) return {};
    }
  }

  /// Inside the root: everything up to its end.
  std::expected<void, XmlError> body() {
    while (!open_.empty()) {
      const std::size_t at = c_.pos();
      const std::size_t lt = in_.find('<', at);
      const std::size_t end = lt == std::string_view::npos ? in_.size() : lt;
      // The decoded text is thrown away; the call is there so that a bad reference in text is an
      // error as it is in an attribute.
      if (end > at)
        if (auto text = decode_entities(in_.substr(at, end - at), at); !text) return std::unexpected(text.error());
      c_.to(end);
      // The innermost open element is the one named: "<a><b>" reports b.
      if (c_.at_end()) return std::unexpected(err(Kind::NeverClosed, 0, open_.back().name));
      if (auto step = markup(); !step) return std::unexpected(step.error());
    }
    return {};
  }

  // Does not go through markup, because a second start tag there would end in finish and replace
  // the root. In "<a/><b/>" the second element is AfterRoot at byte 4. root_ is set by now, since
  // body returns without error only once open_ is empty.
  std::expected<Element, XmlError> epilog() {
    for (;;) {
      c_.skip_space();
      if (c_.at_end()) return std::move(*root_);
      const std::size_t at = c_.pos();
      if (c_.starts("<!--")) {
        if (auto r = c_.skip_past("-->", "an unterminated comment", at + 4); !r) return std::unexpected(r.error());
      } else if (c_.starts("<?")) {
        if (auto r = c_.skip_past("?>", "an unterminated processing instruction", at + 2); !r)
          return std::unexpected(r.error());
      } else {
        return std::unexpected(err(Kind::AfterRoot, at));
      }
    }
  }

  /// One construct at a "<".
  std::expected<void, XmlError> markup() {
    // The order of the tests matters: comment, DOCTYPE and CDATA also begin with "<!", so the
    // general refusal has to follow them. A comment's end is searched from at + 4, so the dashes
    // of "<!-->" can't both open and close it.
    const std::size_t at = c_.pos();
    if (c_.starts("<!--")) return c_.skip_past("-->", "an unterminated comment", at + 4);
    if (c_.starts("<?")) return c_.skip_past("?>", "an unterminated processing instruction", at + 2);
    if (c_.starts("<!DOCTYPE") || c_.starts("<!doctype")) return std::unexpected(err(Kind::Doctype, at));
    if (c_.starts("<![CDATA[")) {
      if (open_.empty()) return std::unexpected(syntax(at, "CDATA outside the root"));
      return c_.skip_past("]]>", "an unterminated CDATA section", at + 9);
    }
    if (c_.starts("<!")) return std::unexpected(syntax(at, "a declaration is refused"));
    if (c_.starts("</")) return close_tag();
    return start_tag();
  }

  std::expected<void, XmlError> start_tag() {
    const std::size_t at = c_.pos();
    if (elements_ >= lim_.max_elements) return std::unexpected(err(Kind::TooManyElements, at));
    // Tested before it is known whether the tag closes itself, so <c/> counts as a level as well:
    // with a depth limit of 2, the c in "<a><b><c/>" is refused.
    if (open_.size() >= lim_.max_depth) return std::unexpected(err(Kind::TooDeep, at));
    c_.to(at + 1);
    auto name = c_.name(lim_.max_name_bytes);
    if (!name) return std::unexpected(name.error());
    ++elements_;
    Element e;
    e.name = std::string(*name);
    for (;;) {
      // White space is optional before ">" or "/>" but required before an attribute, so a="1"b="2"
      // is refused at the b.
      const bool spaced = c_.skip_space();
      if (c_.starts("/>")) {
        c_.to(c_.pos() + 2);
        finish(std::move(e));
        return {};
      }
      if (c_.starts(">")) {
        c_.to(c_.pos() + 1);
        open_.push_back(std::move(e));
        return {};
      }
      if (!spaced) return std::unexpected(syntax(c_.pos(), "expected white space before an attribute"));
      if (auto a = attribute(e); !a) return std::unexpected(a.error());
    }
  }

  std::expected<void, XmlError> attribute(Element& e) {
    const std::size_t at = c_.pos();
    auto name = c_.name(lim_.max_name_bytes);
    if (!name) return std::unexpected(name.error());
    c_.skip_space();
    if (!c_.starts("=")) return std::unexpected(syntax(c_.pos(), "expected = after an attribute name"));
    c_.to(c_.pos() + 1);
    c_.skip_space();
    const std::size_t q = c_.pos();
    if (c_.at_end() || (in_[q] != '"' && in_[q] != '\''))
      return std::unexpected(syntax(q, "expected a quoted attribute value"));
    const std::size_t first = q + 1;
    // The value ends at the same quote that opened it, so the other kind may stand inside.
    const std::size_t close = in_.find(in_[q], first);
    if (close == std::string_view::npos) return std::unexpected(syntax(first, "an unterminated attribute value"));
    const std::string_view raw = in_.substr(first, close - first);
    // Searched in the raw text, before decoding, so a literal < is refused while "&lt;" is
    // allowed.
    if (const auto lt = raw.find('<'); lt != std::string_view::npos)
      return std::unexpected(syntax(first + lt, "< in an attribute value"));
    auto value = decode_entities(raw, first);
    if (!value) return std::unexpected(value.error());
    c_.to(close + 1);
    if (e.attributes.size() >= lim_.max_attributes) return std::unexpected(err(Kind::TooManyAttributes, at));
    // A linear scan over the earlier attributes, kept short by the max_attributes test just above.
    if (e.attribute(*name) != nullptr) return std::unexpected(err(Kind::DuplicateAttribute, at, std::string(*name)));
    e.attributes.emplace_back(std::string(*name), std::move(*value));
    return {};
  }

  std::expected<void, XmlError> close_tag() {
    const std::size_t at = c_.pos();
    c_.to(at + 2);
    auto name = c_.name(lim_.max_name_bytes);
    if (!name) return std::unexpected(name.error());
    c_.skip_space();
    if (!c_.starts(">")) return std::unexpected(syntax(c_.pos(), "expected > after a closing tag"));
    c_.to(c_.pos() + 1);
    if (open_.empty()) return std::unexpected(syntax(at, "a closing tag with nothing open"));
    if (open_.back().name != *name)
      return std::unexpected(err(Kind::MismatchedClose, at, std::string(*name), open_.back().name));
    // The element has to leave the stack before finish runs, because finish takes the top of open_
    // as the parent; left in place, the element would be attached to itself.
    Element done = std::move(open_.back());
    open_.pop_back();
    finish(std::move(done));
    return {};
  }

  void finish(Element e) {
    if (open_.empty()) root_.emplace(std::move(e));
    else open_.back().children.push_back(std::move(e));
  }

  std::string_view in_;
  const XmlLimits& lim_;
  Cursor c_;
  // The path from the root to the innermost open element. Each one owns the children finished so
  // far and is not yet listed in its parent.
  std::vector<Element> open_;
  std::optional<Element> root_;
  std::size_t elements_ = 0;
};

}  // namespace

// The pointer leads into this element's own storage, so it is good only while the element lives
// and its attributes stay unchanged.
const std::string* Element::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

std::string XmlError::text() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("{} bytes (at most {})", pos, limit);
    case Kind::NotUtf8: return fmt::format("not UTF-8 at byte {}", pos);
    case Kind::Syntax: return fmt::format("byte {}: {}", pos, message);
    case Kind::Doctype: return fmt::format("byte {}: a DOCTYPE is refused", pos);
    case Kind::BadEntity: return fmt::format("byte {}: a bad entity or reference", pos);
    case Kind::DuplicateAttribute: return fmt::format("byte {}: attribute {} twice", pos, message);
    case Kind::MismatchedClose: return fmt::format("byte {}: </{}> closes <{}>", pos, message, other);
    case Kind::TooDeep: return fmt::format("byte {}: nested too deep", pos);
    case Kind::TooManyElements: return fmt::format("byte {}: too many elements", pos);
    case Kind::TooManyAttributes: return fmt::format("byte {}: too many attributes", pos);
    case Kind::NameTooLong: return fmt::format("byte {}: a name is too long", pos);
    case Kind::NeverClosed: return fmt::format("<{}> is never closed", message);
    case Kind::NoRoot: return "no root element";
    case Kind::AfterRoot: return fmt::format("byte {}: content after the root", pos);
  }
  return {};
}

bool Cursor::skip_space() {
  const std::size_t from = pos_;
  while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  return pos_ != from;
}

// The length is counted in bytes, not characters. The cursor moves only on success, and the view
// returned points into the input.
std::expected<std::string_view, XmlError> Cursor::name(std::size_t max_bytes) {
  const std::size_t at = pos_;
  if (at >= in_.size() || !name_start(static_cast<unsigned char>(in_[at])))
    return std::unexpected(syntax(at, "expected a name"));
  std::size_t end = at + 1;
  while (end < in_.size() && name_char(static_cast<unsigned char>(in_[end]))) ++end;
  if (end - at > max_bytes) return std::unexpected(err(Kind::NameTooLong, at));
  pos_ = end;
  return in_.substr(at, end - at);
}

// The search starts at `at`, not at the cursor, and the same offset is reported when the end is
// missing. Clamping to the input's size keeps the start of the search in range.
std::expected<void, XmlError> Cursor::skip_past(std::string_view end, std::string_view unterminated, std::size_t at) {
  const std::size_t from = std::min(at, in_.size());
  const std::size_t found = in_.find(end, from);
  if (found == std::string_view::npos) return std::unexpected(syntax(at, unterminated));
  pos_ = found + end.size();
  return {};
}

std::expected<Element, XmlError> parse(std::string_view text, const XmlLimits& limits) {
  return Reader(text, limits).run();
}

std::expected<Element, XmlError> parse(std::span<const std::byte> bytes, const XmlLimits& limits) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

// One pass whose output is never read again, so "&amp;lt;" becomes the text "&lt;" and not "<". A
// reference is always longer than the bytes it stands for, so the reserved size is enough.
std::expected<std::string, XmlError> decode_entities(std::string_view text, std::size_t base) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    // The position is that of the ampersand in the whole document: a base of 10 and an ampersand
    // at 3 report byte 13.
    const auto bad = [&] { return std::unexpected(err(Kind::BadEntity, base + amp)); };
    if (semi == std::string_view::npos) return bad();
    const std::string_view body = text.substr(amp + 1, semi - amp - 1);
    // The length limit leaves room for "#x10FFFF" and a few leading zeros, and refuses a stray
    // ampersand whose next semicolon is far away.
    if (body.empty() || body.size() > 12) return bad();
    if (body == "lt") out.push_back('<');
    else if (body == "gt") out.push_back('>');
    else if (body == "amp") out.push_back('&');
    else if (body == "quot") out.push_back('"');
    else if (body == "apos") out.push_back('\'');
    else if (body.starts_with('#')) {
      const auto v = numeric(body.substr(1));
      if (!v) return bad();
      put_utf8(out, *v);
    } else {
      return bad();
    }
    i = semi + 1;
  }
  return out;
}

}  // namespace qor_legacy_state::xml
