#pragma once
// A test's private temporary folder under TMPDIR (else /tmp), as every other
// program on the machine makes its own. Shared by the suites of several
// components.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace temp_folder {

/// Where temporary folders go: TMPDIR when it is set and not empty, else /tmp.
inline std::filesystem::path root() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

/// A new folder "<prefix>XXXXXX" under root(), made private by mkdtemp; its
/// canonical path. Throws when it cannot be made (a TMPDIR that names no
/// writable folder), so the test fails saying so instead of writing elsewhere.
inline std::filesystem::path make(std::string_view prefix) {
  std::string t = (root() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder " + t + " (TMPDIR names no writable folder?)");
  return std::filesystem::canonical(t);
}

}  // namespace temp_folder
