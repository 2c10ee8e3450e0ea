/*
 * Chooses the folder for rendered files and refuses one that overlaps folders belonging to another
 * program. The flag is taken first, then the environment variable, then a default under HOME; the
 * choice must be absolute. Before comparing, both sides go through cache_key, which resolves links
 * even when the folder does not exist yet, and are then compared component by component. Without
 * that step a link or an unfinished path could hide an overlap.
 */
#include "qor_engine_core/render/render.hpp"
#include "qor_engine_core/render/render_names.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <vector>

namespace fs = std::filesystem;

namespace qor_engine_core::render {

// An existing path gives its canonical form. Otherwise the walk goes up to the nearest ancestor
// that exists, resolves that, and puts the missing components back.
fs::path cache_key(const fs::path& p) {
  std::error_code ec;
  if (auto c = fs::canonical(p, ec); !ec) return c;
  fs::path lexical = p.lexically_normal();
  // A trailing "." or "/" leaves an empty last component, which would end the walk below unresolved.
  if (!lexical.has_filename() && lexical.has_relative_path()) lexical = lexical.parent_path();
  std::vector<fs::path> tail;
  fs::path head = lexical;
  while (!head.empty() && head.has_filename()) {
    tail.push_back(head.filename());
    head = head.parent_path();
    if (auto c = fs::canonical(head, ec); !ec) {
      // The tail was collected from the end, so it is added in reverse. Where /tmp links to
      // /private/tmp, a missing /tmp/a/b becomes /private/tmp/a/b.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) c /= *it;
      return c;
    }
  }
  return lexical;
}

namespace {
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.string());
  return out;
}
// Whole-component prefix: /a/bc does not lie inside /a/b.
bool prefix_of(const fs::path& a, const fs::path& b) {
  const auto pa = parts(a), pb = parts(b);
  return pa.size() <= pb.size() && std::equal(pa.begin(), pa.end(), pb.begin());
}
}  // namespace

std::expected<std::optional<fs::path>, std::string> resolve_render_cache(const std::optional<fs::path>& flag,
                                                                         const EnvReader& env) {
  auto home = env("HOME");
  // An empty HOME counts as unset, so no path is built from it.
  const bool have_home = home && !home->empty();
  fs::path path;
  if (flag) {
    path = *flag;
  } else if (auto v = env("QOR_CORE_RENDER_CACHE_DIR"); v && !v->empty()) {
    path = *v;
  } else if (have_home) {
    path = fs::path(*home) / "Library" / "Application Support" / "qor-core" / "render-cache-core";
  } else {
    // No place to keep a cache is a valid answer, not an error: the result holds an empty
    // optional.
    return std::optional<fs::path>{};
  }
  // An empty flag is refused here, whereas an empty environment variable was passed over above.
  if (!path.is_absolute()) return std::unexpected(fmt::format("the render cache {} is not an absolute path", path.string()));
  const auto key = cache_key(path);
  for (const auto& f : cpp_render_cache_dirs(env)) {
    const auto fk = cache_key(f);
    // Tested both ways, so the folders may neither be equal nor contain one another.
    if (prefix_of(key, fk) || prefix_of(fk, key))
      return std::unexpected(fmt::format(
          "the render cache {} is the C++ engine's render cache {} (equal, inside or containing it): the core keeps "
          "its own (D-452); name another with --render-cache or {}",
          path.string(), f.string(), "QOR_CORE_RENDER_CACHE_DIR"));
  }
  if (have_home) {
    const auto app = fs::path(*home) / "Library" / "Application Support" / "qorvane";
    // Tested one way only: a cache equal to the app folder or inside it is refused, but one that
    // contains it passes this test.
    if (prefix_of(cache_key(app), key))
      return std::unexpected(fmt::format(
          "the render cache {} is inside the QV app's folder {} (the core never writes the app's data,                  "
          "D-452): name a folder under the core's data dir with --render-cache or {}",
          path.string(), app.string(), "QOR_CORE_RENDER_CACHE_DIR"));
  }
  // The path is returned as it was given; the resolved key serves only the comparisons.
  return std::optional<fs::path>{path};
}

}  // namespace qor_engine_core::render
