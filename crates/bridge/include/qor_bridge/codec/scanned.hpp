#pragma once
// The scanned event (kind 0x41) a scan child sends once, in two forms:
// form A holds everything in the meta; form B a small meta plus a blob of
// description lines, one compact class per line. The child's encoders, and
// the engine's decoder, which checks every count and length against the
// bytes received before it reads a line. Pure functions, any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_bridge/scan_class.hpp"

namespace qor_bridge::codec {

/// Ok, or failed with a reason and a detail.
struct ScannedOutcome {
  bool ok = true;
  ScanFailure reason;
  std::string detail;
  bool operator==(const ScannedOutcome&) const = default;
};

/// A form A message, and what the child's scan produces before encoding.
struct Scanned {
  std::string path;
  ScanFormat format = ScanFormat::Vst3;
  ScannedOutcome outcome;
  std::vector<plugin::ScanClass> classes;
  bool operator==(const Scanned&) const = default;
};

namespace form_b {

inline constexpr std::uint64_t kMaxScanDescriptions = 16384;
inline constexpr std::size_t kMaxDescriptionLine = 65536;

/// A text over 256 bytes cut on a character boundary, followed by "…".
std::string bounded(std::string_view text);

struct FormBMeta {
  std::string path;
  ScanFormat format = ScanFormat::Vst3;
  ScannedOutcome outcome;
  std::uint64_t descriptionCount = 0;
  std::optional<std::string> overLimit;  ///< "count", "line" or "blob"
  /// Compact JSON, keys in byte order.
  std::string to_bytes() const;
  bool operator==(const FormBMeta&) const = default;
};

/// Why a line of the blob is bad.
struct LineFault {
  struct NotAnObject {};
  struct NotUtf8 { std::size_t at; };
  struct Description { std::string text; };
  struct NonCanonical { std::size_t at; };
  std::variant<NotAnObject, NotUtf8, Description, NonCanonical> v;
  std::string debug() const;
};

/// Why a scanned message is malformed (a fault of the child).
struct ScannedMalformed {
  struct Meta { std::string text; };
  struct Version { std::string text; };
  struct ForbiddenKey { std::string key; };
  struct FormABlob { std::uint64_t blob_len; };
  struct NotOffered {};
  struct OverLimitBlob { std::uint64_t blob_len; };
  struct CountWithoutBlob { std::uint64_t description_count; };
  struct BlobWithoutCount { std::uint64_t blob_len; };
  struct NoFinalNewline {};
  struct CountMismatch { std::uint64_t description_count, newlines; };
  struct Line { std::size_t index; LineFault why; };
  std::variant<Meta, Version, ForbiddenKey, FormABlob, NotOffered, OverLimitBlob, CountWithoutBlob, BlobWithoutCount,
               NoFinalNewline, CountMismatch, Line>
      v;
  std::string debug() const;
};

/// What the engine's decoder reports instead of a message.
struct ScannedFault {
  struct OverLimit { std::string bound; std::uint64_t description_count; };  ///< L2, the child's report
  struct CountOver { std::uint64_t description_count; };                      ///< L3
  struct LineOver { std::size_t index; std::size_t len; };                    ///< L4
  std::variant<OverLimit, CountOver, LineOver, ScannedMalformed> v;
  std::string text() const;
};

using ScannedMeta = std::variant<Scanned, FormBMeta>;

/// A message joined with its blob.
struct ScannedLine {
  bool form_a = true;
  std::string path;
  ScanFormat format = ScanFormat::Vst3;
  ScannedOutcome outcome;
  std::vector<plugin::ScanClass> classes;
};

std::expected<ScannedMeta, ScannedMalformed> parse_scanned_meta(std::string_view meta);
std::expected<ScannedLine, ScannedFault> with_blob(ScannedMeta meta, std::span<const std::byte> blob, bool offered);
std::expected<std::vector<plugin::ScanClass>, ScannedFault> decode_descriptions_blob(std::span<const std::byte> blob,
                                                                                     std::uint64_t description_count);
/// The verdict, and the classes of a failed form B message left over.
std::pair<ScanVerdict<plugin::ScanClass>, std::vector<plugin::ScanClass>> into_verdict(ScannedLine line);

/// The child's encoders: a frame, an over-limit frame with the bound passed
/// (0 count, 1 line, 2 blob), or only the header of a frame too large to send.
struct Encoded {
  std::vector<std::byte> frame;
};
struct OverLimitFrame {
  std::vector<std::byte> frame;
  int bound = 0;
};
struct TooLarge {
  std::array<std::byte, kHeaderBytes> header{};
  std::uint64_t meta_len = 0;
  std::uint64_t blob_len = 0;
};
using EncodeResult = std::variant<Encoded, OverLimitFrame, TooLarge>;

/// Form B exactly when the request offered version 1.
EncodeResult encode_scanned(const Scanned& s, bool form_b);
EncodeResult encode_scanned_form_a(const Scanned& s);
EncodeResult encode_scanned_form_b(const Scanned& s);

}  // namespace form_b
}  // namespace qor_bridge::codec
