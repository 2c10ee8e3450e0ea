// Opening a project: reader then writer, the version gate, the documents,
// the journal replay with its set-aside lines and checkpoint commit, the
// arrangements, the clean-up of retired built-in effects, the format
// upgrade, identity, session, side files and media index.
#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "qor_engine_core/base/clones.hpp"
#include "qor_engine_core/base/line.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/persistence/package_ops.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_json/read.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/document/fresh.hpp"
#include "qor_model/document/reserved.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/journal/replay.hpp"
#include "qor_model/journal/skip.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/ledger_steps.hpp"
#include "qor_package/lock.hpp"
#include "qor_package/registry.hpp"
#include "writer/ops.hpp"

// GCC cannot follow the moves of a journal line variant into the vector.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor_engine_core::writer {

namespace pk = qor_package::package;
using qor_json::Object;
using qor_json::Value;
using qor_model::error::ModelError;

namespace ops {

OpenError package_error(const qor_package::PackageError& e) {
  namespace er = qor_package::error;
  OpenError o{e.message(), Value::object(), "PROJECT_OPEN_FAILED"};
  if (e.is<er::Guard>()) {
    o.code = "PATH_REFUSED";
  } else if (const auto* l = e.get<er::Locked>()) {
    o.code = "PROJECT_LOCKED";
    o.details = Value(Object{{"holder", l->holder ? Value(Object{{"pid", Value(l->holder->pid)},
                                                                 {"hostname", Value(l->holder->hostname)}})
                                                  : Value()}});
  } else if (const auto* c = e.get<er::CloudSynced>()) {
    o.code = "PROJECT_CLOUD_SYNCED";
    o.details = Value(Object{{"path", Value(c->path.string())}, {"why", Value(c->why)}});
  } else if (const auto* n = e.get<er::NotAPackage>()) {
    o.code = "NOT_A_PACKAGE";
    o.details = Value(Object{{"path", Value(n->path.string())}, {"why", Value(n->why)}});
  } else if (const auto* f = e.get<er::FileSystem>()) {
    o.code = "PROJECT_FILESYSTEM";
    o.details = Value(Object{{"path", Value(f->path.string())}, {"fstype", Value(f->fstype)}});
  }
  return o;
}

namespace {

/// The project without the audio clips whose source is among `missing`,
/// each recorded under its source; only the records on the way to a
/// changed track are copied.
std::shared_ptr<const qor_model::types::Project> without_audio(const qor_model::types::Project& project,
                                                               const std::set<std::string>& missing,
                                                               std::map<std::string, SetAside>& aside) {
  namespace mt = qor_model::types;
  auto out = std::make_shared<mt::Project>(project);
  for (auto& deck : out->decks) {
    if (!deck) continue;
    std::optional<mt::Deck> d;
    for (std::size_t si = 0; si < deck->scenes.size(); ++si) {
      const auto& scene = deck->scenes[si];
      std::optional<mt::Scene> sc;
      for (std::size_t ti = 0; ti < scene->tracks.size(); ++ti) {
        const auto& track = scene->tracks[ti];
        std::optional<mt::Track> t;
        for (const auto& clip : track->audio_clips) {
          const std::string ref = clip->source.str();
          if (!missing.contains(ref)) continue;
          if (!t) {
            t.emplace(*track);
            t->audio_clips.clear();
          }
          auto& a = aside[ref];
          a.ref = ref;
          a.clip_ids.push_back(clip->id.str());
          if (a.track_ids.empty() || a.track_ids.back() != track->id.str()) a.track_ids.push_back(track->id.str());
        }
        if (!t) continue;
        for (const auto& clip : track->audio_clips)
          if (!missing.contains(clip->source.str())) t->audio_clips.push_back(clip);
        if (!sc) sc.emplace(*scene);
        sc->tracks[ti] = std::make_shared<const mt::Track>(std::move(*t));
      }
      if (!sc) continue;
      if (!d) d.emplace(*deck);
      d->scenes[si] = std::make_shared<const mt::Scene>(std::move(*sc));
    }
    if (d) deck = std::make_shared<const mt::Deck>(std::move(*d));
  }
  return out;
}

/// The song in `bytes` at `format`. A clip document or audio file among
/// `missing` costs its clips alone: the song is read without them, and each
/// is named in `set_aside`. With `unlisted` (nothing lists the folder's
/// files), one that is not in the folder is missing too.
std::expected<Documents, OpenError> decode_song(const pk::Package& p, std::string bytes, std::uint32_t format,
                                                std::set<std::string> missing, bool unlisted) {
  Documents d;
  std::map<std::string, SetAside> aside;
  auto reader = [&](const qor_model::uuid::Uuid& id) -> std::optional<std::string> {
    const std::string path = fmt::format("clips/{}.json", id.str());
    if (!missing.contains(path)) {
      auto b = p.read(path);
      if (b) {
        d.clips.insert_or_assign(id.str(), *b);
        return std::move(*b);
      }
      if (!unlisted) return std::nullopt;
      missing.insert(path);
    }
    // A clip whose document is gone is read without its notes.
    auto empty =
        qor_model::types::Clip{id, std::make_shared<const std::vector<qor_model::types::Note>>()}.to_json_bytes();
    if (!empty) return std::nullopt;
    aside[path] = SetAside{path, {id.str()}, {}};
    d.rescue.insert_or_assign(path, *empty);
    return std::move(*empty);
  };
  auto project = qor_model::types::decode_project_at(bytes, format, reader);
  if (!project)
    return std::unexpected(
        OpenError{project.error().text(), project.error().details(), std::string(project.error().code_word())});
  d.project = std::make_shared<const qor_model::types::Project>(std::move(*project));
  if (unlisted)
    for (const auto& [track, clip] : d.project->audio_clips())
      if (const std::string ref = clip->source.str(); pk::is_blob_path(ref) && !p.blob_present(ref))
        missing.insert(ref);
  if (!missing.empty()) d.project = without_audio(*d.project, missing, aside);
  for (const auto& t : d.project->tracks())
    if (t->clip)
      if (auto a = aside.find(t->clip->path()); a != aside.end()) a->second.track_ids.push_back(t->id.str());
  if (aside.empty()) {
    d.project_bytes = std::move(bytes);
    return d;
  }
  // What a copy holds in place of the listed project.json: the song as read.
  auto shown = d.project->to_json_bytes();
  if (!shown)
    return std::unexpected(
        OpenError{shown.error().text(), shown.error().details(), std::string(shown.error().code_word())});
  d.project_bytes = *shown;
  d.rescue.insert_or_assign(std::string(qor_model::types::kProjectFile), std::move(*shown));
  for (auto& [ref, a] : aside) d.set_aside.push_back(std::move(a));
  return d;
}

}  // namespace

std::expected<Documents, OpenError> decode_documents(const pk::Package& p) {
  if (p.project_lost()) return Documents{};
  if (!p.manifest().files.contains(std::string(qor_model::types::kProjectFile)))
    return std::unexpected(
        OpenError{"the package holds no project.json",
                  Value(Object{{"path", Value("project.json")}, {"pointer", Value("")}, {"why", Value("missing")}}),
                  "PROJECT_INVALID"});
  auto bytes = p.read(qor_model::types::kProjectFile);
  if (!bytes) return std::unexpected(package_error(bytes.error()));
  std::set<std::string> missing(p.missing_sources().begin(), p.missing_sources().end());
  // An audio file the package was copied without is as missing as a removed one.
  for (const auto& [rel, kept] : p.not_copied_entries())
    if (rel.starts_with("audio/") && pk::is_blob_path(rel) && !p.manifest().files.contains(rel)) missing.insert(rel);
  return decode_song(p, std::move(*bytes), p.manifest().format_version, std::move(missing), false);
}

std::expected<Documents, OpenError> documents_from_folder(const pk::Package& p, OpenError unlisted) {
  auto bytes = p.read(qor_model::types::kProjectFile);
  if (!bytes) return std::unexpected(std::move(unlisted));
  auto ledger = p.read("schema/ledger.json");
  const std::uint32_t format =
      qor_package::manifest::format_of_ledger(ledger ? std::optional<std::string>(std::move(*ledger)) : std::nullopt);
  return decode_song(p, std::move(*bytes), format, {}, true);
}

std::expected<Documents, OpenError> decode_or_read_folder(const pk::Package& p) {
  auto docs = decode_documents(p);
  if (docs || p.manifest_parsed()) return docs;
  return documents_from_folder(p, std::move(docs.error()));
}

}  // namespace ops

namespace {

/// A locked package reports PROJECT_LOCKED in place of the first error.
OpenError lock_probed(OpenError first, const fs::path& path) {
  if (auto held = qor_package::lock::Lock::probe(path))
    return ops::package_error(qor_package::PackageError{qor_package::error::Locked{*held}});
  return first;
}

std::uint64_t now_ms() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}


/// The lines of the journal decoded for the replay.
struct Read {
  std::vector<qor_model::journal::Line> lines;
  std::optional<std::pair<std::uint64_t, std::string>> undecodable;
};

Read read_journal(const pk::Package& p, std::uint64_t committed, std::uint32_t format, std::uint32_t& floor,
                  std::vector<Value>& notices) {
  Read r;
  const auto* log = p.log(kJournal);
  if (!log) return r;
  auto reader = [&](std::string_view ref) -> std::optional<Value> {
    auto b = p.read(ref);
    if (!b) return std::nullopt;
    auto v = qor_json::parse(*b);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  r.lines.reserve(log->entries().size());
  // The log holds consecutive seqs from its first line on.
  std::uint64_t seq = log->first_seq().value_or(1) - 1;
  for (const auto& line : log->entries()) {
    ++seq;
    const bool tail = seq > committed;
    std::optional<ModelError> err;
    if (const std::string* why = log->unreadable(seq)) {
      err = ModelError::params("", fmt::format("intents.jsonl seq {}: {}", seq, *why));
    } else if (qor_model::skip::Placeholder::is_line(line)) {
      auto ph = qor_model::skip::Placeholder::decode(line);
      if (!ph) {
        err = ph.error();
      } else if (!tail && !qor_model::types::has_intent_skipped(format)) {
        err = ModelError::params(
            "/command", fmt::format("intents.jsonl seq {}: intent.skipped in a package before the intent-skipped step", seq));
      } else {
        r.lines.push_back(qor_model::journal::Line{qor_model::journal::Line::Placeholder{std::move(*ph)}});
        continue;
      }
    } else {
      auto e = qor_model::journal::decode_line(line, reader);
      if (e) {
        const bool batches = tail ? true : qor_model::types::has_intent_batch_ids(format);
        const std::uint32_t lf = e->lazy_floor();
        if (e->batch && !batches) {
          err = ModelError::params("/batch",
                                   fmt::format("intents.jsonl seq {}: batch in a package before the intent-batch-ids step", seq));
        } else if (!tail && lf > format) {
          auto name = qor_package::ledger::step_name(lf);
          std::string step = name ? std::string(*name) : std::string("a lazy step");
          err = ModelError::params("/command",
                                   fmt::format("intents.jsonl seq {}: {} in a package before the {} step", seq, step, step));
        } else {
          floor = std::max(floor, lf);
          const bool by_ref = line.find("paramsRef") || line.find("inverseRef");
          // In place: an entry is large, and each move of it costs a copy of its bytes.
          r.lines.emplace_back(
              decltype(qor_model::journal::Line::v)(std::in_place_type<qor_model::journal::Line::Entry>, std::move(*e),
                                                    by_ref));
          continue;
        }
      } else {
        err = e.error();
      }
    }
    if (tail && err->as<qor_model::error::BlobMissing>()) {
      qor_model::journal::Line::Missing m;
      m.ref = err->as<qor_model::error::BlobMissing>()->ref;
      m.seq = seq;
      if (const auto* sc = line.find("scope"); sc && sc->is_array())
        for (const auto& s : sc->as_array())
          if (auto t = s.get_string()) m.scope.emplace_back(*t);
      if (const auto* at = line.find("at")) m.at = at->get_u64().value_or(0);
      r.lines.push_back(qor_model::journal::Line{std::move(m)});
      continue;
    }
    if (!tail) {
      r.lines.clear();
      notices.push_back(Value(Object{{"kind", Value("historyCut")}, {"seq", Value(seq)}, {"why", Value(err->text())}}));
      continue;
    }
    r.undecodable = std::make_pair(seq, err->text());
    break;
  }
  return r;
}

void refs_of(const qor_model::journal::Entry& e, std::set<std::string>& out) {
  if (const auto* c = e.logged.command()) c->blob_refs(out);
  if (e.takes_stack())
    for (const auto& c : e.inverse) c.blob_refs(out);
}

/// Every arrangement the manifest lists, each with its history as its op
/// log replays; a refused one is read-only, with a notice (and, for a
/// writer, refused in the package). Fills the holders the replay checks.
void read_arrangements(pk::Package& p, std::uint32_t format, bool writer_mode, Opened& opened,
                       std::map<std::string, std::string>& arr_docs, qor_model::arrangement::HeldMap& holders) {
  auto& notices = opened.notices;
  arr_docs.clear();
  for (const auto& [folder, id] : p.manifest().arrangements) {
    arrangements::Arr a;
    a.id = id;
    a.folder = folder;
    const std::string log_path = pk::arrangement_log(folder);
    const auto* log = p.log(log_path);
    if (log) a.head = log->last_seq();
    if (auto it = p.manifest().logs.find(log_path); it != p.manifest().logs.end()) a.committed = it->second.last_seq;
    const std::string doc_path = pk::arrangement_doc(folder);
    std::optional<ModelError> refused;
    bool log_refused = false;
    auto bytes = p.read(doc_path);
    if (!bytes) {
      refused = ModelError::project_invalid(doc_path, "", bytes.error().message());
    } else {
      arr_docs.insert_or_assign(folder, *bytes);
      auto doc = qor_model::arrangement::decode_document(doc_path, *bytes, id);
      if (!doc) refused = doc.error();
      else {
        auto base = std::make_shared<const Value>(std::move(*doc));
        std::optional<fs::path> file;
        if (log) file = p.root() / log_path;
        const auto damaged = p.damaged_arrangement_logs().find(log_path);
        if (damaged != p.damaged_arrangement_logs().end()) {
          // The package kept the log as found: its whole file is replayed for
          // the line that breaks it, else the package's reason stands. The
          // stored document is shown either way.
          std::size_t lines = 0;
          std::error_code ec;
          if (fs::is_regular_file(p.root() / log_path, ec)) {
            std::ifstream in(p.root() / log_path, std::ios::binary);
            lines = static_cast<std::size_t>(
                std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
          }
          auto replayed = arr_log::at_open(p.root() / log_path, log_path, lines, base, a.committed.value_or(0), format);
          refused = replayed ? ModelError::project_invalid(log_path, "", damaged->second) : std::move(replayed.error());
          log_refused = true;
        } else if (auto replayed = arr_log::at_open(file, log_path, log ? log->line_count() : 0, base,
                                                    a.committed.value_or(0), format);
                   replayed) {
          base = std::move(replayed->first);
          a.live = std::move(replayed->second);
        } else {
          refused = std::move(replayed.error());
          log_refused = true;
        }
        a.doc = std::make_pair(std::move(base), a.head.value_or(0));
        std::string name;
        if (const auto* n = a.doc->first->find("name"); n && n->is_string()) name = std::string(*n->get_string());
        holders.insert_or_assign(id, qor_model::arrangement::Holder{std::move(name), 0});
      }
    }
    if (refused) {
      a.read_only = fmt::format("{} was refused: {}", log_refused ? "its ops.jsonl" : "its doc.json", refused->text());
      if (writer_mode) (void)p.refuse_arrangement(folder, refused->text());
      Value n(Object{{"kind", Value("projectInvalid")}, {"arrangementId", Value(id)}});
      auto details = refused->details();
      if (details.is_object())
        for (const auto& [k, v] : details.as_object()) n.as_object().insert_or_assign(k, v);
      notices.push_back(std::move(n));
    }
    opened.arrangements.insert_or_assign(id, std::move(a));
  }
  // An arrangement folder the song is read without is named by its folder
  // (a plain id's folder is the id; of a hashed one nothing else is known).
  auto name_left_out = [&](const std::string& folder, const std::string& why) {
    Value n(Object{{"kind", Value("projectInvalid")}, {"arrangementId", Value(folder)}});
    const Value details = ModelError::project_invalid(pk::arrangement_doc(folder), "", why).details();
    if (details.is_object())
      for (const auto& [k, v] : details.as_object()) n.as_object().insert_or_assign(k, v);
    notices.push_back(std::move(n));
  };
  // A package that no manifest lists may hold folders no document of their own claims.
  for (const auto& [folder, why] : p.set_aside_arrangements()) name_left_out(folder, why);
  // A copy made without an arrangement whose document was gone says so.
  for (const auto& [folder, kept] : p.left_out_arrangements()) {
    const auto label = pk::trash_parse(std::filesystem::path(kept).filename().string());
    if (label && label->first == pk::not_copied_label(folder))
      name_left_out(folder, fmt::format("its folder could not be copied when the song was copied (a link, or a folder "
                                        "that could not be read): the copy was made without the arrangement, and {} "
                                        "marks it",
                                        kept));
    else
      name_left_out(folder, fmt::format("its doc.json was gone when the song was copied: the copy was made without the "
                                        "arrangement, and its ops.jsonl kept as {}",
                                        kept));
  }
}

/// The blobs present for the replay: every file the manifest lists, the
/// tail's blobs (and those of the lines the tail targets) when they verify,
/// and the undo stack's when they exist.
std::set<std::string> present_blobs(pk::Package& p, const std::vector<qor_model::journal::Line>& lines,
                                    std::uint64_t committed) {
  // The lines hold consecutive seqs from the first one on: an entry is found by its place.
  const std::uint64_t first_line = lines.empty() ? 0 : lines.front().seq();
  auto entry_at = [&](std::uint64_t seq) -> const qor_model::journal::Entry* {
    if (seq < first_line || seq - first_line >= lines.size()) return nullptr;
    const auto* e = std::get_if<qor_model::journal::Line::Entry>(&lines[seq - first_line].v);
    return e ? &e->entry : nullptr;
  };
  std::set<std::string> tail_set, stack_set;
  for (const auto& l : lines) {
    const auto* le = std::get_if<qor_model::journal::Line::Entry>(&l.v);
    if (!le) continue;
    const auto& e = le->entry;
    if (e.seq > committed) {
      refs_of(e, tail_set);
      for (auto t : e.logged.targets())
        if (const auto* target = entry_at(t)) refs_of(*target, tail_set);
    } else if (e.takes_stack()) {
      refs_of(e, stack_set);
    }
  }
  std::set<std::string> present;
  for (const auto& [f, entry] : p.manifest().files) present.insert(f);
  for (const auto& ref : tail_set)
    if (!present.contains(ref) && p.verify_blob(ref)) present.insert(ref);
  for (const auto& ref : stack_set)
    if (!present.contains(ref) && !tail_set.contains(ref) && p.blob_present(ref)) present.insert(ref);
  return present;
}

/// The arrangements each replayed entry removes or brings: a brought one is
/// read from the package as journaled, its op log checked against (or, for a
/// writer, restored into) the package. Why a brought document fails to
/// read goes into `note` under the entry's seq.
struct ArrangementReplay {
  pk::Package& p;
  Opened& opened;
  bool writer_mode;
  std::optional<std::pair<std::uint64_t, std::string>>& note;

  std::expected<void, ModelError> operator()(const qor_model::journal::Entry& e,
                                             const std::vector<qor_model::arrangement::ArrEffect>& effects) const {
    struct Brought {
      std::string id;
      std::string folder;
      Value doc;
      JsonPtr base;  // the document as its op log rebuilds it
      std::optional<std::string> log;  // the journaled op log's bytes, when it brings one
      std::optional<pk::ArrangementJournal> journal;
      arr_ops::Live live;
      std::optional<std::uint64_t> head;
    };
    std::vector<std::string> removed;
    std::vector<Brought> brought;
    auto missing = [](std::string path) { return ModelError(qor_model::error::BlobMissing{std::move(path)}); };
    for (const auto& eff : effects) {
      if (eff.op == qor_model::arrangement::ArrEffect::Op::Remove) {
        auto it = opened.arrangements.find(eff.id);
        if (it == opened.arrangements.end()) return std::unexpected(ModelError::not_found_arrangement(eff.id));
        if (!it->second.doc)
          return std::unexpected(ModelError::internal(
              fmt::format("the arrangement {} was refused at open", qor_package::error::quoted(eff.id))));
        removed.push_back(eff.id);
        continue;
      }
      if (!eff.journal) return std::unexpected(ModelError::internal(
          fmt::format("the arrangement {} is brought without its document", qor_package::error::quoted(eff.id))));
      const std::string doc_path = eff.journal->doc.str();
      Brought b{eff.id, pk::dir_of(eff.id), Value(), nullptr, std::nullopt, std::nullopt, {}, std::nullopt};
      std::string bytes;
      if (!eff.journal->log) {
        auto r = p.read(doc_path);
        if (!r) return std::unexpected(missing(ops::named_path(r.error(), doc_path)));
        bytes = std::move(*r);
      } else {
        b.journal = pk::ArrangementJournal{doc_path, eff.journal->log->str()};
        auto r = p.read_arrangement_journal(*b.journal);
        if (!r) return std::unexpected(missing(ops::named_path(r.error(), doc_path)));
        bytes = std::move(r->first);
        b.log = std::move(r->second);
      }
      auto doc = ops::journal_document(eff.id, doc_path, bytes);
      if (!doc) {
        note.emplace(e.seq, std::move(doc.error().second));
        return std::unexpected(missing(doc.error().first));
      }
      b.doc = std::move(*doc);
      {
        auto rebuilt = ops::journal_live(std::make_shared<const Value>(std::move(b.doc)), b.log.value_or(std::string()));
        if (!rebuilt) {
          note.emplace(e.seq, fmt::format("the journal log {} does not rebuild: {}", qor_package::error::quoted(eff.id),
                                                 rebuilt.error()));
          return std::unexpected(missing(doc_path));
        }
        b.base = std::move(rebuilt->first);
        b.live = std::move(rebuilt->second);
      }
      brought.push_back(std::move(b));
    }
    for (auto& b : brought) {
      const std::string log_path = pk::arrangement_log(b.folder);
      const auto* held = p.log(log_path);
      const bool has_lines = held && held->line_count() > 0;
      if (!b.log) {
        if (has_lines) return std::unexpected(ModelError::internal(fmt::format("{}: the package holds it again", log_path)));
        if (!held && writer_mode)
          if (auto ok = p.add_arrangement(b.id); !ok) return std::unexpected(ModelError::internal(ok.error().message()));
      } else if (!has_lines && b.log->empty()) {
        // An empty op log restored before a crash: nothing to compare.
        if (!held && writer_mode)
          if (auto ok = p.restore_arrangement_log(b.id, *b.journal); !ok)
            return std::unexpected(ModelError::internal(ok.error().message()));
      } else if (!held) {
        if (writer_mode)
          if (auto ok = p.restore_arrangement_log(b.id, *b.journal); !ok)
            return std::unexpected(ModelError::internal(ok.error().message()));
        b.head = ops::last_line_seq(*b.log);
      } else {
        const auto last = held->last_seq();
        std::expected<qor_package::manifest::LogEntry, std::string> entry = std::unexpected(std::string());
        if (last) entry = held->entry_at(*last);
        if (!entry) return std::unexpected(ModelError::internal(fmt::format("{}: the package holds it again", log_path)));
        if (entry->size != b.log->size() || entry->sha256 != qor_package::hash::sha256(*b.log))
          return std::unexpected(ModelError::internal(fmt::format("{}: held again, not as journaled", log_path)));
        b.head = last;
      }
    }
    for (const auto& id : removed) opened.arrangements.erase(id);
    for (auto& b : brought) {
      arrangements::Arr a;
      a.id = b.id;
      a.folder = b.folder;
      a.doc = std::make_pair(std::move(b.base), b.head.value_or(0));
      a.live = std::move(b.live);
      a.head = b.head;
      if (auto it = p.manifest().logs.find(pk::arrangement_log(b.folder)); it != p.manifest().logs.end())
        a.committed = it->second.last_seq;
      a.origin_seq = e.seq;
      if (!writer_mode) a.read_only = "the package opened read-only";
      opened.arrangements.insert_or_assign(b.id, std::move(a));
    }
    return {};
  }
};

/// A line the replay set aside (with the blob it misses), for its notice.
struct SetAside {
  std::string kind;
  std::uint64_t seq;
  std::string why;
  std::optional<std::string> missing;
};
/// Where the replay stopped, or else the first undecodable line; `note` adds
/// why a brought arrangement failed to read.
std::optional<SetAside> set_aside_of(const std::optional<qor_model::journal::ReplayStop>& stop,
                                     const std::optional<std::pair<std::uint64_t, std::string>>& undecodable,
                                     const std::optional<std::pair<std::uint64_t, std::string>>& replay_note) {
  std::optional<SetAside> aside;
  if (stop) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, qor_model::journal::ReplayStop::Gap>)
            aside = SetAside{"setAside", s.found, fmt::format("seq {} where {} was due", s.found, s.due), {}};
          else if constexpr (std::is_same_v<T, qor_model::journal::ReplayStop::Refused>) {
            aside = SetAside{"setAside", s.seq,
                             replay_note && replay_note->first == s.seq
                                 ? fmt::format("the replay refused it: {}: {}", s.error.text(), replay_note->second)
                                 : fmt::format("the replay refused it: {}", s.error.text()),
                             {}};
            if (const auto* bm = s.error.template as<qor_model::error::BlobMissing>()) aside->missing = bm->ref;
          } else if constexpr (std::is_same_v<T, qor_model::journal::ReplayStop::Differs>)
            aside = SetAside{"replayDiverged", s.seq, fmt::format("the recomputed {} differs from the logged one", s.what), {}};
          else
            aside = SetAside{"setAside", s.seq,
                             fmt::format("after seq {} was set aside (a missing file), this line cannot be proven "
                                         "independent of it (an undo or redo of a line from before the set-aside, or a "
                                         "line the skip cannot judge)",
                                         s.set_aside_seq),
                             {}};
        },
        stop->v);
  } else if (undecodable) {
    aside = SetAside{"setAside", undecodable->first, fmt::format("undecodable: {}", undecodable->second), {}};
  }
  return aside;
}

/// The notices of the lines set aside: the skipped lines with the missing
/// files they name, then the stop of the replay; `saved` is where they went.
void set_aside_notices(std::vector<Value>& notices, const std::vector<qor_model::skip::Skipped>& skipped,
                       const std::optional<SetAside>& aside, const std::optional<std::string>& saved) {
  if (!skipped.empty()) {
    qor_json::Array seqs;
    for (const auto& s : skipped) seqs.emplace_back(s.seq);
    notices.push_back(Value(Object{{"kind", Value("setAside")}, {"seq", Value(skipped.front().seq)},
                                   {"saved", saved ? Value(*saved) : Value()},
                                   {"why", Value("a file the document names is missing on disk: the lines that name it or "
                                                 "depend on it are set aside, the rest kept")},
                                   {"skipped", Value(std::move(seqs))}}));
    for (const auto& s : skipped) {
      if (!s.ref) continue;
      qor_json::Array deps;
      for (const auto& d : skipped)
        if (std::find(d.depends_on.begin(), d.depends_on.end(), s.seq) != d.depends_on.end())
          deps.emplace_back(Object{{"seq", Value(d.seq)}, {"why", Value(d.why)}});
      notices.push_back(Value(Object{{"kind", Value("audioSourceMissing")}, {"ref", Value(*s.ref)}, {"seq", Value(s.seq)},
                                     {"skipped", Value(std::move(deps))}, {"saved", saved ? Value(*saved) : Value()}}));
    }
  }
  if (aside) {
    notices.push_back(Value(Object{{"kind", Value(aside->kind)}, {"seq", Value(aside->seq)}, {"why", Value(aside->why)},
                                   {"saved", saved ? Value(*saved) : Value()}}));
    if (aside->missing)
      notices.push_back(Value(Object{{"kind", Value("audioSourceMissing")}, {"ref", Value(*aside->missing)},
                                     {"seq", Value(aside->seq)},
                                     {"why", Value("a file the document's tail names is missing on disk: that line and the "
                                                   "ones after it are set aside")}}));
  }
}

/// The identity a song rebuilt without its project.json starts from: the
/// project id its journal's lines name in their scopes, else the one the
/// machine's document registry holds for the package at `path`, else a
/// fresh one.
qor_model::uuid::Uuid lost_song_id(Writer& w, const fs::path& path,
                                   const std::vector<qor_model::journal::Line>& lines) {
  constexpr std::string_view kKey = "project:";
  for (const auto& l : lines)
    if (const auto* e = std::get_if<qor_model::journal::Line::Entry>(&l.v))
      for (const auto& key : e->entry.scope)
        if (key.starts_with(kKey))
          if (auto id = qor_model::uuid::Uuid::parse(std::string_view(key).substr(kKey.size(), 36))) return *id;
  if (w.config().identity) {
    const auto doc = qor_package::registry::Registry::at(w.config().identity->registry_dir).read();
    const std::string text = qor_package::registry::path_text(path);
    if (doc && !text.empty())
      for (const auto& [id, entry] : doc->ids)
        if (!entry.pending && entry.path == text)
          if (auto parsed = qor_model::uuid::Uuid::parse(id)) return *parsed;
  }
  return qor_model::uuid::Uuid::parse(ops::mint_id()).value_or(qor_model::uuid::Uuid());
}

/// The song of a package whose project.json no copy verifies: a fresh one
/// with the package's identity, named after its folder, with the committed
/// lines the journal holds replayed onto it, from the first on. Gives why
/// the replay stopped short of the committed seq, or nothing (the lines
/// after a compaction need the song the cut lines made).
std::optional<std::string> rebuild_song(Writer& w, const fs::path& path, std::uint64_t committed,
                                        const std::vector<qor_model::journal::Line>& lines,
                                        const qor_model::apply::KnownBlobs& known, ops::Documents& docs) {
  qor_model::types::ProjectPtr fresh =
      qor_model::types::fresh_project(path.stem().string(), lost_song_id(w, path, lines));
  std::vector<qor_model::journal::Line> held;
  for (const auto& l : lines)
    if (l.seq() <= committed) held.push_back(l);
  const std::uint64_t from = held.empty() ? committed + 1 : held.front().seq();
  qor_model::arrangement::HeldMap none;
  auto outcome = qor_model::journal::replay_lines(std::move(fresh), from - 1, std::move(held), known, none, {}, false);
  std::optional<std::string> stopped;
  if (outcome.stop) stopped = fmt::format("seq {}: {}", outcome.stop->seq(), outcome.stop->message());
  else if (outcome.last_seq < committed)
    stopped = fmt::format("the journal holds the lines from seq {} on, of {} committed", from, committed);
  docs.project = std::move(outcome.document);
  if (auto bytes = docs.project->to_json_bytes()) {
    docs.project_bytes = *bytes;
    docs.rescue.insert_or_assign(std::string(qor_model::types::kProjectFile), std::move(*bytes));
  }
  return stopped;
}

/// .cache/session.json unless its schema is newer (a notice then), and
/// .cache/sync.json.
void read_session(const pk::Package& p, Opened& opened) {
  auto& notices = opened.notices;
  auto root = qor_package::io::Root::open(p.root());
  if (root) {
    if (auto bytes = qor_package::io::read(*root, ".cache/session.json")) {
      if (auto newer = qor_model::session::newer_schema(*bytes))
        notices.push_back(Value(Object{{"kind", Value("sessionNewer")}, {"found", Value(*newer)},
                                       {"supported", Value(qor_model::session::kSchema)}}));
      else
        opened.session = std::move(*bytes);
    }
    // 17. Sync state: a regular file of at most 4 MiB.
    if (auto st = qor_package::io::lstat(*root, ".cache/sync.json"); st && *st && (*st)->is_file && (*st)->size <= 4'194'304)
      if (auto bytes = qor_package::io::read(*root, ".cache/sync.json")) opened.sync = std::move(*bytes);
  }
}

/// Every file the manifest lists beside the documents, the store and the
/// package's own; notes and plugin data are the open's too.
void read_side_files(const pk::Package& p, Opened& opened, std::map<std::string, std::string>& side_files) {
  for (const auto& [f, entry] : p.manifest().files) {
    if (f == qor_model::types::kProjectFile || f.starts_with("clips/") || f.starts_with("arrangement/") ||
        is_store_path(f) || f == "README.txt" || f == "schema/ledger.json")
      continue;
    auto bytes = p.read(f);
    if (!bytes) continue;
    if (f == "notes.md" || f.starts_with("plugin-data/"))
      opened.side_files.insert_or_assign(f, std::make_shared<const std::string>(*bytes));
    side_files.insert_or_assign(f, std::move(*bytes));
  }
}

/// The media index when the package holds one; one that does not decode
/// is kept as why, with a notice.
void read_media_index(const pk::Package& p, Opened& opened, std::optional<PerPackage::Media>& media) {
  auto& notices = opened.notices;
  if (p.manifest().files.contains(std::string(pk::kMediaIndex))) {
    if (auto bytes = p.read(pk::kMediaIndex)) {
      auto paths = pk::media_stem_paths(*bytes);
      auto index = qor_model::media::MediaIndex::decode(*bytes);
      media = PerPackage::Media{*bytes, std::move(paths)};
      if (index) opened.media = std::make_shared<const qor_model::media::MediaIndex>(std::move(*index));
      else {
        notices.push_back(Value(Object{{"kind", Value("mediaIndexRefused")}, {"why", Value(index.error().text())},
                                       {"flagged", Value(true)}}));
        opened.media = index.error().text();
      }
    }
  }
}

/// A ledger's head, and whether the log runs beyond what the manifest lists.
void ledger_head(const pk::Package& p, std::string_view name, goals::GoalsHead& out, bool& beyond) {
  const auto* log = p.log(name);
  if (!log) return;
  out = goals::GoalsHead{log->first_seq().value_or(0), log->last_seq().value_or(0), log->size()};
  std::uint64_t listed = 0;
  if (auto it = p.manifest().logs.find(std::string(name)); it != p.manifest().logs.end()) listed = it->second.last_seq;
  beyond = out.last_seq > listed;
}

/// The tail of a replay with skipped lines, rewritten: the tail copied out
/// first (its name into `saved`), each skipped line a placeholder, each
/// line the skip rederived built again, and the lines from the set-aside
/// stop on cut. Why it failed, or nothing.
std::optional<std::string> rewrite_skipped_tail(pk::Package& p, const qor_model::skip::Skips& skips,
                                                const qor_model::journal::Document& document,
                                                const std::optional<SetAside>& aside, std::optional<std::string>& saved) {
  const auto& skipped = skips.records;
  std::optional<std::string> failure;
  auto copy = p.save_tail_copy(kJournal, skipped.front().seq);
  if (!copy) failure = copy.error().message();
  else saved = *copy;
  std::map<std::uint64_t, Value> rewrite;
  if (!failure) {
    for (const auto& s : skipped) rewrite.insert_or_assign(s.seq, qor_model::skip::Placeholder::of(s, saved).line());
    line::PackageBlobs blobs(p);
    for (auto seq : skips.rederived) {
      if (rewrite.contains(seq)) continue;
      auto e = document.history.entry(seq);
      if (!e) continue;
      auto v = line::build_line_value(*e, blobs);
      if (!v) {
        failure = v.error();
        break;
      }
      rewrite.insert_or_assign(seq, std::move(*v));
    }
  }
  if (!failure) {
    if (auto ok = p.rewrite_tail(kJournal, rewrite, aside ? std::optional<std::uint64_t>(aside->seq) : std::nullopt); !ok)
      failure = ok.error().message();
  }
  return failure;
}

/// The clean-up edits of an open: retired built-in effects (the tracktion
/// slots), then deck clones no arrangement needs. A strip that cannot be
/// journaled leaves the project in recovery, and the next strip is applied
/// in memory only.
qor_model::journal::Document strip_retired(Writer& w, qor_model::journal::Document document, OpenedMode& mode,
                                           const qor_model::apply::KnownBlobs& known, Opened& opened) {
  using Kind = OpenedMode::Kind;
  auto& notices = opened.notices;
  std::optional<std::string> strip_failure;
  auto strip = [&](const qor_model::command::Command& cmd, const std::function<Value(Value)>& notice,
                   const std::string& label, std::string_view not_stripped, std::string_view actor) {
    const bool journal = mode.kind == Kind::ReadWrite && !w.pkg().failed;
    const bool had_failure = strip_failure.has_value();
    document = w.strip_on_open(std::move(document), strip_failure, journal, known, notices, cmd, notice, label,
                               not_stripped, actor);
    if (strip_failure && !had_failure && mode.kind == Kind::ReadWrite) mode = {Kind::Recovery, *strip_failure};
  };
  qor_model::command::ProjectStripBuiltInFx fx;
  for (const auto& [deck, scene] : document.project->scenes()) {
    for (const auto& t : scene->tracks)
      for (const auto& s : t->chain)
        if (std::holds_alternative<qor_model::types::Tracktion>(s->kind)) fx.slot_ids.push_back(s->id);
    for (const auto& b : scene->buses)
      for (const auto& s : b->chain)
        if (std::holds_alternative<qor_model::types::Tracktion>(s->kind)) fx.slot_ids.push_back(s->id);
  }
  if (!fx.slot_ids.empty()) {
    qor_json::Array ids;
    for (const auto& id : fx.slot_ids) ids.emplace_back(id.str());
    const auto count = fx.slot_ids.size();
    strip(qor_model::command::Command(fx),
          [&](Value seq) {
            return Value(Object{{"kind", Value("builtInFxStripped")}, {"count", Value(count)},
                                {"slotIds", Value(ids)}, {"seq", std::move(seq)}});
          },
          fmt::format("the strip of {} retired built-in effect(s)", count), "builtInFxNotStripped", "core:open");
  }
  const auto clone_ids = clones::all_clones(*document.project);
  if (!clone_ids.empty()) {
    bool unknown = false;
    arr_worker::Refs refs;
    for (const auto& [id, a] : opened.arrangements) {
      if (!a.doc) unknown = true;
      else arr_worker::merge_refs(refs, arr_worker::refs_of_value(*a.doc->first));
    }
    if (unknown) {
      qor_json::Array ids;
      for (const auto& c : clone_ids) ids.emplace_back(c.str());
      notices.push_back(Value(Object{{"kind", Value("deckClonesNotStripped")}, {"sceneIds", Value(std::move(ids))},
                                     {"why", Value("an arrangement's document was refused at open: its references are "
                                                   "unknown")}}));
    } else {
      clones::Ids referenced, unreferenced;
      for (const auto& c : clone_ids)
        (clones::needed(*document.project->scene(c), refs) ? referenced : unreferenced).push_back(c);
      if (!referenced.empty()) notices.push_back(clones::converted_notice(referenced));
      qor_json::Array ids;
      for (const auto& id : unreferenced) ids.emplace_back(id.str());
      for (const auto& id : referenced) ids.emplace_back(id.str());
      const auto count = clone_ids.size();
      qor_model::command::Batch batch;
      batch.intents = clones::end_clones(*document.project, unreferenced, referenced);
      strip(qor_model::command::Command(std::move(batch)),
            [&](Value seq) {
              return Value(Object{{"kind", Value("deckClonesStripped")}, {"count", Value(count)},
                                  {"sceneIds", Value(ids)}, {"seq", std::move(seq)}});
            },
            fmt::format("the strip of {} deck clone(s)", count), "deckClonesNotStripped", "core:deck");
    }
  }
  return document;
}

/// A package whose schema is newer than this core's.
OpenError schema_refusal(const qor_package::manifest::VersionGate& gate) {
  const auto& g = std::get<qor_package::manifest::SchemaNewer>(gate.v);
  return OpenError{gate.why(),
                   Value(Object{{"path", Value("manifest.json")}, {"schema", Value(g.found)}, {"supported", Value(g.supported)}}),
                   "PROJECT_SCHEMA_UNSUPPORTED"};
}

/// Documents that do not decode: as they failed, or, in a package of a
/// newer format, as a format this core cannot read with that cause.
OpenError documents_refusal(const std::optional<qor_package::manifest::VersionGate>& gate, std::uint32_t format_version,
                            OpenError e) {
  if (!(gate && std::holds_alternative<qor_package::manifest::FormatNewer>(gate->v))) return e;
  const auto* ptr = e.details.is_object() ? e.details.find("path") : nullptr;
  return OpenError{fmt::format("{}; this core cannot read its documents: {}", gate->why(), e.message),
                   Value(Object{{"path", ptr ? *ptr : Value()},
                                {"formatVersion", Value(format_version)},
                                {"supported", Value(qor_package::manifest::kFormatNewest)},
                                {"cause", Value(Object{{"code", Value(e.code)}, {"details", e.details}})}}),
                   "PROJECT_SCHEMA_UNSUPPORTED"};
}

/// The notices of a package opened from its previous generation: that it
/// fell back, and the side files rolled back with it.
void fell_back_notices(const pk::Package& p, std::vector<Value>& notices) {
  notices.push_back(Value(Object{{"kind", Value("fellBack")}, {"generation", Value(p.manifest().generation)}}));
  qor_json::Array rolled;
  for (const auto& d : p.diverged_paths())
    if (d == "notes.md" || d.starts_with("plugin-data/")) rolled.emplace_back(d);
  if (!rolled.empty()) notices.push_back(Value(Object{{"kind", Value("sideFilesRolledBack")}, {"paths", Value(std::move(rolled))}}));
}

/// The mode read-only for `reason`, with why the package failed.
void open_read_only(Writer& w, OpenedMode& mode, std::string reason, std::string failure) {
  mode = {OpenedMode::Kind::ReadOnly, std::move(reason)};
  w.pkg().failed = std::move(failure);
}

/// The history horizon the next commit cuts the journal to.
void mark_horizon(Writer& w, const qor_model::journal::Document& document) {
  w.pkg().pending_horizon = document.history.horizon_cut(document.seq, qor_model::journal::kHorizonKeep);
}

/// Why a package this user may not write is opened as a reader.
constexpr std::string_view kNotWritable = "the package folder is not writable by this user";

bool writable_by_user(const fs::path& path) {
  if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) return false;
  const fs::path lock = path / ".lock";
  return !(::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), W_OK) != 0 && errno == EACCES);
}

/// The package held open in the mode it allows: a reader under a version
/// gate or on a read-only volume, else a writer (or the recovery or reader
/// the open falls to). The documents are decoded again when its files
/// differ from the ones read. Why it cannot be opened, or nothing.
std::optional<OpenError> open_in_mode(Writer& w, const fs::path& path, const std::optional<qor_package::manifest::VersionGate>& gate,
                                      qor_package::Result<pk::Package>& reader, std::expected<ops::Documents, OpenError>& docs,
                                      std::optional<pk::Package>& held, OpenedMode& mode, bool& ro_volume) {
  using Kind = OpenedMode::Kind;
  auto as_reader = [&]() -> std::optional<OpenError> {
    auto full = pk::Package::open_reader(path, w.options());
    if (!full) return ops::package_error(full.error());
    held.emplace(std::move(*full));
    if (held->manifest().files != reader->manifest().files) {
      auto again = ops::decode_or_read_folder(*held);
      if (!again) return std::move(again.error());
      docs = std::move(again);
    }
    return std::nullopt;
  };
  if (gate) {
    mode = {Kind::Reader, gate->why()};
    return as_reader();
  }
  if (auto mount = qor_ffi::os::mount_of(path); mount && mount->read_only) {
    ro_volume = true;
    mode = {Kind::Reader, "the volume is read-only"};
    return as_reader();
  }
  // A package this user may not write (its folder, or its lock file) is
  // looked at as on a read-only volume: the lock cannot be taken, and a
  // reader needs none.
  if (!writable_by_user(path)) {
    ro_volume = true;
    mode = {Kind::Reader, std::string(kNotWritable)};
    return as_reader();
  }
  auto files = reader->manifest().files;
  reader = std::unexpected(qor_package::PackageError{qor_package::error::Missing{""}});
  if (path.has_parent_path()) pk::save_as::sweep_save_as_temps(path.parent_path());
  auto opened = pk::Package::open(path, w.options());
  if (!opened) return ops::package_error(opened.error());
  held.emplace(std::move(*opened));
  if (!(std::holds_alternative<pk::ReadWrite>(held->mode()) && held->manifest().files == files)) {
    auto again = ops::decode_or_read_folder(*held);
    if (!again) return std::move(again.error());
    docs = std::move(again);
  }
  if (const auto* rec = std::get_if<pk::Recovery>(&held->mode())) mode = {Kind::Recovery, rec->why};
  else if (std::holds_alternative<pk::Reader>(held->mode())) mode = {Kind::Reader, "opened as a reader"};
  return std::nullopt;
}

/// The checkpoint commit of a writer's tail the replay skipped lines of:
/// the tail rewritten, then committed; a refusal the package can retry
/// holds the tail pending, any other failure leaves the project read-only.
/// `format` is the package's format as opened.
void checkpoint_skipped_tail(Writer& w, pk::Package& p, const qor_model::skip::Skips& skips,
                             qor_model::journal::Document& document, const std::optional<SetAside>& aside,
                             std::optional<std::string>& saved, std::uint32_t format, OpenedMode& mode, Opened& opened) {
  auto& pkg = w.pkg();
  auto& notices = opened.notices;
  pkg.pending_tail.reset();
  std::optional<std::string> failure = rewrite_skipped_tail(p, skips, document, aside, saved);
  std::expected<Committed, std::string> c = std::unexpected(std::string());
  if (!failure) {
    mark_horizon(w, document);
    if (kLabHooks && w.config().faults.checkpoint_commit_fault) {
      pkg.last_refusal.reset();
      c = std::unexpected(std::string("the checkpoint commit was refused (fault)"));
    } else {
      c = w.commit_with(document.project, document.seq, {}, arrangements::snapshot(opened.arrangements));
    }
    pkg.pending_horizon.reset();
    if (!c) failure = c.error();
  }
  if (c) {
    if (c->horizon) document.prune(*c->horizon);
    document.mark_skips_saved(saved.value_or(""));
    opened.generation = c->generation;
    // Only a commit that wrote the package moved its format.
    if (format <= 12 && c->listed)
      notices.push_back(Value(Object{{"kind", Value("upgraded")}, {"from", Value(format)}, {"to", Value(13)},
                                     {"generation", Value(c->generation)}}));
    return;
  }
  auto refused = pkg.last_refusal;
  pkg.last_refusal.reset();
  if (refused && qor_model::types::has_intent_skipped(format) && p.rewrite_pending(kJournal)) {
    Value n(Object{{"kind", Value("checkpointDeferred")}, {"refused", Value(true)}, {"code", Value(refused->code)},
                   {"path", Value(refused->path)}, {"why", Value(refused->message)},
                   {"saved", saved ? Value(*saved) : Value()}, {"landed", Value(false)}});
    notices.push_back(n);
    pkg.pending_tail = PendingTail{std::move(n), refused, saved};
    pkg.tail_hold = true;
    document.mark_skips_saved(saved.value_or(""));
    opened.refused = refused;
  } else {
    notices.push_back(refusal_fields(Value(Object{{"kind", Value("checkpointFailed")}, {"why", Value(*failure)}}), refused));
    open_read_only(w, mode, "checkpointFailed", fmt::format("checkpointFailed: {}", *failure));
    opened.refused = refused;
  }
}

/// The commit that upgrades an older package's format; a failed one
/// leaves the project read-only.
void upgrade_format(Writer& w, pk::Package& p, qor_model::journal::Document& document, OpenedMode& mode, Opened& opened) {
  auto& pkg = w.pkg();
  pkg.pending_tail.reset();
  const auto from = p.manifest().format_version;
  mark_horizon(w, document);
  std::expected<Committed, std::string> c = std::unexpected(std::string("the upgrade commit was refused (fault)"));
  if (!(kLabHooks && w.config().faults.upgrade_commit_fault))
    c = w.commit_with(document.project, document.seq, {}, arrangements::snapshot(opened.arrangements));
  pkg.pending_horizon.reset();
  if (c) {
    if (c->horizon) document.prune(*c->horizon);
    opened.generation = c->generation;
    // Only a commit that wrote the package moved its format.
    if (c->listed)
      opened.notices.push_back(Value(Object{{"kind", Value("upgraded")},
                                            {"from", Value(from)},
                                            {"to", Value(13)},
                                            {"generation", Value(c->generation)}}));
  } else {
    opened.notices.push_back(refusal_fields(Value(Object{{"kind", Value("upgradeCommitFailed")}, {"why", Value(c.error())}}),
                                            pkg.last_refusal));
    opened.refused = pkg.last_refusal;
    open_read_only(w, mode, "upgradeCommitFailed", fmt::format("upgradeCommitFailed: {}", c.error()));
  }
}

/// The document caches, where the open's document is the one read.
void cache_documents(PerPackage& pkg, const qor_model::journal::Document& document, const ops::Documents& docs) {
  if (document.project == docs.project) {
    pkg.cache.project = docs.project;
    pkg.cache.project_bytes = docs.project_bytes;
  }
  for (const auto& clip : document.project->clips()) {
    if (!clip) continue;
    if (auto it = docs.clips.find(clip->id.str()); it != docs.clips.end()) {
      auto original = docs.project->clip(clip->id);
      if (original == clip) pkg.cache.clips.insert_or_assign(it->first, std::make_pair(clip, it->second));
    }
  }
}

// A plug-in state is a plain file of at most the state cap: anything else
// at its path (a link, a folder, a socket, a file past the cap) is judged by
// its kind and size, never hashed. Nothing there, or a file that cannot be
// opened, is left to the digest check, which says it is missing.
/// Why a listed state open could not take is not the slot's: the file is
/// there and its mode keeps it out, told by the open's own cause; else
/// nothing (it is missing or not as listed).
std::optional<std::string> state_kept_out(const qor_package::package::Package& p, const std::string& ref) {
  const auto state = pk::open_state(p.root() / ref);
  if (state || state.error().kind != pk::StateFault::Kind::Os) return std::nullopt;
  const int err = state.error().err;
  if (err != EACCES && err != EPERM) return std::nullopt;
  return fmt::format("{} cannot be read: {}", ref, qor_ffi::os::Error::os(err).text());
}

bool other_than_a_state(const qor_package::package::Package& p, const std::string& ref) {
  const auto state = pk::open_state(p.root() / ref);
  // A socket is the one kind that cannot be opened at all.
  return !state && (state.error().kind != pk::StateFault::Kind::Os || state.error().err == ENXIO);
}

}  // namespace

OpenResult Writer::open(const fs::path& path) {
  using Kind = OpenedMode::Kind;
  auto opened = std::make_shared<Opened>();
  auto& notices = opened->notices;
  // 1. Reader. It looks at the manifest and the documents only; when the
  // package stays with a reader, it is opened again with its logs.
  auto reader = pk::Package::open_reader_without_logs(path, options());
  if (!reader) return std::unexpected(ops::package_error(reader.error()));
  const auto gate = reader->gate();
  // 2. Schema gate.
  if (gate && std::holds_alternative<qor_package::manifest::SchemaNewer>(gate->v))
    return std::unexpected(lock_probed(schema_refusal(*gate), path));
  // 3. Documents.
  auto docs = ops::decode_or_read_folder(*reader);
  if (!docs)
    return std::unexpected(lock_probed(documents_refusal(gate, reader->manifest().format_version, std::move(docs.error())), path));
  // 4. The mode.
  OpenedMode mode;
  bool ro_volume = false;
  std::optional<pk::Package> held;
  if (auto e = open_in_mode(*this, path, gate, reader, docs, held, mode, ro_volume)) return std::unexpected(std::move(*e));
  if (gate) notices.push_back(gate->notice());
  else if (mode.kind == Kind::Reader && mode.why == kNotWritable)
    notices.push_back(Value(Object{{"kind", Value("readOnlyPackage")}, {"why", Value(kNotWritable)}}));
  for (const auto& why : held->healed()) notices.push_back(Value(Object{{"kind", Value("repaired")}, {"why", Value(why)}}));
  // What the package found and did without refusing the open (a broken journal
  // tail cut and set aside, a torn batch, a generation read from the commit
  // journal): the user hears of it, or the lines go missing without a word.
  for (const auto& why : held->notices())
    notices.push_back(Value(Object{{"kind", Value("repaired")}, {"why", Value(why)}}));
  const std::size_t told = held->notices().size();
  // A copy made without what it could not read as a plain file says so, by
  // the mark in its trash.
  for (const auto& [rel, kept] : held->not_copied_entries())
    notices.push_back(Value(Object{
        {"kind", Value("notCopied")},
        {"path", Value(rel)},
        {"why",
         Value(fmt::format("{} could not be read as a plain file when the song was copied (a link, a fifo, a "
                           "file or folder that could not be read, or an audio file whose bytes were not its name's): "
                           "the copy was made without it, and {} marks it (an audio file's mark holds its bytes as "
                           "found)",
                           rel, kept))}}));
  // A clip document or an audio file that is gone costs its clips, named.
  for (const auto& a : docs->set_aside) {
    const bool clip_document = a.ref.starts_with("clips/");
    qor_json::Array clips, tracks;
    for (const auto& id : a.clip_ids) clips.emplace_back(id);
    for (const auto& id : a.track_ids) tracks.emplace_back(id);
    notices.push_back(Value(
        Object{{"kind", Value("audioSourceMissing")},
               {"ref", Value(a.ref)},
               {"clipIds", Value(std::move(clips))},
               {"trackIds", Value(std::move(tracks))},
               {"why", Value(clip_document
                                 ? "the clip's document is missing or not as saved: the clip is read without its notes"
                                 : "the audio file is missing or not as saved: the clips that play it are left out "
                                   "of the song")}}));
  }
  pkg_.rescue = docs->rescue;
  pkg_.package.emplace(std::move(*held));
  auto& p = *pkg_.package;
  // A writer cut the unterminated last line of the journal, or of an
  // arrangement's op log, while it loaded: those bytes were never a whole
  // line, but the user hears that they went.
  if (mode.kind == Kind::ReadWrite) {
    std::vector<std::string> logs{std::string(kJournal)};
    for (const auto& [folder, id] : p.manifest().arrangements) logs.push_back(pk::arrangement_log(folder));
    for (const auto& name : logs)
      if (const auto* l = p.log(name); l && l->torn_bytes() != 0)
        notices.push_back(
            Value(Object{{"kind", Value("tornTail")}, {"path", Value(name)}, {"bytes", Value(l->torn_bytes())}}));
  }
  if (p.from_prev()) {
    pkg_.fell_back = true;
    fell_back_notices(p, notices);
  }
  const bool writer_mode = mode.kind == Kind::ReadWrite;
  const std::uint32_t format = p.manifest().format_version;
  std::uint64_t committed = 0;
  if (auto it = p.manifest().logs.find(std::string(kJournal)); it != p.manifest().logs.end()) committed = it->second.last_seq;

  // 5. The journal's lines. With no manifest, nothing says which of them
  // the documents hold: the song is the documents as they lie.
  auto read = p.manifest_parsed() ? read_journal(p, committed, format, pkg_.format_floor, notices) : Read{};

  // 6. Arrangements, each with its history as its op log replays.
  qor_model::arrangement::HeldMap holders;
  read_arrangements(p, format, writer_mode, *opened, pkg_.arr_docs, holders);

  // 7. The tail's blobs.
  std::set<std::string> present = present_blobs(p, read.lines, committed);

  // 8. Replay, with the arrangements each replayed entry removes or brings.
  qor_model::apply::BlobSet known(present);
  // With no copy of project.json, the committed lines rebuild the song the
  // rest of the journal is replayed onto.
  std::optional<std::string> rebuild_stop;
  if (!docs->project) {
    rebuild_stop = rebuild_song(*this, path, committed, read.lines, known, *docs);
    pkg_.rescue = docs->rescue;
    notices.push_back(
        Value(Object{{"kind", Value("projectRebuilt")},
                     {"path", Value(std::string(qor_model::types::kProjectFile))},
                     {"whole", Value(!rebuild_stop)},
                     {"why", Value(rebuild_stop ? fmt::format("project.json: no copy of it verifies, and "
                                                              "the journal rebuilds the song only in part "
                                                              "({})",
                                                              *rebuild_stop)
                                                : std::string("project.json: no copy of it verifies; the "
                                                              "song was rebuilt by replaying the journal "
                                                              "from its first line"))}}));
    if (rebuild_stop && mode.kind == Kind::ReadWrite)
      open_read_only(*this, mode, "projectRebuiltInPart", fmt::format("projectRebuiltInPart: {}", *rebuild_stop));
  }
  std::optional<std::pair<std::uint64_t, std::string>> replay_note;
  ArrangementReplay on_arr{p, *opened, writer_mode, replay_note};
  const std::uint64_t tail_lines = [&] {
    std::uint64_t n = 0;
    for (const auto& l : read.lines) n += l.seq() > committed;
    return n;
  }();
  auto outcome = qor_model::journal::replay_lines(docs->project, committed, std::move(read.lines), known, holders, on_arr, true);
  const auto skips = outcome.skips;
  const auto stop = outcome.stop;
  if (outcome.diverged)
    notices.push_back(Value(Object{{"kind", Value("replayDiverged")},
                                   {"seq", Value(outcome.diverged_seq)},
                                   {"history", Value(true)},
                                   {"why", Value("a committed undo or redo line does not name the stack's step; undo starts after it")}}));
  auto document = std::move(outcome).into_document();
  // What the package did while the replay restored arrangements (an op log
  // no generation lists, saved into the trash before a replayed log took its
  // place) is told like what it did while it opened.
  for (std::size_t i = told; i < p.notices().size(); ++i)
    notices.push_back(Value(Object{{"kind", Value("repaired")}, {"why", Value(p.notices()[i])}}));

  // 9. What the replay set aside.
  const auto aside = set_aside_of(stop, read.undecodable, replay_note);
  std::optional<std::string> saved;
  const auto& skipped = skips.records;
  if (!skipped.empty() && writer_mode) {
    checkpoint_skipped_tail(*this, p, skips, document, aside, saved, format, mode, *opened);
  } else if (aside && skipped.empty() && writer_mode) {
    auto moved = p.set_aside_tail(kJournal, aside->seq);
    if (!moved) mode = {Kind::Recovery, fmt::format("the tail from seq {} could not be set aside: {}", aside->seq, moved.error().message())};
    else saved = *moved;
  }
  set_aside_notices(notices, skipped, aside, saved);

  // 10. Clean-up.
  document = strip_retired(*this, std::move(document), mode, known, *opened);

  // 11. Format upgrade of an older package.
  if (mode.kind == Kind::ReadWrite && !pkg_.failed && p.manifest().format_version <= 12)
    upgrade_format(*this, p, document, mode, *opened);

  // A song rebuilt whole is committed at once: the package holds its
  // project.json again, and the song is writable.
  if (!rebuild_stop && p.project_lost() && mode.kind == Kind::ReadWrite && !pkg_.failed) {
    mark_horizon(*this, document);
    auto c = commit_with(document.project, document.seq, {}, arrangements::snapshot(opened->arrangements));
    pkg_.pending_horizon.reset();
    if (c) {
      if (c->horizon) document.prune(*c->horizon);
      opened->generation = c->generation;
    } else {
      notices.push_back(refusal_fields(Value(Object{{"kind", Value("rebuiltCommitFailed")}, {"why", Value(c.error())}}),
                                       pkg_.last_refusal));
      opened->refused = pkg_.last_refusal;
      open_read_only(*this, mode, "rebuiltCommitFailed", fmt::format("rebuiltCommitFailed: {}", c.error()));
    }
  }

  // 12. Identity.
  opened->identity =
      ops::open_identity(*this, path, document, mode, notices, arrangements::snapshot(opened->arrangements));

  // 13. Session.
  read_session(p, *opened);

  // 14. Side files.
  read_side_files(p, *opened, pkg_.side_files);

  // 15. Media index.
  read_media_index(p, *opened, pkg_.media);

  // 16. The document caches, when the document is the one read.
  cache_documents(pkg_, document, *docs);

  // 18. Ledgers.
  ledger_head(p, "goals/ledger.jsonl", opened->goals, opened->goals_beyond);
  ledger_head(p, "actions/log.jsonl", opened->actions, opened->actions_beyond);

  // 19. The record. A slot whose stored state open could not find keeps its
  // reference; the slot is named, so the user knows which settings went. A
  // state the manifest does not list (a copy made without it) is looked for
  // by its name.
  {
    const auto& lost = p.unreadable_states();
    for (const auto& [deck, scene] : document.project->scenes()) {
      auto chain = [&](const qor_model::uuid::Uuid& owner, const qor_model::types::Chain& slots) {
        for (const auto& slot : slots) {
          const auto* ext = std::get_if<qor_model::types::External>(&slot->kind);
          if (!ext || !ext->state_ref) continue;
          const std::string ref = ext->state_ref->str();
          std::string reason;
          if (std::ranges::binary_search(lost, ref))
            reason = state_kept_out(p, ref).value_or(fmt::format("{} is missing or does not match the manifest", ref));
          else if (!p.manifest().files.contains(ref) && ref.starts_with("plugin-state/") && other_than_a_state(p, ref))
            reason = fmt::format("{} is no plain file within the state cap", ref);
          else if (!p.manifest().files.contains(ref) && ref.starts_with("plugin-state/") && !p.verify_blob(ref))
            reason = fmt::format("{} is missing or does not match its name", ref);
          else continue;
          notices.push_back(Value(Object{{"kind", Value("pluginStateUnreadable")},
                                         {"slotId", Value(slot->id.str())},
                                         {"ownerId", Value(owner.str())},
                                         {"reason", Value(std::move(reason))}}));
        }
      };
      for (const auto& t : scene->tracks) chain(t->id, t->chain);
      for (const auto& b : scene->buses) chain(b->id, b->chain);
    }
  }
  // A recovery open says why first: the user learns that
  // the song is read-only, and for what damage, before any other notice.
  if (mode.kind == Kind::Recovery) {
    Value told_first(Object{{"kind", Value("recovery")}, {"why", Value(mode.why)}});
    // Nothing says which journal lines the documents hold: none replayed,
    // and the user hears how many the song may lack.
    if (const auto* journal = p.log(kJournal); !p.manifest_parsed() && journal && journal->line_count() != 0)
      told_first.as_object().insert_or_assign("journalLinesNotReplayed", Value(journal->line_count()));
    notices.insert(notices.begin(), std::move(told_first));
  }
  opened->mode = mode;
  opened->path = p.root();
  opened->applied = std::min(document.seq > committed ? document.seq - committed : 0, tail_lines);
  if (opened->generation == 0) opened->generation = p.manifest().generation;
  opened->generation = p.manifest().generation;
  if (auto it = p.manifest().logs.find(std::string(kJournal)); it != p.manifest().logs.end())
    opened->committed_seq = it->second.last_seq;
  opened->stale_state = p.manifest().stale_state;
  // A state folder closed to the engine takes no new state: a capture that
  // would write there gives its slot up rather than fail the package.
  if (const fs::path states = p.root() / "plugin-state";
      ::faccessat(AT_FDCWD, states.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM)
      opened->states_closed = fmt::format("plugin-state/ cannot be written: {}", qor_ffi::os::Error::os(err).text());
  }
  opened->present = std::move(present);
  opened->data_sizes = data_sizes(p.manifest().files);
  opened->fell_back = pkg_.fell_back;
  for (const auto& [f, e] : p.manifest().files) opened->files.push_back(f);
  for (const auto& [l, e] : p.manifest().logs) opened->logs.push_back(l);
  pkg_.ro_volume = ro_volume;
  opened->document = std::move(document);
  return opened;
}

qor_model::journal::Document Writer::strip_on_open(qor_model::journal::Document document, std::optional<std::string>& failure,
                                               bool journal, const qor_model::apply::KnownBlobs& known,
                                               std::vector<Value>& notices, const qor_model::command::Command& cmd,
                                               const std::function<Value(Value)>& notice, std::string_view label,
                                               std::string_view not_stripped, std::string_view actor) {
  if (!failure) {
    std::optional<std::string> why;
    qor_model::arrangement::ArrangementRefs refs;
    auto prepared = document.prepare(qor_model::journal::Logged(cmd), actor, now_ms(), known, refs);
    if (!prepared) why = fmt::format("it was refused: {}", prepared.error().text());
    else if (!journal || !takes_writes()) why = std::string(kNoWrites);
    else if (auto ok = try_append(prepared->entry); !ok) why = fmt::format("its line could not be appended: {}", ok.error());
    else {
      const auto seq = prepared->entry->seq;
      if (auto e = document.commit(std::move(*prepared)); !e) {
        why = fmt::format("its line {} did not apply: {}", seq, e.error().text());
      } else {
        notices.push_back(notice(Value(seq)));
        return document;
      }
    }
    failure = fmt::format("{}: {}", label, *why);
  }
  auto applied = qor_model::apply::apply(document.project, cmd, known);
  if (!applied) {
    notices.push_back(Value(Object{{"kind", Value(not_stripped)}, {"why", Value(applied.error().text())}}));
    return document;
  }
  document.project = applied->project;
  document.history = qor_model::journal::History{};
  notices.push_back(notice(Value()));
  return document;
}

}  // namespace qor_engine_core::writer
