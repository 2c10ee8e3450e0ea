/*
 * Checks order keys and sorts a document's instances by them. A key is a head letter that fixes
 * the length of the integer part, followed by an optional fraction; assert_key gets the integer
 * part from integer_part and then tests the rest. ordered_instances does not validate keys before
 * sorting, so malformed ones are sorted too.
 */
#include "qor_contract/order.hpp"

#include <fmt/format.h>

#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"

namespace qor_contract::order {

namespace {

std::unexpected<KeyError> bad(std::string_view key) {
  return std::unexpected(KeyError{fmt::format("invalid order key: {}", key)});
}

bool base62(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the key in UTF-16 code units.
size_t utf16_len(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;        // one unit per character...
    if ((c & 0xF8) == 0xF0) ++n;        // ...two for those above U+FFFF
  }
  return n;
}

}  // namespace

std::expected<std::string_view, KeyError> integer_part(std::string_view key) {
  if (key.empty()) return std::unexpected(KeyError{"invalid order key head: undefined"});
  char h = key[0];
  size_t len;
  if (h >= 'a' && h <= 'z') {
    // Lower-case heads grow upward, from a with 2 characters to z with 27.
    len = size_t(h - 'a') + 2;
  } else if (h >= 'A' && h <= 'Z') {
    // Upper-case heads run the other way, from Z with 2 characters to A with 27.
    len = size_t('Z' - h) + 2;
  } else {
    // The head as JavaScript shows its first code unit: a character above
    // U+FFFF shows as its lone high surrogate, which prints as U+FFFD.
    unsigned char c = static_cast<unsigned char>(h);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::string head = n == 4 ? std::string("\uFFFD") : std::string(key.substr(0, n));
    return std::unexpected(KeyError{fmt::format("invalid order key head: {}", head)});
  }
  if (len > utf16_len(key)) return bad(key);
  // len counts characters while substr counts bytes, so a cut that lands inside a multi-byte
  // character is refused.
  if (len < key.size() && (static_cast<unsigned char>(key[len]) & 0xC0) == 0x80) return bad(key);
  if (len > key.size()) return bad(key);
  return key.substr(0, len);
}

std::expected<void, KeyError> assert_key(std::string_view key) {
  if (key == "A00000000000000000000000000") return bad(key);
  auto ip = integer_part(key);
  if (!ip) return std::unexpected(ip.error());
  for (char c : key)
    if (!base62(c)) return bad(key);
  std::string_view frac = key.substr(ip->size());
  // No base-62 key fits between a1 and a10, so a fraction may not end in 0.
  if (!frac.empty() && frac.back() == '0') return bad(key);
  return {};
}

// Returns pointers into doc, which must outlive the list and stay unchanged. Equal order keys fall
// back to the id.
std::vector<const types::Instance*> ordered_instances(const types::ArrangementDoc& doc) {
  std::vector<const types::Instance*> list;
  list.reserve(doc.instances.len());
  for (auto it = doc.instances.iter(); !it.done(); it.next()) list.push_back(&it.value());
  js::js_sort(list, [](const types::Instance* a, const types::Instance* b) {
    auto o = omap::utf16_cmp(a->order_key, b->order_key);
    if (o != 0) return o < 0;
    return omap::utf16_cmp(a->id, b->id) < 0;
  });
  return list;
}

}  // namespace qor_contract::order
