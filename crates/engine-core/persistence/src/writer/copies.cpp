// Save as (the project moves to a new package) and export (a clean copy of
// the committed state beside the open package).
#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qor_engine_core/persistence/project_export.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/skip.hpp"
#include "writer/ops.hpp"

namespace qor_engine_core::writer {

namespace pk = qor_package::package;
using qor_json::Object;
using qor_json::Value;

namespace {

/// The destination with its parent folder resolved (links and "..").
fs::path resolved(const fs::path& dest) {
  std::error_code ec;
  auto parent = fs::canonical(dest.parent_path(), ec);
  if (ec) return dest;
  return parent / dest.filename();
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

/// `inner` is `outer` or lies below it, compared component by component.
bool under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

/// How a package opened, as a refusal tells it.
std::string mode_text(const pk::Mode& m) {
  if (std::holds_alternative<pk::ReadWrite>(m)) return "read-write";
  if (std::holds_alternative<pk::Reader>(m)) return "as a reader";
  return fmt::format("in recovery ({})", std::get<pk::Recovery>(m).why);
}

bool same_manifest(const qor_package::manifest::Manifest& a, const qor_package::manifest::Manifest& b) {
  return a.format_version == b.format_version && a.generation == b.generation && a.schema == b.schema &&
         a.saved_at == b.saved_at && a.app_version == b.app_version && a.core_version == b.core_version &&
         a.files == b.files && a.logs == b.logs && a.audio == b.audio && a.stale_state == b.stale_state &&
         a.arrangements == b.arrangements && a.copied_from == b.copied_from;
}

OpenError save_as_error(const qor_package::PackageError& e) {
  namespace er = qor_package::error;
  const std::string text = e.message();
  if (const auto* ro = e.get<er::ReadOnly>()) return OpenError{text, Value(Object{{"why", Value(ro->why)}}), "READ_ONLY"};
  if (const auto* t = e.get<er::Target>())
    return OpenError{text, Value(Object{{"path", Value(t->path.string())}, {"why", Value(t->why)}}), t->code};
  auto o = ops::package_error(e);
  if (o.code == "PROJECT_OPEN_FAILED") return OpenError{text, Value(Object{{"why", Value(text)}}), "SAVE_AS_FAILED"};
  return o;
}

OpenError not_opened(const fs::path& copy, const std::string& why) {
  return OpenError{fmt::format("the copy at {} was made but not opened ({}); the document stays on its own package",
                               copy.string(), why),
                   Value(Object{{"path", Value(copy.string())}, {"why", Value(why)}}), "SAVE_AS_NOT_OPENED"};
}

OpenError export_error(const qor_package::PackageError& e) {
  namespace er = qor_package::error;
  const std::string text = e.message();
  if (e.is<er::Guard>())
    return OpenError{fmt::format("PATH_REFUSED: {}", text), Value(Object{{"why", Value(text)}}), "PATH_REFUSED"};
  if (const auto* n = e.get<er::NotAPackage>())
    return OpenError{text, Value(Object{{"path", Value(n->path.string())}, {"why", Value(n->why)}}), "NOT_A_PACKAGE"};
  if (e.is<er::ReadOnly>()) return OpenError{text, Value(Object{{"why", Value(text)}}), "READ_ONLY"};
  if (const auto* t = e.get<er::Target>()) {
    std::string msg = (t->code == "PATH_REFUSED" || t->code == "OUTPUT_DIR_RESERVED") ? fmt::format("{}: {}", t->code, text) : text;
    return OpenError{std::move(msg), Value(Object{{"path", Value(t->path.string())}, {"why", Value(t->why)}}), t->code};
  }
  return OpenError{text, Value::object(), "EXPORT_FAILED"};
}

/// The line a copy made whole from a package in recovery starts its journal
/// with, when the journal did not verify: a placeholder at the document's
/// seq, so that the lines after it carry on the numbering the document has.
std::optional<Value> journal_seed(std::uint64_t seq) {
  if (seq == 0) return std::nullopt;
  qor_model::skip::Placeholder ph;
  ph.seq = seq;
  ph.why = "the journal up to here did not verify; the song as it then stood was saved as the copy's documents";
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  ph.at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count()));
  return ph.line();
}

/// The export of a package in recovery: its tree copied out and made whole
/// (see `recovery_copy_until`), at the committed seq; refused, and the copy
/// taken back, when its documents do not read from it.
std::expected<ExportDone, OpenError> rescue_export(Writer& w, const msg::Export& m, std::uint64_t committed) {
  auto& p = *w.pkg().package;
  auto copied = p.recovery_copy_until(m.dest, m.deadline, journal_seed(committed), true, w.pkg().rescue);
  if (!copied) return std::unexpected(export_error(copied.error()));
  auto copy = pk::Package::open_reader(*copied, w.options());
  std::optional<std::string> why;
  // The open replayed the journal's lines past the commit onto the song; a
  // copy made without that journal (it did not verify) stops at the commit,
  // short of edits the song shows. Only a save as, which writes the song as
  // it stands, keeps them.
  bool short_of_song = false;
  if (!copy) why = copy.error().message();
  else if (!std::holds_alternative<pk::Reader>(copy->mode())) why = "it does not open whole";
  else if (auto docs = ops::decode_documents(*copy); !docs) why = docs.error().message;
  else if (const auto* journal = copy->log(kJournal); (journal ? journal->last_seq().value_or(0) : 0) < m.seq)
    short_of_song = true;
  if (why || short_of_song) {
    std::error_code ec;
    fs::remove_all(*copied, ec);
    if (short_of_song) {
      const std::string reason =
          fmt::format("recovery mode: {}; no whole generation to export", std::get<pk::Recovery>(p.mode()).why);
      return std::unexpected(OpenError{
          fmt::format("The project is read-only: {} (project.saveAs writes the song as it is shown into a new package)",
                      reason),
          Value(Object{{"why", Value(reason)}}), "READ_ONLY"});
    }
    const std::string text =
        fmt::format("{}: the package in recovery could not be copied out whole: {}", m.dest.string(), *why);
    return std::unexpected(
        OpenError{text, Value(Object{{"path", Value(m.dest.string())}, {"why", Value(*why)}}), "EXPORT_FAILED"});
  }
  ExportDone d;
  d.path = *copied;
  d.files = copy->manifest().files.size();
  for (const auto& [rel, e] : copy->manifest().files) d.bytes += e.size;
  d.generation = copy->manifest().generation;
  d.last_seq = committed;
  return d;
}

}  // namespace

namespace {

std::vector<std::string> copy_target_folders(const fs::path& machine_dir) {
  std::vector<std::string> out;
  std::ifstream in(machine_dir / kCopyTargets, std::ios::binary);
  if (!in) return out;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = qor_json::parse(text);
  if (!v) return out;
  if (const Value* f = v->find("folders"); f && f->get_array())
    for (const auto& e : *f->get_array())
      if (auto t = e.get_string(); t && !t->empty() && t->front() == '/') out.emplace_back(*t);
  return out;
}

}  // namespace

void remember_copy_target(const fs::path& machine_dir, const fs::path& target) {
  const std::string folder = target.parent_path().string();
  if (folder.empty()) return;
  auto folders = copy_target_folders(machine_dir);
  std::erase(folders, folder);
  folders.push_back(folder);
  constexpr std::size_t kKept = 10;
  if (folders.size() > kKept) folders.erase(folders.begin(), folders.end() - kKept);
  qor_json::Array list;
  for (const auto& f : folders) list.emplace_back(f);
  std::string text;
  qor_json::write_compact(text, Value(Object{{"folders", Value(std::move(list))}}));
  text += '\n';
  // Written beside and renamed over, private to this user whatever the umask.
  const fs::path file = machine_dir / kCopyTargets, tmp = machine_dir / ".copy-targets.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int why = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    why = errno;
  }
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    why = errno;
  }
  if (!ok) {
    qor_ffi::console::err("qor-core: writer: {} not written: {}", file.string(), qor_ffi::os::errno_text(why));
    ::unlink(tmp.c_str());
  }
}

std::size_t sweep_copy_targets(const fs::path& machine_dir) {
  std::size_t removed = 0;
  for (const auto& f : copy_target_folders(machine_dir)) removed += pk::save_as::sweep_save_as_temps(f);
  return removed;
}

namespace ops {

void save_as(Writer& w, msg::SaveAs& m) {
  auto answer = [&](std::expected<SavedAs, OpenError> r) { w.post(rc::SavedAs{std::move(r), m.ticket}); };
  auto& s = w.pkg();
  if (!s.package) return answer(std::unexpected(OpenError{"No package is open", Value::object(), "NO_PROJECT"}));
  // The destination is judged after its parent folder is resolved: a linked
  // parent cannot place the copy inside the package.
  const fs::path dest = resolved(m.dest);
  const fs::path root = canonical_or(s.package->root());
  if (under(dest, root) || under(root, dest))
    return answer(std::unexpected(OpenError{
        fmt::format("{}: the target is inside the package (or holds it)", dest.string()),
        Value(Object{{"path", Value(dest.string())}, {"why", Value("the target is inside the package (or holds it)")}}),
        "SAVE_AS_INSIDE"}));
  std::vector<Value> tail;
  if (s.package->rewrite_pending(kJournal))
    for (const auto& line : s.package->uncommitted(kJournal))
      if (auto v = qor_json::parse(line)) tail.push_back(std::move(*v));
  if (w.config().identity) remember_copy_target(w.config().identity->registry_dir, dest);
  // A package in recovery is copied out made whole: the commit below then
  // writes the song as the document holds it.
  const bool rescue = std::holds_alternative<pk::Recovery>(s.package->mode());
  auto copied = rescue ? s.package->recovery_copy_until(m.dest, m.deadline, journal_seed(m.seq))
                : s.ro_volume && std::holds_alternative<pk::Reader>(s.package->mode())
                    ? s.package->reader_copy_until(m.dest, m.deadline)
                    : s.package->save_as_copy_until(m.dest, m.deadline);
  if (!copied) return answer(std::unexpected(save_as_error(copied.error())));
  const fs::path copy_path = *copied;
  // A copy that is not adopted is taken back whole (its handle is closed
  // first): a later save as to the same place finds nothing there.
  auto refused = [&](const std::string& why) {
    std::error_code ec;
    fs::remove_all(copy_path, ec);
    if (ec)
      qor_ffi::console::err("qor-core: writer: the copy at {} that was not adopted stays: {}", copy_path.string(),
                            qor_ffi::os::Error::os(ec.value()).text());
    return answer(std::unexpected(not_opened(copy_path, why)));
  };
  if (kLabHooks && w.faults().copy_open_fault) return refused("injected: the copy's open failed");
  auto copy = pk::Package::open(copy_path, w.options());
  if (!copy) return refused(copy.error().message());
  // The copy lists what the source does, less the audio files it keeps in
  // its trash because their bytes were not their names'.
  auto listed = s.package->manifest();
  for (const auto& [rel, kept] : copy->not_copied_entries()) listed.files.erase(rel);
  if (!std::holds_alternative<pk::ReadWrite>(copy->mode()) || (!rescue && !same_manifest(copy->manifest(), listed))) {
    const std::string why = fmt::format("it opened {} at generation {}, the source is at {}", mode_text(copy->mode()),
                                        copy->manifest().generation, s.package->manifest().generation);
    { pk::Package closing = std::move(*copy); }
    return refused(why);
  }
  if (auto left = copy->leave_out_lost_states(); !left) {
    const std::string why = left.error().message();
    { pk::Package closing = std::move(*copy); }
    return refused(why);
  }
  // Swap: the copy takes writes while the source waits aside.
  pk::Package source = std::move(*s.package);
  s.package.emplace(std::move(*copy));
  auto failure = std::move(s.failed);
  s.failed.reset();
  s.saving_as = true;
  std::optional<std::string> why;
  std::expected<Committed, std::string> committed = std::unexpected(std::string());
  try {
    auto& p = *s.package;
    if (!tail.empty()) {
      std::map<std::uint64_t, Value> none;
      if (auto ok = p.rewrite_tail(kJournal, none, std::nullopt); !ok) why = ok.error().message();
      for (auto& line : tail) {
        if (why) break;
        const std::uint64_t seq = line.find("seq") ? line.find("seq")->get_u64().value_or(0) : 0;
        auto got = p.append_held(kJournal, std::move(line));
        if (!got) why = got.error().message();
        else if (got->first != seq) why = fmt::format("the held line's seq {} landed at {} in the copy", seq, got->first);
      }
    }
    if (!why && s.held_overflow) why = "the lines written after the failure were more than the writer holds";
    if (!why && !w.takes_writes()) why = "the copy takes no writes";
    if (!why) {
      for (const auto& b : s.held_blobs) {
        auto path = p.put_blob(pk::BlobDir::PluginState, b.bytes ? *b.bytes : std::string(), "bin");
        if (!path) {
          why = path.error().message();
          break;
        }
        if (*path != b.path) {
          why = fmt::format("a held plugin state hashed to {}, not {}", *path, b.path);
          break;
        }
      }
    }
    if (!why) {
      auto held = s.held;
      if (kLabHooks && w.faults().held_entry_drop && !held.empty()) held.erase(held.begin());
      for (const auto& e : held) {
        const auto* log = p.log(kJournal);
        const std::uint64_t next = log ? log->next_seq() : 1;
        if (e->seq < next) continue;
        if (e->seq > next) {
          why = fmt::format("a gap: the copy's log is at {}, the next held line is {}", next, e->seq);
          break;
        }
        if (auto ok = w.try_append(e); !ok) {
          why = ok.error();
          break;
        }
      }
    }
    if (!why) {
      committed = w.commit_with(m.document, m.seq, std::move(m.stale), m.arrangements);
      if (!committed) why = committed.error();
    }
    // A copy made whole begins its journal with a placeholder: the steps at
    // or below it are nowhere in the copy, so the session forgets them, or
    // an undo of one would be refused when the journal is replayed.
    if (!why && rescue)
      if (const auto* log = p.log(kJournal); log && !log->entries().empty())
        if (const auto first = log->first_seq(); first && qor_model::skip::Placeholder::is_line(log->entries().front()))
          committed->horizon = std::max(committed->horizon.value_or(0), *first);
  } catch (...) {
    qor_ffi::crash_log::caught("writer.saveAs");
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    why = text.empty() ? std::string("a panic") : fmt::format("a panic: {}", text);
  }
  s.saving_as = false;
  if (why) {
    s.package.emplace(std::move(source));
    s.failed = std::move(failure);
    return refused(fmt::format("its commit: {}", *why));
  }
  // The copy is the package from now on; what belonged to the source goes.
  auto pkg = std::move(s.package);
  auto side_files = std::move(s.side_files);
  auto cache = std::move(s.cache);
  auto arr_docs = std::move(s.arr_docs);
  auto media = std::move(s.media);
  auto floor = s.format_floor;
  s = PerPackage{};
  s.package = std::move(pkg);
  s.side_files = std::move(side_files);
  s.cache = std::move(cache);
  s.arr_docs = std::move(arr_docs);
  s.media = std::move(media);
  s.format_floor = floor;
  { pk::Package closing = std::move(source); }
  auto identity = w.register_minted(s.package->root(), m.document ? m.document->id.str() : std::string());
  answer(SavedAs{std::move(*committed), s.package->root(), std::move(identity)});
}

void export_(Writer& w, msg::Export& m) {
  auto answer = [&](std::expected<ExportDone, OpenError> r) { w.post(rc::Exported{std::move(r), m.ticket}); };
  auto& s = w.pkg();
  if (!s.package)
    return answer(std::unexpected(OpenError{"no package is open", Value(Object{{"why", Value("no package is open")}}), "EXPORT_FAILED"}));
  std::uint64_t committed = 0;
  if (auto it = s.package->manifest().logs.find(std::string(kJournal)); it != s.package->manifest().logs.end())
    committed = it->second.last_seq;
  if (s.failed) return answer(std::unexpected(project_export::behind("writeFailed", *s.failed)));
  if (s.last_commit_failure) return answer(std::unexpected(project_export::behind("commitRefused", *s.last_commit_failure)));
  if (w.config().identity) remember_copy_target(w.config().identity->registry_dir, m.dest);
  const bool recovery = std::holds_alternative<pk::Recovery>(s.package->mode());
  if (m.seq > committed && !recovery) return answer(std::unexpected(project_export::uncommitted(m.seq, committed)));
  // Resolved comparisons: a linked parent cannot slip the copy into the
  // package or a reserved folder.
  const fs::path dest = resolved(m.dest);
  const fs::path root = canonical_or(s.package->root());
  auto reserved = [&](const std::string& why) {
    return answer(std::unexpected(OpenError{fmt::format("OUTPUT_DIR_RESERVED: {}", why),
                                            Value(Object{{"path", Value(dest.string())}, {"why", Value(why)}}),
                                            "OUTPUT_DIR_RESERVED"}));
  };
  if (under(dest, root) || under(root, dest))
    return reserved(fmt::format("{} is inside the package {} (or holds it): an export is a separate folder", dest.string(),
                                root.string()));
  for (const auto& r : m.reserved)
    if (under(dest, canonical_or(r)))
      return reserved(fmt::format("{} is inside the core's reserved directory {}", dest.string(), r.string()));
  if (recovery) return answer(rescue_export(w, m, committed));
  pk::export_::ExportOptions opts{m.reserved, m.deadline};
  auto r = s.package->export_with(m.dest, opts);
  if (!r) return answer(std::unexpected(export_error(r.error())));
  ExportDone d;
  d.path = r->target;
  d.files = r->written.size();
  d.line_blobs = r->line_blobs.size();
  d.bytes = r->total_bytes;
  d.generation = r->generation;
  d.last_seq = committed;
  answer(std::move(d));
}

}  // namespace ops

}  // namespace qor_engine_core::writer
