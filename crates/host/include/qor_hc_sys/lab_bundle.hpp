#pragma once
// Which bundle paths the child may take plugin code from: a plain absolute
// path that resolves, through any symbolic links, to a real bundle folder
// of the expected format. Any thread; no state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_hc_sys::lab_bundle {

struct Refusal {
  enum class Kind { NotPlain, Symlink, NotEntry, NotFormat, TooManySymlinks };
  Kind kind = Kind::NotPlain;
  std::string path;  ///< the path concerned, for every kind but NotPlain
  /// "not a plain absolute path", "a symlink: {}", "not a bundle entry: {}",
  /// "not a bundle of this format: {}" or "too many symlinks: {}".
  std::string text() const;
};

/// The segments after the leading "/"; none for an empty path, a relative
/// one, or one with an empty, "." or ".." segment.
std::optional<std::vector<std::string>> lexical_segments(std::string_view path);

/// The entry itself (a final link not followed) is a directory, or with
/// `want_directory` false a regular file with one link.
std::expected<void, Refusal> plain(const std::string& path, bool want_directory);

/// An accepted bundle: its resolved path, and whether it is a VST3 one (else an Audio Unit one).
struct LabBundle {
  std::string path;
  bool vst3 = true;
  static std::expected<LabBundle, Refusal> check(std::string_view path, bool vst3);
};

}  // namespace qor_hc_sys::lab_bundle
