#pragma once
// The scan request a scan child receives once per bundle, its bundle-path
// check (also used by the scan walk and the scan record), and the scan
// verdict: the fact kept about one bundle after probing it, with its stored
// JSON form. Pure functions, any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_bridge/codec/fields.hpp"
#include "qor_bridge/codec/frame.hpp"
#include "qor_json/value.hpp"

namespace qor_bridge::codec {

enum class ScanFormat { Vst3, Au };
std::string_view wire_word(ScanFormat f) noexcept;
std::optional<ScanFormat> read_word(std::string_view s, ScanFormat*) noexcept;
/// ".vst3" or ".component".
std::string_view extension(ScanFormat f) noexcept;

/// A text in its debug form: double quotes, with backslash escapes for
/// quotes, backslashes and control characters.
std::string debug_text(std::string_view s);

/// The reason word a bundle path fails for, or nothing: "not an absolute
/// bundle path", "contains NUL", "has a . or .. segment", "does not name a
/// {ext} bundle".
std::optional<std::string> bundle_path_fault(std::string_view path, ScanFormat format);

/// The form B version the engine reads.
inline constexpr std::uint32_t kDescriptionsBlobVersion = 1;

/// kind 0x40 "scan".
struct Scan {
  using IsRecord = void;
  ScanFormat format = ScanFormat::Vst3;
  std::string path;
  std::optional<std::uint32_t> descriptionsBlob;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("format", s.format, Key::Required);
    v("path", s.path);
    v("descriptionsBlob", s.descriptionsBlob, Key::OmitNone);
  }
  /// A request with no form B offer, or "scan.path {path as debug}: {reason}".
  static std::expected<Scan, std::string> make(ScanFormat format, std::string path);
  bool operator==(const Scan&) const = default;
};

/// The child's reading of a scan request: the meta as a Scan whose path
/// passes the same check; a failed check is a BadMeta holding the path
/// message.
std::expected<Scan, ProtoError> parse_scan_request(std::string_view meta);

// ---- verdicts ----

/// Why a scan failed: eight named reasons, or the child's own text.
struct ScanFailure {
  enum class Named { NotFound, Arch, Instantiate, Prepare, Process, State, Ui, ProtocolAfterScan, Other };
  Named named = Named::NotFound;
  std::string other;  ///< the text of Other
  /// The word, or the free text.
  std::string word() const;
  /// A named reason for its word, Other for any other text.
  static ScanFailure from_word(std::string_view w);
  bool operator==(const ScanFailure&) const = default;
};

enum class TimeoutKind { Step, Budget };

template <class C>
struct VerdictOk {
  std::vector<C> descriptions;
  bool operator==(const VerdictOk&) const = default;
};
struct VerdictFailed {
  ScanFailure reason;
  std::string detail;
  bool operator==(const VerdictFailed&) const = default;
};
struct VerdictCrashed {
  std::optional<std::int32_t> signal;
  std::optional<std::int32_t> exitCode;
  bool operator==(const VerdictCrashed&) const = default;
};
struct VerdictTimeout {
  TimeoutKind kind = TimeoutKind::Step;
  bool operator==(const VerdictTimeout&) const = default;
};

template <class C>
struct ScanVerdict {
  std::variant<VerdictOk<C>, VerdictFailed, VerdictCrashed, VerdictTimeout> v;
  bool operator==(const ScanVerdict&) const = default;
};

/// The verdict as its JSON object, tagged by "outcome"; `write_class`
/// turns one class into its JSON value.
template <class C, class W>
qor_json::Value verdict_to_json(const ScanVerdict<C>& verdict, W write_class);

/// Reads a verdict object back; `read_class` turns one JSON value into a
/// class or a refusal text.
template <class C, class R>
std::expected<ScanVerdict<C>, std::string> verdict_from_json(const qor_json::Value& v, R read_class);

/// The same verdict over other classes: for Ok, `describe` turns the list of
/// classes into the new list; the other kinds carry over unchanged.
template <class D, class C, class F>
ScanVerdict<D> map_classes(const ScanVerdict<C>& verdict, F describe);

}  // namespace qor_bridge::codec

#include "qor_bridge/codec/scan_impl.hpp"
