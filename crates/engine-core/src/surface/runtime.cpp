// Output names and ids, the routing answer, "midi.panic" and the chain fallback.
#include "qor_engine_core/runtime.hpp"

#include <fmt/core.h>

#include "surface/surface.hpp"

namespace qor_engine_core::runtime {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

// Strips ASCII white space at both ends; the result is a view into the caller's text and must not
// outlive it.
std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The text inside the last parenthesis: "Main (L)" gives "L", and so does an unclosed "Main (L".
// Without a parenthesis it is the whole trimmed name.
std::string_view label_of(std::string_view name) {
  const auto open = name.rfind('(');
  if (open == std::string_view::npos) return trim_ws(name);
  auto rest = name.substr(open + 1);
  const auto close = rest.find(')');
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return trim_ws(rest);
}

// Cuts at the same last parenthesis as label_of, so "Main (L)" gives "Main".
std::string_view base_of(std::string_view name) {
  const auto open = name.rfind('(');
  return trim_ws(open == std::string_view::npos ? name : name.substr(0, open));
}

// Splits off the trailing ASCII digits: "Output 12" gives "Output " and "12"; the second part is
// empty when there are none.
std::pair<std::string_view, std::string_view> digit_tail(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return {s.substr(0, i), s.substr(i)};
}

// The Unicode scalar values of UTF-8 text; a malformed byte counts as itself.
std::uint32_t scalar_hash(std::string_view text) {
  // Unsigned, so long names wrap modulo 2^32. "AB" gives 65 * 31 + 66 = 2081.
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    // The lead byte sets the length and the first bits: C3 A9 gives 3 shifted left by 6, or 29
    // hex, which is E9.
    if (b >= 0xF0) n = 4, c = b & 0x07u;
    else if (b >= 0xE0) n = 3, c = b & 0x0Fu;
    else if (b >= 0xC0) n = 2, c = b & 0x1Fu;
    if (n > 1 && i + n <= text.size()) {
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    } else {
      // A sequence that would run past the end counts as its lead byte alone, which keeps the
      // reads inside the text.
      c = b;
      n = 1;
    }
    h = h * 31u + c;
    i += n;
  }
  return h;
}

}  // namespace

// Tries the shared base first, then the shared stem, then the plain join: "Main (L)" and "Main
// (R)" give "Main (L + R)", "Output 1" and "Output 2" give "Output 1 + 2", "A" and "B" give "A +
// B".
std::string merge_two_names(std::string_view a, std::string_view b) {
  const auto la = label_of(a), lb = label_of(b);
  // Both names must end in a parenthesis, since label_of returns the whole name when there is none
  // and text after the bracket would be lost.
  if (!la.empty() && !lb.empty() && !a.empty() && !b.empty() && a.back() == ')' && b.back() == ')') {
    const auto ba = base_of(a), bb = base_of(b);
    if (ba == bb) return fmt::format("{} ({} + {})", ba, la, lb);
  }
  const auto [sa, da] = digit_tail(a);
  const auto [sb, db] = digit_tail(b);
  // Without the digit checks two equal names such as "Line" would merge to "Line + " instead of
  // "Line + Line".
  if (sa == sb && !da.empty() && !db.empty()) return fmt::format("{}{} + {}", sa, da, db);
  return fmt::format("{} + {}", a, b);
}

// The id depends on the name alone, so renaming an output changes its id and equal names share
// one.
std::string wave_out_device_id(std::string_view name) {
  return fmt::format("out_{:x}", scalar_hash(std::string("Wave Audio Output") + std::string(name)));
}

// Pairs neighbouring channels, numbered from 1: three channels give 1 with 2, then 3 alone under
// its own name.
std::vector<WaveOut> wave_outputs(const std::vector<std::string>& channel_names) {
  std::vector<std::string> names = channel_names;
  // A two-channel device gets fixed names, so its output's id does not vary with the device's
  // channel names.
  if (names.size() == 2) names = {"Output 1", "Output 2"};
  std::vector<WaveOut> out;
  for (std::size_t i = 0; i < names.size(); i += 2) {
    WaveOut w;
    w.left = i + 1;
    if (i + 1 < names.size()) {
      w.name = merge_two_names(names[i], names[i + 1]);
      w.right = i + 2;
    } else {
      w.name = names[i];
    }
    // Hashes the final name, so it must come after the merge.
    w.id = wave_out_device_id(w.name);
    out.push_back(std::move(w));
  }
  return out;
}

// Channels count from 1 to 4, hence the minus one on each index; anything else has no id.
std::optional<std::string> dummy_pair_id(std::uint64_t a, std::uint64_t b) {
  if (a < 1 || a > 4 || b < 1 || b > 4) return std::nullopt;
  return wave_out_device_id(merge_two_names(kDummyChannels[a - 1], kDummyChannels[b - 1]));
}

Answer apply_routing_config(const Value& params, bool has_playback) {
  // Only the parameter's error matters here; the id itself is not used.
  if (auto id = facade::p_str(params, "outputDeviceId", ""); !id) return std::unexpected(id.error());
  Value fallback(Object{{"left", Value(1)}, {"right", Value(2)}});
  // "outputPair" wins over "soloOutputPair"; with neither, the fallback takes the same path as a
  // given pair.
  const Value* pair = facade::param(params, "outputPair");
  if (pair == nullptr) pair = facade::param(params, "soloOutputPair");
  if (pair == nullptr) pair = &fallback;
  if (!pair->is_object()) return std::unexpected(facade::not_object(*pair));
  auto left = facade::p_i64(*pair, "left", 1);
  if (!left) return std::unexpected(left.error());
  auto right = facade::p_i64(*pair, "right", 2);
  if (!right) return std::unexpected(right.error());
  std::int64_t l = *left, r = *right;
  // One number below 1 resets both, so 0 and 4 become 1 and 2.
  if (r < 1 || l < 1) l = 1, r = 2;
  // Comes after the parameter checks, so malformed parameters get their own error even without a
  // device.
  if (!has_playback) return std::unexpected(facade::internal("No audio output device available"));
  // Just this exact order succeeds; 2 and 1, or 3 and 4, get the typed error naming the available
  // pair.
  if (l == 1 && r == 2) return Value(Object{{"success", Value(true)}});
  return std::unexpected(RpcError::typed(
      "NOT_AVAILABLE",
      fmt::format("Output channels {}-{} are not available: the core plays on channels {}-{} of its device", l, r, 1, 2),
      Value(Object{{"available", Value(qor_json::Array{Value(1), Value(2)})}, {"left", Value(l)}, {"right", Value(r)}})));
}

// A constant answer; nothing is reset here.
Value midi_panic() { return Value(Object{{"pluginsReset", Value(0)}, {"success", Value(true)}}); }

Answer materialize_chain(const qor_model::types::Project* doc, const Value& params) {
  auto text = facade::p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(facade::internal("trackId is required"));
  const auto id = qor_model::uuid::Uuid::parse(*text);
  const qor_model::types::Chain* chain = nullptr;
  // No document, an unparsable id and an unknown id all leave the chain null and share the "not
  // found" answer below.
  if (doc && id) {
    if (auto t = doc->track(*id)) chain = &t->chain;
    else if (auto b = doc->bus(*id)) chain = &b->chain;
  }
  if (chain == nullptr) return std::unexpected(facade::internal(fmt::format("Track not found: {}", *text)));
  std::uint64_t externals = 0;
  // Slots can be empty, so each is tested before its kind is read.
  for (const auto& slot : *chain)
    if (slot && std::holds_alternative<qor_model::types::External>(slot->kind)) ++externals;
  // A single external plugin refuses the whole chain; an empty chain passes on to success.
  if (externals > 0)
    return std::unexpected(RpcError::typed(
        "NOT_AVAILABLE",
        fmt::format("The chain of {} holds {} external plugin(s), which this engine does not host ({}): nothing can be "
                    "materialized",
                    *text, externals, "external hosting not available: bridge not started"),
        Value(Object{{"externals", Value(externals)}, {"trackId", Value(*text)}})));
  return Value(Object{{"deferredUntilStop", Value(false)},
                      {"materializing", Value(false)},
                      {"plugins", Value(0)},
                      {"success", Value(true)}});
}

Value prepared(bool ready) { return Value(Object{{"graphReady", Value(ready)}, {"success", Value(ready)}}); }

}  // namespace qor_engine_core::runtime
