// Role words of track role texts: lower-cased, trimmed and compacted, then
// matched against the fixed tables in the order below; the first match wins.

#include "qor_engine_core/plugins/kick_role.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "kick_role/lower.hpp"

namespace qor_engine_core::kick_role {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Every role in the tables below is one of these words. The views point at literals, so a role
// handed out stays valid after the input text is gone.
constexpr std::array<std::string_view, 22> kRoleWords = {"bass",   "keys",        "lead",    "pads",        "strings",
                                                         "brass",  "winds",       "bells",   "plucked",     "arp",
                                                         "chords", "drums",       "kicks",   "snares",      "hats",
                                                         "808s",   "perc",        "cymbals", "atmospheres", "fx",
                                                         "vocals", "unclassified"};

constexpr std::array<Pair, 24> kSoundNames = {{
    {"kick", "kicks"},
    {"snare-standard", "snares"},
    {"snare-rim", "snares"},
    {"hat-closed", "hats"},
    {"hat-open", "hats"},
    {"cymbal-crash", "cymbals"},
    {"cymbal-ride", "cymbals"},
    {"cymbal-splash", "cymbals"},
    {"shaker", "perc"},
    {"tamborine", "perc"},
    {"tom-hi", "perc"},
    {"tom-mid", "perc"},
    {"tom-low", "perc"},
    {"hit", "perc"},
    {"foley-perc", "perc"},
    {"808", "808s"},
    {"clap", "snares"},
    {"impact", "fx"},
    {"riser", "fx"},
    {"downlifter", "fx"},
    {"sub-drop", "fx"},
    {"sweep", "fx"},
    {"texture", "fx"},
    {"zap", "fx"},
}};

// Searched before the categories, which matters where both know a word: "percussion" gives "bells"
// here, while "percussion-hi" is not in this table and gets "perc" from the category families.
constexpr std::array<Pair, 32> kInstrumentNames = {{
    {"basses", "bass"},        {"plucks", "plucked"},
    {"pianos", "keys"},        {"organs", "keys"},
    {"keys", "keys"},          {"synths", "lead"},
    {"leads", "lead"},         {"pads", "pads"},
    {"strings", "strings"},    {"bells", "bells"},
    {"brass", "brass"},        {"winds", "winds"},
    {"vocals", "vocals"},      {"atmospheres", "atmospheres"},
    {"drones", "pads"},        {"soundscapes", "atmospheres"},
    {"guitars", "plucked"},    {"banjos", "plucked"},
    {"mandolin", "plucked"},   {"sitar", "plucked"},
    {"harp", "plucked"},       {"pluck-synth", "plucked"},
    {"808-bass", "bass"},      {"reese-bass", "bass"},
    {"lead-fm", "lead"},       {"lead-acid", "lead"},
    {"lead-supersaw", "lead"}, {"accordion", "keys"},
    {"mallets", "bells"},      {"timpani", "bells"},
    {"percussion", "bells"},   {"choir", "vocals"},
}};

// Library categories with three keys each: the name, "-hi" and "-low".
constexpr std::array<Pair, 20> kCategoryFamilies = {{
    {"Atmospheres", "atmospheres"},
    {"Basses", "bass"},
    {"Bells", "bells"},
    {"Brass", "brass"},
    {"Drones", "pads"},
    {"FX", "fx"},
    {"Guitars", "plucked"},
    {"Keys", "keys"},
    {"Mallets", "bells"},
    {"Organs", "keys"},
    {"Pads", "pads"},
    {"Pianos", "keys"},
    {"Percussion", "perc"},
    {"Plucks", "plucked"},
    {"Rhythms", "perc"},
    {"Soundscapes", "atmospheres"},
    {"Strings", "strings"},
    {"Synths", "lead"},
    {"Vocals", "vocals"},
    {"Winds", "winds"},
}};

// These have no "-hi" and "-low" keys of their own. A text such as "kicks-low" reaches them only
// after normalize_plugin_role has cut the ending off.
constexpr std::array<Pair, 9> kCategoriesAlone = {{
    {"808s", "808s"},
    {"Kicks", "kicks"},
    {"Snares", "snares"},
    {"Hats", "hats"},
    {"Chords", "chords"},
    {"Piano", "keys"},
    {"Plucked", "plucked"},
    {"Cymbals", "cymbals"},
    {"Drums", "drums"},
}};

// In this order: it decides the part search.
constexpr std::array<Pair, 34> kWordParts = {{
    {"808", "808s"},
    {"bass", "bass"},
    {"basses", "bass"},
    {"kick", "kicks"},
    {"snare", "snares"},
    {"hat", "hats"},
    {"pad", "pads"},
    {"string", "strings"},
    {"wind", "winds"},
    {"bell", "bells"},
    {"perc", "perc"},
    {"fx", "fx"},
    {"vox", "vocals"},
    {"voc", "vocals"},
    {"synth", "lead"},
    {"poly", "chords"},
    {"lead", "lead"},
    {"arp", "arp"},
    {"arps", "arp"},
    {"sequence", "arp"},
    {"seq", "arp"},
    {"guitar", "plucked"},
    {"pluck", "plucked"},
    {"mallet", "bells"},
    {"organ", "keys"},
    {"key", "keys"},
    {"piano", "keys"},
    {"vocal", "vocals"},
    {"voice", "vocals"},
    {"atmosphere", "atmospheres"},
    {"soundscape", "atmospheres"},
    {"drone", "pads"},
    {"rhythm", "perc"},
    {"drum", "drums"},
}};

constexpr std::string_view kUnclassified = "unclassified";

/// One decoded character: its code point (or none for a byte that starts no
/// well-formed UTF-8 sequence) and its length in bytes.
struct Decoded {
  std::optional<char32_t> cp;
  // At least 1 in every result, which is what keeps the loops that step by it moving forward.
  std::size_t len = 1;
};

// Reads the character that starts at byte i, which must be inside s. For the bytes C3 89 the lead
// gives 3 and the next byte adds 9 after a shift by six bits, so the result is U+00C9 with length
// 2.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is rejected.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte on its own, or a lead byte of F8 and above. Just one byte is consumed,
    // so decoding picks up again at the very next one.
    return {std::nullopt, 1};
  }
  // Must come before the loop, which reads up to len - 1 bytes past i.
  if (i + len > s.size()) return {std::nullopt, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this turns down surrogates and values past the end of Unicode, none of
  // which is well-formed UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, len};
}

// Appends the UTF-8 form of cp without checking it, so it relies on valid code points. U+00E9
// becomes C3 A9.
void encode(std::string& out, char32_t cp) {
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

bool separator_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto d = decode_at(s, i);
  // Set for non-separators too, because the callers use it to step to the next character either
  // way.
  len = d.len;
  return d.cp && is_js_space(*d.cp);
}

// Returns a view into s, so the text behind it has to outlive the result. A text of separators
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = 0, len = 0;
  while (b < s.size() && separator_at(s, b, len)) b += len;
  // Trailing separators: walk forward and remember where the last
  // non-separator ended, so a multi-byte separator is never split.
  std::size_t end = b;
  for (std::size_t i = b; i < s.size(); i += len) {
    if (!separator_at(s, i, len)) end = i + len;
  }
  return s.substr(b, end - b);
}

// Turns each run of spaces and underscores into one hyphen, so "snare _rim" becomes "snare-rim".
// Hyphens already there are copied and end the run.
std::string compact(std::string_view t) {
  std::string out;
  bool in_run = false;
  std::size_t len = 0;
  for (std::size_t i = 0; i < t.size(); i += len) {
    // separator_at has to be the left operand: it sets len, which the loop step needs even when
    // the character is an underscore.
    const bool sep = separator_at(t, i, len) || t[i] == '_';
    if (sep) {
      if (!in_run) out.push_back('-');
      in_run = true;
    } else {
      out.append(t.substr(i, len));
      in_run = false;
    }
  }
  return out;
}

template <std::size_t N>
std::optional<std::string_view> find_exact(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [k, role] : table) {
    if (k == key) return role;
  }
  return std::nullopt;
}

// The key must be lower-cased already; the table names are lowered here for the comparison.
// "Basses" therefore matches "basses", "basses-hi" and "basses-low".
std::optional<std::string_view> category_of(std::string_view key) {
  for (const auto& [name, role] : kCategoriesAlone) {
    if (to_lower_full(name) == key) return role;
  }
  for (const auto& [name, role] : kCategoryFamilies) {
    const auto base = to_lower_full(name);
    if (key == base || key == base + "-hi" || key == base + "-low") return role;
  }
  return std::nullopt;
}

}  // namespace

// U+0085 and the byte order mark U+FEFF count as spaces as well. The zero-width space U+200B does
// not, as the range stops at U+200A.
bool is_js_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// Maps each character by itself, without regard to its neighbours. The result can be longer than
// the input, since one row may hold up to three code points; the reserve is only a starting size.
std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* first = lower::kRows;
  const auto* last = lower::kRows + lower::kRowCount;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (!d.cp) {
      // A malformed byte is copied as it is, so bad input neither fails nor disappears.
      out.push_back(text[i]);
    } else if (*d.cp < 0x80) {
      const auto c = static_cast<char>(*d.cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      // The binary search relies on kRows being sorted by from. It yields the first row that is
      // not smaller, so the equality test below decides whether the character has a row at all.
      const auto* row =
          std::lower_bound(first, last, *d.cp, [](const lower::Row& r, char32_t cp) { return r.from < cp; });
      if (row != last && row->from == *d.cp) {
        for (std::uint8_t k = 0; k < row->count; ++k) encode(out, row->to[k]);
      } else {
        out.append(text.substr(i, d.len));
      }
    }
    i += d.len;
  }
  return out;
}

// Goes from exact matches to looser ones and returns at the first hit. An absent or blank role,
// and one that nothing matches, gives "unclassified".
std::string_view normalize_plugin_role(std::optional<std::string_view> role) {
  if (!role) return kUnclassified;
  // Keep this in a named variable: t and stem are views into it for the rest of the function.
  const auto lowered = to_lower_full(*role);
  const std::string_view t = trim(lowered);
  if (t.empty()) return kUnclassified;
  for (const auto w : kRoleWords) {
    // Returns the table's word and not the equal t, which would dangle once lowered is destroyed.
    if (w == t) return w;
  }
  if (auto r = find_exact(kSoundNames, t)) return *r;
  if (auto r = find_exact(kInstrumentNames, t)) return *r;

  // The compacted form serves only these two lookups, where "hat open" is found as "hat-open". The
  // later steps go back to t.
  const auto c = compact(t);
  if (auto r = find_exact(kSoundNames, c)) return *r;
  if (auto r = find_exact(kInstrumentNames, c)) return *r;

  if (auto r = category_of(t)) return *r;

  // Stays the whole text unless an ending is cut off. "tom-hi" and "tom-low" never get this far,
  // as they are sound names.
  std::string_view stem = t;
  bool stripped = false;
  if (t.ends_with("-hi")) {
    stem = t.substr(0, t.size() - 3);
    stripped = true;
  } else if (t.ends_with("-low")) {
    // "at least four characters" holds for every text that ends with "-low".
    stem = t.substr(0, t.size() - 4);
    stripped = true;
  }
  if (stripped) {
    if (auto r = category_of(stem)) return *r;
    // Covers the singular: "kick-hi" leaves "kick", which is no category, but "kicks" is.
    if (auto r = category_of(std::string(stem) + "s")) return *r;
  }

  for (const auto& [part, r] : kWordParts) {
    if (part == stem) return r;
  }
  for (const auto& [part, r] : kWordParts) {
    if (part == t) return r;
  }
  // The order of the table decides, not the position in the text: "lead bass" gives "bass" because
  // that part is listed before "lead". A part inside a longer word counts too, so "keyboard" gives
  // "keys".
  for (const auto& [part, r] : kWordParts) {
    if (stem.find(part) != std::string_view::npos || t.find(part) != std::string_view::npos) return r;
  }
  return kUnclassified;
}

}  // namespace qor_engine_core::kick_role
