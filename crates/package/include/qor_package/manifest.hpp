#pragma once
// manifest.json: the one file that names everything a package holds; the
// version gate that makes a package a reader; the format ledger.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_package/error.hpp"
#include "qor_package/io.hpp"

namespace qor_package::package {
struct OpenOptions;
}

namespace qor_package::manifest {

inline constexpr std::string_view kSchema = "qor-project/1";
/// The lowest format this engine writes, and the newest it understands.
inline constexpr std::uint32_t kFormatFloor = 13;
inline constexpr std::uint32_t kFormatNewest = 15;

struct FileEntry {
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

/// The committed prefix of a log.
struct LogEntry {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const LogEntry&) const = default;
};

enum class AudioMode { Embedded, External };
struct AudioEntry {
  AudioMode mode = AudioMode::Embedded;
  std::string ext;
  bool operator==(const AudioEntry&) const = default;
};

/// A manifest's bytes and where each files entry's text lies in them (in
/// the map's order, from its key to the end of its value), so that the next
/// manifest copies the text of the entries it shares instead of writing it
/// again: a commit changes a few of thousands.
struct ManifestText {
  std::string bytes;
  /// Where each file entry's text lies, in the files' order.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  /// Whether every file's path is written without an escape, so that an
  /// entry's path can be read back from its text.
  bool plain_keys = false;
};

struct Manifest {
  std::string schema{kSchema};
  std::uint32_t format_version = kFormatFloor;
  std::uint64_t generation = 0;
  std::string saved_at;
  std::string app_version;
  std::string core_version;
  std::map<std::string, FileEntry> files;
  std::map<std::string, LogEntry> logs;
  std::map<std::string, AudioEntry> audio;
  std::map<std::string, std::string> stale_state;   ///< written only when not empty
  std::map<std::string, std::string> arrangements;  ///< written only when not empty
  std::optional<std::string> copied_from;

  /// Reads manifest.json: unknown members are skipped; missing required
  /// members and wrong types are `Json` errors; the schema must be "qor-project/1".
  static Result<Manifest> from_bytes(std::string_view bytes);
  /// As `from_bytes`, for bytes already parsed.
  static Result<Manifest> from_value(const qor_json::Value& parsed);
  /// The pretty canonical bytes (keys in byte order, one line feed at the end).
  Result<std::string> to_bytes() const;
  /// The same bytes into `out` (its buffers reused), entries equal to those
  /// of `like` copied from `like_text`, the text `like` was written as.
  /// `differs_at`, when given, says that `files` lists the paths `like`
  /// lists and differs from its entries at most at these (sorted): the rest
  /// is copied without looking at each entry.
  Result<void> to_text(ManifestText& out, const Manifest* like, const ManifestText* like_text,
                       const std::vector<std::string>* differs_at = nullptr) const;
  bool operator==(const Manifest&) const = default;
};

/// The current UTC time, "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339();
/// The same for seconds since the epoch (negative clamps to 0).
std::string rfc3339_at(std::int64_t unix_seconds);
/// The manifest of a package before its first commit (format 13, generation 0).
Manifest empty_manifest(const package::OpenOptions& opts);

// ---- version gate ----

struct FormatNewer { std::uint64_t found; std::uint32_t supported; };
struct SchemaNewer { std::string found; std::string supported; };
struct FormatUpgradeRefused { std::uint64_t from; std::string why; };
struct FormatStepMismatch { std::string step; std::optional<std::string> expected; std::uint64_t format; };

/// Why a package opens as a reader although this engine could write it.
struct VersionGate {
  std::variant<FormatNewer, SchemaNewer, FormatUpgradeRefused, FormatStepMismatch> v;

  /// The verdict for one manifest's bytes; nullopt when none applies.
  static std::optional<VersionGate> of_supported(std::string_view bytes, std::uint32_t supported);
  /// As `of_supported`, for bytes already parsed.
  static std::optional<VersionGate> of_supported_value(const qor_json::Value& v, std::uint32_t supported);
  /// The winning one of two findings (SchemaNewer, FormatNewer, step
  /// mismatch, upgrade refused, none).
  static std::optional<VersionGate> max(std::optional<VersionGate> a, std::optional<VersionGate> b);
  /// The explanation put into a ReadOnly refusal.
  std::string why() const;
  /// The JSON object of the engine's project notice.
  qor_json::Value notice() const;
};

// ---- format ledger ----

/// The format number of a step name (exact, case-sensitive).
std::optional<std::uint32_t> step_format(std::string_view name);
/// The step name of a format number (1 to 15).
std::optional<std::string_view> step_name(std::uint64_t format);
/// schema/ledger.json for format `f`, keeping what an existing ledger holds.
std::string ledger_at_format(const std::optional<std::string>& existing, std::uint32_t f);
/// The formatVersion a ledger's bytes name when it is one this engine knows
/// (1 to kFormatNewest), else kFormatNewest: the format of a package whose
/// manifests both failed to parse.
std::uint32_t format_of_ledger(const std::optional<std::string>& bytes);
/// The first step of the package's ledger, up to `f`, named differently from
/// this engine's (as a FormatStepMismatch gate), if any.
std::optional<VersionGate> step_mismatch(const io::Root& root, std::uint32_t f);

}  // namespace qor_package::manifest
