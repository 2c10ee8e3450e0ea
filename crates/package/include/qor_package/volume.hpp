#pragma once
// Volume checks: a package may live only where the commit protocol holds
// (hard links, flock, durable syncs, files that stay where they were
// written). Two kinds of place break it: file systems that do not keep those
// guarantees, and folders a sync service watches, uploads and evicts.
//
// Linux meaning: the type name is that of the mount holding the place, from
// /proc/self/mountinfo (matched by device number); network and FUSE mounts
// are refused even if their name were allowed. Extended-attribute markers are
// read with llistxattr, the "user." prefix stripped. Dataless (evicted) files
// do not exist on Linux; `cloud::dataless_seam` lets tests fake one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qor_guard/path.hpp"
#include "qor_package/error.hpp"

namespace qor_package::package {

/// True for a file-system type name a package may live on ("hfs", "xfs",
/// "apfs", "ext4", "btrfs", "f2fs", "tmpfs", "overlay"), compared exactly.
bool fs_allowed(std::string_view type_name);

/// The type name and locality of the volume holding a place; nullopt when
/// it cannot be read. Tests replace it to play other volumes.
struct VolumeType {
  std::string name;
  bool local = true;
};
using VolumeTypeOf = std::function<std::optional<VolumeType>(const std::filesystem::path&)>;
/// The mount table's answer (qor_ffi::os::mount_of).
std::optional<VolumeType> mounted_volume_type(const std::filesystem::path& place);

/// Refuses a package folder inside a cloud-synced folder (`CloudSynced`) or
/// on a volume that cannot keep the commit protocol (`FileSystem`, with
/// "unknown" when the type cannot be read). A folder that does not exist
/// yet is judged on its nearest existing ancestor. Never downloads an
/// evicted item; reads only, keeps no state.
Result<void> check_volume_at(const std::filesystem::path& package, const qor_guard::path::LivePathGuard& guard,
                             const VolumeTypeOf& type_of = mounted_volume_type);

}  // namespace qor_package::package

namespace qor_package::cloud {

/// What one path is, links followed.
enum class Probe { Absent, File, Folder, Dataless };

/// Classifies a path without downloading it: any failed lookup other than
/// the dataless error is `Absent`.
Probe probe(const std::filesystem::path& path);

/// Why `path` lies inside a cloud-synced folder, or nullopt. Folders for
/// which `never_walked` answers true are neither probed, listed nor read
/// for attributes (the package passes its guard's test).
std::optional<std::string> cloud_synced(const std::filesystem::path& path,
                                        const std::function<bool(const std::filesystem::path&)>& never_walked);

namespace dataless_seam {
/// Tests only: paths for which this answers true behave as evicted items:
/// their lookup and listing fail with the dataless error while the thread's
/// materialisation is off, and would "download" (be counted) otherwise.
void set(std::function<bool(const std::filesystem::path&)> is_dataless);
/// How many times a faked dataless item was touched with materialisation on.
int downloads();
}  // namespace dataless_seam

}  // namespace qor_package::cloud
