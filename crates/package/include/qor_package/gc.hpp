#pragma once
// Garbage collection of a package: what the collector reports and the
// reference scan it shares with export. The collection itself is
// `Package::gc_until_with` (package.hpp).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_package::package {

/// The result of one collection.
struct GcReport {
  std::vector<std::string> trashed;           ///< relative paths moved into the trash, in the order moved
  std::vector<std::string> purged;            ///< decoded paths of trash copies removed because they expired
  std::vector<std::string> restored;          ///< relative paths brought back from the trash
  std::vector<std::string> trimmed;           ///< decoded paths of trash copies removed to meet the budget
  std::vector<std::string> stale_parts;       ///< file names of part files removed from ".cache/tmp"
  std::vector<std::string> unreadable_tails;  ///< trash names of set-aside tails not read, or with a non-JSON line
  std::uint64_t trashed_bytes = 0;            ///< sizes of the files in `trashed`
  std::uint64_t freed_bytes = 0;              ///< sizes purged, trimmed and removed as stale parts
  std::uint64_t trash_bytes = 0;              ///< after the run: regular files in the trash, tails included
  std::uint64_t trash_tails = 0;              ///< after the run: set-aside tails in the trash
  bool stopped = false;                       ///< the stop test ended the run early
};

/// Whether a journal line keeps its blobs: (forward, inverse), given the line
/// and its log's cut seq. The caller (the package writer) owns the rule; the
/// package knows nothing of commands.
using KeepTest = std::function<std::pair<bool, bool>(const qor_json::Value& line, std::uint64_t cut_seq)>;
/// Asked before each entry of a bounded step; true ends the run early.
using StopTest = std::function<bool()>;

/// Adds every digest `v` names: a string of exactly 64 lower-case hex digits
/// is one, any other string adds its `blob_sha`; arrays and object values
/// (not keys) are searched.
void shas_in(const qor_json::Value& v, std::set<std::string>& out);

}  // namespace qor_package::package
