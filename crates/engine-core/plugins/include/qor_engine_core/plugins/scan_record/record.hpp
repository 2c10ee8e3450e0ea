#pragma once
// The scan record files: one entry per probed bundle, the exact byte layout
// of "plugin-scan.json" and "plugin-scan-au.json", the strict reader that
// refuses anything the writer would not have written, the writer with its
// bounds, the field readers the mark and choices readers share, and the two
// decisions about one entry (staleness and settling). Pure functions; the
// record owner thread is their only caller in the engine.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_bridge/codec/scan.hpp"
#include "qor_engine_core/plugins/scan_record/digest.hpp"
#include "qor_json/value.hpp"
#include "qor_plugin_compat/description.hpp"

namespace qor_engine_core::scan_record {

using Format = qor_bridge::codec::ScanFormat;
using Description = qor_plugin_compat::PluginDescription;
using Verdict = qor_bridge::codec::ScanVerdict<Description>;
using digest::Stamp;

/// "vst3" or "au".
std::string_view format_word(Format f);

}  // namespace qor_engine_core::scan_record

namespace qor_engine_core::scan_record::record {

inline constexpr std::uint64_t kMaxRecordBytes = 67108864;
inline constexpr std::uint64_t kMaxEntries = 16384;
inline constexpr std::uint64_t kMaxEntryLine = 8388608;
inline constexpr std::size_t kMaxDetail = 1024;

enum class Family { Vst3, Au };
/// "plugin-scan.json" or "plugin-scan-au.json".
std::string_view file_name(Family f);
/// "plugin-scan.pending.json" or "plugin-scan-au.pending.json".
std::string_view pending_name(Family f);
/// "plugin-scan.corrupt.json" or "plugin-scan-au.corrupt.json".
std::string_view corrupt_name(Family f);
/// "VST3" or "AU".
std::string_view label(Family f);
/// The family whose record keeps entries of a format.
Family family_of(Format f);

struct LastOk {
  std::vector<Description> descriptions;
  std::optional<std::string> digest;
  std::uint64_t scannedAt = 0;
  bool operator==(const LastOk&) const = default;
};

struct Probe {
  std::optional<std::string> child;
  std::uint64_t level = 1;
  bool operator==(const Probe&) const = default;
};

struct Entry {
  std::optional<std::string> digest;
  std::vector<Description> discovered;
  Format format = Format::Vst3;
  std::optional<LastOk> lastOk;
  std::optional<std::string> lastPendingId;
  std::string path;
  Probe probe;
  std::optional<Verdict> result;
  std::optional<std::uint64_t> scannedAt;
  Stamp stamp;
  std::uint64_t strikes = 0;
  std::uint64_t unsettled = 0;

  /// A "vst3" entry whose ok descriptions miss a class id.
  bool lacks_class_id() const;
  /// An "au" entry whose ok descriptions miss their codes or version.
  bool lacks_au_codes() const;
  /// Whether the bundle must be probed again.
  bool is_stale(const Stamp& now, const std::optional<std::string>& child) const;
  bool operator==(const Entry&) const = default;
};

/// Entries by path, in byte order of the path.
using Entries = std::map<std::string, Entry>;

struct Decoded {
  Entries entries;
  std::uint64_t format_version = 1;
  bool older = false;
};
struct Corrupt {
  std::string message;
  bool operator==(const Corrupt&) const = default;
};
struct Newer {
  std::string found, supported;
  bool operator==(const Newer&) const = default;
};
template <class T>
using Outcome = std::variant<T, Corrupt, Newer>;

struct EncodeRefusal {
  enum class Kind { TooManyEntries, TooManyBytes, EntryTooLong, Canon } kind = Kind::Canon;
  std::uint64_t n = 0;
  std::string path;  ///< EntryTooLong
  std::string text;  ///< Canon
  std::string message() const;
};

Outcome<Decoded> decode_family(Family family, std::string_view bytes, std::uint64_t supported);
std::expected<std::string, EncodeRefusal> encode_family(Family family, const Entries& entries, std::uint64_t version);
qor_json::Value entry_value(const Entry& e);
qor_json::Value descriptions_value(const std::vector<Description>& list);
/// The entry's line length in a file; the largest value when it cannot be written.
std::uint64_t entry_line_len(const Entry& e);

// ---- field readers (messages name the JSON path p) ----

/// The file's formatVersion, or why not.
std::variant<std::uint64_t, Corrupt, Newer> gate(const qor_json::Value& v, std::string_view expected,
                                                 std::uint64_t supported);
std::expected<const qor_json::Object*, std::string> exact(const qor_json::Value& v, std::string_view p,
                                                          std::initializer_list<std::string_view> keys);
std::expected<std::string, std::string> str_of(const qor_json::Value& v, std::string_view p);
std::expected<std::uint64_t, std::string> u64_of(const qor_json::Value& v, std::string_view p);
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const qor_json::Value& v, std::string_view p);
std::expected<Format, std::string> format_of(const qor_json::Value& v, std::string_view p);
std::expected<std::optional<std::string>, std::string> digest_of(const qor_json::Value& v, std::string_view p);
std::expected<Stamp, std::string> stamp_of(const qor_json::Value& v, std::string_view p);
std::expected<std::vector<Description>, std::string> descriptions_of(const qor_json::Value& v, std::string_view p);
/// The not-canonical refusal.
Corrupt corrupt();

// ---- settling ----

/// An outcome of the supervisor that is no verdict about the plugin (no
/// scan child could be started, the engine stopped the probe).
struct EngineSide {
  std::string why;
  bool operator==(const EngineSide&) const = default;
};

struct Settlement {
  std::string path;
  Format format = Format::Vst3;
  std::string pending_id;
  std::vector<Description> discovered;
  std::optional<std::string> digest;
  std::variant<Verdict, EngineSide> outcome;
  Stamp stamp;
  std::uint64_t level = 1;
  std::uint64_t at = 0;
};

struct Settled {
  Entry entry;
  bool detail_cut = false;
};

/// The entry a verdict makes, or nothing for an outcome that is no verdict.
std::optional<Settled> apply_settle(const Entry* previous, const Settlement& s,
                                    const std::optional<std::string>& child);

}  // namespace qor_engine_core::scan_record::record
