/*
 * Packs a plugin state into one contiguous byte container and unpacks it again with strict checks.
 * encode measures the whole container first, then writes a 12-byte prefix and the payload, plus a
 * second length and payload for a Vst3Chunks state. decode walks the same offsets, returns a
 * Refusal at the first rule that fails, and otherwise hands back views into the caller's bytes, so
 * those bytes must outlive the State. check runs decode and keeps just the kind and whether a VST3
 * state holds neither chunk.
 */
#include "qor_bridge/qorp.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qor_bridge::qorp {

namespace {

constexpr std::byte kTag[4] = {std::byte{'Q'}, std::byte{'O'}, std::byte{'R'}, std::byte{'P'}};
constexpr char kBplist[] = "bplist00";

// valued tells text() whether the refusal's number belongs in the message: Trailing with 5 gives
// "QORP refused (trailing): Trailing(5)", while Magic prints no number.
struct CodeInfo {
  std::string_view word;
  std::string_view detail;
  bool valued;
};
// Indexed directly by the numeric value of Refusal::Code, so the rows must stay in the order of
// that enum.
constexpr CodeInfo kCodes[] = {
    {"short", "Short", true},          {"magic", "Magic", false},
    {"version", "Version", true},      {"format", "Format", true},
    {"present", "Present", true},      {"reserved", "Reserved", true},
    {"absentLength", "AbsentLength", false}, {"overrun", "Overrun", false},
    {"trailing", "Trailing", true},    {"tooLarge", "TooLarge", true},
    {"notBplist", "NotBplist", false},
};

Refusal refuse(Refusal::Code c, std::uint64_t v = 0) { return Refusal{c, v}; }

bool is_bplist(std::span<const std::byte> b) {
  // The size test comes first so memcmp has eight bytes to read. The constant's terminating NUL is
  // left out of the comparison.
  return b.size() >= 8 && std::memcmp(b.data(), kBplist, 8) == 0;
}

void put_u32(std::byte* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}

}  // namespace

std::string_view Refusal::word() const noexcept { return kCodes[static_cast<int>(code)].word; }

std::string Refusal::text() const {
  const auto& info = kCodes[static_cast<int>(code)];
  if (info.valued) return fmt::format("QORP refused ({}): {}({})", info.word, info.detail, value);
  return fmt::format("QORP refused ({}): {}", info.word, info.detail);
}

// Reads little-endian by shifting in the highest byte first: 01 02 00 00 gives 0x0201, or 513.
// There is no bounds check, so callers must first establish that off + 4 lies within b.
std::uint32_t u32_at(std::span<const std::byte> b, std::size_t off) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | std::to_integer<std::uint32_t>(b[off + static_cast<std::size_t>(i)]);
  return v;
}

std::expected<std::vector<std::byte>, Refusal> encode(const State& state) {
  Kind kind = Kind::Opaque;
  std::uint8_t flags = 0;
  std::span<const std::byte> first;
  std::span<const std::byte> second;
  if (const auto* v = std::get_if<Vst3Chunks>(&state)) {
    kind = Kind::Vst3;
    // The flag bit records that a chunk is present, which keeps an empty chunk distinct from an
    // absent one; both have length 0.
    if (v->component) { flags |= 1; first = *v->component; }
    if (v->controller) { flags |= 2; second = *v->controller; }
  } else if (const auto* a = std::get_if<AuPlist>(&state)) {
    if (!is_bplist(a->bytes)) return std::unexpected(refuse(Refusal::Code::NotBplist));
    kind = Kind::AuPlist;
    first = a->bytes;
  } else {
    first = std::get<Opaque>(state).bytes;
  }
  // A VST3 state has 16 fixed bytes because of its second length field. A 3-byte component without
  // a controller takes 19 bytes, with the second length at offset 15.
  const std::uint64_t total =
      kind == Kind::Vst3 ? 16 + std::uint64_t{first.size()} + second.size() : 12 + std::uint64_t{first.size()};
  if (total > kMaxBytes) return std::unexpected(refuse(Refusal::Code::TooLarge, total));
  // Sized once and filled in place: the container is written in one pass.
  std::vector<std::byte> out(total);
  std::byte* p = out.data();
  std::memcpy(p, kTag, 4);
  p[4] = std::byte{1};
  p[5] = static_cast<std::byte>(kind);
  p[6] = static_cast<std::byte>(flags);
  p[7] = std::byte{0};
  put_u32(p + 8, static_cast<std::uint32_t>(first.size()));
  if (!first.empty()) std::memcpy(p + 12, first.data(), first.size());
  if (kind == Kind::Vst3) {
    put_u32(p + 12 + first.size(), static_cast<std::uint32_t>(second.size()));
    if (!second.empty()) std::memcpy(p + 16 + first.size(), second.data(), second.size());
  }
  return out;
}

std::expected<State, Refusal> decode(std::span<const std::byte> b) {
  using C = Refusal::Code;
  const std::uint64_t n = b.size();
  if (n > kMaxBytes) return std::unexpected(refuse(C::TooLarge, n));
  if (n < kHeaderBytes) return std::unexpected(refuse(C::Short, n));
  if (std::memcmp(b.data(), kTag, 4) != 0) return std::unexpected(refuse(C::Magic));
  const auto version = std::to_integer<std::uint8_t>(b[4]);
  const auto kind = std::to_integer<std::uint8_t>(b[5]);
  const auto flags = std::to_integer<std::uint8_t>(b[6]);
  const auto reserved = std::to_integer<std::uint8_t>(b[7]);
  if (version != 1) return std::unexpected(refuse(C::Version, version));
  if (kind < 1 || kind > 3) return std::unexpected(refuse(C::Format, kind));
  // A VST3 container may use the two chunk bits; the other kinds must have all flags clear.
  if (kind == 1 ? (flags & ~3u) != 0 : flags != 0) return std::unexpected(refuse(C::Present, flags));
  if (reserved != 0) return std::unexpected(refuse(C::Reserved, reserved));
  const std::uint64_t l1 = u32_at(b, 8);
  // Computed in 64 bits, so a length near the 32-bit maximum cannot wrap and slip past the overrun
  // test that must precede subspan.
  const std::uint64_t end1 = 12 + l1;
  if (end1 > n) return std::unexpected(refuse(C::Overrun));
  const auto first = b.subspan(12, l1);
  std::uint64_t end = end1;
  std::uint64_t l2 = 0;
  if (kind == 1) {
    // The second length field itself must fit before it is read.
    if (end1 + 4 > n) return std::unexpected(refuse(C::Overrun));
    l2 = u32_at(b, end1);
    end = end1 + 4 + l2;
    if (end > n) return std::unexpected(refuse(C::Overrun));
    // A chunk marked absent must have length 0. The reverse is allowed: a set bit with length 0
    // means a present, empty chunk.
    if ((l1 > 0 && !(flags & 1)) || (l2 > 0 && !(flags & 2))) return std::unexpected(refuse(C::AbsentLength));
  }
  if (end < n) return std::unexpected(refuse(C::Trailing, n - end));
  switch (kind) {
    case 1: {
      Vst3Chunks v;
      if (flags & 1) v.component = first;
      if (flags & 2) v.controller = b.subspan(end1 + 4, l2);
      return v;
    }
    case 2:
      if (!is_bplist(first)) return std::unexpected(refuse(C::NotBplist));
      return AuPlist{first};
    default: return Opaque{first};
  }
}

std::expected<CheckResult, Refusal> check(std::span<const std::byte> bytes) {
  auto d = decode(bytes);
  if (!d) return std::unexpected(d.error());
  // The second member is true when both chunks are absent; an empty but present chunk makes it
  // false.
  if (const auto* v = std::get_if<Vst3Chunks>(&*d)) return CheckResult{Kind::Vst3, !v->component && !v->controller};
  if (std::holds_alternative<AuPlist>(*d)) return CheckResult{Kind::AuPlist, false};
  return CheckResult{Kind::Opaque, false};
}

}  // namespace qor_bridge::qorp
