#pragma once
// Small helpers the commit, the open, the blob store and the arrangement writes share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qor_package/package.hpp"

namespace qor_package::package {

/// The folder of a package-relative path; "" for a name at the top.
inline std::string parent_rel(std::string_view rel) {
  std::size_t s = rel.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(rel.substr(0, s));
}

/// Adds the folder of `rel` and each ancestor up to the package folder ("").
inline void add_dirs(std::set<std::string>& out, std::string_view rel) {
  std::size_t s = rel.rfind('/');
  while (s != std::string_view::npos) {
    rel = rel.substr(0, s);
    out.emplace(rel);
    s = rel.rfind('/');
  }
  out.emplace("");
}

/// The trash stamp of a moment: its whole seconds since the epoch, 0 before it.
inline std::uint64_t trash_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

/// Where what is set aside under `label` goes: "trash/" and its name
/// stamped now, or at the first later second no entry holds. The trash
/// folder is made when no folder stands there; `made` says so, and the
/// package folder then wants a sync as well.
struct TrashPlace {
  std::string target;
  bool made = false;
};
Result<TrashPlace> trash_place(const io::Io& io, const io::Root& dir, std::string_view label);

/// A refusal as the commit steps return it.
inline std::unexpected<CommitError> refuse(error::RefusalCode c, PackageError e) {
  return std::unexpected(CommitError{Refusal::make(c, std::move(e))});
}

}  // namespace qor_package::package
