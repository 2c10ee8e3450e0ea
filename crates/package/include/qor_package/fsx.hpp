#pragma once
// Temporary names beside a target, and the refusal of a symbolic link.

#include <filesystem>
#include <string>
#include <string_view>

#include "qor_package/error.hpp"
#include "qor_package/io.hpp"

namespace qor_package::fsx {

/// ".{name}.tmp-{pid}-{n}" in the target's folder; `n` is one process-wide
/// counter from 0, so no two names of one process are equal.
std::filesystem::path temp_beside(const std::filesystem::path& target);
/// The same for a package-relative path ("a/b.json" → "a/.b.json.tmp-…").
std::string temp_beside_rel(std::string_view rel);
/// Success unless the entry is a symbolic link (`Symlink`).
Result<void> refuse_symlink(const std::filesystem::path& path);
/// The same beneath a package folder.
Result<void> refuse_symlink(const io::Root& root, std::string_view rel);

}  // namespace qor_package::fsx
