// The loaded-image check around a plug-in load.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qor_hc_sys/load_check.hpp"

namespace qor_hc_sys {

namespace dyld {

std::vector<std::string> images() {
  std::vector<std::string> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // Entries with no name are skipped; on glibc the main program is one of them.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0)
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        // A nonzero return would end the walk at this image.
        return 0;
      },
      &out);
  return out;
}

}  // namespace dyld

namespace load_check {
namespace {

// Raised once per failed check, while g_foreign counts images: a load that brings in 3 foreign
// ones adds 3.
std::atomic<std::uint64_t> g_stops{0};
std::atomic<std::uint64_t> g_foreign{0};

// The system's own library folders on Linux.
constexpr std::string_view kSystem[] = {"/usr/lib", "/lib", "/lib64"};

void say(std::string_view line) { (void)!::write(2, line.data(), line.size()); }

}  // namespace

// Compares whole segments, so /usr/library/a.so is not inside /usr/lib. The path must also have
// more segments than the folder, so a folder is not inside itself.
bool inside(const std::string& path, const std::string& dir) {
  if (!lab_bundle::lexical_segments(path)) return false;
  auto p = lab_bundle::lexical_segments(path);
  auto d = lab_bundle::lexical_segments(dir);
  if (!d || p->size() <= d->size()) return false;
  return std::equal(d->begin(), d->end(), p->begin());
}

// Needs the image list taken before the load, and tells new images by comparing names. The result
// depends only on whether the bundle has an image of its own loaded.
std::expected<void, std::string> finish(const std::vector<std::string>& images_before,
                                        const lab_bundle::LabBundle& bundle) {
  const auto now = dyld::images();
  std::vector<std::string> brought;
  bool found = false;
  for (const auto& image : now) {
    const bool own = inside(image, bundle.path);
    // Set before the skip below, so a bundle that was loaded already still counts as found.
    found = found || own;
    if (std::find(images_before.begin(), images_before.end(), image) != images_before.end()) continue;
    bool system = false;
    for (auto dir : kSystem) system = system || inside(image, std::string(dir));
    if (!own && !system) brought.push_back(image);
  }
  if (found) {
    if (!brought.empty()) {
      g_foreign.fetch_add(brought.size());
      say(fmt::format("[qor-hc-sys] REPORT (D-22, report only): loading {} brought in {}\n", bundle.path,
                      fmt::join(brought, ", ")));
    }
    return {};
  }
  // Keeps the list from being empty, so the message names the cause even when no foreign image
  // came in. This path leaves g_foreign as it was.
  brought.emplace_back("(the bundle's executable is not among the loaded images)");
  g_stops.fetch_add(1);
  const std::string text = fmt::format("STOP: loading {} brought in {}", bundle.path, fmt::join(brought, ", "));
  say(fmt::format("[qor-hc-sys] {}\n", text));
  return std::unexpected(text);
}

std::uint64_t stops() { return g_stops.load(); }
std::uint64_t foreign_images() { return g_foreign.load(); }

}  // namespace load_check

}  // namespace qor_hc_sys
