// Save-as: the whole package folder (less its lock and cache) copied into a
// temporary beside the target and renamed into place; and the sweep of
// temporaries that a crash or a time-out left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "qor_ffi/process.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/copy.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/log.hpp"
#include "qor_package/package.hpp"
#include "qor_package/volume.hpp"
#include "shared.hpp"

namespace qor_package::package {

using qor_ffi::os::Error;

namespace save_as {
namespace {
constexpr std::string_view kMarker = ".qorproject.tmp-";
}  // namespace

std::optional<std::uint32_t> save_as_temp_pid(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::string_view rest = name.substr(1);
  const std::size_t at = rest.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view tail = rest.substr(at + kMarker.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return std::nullopt;
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const std::string_view pid = tail.substr(0, dash), counter = tail.substr(dash + 1);
  if (!digits(pid) || !digits(counter)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : pid) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

TempGuard::~TempGuard() {
  if (!armed_) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
}

PackageError refused(std::string code, fs::path path, std::string why) {
  return PackageError{error::Target{std::move(code), std::move(path), std::move(why)}};
}

std::size_t sweep_save_as_temps(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    auto pid = save_as_temp_pid(entry.filename().string());
    if (!pid) continue;
    // Whose it is decides alone: a gone process finishes no copy, so its
    // temporary goes at once, whatever its age or time stamp says; a live
    // one's may be a copy under way, and stays.
    const bool gone = *pid == 0 || *pid == 1 || *pid == self || *pid > 0x7fffffffu ||
                      !qor_ffi::os::pid_alive(static_cast<pid_t>(*pid));
    if (!gone) continue;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (!rm) ++removed;
  }
  return removed;
}

}  // namespace save_as

namespace {

bool past(const export_::Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

// Component-wise prefix, as the texts are (no case folding).
bool prefix_of(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

std::string not_copied_entry_label(std::string_view rel) { return fmt::format("{}.not-copied", rel); }

Result<std::pair<io::Root, std::string>> Package::beneath_(const fs::path& place) const {
  if (std::string inside = rel_of(place); !inside.empty()) return std::pair{dir_, inside};
  auto r = io::Root::open(place.parent_path());
  if (!r) return std::unexpected(r.error());
  return std::pair{*r, place.filename().string()};
}

bool Package::audio_closed_(const std::string& rel, const fs::path& place) const {
  if (!rel.starts_with("audio/") || !is_blob_path(rel) || !manifest_.files.contains(rel)) return false;
  auto at = beneath_(place);
  return !at || !io::open_read(at->first, at->second);
}

std::map<std::string, std::string> Package::not_copied_entries() const {
  std::map<std::string, std::string> out;
  auto names = io::list(dir_, "trash");
  if (!names) return out;
  const auto arrangements = left_out_arrangements();
  constexpr std::string_view kTail = ".not-copied";
  for (const auto& n : *names) {
    auto parsed = trash_parse(n);
    if (!parsed || !parsed->first.ends_with(kTail) || parsed->first.size() == kTail.size()) continue;
    const std::string kept = "trash/" + n;
    if (std::ranges::any_of(arrangements, [&](const auto& a) { return a.second == kept; })) continue;
    out.insert_or_assign(parsed->first.substr(0, parsed->first.size() - kTail.size()), kept);
  }
  return out;
}

Result<fs::path> Package::save_as_copy_until(const fs::path& target_in, export_::Deadline deadline) const {
  if (!std::holds_alternative<ReadWrite>(mode_))
    return std::unexpected(error::read_only("only a read-write package is saved as another"));
  return copy_as_new(target_in, deadline);
}

Result<void> Package::leave_out_lost_states() {
  if (auto w = writable(); !w) return w;
  for (const auto& rel : unreadable_states_) {
    auto st = io::lstat(dir_, rel);
    if (st && *st && (*st)->is_file)
      if (auto r = io_.remove(dir_, rel); !r) return r;
    manifest_.files.erase(rel);
  }
  return {};
}

Result<fs::path> Package::reader_copy_until(const fs::path& target_in, export_::Deadline deadline) const {
  if (std::holds_alternative<Recovery>(mode_))
    return std::unexpected(error::read_only("a package in recovery is not saved as another"));
  return copy_as_new(target_in, deadline);
}

Result<fs::path> Package::recovery_copy_until(const fs::path& target_in, export_::Deadline deadline,
                                              const std::optional<qor_json::Value>& journal_line, bool as_export,
                                              const std::map<std::string, std::string>& documents) const {
  const auto* rec = std::get_if<Recovery>(&mode_);
  if (rec == nullptr) return copy_as_new(target_in, deadline, {}, as_export);
  for (const auto& [rel, bytes] : documents)
    if (auto c = check_rel(rel); !c || is_blob_path(rel) || rel.starts_with("arrangement/"))
      return std::unexpected(error::not_a_package(rel, "not a document a copy may hold in place of the listed one"));
  return copy_as_new(
      target_in, deadline, [&](const io::Root& dst) { return mend_copy_(dst, journal_line, documents); }, as_export);
}

// The copy of a package in recovery made whole: each log that does not hold
// what the manifest says it committed, and each listed file that does not
// match, is left out of the copy (the package in recovery keeps them) and
// replaced (the journal by the line the writer gives, which carries on its
// numbering; another log by an empty one; the format ledger by this
// engine's), each of `documents` takes the place of the listed file, and a
// manifest one generation on lists what the copy now holds. With no manifest
// to go by, the copy lists the documents its folder holds, at the format its
// ledger names, and its journal, which nothing says was committed, is
// replaced. The writer's commit then writes the documents as it holds them.
Result<void> Package::mend_copy_(const io::Root& dst, const std::optional<qor_json::Value>& journal_line,
                                 const std::map<std::string, std::string>& documents) const {
  manifest::Manifest m = manifest_;
  constexpr std::string_view kLedger = "schema/ledger.json", kJournal = "intents.jsonl";
  // What stands at a path the copy rewrites goes, whatever it is: a folder
  // where a log or document should be is damage the copy is made without.
  auto drop = [&](std::string_view rel) -> Result<void> {
    auto st = io::lstat(dst, rel);
    if (!st || !*st) return {};
    if ((*st)->is_dir) {
      std::error_code ec;
      fs::remove_all(dst.full(rel), ec);
      if (ec)
        return std::unexpected(error::io(fmt::format("remove {}", dst.full(rel).string()), Error::os(ec.value())));
      return {};
    }
    return io_.remove(dst, rel);
  };
  auto ledger_at = [&](const std::optional<std::string>& existing) -> Result<manifest::FileEntry> {
    const std::string ledger = manifest::ledger_at_format(existing, m.format_version);
    if (existing && *existing == ledger) return manifest::FileEntry{hash::sha256(ledger), ledger.size()};
    if (auto d = drop(kLedger); !d) return std::unexpected(d.error());
    if (auto w = io_.write_new(dst, kLedger, ledger); !w) return std::unexpected(w.error());
    return manifest::FileEntry{hash::sha256(ledger), ledger.size()};
  };
  if (!manifest_parsed_) {
    auto read = io::read(dst, kLedger);
    const std::optional<std::string> ledger = read ? std::optional<std::string>(std::move(*read)) : std::nullopt;
    m.format_version = manifest::format_of_ledger(ledger);
    std::vector<std::string> docs{"project.json"};
    if (auto names = io::list(dst, "clips"))
      for (const auto& n : *names)
        if (n.ends_with(".json")) docs.push_back("clips/" + n);
    for (const auto& [folder, id] : m.arrangements) docs.push_back(arrangement_doc(folder));
    for (const auto& rel : docs) {
      auto st = io::lstat(dst, rel);
      if (!check_rel(rel) || !st || !*st || !(*st)->is_file) continue;
      auto bytes = io::read(dst, rel);
      if (!bytes) return std::unexpected(error::io(fmt::format("read {}", rel), bytes.error()));
      m.files.insert_or_assign(rel, manifest::FileEntry{hash::sha256(*bytes), bytes->size()});
    }
    auto entry = ledger_at(ledger);
    if (!entry) return std::unexpected(entry.error());
    m.files.insert_or_assign(std::string(kLedger), *entry);
  }
  for (auto it = m.files.begin(); it != m.files.end();) {
    const auto& [rel, e] = *it;
    auto st = io::lstat(dst, rel);
    bool ok = st && *st && (*st)->is_file && (*st)->size == e.size;
    // A plug-in state is hashed as a document is: the copy holds none that
    // is not its name's.
    if (ok && (!is_blob_path(rel) || rel.starts_with("plugin-state/"))) {
      auto bytes = io::read(dst, rel);
      ok = bytes && hash::sha256(*bytes) == (is_blob_path(rel) ? *blob_sha(rel) : e.sha256);
    }
    if (ok) {
      ++it;
      continue;
    }
    if (rel == kLedger) {
      auto entry = ledger_at(std::nullopt);
      if (!entry) return std::unexpected(entry.error());
      it->second = *entry;
      ++it;
    } else {
      if (auto d = drop(rel); !d) return d;
      it = m.files.erase(it);
    }
  }
  for (const auto& [rel, bytes] : documents) {
    if (auto d = drop(rel); !d) return d;
    if (auto d = io_.mkdir_all(dst, parent_rel(rel)); !d) return d;
    if (auto w = io_.write_new(dst, rel, bytes); !w) return w;
    m.files.insert_or_assign(rel, manifest::FileEntry{hash::sha256(bytes), bytes.size()});
  }
  // An arrangement whose document did not come along cannot be carried (a
  // commit carries a refused one's listed bytes, which are not there): the
  // copy is made without it, its op log kept in the copy's trash under a
  // label the copy's opens name it by.
  // A folder the copy could not take (a link, one it cannot list) leaves an
  // empty mark of its own: the copy's opens still name the arrangement it
  // was made without, and say why.
  auto keep_left_out = [&](const std::string& folder) -> Result<void> {
    const std::string rel = arrangement_log(folder);
    auto st = io::lstat(dst, rel);
    const bool held = st && *st && (*st)->is_file;
    auto in_folder = io::lstat(dst, "arrangement/" + folder);
    if (!held && in_folder && *in_folder) return {};
    if (auto d = io_.mkdir_all(dst, "trash"); !d) return d;
    const std::uint64_t stamp = trash_stamp();
    if (held) return io_.rename(dst, rel, "trash/" + trash_name(left_out_label(folder), stamp));
    return io_.write_new(dst, "trash/" + trash_name(not_copied_label(folder), stamp), "");
  };
  for (auto it = m.arrangements.begin(); it != m.arrangements.end();) {
    const std::string folder = it->first;
    if (m.files.contains(arrangement_doc(folder))) {
      ++it;
      continue;
    }
    if (auto k = keep_left_out(folder); !k) return k;
    m.logs.erase(arrangement_log(folder));
    it = m.arrangements.erase(it);
  }
  // With no manifest, a folder whose doc.json is gone was read as no
  // arrangement at all: its op log is kept the same way, so the copy's opens
  // name it too. (A document that is there but refused travels as it lies.)
  if (!manifest_parsed_)
    for (const auto& [folder, why] : set_aside_arrangements_) {
      if (m.arrangements.contains(folder)) continue;
      if (auto st = io::lstat(dst, arrangement_doc(folder)); !st || *st) continue;
      if (auto k = keep_left_out(folder); !k) return k;
    }
  auto fresh_log = [&](const std::string& rel) -> Result<manifest::LogEntry> {
    if (auto d = drop(rel); !d) return std::unexpected(d.error());
    std::string fresh;
    if (rel == kJournal && journal_line) {
      if (auto w = canon::compact_into(*journal_line, fresh); !w)
        return std::unexpected(PackageError{error::Canon{w.error().text}});
      fresh += '\n';
    }
    if (auto w = io_.write_new(dst, rel, fresh); !w) return std::unexpected(w.error());
    auto l = log::Log::load_as(dst, rel, std::nullopt, false, raw_for(rel), io_);
    if (!l) return std::unexpected(l.error());
    auto entry = l->entry_at(l->last_seq().value_or(0));
    if (!entry) return std::unexpected(error::log(rel, entry.error()));
    return *entry;
  };
  for (auto& [rel, e] : m.logs) {
    auto bytes = io::read(dst, rel);
    if (bytes && log::holds_prefix(*bytes, e)) continue;
    auto entry = fresh_log(rel);
    if (!entry) return std::unexpected(entry.error());
    e = *entry;
  }
  if (!manifest_parsed_) {
    auto entry = fresh_log(std::string(kJournal));
    if (!entry) return std::unexpected(entry.error());
    m.logs.insert_or_assign(std::string(kJournal), *entry);
    // An arrangement's op log goes on as it lies, up to its last whole line:
    // its document is only where the log starts from.
    for (const auto& [folder, id] : m.arrangements) {
      const std::string rel = arrangement_log(folder);
      std::expected<manifest::LogEntry, std::string> held = std::unexpected(std::string());
      if (auto l = log::Log::load_as(dst, rel, std::nullopt, true, raw_for(rel), io_))
        held = l->entry_at(l->last_seq().value_or(0));
      if (!held) {
        auto fresh = fresh_log(rel);
        if (!fresh) return std::unexpected(fresh.error());
        held = *fresh;
      }
      m.logs.insert_or_assign(rel, *held);
    }
  }
  if (auto d = drop("manifest.prev.json"); !d) return d;
  if (auto d = drop("manifest.json"); !d) return d;
  m.generation = max_generation_ + 1;
  m.saved_at = manifest::now_rfc3339();
  auto bytes = m.to_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  if (auto w = io_.write_new(dst, "manifest.json", *bytes); !w) return w;
  return {};
}

Result<fs::path> Package::copy_as_new(const fs::path& target_in, export_::Deadline deadline,
                                      const std::function<Result<void>(const io::Root&)>& mend, bool as_export) const {
  using save_as::refused;
  std::optional<qor_guard::path::LivePathGuard> made;
  if (!guard_) {
    auto g = qor_guard::path::LivePathGuard::make();
    if (!g) return std::unexpected(PackageError{error::Guard{g.error()}});
    made.emplace(std::move(*g));
  }
  const qor_guard::path::LivePathGuard& guard = guard_ ? *guard_ : *made;
  auto checked = check_root(target_in, guard, true);
  if (!checked) return std::unexpected(checked.error());
  if (auto v = check_volume_at(*checked, guard); !v) return std::unexpected(v.error());
  const fs::path target = *checked;

  struct stat st{};
  // An export takes an empty folder as its target, as the export of a
  // whole package does.
  bool replace_empty = false;
  if (::lstat(target.c_str(), &st) == 0) {
    if (!as_export) return std::unexpected(refused("SAVE_AS_EXISTS", target, "the target exists"));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(refused("EXPORT_EXISTS", target, "the target exists and is not a folder"));
    std::error_code ec;
    fs::directory_iterator it(target, ec);
    if (ec || it != fs::directory_iterator())
      return std::unexpected(refused("EXPORT_EXISTS", target, "the target exists and is not empty"));
    replace_empty = true;
  }
  if (prefix_of(root_, target) || prefix_of(target, root_))
    return std::unexpected(refused("SAVE_AS_INSIDE", target, "the target is inside the package (or holds it)"));
  for (fs::path up = target.parent_path();; up = up.parent_path()) {
    if (up.extension() == ".qorproject")
      return std::unexpected(refused("SAVE_AS_INSIDE", target, "the target is inside another package"));
    if (!up.has_relative_path() || up == up.parent_path()) break;
  }
  const fs::path parent = target.parent_path();
  {
    std::error_code ec;
    if (parent.empty() || !fs::is_directory(parent, ec))
      return std::unexpected(
          refused(as_export ? "EXPORT_NO_PARENT" : "SAVE_AS_NO_PARENT", target, "the target's folder does not exist"));
  }
  (void)save_as::sweep_save_as_temps(parent);

  auto dst = io::Root::open(parent);
  if (!dst) return std::unexpected(dst.error());
  const fs::path temp = fsx::temp_beside(target);
  const std::string tname = temp.filename().string();
  if (auto m = io_.mkdir_new(*dst, tname); !m) return std::unexpected(m.error());
  save_as::TempGuard keep(temp);
  if (auto c = copy_into(temp, deadline, mend, as_export); !c) return std::unexpected(c.error());
  const std::string leaf = target.filename().string();
  if (auto r = replace_empty ? io_.rename(*dst, tname, leaf) : io_.rename_new(*dst, tname, leaf); !r)
    return std::unexpected(r.error());
  keep.disarm();
  auto s = io_.fsync(*dst, "");
  if (s) s = io_.barrier(*dst, "");
  if (!s)
    return std::unexpected(refused("SAVE_AS_SYNC_FAILED", target,
                                   fmt::format("the copy exists but its folder's sync failed: {}", s.error().message())));
  return target;
}

Result<void> Package::copy_into(const fs::path& dest, export_::Deadline deadline,
                                const std::function<Result<void>(const io::Root&)>& mend, bool clean) const {
  auto dst = io::Root::open(dest);
  if (!dst) return std::unexpected(dst.error());
  auto timeout = [&] {
    return std::unexpected(
        save_as::refused("SAVE_AS_TIMEOUT", dest, "the copy ran past its deadline (the temp is removed)"));
  };
  struct Pair {
    std::string src;  // beneath the package folder ("" is the folder itself)
    std::string dst;  // beneath the destination
    bool top;
  };
  std::vector<Pair> work{{"", "", true}};
  std::vector<std::string> created{""};
  std::vector<std::string> copied;
  auto join = [](const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; };
  // A copy rescues the song from what it cannot read: an entry that is not
  // a plain file or folder (a fifo, a socket, a device), a file it may not
  // read, a folder it may not list, and, in a save as, a link (never
  // followed) are left out, and the copy's trash marks each one. A copy of a
  // writable package leaves out only what the manifest does not list (the
  // trash, the commit journal, strays) and the plug-in states that open
  // could not read, or the op logs it found damaged: a listed file is what
  // the copy opens by, and keeps failing it. A listed audio file it may not
  // read is left out too, and unlisted: only its clips go. An export keeps
  // refusing links.
  const bool rescue = std::holds_alternative<Recovery>(mode_);
  auto listed = [&](const std::string& rel) { return manifest_.files.contains(rel) || manifest_.logs.contains(rel); };
  auto left_out = [&](const std::string& rel) {
    return rescue || std::ranges::binary_search(unreadable_states_, rel) || damaged_arr_logs_.contains(rel) ||
           !listed(rel);
  };
  // The corrupt files and those it may not read, which the copy's manifest
  // does not list.
  std::vector<std::string> skipped, corrupt, unlisted;
  auto skip = [&](const std::string& rel) {
    // A state open could not read is named by its slot; an arrangement's
    // folder by the mark the mend leaves.
    const bool arrangement_folder = rel.starts_with("arrangement/") && rel.find('/', 12) == std::string::npos;
    if (!std::ranges::binary_search(unreadable_states_, rel) && !arrangement_folder) skipped.push_back(rel);
  };
  while (!work.empty()) {
    Pair cur = std::move(work.back());
    work.pop_back();
    auto names = io::list(dir_, cur.src);
    if (!names && !cur.top && left_out(cur.src)) {
      skip(cur.src);
      continue;
    }
    if (!names) return std::unexpected(error::io(fmt::format("read {}", dir_.full(cur.src).string()), names.error()));
    for (const auto& name : *names) {
      if (past(deadline)) return timeout();
      if (cur.top && (name == ".lock" || name == ".cache")) continue;
      if (cur.top && clean && (name == "trash" || name == ".commit")) continue;
      const std::string src = join(cur.src, name), to = join(cur.dst, name);
      const fs::path shown = dir_.full(src);
      auto st = io::lstat(dir_, src);
      if ((!st || !*st) && left_out(src)) {
        skip(src);
        continue;
      }
      if (!st) return std::unexpected(error::io(fmt::format("stat {}", shown.string()), st.error()));
      if (!*st) return std::unexpected(error::io(fmt::format("stat {}", shown.string()), Error::os(ENOENT)));
      if ((*st)->is_symlink && !clean && left_out(src)) {
        skip(src);
        continue;
      }
      if (!(*st)->is_file && std::ranges::binary_search(unreadable_states_, src)) continue;
      if ((*st)->is_symlink) return std::unexpected(PackageError{error::Symlink{shown}});
      if (guard_) {
        if (auto g = guard_->check(shown); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
      }
      const bool plain = (*st)->is_file || (*st)->is_dir;
      // A folder is listed before its copy is made: one it may not list
      // leaves no empty folder in the copy, where the mend looks for it.
      if (left_out(src) &&
          (!plain || ((*st)->is_file && !io::open_read(dir_, src)) || ((*st)->is_dir && !io::list(dir_, src)))) {
        skip(src);
        continue;
      }
      // Its mark is empty, where a corrupt one's is its bytes.
      if ((*st)->is_file && audio_closed_(src, dir_.full(src))) {
        skip(src);
        unlisted.push_back(src);
        continue;
      }
      if ((*st)->is_file) {
        if (auto c = io_.clone_file(dir_, src, *dst, to); !c) return std::unexpected(c.error());
        // A listed audio file whose bytes are not its name's is no copy of
        // it: the copy keeps it in its trash as found, and lists it nowhere.
        if (src.starts_with("audio/") && is_blob_path(src) && manifest_.files.contains(src)) {
          auto got = export_::sha_of_file(dst->full(to));
          if (!got) return std::unexpected(got.error());
          if (got->second != *blob_sha(src)) {
            corrupt.push_back(src);
            unlisted.push_back(src);
            continue;
          }
        }
        copied.push_back(to);
      } else if ((*st)->is_dir) {
        if (auto m = io_.mkdir_new(*dst, to); !m) return std::unexpected(m.error());
        created.push_back(to);
        work.push_back({src, to, false});
      } else {
        return std::unexpected(save_as::refused("SAVE_AS_FAILED", shown,
                                                "neither a file nor a folder (a socket, a fifo or a device) is in the package"));
      }
    }
  }
  if (!skipped.empty() || !corrupt.empty()) {
    if (auto t = io::lstat(*dst, "trash"); t && *t && !(*t)->is_dir)
      if (auto r = io_.remove(*dst, "trash"); !r) return r;
    if (auto d = io_.mkdir_all(*dst, "trash"); !d) return d;
    const std::uint64_t stamp = trash_stamp();
    for (const auto& rel : skipped) {
      const std::string mark = "trash/" + trash_name(not_copied_entry_label(rel), stamp);
      if (auto w = io_.write_new(*dst, mark, ""); !w) return w;
      copied.push_back(mark);
    }
    // A corrupt file is its own mark, its bytes as they were found.
    for (const auto& rel : corrupt) {
      const std::string mark = "trash/" + trash_name(not_copied_entry_label(rel), stamp);
      if (auto r = io_.rename_new(*dst, rel, mark); !r) return r;
      copied.push_back(mark);
    }
    if (std::ranges::find(created, std::string("trash")) == created.end()) created.push_back("trash");
  }
  // The copy's manifest lists only what the copy holds (a mend writes its own).
  if (!unlisted.empty() && !mend) {
    auto bytes = io::read(*dst, "manifest.json");
    if (!bytes) return std::unexpected(error::io("read manifest.json", bytes.error()));
    auto m = manifest::Manifest::from_bytes(*bytes);
    if (!m) return std::unexpected(m.error());
    for (const auto& rel : unlisted) m->files.erase(rel);
    auto out = m->to_bytes();
    if (!out) return std::unexpected(out.error());
    if (auto r = io_.remove(*dst, "manifest.json"); !r) return r;
    if (auto w = io_.write_new(*dst, "manifest.json", *out); !w) return w;
  }
  if (past(deadline)) return timeout();
  if (mend) {
    if (auto m = mend(*dst); !m) return std::unexpected(m.error());
    // What the mend wrote and moved is synced with the rest: the tree as it
    // now stands.
    copied.clear();
    created.assign(1, "");
    for (std::size_t i = 0; i < created.size(); ++i) {
      auto names = io::list(*dst, created[i]);
      if (!names)
        return std::unexpected(error::io(fmt::format("read {}", dst->full(created[i]).string()), names.error()));
      for (const auto& name : *names) {
        const std::string rel = join(created[i], name);
        auto st = io::lstat(*dst, rel);
        if (!st || !*st) continue;
        if ((*st)->is_dir) created.push_back(rel);
        else if ((*st)->is_file) copied.push_back(rel);
      }
    }
  }
  for (const auto& f : copied)
    if (auto s = io_.fsync(*dst, f); !s) return std::unexpected(s.error());
  for (const auto& d : created)
    if (auto s = io_.fsync(*dst, d); !s) return std::unexpected(s.error());
  if (auto b = io_.barrier(*dst, ""); !b) return std::unexpected(b.error());
  return {};
}

}  // namespace qor_package::package
