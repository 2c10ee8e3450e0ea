#include "qor_package/volume.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor_ffi/dirfd.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_package/package.hpp"

namespace fs = std::filesystem;

namespace qor_package::cloud {
namespace dataless_seam {
namespace {
std::mutex g_mu;
std::function<bool(const fs::path&)> g_fake;
std::atomic<bool> g_armed{false};
std::atomic<int> g_touched{0};
}  // namespace

void set(std::function<bool(const fs::path&)> is_dataless) {
  std::lock_guard g(g_mu);
  g_fake = std::move(is_dataless);
  g_armed = static_cast<bool>(g_fake);
  g_touched = 0;
}
int downloads() { return g_touched.load(); }

// True when `p` is a faked evicted item and materialisation is off (so the
// lookup gives the dataless error); counts a download when it is on. Every
// lookup of a check asks, so without a fake this is one load.
bool refuses(const std::string& p) {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  std::function<bool(const fs::path&)> f;
  {
    std::lock_guard g(g_mu);
    f = g_fake;
  }
  if (!f || !f(fs::path(p))) return false;
  if (qor_ffi::os::dataless_seam::thread_policy() == qor_ffi::os::dataless_seam::kOff) return true;
  ++g_touched;
  return false;
}
}  // namespace dataless_seam

namespace {

constexpr std::string_view kEvicted = "{} is evicted to the cloud (dataless): a cloud-synced folder";

struct Pattern {
  std::vector<std::string_view> comps;
  std::string_view label;
};
const Pattern kPatterns[] = {
    {{"Library", "Mobile Documents"}, "iCloud Drive"},
    {{"Library", "CloudStorage"}, "a File Provider folder (Dropbox, Google Drive, OneDrive, Box)"},
    {{"iCloud Drive"}, "iCloud Drive"},
    {{"Dropbox"}, "Dropbox"},
};

struct Marker {
  std::string_view rel;
  bool folder_counts;
  std::string_view label;
};
const Marker kMarkers[] = {
    {".dropbox", false, "Dropbox (a relocated Dropbox folder)"},
    {".stfolder", true, "Syncthing"},
    {".sync/IgnoreList", false, "Resilio Sync"},
};

constexpr std::string_view kXattrPrefixes[] = {"com.apple.file-provider-domain-id", "com.apple.fileprovider.fpfs",
                                               "com.apple.icloud", "com.apple.ubiquity", "com.dropbox"};

/// The entry a marker's path starts with in the folder it marks.
std::string_view marker_entry(const Marker& m) { return m.rel.substr(0, m.rel.find('/')); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (l(static_cast<unsigned char>(a[i])) != l(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool sync_journal_name(std::string_view n) {
  return n.size() >= 6 && (n.starts_with(".sync_") || n.starts_with("._sync_")) && n.ends_with(".db");
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Probe probe_at(const std::string& path) {
  if (dataless_seam::refuses(path)) return Probe::Dataless;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == EDEADLK ? Probe::Dataless : Probe::Absent;
  // Linux never sets a dataless status flag (SF_DATALESS has no equivalent).
  return S_ISDIR(st.st_mode) ? Probe::Folder : Probe::File;
}

// Steps of one folder that find a synced folder's root by its content. `at`
// is scratch space for the marker paths, kept by the caller across folders.
std::optional<std::string> root_finding(const fs::path& dir, std::string& at) {
  const std::string& d = dir.native();
  if (probe_at(d) == Probe::Dataless) return fmt::format(kEvicted, d);
  // The marker paths as `dir / rel` spells them: no separator after an
  // empty path or one that ends in a separator.
  at.assign(d);
  if (!at.empty() && at.back() != '/') at += '/';
  const std::size_t base = at.size();
  for (const auto& m : kMarkers) {
    at.resize(base);
    at += m.rel;
    switch (probe_at(at)) {
      case Probe::Absent:
        continue;
      case Probe::Folder:
        if (!m.folder_counts) continue;
        return std::string(m.label);
      case Probe::Dataless:
        return fmt::format(kEvicted, at);
      case Probe::File:
        return std::string(m.label);
    }
  }
  // The listing stops at the first journal name; a folder that cannot be
  // opened or read (other than the dataless error) is passed over.
  if (dataless_seam::refuses(d)) return fmt::format(kEvicted, d);
  auto fd = qor_ffi::os::open_dir(dir);
  if (!fd) {
    if (qor_ffi::os::is_dataless_error(fd.error())) return fmt::format(kEvicted, d);
    return std::nullopt;
  }
  if (auto found = qor_ffi::dirfd::any_name(fd->get(), sync_journal_name); found && *found)
    return std::string("Nextcloud or ownCloud");
  return std::nullopt;
}

}  // namespace

Probe probe(const fs::path& path) { return probe_at(path.native()); }

std::optional<std::string> cloud_synced(const fs::path& given, const std::function<bool(const fs::path&)>& never_walked) {
  const auto scope = qor_ffi::os::no_dataless_materialization_scope();
  // Views into `given`'s own components.
  std::vector<std::string_view> comps;
  comps.reserve(static_cast<std::size_t>(std::distance(given.begin(), given.end())));
  for (const auto& c : given) comps.push_back(c.native());
  for (const auto& pat : kPatterns) {
    const auto n = pat.comps.size();
    for (std::size_t i = 0; i + n <= comps.size(); ++i) {
      bool hit = true;
      for (std::size_t k = 0; k < n && hit; ++k) hit = iequal(comps[i + k], pat.comps[k]);
      if (hit) return fmt::format("{}: the path contains {}", pat.label, joined(pat.comps));
    }
  }
  std::error_code ec;
  fs::path dir = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) dir = given;
  std::string at;
  for (;;) {
    if (!never_walked || !never_walked(dir)) {
      if (auto f = root_finding(dir, at)) return fmt::format("{}: {} is a synced folder's root", *f, dir.string());
      for (const auto& name : qor_ffi::os::xattr_names(dir)) {
        if (name.size() < 7 || name.find("ignore") != std::string::npos) continue;
        for (auto prefix : kXattrPrefixes)
          if (std::string_view(name).starts_with(prefix))
            return fmt::format("{} carries the extended attribute {}", dir.string(), name);
      }
    }
    const auto parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

}  // namespace qor_package::cloud

namespace qor_package::package {

bool fs_allowed(std::string_view t) {
  static constexpr std::string_view kAllowed[] = {"hfs", "xfs", "apfs", "ext4", "btrfs", "f2fs", "tmpfs", "overlay"};
  for (auto a : kAllowed)
    if (t == a) return true;
  return false;
}

std::optional<VolumeType> mounted_volume_type(const fs::path& place) {
  auto m = qor_ffi::os::mount_of(place);
  if (!m) return std::nullopt;
  return VolumeType{m->fs_type, m->local};
}

Result<void> check_volume_at(const fs::path& package, const qor_guard::path::LivePathGuard& guard,
                             const VolumeTypeOf& type_of) {
  const auto scope = qor_ffi::os::no_dataless_materialization_scope();
  if (auto why = cloud::cloud_synced(package, [&](const fs::path& d) { return guard.never_walked(d); }))
    return std::unexpected(PackageError{error::CloudSynced{package, std::move(*why)}});
  fs::path place = package;
  for (;;) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0) break;
    const auto parent = place.parent_path();
    if (parent == place || parent.empty()) {
      place = "/";
      break;
    }
    place = parent;
  }
  const auto type = type_of ? type_of(place) : std::nullopt;
  const std::string name = type ? type->name : std::string("unknown");
  if (!type || !type->local || !fs_allowed(name))
    return std::unexpected(PackageError{error::FileSystem{package, name}});
  return {};
}

// The folders a passing volume check read, watched so that the next check
// at a commit's gate can tell whether its answer could differ. What the
// answer depends on, and what tells of a change to it:
// - each folder's marker entries, sync journals and extended attributes: an
//   entry of a marker's name, or of a journal's, made, removed or renamed in
//   the folder, or a change to the folder itself (attributes, mode, owner,
//   its removal or move), each reported by the watch on that folder;
// - which folder each path on the way names: one renamed or replaced (the
//   watch on its parent names it) or a mount over it (the mount table);
// - the volume's type: the mount table, and the package folder's identity,
//   which `writable` checks before.
// A way that cannot be watched like this (a link or an odd component on it,
// a marker entry already present, no inotify) is walked in full every time;
// so is every check while the tests fake evicted items.
struct Package::VolumeWatch {
  qor_ffi::Fd fd;  ///< the inotify instance; empty when nothing is watched
  /// Each watched folder, from the package folder up: its watch and the name
  /// of the folder below it on the way ("" for the package folder).
  std::vector<std::pair<int, std::string>> folders;
  std::uint64_t mounts = 0;  ///< the mount table's version when it was armed

  static constexpr std::uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

  bool armed() const { return static_cast<bool>(fd); }
  void disarm() {
    fd.reset();
    folders.clear();
  }

  // Watches every folder the check walks, before it walks them, so that a
  // change during the check shows at the next one. False (and nothing
  // watched) when the way cannot be watched.
  bool watch(const fs::path& package, const qor_guard::path::LivePathGuard& guard) {
    disarm();
    std::error_code ec;
    fs::path dir = package.is_absolute() ? package : fs::absolute(package, ec);
    if (ec) return false;
    for (const auto& c : dir.relative_path())
      if (c.empty() || c == "." || c == "..") return false;
    fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return false;
    std::string below;
    for (;;) {
      // IN_DONT_FOLLOW with IN_ONLYDIR refuses a link on the way: the check
      // would read through it what no watch here sees.
      const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kMask | IN_DONT_FOLLOW | IN_ONLYDIR);
      if (wd < 0) {
        disarm();
        return false;
      }
      folders.emplace_back(wd, below);
      if (!guard.never_walked(dir)) {
        // A marker entry already there may be a link, or a folder whose
        // content counts: such a folder is walked every time.
        for (const auto& m : cloud::kMarkers) {
          struct stat st{};
          if (::lstat((dir / cloud::marker_entry(m)).c_str(), &st) == 0 || errno != ENOENT) {
            disarm();
            return false;
          }
        }
      }
      const auto parent = dir.parent_path();
      if (parent == dir || parent.empty()) return true;
      below = dir.filename().native();
      dir = parent;
    }
  }

  // Whether an event could change the check's answer. Names are compared
  // without regard to letter case, as a case-folding folder finds them.
  bool matters(const inotify_event& e, std::string_view name) const {
    if (e.wd < 0 || (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
        name.empty())
      return true;
    const auto f = std::find_if(folders.begin(), folders.end(), [&](const auto& w) { return w.first == e.wd; });
    if (f == folders.end() || cloud::iequal(name, f->second)) return true;
    for (const auto& m : cloud::kMarkers)
      if (cloud::iequal(name, cloud::marker_entry(m))) return true;
    // Any name a sync journal's could be, whatever follows its start.
    auto starts = [&](std::string_view p) {
      return name.size() >= p.size() && cloud::iequal(name.substr(0, p.size()), p);
    };
    return starts(".sync_") || starts("._sync_");
  }

  // Reads every queued event; true when none of them matters.
  bool quiet() const {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        inotify_event e{};
        std::memcpy(&e, buf + at, sizeof e);
        const char* name = buf + at + sizeof e;
        if (matters(e, std::string_view(name, ::strnlen(name, e.len)))) return false;
        at += static_cast<ssize_t>(sizeof e + e.len);
      }
      // A read gives every queued event that fits: room left for the
      // largest one means the queue was empty.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return true;
    }
  }
};

Result<void> Package::check_volume_again_() const {
  if (!volume_watch_) volume_watch_ = std::make_shared<VolumeWatch>();
  VolumeWatch& w = *volume_watch_;
  const std::uint64_t mounts = qor_ffi::os::mount_table_version();
  const bool faked = cloud::dataless_seam::g_armed.load(std::memory_order_acquire);
  if (w.armed() && !faked && root_id_ && mounts == w.mounts && w.quiet()) return {};
  const bool watched = !faked && root_id_ && guard_ && w.watch(root_, *guard_);
  auto r = check_volume();
  if (!r || !watched) w.disarm();
  else w.mounts = mounts;
  return r;
}

Result<void> Package::check_volume() const {
  if (guard_) return check_volume_at(root_, *guard_);
  auto g = qor_guard::path::LivePathGuard::make();
  if (!g) return std::unexpected(PackageError{error::Guard{g.error()}});
  return check_volume_at(root_, *g);
}

}  // namespace qor_package::package
