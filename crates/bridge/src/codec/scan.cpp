/*
 * Checks scan requests and holds the text helpers that scan messages share. Scan::make and
 * parse_scan_request both run bundle_path_fault, so a path obeys the same rules whether it was
 * built here or read from metadata; only the error type differs. Failure reasons cross the wire as
 * words, which ScanFailure converts both ways through one table.
 */
#include "qor_bridge/codec/scan.hpp"

#include <fmt/format.h>

#include <array>

namespace qor_bridge::codec {

std::string_view wire_word(ScanFormat f) noexcept { return f == ScanFormat::Vst3 ? "vst3" : "au"; }
// The unnamed pointer is never read. It lets callers choose the overload by type, which a return
// type alone cannot do.
std::optional<ScanFormat> read_word(std::string_view s, ScanFormat*) noexcept {
  if (s == "vst3") return ScanFormat::Vst3;
  if (s == "au") return ScanFormat::Au;
  return std::nullopt;
}
std::string_view extension(ScanFormat f) noexcept { return f == ScanFormat::Vst3 ? ".vst3" : ".component"; }

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> bundle_path_fault(std::string_view path, ScanFormat format) {
  if (path.empty() || path.front() != '/') return "not an absolute bundle path";
  if (path.find('\0') != std::string_view::npos) return "contains NUL";
  std::size_t start = 0;
  while (start <= path.size()) {
    // The min turns npos into the path length, so the final segment is checked too; start then
    // becomes size + 1 and ends the loop.
    const auto end = std::min(path.find('/', start), path.size());
    const auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return "has a . or .. segment";
    start = end + 1;
  }
  const auto last = path.substr(path.rfind('/') + 1);
  const auto ext = extension(format);
  // With <=, a bare ".vst3" is refused because nothing precedes the extension. A trailing slash
  // leaves last empty, so "/A.vst3/" is refused as well.
  if (last.size() <= ext.size() || last.substr(last.size() - ext.size()) != ext)
    return fmt::format("does not name a {} bundle", ext);
  return std::nullopt;
}

std::expected<Scan, std::string> Scan::make(ScanFormat format, std::string path) {
  if (auto fault = bundle_path_fault(path, format))
    return std::unexpected(fmt::format("scan.path {}: {}", debug_text(path), *fault));
  return Scan{format, std::move(path), std::nullopt};
}

std::expected<Scan, ProtoError> parse_scan_request(std::string_view meta) {
  auto s = parse_meta<Scan>(meta);
  if (!s) return s;
  if (auto fault = bundle_path_fault(s->path, s->format)) {
    // Wrapped once: the child's answer shows this text in one BadMeta(…).
    return std::unexpected(ProtoError::bad_meta(fmt::format("scan.path {}: {}", debug_text(s->path), *fault)));
  }
  return s;
}

namespace {
// The order must match ScanFailure::Named, because word() indexes with the enum value and
// from_word() casts the index back.
constexpr std::array<std::string_view, 8> kReasonWords{"notFound", "arch",  "instantiate", "prepare",
                                                       "process",  "state", "ui",          "protocolAfterScan"};
}  // namespace

std::string ScanFailure::word() const {
  if (named == Named::Other) return other;
  return std::string(kReasonWords[static_cast<std::size_t>(named)]);
}

ScanFailure ScanFailure::from_word(std::string_view w) {
  for (std::size_t i = 0; i < kReasonWords.size(); ++i)
    if (kReasonWords[i] == w) return ScanFailure{static_cast<Named>(i), {}};
  // An unknown word is kept, so word() returns it unchanged.
  return ScanFailure{Named::Other, std::string(w)};
}

namespace detail {
std::expected<std::optional<std::int32_t>, std::string> optional_i32(const qor_json::Value& obj, std::string_view key) {
  const auto* x = obj.find(key);
  // A missing key and an explicit null both succeed with an empty optional.
  if (x == nullptr || x->is_null()) return std::optional<std::int32_t>{};
  std::int32_t out = 0;
  if (auto e = read_value(*x, out)) return std::unexpected(fmt::format("{} at key `{}`", *e, key));
  return std::optional<std::int32_t>{out};
}
}  // namespace detail

}  // namespace qor_bridge::codec
