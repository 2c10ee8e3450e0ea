#include "qor_package/volume.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor_ffi/dirfd.hpp"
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

Result<void> Package::check_volume() const {
  if (guard_) return check_volume_at(root_, *guard_);
  auto g = qor_guard::path::LivePathGuard::make();
  if (!g) return std::unexpected(PackageError{error::Guard{g.error()}});
  return check_volume_at(root_, *g);
}

}  // namespace qor_package::package
