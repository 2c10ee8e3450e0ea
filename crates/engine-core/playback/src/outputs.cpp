// Output names and ids, and the device list's rows built from them.
#include "qor_engine_core/playback/outputs.hpp"

#include <fmt/core.h>

namespace qor_engine_core::runtime {

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the text after the last opening parenthesis up to the next closing one, so "Main (Left)"
// gives "Left". A name without an opening parenthesis is returned whole, trimmed.
std::string_view label_of(std::string_view name) {
  const auto open = name.rfind('(');
  if (open == std::string_view::npos) return trim_ws(name);
  auto rest = name.substr(open + 1);
  const auto close = rest.find(')');
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return trim_ws(rest);
}

std::string_view base_of(std::string_view name) {
  const auto open = name.rfind('(');
  return trim_ws(open == std::string_view::npos ? name : name.substr(0, open));
}

// Splits off trailing ASCII digits: "Output 12" gives "Output " and "12". Both views point into
// the caller's text, which must outlive them.
std::pair<std::string_view, std::string_view> digit_tail(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return {s.substr(0, i), s.substr(i)};
}

// The Unicode scalar values of UTF-8 text; a malformed byte counts as itself.
std::uint32_t scalar_hash(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) n = 4, c = b & 0x07u;
    else if (b >= 0xE0) n = 3, c = b & 0x0Fu;
    else if (b >= 0xC0) n = 2, c = b & 0x1Fu;
    // A sequence cut short by the end of the text counts its lead byte alone, so the loop never
    // reads past the end. Bytes C3 A9 combine to 233.
    if (n > 1 && i + n <= text.size()) {
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    } else {
      c = b;
      n = 1;
    }
    // Unsigned arithmetic wraps modulo 2^32; "AB" gives 65 * 31 + 66 = 2081.
    h = h * 31u + c;
    i += n;
  }
  return h;
}

}  // namespace

// Tries a shared base first, then a shared numbered stem: "Main (L)" and "Main (R)" give "Main (L
// + R)", "Output 1" and "Output 2" give "Output 1 + 2". Other names are joined whole.
std::string merge_two_names(std::string_view a, std::string_view b) {
  const auto la = label_of(a), lb = label_of(b);
  if (!la.empty() && !lb.empty() && !a.empty() && !b.empty() && a.back() == ')' && b.back() == ')') {
    const auto ba = base_of(a), bb = base_of(b);
    if (ba == bb) return fmt::format("{} ({} + {})", ba, la, lb);
  }
  const auto [sa, da] = digit_tail(a);
  const auto [sb, db] = digit_tail(b);
  if (sa == sb && !da.empty() && !db.empty()) return fmt::format("{}{} + {}", sa, da, db);
  return fmt::format("{} + {}", a, b);
}

// The id depends on the name alone, so equal names share an id and a changed name or prefix
// changes it.
std::string wave_out_device_id(std::string_view name) {
  return fmt::format("out_{:x}", scalar_hash(std::string("Wave Audio Output") + std::string(name)));
}

std::vector<WaveOut> wave_outputs(const std::vector<std::string>& channel_names) {
  std::vector<std::string> names = channel_names;
  // A two-channel device gets fixed names, so its id does not depend on what its channels are
  // called.
  if (names.size() == 2) names = {"Output 1", "Output 2"};
  std::vector<WaveOut> out;
  for (std::size_t i = 0; i < names.size(); i += 2) {
    WaveOut w;
    // Channel numbers count from 1. Three channels yield a pair 1 and 2, then a single output with
    // left 3 and right not assigned.
    w.left = i + 1;
    if (i + 1 < names.size()) {
      w.name = merge_two_names(names[i], names[i + 1]);
      w.right = i + 2;
    } else {
      w.name = names[i];
    }
    w.id = wave_out_device_id(w.name);
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<std::string> dummy_pair_id(std::uint64_t a, std::uint64_t b) {
  // Channels are 1-based, so the range check must come before the array index. Channels 1 and 2
  // give the same id that output::pair reports on the dummy.
  if (a < 1 || a > 4 || b < 1 || b > 4) return std::nullopt;
  return wave_out_device_id(merge_two_names(kDummyChannels[a - 1], kDummyChannels[b - 1]));
}

}  // namespace qor_engine_core::runtime

namespace qor_engine_core::early {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

Value device_row(std::string_view id, std::string_view name, bool is_default) {
  return Value(
      Object{{"id", Value(id)}, {"isDefault", Value(is_default)}, {"isEnabled", Value(true)}, {"name", Value(name)}});
}

std::optional<std::pair<std::string, std::string>> HalView::pair() const {
  // Both sides must match, so a device with a single channel yields no pair.
  for (const auto& o : outs)
    if (o.left == 1 && o.right == std::optional<std::uint64_t>(2)) return std::pair{o.id, o.name};
  return std::nullopt;
}

Value HalView::devices() const {
  Array rows;
  // The first output is marked as the default.
  for (std::size_t i = 0; i < outs.size(); ++i) rows.push_back(device_row(outs[i].id, outs[i].name, i == 0));
  return Value(std::move(rows));
}

}  // namespace qor_engine_core::early
