#pragma once
// Small helpers the commit, the open, the blob store and the arrangement writes share.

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

/// A refusal as the commit steps return it.
inline std::unexpected<CommitError> refuse(error::RefusalCode c, PackageError e) {
  return std::unexpected(CommitError{Refusal::make(c, std::move(e))});
}

}  // namespace qor_package::package
