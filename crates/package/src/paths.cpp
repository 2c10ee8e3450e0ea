// Path rules, writability, reads and the small free helpers of the package.
#include <sys/stat.h>

#include <fmt/format.h>

#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"

namespace qor_package::package {

using qor_ffi::os::Error;

std::string_view readme_text() {
  return "This folder is a Qorvane project (.qorproject).\n"
         "\n"
         "manifest.json lists every file that is part of the project, with its sha256; nothing else is trusted.\n"
         "project.json and clips/*.json are the document (canonical JSON). Each arrangement is a folder under\n"
         "arrangement/ (doc.json, its document, and ops.jsonl, its history). plugin-state/, audio/, freezes/ and\n"
         "intent-data/ hold content-addressed files named by their sha256. intents.jsonl and each ops.jsonl are\n"
         "append-only logs (undo history). .cache/ is not part of the project and is safe to delete. .lock is held\n"
         "while a core has the project open. Copy the whole folder to share it.\n";
}

// The two ends may share one slash: the prefix has 12 characters, the suffix 10 and the shortest
// match 21, so "arrangement/ops.jsonl" itself counts. Deeper paths such as
// "arrangement/a/b/ops.jsonl" count as well.
bool is_arrangement_log(std::string_view rel) {
  return rel.size() >= std::string_view("arrangement/ops.jsonl").size() && rel.starts_with("arrangement/") &&
         rel.ends_with("/ops.jsonl");
}

// Stricter than is_plain_rel, which also lets dot names and the manifests through. check_app_logs
// relies on this to keep an app log from taking a reserved name such as intents.jsonl.
Result<void> check_rel(std::string_view rel) {
  auto refuse = [&] { return std::unexpected(error::not_a_package(std::string(rel), "not a truth-file path")); };
  if (rel.empty() || rel[0] == '/') return refuse();
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view c = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty test catches "a//b" and a trailing slash as in "a/". The dot test covers ".", ".."
    // and hidden names such as ".cache" at every depth.
    if (c.empty() || c[0] == '.') return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // These names are well formed but still refused, so success here means more than good syntax.
  if (rel == "manifest.json" || rel == "manifest.prev.json" || rel == "intents.jsonl" || is_arrangement_log(rel))
    return refuse();
  return {};
}

// The rule for reading, used by Package::read: dot names like ".cache/x" pass, while ".", ".." and
// empty components do not. A NUL is refused because system calls take paths as C strings and would
// stop at it, opening a different file from the one checked.
bool is_plain_rel(std::string_view rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view c = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> blob_sha(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Cuts at the first dot, so several extensions are dropped at once: "audio/<sha>.wav.tmp" yields
  // <sha>. With no dot, find returns npos and the whole component is kept.
  last = last.substr(0, last.find('.'));
  if (!hash::is_sha256(last)) return std::nullopt;
  return std::string(last);
}

bool is_blob_path(std::string_view rel) {
  static constexpr std::string_view kStores[] = {"plugin-state/", "audio/", "freezes/", "intent-data/", "data/", "stems/"};
  bool store = false;
  for (auto s : kStores) store = store || rel.starts_with(s);
  // Both conditions are needed: a digest-named file elsewhere is not a blob, nor is a file in a
  // store whose name is not a digest. A true result guarantees that blob_sha has a value, which
  // Package::read depends on when it dereferences it.
  return store && blob_sha(rel).has_value();
}

// Turns an id into one folder name. The plain alphabet has no dot, so a hashed name, which starts
// with "h.", can't equal a plain id. Capitals are hashed too, which keeps "Ab" and "ab" apart on a
// volume that ignores case.
std::string dir_of(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64;
  for (char c : id) plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_');
  if (plain) return std::string(id);
  return "h." + hash::sha256(id).substr(0, 32);
}

Result<void> check_horizon(const OpenOptions& opts) {
  const std::uint64_t h = opts.undo_horizon;
  // Only 1 to 10 can be refused, and allow_short_horizon lets those through as well.
  if (h == 0 || h >= 11 || opts.allow_short_horizon) return {};
  return std::unexpected(error::io(
      "open options", Error::invalid_input(fmt::format("undo_horizon {} is refused: 0 (off) or at least {}", h, 11))));
}

Result<void> check_app_logs(const std::vector<AppLogSpec>& specs) {
  static constexpr std::string_view kBanned[] = {"arrangement/", "trash/", "plugin-state/", "audio/",
                                                 "freezes/",     "intent-data/", "data/", "stems/"};
  std::set<std::string> seen;
  for (const auto& s : specs) {
    bool ok = check_rel(s.name).has_value() && s.name.ends_with(".jsonl");
    for (auto b : kBanned) ok = ok && !std::string_view(s.name).starts_with(b);
    // Runs only for names that passed the earlier tests, and insert reports false for a repeat, so
    // the second use of a name is what fails. The banned prefixes end in a slash, so "audio.jsonl"
    // is allowed while "audio/x.jsonl" is not.
    ok = ok && seen.insert(s.name).second;
    if (!ok)
      return std::unexpected(error::io(
          "open options",
          Error::invalid_input(fmt::format(
              "app log {} is refused: a .jsonl truth-file path, outside arrangement/ and the blob stores, named once",
              error::quoted(s.name)))));
  }
  return {};
}

// Flattens a path into a single file name that trash_parse can reverse. The percent sign must be
// escaped too, or a literal "%2F" in a name would come back as a slash. For example, "a/b%.json"
// with stamp 7 becomes "a%2Fb%25.json.7".
std::string trash_name(std::string_view rel, std::uint64_t stamp) {
  std::string out;
  for (char c : rel) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return fmt::format("{}.{}", out, stamp);
}

std::optional<std::pair<std::string, std::uint64_t>> trash_parse(std::string_view name) {
  // The stamp follows the last dot, since the escaped path may hold dots of its own.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view num = name.substr(dot + 1);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: v * 10 + d fits in 64 bits exactly when v is at most (UINT64_MAX -
    // d) / 10, so a stamp that is too large is rejected instead of wrapping round.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  std::string head(name.substr(0, dot)), out;
  // "%2F" back to "/" first, then "%25" back to "%".
  std::string step;
  // The order of the two passes matters. An original "%2F" was stored as "%252F"; this pass finds
  // no "%2F" in it, and the next one restores "%2F". Run the other way round, it would end up as
  // "/".
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head.compare(i, 3, "%2F") == 0) { step += '/'; i += 2; }
    else step += head[i];
  }
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step.compare(i, 3, "%25") == 0) { out += '%'; i += 2; }
    else out += step[i];
  }
  return std::pair{out, v};
}

// Matches "<log>.tail-<number>-<number>", for example "intents.jsonl.tail-12-3", where the log is
// the intents log, an arrangement log or one in the given set. Text such as "1-2-3" fails because
// the second number would contain a dash. The numbers are checked for digits only, not for size.
bool is_tail_file(std::string_view label, const std::set<std::string>& logs) {
  std::size_t at = label.rfind(".tail-");
  if (at == std::string_view::npos) return false;
  std::string before(label.substr(0, at));
  std::string_view after = label.substr(at + 6);
  if (!(before == "intents.jsonl" || is_arrangement_log(before) || logs.contains(before))) return false;
  std::size_t dash = after.find('-');
  if (dash == std::string_view::npos) return false;
  auto num = [](std::string_view n) {
    if (n.starts_with('+')) n.remove_prefix(1);
    if (n.empty()) return false;
    for (char c : n)
      if (c < '0' || c > '9') return false;
    return true;
  };
  return num(after.substr(0, dash)) && num(after.substr(dash + 1));
}

// Identifies a place by device and inode, so a different folder put at the same path compares as
// different. A link is identified as itself, not as its target, and any lstat failure gives none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> dir_id(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

Result<fs::path> Package::check_root(const fs::path& path, const qor_guard::path::LivePathGuard& guard, bool rw) {
  if (auto g = guard.check(path); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A name that is only ".qorproject" is refused. So is a path with a trailing slash, because its
  // filename is empty.
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "qorproject")
    return std::unexpected(error::not_a_package(path, "a package is a .qorproject folder"));
  (void)rw;  // the volume checks run on the opened package (check_volume)
  return path;
}

Result<void> Package::writable() const {
  if (const auto* r = std::get_if<Recovery>(&mode_)) return std::unexpected(error::read_only("recovery mode: " + r->why));
  if (std::holds_alternative<Reader>(mode_))
    return std::unexpected(error::read_only(gate_ ? gate_->why() : std::string("opened as a reader")));
  // The root is looked up again on each call and compared with the identity in root_id_. Two
  // missing identities count as equal; one missing or two different ones mean the folder is no
  // longer the one opened.
  auto now = dir_id(root_);
  if ((!now && !root_id_) || (now && root_id_ && *now == *root_id_)) return {};
  return std::unexpected(error::not_a_package(
      root_, "the package folder was moved, renamed or replaced since it was opened: reopen it where it is now"));
}

// Works on the text alone, without touching the disk or resolving links. An empty result means
// "outside the root", and Package::read picks its branch by that.
std::string Package::rel_of(const fs::path& place) const {
  auto rel = place.lexically_relative(root_);
  return rel.empty() || rel.native().starts_with("..") ? std::string() : rel.generic_string();
}

// As `operator/` joins them: a separator unless the root ends in one (or is empty).
std::string Package::own_place_(std::string_view rel) const {
  const std::string& root = root_.native();
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  out += root;
  if (!root.empty() && root.back() != '/') out += '/';
  out += rel;
  return out;
}

Result<std::string> Package::read(std::string_view rel) const {
  if (!is_plain_rel(rel)) return std::unexpected(error::not_a_package(std::string(rel), "not a path inside the package"));
  const std::string key(rel);
  fs::path place = root_ / key;
  // An entry in located_ overrides the usual place under the root, and may lead outside the
  // package.
  if (auto it = located_.find(key); it != located_.end()) place = it->second;
  std::string inside = rel_of(place);
  std::expected<std::string, Error> bytes;
  if (!inside.empty()) {
    // Inside the package: every component looked up without following a link.
    auto st = io::lstat(dir_, inside);
    // A failed or empty lookup is not reported here; the read below then gives the error.
    if (st && *st && (*st)->is_symlink) return std::unexpected(PackageError{error::Symlink{place}});
    if (guard_) {
      if (auto g = guard_->check(place); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
    }
    bytes = io::read(dir_, inside);
  } else {
    // The external audio folder.
    if (auto s = fsx::refuse_symlink(place); !s) return std::unexpected(s.error());
    if (guard_) {
      if (auto g = guard_->check(place); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
    }
    auto root = io::Root::open(place.parent_path());
    // Whatever kept the parent folder from opening, the caller sees ENOENT.
    if (!root) return std::unexpected(error::io(fmt::format("read {}", key), Error::os(ENOENT)));
    bytes = io::read(*root, place.filename().string());
  }
  if (!bytes) return std::unexpected(error::io(fmt::format("read {}", key), bytes.error()));
  if (!is_blob_path(key)) return std::move(*bytes);
  {
    // The lock covers only the lookup and the later insert, not the hashing, so slow hashing
    // doesn't hold up other readers. Two threads may hash the same blob at once, and both then
    // store an entry under the same key.
    std::lock_guard g(verified_->mu);
    if (verified_->map.contains(key)) return std::move(*bytes);
  }
  // Checked until the first success for a key; later reads of that key skip the hash. A mismatch
  // is not recorded, so the next read checks again.
  if (hash::sha256(*bytes) != *blob_sha(key)) return std::unexpected(PackageError{error::Corrupt{key}});
  std::lock_guard g(verified_->mu);
  verified_->map[key] = bytes->size();
  return std::move(*bytes);
}

}  // namespace qor_package::package
