// Commit validation and the commit protocol. The rename of manifest.json is
// the commit point: before it the package is the previous generation, after
// it the new one. Every byte the new manifest names is synced before the
// barrier that precedes the renames; nothing a verifying generation needs is
// removed or overwritten before the commit point (old bytes survive under
// journal names in .commit/prev).
#include <algorithm>

#include <fmt/format.h>

#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using error::RefusalCode;

std::unexpected<CommitError> fail(PackageError e) { return std::unexpected(CommitError{std::move(e)}); }

// Adds the folder of `rel` and each ancestor up to the package folder ("").
void add_dirs(std::set<std::string>& out, std::string_view rel) {
  std::size_t s = rel.rfind('/');
  while (s != std::string_view::npos) {
    rel = rel.substr(0, s);
    out.emplace(rel);
    s = rel.rfind('/');
  }
  out.emplace("");
}

}  // namespace

Result<void> Package::barrier() const {
  if (auto w = writable(); !w) return w;
  return io_.barrier(dir_, "");
}

std::expected<Validated, CommitError> Package::gate_and_validate(const TruthFiles& request, const Seqs& seqs) const {
  if (auto w = writable(); !w) return fail(w.error());
  if (auto v = check_volume(); !v) return fail(v.error());
  if (auto a = check_arrangements(request); !a) return std::unexpected(a.error());

  Validated v;
  v.log_set = commit_log_set(request);
  auto entries = log_entries_at(seqs, v.log_set);
  if (!entries) return refuse(RefusalCode::LOG_SEQ, entries.error());

  for (const auto& folder : request.carried) {
    const std::string lp = "arrangement/" + folder + "/ops.jsonl";
    auto mine = entries->find(lp);
    auto listed = manifest_.logs.find(lp);
    bool same = (mine == entries->end() && listed == manifest_.logs.end()) ||
                (mine != entries->end() && listed != manifest_.logs.end() && mine->second == listed->second);
    if (!same || rewrite_pending(lp))
      return refuse(RefusalCode::CARRIED_LOG_MOVED,
                    error::log(lp, "a carried arrangement's log is committed at its lastSeq, never moved or compacted"));
  }

  std::set<std::string> kept_new;
  for (const auto& folder : request.added_arrangements) {
    const std::string lp = "arrangement/" + folder + "/ops.jsonl";
    if (logs_.contains(lp) && !manifest_.logs.contains(lp)) kept_new.insert(lp);
  }
  for (const auto& [name, l] : logs_) {
    if (v.log_set.contains(name) || kept_new.contains(name)) continue;
    if (l.rewrite_pending())
      return refuse(RefusalCode::REMOVED_LOG_PENDING_COMPACTION,
                    error::log(name, "a compaction is pending: commit it before the arrangement is removed"));
    v.removed_logs.push_back(name);
  }

  if (request.format_version > manifest::kFormatNewest)
    return refuse(RefusalCode::FORMAT_FLOOR,
                  error::not_a_package("schema/ledger.json",
                                       fmt::format("the commit needs formatVersion {}, above the highest this core knows ({})",
                                                   request.format_version, manifest::kFormatNewest)));
  std::uint32_t target = std::clamp(std::max(request.format_version, manifest_.format_version), manifest::kFormatFloor,
                                    manifest::kFormatNewest);
  v.format_version = target;
  v.borrowed = &request;
  if ((target > manifest_.format_version && manifest_.generation != 0) || opened_format_) {
    std::optional<std::string> current;
    if (manifest_.files.contains("schema/ledger.json")) {
      auto r = read("schema/ledger.json");
      if (r) current = std::move(*r);
      else if (r.error().is<error::Io>() && !r.error().is_not_found()) return fail(r.error());
    }
    v.own = request;
    v.own->bytes["README.txt"] = std::string(readme_text());
    v.own->bytes["schema/ledger.json"] = manifest::ledger_at_format(current, target);
  }
  const TruthFiles& truth = v.truth();

  if (auto m = check_media(truth); !m) return refuse(RefusalCode::MEDIA_STEM_UNLISTED, m.error());

  for (const auto& [key, value] : truth.stale_state) {
    if (auto c = check_rel(value); !c) return refuse(RefusalCode::STALE_STATE_NOT_BLOB, c.error());
    if (key.empty() || !is_blob_path(value))
      return refuse(RefusalCode::STALE_STATE_NOT_BLOB,
                    error::not_a_package(value, fmt::format("staleState[{}] is not a content-addressed blob path",
                                                            error::quoted(key))));
  }

  // A request lists every truth file and a package holds a few logs: the
  // app-log names are gathered once. The request is sorted like the map:
  // each entry goes in at the end, and the last commit's bytes are walked
  // alongside; a file whose bytes equal what the last commit wrote there
  // keeps its digest without hashing it again.
  const std::vector<std::string_view> app_logs = app_log_names();
  auto known = committed_bytes_->begin();
  for (const auto& [path, bytes] : truth.bytes) {
    if (auto c = check_rel(path); !c) return refuse(RefusalCode::PATH_NOT_TRUTH_FILE, c.error());
    if (std::binary_search(app_logs.begin(), app_logs.end(), std::string_view(path)))
      return refuse(RefusalCode::PATH_NOT_TRUTH_FILE, error::not_a_package(path, "an app log's path, not a truth-file path"));
    while (known != committed_bytes_->end() && known->first < path) ++known;
    const bool same = known != committed_bytes_->end() && known->first == path && known->second.bytes == bytes;
    std::string sha = same ? known->second.sha256 : hash::sha256(bytes);
    v.files.emplace_hint(v.files.end(), path, manifest::FileEntry{std::move(sha), bytes.size()});
  }
  for (const char* keep : {"README.txt", "schema/ledger.json"})
    if (!v.files.contains(keep))
      if (auto it = manifest_.files.find(keep); it != manifest_.files.end()) v.files[keep] = it->second;

  for (const auto& path : truth.blobs) {
    if (auto c = check_rel(path); !c) return refuse(RefusalCode::BLOB_PATH_INVALID, c.error());
    auto sha = blob_sha(path);
    if (!sha) return refuse(RefusalCode::BLOB_PATH_INVALID, PackageError{error::Missing{path}});
    auto size = blob_size(path, *sha);
    if (!size) {
      if (size.error().is<error::Missing>()) return refuse(RefusalCode::BLOB_MISSING, size.error());
      if (size.error().is<error::Corrupt>()) return refuse(RefusalCode::BLOB_CORRUPT, size.error());
      return fail(size.error());
    }
    v.files[path] = manifest::FileEntry{*sha, *size};
  }
  return v;
}

Result<std::optional<Written>> Package::apply_commit(Validated v, const Seqs& seqs, const Observer& observer) {
  const TruthFiles& truth = v.truth();
  auto report = [&](CommitStepKind k, std::size_t i = 0) {
    if (observer) observer(CommitStep{k, i});
  };
  // 1. Log entries, the rewrite list, syncs of appended logs.
  auto entries = log_entries_at(seqs, v.log_set);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> rewrites;
  std::map<std::string, manifest::LogEntry> next_logs;
  for (const auto& [name, entry] : *entries) {
    log::Log& l = logs_.at(name);
    if (l.rewrite_pending()) rewrites.push_back(name);
    if (l.unsynced()) {
      if (auto f = io_.fsync(dir_, name); !f) return std::unexpected(f.error());
      l.clear_unsynced();
    }
    if (entry.size != 0 || manifest_.logs.contains(name) || is_arrangement_log(name)) next_logs[name] = entry;
  }
  // 2. Changed truth files, in one pass over the three sorted maps.
  std::vector<std::string> changed;
  {
    auto next = v.files.begin();
    auto cur = manifest_.files.begin();
    for (const auto& [path, bytes] : truth.bytes) {
      while (next != v.files.end() && next->first < path) ++next;
      while (cur != manifest_.files.end() && cur->first < path) ++cur;
      const bool listed = cur != manifest_.files.end() && cur->first == path;
      if (!listed || next == v.files.end() || next->first != path || cur->second.sha256 != next->second.sha256)
        changed.push_back(path);
    }
  }
  // 3. Nothing to do.
  if (changed.empty() && rewrites.empty() && v.files == manifest_.files && next_logs == manifest_.logs &&
      truth.audio == manifest_.audio && truth.stale_state == manifest_.stale_state &&
      truth.arrangements == manifest_.arrangements) {
    for (const auto& n : v.removed_logs) logs_.erase(n);
    return std::optional<Written>{};
  }
  // 4-7. Stage every temporary.
  std::set<std::string> dirs{""};
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& name : v.log_set) {
    add_dirs(dirs, name);
    if (!is_arrangement_log(name)) continue;
    auto st = io::lstat(dir_, name);
    if (st && *st) continue;
    if (auto m = io_.mkdir_all(dir_, parent_rel(name)); !m) return std::unexpected(m.error());
    if (auto w = io_.write_new(dir_, name, ""); !w) return std::unexpected(w.error());
    if (auto f = io_.fsync(dir_, name); !f) return std::unexpected(f.error());
  }
  for (const auto& path : changed) {
    if (auto m = io_.mkdir_all(dir_, parent_rel(path)); !m) return std::unexpected(m.error());
    add_dirs(dirs, path);
    const std::string tmp = fsx::temp_beside_rel(path);
    if (auto w = io_.write_new(dir_, tmp, truth.bytes.at(path)); !w) return std::unexpected(w.error());
    if (auto f = io_.fsync(dir_, tmp); !f) return std::unexpected(f.error());
    renames.emplace_back(tmp, path);
  }
  for (const auto& name : rewrites) {
    add_dirs(dirs, name);
    const std::string tmp = fsx::temp_beside_rel(name);
    if (auto w = io_.write_new(dir_, tmp, logs_.at(name).pending_content()); !w) return std::unexpected(w.error());
    if (auto f = io_.fsync(dir_, tmp); !f) return std::unexpected(f.error());
    renames.emplace_back(tmp, name);
  }
  report(CommitStepKind::Staged);
  // 9-13. Keep what the current generation needs in the journal.
  if (auto m = io_.mkdir_all(dir_, ".commit/prev"); !m) return std::unexpected(m.error());
  // Entries already there were synced by the commit that made them: only a
  // new one needs the folder synced. An entry already there is trusted only
  // when its bytes are those its name promises (a crash mid-copy, or damage,
  // leaves another file under that name); a damaged one is replaced by a
  // rename, so the name always holds a whole file.
  bool kept_new = false;
  auto keep = [&](const std::string& key, const std::string& journal, auto&& intact) -> Result<void> {
    auto loc = located_.find(key);
    if (loc == located_.end()) return {};
    std::string place = rel_of(loc->second);
    if (place.empty()) return {};
    const std::string dest = ".commit/prev/" + journal;
    if (place == dest) return {};
    auto st = io::lstat(dir_, dest);
    if (st && *st) {
      if ((*st)->is_file && intact(**st, dest)) return {};
      kept_new = true;
      const std::string tmp = fsx::temp_beside_rel(dest);
      if (auto l = io_.link_or_copy(dir_, place, tmp); !l) return l;
      return io_.rename(dir_, tmp, dest);
    }
    kept_new = true;
    return io_.link_or_copy(dir_, place, dest);
  };
  auto file_intact = [&](const manifest::FileEntry& e) {
    return [this, entry = &e](const io::Stat& st, const std::string& dest) {
      if (st.size != entry->size) return false;
      auto bytes = io::read(dir_, dest);
      return bytes && hash::sha256(*bytes) == entry->sha256;
    };
  };
  for (const auto& path : changed)
    if (auto it = manifest_.files.find(path); it != manifest_.files.end())
      if (auto k = keep(path, it->second.sha256, file_intact(it->second)); !k) return std::unexpected(k.error());
  std::vector<std::string> dropped_logs = rewrites;
  dropped_logs.insert(dropped_logs.end(), v.removed_logs.begin(), v.removed_logs.end());
  for (const auto& name : dropped_logs)
    if (auto it = manifest_.logs.find(name); it != manifest_.logs.end()) {
      const manifest::LogEntry& e = it->second;
      auto log_intact = [&](const io::Stat& st, const std::string& dest) {
        if (st.size < e.size) return false;
        auto bytes = io::read(dir_, dest);
        return bytes && log::holds_prefix(*bytes, e);
      };
      if (auto k = keep("log:" + name, "log-" + e.sha256, log_intact); !k) return std::unexpected(k.error());
    }
  for (auto it = manifest_.files.lower_bound("arrangement/");
       it != manifest_.files.end() && it->first.starts_with("arrangement/"); ++it)
    if (!v.files.contains(it->first))
      if (auto k = keep(it->first, it->second.sha256, file_intact(it->second)); !k) return std::unexpected(k.error());
  if (kept_new)
    if (auto f = io_.fsync(dir_, ".commit/prev"); !f) return std::unexpected(f.error());
  report(CommitStepKind::PreviousKept);
  // 14. The previous manifest.
  if (manifest_.generation != 0) {
    const std::string tmp = fsx::temp_beside_rel("manifest.prev.json");
    if (auto l = io_.link_or_copy(dir_, "manifest.json", tmp); !l) return std::unexpected(l.error());
    if (auto r = io_.rename(dir_, tmp, "manifest.prev.json"); !r) return std::unexpected(r.error());
  }
  report(CommitStepKind::PrevManifest);
  // 15. The next manifest.
  manifest::Manifest next;
  next.format_version = v.format_version;
  next.generation = max_generation_ + 1;
  next.saved_at = manifest::now_rfc3339();
  next.app_version = opts_.app_version;
  next.core_version = opts_.core_version;
  next.files = std::move(v.files);
  next.logs = next_logs;
  next.audio = truth.audio;
  next.stale_state = truth.stale_state;
  next.arrangements = truth.arrangements;
  next.copied_from = copied_from_ ? std::exchange(copied_from_, std::nullopt) : manifest_.copied_from;
  auto bytes = next.to_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string mtmp = fsx::temp_beside_rel("manifest.json");
  if (auto w = io_.write_new(dir_, mtmp, *bytes); !w) return std::unexpected(w.error());
  for (const auto& d : dirs)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  // 16. The barrier on the manifest's temporary is also its sync: a full
  // flush writes the file as a plain sync would, then the device cache.
  if (auto b = io_.barrier(dir_, mtmp); !b) return std::unexpected(b.error());
  report(CommitStepKind::ManifestStaged);
  report(CommitStepKind::BarrierPassed);
  // 17. Renames.
  for (std::size_t i = 0; i < renames.size(); ++i) {
    if (auto r = io_.rename(dir_, renames[i].first, renames[i].second); !r) return std::unexpected(r.error());
    if (auto it = logs_.find(renames[i].second); it != logs_.end()) it->second.rewrite_done();
    report(CommitStepKind::Replaced, i);
  }
  // 18. Commit point.
  if (auto r = io_.rename(dir_, mtmp, "manifest.json"); !r) return std::unexpected(r.error());
  report(CommitStepKind::CommitPoint);
  // 19. Durable.
  // The package folder comes last, through the barrier, which syncs it too.
  for (const auto& d : dirs)
    if (!d.empty())
      if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  if (auto b = io_.barrier(dir_, ""); !b) return std::unexpected(b.error());
  report(CommitStepKind::Durable);
  // 20. Prune the journal down to what the new and the previous manifest can
  // ask for. The journal holds a handful of entries and the manifests list
  // every file, so each listed digest is looked up among the entries (sorted)
  // rather than every digest gathered into a set.
  if (auto names = io::list(dir_, ".commit/prev")) {
    std::vector<std::string_view> sorted(names->begin(), names->end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<bool> kept(sorted.size(), false);
    std::size_t left = sorted.size();
    // Keeps the entry of that name, if the journal has one; true when it had.
    auto keep_entry = [&](std::string_view name) {
      auto at = std::lower_bound(sorted.begin(), sorted.end(), name);
      if (at == sorted.end() || *at != name) return false;
      auto i = static_cast<std::size_t>(at - sorted.begin());
      if (!kept[i]) kept[i] = true, --left;
      return true;
    };
    std::string log_name = "log-";
    for (const manifest::Manifest* m : {&next, &manifest_}) {
      for (const auto& [p, e] : m->files) {
        if (left == 0) break;
        // A blob's digest names its own file, never a journal entry; the
        // path is looked at only for a digest the journal holds.
        if (std::binary_search(sorted.begin(), sorted.end(), std::string_view(e.sha256)) && !is_blob_path(p))
          keep_entry(e.sha256);
      }
      for (const auto& [p, e] : m->logs) {
        if (left == 0) break;
        log_name.resize(4);
        log_name += e.sha256;
        keep_entry(log_name);
      }
    }
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (kept[i]) continue;
      const std::string rel = fmt::format(".commit/prev/{}", sorted[i]);
      // Only regular files are the journal's: anything else left there is
      // reported, never allowed to fail every later commit.
      auto st = io::lstat(dir_, rel);
      if (st && *st && !(*st)->is_file && !(*st)->is_symlink) {
        notices_.push_back(fmt::format("{} is not a regular file: left in place", rel));
        continue;
      }
      if (auto r = io_.remove(dir_, rel); !r) return std::unexpected(r.error());
    }
  }
  report(CommitStepKind::Pruned);
  // 21. The package now describes the new generation. The bytes written
  // are kept for the next validation (files up to 1 MiB: larger ones are
  // cheaper to hash than to hold).
  {
    auto& cache = *committed_bytes_;
    auto c = cache.begin();
    auto f = next.files.begin();
    for (const auto& [path, bytes] : truth.bytes) {
      while (c != cache.end() && c->first < path) c = cache.erase(c);
      while (f->first < path) ++f;  // every written path is listed
      const std::string& sha = f->second.sha256;
      const bool here = c != cache.end() && c->first == path;
      if (bytes.size() > (std::size_t{1} << 20)) {
        if (here) c = cache.erase(c);
      } else if (here) {
        if (c->second.sha256 != sha) c->second = CommittedBytes{bytes, sha};
        ++c;
      } else {
        cache.emplace_hint(c, path, CommittedBytes{bytes, sha});
      }
    }
    cache.erase(c, cache.end());
  }
  // Every listed file is now at its place; most already were, and keep
  // their entry. One pass over both sorted maps ("log:" keys are the logs').
  const std::string base = (root_ / "").native();
  auto in_place = [&](const fs::path& at, const std::string& rel) {
    const std::string& now = at.native();
    return now.size() == base.size() + rel.size() && now.starts_with(base) && now.ends_with(rel);
  };
  auto is_log_key = [&](const std::string& k) { return k.starts_with("log:") && !next.files.contains(k); };
  auto it = located_.begin();
  for (const auto& [p, e] : next.files) {
    while (it != located_.end() && it->first < p) it = is_log_key(it->first) ? std::next(it) : located_.erase(it);
    if (it != located_.end() && it->first == p) {
      if (!in_place(it->second, p)) it->second = root_ / p;
      ++it;
    } else {
      located_.emplace_hint(it, p, root_ / p);
    }
  }
  while (it != located_.end()) it = is_log_key(it->first) ? std::next(it) : located_.erase(it);
  // The "log:" keys sort together: only that range is walked for the logs.
  for (auto l = located_.lower_bound("log:"); l != located_.end() && l->first.starts_with("log:");)
    l = is_log_key(l->first) && !next.logs.contains(l->first.substr(4)) ? located_.erase(l) : std::next(l);
  for (const auto& [p, e] : next.logs) {
    fs::path& at = located_["log:" + p];
    if (!in_place(at, p)) at = root_ / p;
  }
  for (const auto& [p, e] : next.logs)
    if (auto it = logs_.find(p); it != logs_.end()) it->second.committed_at(e.last_seq);
  for (const auto& n : v.removed_logs) logs_.erase(n);
  opened_format_.reset();
  prev_manifest_ = manifest_.generation != 0 ? std::optional(std::move(manifest_)) : std::nullopt;
  manifest_ = std::move(next);
  max_generation_ = manifest_.generation;
  from_prev_ = false;
  return std::optional<Written>(Written{std::move(changed), manifest_.generation});
}

std::expected<CommitOutcome, CommitError> Package::try_commit_with_horizon(const TruthFiles& request, const Seqs& seqs,
                                                                           const Observer& observer) {
  auto v = gate_and_validate(request, seqs);
  if (!v) return std::unexpected(v.error());
  auto entries = log_entries_at(seqs, v->log_set);
  if (!entries) return fail(entries.error());
  CommitOutcome out;
  const std::uint64_t h = opts_.undo_horizon;
  if (h != 0) {
    const std::uint64_t bound = h > UINT64_MAX / 2 ? UINT64_MAX : 2 * h;
    for (auto& [name, l] : logs_) {
      if (l.line_count() < bound || !v->log_set.contains(name) || is_app_log(name)) continue;
      if (name != "intents.jsonl") {
        if (!is_arrangement_log(name)) continue;
        std::string folder = name.substr(12, name.size() - 12 - 10);
        if (request.carried.contains(folder) || !v->truth().bytes.contains("arrangement/" + folder + "/doc.json")) continue;
      }
      auto s = seqs.find(name);
      std::uint64_t at = s == seqs.end() ? l.last_seq().value_or(0) : s->second;
      std::uint64_t cut = at > h ? at - h : 0;
      if (name == "intents.jsonl" && request.intents_floor) cut = std::min(cut, *request.intents_floor);
      if (auto first = l.first_seq(); first && cut < *first) continue;
      if (auto c = compact_below(name, cut, at); !c) return fail(c.error());
      out.compacted.push_back(name);
    }
  }
  auto w = apply_commit(std::move(*v), seqs, observer);
  if (!w) return fail(w.error());
  out.written = std::move(*w);
  return out;
}

Result<std::optional<Written>> Package::commit(const TruthFiles& request, const Seqs& seqs, const Observer& observer) {
  auto v = gate_and_validate(request, seqs);
  if (!v) {
    if (auto* r = std::get_if<Refusal>(&v.error())) return std::unexpected(r->error);
    return std::unexpected(std::get<PackageError>(v.error()));
  }
  return apply_commit(std::move(*v), seqs, observer);
}

}  // namespace qor_package::package
