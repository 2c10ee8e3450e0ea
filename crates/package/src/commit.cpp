// Commit validation and the commit protocol. The rename of manifest.json is
// the commit point: before it the package is the previous generation, after
// it the new one. Every byte the new manifest names is synced before the
// barrier that precedes the renames; nothing a verifying generation needs is
// removed or overwritten before the commit point (old bytes survive under
// journal names in .commit/prev).
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "qor_ffi/dirfd.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using error::RefusalCode;

std::unexpected<CommitError> fail(PackageError e) { return std::unexpected(CommitError{std::move(e)}); }

// Moves `it` through a sorted map to the first key not below `key`; true
// when that key is `key`. One three-way compare a step: the walks of a
// commit go over thousands of keys, most of them equal.
template <class It>
bool seek(It& it, const It& end, std::string_view key) {
  int c = 1;
  while (it != end && (c = std::string_view(it->first).compare(key)) < 0) ++it;
  return it != end && c == 0;
}

// Where two file lists of the same paths differ (sorted); none when their
// paths differ.
std::optional<std::vector<std::string>> differences(const std::map<std::string, manifest::FileEntry>& a,
                                                    const std::map<std::string, manifest::FileEntry>& b) {
  if (a.size() != b.size()) return std::nullopt;
  std::vector<std::string> out;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return std::nullopt;
    if (i->second != j->second) out.push_back(i->first);
  }
  return out;
}

}  // namespace

// The folders the commits work in, each reached once from the package folder
// without following a link and then held. In each step of a commit, before
// its first use, every name on the way is looked at again (no link followed),
// and a held folder is used only while its name still holds it (device and
// inode: a held descriptor keeps its inode from being reused); one moved or
// replaced meanwhile is reached anew, as a walk from the package folder would
// reach it, so nothing is written where a walk would not write. A step's own
// operations run back to back; between steps the observer runs, and between
// commits anything may. A commit lets go of the folders it did not use.
class Package::HeldFolders {
 public:
  /// The next step begins: every held folder is looked at again before its next use.
  void next_step() { ++step_; }

  /// The folder `rel` below `root` ("" is `root` itself).
  std::expected<const io::Root*, io::OsError> dir(const io::Root& root, std::string_view rel) {
    const io::Root* at = &root;
    if (rel.empty()) return at;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = rel.find('/', start);
      const std::string_view upto = rel.substr(0, slash);
      const std::string_view comp = upto.substr(start);
      auto it = held_.find(upto);
      if (it != held_.end() && it->second.checked_in != step_) {
        auto st = io::lstat(*at, comp);
        if (!st || !*st || !(*st)->is_dir || (*st)->dev != it->second.dev || (*st)->ino != it->second.ino) {
          held_.erase(it);
          it = held_.end();
        }
      }
      if (it == held_.end()) {
        auto r = io::Root::below(*at, comp);
        if (!r) return std::unexpected(r.error());
        auto st = io::lstat(*r, "");
        if (!st) return std::unexpected(st.error());
        it = held_.emplace(std::string(upto), Held{std::move(*r), (*st)->dev, (*st)->ino}).first;
      }
      it->second.checked_in = step_;
      it->second.used = true;
      at = &it->second.root;
      if (slash == std::string_view::npos) return at;
      start = slash + 1;
    }
  }

  /// The folder that holds `rel`'s last component, and that component.
  std::optional<std::pair<const io::Root*, std::string_view>> place_of(const io::Root& root, std::string_view rel) {
    const std::size_t s = rel.rfind('/');
    if (s == std::string_view::npos) return std::pair{&root, rel};
    auto d = dir(root, rel.substr(0, s));
    if (!d) return std::nullopt;
    return std::pair{*d, rel.substr(s + 1)};
  }

  /// Closes the folders no use asked for since the last call.
  void let_go_of_unused() {
    for (auto it = held_.begin(); it != held_.end();)
      it = std::exchange(it->second.used, false) ? std::next(it) : held_.erase(it);
  }

 private:
  struct Held {
    io::Root root;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t checked_in = 0;  ///< the step in which its name was last looked at
    bool used = false;
  };
  std::map<std::string, Held, std::less<>> held_;
  std::uint64_t step_ = 1;
};

struct Package::ListedDigests {
  std::unordered_map<std::string, std::uint32_t> count;

  void add(const std::string& path, const manifest::FileEntry& e) {
    if (!is_blob_path(path)) ++count[e.sha256];
  }
  void remove(const std::string& path, const manifest::FileEntry& e) {
    if (is_blob_path(path)) return;
    if (auto it = count.find(e.sha256); it != count.end() && --it->second == 0) count.erase(it);
  }
  bool lists(std::string_view digest) const { return count.contains(std::string(digest)); }
};

// Each entry's path, bytes and digest lie one after another in one buffer,
// the entries in path order: a validation compares every file of a request
// with it, front to back, and reads it as one run of memory instead of a
// node and two allocations a file. An entry that changes is written anew at
// the end; the buffer is laid out again in order once most of it is stale.
struct Package::CommittedRecord {
  struct Entry {
    std::size_t at = 0;
    std::uint32_t path_size = 0;
    std::uint32_t bytes_size = 0;
    std::uint32_t sha_size = 0;
  };
  std::string text;
  std::vector<Entry> entries;
  std::size_t stale = 0;  ///< bytes of `text` no entry names

  std::string_view path(const Entry& e) const { return {text.data() + e.at, e.path_size}; }
  std::string_view bytes(const Entry& e) const { return {text.data() + e.at + e.path_size, e.bytes_size}; }
  std::string_view sha256(const Entry& e) const {
    return {text.data() + e.at + e.path_size + e.bytes_size, e.sha_size};
  }
  static std::size_t size_of(const Entry& e) { return std::size_t{e.path_size} + e.bytes_size + e.sha_size; }

  // The first entry whose path is not below `key`.
  std::vector<Entry>::iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [&](const Entry& e, std::string_view k) { return path(e) < k; });
  }

  /// Adds an entry after every other (the caller keeps them in path order).
  void push_back(std::string_view p, std::string_view b, std::string_view sha) {
    entries.push_back(Entry{text.size(), static_cast<std::uint32_t>(p.size()), static_cast<std::uint32_t>(b.size()),
                            static_cast<std::uint32_t>(sha.size())});
    text.append(p).append(b).append(sha);
  }

  /// Records `b` and its digest as what `p` holds now.
  void set(std::string_view p, std::string_view b, std::string_view sha) {
    auto it = lower_bound(p);
    if (it == entries.end() || path(*it) != p) it = entries.insert(it, Entry{});
    else stale += size_of(*it);
    *it = Entry{text.size(), static_cast<std::uint32_t>(p.size()), static_cast<std::uint32_t>(b.size()),
                static_cast<std::uint32_t>(sha.size())};
    text.append(p).append(b).append(sha);
  }

  void erase(std::string_view p) {
    auto it = lower_bound(p);
    if (it == entries.end() || path(*it) != p) return;
    stale += size_of(*it);
    entries.erase(it);
  }

  void clear() {
    text.clear();
    entries.clear();
    stale = 0;
  }

  /// Lays the entries out in order again when most of the buffer is stale.
  void tidy() {
    if (stale <= text.size() / 2) return;
    CommittedRecord fresh;
    fresh.text.reserve(text.size() - stale);
    fresh.entries.reserve(entries.size());
    for (const Entry& e : entries) fresh.push_back(path(e), bytes(e), sha256(e));
    *this = std::move(fresh);
  }
};

Result<void> Package::barrier() const {
  if (auto w = writable(); !w) return w;
  return io_.barrier(dir_, "");
}

std::expected<Validated, CommitError> Package::gate_and_validate(const TruthFiles& request, const Seqs& seqs) const {
  return validate_into_(request, seqs, {}, nullptr);
}

std::expected<Validated, CommitError> Package::validate_into_(const TruthFiles& request, const Seqs& seqs,
                                                              std::map<std::string, manifest::FileEntry> reuse,
                                                              const std::vector<std::string>* reuse_differs_at) const {
  if (auto w = writable(); !w) return fail(w.error());
  if (auto v = check_volume_again_(); !v) return fail(v.error());
  if (auto a = check_arrangements(request); !a) return std::unexpected(a.error());

  Validated v;
  v.log_set = commit_log_set(request);
  auto entries = log_entries_at(seqs, v.log_set);
  if (!entries) return refuse(RefusalCode::LogSeq, entries.error());

  for (const auto& folder : request.carried) {
    const std::string lp = "arrangement/" + folder + "/ops.jsonl";
    auto mine = entries->find(lp);
    auto listed = manifest_.logs.find(lp);
    bool same = (mine == entries->end() && listed == manifest_.logs.end()) ||
                (mine != entries->end() && listed != manifest_.logs.end() && mine->second == listed->second);
    if (!same || rewrite_pending(lp))
      return refuse(RefusalCode::CarriedLogMoved,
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
      return refuse(RefusalCode::RemovedLogPendingCompaction,
                    error::log(name, "a compaction is pending: commit it before the arrangement is removed"));
    v.removed_logs.push_back(name);
  }

  if (request.format_version > manifest::kFormatNewest)
    return refuse(RefusalCode::FormatFloor,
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

  if (auto m = check_media(truth); !m) return refuse(RefusalCode::MediaStemUnlisted, m.error());

  for (const auto& [key, value] : truth.stale_state) {
    if (auto c = check_rel(value); !c) return refuse(RefusalCode::StaleStateNotBlob, c.error());
    if (key.empty() || !is_blob_path(value))
      return refuse(RefusalCode::StaleStateNotBlob,
                    error::not_a_package(value, fmt::format("staleState[{}] is not a content-addressed blob path",
                                                            error::quoted(key))));
  }

  // A request lists every truth file and a package holds a few logs: the
  // app-log names are gathered once. The request and the last commit's bytes
  // are sorted alike and walked together: a file whose bytes equal what the
  // last commit wrote there keeps its digest without hashing it again, and a
  // path the last commit wrote passed the path rules then (they look at the
  // path alone).
  const std::vector<std::string_view> app_logs = app_log_names();
  static const CommittedRecord kNothingRecorded;
  const CommittedRecord& record = committed_bytes_ ? *committed_bytes_ : kNothingRecorded;
  const auto& recorded = record.entries;
  std::size_t known = 0;
  auto app_log = app_logs.begin();
  v.record_epoch = committed_bytes_epoch_;
  std::vector<manifest::FileEntry> fresh;  // the entries of v.unrecorded, in its order
  // The request's nodes and bytes lie wherever its builder put them, mostly
  // out of the cache by now: the bytes of the file a few places ahead are
  // asked for while this one is compared, so that their loads overlap.
  constexpr int kAhead = 4;
  auto ahead = truth.bytes.begin();
  for (int i = 0; i < kAhead && ahead != truth.bytes.end(); ++i) ++ahead;
  for (const auto& [path, bytes] : truth.bytes) {
    if (ahead != truth.bytes.end()) {
      __builtin_prefetch(ahead->second.data());
      ++ahead;
    }
    int c = 1;
    while (known < recorded.size() && (c = record.path(recorded[known]).compare(path)) < 0) ++known;
    const bool written = known < recorded.size() && c == 0;
    v.recorded_kept += written ? 1 : 0;
    if (!written)
      if (auto r = check_rel(path); !r) return refuse(RefusalCode::PathNotTruthFile, r.error());
    while (app_log != app_logs.end() && *app_log < path) ++app_log;
    if (app_log != app_logs.end() && *app_log == path)
      return refuse(RefusalCode::PathNotTruthFile, error::not_a_package(path, "an app log's path, not a truth-file path"));
    if (!written || record.bytes(recorded[known]) != bytes) {
      v.unrecorded.push_back(path);
      fresh.push_back(manifest::FileEntry{hash::sha256(bytes), bytes.size()});
    }
  }

  // The record lists what the current manifest lists for each file the last
  // commit wrote. When the request names exactly the recorded paths, and the
  // current manifest lists nothing else but the request's blobs and the
  // README and ledger it keeps, the next list has the current one's paths:
  // it is the reused list (whose differences from the current one are
  // known) with those differences and the unrecorded files set, and it
  // differs from the current list at most there and at its blobs.
  const auto same_paths = [&] {
    if (reuse_differs_at == nullptr || v.own || v.recorded_kept != truth.bytes.size() ||
        recorded.size() != truth.bytes.size())
      return false;
    std::size_t others = truth.blobs.size();
    for (const char* keep : {"README.txt", "schema/ledger.json"})
      others += !truth.bytes.contains(keep) && manifest_.files.contains(keep) ? 1 : 0;
    if (manifest_.files.size() != truth.bytes.size() + others) return false;
    return std::ranges::all_of(truth.blobs, [&](const std::string& b) {
      return manifest_.files.contains(b) && !truth.bytes.contains(b);
    });
  }();
  v.files = std::move(reuse);
  // Each path patched must be in both lists; the walk below sets every entry
  // again, so a patch given up half-way leaves nothing behind.
  const auto patched = [&] {
    for (const auto& path : *reuse_differs_at) {
      auto at = v.files.find(path);
      auto cur = manifest_.files.find(path);
      if (at == v.files.end() || cur == manifest_.files.end()) return false;
      at->second = cur->second;
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      auto at = v.files.find(v.unrecorded[i]);
      if (at == v.files.end()) return false;
      at->second = fresh[i];
    }
    return true;
  };
  if (same_paths && patched()) {
    v.differs_at = v.unrecorded;
  } else {
    // The reused list keeps the nodes of the paths it shares with the
    // request; they are most or all of them.
    auto slot = v.files.begin();
    std::size_t rec = 0;
    std::size_t next_fresh = 0;
    for (const auto& [path, bytes] : truth.bytes) {
      int c = 1;
      while (slot != v.files.end() && (c = slot->first.compare(path)) < 0) slot = v.files.erase(slot);
      if (slot == v.files.end() || c != 0) slot = v.files.emplace_hint(slot, path, manifest::FileEntry{});
      if (next_fresh < fresh.size() && v.unrecorded[next_fresh] == path) {
        slot->second = fresh[next_fresh++];
      } else {
        // A file not hashed anew is one the record holds.
        while (record.path(recorded[rec]) != path) ++rec;
        slot->second.sha256 = record.sha256(recorded[rec]);
        slot->second.size = bytes.size();
      }
      ++slot;
    }
    v.files.erase(slot, v.files.end());
    for (const char* keep : {"README.txt", "schema/ledger.json"})
      if (!v.files.contains(keep))
        if (auto it = manifest_.files.find(keep); it != manifest_.files.end()) v.files[keep] = it->second;
  }

  std::vector<std::string> blobs_changed;
  for (const auto& path : truth.blobs) {
    if (auto c = check_rel(path); !c) return refuse(RefusalCode::BlobPathInvalid, c.error());
    auto sha = blob_sha(path);
    if (!sha) return refuse(RefusalCode::BlobPathInvalid, PackageError{error::Missing{path}});
    auto size = blob_size(path, *sha);
    // A plug-in state lost from the package stays as the manifest lists it:
    // listed in the package that lost it, left out of a copy made without
    // it. Its slot keeps the reference either way, and open names the loss.
    // One the engine may not reach is left where it is, still listed: it
    // is the slot's again once it can be read.
    const auto kept_out = [&] {
      const auto* io = size.error().get<error::Io>();
      return io && (io->err.is(EACCES) || io->err.is(EPERM));
    };
    if (!size && path.starts_with("plugin-state/") &&
        (size.error().is<error::Missing>() || size.error().is<error::Corrupt>() || kept_out())) {
      auto listed = manifest_.files.find(path);
      if (listed == manifest_.files.end()) continue;
      if (listed->second.sha256 == *sha) {
        v.files[path] = listed->second;
        continue;
      }
    }
    // An audio file this package was copied without (its bytes were not its
    // name's) stays out of it: the clips that play it open as missing.
    if (!size && size.error().is<error::Missing>() && path.starts_with("audio/") && !manifest_.files.contains(path) &&
        not_copied_entries().contains(path))
      continue;
    if (!size) {
      if (size.error().is<error::Missing>()) return refuse(RefusalCode::BlobMissing, size.error());
      if (size.error().is<error::Corrupt>()) return refuse(RefusalCode::BlobCorrupt, size.error());
      return fail(size.error());
    }
    manifest::FileEntry& entry = v.files[path];
    if (v.differs_at && !(entry.sha256 == *sha && entry.size == *size)) blobs_changed.push_back(path);
    entry = manifest::FileEntry{*sha, *size};
  }
  if (!blobs_changed.empty()) {
    std::vector<std::string> all;
    std::ranges::set_union(*v.differs_at, blobs_changed, std::back_inserter(all));
    v.differs_at = std::move(all);
  }
  // Built from the request, the list is compared with the current one whole,
  // so that the commits after this one can start from what changed.
  if (!v.differs_at) v.differs_at = differences(v.files, manifest_.files);
  return v;
}

// One run of the protocol over a validated request: each step in the order
// the protocol needs, and what one step hands to the next. The observer is
// told of each step as it is passed, so that tests can stop a commit at any.
struct Package::CommitRun {
  Package& p;
  Validated v;
  const TruthFiles& truth;
  const Observer& observer;
  /// The logs the next manifest lists, and those whose pending rewrite lands now.
  std::map<std::string, manifest::LogEntry> next_logs;
  std::vector<std::string> rewrites;
  /// The truth files whose bytes differ from what the current manifest lists.
  std::vector<std::string> changed;
  /// Every folder written into ("" is the package folder), and the renames of
  /// staged temporaries onto their places.
  std::set<std::string> dirs{""};
  std::vector<std::pair<std::string, std::string>> renames;
  /// How many of `renames` have replaced their targets.
  std::size_t renamed = 0;
  bool kept_new = false;
  manifest::Manifest next;
  manifest::ManifestText text;
  std::string manifest_tmp;
  /// The digests the new and the previous manifest list, the package's at install.
  std::shared_ptr<ListedDigests> digests;

  HeldFolders& folders;

  CommitRun(Package& package, Validated validated, const Observer& obs)
      : p(package), v(std::move(validated)), truth(v.truth()), observer(obs), folders(held_of(package)) {
    folders.next_step();
  }
  ~CommitRun() { folders.let_go_of_unused(); }

  static HeldFolders& held_of(Package& package) {
    if (!package.held_folders_) package.held_folders_ = std::make_shared<HeldFolders>();
    return *package.held_folders_;
  }

  // Runs `op` with the held folder of `rel` and its last component; when
  // that folder cannot be reached, with the package folder and `rel`, which
  // walks there as the operation always did and fails as it did.
  template <class Op>
  auto in_place(std::string_view rel, Op&& op) {
    if (auto at = folders.place_of(p.dir_, rel)) return op(*at->first, at->second);
    return op(p.dir_, rel);
  }

  // Makes the folder of `rel` (with missing parents) unless it is there,
  // reached without following a link. Gives the folder, checked against its
  // name just now, when it is held (null when it is not).
  Result<const io::Root*> ensure_folder(std::string_view rel) {
    const std::string_view dir = rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/'));
    if (dir.empty()) return &p.dir_;
    if (auto d = folders.dir(p.dir_, dir)) return *d;
    if (auto m = p.io_.mkdir_all(p.dir_, dir); !m) return std::unexpected(m.error());
    return nullptr;
  }

  // Syncs the folder `rel` ("" is the package folder) through its held
  // descriptor; `full` through the barrier.
  Result<void> sync_folder(std::string_view rel, bool full = false) {
    auto d = folders.dir(p.dir_, rel);
    const io::Root& at = d ? **d : p.dir_;
    const std::string_view name = d ? std::string_view() : rel;
    return full ? p.io_.barrier(at, name) : p.io_.fsync(at, name);
  }

  // A rename within one folder.
  Result<void> rename_beside(std::string_view from, std::string_view to) {
    const std::size_t s = from.rfind('/');
    const std::size_t t = to.rfind('/');
    if (s != t ||
        from.substr(0, s == std::string_view::npos ? 0 : s) != to.substr(0, t == std::string_view::npos ? 0 : t))
      return p.io_.rename(p.dir_, from, to);
    const std::string_view leaf = to.substr(t == std::string_view::npos ? 0 : t + 1);
    return in_place(from, [&](const io::Root& r, std::string_view name) {
      return p.io_.rename(r, name, &r == &p.dir_ ? to : leaf);
    });
  }

  void report(CommitStepKind k, std::size_t i = 0) const {
    folders.next_step();
    if (observer) observer(CommitStep{k, i});
  }

  Result<std::optional<Written>> run(const Seqs& seqs) {
    if (auto l = gather_logs(seqs); !l) return std::unexpected(l.error());
    find_changed();
    if (nothing_to_do()) {
      for (const auto& n : v.removed_logs) p.logs_.erase(n);
      p.spare_files_ = std::move(v.files);
      p.spare_differs_at_.emplace();  // it equals the current list
      return std::optional<Written>{};
    }
    // A try that fails before its commit point leaves none of its
    // temporaries behind: the package stays its last generation, as it lay.
    struct Temps {
      CommitRun& run;
      bool done = false;
      ~Temps() {
        if (done) return;
        for (std::size_t i = run.renamed; i < run.renames.size(); ++i)
          (void)run.p.io_.remove(run.p.dir_, run.renames[i].first);
        if (!run.manifest_tmp.empty()) (void)run.p.io_.remove(run.p.dir_, run.manifest_tmp);
      }
    } temps{*this};
    if (auto s = stage(); !s) return std::unexpected(s.error());
    report(CommitStepKind::Staged);
    if (auto k = keep_previous(); !k) return std::unexpected(k.error());
    report(CommitStepKind::PreviousKept);
    if (auto k = keep_prev_manifest(); !k) return std::unexpected(k.error());
    report(CommitStepKind::PrevManifest);
    if (auto w = write_manifest(); !w) return std::unexpected(w.error());
    report(CommitStepKind::ManifestStaged);
    report(CommitStepKind::BarrierPassed);
    if (auto r = rename_all(); !r) return std::unexpected(r.error());
    if (auto r = p.io_.rename(p.dir_, manifest_tmp, "manifest.json"); !r) return std::unexpected(r.error());
    temps.done = true;
    report(CommitStepKind::CommitPoint);
    if (auto d = make_durable(); !d) return std::unexpected(d.error());
    report(CommitStepKind::Durable);
    if (auto j = prune_journal(); !j) return std::unexpected(j.error());
    report(CommitStepKind::Pruned);
    remember_bytes();
    update_locations();
    return std::optional<Written>(install());
  }

  // The log entries the next manifest lists, the logs whose rewrite lands,
  // and a sync of every log appended to since its last sync.
  Result<void> gather_logs(const Seqs& seqs) {
    auto entries = p.log_entries_at(seqs, v.log_set);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& [name, entry] : *entries) {
      log::Log& l = p.logs_.at(name);
      if (l.rewrite_pending()) rewrites.push_back(name);
      if (l.unsynced()) {
        // The unsynced lines went through the held append handle, so it is
        // synced as it is; without one, the file is opened by name.
        auto f = l.has_handle() ? p.io_.fsync(l.handle(), p.dir_, name) : p.io_.fsync(p.dir_, name);
        if (!f) return std::unexpected(f.error());
        l.clear_unsynced();
      }
      if (entry.size != 0 || p.manifest_.logs.contains(name) || is_arrangement_log(name)) next_logs[name] = entry;
    }
    return {};
  }

  // One pass over the three sorted maps, or a look at the paths where the
  // next list can differ from the current one when validation knows them
  // (a blob's path among them is no truth file).
  void find_changed() {
    if (v.differs_at) {
      for (const auto& path : *v.differs_at)
        if (truth.bytes.contains(path) && v.files.at(path).sha256 != p.manifest_.files.at(path).sha256)
          changed.push_back(path);
      return;
    }
    auto nx = v.files.begin();
    auto cur = p.manifest_.files.begin();
    for (const auto& [path, bytes] : truth.bytes) {
      const bool next_lists = seek(nx, v.files.end(), path);
      const bool listed = seek(cur, p.manifest_.files.end(), path);
      if (!listed || !next_lists || cur->second.sha256 != nx->second.sha256) changed.push_back(path);
    }
  }

  bool nothing_to_do() const {
    const manifest::Manifest& m = p.manifest_;
    // A package read at an older format whose files already have the newer
    // forms still has its manifest written at the format it is now.
    return !truth.new_generation && changed.empty() && rewrites.empty() && v.files == m.files && next_logs == m.logs &&
           truth.audio == m.audio && truth.stale_state == m.stale_state && truth.arrangements == m.arrangements &&
           v.format_version == m.format_version;
  }

  // Every temporary written and synced beside its place: new arrangement op
  // logs (empty, in place), changed truth files and rewritten logs.
  Result<void> stage() {
    io::Io& io = p.io_;
    for (const auto& name : v.log_set) {
      add_dirs(dirs, name);
      if (!is_arrangement_log(name)) continue;
      auto st = io::lstat(p.dir_, name);
      if (st && *st) continue;
      if (auto m = io.mkdir_all(p.dir_, parent_rel(name)); !m) return m;
      if (auto w = io.write_new(p.dir_, name, ""); !w) return w;
      if (auto f = io.fsync(p.dir_, name); !f) return f;
    }
    for (const auto& path : changed) {
      auto at = ensure_folder(path);
      if (!at) return std::unexpected(at.error());
      add_dirs(dirs, path);
      if (auto s = stage_one(*at, path, truth.bytes.at(path)); !s) return s;
    }
    for (const auto& name : rewrites) {
      add_dirs(dirs, name);
      if (auto s = stage_one(nullptr, name, p.logs_.at(name).pending_content()); !s) return s;
    }
    return {};
  }

  // The temporary is synced through the descriptor that wrote it. `at` is
  // the folder of `rel` when the caller has just checked it (else null).
  Result<void> stage_one(const io::Root* at, const std::string& rel, std::string_view bytes) {
    const std::string tmp = fsx::temp_beside_rel(rel);
    auto write_and_sync = [&](const io::Root& r, std::string_view n) -> Result<void> {
      auto fd = p.io_.write_new_held(r, n, bytes);
      if (!fd) return std::unexpected(fd.error());
      return p.io_.fsync(fd->get(), r, n);
    };
    const std::size_t s = tmp.rfind('/');
    auto w = at == &p.dir_ ? write_and_sync(p.dir_, tmp)
             : at          ? write_and_sync(*at, std::string_view(tmp).substr(s == std::string::npos ? 0 : s + 1))
                           : in_place(tmp, write_and_sync);
    if (!w) {
      (void)p.io_.remove(p.dir_, tmp);  // written but not synced, or partly written
      return w;
    }
    renames.emplace_back(tmp, rel);
    return {};
  }

  // A journal entry of a truth file holds the bytes its listing names.
  auto file_intact(const manifest::FileEntry& e) const {
    return [this, entry = &e](const io::Stat& st, const std::string& dest) {
      if (st.size != entry->size) return false;
      auto bytes = io::read(p.dir_, dest);
      return bytes && hash::sha256(*bytes) == entry->sha256;
    };
  }

  // Keeps what the current generation needs, and the commit overwrites or
  // drops, in the journal folder: replaced truth files, rewritten and
  // removed logs, removed arrangement files.
  Result<void> keep_previous() {
    if (auto m = ensure_folder(".commit/prev/"); !m) return std::unexpected(m.error());
    for (const auto& path : changed)
      if (auto it = p.manifest_.files.find(path); it != p.manifest_.files.end())
        if (auto k = keep(path, it->second.sha256, file_intact(it->second)); !k) return k;
    std::vector<std::string> dropped_logs = rewrites;
    dropped_logs.insert(dropped_logs.end(), v.removed_logs.begin(), v.removed_logs.end());
    for (const auto& name : dropped_logs)
      if (auto it = p.manifest_.logs.find(name); it != p.manifest_.logs.end()) {
        const manifest::LogEntry& e = it->second;
        auto log_intact = [&](const io::Stat& st, const std::string& dest) {
          if (st.size < e.size) return false;
          auto bytes = io::read(p.dir_, dest);
          return bytes && log::holds_prefix(*bytes, e);
        };
        if (auto k = keep("log:" + name, "log-" + e.sha256, log_intact); !k) return k;
      }
    for (auto it = p.manifest_.files.lower_bound("arrangement/");
         it != p.manifest_.files.end() && it->first.starts_with("arrangement/"); ++it)
      if (!v.files.contains(it->first))
        if (auto k = keep(it->first, it->second.sha256, file_intact(it->second)); !k) return k;
    // Entries already there were synced by the commit that made them: only a
    // new one needs the folder synced.
    if (kept_new)
      if (auto f = sync_folder(".commit/prev"); !f) return f;
    return {};
  }

  // An entry already in the journal is trusted only when its bytes are those
  // its name promises (a crash mid-copy, or damage, leaves another file under
  // that name); a damaged one is replaced by a rename, so the name always
  // holds a whole file.
  template <class Intact>
  Result<void> keep(const std::string& key, const std::string& journal, Intact&& intact) {
    auto loc = p.located_.find(key);
    if (loc == p.located_.end()) return {};
    // A place the package made for `key` is `key` inside it.
    const bool own = loc->second == p.own_place_(key) && is_plain_rel(key) && !key.starts_with("..");
    std::string place = own ? key : p.rel_of(loc->second);
    if (place.empty()) return {};
    const std::string dest = ".commit/prev/" + journal;
    if (place == dest) return {};
    auto journal_at = folders.place_of(p.dir_, dest);
    auto st = journal_at ? io::lstat(*journal_at->first, journal_at->second) : io::lstat(p.dir_, dest);
    // The place and the journal name, each from its held folder.
    auto link = [&](const std::string& to, bool journal_checked) {
      auto a = folders.place_of(p.dir_, place);
      auto b = journal_checked ? journal_at : folders.place_of(p.dir_, to);
      if (!a || !b) return p.io_.link_or_copy(p.dir_, place, to);
      return p.io_.link_or_copy(*a->first, a->second, *b->first, b->second);
    };
    if (st && *st) {
      if ((*st)->is_file && intact(**st, dest)) return {};
      kept_new = true;
      const std::string tmp = fsx::temp_beside_rel(dest);
      if (auto l = link(tmp, false); !l) return l;
      return rename_beside(tmp, dest);
    }
    kept_new = true;
    // Nothing but the look above came between checking the journal folder and this link.
    return link(dest, true);
  }

  Result<void> keep_prev_manifest() {
    if (p.manifest_.generation == 0) return {};
    const std::string tmp = fsx::temp_beside_rel("manifest.prev.json");
    if (auto l = p.io_.link_or_copy(p.dir_, "manifest.json", tmp); !l) return l;
    return p.io_.rename(p.dir_, tmp, "manifest.prev.json");
  }

  // The next manifest beside its place, every written folder synced, and the
  // barrier on the manifest's temporary, which is also its sync: a full
  // flush writes the file as a plain sync would, then the device cache.
  Result<void> write_manifest() {
    next.format_version = v.format_version;
    next.generation = p.max_generation_ + 1;
    next.saved_at = manifest::now_rfc3339();
    next.app_version = p.opts_.app_version;
    next.core_version = p.opts_.core_version;
    next.files = std::move(v.files);
    next.logs = next_logs;
    next.audio = truth.audio;
    next.stale_state = truth.stale_state;
    next.arrangements = truth.arrangements;
    next.copied_from = p.copied_from_ ? std::exchange(p.copied_from_, std::nullopt) : p.manifest_.copied_from;
    text = std::move(p.spare_text_);
    const bool known = !p.manifest_text_.bytes.empty();
    const std::vector<std::string>* differs = v.differs_at ? &*v.differs_at : nullptr;
    if (auto t = next.to_text(text, known ? &p.manifest_ : nullptr, known ? &p.manifest_text_ : nullptr, differs); !t)
      return t;
    manifest_tmp = fsx::temp_beside_rel("manifest.json");
    auto fd = p.io_.write_new_held(p.dir_, manifest_tmp, text.bytes);
    if (!fd) return std::unexpected(fd.error());
    for (const auto& d : dirs)
      if (auto f = sync_folder(d); !f) return f;
    return p.io_.barrier(fd->get(), p.dir_, manifest_tmp);
  }

  Result<void> rename_all() {
    for (std::size_t i = 0; i < renames.size(); ++i) {
      if (auto r = rename_beside(renames[i].first, renames[i].second); !r) return r;
      renamed = i + 1;
      if (auto it = p.logs_.find(renames[i].second); it != p.logs_.end()) it->second.rewrite_done();
      report(CommitStepKind::Replaced, i);
    }
    return {};
  }

  // The package folder comes last, through the barrier, which syncs it too.
  Result<void> make_durable() {
    for (const auto& d : dirs)
      if (!d.empty())
        if (auto f = sync_folder(d); !f) return f;
    return sync_folder("", true);
  }

  // The digests of the new and the previous manifest's files: from those of
  // the previous two when validation knows where the new list differs from
  // the one before (the lists two generations apart differ at most where
  // either commit changed an entry), else counted over both lists.
  std::shared_ptr<ListedDigests> listed_digests() {
    auto d = std::exchange(p.listed_digests_, nullptr);
    if (d && p.prev_manifest_ && p.files_differ_at_ && v.differs_at) {
      std::vector<std::string> both;
      std::ranges::set_union(*p.files_differ_at_, *v.differs_at, std::back_inserter(both));
      const auto& gone = p.prev_manifest_->files;
      for (const auto& path : both) {
        auto was = gone.find(path);
        auto now = next.files.find(path);
        if (was == gone.end() || now == next.files.end()) {
          d.reset();
          break;
        }
        d->remove(path, was->second);
        d->add(path, now->second);
      }
      if (d) return d;
    }
    d = std::make_shared<ListedDigests>();
    for (const manifest::Manifest* m : {&next, &p.manifest_})
      for (const auto& [path, e] : m->files) d->add(path, e);
    return d;
  }

  // Prunes the journal down to what the new and the previous manifest can
  // ask for: each entry is looked up among their digests.
  Result<void> prune_journal() {
    // The held folder is this commit's own descriptor: listing it moves no
    // other reader's position. Its listing tells each entry's kind (where the
    // file system does); reached by name, every kind is looked at.
    auto journal = folders.dir(p.dir_, ".commit/prev");
    std::vector<qor_ffi::dirfd::Entry> entries;
    if (journal) {
      auto listed = qor_ffi::dirfd::list_entries((*journal)->fd());
      if (!listed) return {};
      entries = std::move(*listed);
    } else {
      auto names = io::list(p.dir_, ".commit/prev");
      if (!names) return {};
      for (auto& n : *names) entries.push_back(qor_ffi::dirfd::Entry{std::move(n), DT_UNKNOWN});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string_view> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.emplace_back(e.name);
    std::vector<bool> kept(sorted.size(), false);
    digests = listed_digests();
    for (std::size_t i = 0; i < sorted.size(); ++i) kept[i] = digests->lists(sorted[i]);
    std::size_t left = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), false));
    // Keeps the entry of that name, if the journal has one.
    auto keep_entry = [&](std::string_view name) {
      auto at = std::lower_bound(sorted.begin(), sorted.end(), name);
      if (at == sorted.end() || *at != name) return;
      auto i = static_cast<std::size_t>(at - sorted.begin());
      if (!kept[i]) kept[i] = true, --left;
    };
    std::string log_name = "log-";
    for (const manifest::Manifest* m : {&next, &p.manifest_}) {
      for (const auto& [path, e] : m->logs) {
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
      // reported, never allowed to fail every later commit. A link is removed
      // (never followed); a kind the listing does not tell is looked at.
      auto at = folders.place_of(p.dir_, rel);
      const io::Root& d = at ? *at->first : p.dir_;
      const std::string_view n = at ? at->second : std::string_view(rel);
      const unsigned char kind = entries[i].kind;
      bool other = kind != DT_REG && kind != DT_LNK && kind != DT_UNKNOWN;
      if (kind == DT_UNKNOWN) {
        auto st = io::lstat(d, n);
        other = st && *st && !(*st)->is_file && !(*st)->is_symlink;
      }
      if (other) {
        p.notices_.push_back(fmt::format("{} is not a regular file: left in place", rel));
        continue;
      }
      if (auto r = p.io_.remove(d, n); !r) return r;
    }
    return {};
  }

  // The bytes written are kept for the next validation (files up to 1 MiB:
  // larger ones are cheaper to hash than to hold).
  void remember_bytes() {
    if (!p.committed_bytes_) p.committed_bytes_ = std::make_shared<CommittedRecord>();
    auto& record = *p.committed_bytes_;
    const bool fresh = v.record_epoch == p.committed_bytes_epoch_;
    ++p.committed_bytes_epoch_;
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    // The record validation compared with is still the package's and every
    // path in it is still written: only the files it did not hold change.
    if (fresh && v.recorded_kept == record.entries.size()) {
      for (const auto& path : v.unrecorded) {
        const std::string& bytes = truth.bytes.at(path);
        if (bytes.size() > kLargest) record.erase(path);
        else record.set(path, bytes, next.files.at(path).sha256);
      }
      record.tidy();
      return;
    }
    record.clear();
    auto f = next.files.begin();
    for (const auto& [path, bytes] : truth.bytes) {
      seek(f, next.files.end(), path);  // every written path is listed
      if (bytes.size() <= kLargest) record.push_back(path, bytes, f->second.sha256);
    }
  }

  // Every listed file is now at its place; most already were, and keep
  // their entry. One pass over both sorted maps ("log:" keys are the logs'),
  // unless every file already was and the list names the same paths.
  void update_locations() {
    auto& located = p.located_;
    const std::string base = p.own_place_("");
    auto in_place = [&](const std::string& now, const std::string& rel) {
      return now.size() == base.size() + rel.size() && now.starts_with(base) && now.ends_with(rel);
    };
    auto is_log_key = [&](const std::string& k) { return k.starts_with("log:") && !next.files.contains(k); };
    const bool files_placed = p.located_in_place_ && v.differs_at;
    p.located_in_place_ = true;
    if (!files_placed) place_files(is_log_key, in_place);
    // The "log:" keys sort together: only that range is walked for the logs.
    for (auto l = located.lower_bound("log:"); l != located.end() && l->first.starts_with("log:");)
      l = is_log_key(l->first) && !next.logs.contains(l->first.substr(4)) ? located.erase(l) : std::next(l);
    for (const auto& [path, e] : next.logs) {
      std::string& at = located["log:" + path];
      if (!in_place(at, path)) at = p.own_place_(path);
    }
  }

  template <class IsLogKey, class InPlace>
  void place_files(const IsLogKey& is_log_key, const InPlace& in_place) {
    auto& located = p.located_;
    auto it = located.begin();
    for (const auto& [path, e] : next.files) {
      int order = 1;
      while (it != located.end() && (order = it->first.compare(path)) < 0)
        it = is_log_key(it->first) ? std::next(it) : located.erase(it);
      if (it != located.end() && order == 0) {
        if (!in_place(it->second, path)) it->second = p.own_place_(path);
        ++it;
      } else {
        located.emplace_hint(it, path, p.own_place_(path));
      }
    }
    while (it != located.end()) it = is_log_key(it->first) ? std::next(it) : located.erase(it);
  }

  // The package now describes the new generation.
  Written install() {
    for (const auto& [path, e] : next.logs)
      if (auto it = p.logs_.find(path); it != p.logs_.end()) it->second.committed_at(e.last_seq);
    for (const auto& n : v.removed_logs) p.logs_.erase(n);
    p.opened_format_.reset();
    // The spare list (two generations back) differs from the new one where
    // either of the two commits since changed an entry.
    p.spare_differs_at_.reset();
    if (p.prev_manifest_) {
      p.spare_files_ = std::move(p.prev_manifest_->files);
      if (v.differs_at && p.files_differ_at_) {
        std::vector<std::string> both;
        std::ranges::set_union(*p.files_differ_at_, *v.differs_at, std::back_inserter(both));
        p.spare_differs_at_ = std::move(both);
      }
    }
    p.files_differ_at_ = p.manifest_.generation != 0 ? std::move(v.differs_at) : std::nullopt;
    // Counted over the new list and the current one, which becomes the previous.
    p.listed_digests_ = p.manifest_.generation != 0 ? std::move(digests) : nullptr;
    p.prev_manifest_ = p.manifest_.generation != 0 ? std::optional(std::move(p.manifest_)) : std::nullopt;
    p.manifest_ = std::move(next);
    p.spare_text_ = std::move(p.manifest_text_);
    p.manifest_text_ = std::move(text);
    p.max_generation_ = p.manifest_.generation;
    p.from_prev_ = false;
    return Written{std::move(changed), p.manifest_.generation};
  }
};

Result<std::optional<Written>> Package::apply_commit(Validated v, const Seqs& seqs, const Observer& observer) {
  return CommitRun(*this, std::move(v), observer).run(seqs);
}

std::expected<CommitOutcome, CommitError> Package::try_commit_with_horizon(const TruthFiles& request, const Seqs& seqs,
                                                                           const Observer& observer) {
  const auto differs = std::exchange(spare_differs_at_, std::nullopt);
  auto v = validate_into_(request, seqs, std::exchange(spare_files_, {}), differs ? &*differs : nullptr);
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
  const auto differs = std::exchange(spare_differs_at_, std::nullopt);
  auto v = validate_into_(request, seqs, std::exchange(spare_files_, {}), differs ? &*differs : nullptr);
  if (!v) {
    if (auto* r = std::get_if<Refusal>(&v.error())) return std::unexpected(r->error);
    return std::unexpected(std::get<PackageError>(v.error()));
  }
  return apply_commit(std::move(*v), seqs, observer);
}

}  // namespace qor_package::package
