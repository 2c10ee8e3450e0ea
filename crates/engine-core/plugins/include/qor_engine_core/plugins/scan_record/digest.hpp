#pragma once
// Bundle fingerprints: the stamp (sizes, counts, newest times) taken on every
// walk, the content digest taken around a probe, and the scan child's build
// id. Scan thread: pure functions of the file system; nothing here fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qor_engine_core::scan_record::digest {

struct Stamp {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t maxCtimeNs = 0;
  std::uint64_t maxMtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

struct Limits {
  std::uint64_t entries = 100000;
  std::uint64_t bytes = 8589934592ULL;
  std::uint32_t depth = 64;
};

/// Why a content digest is null; the first reason met.
struct NullWhy {
  enum class Kind { Root, OtherType, Race, Newline, Entries, Depth, Bytes, Io } kind = Kind::Root;
  std::string text;  ///< Root, OtherType, Race and Io only
  /// "Root(\"...\")", "Newline", ...
  std::string debug() const;
  bool operator==(const NullWhy&) const = default;
};

struct Walked {
  std::optional<NullWhy> why;
  std::optional<std::string> digest;
  Stamp stamp;
};

/// Scan thread: one walk of a bundle; without contents only the stamp counts.
Walked walk(const std::filesystem::path& bundle, const Limits& limits, bool contents);
/// Scan thread: the stamp of a walk without contents.
Stamp stamp(const std::filesystem::path& bundle, const Limits& limits);
/// Any thread: the SHA-256 of the program file, or nothing.
std::optional<std::string> child_id(const std::filesystem::path& program);

}  // namespace qor_engine_core::scan_record::digest
