/*
 * Builds names for temporary files that sit in the same folder as their target, so a rename onto
 * the target stays in that folder, and turns symbolic links into errors, both for plain paths and
 * for paths relative to a root.
 */
#include "qor_package/fsx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "qor_ffi/process.hpp"

namespace qor_package::fsx {
namespace {
std::atomic<std::uint64_t> g_counter{0};

// The process id separates running processes and the counter separates calls within one: `a.json`
// may become `.a.json.tmp-412-0`.
std::string temp_name(std::string_view file) {
  return fmt::format(".{}.tmp-{}-{}", file, qor_ffi::os::self_pid(), g_counter.fetch_add(1, std::memory_order_relaxed));
}
}  // namespace

std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return target.parent_path() / temp_name(target.filename().string());
}

std::string temp_beside_rel(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return temp_name(rel);
  return std::string(rel.substr(0, slash + 1)) + temp_name(rel.substr(slash + 1));
}

Result<void> refuse_symlink(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(PackageError{error::Symlink{path}});
  return {};
}

Result<void> refuse_symlink(const io::Root& root, std::string_view rel) {
  auto st = io::lstat(root, rel);
  if (st && *st && (*st)->is_symlink) return std::unexpected(PackageError{error::Symlink{root.full(rel)}});
  return {};
}

}  // namespace qor_package::fsx
