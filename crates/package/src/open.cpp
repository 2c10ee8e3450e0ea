// Creating and opening packages, and the repairs an open makes: heal, the
// sweep of stray temporaries, broken log tails and torn batches.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "qor_ffi/dirfd.hpp"
#include "qor_json/read.hpp"
#include "qor_package/copy.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "qor_package/volume.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using manifest::Manifest;
using manifest::VersionGate;
using qor_json::Value;

// One manifest file as a gate verdict read it: its bytes, and the manifest
// as parsed (none when it is no plain file, cannot be read or does not
// parse), for the load that follows the last verdict.
struct ManifestRead {
  std::string bytes;
  std::optional<Value> parsed;
};

// The gate verdict of one manifest file. The file is read each time; bytes
// the last verdict already parsed are not parsed again.
std::optional<VersionGate> file_verdict(const io::Root& dir, const char* name, std::uint32_t supported,
                                        ManifestRead& read) {
  auto st = io::lstat(dir, name);
  if (!st || !*st || (*st)->is_symlink) {
    read = {};
    return std::nullopt;
  }
  auto bytes = io::read(dir, name);
  if (!bytes) {
    read = {};
    return std::nullopt;
  }
  if (!read.parsed || *bytes != read.bytes) {
    read.parsed.reset();
    read.bytes = std::move(*bytes);
    auto parsed = qor_json::parse(read.bytes);
    if (!parsed) return std::nullopt;
    read.parsed.emplace(std::move(*parsed));
  }
  const Value* v = &*read.parsed;
  if (auto g = VersionGate::of_supported_value(*v, supported)) return g;
  const Value* fv = v->find("formatVersion");
  const Value* sc = v->find("schema");
  auto f = fv ? fv->get_u64() : std::nullopt;
  if (!f || *f > 1 || sc == nullptr || sc->get_string() != manifest::kSchema) return std::nullopt;
  auto refused = [&](std::string why) { return VersionGate{manifest::FormatUpgradeRefused{*f, std::move(why)}}; };
  if (const Value* logs = v->find("logs")) {
    if (const Value* e = logs->find("arrangement/ops.jsonl")) {
      const Value* ls = e->find("lastSeq");
      if (ls == nullptr || ls->get_u64() != std::optional<std::uint64_t>(0))
        return refused("arrangement/ops.jsonl is committed past seq 0");
    }
  }
  if (const Value* files = v->find("files"); files != nullptr && files->find("arrangement/doc.json") != nullptr)
    return refused("arrangement/doc.json is listed");
  auto ost = io::lstat(dir, "arrangement/ops.jsonl");
  if (ost && *ost && (*ost)->is_symlink) return refused("arrangement/ops.jsonl is a symlink");
  if (auto ob = io::read(dir, "arrangement/ops.jsonl"); ob && ob->find('\n') != std::string::npos)
    return refused("arrangement/ops.jsonl holds a line");
  return std::nullopt;
}

// The two manifests as the last gate verdict read them.
struct ReadManifests {
  ManifestRead cur, prev;
};

std::optional<VersionGate> gate_folder(const io::Root& dir, std::uint32_t supported, ReadManifests& read) {
  auto g = VersionGate::max(file_verdict(dir, "manifest.json", supported, read.cur),
                            file_verdict(dir, "manifest.prev.json", supported, read.prev));
  return VersionGate::max(g, manifest::step_mismatch(dir, supported));
}

std::optional<Manifest> load_manifest(const std::optional<Value>& parsed) {
  if (!parsed) return std::nullopt;
  auto m = Manifest::from_value(*parsed);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void format1_fixup(std::optional<Manifest>& m) {
  if (!m || m->format_version > 1) return;
  m->logs.erase("arrangement/ops.jsonl");
  m->arrangements.clear();
}

// The highest lastSeq either manifest file lists for each log, as loaded:
// what some generation committed, whichever of them verifies.
std::map<std::string, std::uint64_t> committed_seqs(const std::optional<Manifest>& cur, const std::optional<Manifest>& prev) {
  std::map<std::string, std::uint64_t> out;
  for (const auto* m : {&cur, &prev})
    if (*m)
      for (const auto& [n, e] : (*m)->logs) out[n] = std::max(out[n], e.last_seq);
  return out;
}

// Whether `place` is `root / rel`: most located entries are, and were built
// so, which their text shows without building the path again.
bool at_own_path(const std::string& p, const fs::path& root, std::string_view rel) {
  const std::string& r = root.native();
  if (p.size() == r.size() + 1 + rel.size() && p.starts_with(r) && p[r.size()] == '/' && p.ends_with(rel)) return true;
  return fs::path(p) == root / rel;
}

// The "seq" of a log line that is a JSON object holding one.
std::optional<std::uint64_t> line_seq(std::string_view line) {
  auto v = qor_json::parse(line);
  if (!v) return std::nullopt;
  const Value* seq = v->find("seq");
  return seq ? seq->get_u64() : std::nullopt;
}

// The whole lines of `live` that go on from the last line of `copy`, each
// seq the one after the last. A log that a commit rewrote (compacted) is
// kept in the commit journal as it was before, and the lines journaled
// after that commit live only in the rewritten file: a fallback to the
// generation before puts the journal's copy back and keeps them after it.
std::string lines_after(std::string_view copy, std::string_view live) {
  if (copy.empty() || copy.back() != '\n') return {};
  const auto cut = copy.find_last_of('\n', copy.size() - 2);
  const auto last = line_seq(copy.substr(cut == std::string_view::npos ? 0 : cut + 1));
  if (!last) return {};
  std::string out;
  std::uint64_t next = *last + 1;
  for (std::size_t at = 0, nl; (nl = live.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    const std::string_view line = live.substr(at, nl - at);
    const auto seq = line_seq(line);
    if (!seq || *seq > next) break;
    if (*seq < next) continue;
    out.append(line).push_back('\n');
    ++next;
  }
  return out;
}

// The sweep's test: a dot-led name holding ".tmp-" is a temporary that no
// commit or heal finished.
bool is_stray_temp(std::string_view name) {
  return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
}

// A clip document or an audio file: what a clip of the song is made of.
bool is_source(std::string_view p) {
  return (p.starts_with("clips/") && p.ends_with(".json")) || (p.starts_with("audio/") && is_blob_path(p));
}

bool listed_arrangement_log(const Manifest& m, std::string_view name) {
  if (!is_arrangement_log(name)) return false;
  for (const auto& [folder, id] : m.arrangements)
    if (name == "arrangement/" + folder + "/ops.jsonl") return true;
  return false;
}

// The folder of a listed arrangement whose document `name` is, or nothing.
std::optional<std::string> listed_arrangement_doc(const Manifest& m, std::string_view name) {
  for (const auto& [folder, id] : m.arrangements)
    if (name == arrangement_doc(folder)) return folder;
  return std::nullopt;
}

std::string committed_break(const std::string& name, const log::Log& l) {
  return fmt::format("log {}: a broken line where seq {} was due, inside committed content ({})", name, l.next_seq(),
                     *l.tail_error());
}

}  // namespace

std::optional<std::string> Package::verify_candidate_(const Manifest& m, std::map<std::string, std::string>& located,
                                                      std::map<std::string, log::Read>& logs_read,
                                                      std::map<std::string, std::vector<std::string>>& strays,
                                                      bool* files_ok,
                                                      std::map<std::string, std::string>* damaged_arr_logs,
                                                      std::vector<std::string>* unreadable_states, bool* project_lost,
                                                      std::map<std::string, std::string>* damaged_arr_docs) const {
  const auto gen = [&](std::string msg) { return fmt::format("generation {}: {}", m.generation, msg); };
  if (m.format_version >= 2) {
    std::set<std::string> ids;
    for (const auto& [key, id] : m.arrangements) {
      if (dir_of(id) != key)
        return gen(fmt::format("arrangements[{}] is not the directory of {}", error::quoted(key), error::quoted(id)));
      if (!ids.insert(id).second) return gen(fmt::format("arrangement {} is listed under two directories", error::quoted(id)));
      if (!m.files.contains("arrangement/" + key + "/doc.json"))
        return gen(fmt::format("the arrangement in {} has no doc.json in files", error::quoted(key)));
      if (!m.logs.contains("arrangement/" + key + "/ops.jsonl"))
        return gen(fmt::format("the arrangement in {} has no ops.jsonl in logs", error::quoted(key)));
    }
    auto stray = [&](const std::string& p) {
      if (!p.starts_with("arrangement/")) return false;
      for (const auto& [key, id] : m.arrangements)
        if (p == "arrangement/" + key + "/doc.json" || p == "arrangement/" + key + "/ops.jsonl") return false;
      return !(m.format_version >= 12 && p == "arrangement/media.json");
    };
    for (const auto& [p, e] : m.files)
      if (stray(p)) return gen(fmt::format("{} is under arrangement/ but no listed arrangement's", p));
    for (const auto& [p, e] : m.logs)
      if (stray(p)) return gen(fmt::format("{} is under arrangement/ but no listed arrangement's", p));
  }
  for (const auto& [p, e] : m.files)
    if (!is_plain_rel(p)) return gen(fmt::format("{} is not a path inside the package", error::quoted(p)));
  for (const auto& [p, e] : m.logs)
    if (!is_plain_rel(p)) return gen(fmt::format("{} is not a path inside the package", error::quoted(p)));

  auto guard_ok = [&](const fs::path& place) { return !guard_ || guard_->check(place).has_value(); };
  // Most listed entries share a few folders: each folder is walked to,
  // resolved and judged by the guard once, and its entries looked up from
  // there. An entry is judged only once its lookup found no link, so its
  // resolved form is its folder's with its name appended, and only its name
  // and inode are left to judge.
  struct Folder {
    std::optional<io::Root> root;
    fs::path path;
    std::optional<fs::path> resolved;
    bool resolving = false;
    bool allowed = false;
    // Whether one listing stands in for a look at each listed document in
    // the folder (see below), and once it was made, the names of its plain
    // files, back to back, and a set of views into them.
    bool by_listing = false;
    bool listed = false;
    std::string names;
    std::optional<std::unordered_set<std::string_view>> files;
  };
  std::map<std::string, Folder, std::less<>> folders;
  auto folder_at = [&](std::string_view dir) {
    auto it = folders.find(dir);
    if (it == folders.end()) {
      Folder f;
      if (auto r = io::Root::below(dir_, dir)) f.root = std::move(*r);
      it = folders.emplace(std::string(dir), std::move(f)).first;
    }
    return &it->second;
  };
  auto folder_of = [&](std::string_view rel) -> std::pair<Folder*, std::string_view> {
    const auto slash = rel.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    return {folder_at(dir), slash == std::string_view::npos ? rel : rel.substr(slash + 1)};
  };
  auto entry_stat = [&](std::string_view rel) -> std::optional<io::Stat> {
    auto [f, leaf] = folder_of(rel);
    if (!f->root) return std::nullopt;
    auto st = io::lstat(*f->root, leaf);
    if (!st || !*st) return std::nullopt;
    return **st;
  };
  auto entry_read = [&](std::string_view rel) -> std::optional<std::string> {
    auto [f, leaf] = folder_of(rel);
    if (!f->root) return std::nullopt;
    auto bytes = io::read(*f->root, leaf);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  // `f` and `leaf` are what folder_of gives for `rel`.
  auto guard_ok_in = [&](Folder* f, std::string_view rel, std::string_view leaf, const io::Stat& st) {
    if (!guard_) return true;
    if (!f->resolving) {
      f->resolving = true;
      const auto slash = rel.rfind('/');
      f->path = slash == std::string_view::npos ? root_ : root_ / rel.substr(0, slash);
      auto r = qor_guard::resolve::resolve(f->path);
      if (r) f->resolved = std::move(*r);
      f->allowed = f->resolved && guard_->check_resolved(f->path, *f->resolved).has_value();
    }
    return f->allowed && guard_->allows_entry(f->path, *f->resolved, leaf, st.dev, st.ino);
  };
  auto entry_guard_ok = [&](std::string_view rel, const io::Stat& st) {
    auto [f, leaf] = folder_of(rel);
    return guard_ok_in(f, rel, leaf, st);
  };
  // A folder holding many listed documents is listed once instead of each
  // of them being looked at by name: the listing tells a plain file from a
  // link or anything else without following it, and a guard that knows no
  // live file judges an entry by its name alone. The size is then checked on
  // the bytes read, which stop one byte past it. Where the file system tells
  // no kind, the guard compares inodes or the folder cannot be listed, each
  // document is looked at as before; so are blobs, whose bytes are not read.
  // The files come sorted, so a folder's documents mostly follow each other.
  constexpr std::size_t kListAt = 16;
  if (!guard_ || !guard_->judges_identity()) {
    std::string_view run;
    std::size_t in_run = 0;
    for (const auto& [p, e] : m.files) {
      if (is_blob_path(p)) continue;
      const auto slash = p.rfind('/');
      const std::string_view dir =
          slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
      if (in_run == 0 || dir != run) {
        run = dir;
        in_run = 0;
      }
      if (++in_run == kListAt) folder_at(run)->by_listing = true;
    }
  }
  enum class Listed { NotListed, File, NoFile };
  // The listing also gives the sweep of a writer, which holds the lock since
  // before it, the stray temporaries of the folder.
  auto listed_kind = [&](Folder* f, std::string_view rel, std::string_view leaf) {
    if (!f->by_listing) return Listed::NotListed;
    if (!f->listed) {
      f->listed = true;
      bool kinds = true;
      std::vector<std::string> temps;
      auto walked = qor_ffi::dirfd::each_entry(f->root->fd(), [&](std::string_view name, unsigned char kind) {
        if (kind == DT_UNKNOWN) kinds = false;
        if (kind == DT_REG) f->names.append(name).push_back('\0');
        if (is_stray_temp(name)) temps.emplace_back(name);
      });
      if (walked) strays.insert_or_assign(parent_rel(rel), std::move(temps));
      if (walked && kinds) {
        f->files.emplace();
        for (std::size_t at = 0; at < f->names.size();) {
          const std::size_t end = f->names.find('\0', at);
          f->files->emplace(std::string_view(f->names).substr(at, end - at));
          at = end + 1;
        }
      }
    }
    if (!f->files) return Listed::NotListed;
    return f->files->contains(leaf) ? Listed::File : Listed::NoFile;
  };
  for (const auto& [p, e] : m.files) {
    std::optional<std::string> found;
    if (is_blob_path(p)) {
      auto st = entry_stat(p);
      if (st && st->is_file && st->size == e.size && entry_guard_ok(p, *st)) found = own_place_(p);
      // A plug-in's stored state is read whole into its slot: one whose bytes
      // are not its name's is as lost as a missing one, and open says so
      // instead of the slot finding out later.
      if (found && p.starts_with("plugin-state/")) {
        auto bytes = entry_read(p);
        if (!bytes || hash::sha256(*bytes) != *blob_sha(p)) found.reset();
      }
      if (!found && opts_.external_audio_dir) {
        auto a = m.audio.find(*blob_sha(p));
        if (a != m.audio.end() && a->second.mode == manifest::AudioMode::External) {
          fs::path place = *opts_.external_audio_dir / fmt::format("{}.{}", a->first, a->second.ext);
          std::error_code ec;
          auto ls = fs::symlink_status(place, ec);
          if (!ec && ls.type() != fs::file_type::symlink && guard_ok(place)) {
            auto sz = fs::file_size(place, ec);
            if (!ec && sz == e.size) found = place.native();
          }
        }
      }
    } else {
      // At its path, else under its digest in the commit journal (that name
      // is made only when the file is not at its path).
      auto holds = [&](std::string_view rel) {
        auto [f, leaf] = folder_of(rel);
        if (!f->root) return false;
        if (const Listed kind = listed_kind(f, rel, leaf); kind != Listed::NotListed) {
          // The guard looks at no inode here (see above).
          if (kind != Listed::File || !guard_ok_in(f, rel, leaf, io::Stat{})) return false;
          auto bytes = io::read_up_to(*f->root, leaf, e.size);
          if (!bytes || bytes->size() != e.size || hash::sha256(*bytes) != e.sha256) return false;
          found = own_place_(rel);
          return true;
        }
        auto st = io::lstat(*f->root, leaf);
        if (!st || !*st || !(*st)->is_file || (*st)->size != e.size || !guard_ok_in(f, rel, leaf, **st)) return false;
        auto bytes = io::read(*f->root, leaf);
        if (!bytes || hash::sha256(*bytes) != e.sha256) return false;
        found = own_place_(rel);
        return true;
      };
      if (!holds(p)) holds(".commit/prev/" + e.sha256);
    }
    if (!found) {
      // The song's own document is rebuilt from the journal when no copy of
      // it verifies (the opener decides whether it can be): the rest of the
      // generation stands.
      if (project_lost && p == "project.json") {
        *project_lost = true;
        continue;
      }
      // A plug-in's stored state is one slot's settings, not the song: its
      // loss is named by the slot, and the generation stands.
      if (unreadable_states && p.starts_with("plugin-state/") && is_blob_path(p)) {
        unreadable_states->push_back(p);
        continue;
      }
      const std::string why = fmt::format("{} is missing or does not match the manifest", p);
      // An arrangement's document is that arrangement, not the song: the
      // rest of the generation is still judged, for the caller to weigh.
      if (damaged_arr_docs && listed_arrangement_doc(m, p)) {
        damaged_arr_docs->insert_or_assign(p, why);
        continue;
      }
      return gen(why);
    }
    located.insert_or_assign(located.end(), p, std::move(*found));  // the files come sorted
  }
  if (files_ok) *files_ok = true;
  for (const auto& [p, e] : m.logs) {
    std::optional<std::string> found;
    for (const std::string& rel : {p, ".commit/prev/log-" + e.sha256}) {
      auto st = entry_stat(rel);
      if (!st || st->is_symlink || !entry_guard_ok(rel, *st)) continue;
      auto bytes = entry_read(rel);
      if (!bytes) continue;
      if (auto state = log::prefix_state(*bytes, e)) {
        found = own_place_(rel);
        logs_read.insert_or_assign(p, log::Read{std::move(*bytes), *state});
        break;
      }
    }
    if (!found) {
      const std::string why = fmt::format("log {} does not hold its committed prefix", p);
      // An arrangement's op log is its history, not its document: the
      // listed doc.json verified above, so only that arrangement is refused.
      if (damaged_arr_logs && listed_arrangement_log(m, p)) {
        damaged_arr_logs->insert_or_assign(p, why);
        continue;
      }
      return gen(why);
    }
    located["log:" + p] = *found;
  }
  if (damaged_arr_docs && !damaged_arr_docs->empty()) return gen(damaged_arr_docs->begin()->second);
  return std::nullopt;
}

Result<Package> Package::open_mode(const fs::path& path, OpenOptions opts, bool rw, bool logs) {
  if (auto h = check_horizon(opts); !h) return std::unexpected(h.error());
  if (auto a = check_app_logs(opts.app_logs); !a) return std::unexpected(a.error());
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(PackageError{error::Guard{guard.error()}});
  auto checked = check_root(path, *guard, rw);
  if (!checked) return std::unexpected(checked.error());
  std::error_code ec;
  if (!fs::exists(*checked / "manifest.json", ec) && !fs::exists(*checked / "manifest.prev.json", ec))
    return std::unexpected(error::not_a_package(*checked, "no manifest"));
  auto dir = io::Root::open(*checked);
  if (!dir) return std::unexpected(dir.error());

  Package p;
  p.root_ = *checked;
  p.dir_ = *dir;
  p.guard_ = std::move(*guard);
  p.io_ = opts.io;
  p.opts_ = std::move(opts);
  if (rw) {
    if (auto v = p.check_volume(); !v) return std::unexpected(v.error());
  }
  ReadManifests read;
  p.gate_ = gate_folder(p.dir_, p.opts_.supported_format, read);
  p.mode_ = Reader{};
  if (rw && !p.gate_) {
    auto lock = lock::Lock::acquire(p.dir_, lock::for_this_process(p.opts_.core_version, p.opts_.socket_path));
    if (!lock) return std::unexpected(lock.error());
    p.lock_info_ = lock->previous();
    p.lock_.emplace(std::move(*lock));
    p.gate_ = gate_folder(p.dir_, p.opts_.supported_format, read);
    if (p.gate_) {
      p.lock_.reset();
      p.lock_info_.reset();
    } else {
      p.mode_ = ReadWrite{};
    }
  }
  if (p.opts_.external_audio_dir) {
    if (auto g = p.guard_->check(*p.opts_.external_audio_dir); !g)
      return std::unexpected(PackageError{error::Guard{g.error()}});
  }
  // The manifests as the last verdict read them: a writer holds the lock
  // since then, and a reader judges and loads the same bytes.
  auto cur = load_manifest(read.cur.parsed);
  auto prev = load_manifest(read.prev.parsed);
  if (!p.gate_) {
    format1_fixup(cur);
    format1_fixup(prev);
  }
  const auto committed = committed_seqs(cur, prev);
  p.root_id_ = dir_id(p.root_);
  p.max_generation_ = std::max(cur ? cur->generation : 0, prev ? prev->generation : 0);
  p.manifest_parsed_ = cur.has_value() || prev.has_value();
  p.manifest_ = manifest::empty_manifest(p.opts_);

  std::vector<std::string> problems;
  std::optional<bool> chosen_prev;
  std::map<std::string, std::string> located;
  std::map<std::string, log::Read> logs_read;
  std::map<std::string, std::vector<std::string>> strays;
  bool cur_files_ok = false;
  std::map<std::string, std::string> damaged;
  std::vector<std::string> unreadable;
  // The newest generation whole but for its project.json: a verified copy
  // of the generation before is the song as saved then, else this one
  // stands without it.
  bool project_lost = false, lost_only = false;
  std::map<std::string, std::string> damaged_docs;
  if (!cur) problems.push_back("manifest.json unreadable");
  else if (auto why = p.verify_candidate_(*cur, located, logs_read, strays, &cur_files_ok, &damaged, &unreadable,
                                          &project_lost, &damaged_docs))
    problems.push_back(*why);
  else if (project_lost) {
    lost_only = true;
    problems.push_back(
        fmt::format("generation {}: project.json is missing or does not match the manifest", cur->generation));
  } else chosen_prev = false;
  if (chosen_prev) p.damaged_arr_logs_ = std::move(damaged);
  // An arrangement the previous generation does not list would be gone from
  // a fallback: the replay of its insert brings back at most the document it
  // journaled (never the folder as committed, nor a folder it cannot write),
  // and heal would write that generation over the only manifest listing it.
  // One the previous generation lists is read from there, as before.
  for (const auto& [doc, why] : damaged_docs)
    if (auto folder = listed_arrangement_doc(*cur, doc); folder && prev && prev->arrangements.contains(*folder))
      cur_files_ok = false;
  // The newest generation's documents are whole and only a log fails, or
  // such an arrangement's document: those documents are the song as saved.
  // Falling back would show an older one, and heal would write it over
  // them; the package is read as it is instead.
  if (!chosen_prev && cur_files_ok && !lost_only) {
    p.project_lost_ = project_lost;
    // Its damaged op logs and documents are named too, though nothing is
    // written in recovery.
    p.damaged_arr_logs_ = std::move(damaged);
    p.damaged_arr_docs_ = std::move(damaged_docs);
    p.unreadable_states_ = std::move(unreadable);
    if (!p.gate_) p.mode_ = Recovery{problems.front()};
    else if (p.damaged_arr_docs_.empty()) p.notices_.push_back("a log does not verify: " + problems.front());
    else p.notices_.push_back("the newest generation does not verify: " + problems.front());
    if (cur->format_version < manifest::kFormatFloor && !p.gate_) p.opened_format_ = cur->format_version;
    p.manifest_ = std::move(*cur);
    p.prev_manifest_ = std::move(prev);
    p.located_ = std::move(located);
    p.load_lenient_all_();
    return p;
  }
  if (!chosen_prev) {
    std::map<std::string, std::string> cur_located = std::move(located);
    std::map<std::string, log::Read> cur_logs = std::move(logs_read);
    std::vector<std::string> cur_unreadable = std::move(unreadable);
    located.clear();
    logs_read.clear();
    unreadable.clear();
    // The generation before may have lost its project.json too (nothing in
    // the commit journal holds its bytes): with manifest.json damaged as
    // well, it stands without it, and the song is rebuilt from the journal.
    bool prev_lost = false;
    if (!prev) problems.push_back("manifest.prev.json unreadable");
    else if (auto why = p.verify_candidate_(*prev, located, logs_read, strays, nullptr, nullptr, &unreadable,
                                            lost_only ? nullptr : &prev_lost))
      problems.push_back(*why);
    else chosen_prev = true;
    if (chosen_prev && prev_lost) p.project_lost_ = true;
    if (!chosen_prev && lost_only) {
      located = std::move(cur_located);
      logs_read = std::move(cur_logs);
      unreadable = std::move(cur_unreadable);
      p.damaged_arr_logs_ = std::move(damaged);
      p.project_lost_ = true;
      chosen_prev = false;
    }
  }
  if (chosen_prev) p.unreadable_states_ = std::move(unreadable);

  if (!chosen_prev) {
    std::string all;
    for (const auto& s : problems) all += (all.empty() ? "" : "; ") + s;
    if (!p.gate_) p.mode_ = Recovery{all};
    else p.notices_.push_back("nothing verifies: " + all);
    p.manifest_ = cur ? *cur : prev ? *prev : p.manifest_;
    // Nothing lists the arrangements either: they are read as a manifest
    // would have listed them, so the song shows them and a copy keeps them.
    if (!p.manifest_parsed_) p.manifest_.arrangements = p.arrangements_in_folder_(p.set_aside_arrangements_);
    // A clip document or audio file that is gone costs its clips alone: the
    // song is read without them, and nothing is written in recovery.
    p.missing_sources_ = p.sources_missing_();
    p.load_lenient_all_();
    return p;
  }

  if (*chosen_prev) {
    if (cur) {
      std::set<std::string> diverged;
      auto scan = [&](const Manifest& a, const Manifest& b) {
        for (const auto& [path, e] : a.files) {
          if (is_blob_path(path)) continue;
          auto it = b.files.find(path);
          if (it == b.files.end() || it->second != e) diverged.insert(path);
        }
      };
      scan(*cur, *prev);
      scan(*prev, *cur);
      p.diverged_paths_.assign(diverged.begin(), diverged.end());
    }
    p.manifest_ = std::move(*prev);
  } else {
    p.manifest_ = std::move(*cur);
    p.prev_manifest_ = std::move(prev);
  }
  if (p.manifest_.format_version < manifest::kFormatFloor && !p.gate_) p.opened_format_ = p.manifest_.format_version;
  p.from_prev_ = *chosen_prev;
  p.located_ = std::move(located);

  const bool writer = std::holds_alternative<ReadWrite>(p.mode_);
  // Falling back, heal writes a new manifest.json over the one that failed.
  // When it failed because a line it committed is broken, that manifest is
  // the only record of those lines being committed: the writer goes to
  // recovery first, leaving it and the log as they are.
  std::optional<std::string> broken_committed;
  if (writer && p.from_prev_) broken_committed = p.committed_break_(committed);
  if (!writer && !logs) return p;
  if (broken_committed) {
    p.mode_ = Recovery{*broken_committed};
    p.load_lenient_all_();
  } else {
    if (writer) {
      if (auto j = p.mend_commit_journal_(); !j) return std::unexpected(j.error());
      p.trash_kept_beside_();
      if (auto h = p.heal(p.from_prev_); !h) return std::unexpected(h.error());
      // The logs load from the bytes verification read: with the lines heal
      // carried over after them.
      for (const auto& [n, later] : p.heal_carried_)
        if (auto r = logs_read.find(n); r != logs_read.end()) r->second.bytes += later;
      // Folders that verification listed under the lock are not listed again
      // when heal changed nothing in the package.
      const bool healed = p.from_prev_ || !p.healed_.empty();
      p.clear_stray_temps(healed ? decltype(strays){} : strays);
    }
    if (auto l = p.load_logs_(logs_read); !l) return std::unexpected(l.error());
    if (auto b = p.handle_broken_lines_(committed); !b) return std::unexpected(b.error());
    if (p.project_lost_ && std::holds_alternative<ReadWrite>(p.mode_))
      if (auto r = p.give_up_lost_project_(); !r) return std::unexpected(r.error());
    if (!std::holds_alternative<Recovery>(p.mode_))
      for (const auto& [n, why] : p.damaged_arr_logs_)
        (void)p.refuse_arrangement(n.substr(12, n.size() - 12 - 10), why);
  }
  if (auto t = p.cut_torn_batches(); !t) return std::unexpected(t.error());
  if (p.gate_) {
    if (p.from_prev_)
      p.notices_.push_back(fmt::format("manifest.json did not verify: generation {} (manifest.prev.json) is read, and not healed",
                                       p.manifest_.generation));
    for (const auto& [key, place] : p.located_) {
      std::string rel = key.starts_with("log:") ? key.substr(4) : key;
      if (!at_own_path(place, p.root_, rel))
        p.notices_.push_back(fmt::format("{} is read from the commit journal, and not healed", rel));
    }
    for (const auto& [n, l] : p.logs_)
      if (l.torn_bytes() != 0)
        p.notices_.push_back(fmt::format("{}: a torn tail of {} bytes is ignored, and not cut", n, l.torn_bytes()));
  }
  if (!p.gate_ && std::holds_alternative<ReadWrite>(p.mode_)) {
    bool torn = false;
    for (const auto& [n, l] : p.logs_) torn = torn || l.torn_bytes() != 0;
    if (torn)
      if (auto b = p.io_.barrier(p.dir_, ""); !b) return std::unexpected(b.error());
  }
  return p;
}

std::string Package::log_source_(const std::string& name) const {
  auto it = located_.find("log:" + name);
  if (it == located_.end() || at_own_path(it->second, root_, name)) return {};
  return rel_of(it->second);
}

std::optional<std::string> Package::committed_break_(const std::map<std::string, std::uint64_t>& committed) const {
  for (const auto& n : open_log_set()) {
    auto c = committed.find(n);
    if (c == committed.end()) continue;
    std::optional<manifest::LogEntry> entry;
    if (auto it = manifest_.logs.find(n); it != manifest_.logs.end()) entry = it->second;
    // A break inside the chosen generation's own prefix failed its verification.
    if (entry && c->second <= entry->last_seq) continue;
    // Read only: a log that does not load strictly is handled after heal, as always.
    auto l = log::Log::load_as(dir_, n, entry, false, raw_for(n), io_, log_source_(n));
    if (l && l->tail_error() && c->second >= l->next_seq()) return committed_break(n, *l);
  }
  return std::nullopt;
}

std::vector<std::string> Package::sources_missing_() const {
  std::vector<std::string> out;
  for (const auto& [p, e] : manifest_.files) {
    if (!is_source(p)) continue;
    auto st = io::lstat(dir_, p);
    bool ok = st && *st && (*st)->is_file && !(*st)->is_symlink && (*st)->size == e.size;
    if (ok && !is_blob_path(p)) {
      auto bytes = io::read(dir_, p);
      ok = bytes && hash::sha256(*bytes) == e.sha256;
    }
    if (!ok) out.push_back(p);
  }
  return out;
}

std::map<std::string, std::string> Package::arrangements_in_folder_(
    std::map<std::string, std::string>& set_aside) const {
  std::map<std::string, std::string> out;
  auto folders = io::list(dir_, "arrangement");
  if (!folders) return out;
  for (const auto& folder : *folders) {
    auto st = io::lstat(dir_, "arrangement/" + folder);
    if (!st || !*st || !(*st)->is_dir) continue;
    const std::string doc_path = arrangement_doc(folder);
    auto why = [&]() -> std::optional<std::string> {
      auto bytes = io::read(dir_, doc_path);
      if (!bytes) {
        if (bytes.error().is(ENOENT)) return fmt::format("{} is missing", doc_path);
        return fmt::format("{} cannot be read: {}", doc_path, bytes.error().text());
      }
      auto doc = qor_json::parse(*bytes);
      if (!doc) return fmt::format("{} is not JSON: {}", doc_path, doc.error().message());
      const auto* id = doc->find("id");
      if (!id || !id->is_string()) return fmt::format("{} names no id", doc_path);
      // Only a document in its own id's folder, as a commit places it.
      if (dir_of(*id->get_string()) != folder)
        return fmt::format("{} names the arrangement {}, whose folder is {}", doc_path, *id->get_string(),
                           dir_of(*id->get_string()));
      out.emplace(folder, std::string(*id->get_string()));
      return std::nullopt;
    }();
    if (why) set_aside.insert_or_assign(folder, std::move(*why));
  }
  return out;
}

void Package::load_lenient_all_() {
  logs_.clear();
  for (const auto& n : open_log_set()) logs_.emplace(n, log::Log::load_lenient(dir_, n, raw_for(n), log_source_(n)));
}

Result<void> Package::load_logs_(std::map<std::string, log::Read>& read) {
  const bool writer = std::holds_alternative<ReadWrite>(mode_);
  for (const auto& n : open_log_set()) {
    std::optional<manifest::LogEntry> entry;
    if (auto it = manifest_.logs.find(n); it != manifest_.logs.end()) entry = it->second;
    // A reader takes a replaced log from the commit journal, where
    // verification found it; a writer's heal has put it back in place, with
    // the bytes verification read (the lock is held since then).
    if (entry && damaged_arr_logs_.contains(n)) {
      // A missing or emptied op log holds nothing to keep: the arrangement's
      // document stands, its history goes on after what was committed.
      // One a copy was made without (it could not be read as a plain file)
      // is as damaged in the copy as it was in the song copied: the
      // arrangement stays as it was listed, read-only.
      auto st = io::lstat(dir_, n);
      const bool gone = st && !*st;
      if ((gone && !not_copied_entries().contains(n)) || (st && *st && (*st)->is_file && (*st)->size == 0)) {
        damaged_arr_logs_.erase(n);
        logs_.emplace(n, log::Log::continuing_after(n, entry->last_seq));
        notices_.push_back(
            fmt::format("{}: the file is {}; its history through seq {} is gone, and it continues after it", n,
                        gone ? "missing" : "empty", entry->last_seq));
        continue;
      }
      logs_.emplace(n, log::Log::kept_as(n, *entry));
      continue;
    }
    const std::string source = log_source_(n);
    auto r = read.find(n);
    auto l = entry && r != read.end()
                 ? log::Log::load_read(dir_, n, *entry, writer && source.empty(), raw_for(n), io_, std::move(r->second))
                 : log::Log::load_as(dir_, n, entry, writer, raw_for(n), io_, source);
    if (!l) {
      if (!gate_) mode_ = Recovery{l.error().message()};
      else notices_.push_back(l.error().message());
      load_lenient_all_();
      return {};
    }
    logs_.emplace(n, std::move(*l));
  }
  return {};
}

Result<void> Package::handle_broken_lines_(const std::map<std::string, std::uint64_t>& committed) {
  std::vector<std::string> broken;
  for (const auto& [n, l] : logs_) {
    if (!l.tail_error()) continue;
    // A line of an arrangement's history that does not follow is left as
    // found, with its arrangement refused: cutting it would drop edits that
    // the arrangement's own replay judges.
    if (listed_arrangement_log(manifest_, n)) {
      damaged_arr_logs_.insert_or_assign(n, fmt::format("log {}: a broken line where seq {} was due ({})", n,
                                                        l.next_seq(), *l.tail_error()));
      continue;
    }
    broken.push_back(n);
  }
  if (broken.empty()) return {};
  const bool writer = std::holds_alternative<ReadWrite>(mode_);
  for (const auto& n : broken) {
    const log::Log& l = logs_.at(n);
    // Against the manifests as loaded: heal may have renumbered a fallen-back
    // generation, but what the other one committed stays committed.
    auto c = committed.find(n);
    if (c != committed.end() && c->second >= l.next_seq()) {
      if (writer) {
        mode_ = Recovery{committed_break(n, l)};
        load_lenient_all_();
      }
      return {};
    }
  }
  for (const auto& n : broken) {
    log::Log& l = logs_.at(n);
    std::uint64_t due = l.next_seq();
    std::string tail = *l.tail_error();
    if (!writer) {
      notices_.push_back(fmt::format("{}: a broken line where seq {} was due ({}); read up to it", n, due, tail));
      continue;
    }
    auto bytes = io::read(dir_, n);
    if (!bytes) return std::unexpected(error::io(fmt::format("read {}", (root_ / n).string()), bytes.error()));
    std::string aside = fmt::format("{}.broken-{}", n, due);
    auto copy = save_aside_and_cut(n, *bytes, l.size(), aside, due);
    if (!copy) return std::unexpected(copy.error());
    notices_.push_back(fmt::format(
        "{}: a broken line where seq {} was due ({}); it and the rest of the uncommitted tail were cut and saved as {}", n,
        due, tail, aside));
  }
  return {};
}

Result<void> Package::cut_torn_batches() {
  for (const auto& spec : opts_.app_logs) {
    if (!spec.batched) continue;
    auto it = logs_.find(spec.name);
    if (it == logs_.end()) continue;
    log::Log& l = it->second;
    auto last = l.last_seq();
    if (!last) continue;
    auto line = l.line_at(*last);
    if (!line) continue;
    auto b = log::line_batch(*line);
    if (!b) continue;
    std::uint64_t end = b->first > UINT64_MAX - (b->n - 1) ? UINT64_MAX : b->first + b->n - 1;
    if (b->n <= 1 || !(b->first <= *last && *last < end)) continue;
    std::uint64_t present = *last - b->first + 1;
    std::uint64_t committed = 0;
    if (auto m = manifest_.logs.find(spec.name); m != manifest_.logs.end()) committed = m->second.last_seq;
    if (committed >= b->first || !std::holds_alternative<ReadWrite>(mode_) || l.first_seq().value_or(0) > b->first) {
      notices_.push_back(fmt::format("{}: its last batch (from seq {}) holds {} of its {} lines; reported, not cut", spec.name,
                                     b->first, present, b->n));
      continue;
    }
    auto loc = l.locate(dir_, b->first);
    if (!loc) return std::unexpected(loc.error());
    if (!*loc) continue;
    std::string aside = fmt::format("{}.tail-{}-{}", spec.name, b->first, *last);
    auto copy = save_aside_and_cut(spec.name, (*loc)->first, (*loc)->second, aside, b->first);
    if (!copy) return std::unexpected(copy.error());
    notices_.push_back(fmt::format("{}: a batch torn mid-append (seqs {} to {}, {} of its {} lines) was cut whole and saved as {}",
                                   spec.name, b->first, *last, present, b->n, aside));
  }
  return {};
}

Result<void> Package::heal(bool from_prev) {
  struct Move {
    std::string key;
    fs::path place;
    std::string target;
  };
  std::vector<Move> moves;
  for (const auto& [key, place] : located_) {
    std::string rel = key.starts_with("log:") ? key.substr(4) : key;
    if (!at_own_path(place, root_, rel)) moves.push_back(Move{key, place, rel});
  }
  if (!from_prev && moves.empty()) return {};
  // Nothing heal replaces is lost: what stands at each place it writes goes
  // to the trash first, under a stamped name the notice gives. A file it can
  // read is copied there; anything else (a folder, a link, a file it cannot
  // read) is moved there whole, as it is, so that the good copy can take its
  // place. The sources are read first: a try that cannot read them changes
  // nothing.
  std::vector<std::string> replaced;
  for (const auto& mv : moves) replaced.push_back(mv.target);
  if (from_prev) replaced.emplace_back("manifest.json");
  std::vector<std::string> bytes_of;
  for (const auto& mv : moves) {
    std::string inside = rel_of(mv.place);
    std::expected<std::string, qor_ffi::os::Error> bytes;
    if (!inside.empty()) {
      bytes = io::read(dir_, inside);
    } else {
      auto r = io::Root::open(mv.place.parent_path());
      if (!r) return std::unexpected(error::io(fmt::format("read {}", mv.place.string()), qor_ffi::os::Error::os(ENOENT)));
      bytes = io::read(*r, mv.place.filename().string());
    }
    if (!bytes) return std::unexpected(error::io(fmt::format("read {}", mv.place.string()), bytes.error()));
    if (mv.key.starts_with("log:") && !raw_for(mv.target)) {
      auto st = io::lstat(dir_, mv.target);
      if (st && *st && (*st)->is_file && !(*st)->is_symlink) {
        if (auto live = io::read(dir_, mv.target)) {
          std::string later = lines_after(*bytes, *live);
          if (!later.empty()) {
            bytes->append(later);
            heal_carried_[mv.target] = std::move(later);
          }
        }
      }
    }
    bytes_of.push_back(std::move(*bytes));
  }
  for (const auto& rel : replaced)
    if (auto k = keep_aside_(rel); !k) return k;
  std::set<std::string> dirs{""};
  std::vector<std::pair<std::string, std::string>> renames;
  // A try that fails leaves none of its temporaries behind.
  struct Temps {
    const io::Root& dir;
    std::vector<std::pair<std::string, std::string>>& renames;
    bool done = false;
    ~Temps() {
      if (done) return;
      for (const auto& [tmp, target] : renames) (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
    }
  } temps{dir_, renames};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const auto& mv = moves[i];
    std::expected<std::string, qor_ffi::os::Error> bytes = std::move(bytes_of[i]);
    if (auto m = io_.mkdir_all(dir_, parent_rel(mv.target)); !m) return m;
    add_dirs(dirs, mv.target);
    const std::string tmp = fsx::temp_beside_rel(mv.target);
    if (auto w = io_.write_new(dir_, tmp, *bytes); !w) return w;
    renames.emplace_back(tmp, mv.target);
    if (auto f = io_.fsync(dir_, tmp); !f) return f;
    healed_.push_back(mv.key);
  }
  if (from_prev) {
    max_generation_ += 1;
    manifest_.generation = max_generation_;
    manifest_.saved_at = manifest::now_rfc3339();
    auto bytes = manifest_.to_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    const std::string tmp = fsx::temp_beside_rel("manifest.json");
    if (auto w = io_.write_new(dir_, tmp, *bytes); !w) return w;
    renames.emplace_back(tmp, "manifest.json");
    if (auto f = io_.fsync(dir_, tmp); !f) return f;
  }
  for (const auto& d : dirs)
    if (auto f = io_.fsync(dir_, d); !f) return f;
  if (auto b = io_.barrier(dir_, ""); !b) return b;
  // Every target is free or a plain file now; nothing renamed stays a
  // temporary to remove.
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const auto& [tmp, target] = renames[i];
    if (auto r = io_.rename(dir_, tmp, target); !r) {
      renames.erase(renames.begin(), renames.begin() + static_cast<std::ptrdiff_t>(i));
      return r;
    }
  }
  temps.done = true;
  for (const auto& d : dirs)
    if (auto f = io_.fsync(dir_, d); !f) return f;
  if (auto b = io_.barrier(dir_, ""); !b) return b;
  for (const auto& mv : moves) located_[mv.key] = own_place_(mv.target);
  return {};
}

Result<void> Package::keep_aside_(const std::string& rel) {
  auto st = io::lstat(dir_, rel);
  if (!st || !*st) return {};
  std::optional<std::string> bytes;
  std::string what = (*st)->is_dir ? "a folder" : (*st)->is_symlink ? "a symbolic link" : "not a file";
  if ((*st)->is_file) {
    auto b = io::read(dir_, rel);
    if (b) bytes = std::move(*b);
    else what = fmt::format("a file that cannot be read ({})", b.error().text());
  }
  if (bytes) {
    auto kept = save_aside(*bytes, 0, rel);
    if (!kept) return std::unexpected(kept.error());
    notices_.push_back(fmt::format("{}: the bytes it held before the repair were kept as {}", rel, *kept));
    return {};
  }
  auto kept = move_aside_(rel);
  if (!kept) return std::unexpected(kept.error());
  notices_.push_back(fmt::format("{}: {} stood there; it was moved whole to {} before the repair", rel, what, *kept));
  return {};
}

Result<void> Package::give_up_lost_project_() {
  const std::string rel = "project.json";
  std::optional<std::uint64_t> first;
  std::uint64_t committed = 0;
  if (auto it = logs_.find("intents.jsonl"); it != logs_.end()) first = it->second.first_seq();
  if (auto it = manifest_.logs.find("intents.jsonl"); it != manifest_.logs.end()) committed = it->second.last_seq;
  // Only a journal that holds every line from the first one on rebuilds
  // the song whole; else the song is shown as far as its lines rebuild it,
  // and nothing is written.
  if (first ? *first != 1 : committed != 0) {
    mode_ =
        Recovery{fmt::format("project.json is missing or does not match the manifest, no copy of it verifies, and "
                             "the journal does not hold its first line (it starts at seq {})",
                             first.value_or(committed + 1))};
    return {};
  }
  if (auto k = keep_aside_(rel); !k) return k;
  // The next commit writes the rebuilt song's bytes, whatever the listed ones were.
  manifest_.files.erase(rel);
  files_differ_at_.reset();
  located_in_place_ = false;
  notices_.push_back(
      "project.json: no copy of it verifies; the song is rebuilt by replaying the journal from its first line");
  return {};
}

Result<void> Package::mend_commit_journal_() {
  bool made = false;
  for (const char* rel : {".commit", ".commit/prev"}) {
    auto st = io::lstat(dir_, rel);
    if (!st || !*st) continue;
    // A folder this engine may not enter, list or write keeps nothing a
    // commit puts there either.
    const bool folder = (*st)->is_dir && !(*st)->is_symlink;
    if (folder && ::faccessat(dir_.fd(), rel, R_OK | W_OK | X_OK, AT_EACCESS) == 0) continue;
    // No commit can keep what it replaces in anything but a folder of its
    // own: what stands there is kept whole, as it is, and named.
    const std::string what = folder              ? "a folder this engine may not enter"
                             : (*st)->is_symlink ? "a symbolic link"
                             : (*st)->is_file    ? "a file"
                                                 : "not a folder";
    auto kept = move_aside_(rel);
    // A folder without rights cannot move to another folder (its ".." would
    // change): it is kept beside, under the trash's stamped name.
    if (!kept && folder) {
      const auto* failed = kept.error().get<error::Io>();
      if (failed && (failed->err.is(EACCES) || failed->err.is(EPERM))) {
        const std::string parent = parent_rel(rel);
        const std::string leaf = parent.empty() ? std::string(rel) : std::string(rel).substr(parent.size() + 1);
        std::string beside;
        for (std::uint64_t stamp = trash_stamp();; ++stamp) {
          beside = (parent.empty() ? "" : parent + "/") + trash_name(leaf, stamp);
          if (auto e = io::lstat(dir_, beside); !e || !*e) break;
        }
        if (auto r = io_.rename_new(dir_, rel, beside); !r) return r;
        if (auto f = io_.fsync(dir_, parent); !f) return f;
        kept = beside;
      }
    }
    if (!kept) return std::unexpected(kept.error());
    notices_.push_back(fmt::format("{}: {} stood there; it was moved whole to {} before the repair", rel, what, *kept));
    made = true;
  }
  if (!made) return {};
  if (auto m = io_.mkdir_all(dir_, ".commit/prev"); !m) return m;
  for (const char* d : {".commit", ""})
    if (auto f = io_.fsync(dir_, d); !f) return f;
  return io_.barrier(dir_, "");
}

void Package::trash_kept_beside_() {
  std::vector<std::string> kept;
  for (const auto& [parent, leaf] : {std::pair<std::string, std::string>{"", ".commit"}, {".commit", "prev"}}) {
    auto names = io::list(dir_, parent);
    if (!names) continue;
    for (const auto& n : *names)
      if (auto parsed = trash_parse(n); parsed && parsed->first == leaf)
        kept.push_back(parent.empty() ? n : parent + "/" + n);
  }
  std::ranges::sort(kept);
  for (const auto& rel : kept) {
    // Wholly, or not at all: a folder inside it still closed keeps it where
    // it is, named by each copy.
    std::vector<std::string> folders{rel}, entries;
    bool open = true;
    for (std::size_t i = 0; open && i < folders.size(); ++i) {
      auto st = io::lstat(dir_, folders[i]);
      if (!st || !*st || !(*st)->is_dir || (*st)->is_symlink ||
          ::faccessat(dir_.fd(), folders[i].c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        open = false;
        break;
      }
      auto names = io::list(dir_, folders[i]);
      if (!names) {
        open = false;
        break;
      }
      for (const auto& n : *names) {
        const std::string in = folders[i] + "/" + n;
        auto e = io::lstat(dir_, in);
        if (!e || !*e) {
          open = false;
          break;
        }
        ((*e)->is_dir && !(*e)->is_symlink ? folders : entries).push_back(in);
      }
    }
    if (!open) continue;
    // Each entry goes whole, never followed: the trash's emptying removes
    // the plain files and leaves the rest, as it does every entry there.
    std::set<std::string> sync{"trash", parent_rel(rel)};
    bool moved = true;
    for (const auto& e : entries) {
      auto place = trash_place(io_, dir_, e);
      if (place && place->made) sync.insert("");
      if (!place || !io_.rename_new(dir_, e, place->target)) {
        moved = false;
        break;
      }
    }
    for (auto f = folders.rbegin(); moved && f != folders.rend(); ++f)
      moved = ::unlinkat(dir_.fd(), f->c_str(), AT_REMOVEDIR) == 0;
    for (const auto& d : sync) (void)io_.fsync(dir_, d);
    (void)io_.barrier(dir_, "");
    if (moved)
      notices_.push_back(
          fmt::format("{}: the folder kept beside the commit journal may be entered again; its {} "
                      "entries were moved to the trash and it was removed",
                      rel, entries.size()));
  }
}

Result<std::string> Package::move_aside_(const std::string& rel) {
  auto place = trash_place(io_, dir_, rel);
  if (!place) return std::unexpected(place.error());
  std::set<std::string> sync{"trash", parent_rel(rel)};
  if (place->made) sync.insert("");
  const std::string& target = place->target;
  if (auto r = io_.rename_new(dir_, rel, target); !r) return std::unexpected(r.error());
  for (const auto& d : sync)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  if (auto b = io_.barrier(dir_, ""); !b) return std::unexpected(b.error());
  return target;
}

void Package::clear_stray_temps(const std::map<std::string, std::vector<std::string>>& listed) {
  std::vector<std::string> folders{"", "clips", "plugin-state", "audio", "freezes", "intent-data", "data", "arrangement",
                                   "schema", "plugin-data", "trash", ".cache/audio-index"};
  if (auto names = io::list(dir_, "arrangement")) {
    for (const auto& n : *names) {
      auto st = io::lstat(dir_, "arrangement/" + n);
      if (st && *st && (*st)->is_dir) folders.push_back("arrangement/" + n);
    }
  }
  for (const auto& f : folders) {
    std::vector<std::string> names;
    if (auto it = listed.find(f); it != listed.end()) {
      names = it->second;
    } else if (auto l = io::list(dir_, f)) {
      names = std::move(*l);
    } else {
      continue;
    }
    for (const auto& n : names) {
      if (!is_stray_temp(n)) continue;
      (void)io_.remove(dir_, f.empty() ? n : f + "/" + n);
    }
  }
}

Result<Package> Package::create(const fs::path& path, OpenOptions opts, const TruthFiles& request,
                                std::span<const std::string_view> plugin_states,
                                const std::function<Result<void>(Package&)>& first_lines) {
  if (auto h = check_horizon(opts); !h) return std::unexpected(h.error());
  if (auto a = check_app_logs(opts.app_logs); !a) return std::unexpected(a.error());
  auto guard = qor_guard::path::LivePathGuard::make();
  if (!guard) return std::unexpected(PackageError{error::Guard{guard.error()}});
  auto checked = check_root(path, *guard, true);
  if (!checked) return std::unexpected(checked.error());
  // A folder that cannot keep the commit protocol is refused before anything is made.
  if (auto v = check_volume_at(*checked, *guard); !v) return std::unexpected(v.error());
  std::error_code ec;
  const bool existed = fs::exists(*checked, ec);
  if (existed) {
    fs::directory_iterator it(*checked, ec);
    if (ec || it != fs::directory_iterator()) return std::unexpected(error::not_a_package(*checked, "exists and is not empty"));
  }
  // The package is made in a temporary beside its place and renamed there
  // whole, so that a crash leaves nothing a later open or create trips over:
  // at most a temporary, which the sweep of this folder removes once its
  // process is gone.
  const fs::path parent_path = checked->parent_path().empty() ? fs::path(".") : checked->parent_path();
  auto parent = io::Root::open(parent_path);
  if (!parent) return std::unexpected(parent.error());
  (void)save_as::sweep_save_as_temps(parent_path);
  const fs::path build = fsx::temp_beside(*checked);
  const std::string build_name = build.filename().string();
  if (auto m = opts.io.mkdir_new(*parent, build_name); !m) return std::unexpected(m.error());

  // A refused create takes back everything it made: all of it is in the
  // temporary, which is removed while the lock is still held.
  auto abandon = [&](PackageError e) {
    std::error_code rm;
    fs::remove_all(build, rm);
    return std::unexpected(std::move(e));
  };
  auto dir = io::Root::open(build);
  if (!dir) return abandon(dir.error());
  // The lock comes first, so that everything after it is made under it.
  auto lock = lock::Lock::acquire(*dir, lock::for_this_process(opts.core_version, opts.socket_path));
  if (!lock) return abandon(lock.error());
  for (const char* f : {"clips", "plugin-state", "audio", "freezes", "intent-data", "schema", "trash", ".cache", ".commit/prev"})
    if (auto m = opts.io.mkdir_all(*dir, f); !m) return abandon(m.error());

  Package p;
  p.root_id_ = dir_id(build);
  p.root_ = build;
  p.dir_ = *dir;
  if (auto st = io::lstat(p.dir_, ".cache/.gitignore"); !st || !*st)
    if (auto w = opts.io.write_new(p.dir_, ".cache/.gitignore", "*\n"); !w) return abandon(w.error());
  auto journal = log::Log::load_as(p.dir_, "intents.jsonl", std::nullopt, true, false, opts.io);
  if (!journal) return abandon(journal.error());
  p.guard_ = std::move(*guard);
  p.manifest_ = manifest::empty_manifest(opts);
  p.io_ = opts.io;
  p.opts_ = std::move(opts);
  p.lock_.emplace(std::move(*lock));
  p.logs_.emplace("intents.jsonl", std::move(*journal));
  p.mode_ = ReadWrite{};

  // A song saved for the first time brings the plug-in states it names.
  for (const auto state : plugin_states)
    if (auto put = p.put_blob(BlobDir::PluginState, state, "bin"); !put) {
      p.logs_.clear();
      return abandon(put.error());
    }
  // The first generation lists the journal at the seq its documents hold: a
  // later fallback to it replays only the lines after them.
  if (first_lines)
    if (auto lines = first_lines(p); !lines) {
      p.logs_.clear();
      return abandon(lines.error());
    }
  TruthFiles first = request;
  first.bytes["README.txt"] = std::string(readme_text());
  first.bytes["schema/ledger.json"] = manifest::ledger_at_format(
      std::nullopt, std::clamp(request.format_version, manifest::kFormatFloor, manifest::kFormatNewest));
  if (auto c = p.commit(first, p.heads(), {}); !c) {
    p.logs_.clear();  // no handle stays open on a removed file
    return abandon(c.error());
  }
  // Into place: onto the empty folder that was there, or where nothing is
  // (and nothing may have come meanwhile).
  const std::string name = checked->filename().string();
  auto moved = existed ? p.io_.rename(*parent, build_name, name) : p.io_.rename_new(*parent, build_name, name);
  if (!moved) {
    p.logs_.clear();
    return abandon(moved.error());
  }
  if (auto f = p.io_.fsync(*parent, ""); !f) return std::unexpected(f.error());
  if (auto b = p.io_.barrier(*parent, ""); !b) return std::unexpected(b.error());
  auto placed = io::Root::open(*checked);
  if (!placed) return std::unexpected(placed.error());
  const std::string old_base = p.own_place_("");
  p.root_ = *checked;
  p.dir_ = std::move(*placed);
  p.held_folders_.reset();  // opened below the temporary's path
  const std::string new_base = p.own_place_("");
  for (auto& [key, place] : p.located_)
    if (place.starts_with(old_base)) place = new_base + place.substr(old_base.size());
  return p;
}

}  // namespace qor_package::package
