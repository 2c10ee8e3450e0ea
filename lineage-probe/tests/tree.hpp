#pragma once
// Runs the probe under the caller helper (tests/helpers/caller.cpp), which
// leads a process group of its own and builds the asked process tree.
// Every process of the tree is reaped before `run_tree` returns, also when the
// tree hangs (it is killed after a minute) or the helper dies.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qor_lineage_probe::testing {

struct TreeRun {
  int status = -1;  ///< the helper's exit status: the probe's, or 128 + signal
  std::string out;  ///< the probe's standard output
  std::string err;  ///< the probe's standard error
  pid_t caller = 0;
  pid_t probe = 0;
  pid_t target = 0;
  std::vector<pid_t> members;
};

struct TreeOptions {
  std::vector<std::string> tree;        ///< the helper's options before "--"
  std::string probe;                    ///< the probe program (default: the built one)
  std::vector<std::string> probe_args;  ///< may hold {caller}, {probe}, {target}
  std::string helper;                   ///< the caller helper (default: the built one)
  bool reader_gone = false;             ///< close the reading end of the probe's output at once
};

TreeRun run_tree(const TreeOptions& options);

/// The built probe and helpers.
std::string probe_path();
std::string caller_helper_path();
std::string noheap_probe_path();

/// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Copies an executable to `to` (mode 0755).
void copy_executable(const std::filesystem::path& from, const std::filesystem::path& to);

/// True when built with a sanitizer (which owns malloc and changes start-up).
constexpr bool sanitized() {
#if defined(QOR_SANITIZED)
  return true;
#else
  return false;
#endif
}

}  // namespace qor_lineage_probe::testing
