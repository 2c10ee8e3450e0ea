#pragma once
// The live-path guard: refuses paths that belong to the live installation of
// the desktop application (its databases, their backups), and folder options
// that are not absolute, canonical, existing folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_guard/error.hpp"

namespace qor_guard::path {

/// Lower-cased normal components of a path (root, "." and ".." dropped).
std::vector<std::string> components(const std::filesystem::path& p);

/// True when one path component is a live database file name.
bool is_live_db_name(const std::string& component);

/// True when the (lower-cased) components begin with "system", "volumes",
/// "data": the firmlinked data volume, judged like the path without them.
bool starts_with(const std::vector<std::string>& comps);

/// Immutable once built; share it read-only between threads.
class LivePathGuard {
 public:
  /// Builds the guard from the real home (password database, never $HOME).
  static std::expected<LivePathGuard, error::GuardError> make();
  /// Builds a guard over a given home folder (tests).
  static LivePathGuard for_home(const std::filesystem::path& home);

  /// The resolved path when allowed, else a `Resolve` or `LivePath` refusal.
  std::expected<std::filesystem::path, error::GuardError> check(const std::filesystem::path& p) const;
  /// As `check(p)` for a `p` that resolves to `resolved` (the walk of
  /// `resolve::resolve` already done): callers that check many entries of
  /// one folder resolve the folder once and append each name that is no link.
  std::expected<std::filesystem::path, error::GuardError> check_resolved(const std::filesystem::path& p,
                                                                         const std::filesystem::path& resolved) const;
  /// As `check_resolved(folder / leaf, resolved / leaf).has_value()` for an
  /// entry of a folder that `check_resolved(folder, resolved)` allowed, when
  /// the entry is no link and its lstat gave `dev` and `ino`: only the rules
  /// the last name can change are judged again (its name, and its inode
  /// among the live files'), so that a folder of many entries is walked once.
  bool allows_entry(const std::filesystem::path& folder, const std::filesystem::path& resolved, std::string_view leaf,
                    std::uint64_t dev, std::uint64_t ino) const;
  /// Whether `allows_entry` looks at the device and inode it is given: only
  /// while a live database file existed when the guard was built. Without
  /// one, a caller that knows an entry is no link needs no look at it.
  bool judges_identity() const noexcept { return !live_ids_.empty(); }
  /// The resolved folder when `p` is an absolute, canonical, existing, allowed folder.
  std::expected<std::filesystem::path, error::GuardError> explicit_dir(const std::filesystem::path& p) const;
  /// True for a folder that no file-system walk may enter: the root and the
  /// folders above every home, each home itself, the folder of mounted
  /// volumes, and the live installation's folders other than its databases.
  bool never_walked(const std::filesystem::path& folder) const;
  /// The home folder the guard was built from.
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::vector<std::vector<std::string>> homes_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> live_ids_;
};

}  // namespace qor_guard::path

namespace qor_guard::resolve {
/// The path with every symbolic link resolved (missing tails kept), or
/// `Resolve`. At most 40 links are followed; a relative path is taken from
/// the current folder.
std::expected<std::filesystem::path, error::GuardError> resolve(const std::filesystem::path& p);
/// Pushes `p`'s components onto a work stack (top at the back) in reverse
/// order: "/" marks the root, ".." the parent; "." is dropped.
void push_parts(std::vector<std::string>& stack, const std::filesystem::path& p);
}  // namespace qor_guard::resolve
