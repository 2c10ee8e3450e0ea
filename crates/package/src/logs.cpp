// Log operations of the package by name: appends with a bound on open
// handles, app logs, set-aside copies into trash/, the log sets of an open
// and a commit and the entries a commit writes.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {
// The most append handles that stay open at once; append_lines_at closes older ones before it
// opens another.
constexpr std::size_t kMaxHandles = 4;

// Gives an empty string for a name without a slash, which stands for the package root in the fsync
// calls below.
std::string parent_of(std::string_view rel) {
  std::size_t s = rel.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(rel.substr(0, s));
}

// The pointer leads into the options, and null means that this opener did not register the name.
const AppLogSpec* spec_of(const OpenOptions& o, std::string_view name) {
  for (const auto& s : o.app_logs)
    if (s.name == name) return &s;
  return nullptr;
}
}  // namespace

const log::Log* Package::log(std::string_view name) const {
  auto it = logs_.find(name);
  return it == logs_.end() ? nullptr : &it->second;
}

// A log without any seq is listed as 0, so every held log appears in the result.
Seqs Package::heads() const {
  Seqs out;
  for (const auto& [n, l] : logs_) out[n] = l.last_seq().value_or(0);
  return out;
}

// Refuses the ops log of an arrangement whose doc.json was refused. It passes other names, known
// or not; callers look the log up themselves.
Result<void> Package::refused_log(std::string_view name) const {
  for (const auto& [folder, why] : refused_arrangements_)
    if (name == "arrangement/" + folder + "/ops.jsonl")
      return std::unexpected(
          error::read_only(fmt::format("the arrangement in {} is read-only: its doc.json was refused ({})", folder, why)));
  return {};
}

Result<std::uint64_t> Package::append_at(std::string_view name, qor_json::Value value, std::optional<std::uint64_t> given) {
  std::vector<qor_json::Value> one;
  one.push_back(std::move(value));
  return append_lines_at(name, std::move(one), given);
}

// Checks that the package and the log may be written, makes room among the open handles, then lets
// the log number and write the lines. recent_logs_ runs from least to most recently used.
Result<std::uint64_t> Package::append_lines_at(std::string_view name, std::vector<qor_json::Value> values,
                                               std::optional<std::uint64_t> given) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  if (auto r = refused_log(name); !r) return std::unexpected(r.error());
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  if (!it->second.has_handle()) {
    std::size_t open = 0;
    for (const auto& [n, l] : logs_) open += l.has_handle() ? 1 : 0;
    // Closes handles from the least recently used end until fewer than four are open, so the one
    // this append opens makes four at most. Names whose log is gone or already closed simply leave
    // the list.
    while (open >= kMaxHandles && !recent_logs_.empty()) {
      std::string oldest = recent_logs_.front();
      recent_logs_.pop_front();
      if (auto o = logs_.find(oldest); o != logs_.end() && oldest != name && o->second.has_handle()) {
        o->second.close_handle();
        --open;
      }
    }
  }
  auto seq = it->second.append_lines(dir_, std::move(values), given, io_);
  if (!seq) return seq;
  // Moves the name to the back after a successful append; the test on the last element spares the
  // search when the same log is written repeatedly.
  if (recent_logs_.empty() || recent_logs_.back() != name) {
    std::erase(recent_logs_, std::string(name));
    recent_logs_.emplace_back(name);
  }
  return seq;
}

Result<std::uint64_t> Package::append_app_log(std::string_view name, qor_json::Value value, std::uint64_t seq) {
  std::vector<qor_json::Value> one;
  one.push_back(std::move(value));
  return append_app_lines(name, std::move(one), seq);
}

// Appends to a log that the opener registered, loading it at its first use. `seq` has to be
// exactly the next one of the log, or the append is refused.
Result<std::uint64_t> Package::append_app_lines(std::string_view name, std::vector<qor_json::Value> values,
                                                std::uint64_t seq) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  const AppLogSpec* spec = spec_of(opts_, name);
  if (spec == nullptr) return std::unexpected(error::log(std::string(name), "not an app log this opener registered"));
  if (!logs_.contains(name)) {
    // Loaded without a manifest entry, so existing lines count as uncommitted, and with repair on,
    // so an unfinished last line is cut off before anything is appended behind it.
    auto l = log::Log::load_as(dir_, std::string(name), std::nullopt, true, spec->raw, io_);
    if (!l) return std::unexpected(l.error());
    logs_.emplace(std::string(name), std::move(*l));
  }
  return append_lines_at(name, std::move(values), seq);
}

// Needs no handle accounting, since a held line goes into the pending rewrite and not into the
// file.
Result<std::pair<std::uint64_t, std::uint64_t>> Package::append_held(std::string_view name, qor_json::Value value) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  if (auto r = refused_log(name); !r) return std::unexpected(r.error());
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  return it->second.append_held(std::move(value));
}

Result<void> Package::rewrite_tail(std::string_view name, const std::map<std::uint64_t, qor_json::Value>& placeholders,
                                   std::optional<std::uint64_t> cut) {
  if (auto w = writable(); !w) return w;
  if (auto r = refused_log(name); !r) return r;
  // A log the manifest does not name has nothing committed, so its whole length may be rewritten.
  std::uint64_t committed = 0;
  if (auto m = manifest_.logs.find(std::string(name)); m != manifest_.logs.end()) committed = m->second.last_seq;
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  return it->second.rewrite_tail(committed, placeholders, cut);
}

// Puts a pending tail rewrite on disk without a commit. The manifest stays as it is, so the new
// content must still begin with the committed bytes, and this is checked by size and digest before
// anything is written.
Result<void> Package::land_tail_rewrite(std::string_view name) {
  if (auto w = writable(); !w) return w;
  if (auto r = refused_log(name); !r) return r;
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  log::Log& l = it->second;
  if (!l.rewrite_pending()) return std::unexpected(error::log(std::string(name), "no tail rewrite is pending"));
  std::string content(l.pending_content());
  if (auto m = manifest_.logs.find(std::string(name)); m != manifest_.logs.end()) {
    // The size test comes first, so that a shorter content is turned down without comparing
    // digests.
    if (content.size() < m->second.size || hash::sha256(std::string_view(content).substr(0, m->second.size)) != m->second.sha256)
      return std::unexpected(error::log(std::string(name),
                                        "the pending rewrite changes the committed prefix: only a tail rewrite lands on its own"));
  }
  const std::string tmp = fsx::temp_beside_rel(name);
  // The order matters: the content is synced under a temporary name before the rename, and the
  // folder after it. Otherwise a crash could leave the log's name on a file whose bytes never
  // reached the disk.
  if (auto w = io_.write_new(dir_, tmp, content); !w) return w;
  if (auto f = io_.fsync(dir_, tmp); !f) return f;
  if (auto r = io_.rename(dir_, tmp, name); !r) return r;
  if (auto f = io_.fsync(dir_, parent_of(name)); !f) return f;
  if (auto b = io_.barrier(dir_, name); !b) return b;
  // Reached only when every step has succeeded; after an error the rewrite is still pending and
  // can be landed again.
  l.rewrite_done();
  return {};
}

// Common checks for saving or setting aside a tail: `from` must lie after the committed seq and no
// rewrite may be pending. The result holds the file's bytes with the offset of `from`, or no place
// if that seq is past the log. `what` completes the error sentence.
Result<Package::Tail> Package::uncommitted_tail(std::string_view name, std::uint64_t from, std::string_view what) const {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  if (auto r = refused_log(name); !r) return std::unexpected(r.error());
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  std::uint64_t c = 0;
  if (auto m = manifest_.logs.find(std::string(name)); m != manifest_.logs.end()) c = m->second.last_seq;
  if (from <= c)
    return std::unexpected(error::log(std::string(name),
                                      fmt::format("seq {} is committed (lastSeq {}): only the uncommitted tail {}", from, c, what)));
  // With a rewrite pending, the lines in memory and in the file differ, so an offset found in the
  // file would not fit the log.
  if (it->second.rewrite_pending()) return std::unexpected(error::log(std::string(name), "a compaction is pending: commit it first"));
  auto loc = it->second.locate(dir_, from);
  if (!loc) return std::unexpected(loc.error());
  // The label names the range: from 8 in an intents.jsonl that ends at 12 gives
  // "intents.jsonl.tail-8-12".
  return Tail{std::move(*loc), fmt::format("{}.tail-{}-{}", name, from, it->second.last_seq().value_or(0))};
}

// Copies the file from the line of `from` to its end and leaves the log alone. A seq past the log
// is an error here, whereas set_aside_tail answers it with an empty result.
Result<std::string> Package::save_tail_copy(std::string_view name, std::uint64_t from) {
  auto tail = uncommitted_tail(name, from, "is saved aside");
  if (!tail) return std::unexpected(tail.error());
  if (!tail->at) return std::unexpected(error::log(std::string(name), fmt::format("seq {} is past the log", from)));
  return save_aside(tail->at->first, tail->at->second, tail->label);
}

// Makes `from` the first line that is kept. For a log holding 5 to 9, values from 5 to 9 are
// accepted: 5 drops nothing and 9 leaves one line.
Result<std::uint64_t> Package::compact_app_log(std::string_view name, std::uint64_t from) {
  if (spec_of(opts_, name) == nullptr)
    return std::unexpected(error::log(std::string(name), "not an app log this opener registered"));
  const log::Log* l = log(name);
  std::uint64_t first = l ? l->first_seq().value_or(0) : 0, last = l ? l->last_seq().value_or(0) : 0;
  // Zero is ruled out before 1 is subtracted, as the unsigned value would wrap.
  if (from < first || from == 0 || from - 1 >= last)
    return std::unexpected(
        error::log(std::string(name), fmt::format("no line at seq {} (the log holds {} to {})", from, first, last)));
  return compact_below(name, from - 1, last);
}

// Changes the log in memory only; the file keeps its old lines until the rewrite lands.
Result<std::uint64_t> Package::compact_below(std::string_view name, std::uint64_t below, std::uint64_t upto) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  if (auto r = refused_log(name); !r) return std::unexpected(r.error());
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  return it->second.compact(below, upto);
}

// Syncs the logs with unsynced lines and then issues a single barrier for all of them. Each flag
// is cleared right after its own fsync, so when one fails, that log and those after it stay marked
// for the next call.
Result<void> Package::sync_logs() {
  if (auto w = writable(); !w) return w;
  for (auto& [n, l] : logs_) {
    if (!l.unsynced()) continue;
    if (auto f = io_.fsync(dir_, n); !f) return f;
    l.clear_unsynced();
  }
  return io_.barrier(dir_, "");
}

bool Package::rewrite_pending(std::string_view name) const {
  auto it = logs_.find(name);
  return it != logs_.end() && it->second.rewrite_pending();
}

// Decides by exclusion: neither the intents log nor an arrangement's log, but known from the
// options, the manifest or the loaded logs.
bool Package::is_app_log(std::string_view name) const {
  if (name == "intents.jsonl" || is_arrangement_log(name)) return false;
  return spec_of(opts_, name) != nullptr || manifest_.logs.contains(std::string(name)) || logs_.contains(name);
}

// Gathers names from three sources and sorts them; a name known to several appears once for each.
// The views borrow their text from the options, the manifest and the log map, so they must not
// outlive a change to these.
std::vector<std::string_view> Package::app_log_names() const {
  std::vector<std::string_view> out;
  for (const auto& s : opts_.app_logs) out.push_back(s.name);
  for (const auto& [n, e] : manifest_.logs) out.push_back(n);
  for (const auto& [n, l] : logs_) out.push_back(n);
  std::erase_if(out, [](std::string_view n) { return n == "intents.jsonl" || is_arrangement_log(n); });
  std::sort(out.begin(), out.end());
  return out;
}

// An app log that this opener did not register is treated as raw: its bytes are kept as they are
// and only the seqs are checked.
bool Package::raw_for(std::string_view name) const {
  if (!is_app_log(name)) return false;
  const AppLogSpec* s = spec_of(opts_, name);
  return s == nullptr ? true : s->raw;
}

// Names the logs to open: intents, those in the manifest, one for each arrangement, and the
// registered app logs whose file exists and is no symlink.
std::set<std::string> Package::open_log_set() const {
  std::set<std::string> out{"intents.jsonl"};
  for (const auto& [n, e] : manifest_.logs) out.insert(n);
  for (const auto& [folder, id] : manifest_.arrangements) out.insert("arrangement/" + folder + "/ops.jsonl");
  for (const auto& s : opts_.app_logs) {
    auto st = io::lstat(dir_, s.name);
    if (st && *st && !(*st)->is_symlink) out.insert(s.name);
  }
  return out;
}

// Takes the arrangements from `t`, not from the manifest, so that a commit which removes one
// leaves its log out. App logs join only if they are loaded.
std::set<std::string> Package::commit_log_set(const TruthFiles& t) const {
  std::set<std::string> out{"intents.jsonl"};
  for (const auto& [folder, id] : t.arrangements) out.insert("arrangement/" + folder + "/ops.jsonl");
  for (const auto& [n, l] : logs_)
    if (is_app_log(n)) out.insert(n);
  return out;
}

// Builds the manifest entry for each log in `set`, or fails as a whole. Seqs for logs outside the
// set are turned down first, so a caller learns of a wrong name instead of having it ignored.
std::expected<std::map<std::string, manifest::LogEntry>, PackageError> Package::log_entries_at(
    const Seqs& seqs, const std::set<std::string>& set) const {
  for (const auto& [n, s] : seqs) {
    if (set.contains(n)) continue;
    return std::unexpected(error::log(n, logs_.contains(n) ? "a commit names a seq for a log its arrangements map removes"
                                                           : "a commit names a seq for a log the package does not have"));
  }
  std::map<std::string, manifest::LogEntry> out;
  for (const auto& n : set) {
    auto it = logs_.find(n);
    if (it == logs_.end())
      return std::unexpected(
          error::log(n, "the commit's arrangements map names a log the package does not hold: add the arrangement first"));
    const log::Log& l = it->second;
    std::uint64_t seq = 0;
    const AppLogSpec* spec = spec_of(opts_, n);
    // These app logs are committed at their last line, even if the caller named another seq. For
    // raw ones entry_at would accept nothing else.
    if (is_app_log(n) && (spec == nullptr || spec->raw || spec->commit_at_head)) {
      seq = l.last_seq().value_or(0);
    } else if (auto s = seqs.find(n); s != seqs.end()) {
      seq = s->second;
    } else {
      return std::unexpected(error::log(n, "a commit must name the seq its snapshot holds for every log"));
    }
    // A commit may stay at the committed seq or move forward, never back.
    if (auto m = manifest_.logs.find(n); m != manifest_.logs.end() && seq < m->second.last_seq)
      return std::unexpected(
          error::log(n, fmt::format("a commit at seq {} is below the committed lastSeq {}", seq, m->second.last_seq)));
    auto e = l.entry_at(seq);
    if (!e) return std::unexpected(error::log(n, e.error()));
    out.emplace(n, std::move(*e));
  }
  return out;
}

// Finds an unused name in trash, making the folder if needed. `made` tells the caller that the
// root has to be synced too, since it gained an entry. The name is only looked up, not reserved.
Result<TrashPlace> trash_place(const io::Io& io, const io::Root& dir, std::string_view label) {
  TrashPlace out;
  auto st = io::lstat(dir, "trash");
  if (!st || !*st || !(*st)->is_dir) {
    if (auto m = io.mkdir_all(dir, "trash"); !m) return std::unexpected(m.error());
    out.made = true;
  }
  // Raises the stamp until no file has the resulting name, so two copies with the same label do
  // not collide.
  for (std::uint64_t stamp = trash_stamp();; ++stamp) {
    out.target = "trash/" + trash_name(label, stamp);
    auto e = io::lstat(dir, out.target);
    if (!e || !*e) break;
  }
  return out;
}

// Writes the bytes from `offset` on into trash and returns the path of the copy. It is written and
// synced under a temporary name first, so the final name never shows half a copy.
Result<std::string> Package::save_aside(std::string_view bytes, std::uint64_t offset, std::string_view label) {
  auto place = trash_place(io_, dir_, label);
  if (!place) return std::unexpected(place.error());
  std::set<std::string> sync{"trash"};
  if (place->made) sync.insert("");
  const std::string& target = place->target;
  const std::string tmp = fsx::temp_beside_rel(target);
  // An offset past the end is limited to the length, which gives an empty copy.
  if (auto w = io_.write_new(dir_, tmp, bytes.substr(std::min<std::uint64_t>(offset, bytes.size()))); !w)
    return std::unexpected(w.error());
  if (auto f = io_.fsync(dir_, tmp); !f) return std::unexpected(f.error());
  if (auto r = io_.rename(dir_, tmp, target); !r) return std::unexpected(r.error());
  for (const auto& d : sync)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  if (auto b = io_.barrier(dir_, target); !b) return std::unexpected(b.error());
  return target;
}

// The copy is synced and in place before the log is cut, so the lines exist in at least one of the
// two at any moment. If the cut fails, the copy stays in trash.
Result<std::string> Package::save_aside_and_cut(std::string_view name, std::string_view bytes, std::uint64_t offset,
                                                std::string_view label, std::uint64_t from) {
  auto copy = save_aside(bytes, offset, label);
  if (!copy) return copy;
  auto it = logs_.find(name);
  if (it == logs_.end()) return std::unexpected(error::log(std::string(name), "not a package log"));
  if (auto c = it->second.cut(dir_, bytes, offset, from, io_); !c) return std::unexpected(c.error());
  if (auto b = io_.barrier(dir_, ""); !b) return std::unexpected(b.error());
  return copy;
}

// Moves the uncommitted lines from `from` on into trash and returns the path of the copy; when the
// log ends before that seq there is nothing to move and the result is empty.
Result<std::optional<std::string>> Package::set_aside_tail(std::string_view name, std::uint64_t from) {
  auto tail = uncommitted_tail(name, from, "can be set aside");
  if (!tail) return std::unexpected(tail.error());
  if (!tail->at) return std::optional<std::string>{};
  auto copy = save_aside_and_cut(name, tail->at->first, tail->at->second, tail->label, from);
  if (!copy) return std::unexpected(copy.error());
  return std::optional<std::string>(*copy);
}

// Lists the lines after the committed seq, or all of them when the manifest has no entry for the
// log. An unknown log gives an empty list.
std::vector<std::string> Package::uncommitted(std::string_view log_path) const {
  std::vector<std::string> out;
  const log::Log* l = log(log_path);
  if (l == nullptr) return out;
  std::uint64_t c = 0;
  if (auto m = manifest_.logs.find(std::string(log_path)); m != manifest_.logs.end()) c = m->second.last_seq;
  for (auto& line : l->lines_from(c + 1)) out.push_back(std::move(line));
  return out;
}

// ---- trash ----

Result<bool> Package::restore_from_trash(std::string_view rel, const std::function<bool(std::string_view)>& candidate) {
  auto names = io::list(dir_, "trash");
  // A trash folder that cannot be listed counts as one with nothing to restore.
  if (!names) return false;
  return restore_from_trash(rel, candidate, *names);
}

// Tries the trashed copies of `rel` from the highest stamp down and moves back the first one that
// `candidate` accepts, judged by its full path. False means that none was fit.
Result<bool> Package::restore_from_trash(std::string_view rel, const std::function<bool(std::string_view)>& candidate,
                                         const std::vector<std::string>& names) {
  std::vector<std::pair<std::uint64_t, std::string>> cands;
  for (const auto& n : names)
    if (auto p = trash_parse(n); p && p->first == rel) cands.emplace_back(p->second, n);
  std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (const auto& [stamp, n] : cands) {
    const std::string from = "trash/" + n;
    auto st = io::lstat(dir_, from);
    if (!st || !*st || (*st)->is_symlink) continue;
    if (!candidate((dir_.full(from)).string())) continue;
    // The rename changes trash and the target's folder, and mkdir_all may have made folders above
    // that, so every level is synced. For "a/b/c" these are "a/b", "a", the root and trash.
    std::set<std::string> sync{"trash", ""};
    std::string parent = parent_of(rel);
    for (std::string p = parent; !p.empty(); p = parent_of(p)) sync.insert(p);
    if (auto m = io_.mkdir_all(dir_, parent); !m) return std::unexpected(m.error());
    if (auto r = io_.rename(dir_, from, rel); !r) return std::unexpected(r.error());
    for (const auto& d : sync)
      if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
    return true;
  }
  return false;
}

// Removes plain files only, leaving folders and symlinks in place, and returns the sorted names
// with their total size. An error stops it midway, and files removed before that stay removed.
Result<std::pair<std::vector<std::string>, std::uint64_t>> Package::empty_trash() {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  std::pair<std::vector<std::string>, std::uint64_t> out{{}, 0};
  auto names = io::list(dir_, "trash");
  if (!names) return out;
  for (const auto& n : *names) {
    auto st = io::lstat(dir_, "trash/" + n);
    if (!st || !*st || !(*st)->is_file) continue;
    if (auto r = io_.remove(dir_, "trash/" + n); !r) return std::unexpected(r.error());
    out.first.push_back(n);
    out.second += (*st)->size;
  }
  if (auto f = io_.fsync(dir_, "trash"); !f) return std::unexpected(f.error());
  std::sort(out.first.begin(), out.first.end());
  return out;
}

}  // namespace qor_package::package
