/*
 * Decides whether a path names a plugin bundle directory and finds its real location. The text of
 * the path is checked first, then LabBundle::check walks it one segment at a time, following
 * symlinks itself with a limit on their number. The bundle it returns carries the resolved path,
 * not the one passed in. The first rule broken ends the check with a Refusal that names the kind
 * and, for most kinds, the path concerned.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "qor_hc_sys/lab_bundle.hpp"
#include "qor_json/scan.hpp"

namespace qor_hc_sys::lab_bundle {
namespace {

constexpr int kMaxLinks = 32;

Refusal refuse(Refusal::Kind k, std::string path = {}) { return Refusal{k, std::move(path)}; }

// Ignores ASCII case in the name only, so the suffix must be given in lower case. The name must be
// longer than the suffix: "Synth.VST3" passes, while ".vst3" alone does not.
bool ends_with_suffix(std::string_view segment, std::string_view suffix) {
  if (segment.size() <= suffix.size()) return false;
  const auto tail = segment.substr(segment.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The <= makes a trailing slash yield a last empty segment: "a/" gives "a" and "". An empty path
  // gives one empty segment.
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

}  // namespace

std::string Refusal::text() const {
  switch (kind) {
    case Kind::NotPlain: return "not a plain absolute path";
    case Kind::Symlink: return fmt::format("a symlink: {}", path);
    case Kind::NotEntry: return fmt::format("not a bundle entry: {}", path);
    case Kind::NotFormat: return fmt::format("not a bundle of this format: {}", path);
    case Kind::TooManySymlinks: return fmt::format("too many symlinks: {}", path);
  }
  return {};
}

// Empty segments are refused, so "/", "/a//b" and "/a/" all fail, as do "." and "..".
std::optional<std::vector<std::string>> lexical_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto segments = split(path.substr(1));
  for (const auto& s : segments)
    if (s.empty() || s == "." || s == "..") return std::nullopt;
  return segments;
}

std::expected<void, Refusal> plain(const std::string& path, bool want_directory) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(refuse(Refusal::Kind::NotEntry, path));
  if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(Refusal::Kind::Symlink, path));
  if (want_directory) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refuse(Refusal::Kind::NotEntry, path));
    return {};
  }
  // A file with more than one hard link is refused as well, since it can be reached under another
  // name.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return std::unexpected(refuse(Refusal::Kind::NotEntry, path));
  return {};
}

std::expected<LabBundle, Refusal> LabBundle::check(std::string_view path, bool vst3) {
  if (!qor_json::check_utf8(path).has_value()) return std::unexpected(refuse(Refusal::Kind::NotPlain));
  auto segments = lexical_segments(path);
  if (!segments) return std::unexpected(refuse(Refusal::Kind::NotPlain));
  const std::string_view suffix = vst3 ? ".vst3" : ".component";
  if (!ends_with_suffix(segments->back(), suffix))
    return std::unexpected(refuse(Refusal::Kind::NotFormat, std::string(path)));

  // pending holds what is still to be walked, resolved the real path so far. For /a/l/x.vst3 with
  // l pointing to ../b, the link's parts go to the front of pending, ".." removes a, and the
  // result is /b/x.vst3.
  std::deque<std::string> pending(segments->begin(), segments->end());
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    std::string seg = std::move(pending.front());
    pending.pop_front();
    if (seg.empty() || seg == ".") continue;
    // Everything in resolved has been found not to be a link, so removing the last segment gives
    // the true parent. At the root ".." changes nothing.
    if (seg == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(seg));
    const std::string here = joined(resolved);
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0) return std::unexpected(refuse(Refusal::Kind::NotEntry, here));
    if (!S_ISLNK(st.st_mode)) continue;
    // 32 links may be followed and the next is refused, which also ends a loop of links.
    if (links >= kMaxLinks) return std::unexpected(refuse(Refusal::Kind::TooManySymlinks, here));
    char buf[4096];
    const ssize_t n = ::readlink(here.c_str(), buf, sizeof buf);
    // A full buffer may mean a cut-off target, so it is refused.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
      return std::unexpected(refuse(Refusal::Kind::NotEntry, here));
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (!qor_json::check_utf8(target).has_value()) return std::unexpected(refuse(Refusal::Kind::NotPlain));
    resolved.pop_back();
    const bool absolute = !target.empty() && target.front() == '/';
    if (absolute) resolved.clear();
    auto parts = split(absolute ? target.substr(1) : target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    ++links;
  }
  if (resolved.empty()) return std::unexpected(refuse(Refusal::Kind::NotPlain));
  const std::string real = joined(resolved);
  // Checked again because a link with the right suffix may lead to a directory without it.
  if (!ends_with_suffix(resolved.back(), suffix)) return std::unexpected(refuse(Refusal::Kind::NotFormat, real));
  if (auto p = plain(real, true); !p) return std::unexpected(p.error());
  return LabBundle{real, vst3};
}

}  // namespace qor_hc_sys::lab_bundle
