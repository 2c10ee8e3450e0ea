// The identity probe of the operating system: usable volumes with their
// UUIDs, the device and inode of folders, a package's project id, and the
// admission of every path through the live-path guard and the lab.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/identity.hpp"
#include "qor_package/volume.hpp"
#include "text.hpp"

namespace qor_package::identity {
namespace {

// Written in lower case because lab_prefixed() compares it with lowered text. It ends in a hyphen,
// not a slash, so /private/tmp/qor-lab-7 and everything below it match.
constexpr std::string_view kLabPrefix = "/private/tmp/qor-lab-";
// 64 MiB. project_id() gives up once it has read more than this; a file of exactly 67108864 bytes
// still passes.
constexpr std::size_t kMaxProjectBytes = 67108864;

// Compares by component, so a trailing slash does not matter: "/Volumes/A/" yields an empty last
// component, which is dropped, and equals "/Volumes/A". Case counts and ".." is not resolved.
bool same_components(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.native().empty()) out.push_back(c.native());
    return out;
  };
  return strip(a) == strip(b);
}

bool lab_prefixed(std::string_view lowered) { return lowered.size() > 20 && lowered.starts_with(kLabPrefix); }

}  // namespace

// Upper-case hex in groups of 4, 2, 2, 2 and 6 bytes: bytes 00 to 0F give
// 00010203-0405-0607-0809-0A0B0C0D0E0F.
std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  auto hex = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += fmt::format("{:02X}", b[i]);
    return s;
  };
  return fmt::format("{}-{}-{}-{}-{}", hex(0, 4), hex(4, 6), hex(6, 8), hex(8, 10), hex(10, 16));
}

// A purely textual test that never touches the disk, so it cannot see links; allowed_why() looks
// for those itself.
bool in_lab(const fs::path& path, std::string_view lab_root) {
  if (!path.is_absolute()) return false;
  // A prefix test means nothing once ".." can climb back out, as in <root>/../other, so such a
  // path is refused outright.
  for (const auto& c : path)
    if (c == "..") return false;
  const std::string p = text::lower_utf8(path.native());
  std::string root = text::lower_utf8(lab_root);
  if (p == root) return true;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The added slash keeps a sibling out: with root /x/lab, /x/lab/a matches but /x/lab2 does not.
  if (p.starts_with(root + "/")) return true;
  return lab_prefixed(p);
}

// Each pair holds an index into mounts and the path that volumes() stats for the device number.
// Without a lab that path is the mount point itself.
std::vector<std::pair<std::size_t, fs::path>> candidate_mounts(const std::vector<qor_ffi::os::MountInfo>& mounts,
                                                               const std::optional<Lab>& lab) {
  std::vector<std::pair<std::size_t, fs::path>> out;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const auto& m = mounts[i];
    if (!m.local || m.snapshot || !package::fs_allowed(m.fs_type)) continue;
    if (!lab) {
      out.emplace_back(i, m.mount_point);
    } else if (same_components(m.mount_point, lab->mount_point)) {
      // The volume holding the lab is looked at through the lab root rather than its mount point,
      // which may lie outside the lab.
      out.emplace_back(i, lab->root);
    } else if (m.mount_point.size() > 20 && std::string_view(m.mount_point).starts_with(kLabPrefix)) {
      out.emplace_back(i, m.mount_point);
    }
  }
  return out;
}

std::vector<Volume> OsProbe::volumes() {
  std::vector<qor_ffi::os::MountInfo> table = qor_ffi::os::mounts();
  std::optional<Lab> lab;
  if (lab_root) {
    auto m = qor_ffi::os::mount_of(*lab_root);
    // If the lab's mount is not found, this placeholder stands in for it, so unless a mount has
    // that very name only mounts under kLabPrefix remain candidates.
    lab = Lab{*lab_root, m ? m->mount_point : std::string("/nonexistent-lab-mount")};
  }
  std::vector<Volume> out;
  std::set<std::uint64_t> devices;
  for (const auto& [index, look] : candidate_mounts(table, lab)) {
    const auto& m = table[index];
    if (!qor_ffi::os::mount_is_current(m)) continue;
    auto uuid = qor_ffi::os::volume_uuid(m.mount_point);
    if (!uuid || *uuid == std::array<std::uint8_t, 16>{}) continue;
    struct stat st{};
    if (::stat(look.c_str(), &st) != 0) continue;
    // Bind mounts show one file system at several mount points with one
    // device number: it is one volume. A second copy of a disk (the same
    // UUID) has a device number of its own and is listed again.
    if (!devices.insert(st.st_dev).second) continue;
    out.push_back(Volume{uuid_text(*uuid), m.mount_point, static_cast<std::uint64_t>(st.st_dev), index,
                         package::fs_allowed(m.fs_type)});
  }
  // Volume::index points into this table and path_of() reads it back. A later call replaces the
  // table, so volumes from an earlier call must not be used with the new one.
  mounts = std::move(table);
  return out;
}

// Callers must use the returned path, which is the guard's result and may differ from the
// argument. Without a guard every path is refused.
std::expected<fs::path, Refused> OsProbe::allowed_why(const fs::path& path) const {
  if (!guard) return std::unexpected(Refused::Guard);
  if (lab_root) {
    if (!in_lab(path, *lab_root)) return std::unexpected(Refused::OutsideLab);
    // For a prefixed path the walk starts at /private/tmp, so the qor-lab- folder itself is also
    // checked for being a link. Otherwise only components below the lab root are checked.
    const fs::path base = lab_prefixed(text::lower_utf8(path.native())) ? fs::path("/private/tmp") : fs::path(*lab_root);
    // Walk down from the base, one component at a time, never following a link.
    const fs::path rel = path.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") {
      fs::path at = base;
      for (const auto& c : rel) {
        if (c.native().empty() || c == ".") continue;
        at /= c;
        struct stat st{};
        // Below a component that does not exist there is nothing left to inspect, so the walk
        // stops and the guard decides.
        if (::lstat(at.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) return std::unexpected(Refused::LinkInLab);
      }
    }
  }
  auto g = guard->check(path);
  if (!g) return std::unexpected(Refused::Guard);
  // The guard's path is tested again, because the first test covered only the path as given.
  if (lab_root && !in_lab(*g, *lab_root)) return std::unexpected(Refused::Guard);
  return *g;
}

// Missing is a definite answer; a refused path or any other error gives the default answer, so a
// failure is not mistaken for an absent folder.
FolderAnswer OsProbe::folder(const fs::path& path) {
  auto p = allowed_why(path);
  if (!p) return {};
  struct stat st{};
  if (::lstat(p->c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? FolderAnswer{FolderAnswer::Missing} : FolderAnswer{};
  // Since lstat does not follow links, a link to a folder counts as Missing too.
  if (!S_ISDIR(st.st_mode)) return {FolderAnswer::Missing};
  return {FolderAnswer::Dir, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Needs an earlier volumes() call to fill the table. Only ENOENT from the lookup means Gone; a
// path that is found but refused gives the default answer.
PathAnswer OsProbe::path_of(const Volume& volume, std::uint64_t inode) {
  if (volume.index >= mounts.size()) return {};
  const auto& m = mounts[volume.index];
  auto r = qor_ffi::os::path_of_inode(m, inode);
  if (!r) return r.error().is(ENOENT) ? PathAnswer{PathAnswer::Gone} : PathAnswer{};
  fs::path found = *r;
  if (found.is_relative()) found = fs::path(m.mount_point) / found;
  auto p = allowed_why(found);
  if (!p) return {};
  return {PathAnswer::Found, *p};
}

// The manifest only has to exist as a regular file; its content is not read. The id comes from
// project.json, and unreadable, oversized or malformed content gives the default answer, not
// Missing.
IdAnswer OsProbe::project_id(const fs::path& path) {
  auto p = allowed_why(path);
  if (!p) return {};
  struct stat st{};
  if (::lstat((*p / "manifest.json").c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? IdAnswer{IdAnswer::Missing} : IdAnswer{};
  if (!S_ISREG(st.st_mode)) return {IdAnswer::Missing};
  // Inside a package nothing is reached through a link.
  int fd = ::open((*p / "project.json").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A link at project.json makes O_NOFOLLOW fail with ELOOP, which lands in the default answer.
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? IdAnswer{IdAnswer::Missing} : IdAnswer{};
  qor_ffi::Fd owned(fd);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxProjectBytes) return {};
  }
  auto v = qor_json::parse(bytes);
  if (!v || !v->is_object()) return {};
  const auto* id = v->find("id");
  if (id == nullptr || !id->is_string()) return {};
  return {IdAnswer::Id, std::string(id->as_string())};
}

}  // namespace qor_package::identity
