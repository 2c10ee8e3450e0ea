#pragma once
// File operations relative to an open folder descriptor. Every name must be a
// single plain name: not empty, no "/", not "." or ".." (EINVAL otherwise,
// before any call; a NUL byte is an invalid-input error). No operation
// follows a symbolic link in the last component.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_ffi::dirfd {

using qor_ffi::os::Error;

/// The checked, NUL-terminated form of a single name.
std::expected<std::string, Error> name_c(std::string_view name);

/// openat with `flags | O_CLOEXEC | O_NOFOLLOW` and `mode`, after the name check.
std::expected<Fd, Error> open(int dirfd, std::string_view name, int flags, mode_t mode);

/// Creates a new file write-only; EEXIST when the name exists.
std::expected<Fd, Error> create_excl(int dirfd, std::string_view name, mode_t mode);
/// Opens write-only for appending, creating when absent; EPERM (and the file
/// is closed, nothing written) unless it is a regular file with one link.
std::expected<Fd, Error> open_append(int dirfd, std::string_view name, mode_t mode);
/// Opens read-only and non-blocking.
std::expected<Fd, Error> open_read(int dirfd, std::string_view name);

/// The status of an entry, looked up without following a link.
struct Stat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  ///< whole seconds since the Unix epoch
  std::uint64_t nlink = 0;
  bool is_file = false;
  bool is_symlink = false;
  bool operator==(const Stat&) const = default;
};
/// The entry's status; nullopt when the name is absent.
std::expected<std::optional<Stat>, Error> stat(int dirfd, std::string_view name);

/// The names in the folder, without "." and "..", skipping names that are
/// not valid UTF-8, in the system's order. The caller's descriptor stays open.
std::expected<std::vector<std::string>, Error> list(int dirfd);

/// A folder entry: its name and its kind as the listing gives it (a dirent
/// DT_ value; DT_UNKNOWN where the file system tells none).
struct Entry {
  std::string name;
  unsigned char kind = 0;
};
/// `list` with each entry's kind: the listing carries it, so telling a plain
/// file from anything else needs no look at each name.
std::expected<std::vector<Entry>, Error> list_entries(int dirfd);
/// Hands each entry's name and kind, as `list_entries` gives them, to
/// `visit`, without building a list: the names are valid only during the call.
std::expected<void, Error> each_entry(int dirfd, const std::function<void(std::string_view, unsigned char)>& visit);

/// Hands the folder's names, from the descriptor's position on (every name of
/// a freshly opened folder: it is not rewound), to `stop` until it answers
/// true: true then, false after the last name. Names are raw bytes in the
/// system's order, without "." and "..". Allocates nothing: the names are
/// read into a buffer on the stack.
std::expected<bool, Error> any_name(int dirfd, const std::function<bool(std::string_view)>& stop);

/// Rename within the folder, replacing an existing target.
std::expected<void, Error> rename(int dirfd, std::string_view from, std::string_view to);
/// Rename within the folder; EEXIST when the target exists.
std::expected<void, Error> rename_excl(int dirfd, std::string_view from, std::string_view to);
/// Removes a file.
std::expected<void, Error> unlink(int dirfd, std::string_view name);
/// Creates the link `link_name` in the folder pointing at the sibling `target`.
std::expected<void, Error> symlink(std::string_view target, int dirfd, std::string_view link_name);
/// The link's target (1 to 1023 bytes of valid UTF-8), or nothing.
std::optional<std::string> readlink(int dirfd, std::string_view name);
/// Bytes available to unprivileged users on the folder's file system.
std::optional<std::uint64_t> free_bytes(int dirfd);

}  // namespace qor_ffi::dirfd
