#pragma once
// Read-only facts about file systems, volumes, the machine and the user.
// None prints or fails loudly: each gives a value, nothing, or an error value.
//
// Linux meanings: mounts come from /proc/self/mountinfo, parsed once and read
// again only after the kernel flags a mount, unmount or remount (a forked
// child reads its own; a change of namespace or root in place, by setns,
// unshare or chroot, is not followed); a path's mount is matched by its
// st_dev; the file-system id is that device number; network and FUSE file
// systems are not local; volume UUIDs come from libblkid (tmpfs, overlay and
// other device-less mounts have none); the path of an inode cannot be asked
// for and is always an error; memory figures honour a cgroup limit; the
// pressure level is derived from /proc/pressure/memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/os_error.hpp"

namespace qor_ffi::os {

/// One mounted file system.
struct MountInfo {
  std::string mount_point;  ///< the bytes of the mount path (not necessarily UTF-8)
  std::string source;       ///< what is mounted (device or server), UTF-8 with U+FFFD for bad bytes
  std::string fs_type;      ///< file-system type name, e.g. "ext4"
  std::uint64_t fsid = 0;   ///< the device number (st_dev) of the mount
  bool local = false;       ///< not a network or FUSE file system
  bool read_only = false;
  bool snapshot = false;    ///< never set on Linux
  bool operator==(const MountInfo&) const = default;
};

/// Every mount, in the system's order; empty when they cannot be listed.
/// Safe from any thread.
std::vector<MountInfo> mounts();
/// A number that stays the same for as long as this process's mount table
/// does: a mount, unmount or remount in its namespace since an earlier answer
/// makes the next one differ (so does a table that cannot be read). Safe from
/// any thread.
std::uint64_t mount_table_version();
/// The mount holding `path` (links followed), or nothing.
std::optional<MountInfo> mount_of(const std::filesystem::path& path);
/// Builds a MountInfo from one line of /proc/self/mountinfo.
std::optional<MountInfo> mount_from_mountinfo_line(std::string_view line);
/// True while the recorded mount point is still that mount (same id, same bytes).
bool mount_is_current(const MountInfo& m);
/// The file-system type name of the mount holding `path`.
std::optional<std::string> fs_type_name(const std::filesystem::path& path);
/// The 16 bytes of the volume UUID of the mount holding `path`.
std::optional<std::array<std::uint8_t, 16>> volume_uuid(const std::filesystem::path& path);
/// Bytes available to unprivileged users on the file system holding `path`.
std::optional<std::uint64_t> fs_free_bytes(const std::filesystem::path& path);
/// The current path of an inode: not available on Linux (EOPNOTSUPP).
std::expected<std::string, Error> path_of_inode(const MountInfo& m, std::uint64_t inode);
/// Extended-attribute names of `path` (final link not followed), with the
/// "user." prefix stripped; empty on any failure.
std::vector<std::string> xattr_names(const std::filesystem::path& path);

/// The host name; empty on failure.
std::string hostname();
/// The current boot's UUID text; empty on failure.
std::string boot_id();
/// The real user's home folder from the password database (never $HOME).
std::expected<std::filesystem::path, std::string> real_home();

/// Physical memory in bytes (capped by a cgroup limit), or nothing.
std::optional<std::uint64_t> physical_memory();
/// Memory available without paging, in bytes (within a cgroup limit), or nothing.
std::optional<std::uint64_t> available_memory();
/// 1 normal, 2 warning, 4 critical; nothing when the kernel has no pressure data.
std::optional<int> memory_pressure_level();
/// The level for a /proc/pressure/memory text: critical when "full avg10" is
/// at least 10 or "some avg10" at least 40, warning when "some avg10" is at
/// least 10, else normal; nothing for an unreadable text.
std::optional<int> pressure_level_from_psi(std::string_view text);

/// Fills `buf` (at most 256 bytes, else EINVAL without a call) with random bytes.
std::expected<void, Error> getentropy(std::span<std::uint8_t> buf);
/// Local time as "YYYYMMDDTHHMMSS"; "19700101T000000" when it cannot be converted.
std::string local_stamp(std::int64_t unix_seconds);

namespace mount_table_seam {
/// How many times this process has read the mount table (tests: an
/// unchanged table is not read again).
std::uint64_t reads() noexcept;
}  // namespace mount_table_seam

}  // namespace qor_ffi::os
