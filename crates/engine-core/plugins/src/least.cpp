// The least forms listed in STUBS.md.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/core.h>

#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_guard/path.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::plugin_host {

// Accepts an absolute path to a regular file that this process may execute, and hands it back
// unchanged. Each error repeats the path, so the message can stand alone.
std::expected<fs::path, std::string> check_program(const fs::path& p) {
  if (p.is_relative()) return std::unexpected(fmt::format("--plugin-host {}: not an absolute path", p.string()));
  struct stat st {};
  // stat follows symbolic links, so a link to a program passes. The mode is read only after stat
  // has succeeded and filled st.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(fmt::format("--plugin-host {}: not a file", p.string()));
  // A file this engine may not run would only fail at every spawn.
  if (::access(p.c_str(), X_OK) != 0)
    return std::unexpected(fmt::format("--plugin-host {}: not executable", p.string()));
  return p;
}

// Derives the child's crash folder from the folder of the core's own log and returns it in the
// form the path guard gives back.
std::expected<fs::path, std::string> child_crash_dir(const fs::path& crash_log_file) {
  const auto dir = crash_log_file.parent_path();
  // A bare file name such as "core.log" has no parent part and ends here.
  if (dir.empty()) return std::unexpected(fmt::format("the core's crash log {} has no folder", crash_log_file.string()));
  // Counts bytes of the native path, not characters; exactly 512 still passes.
  if (dir.native().size() > 512) return std::unexpected(fmt::format("the crash-log folder {} is over 512 bytes", dir.string()));
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(guard.error().message());
  auto ok = guard->explicit_dir(dir);
  if (!ok) return std::unexpected(ok.error().message());
  return *ok;
}

LiveConfig live_config(const fs::path& program, const fs::path& crash_dir, std::uint32_t rate) {
  return LiveConfig{program, crash_dir, rate, "live"};
}

std::expected<ScanConfig, std::string> scan_config(const fs::path& program,
                                                   std::vector<std::pair<std::string, std::string>> env,
                                                   const fs::path& crash_dir) {
  return ScanConfig{program, std::move(env), crash_dir, 25000};
}

}  // namespace qor_engine_core::plugin_host

namespace qor_engine_core::plugin_scan {

std::vector<fs::path> production_roots(const std::optional<fs::path>& home) {
  // The system's folders first, then the user's own; Linux has no Audio Units.
  std::vector<fs::path> roots{"/usr/lib/vst3", "/usr/local/lib/vst3"};
  // Without a home only the two system folders are returned. None of the folders is checked for
  // existence here.
  if (home) roots.push_back(*home / ".vst3");
  return roots;
}

}  // namespace qor_engine_core::plugin_scan
