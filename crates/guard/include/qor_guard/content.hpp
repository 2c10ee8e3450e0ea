#pragma once
// The refusal of outside files that are SQLite databases: the audio store,
// bounce and import apply it to every outside file they open, so that no
// database (live or copied) is ever read as media.

#include <expected>
#include <string>

#include "qor_guard/error.hpp"

namespace qor_guard::content {

/// `DatabaseFile` when the open regular file `fd` holds at least 16 bytes and
/// begins with "SQLite format 3\0"; anything unreadable, shorter or not a
/// regular file passes. `path` is only for the message. Never downloads an
/// evicted file (the dataless scope is held for the read).
std::expected<void, error::GuardError> refuse_sqlite_file(int fd, const std::string& path);

}  // namespace qor_guard::content
