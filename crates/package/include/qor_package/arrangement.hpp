#pragma once
// The package's side of arrangements: each one owns "arrangement/<folder>/"
// with its document doc.json (a truth file) and its op log ops.jsonl (a
// package log). The operations are methods of `Package` (package.hpp).

#include <set>
#include <string>
#include <string_view>

namespace qor_package::package {

/// An arrangement preserved as two "intent-data" blobs, so that removing it
/// can be undone: its document in contract text ("intent-data/<sha>.json")
/// and its op log up to the end of the head line ("intent-data/<sha>.jsonl").
struct ArrangementJournal {
  std::string doc_blob;
  std::string log_blob;
  bool operator==(const ArrangementJournal&) const = default;
};

/// "arrangement/{folder}/doc.json".
std::string arrangement_doc(std::string_view folder);
/// "arrangement/{folder}/ops.jsonl".
std::string arrangement_log(std::string_view folder);
/// The media index path, one per package.
inline constexpr std::string_view kMediaIndex = "arrangement/media.json";

/// The stem blob paths ("stems/...") that a media index names in its
/// entries' roles (cyclic, cold, tail) and files; empty when the bytes are
/// not JSON or hold no entries array.
std::set<std::string> media_stem_paths(std::string_view bytes);

}  // namespace qor_package::package
