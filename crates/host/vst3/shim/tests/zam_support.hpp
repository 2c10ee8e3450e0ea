// What the tests that load Debian's zam-plugins share: where they are, how a
// missing one counts, and a child process to run a module in.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace zam_support {

inline const std::filesystem::path kRoot = "/usr/lib/vst3";

/// Whether the bundle is there; where the test command installed zam-plugins
/// (QOR_REQUIRE_ZAM set), one missing is a failure, not a reason to skip.
inline bool installed(const char* name) {
  const bool there = std::filesystem::exists(kRoot / name);
  if (!there && std::getenv("QOR_REQUIRE_ZAM") != nullptr)
    ADD_FAILURE() << name << " is missing from /usr/lib/vst3 after the test command's set-up";
  return there;
}

/// Runs `body` in a child process that ends with _exit, so that what a
/// third-party module leaves behind at exit is not counted against this
/// program; the first failed check's number, 0 when all held.
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zam_support
