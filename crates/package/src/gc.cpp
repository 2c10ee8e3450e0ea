// Garbage collection: gather what is referenced (manifests, loaded logs as
// the caller's keep test allows, set-aside tails, the caller's live set),
// move every other old file of the walked folders into the trash, restore
// needed files, expire and trim the trash, remove stale parts. Files only
// ever move by rename; folders are synced once, after all moves. Blobs are
// never hashed to decide whether they are referenced: the name decides.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using qor_json::Value;

// The only folders ever walked; the package folder's own files, "schema",
// ".cache", ".commit" and "trash" are never collected.
constexpr std::string_view kWalked[] = {"clips", "plugin-state", "audio",       "freezes", "intent-data",
                                        "data",  "plugin-data",  "arrangement", "stems"};
constexpr std::string_view kStores[] = {"plugin-state/", "audio/", "freezes/", "intent-data/", "data/", "stems/"};

bool in_store(std::string_view rel) {
  for (auto s : kStores)
    if (rel.starts_with(s)) return true;
  return false;
}

std::int64_t mtime_ns(const io::Stat& s) { return s.mtime * 1'000'000'000 + s.mtime_nsec; }

// Every maximal run of 0-9a-f that is exactly 64 long.
void hex_runs(std::string_view line, std::set<std::string>& out) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto hexd = [&](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!hexd(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && hexd(line[j])) ++j;
    if (j - i == 64) out.emplace(line.substr(i, 64));
    i = j;
  }
}

std::vector<std::string> sorted_list(const io::Root& dir, std::string_view rel) {
  auto names = io::list(dir, rel);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

}  // namespace

void shas_in(const Value& v, std::set<std::string>& out) {
  switch (v.type()) {
    case qor_json::Type::String: {
      std::string_view s = v.as_string();
      if (hash::is_sha256(s)) out.emplace(s);
      else if (auto d = blob_sha(s)) out.insert(std::move(*d));
      return;
    }
    case qor_json::Type::Array:
      for (const Value& e : v.as_array()) shas_in(e, out);
      return;
    case qor_json::Type::Object:
      for (const auto& m : v.as_object()) shas_in(m.value, out);
      return;
    default: return;
  }
}

std::set<std::string> Package::log_paths() const {
  std::set<std::string> out;
  for (const auto& s : opts_.app_logs) out.insert(s.name);
  for (const auto& [n, e] : manifest_.logs) out.insert(n);
  if (prev_manifest_)
    for (const auto& [n, e] : prev_manifest_->logs) out.insert(n);
  for (const auto& [n, l] : logs_) out.insert(n);
  std::erase_if(out, [](const std::string& n) { return n == "intents.jsonl" || is_arrangement_log(n); });
  return out;
}

std::set<std::string> Package::log_refs_with(const KeepTest& keep) const {
  std::set<std::string> out;
  for (const auto& [name, l] : logs_) {
    std::uint64_t cut = 0;
    if (auto it = manifest_.logs.find(name); it != manifest_.logs.end()) cut = it->second.last_seq;
    if (prev_manifest_)
      if (auto it = prev_manifest_->logs.find(name); it != prev_manifest_->logs.end()) cut = std::min(cut, it->second.last_seq);
    for (const Value& line : l.entries()) {
      auto [fwd, inv] = keep ? keep(line, cut) : std::pair{true, true};
      if (fwd && inv) {
        shas_in(line, out);
        continue;
      }
      if (!line.is_object() || (!fwd && !inv)) continue;
      auto members = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys)
          if (const Value* m = line.find(k)) shas_in(*m, out);
      };
      if (fwd) members({"params", "paramsRef"});
      if (inv) members({"inverse", "inverseRef"});
      members({"refs"});
    }
  }
  // A damaged op log is held without its lines: what any readable line of
  // the file names stays, as the file itself does.
  for (const auto& [name, why] : damaged_arr_logs_) {
    auto bytes = io::read(dir_, name);
    if (!bytes) continue;
    std::string_view rest = *bytes;
    for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
      if (auto line = qor_json::parse(rest.substr(0, lf))) shas_in(*line, out);
      rest.remove_prefix(lf + 1);
    }
  }
  return out;
}

// One collection as named steps, in the order the collection needs: what
// is referenced and protected first, then the moves into the trash, the
// restores and expiries, the trim to the budget, the stale parts, one sync
// per folder touched and the census. A stop request ends the moving steps
// early; the folders touched are synced all the same.
struct Package::GcRun {
  Package& p;
  const StopTest& stop;
  const KeepTest& keep;
  GcReport rep;
  std::set<std::string> log_set;
  /// The paths a manifest or a loaded log holds, and the caller's live paths.
  std::set<std::string> protect;
  /// The blob digests something names.
  std::set<std::string> refs;
  /// An unreadable set-aside tail holds every release back.
  bool no_release = false;
  /// The trash stamp of this run (seconds), and the clock the grace is read on.
  std::uint64_t stamp = 0;
  std::int64_t now_ns = 0;
  std::int64_t grace_ns = 0;
  std::uint64_t grace_s = 0;
  /// The folders a rename touched.
  std::set<std::string> sync;

  GcRun(Package& package, const StopTest& s, const KeepTest& k) : p(package), stop(s), keep(k) {}

  Result<GcReport> run(const std::set<std::string>& live, std::chrono::system_clock::time_point now) {
    if (auto w = p.writable(); !w) return std::unexpected(w.error());
    log_set = p.log_paths();
    gather_protected();
    refs = p.log_refs_with(keep);
    read_tails();
    add_live(live);
    set_clock(now);
    if (auto r = walk_and_move(); !r) return std::unexpected(r.error());
    if (!rep.stopped)
      if (auto r = restore_or_expire(); !r) return std::unexpected(r.error());
    if (!rep.stopped)
      if (auto r = trim_to_budget(); !r) return std::unexpected(r.error());
    if (!rep.stopped)
      if (auto r = remove_stale_parts(); !r) return std::unexpected(r.error());
    for (const auto& d : sync)
      if (auto f = p.io_.fsync(p.dir_, d); !f) return std::unexpected(f.error());
    if (!rep.stopped) census();
    return std::move(rep);
  }

  bool stopping() {
    if (stop && stop()) rep.stopped = true;
    return rep.stopped;
  }
  bool old_enough(const io::Stat& s) const {
    const std::int64_t m = mtime_ns(s);
    return m <= now_ns && now_ns - m >= grace_ns;
  }
  bool referenced(const std::string& path) const { return is_blob_path(path) && refs.contains(*blob_sha(path)); }
  std::vector<const manifest::Manifest*> manifests() const {
    return {&p.manifest_, p.prev_manifest_ ? &*p.prev_manifest_ : nullptr};
  }

  // Every path either manifest lists (files, stale states, logs) and every loaded log.
  void gather_protected() {
    for (const manifest::Manifest* m : manifests()) {
      if (m == nullptr) continue;
      for (const auto& [path, e] : m->files) protect.insert(path);
      for (const auto& [k, v] : m->stale_state) protect.insert(v);
      for (const auto& [path, e] : m->logs) protect.insert(path);
    }
    for (const auto& [n, l] : p.logs_) protect.insert(n);
  }

  // What set-aside tails name; a line that is not JSON still names every
  // digest-long hex run in it.
  void read_tails() {
    for (const auto& name : sorted_list(p.dir_, "trash")) {
      auto parsed = trash_parse(name);
      if (!parsed || !is_tail_file(parsed->first, log_set)) continue;
      auto bytes = io::read(p.dir_, "trash/" + name);
      if (!bytes) {
        rep.unreadable_tails.push_back(name);
        no_release = true;
        continue;
      }
      bool bad = false;
      std::string_view rest = *bytes;
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (auto v = qor_json::parse(line)) {
          shas_in(*v, refs);
        } else {
          bad = true;
          hex_runs(line, refs);
        }
      }
      if (bad) rep.unreadable_tails.push_back(name);
    }
  }

  // The caller's live set (digests and paths); then every protected blob path.
  void add_live(const std::set<std::string>& live) {
    for (const auto& e : live) {
      if (hash::is_sha256(e)) {
        refs.insert(e);
        continue;
      }
      protect.insert(e);
    }
    for (const auto& path : protect)
      if (auto d = blob_sha(path)) refs.insert(std::move(*d));
  }

  void set_clock(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    stamp = trash_stamp(now);
    now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.opts_.gc_grace).count();
    grace_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, p.opts_.gc_grace.count()));
  }

  // Every old file of the walked folders that nothing keeps moves into the trash.
  Result<void> walk_and_move() {
    for (auto top : kWalked) {
      if (rep.stopped) break;
      std::vector<std::string> stack{std::string(top)};
      while (!stack.empty() && !rep.stopped) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        for (const auto& name : sorted_list(p.dir_, folder)) {
          if (stopping()) break;
          const std::string rel = folder + "/" + name;
          auto st = io::lstat(p.dir_, rel);
          if (!st || !*st) continue;
          if ((*st)->is_dir) {
            stack.push_back(rel);
            continue;
          }
          const bool stays = !old_enough(**st) || no_release ||
                             (name.ends_with(".jsonl") && !is_arrangement_log(rel) && !in_store(rel)) ||
                             protect.contains(rel) || referenced(rel);
          if (stays) continue;
          if (auto r = p.io_.rename(p.dir_, rel, "trash/" + trash_name(rel, stamp)); !r)
            return std::unexpected(r.error());
          sync.insert(folder);
          sync.insert("trash");
          {
            std::lock_guard g(p.verified_->mu);
            p.verified_->map.erase(rel);
          }
          rep.trashed.push_back(rel);
          rep.trashed_bytes += (*st)->size;
        }
      }
    }
    return {};
  }

  // A trashed copy that is needed and missing goes back (when its bytes are
  // the ones expected); one past the grace that no log tail is, is removed.
  Result<void> restore_or_expire() {
    for (const auto& name : sorted_list(p.dir_, "trash")) {
      if (stopping()) break;
      auto parsed = trash_parse(name);
      if (!parsed) continue;
      const std::string& path = parsed->first;
      const bool needed = protect.contains(path) || referenced(path);
      auto place = is_plain_rel(path) ? io::lstat(p.dir_, path) : std::expected<std::optional<io::Stat>, io::OsError>{};
      const bool missing = !place || !*place;
      if (needed && missing && is_plain_rel(path) && path != "intents.jsonl" && !is_arrangement_log(path) &&
          !log_set.contains(path)) {
        auto back = restore(path);
        if (!back) return std::unexpected(back.error());
        if (*back) rep.restored.push_back(path);
        continue;
      }
      const std::uint64_t age = stamp > parsed->second ? stamp - parsed->second : 0;
      if (age < grace_s || is_tail_file(path, log_set) || no_release) continue;
      const std::string entry = "trash/" + name;
      auto st = io::lstat(p.dir_, entry);
      // A folder in the trash is never removed here: unlinking it would fail every collection.
      if (!st || !*st || (*st)->is_dir) continue;
      if (auto r = p.io_.remove(p.dir_, entry); !r) return std::unexpected(r.error());
      rep.freed_bytes += (*st)->size;
      rep.purged.push_back(path);
    }
    return {};
  }

  // A needed path back from the trash: a blob's copy must hold its digest,
  // a listed file's the digest a manifest gives it; any other is taken as it is.
  Result<bool> restore(const std::string& path) {
    std::set<std::string> expected;
    if (is_blob_path(path)) {
      expected.insert(*blob_sha(path));
    } else {
      for (const manifest::Manifest* m : manifests())
        if (m != nullptr)
          if (auto it = m->files.find(path); it != m->files.end()) expected.insert(it->second.sha256);
    }
    return p.restore_from_trash(path, [&](std::string_view cand) {
      if (expected.empty()) return true;
      const std::string inside = p.rel_of(fs::path(cand));
      if (inside.empty()) return false;
      auto h = hash_file(p.dir_, inside);
      return h && expected.contains(h->sha);
    });
  }

  // The trash trimmed to its budget, oldest first; log tails stay.
  Result<void> trim_to_budget() {
    struct Copy {
      std::uint64_t stamp;
      std::string path;
      std::uint64_t size;
      std::string file;
      auto key() const { return std::tie(stamp, path, size, file); }
    };
    std::vector<Copy> copies;
    std::uint64_t total = 0;
    for (const auto& name : sorted_list(p.dir_, "trash")) {
      auto parsed = trash_parse(name);
      if (!parsed || is_tail_file(parsed->first, log_set)) continue;
      auto st = io::lstat(p.dir_, "trash/" + name);
      if (!st || !*st || !(*st)->is_file) continue;
      copies.push_back(Copy{parsed->second, parsed->first, (*st)->size, "trash/" + name});
      total += (*st)->size;
    }
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.key() < b.key(); });
    if (no_release) return {};
    for (const auto& c : copies) {
      if (total <= p.opts_.trash_budget) break;
      if (stopping()) break;
      if (auto r = p.io_.remove(p.dir_, c.file); !r) return std::unexpected(r.error());
      rep.freed_bytes += c.size;
      rep.trimmed.push_back(c.path);
      total -= c.size;
    }
    return {};
  }

  // Partial files past the grace in .cache/tmp.
  Result<void> remove_stale_parts() {
    for (const auto& name : sorted_list(p.dir_, ".cache/tmp")) {
      if (stopping()) break;
      const std::string rel = ".cache/tmp/" + name;
      auto st = io::lstat(p.dir_, rel);
      if (!st || !*st) continue;
      if (!(*st)->is_file || !name.ends_with(".part") || !old_enough(**st)) continue;
      if (auto r = p.io_.remove(p.dir_, rel); !r) return std::unexpected(r.error());
      rep.freed_bytes += (*st)->size;
      rep.stale_parts.push_back(name);
    }
    return {};
  }

  // What the trash holds now: its bytes and its log tails.
  void census() {
    for (const auto& name : sorted_list(p.dir_, "trash")) {
      auto st = io::lstat(p.dir_, "trash/" + name);
      if (!st || !*st || !(*st)->is_file) continue;
      rep.trash_bytes += (*st)->size;
      if (auto parsed = trash_parse(name); parsed && is_tail_file(parsed->first, log_set)) ++rep.trash_tails;
    }
  }
};

Result<GcReport> Package::gc_until_with(const std::set<std::string>& live, std::chrono::system_clock::time_point now,
                                        const StopTest& stop, const KeepTest& keep) {
  return GcRun(*this, stop, keep).run(live, now);
}

}  // namespace qor_package::package
