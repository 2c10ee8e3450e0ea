// Arrangements in the package: op-log creation and restore, journals of
// removed arrangements, refused documents, and the arrangement and media
// rules of a commit. Documents and op-log lines are bytes and JSON values
// here; their meaning belongs to the arrangement subsystems.
#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/fsx.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/package.hpp"
#include "shared.hpp"

namespace qor_package::package {
namespace {

using error::RefusalCode;
using qor_json::Value;

// A value's kind and content, for messages about a document's id.
std::string debug_value(const Value* v) {
  // A missing value prints as Null, like a JSON null. The last line sees only arrays and objects,
  // the other kinds having returned before it.
  if (v == nullptr || v->is_null()) return "Null";
  if (auto s = v->get_string()) return fmt::format("String({})", error::quoted(*s));
  if (auto b = v->get_bool()) return fmt::format("Bool({})", *b);
  if (v->is_number()) {
    auto text = canon::compact(*v);
    return fmt::format("Number({})", text ? *text : "?");
  }
  auto text = canon::compact(*v);
  return fmt::format("{}({})", v->is_array() ? "Array" : "Object", text ? *text : "?");
}

// Accepts the prefix, a 64-character digest, a dot and the extension, nothing else. For json, what
// follows the prefix must be 64 + 1 + 4 = 69 characters long. The length is tested first, which
// keeps the index and both substr calls in range.
bool journal_blob_name(std::string_view rel, std::string_view ext) {
  constexpr std::string_view kPrefix = "intent-data/";
  if (!rel.starts_with(kPrefix)) return false;
  rel.remove_prefix(kPrefix.size());
  return rel.size() == 64 + 1 + ext.size() && hash::is_sha256(rel.substr(0, 64)) && rel[64] == '.' &&
         rel.substr(65) == ext;
}

}  // namespace

std::string arrangement_doc(std::string_view folder) { return fmt::format("arrangement/{}/doc.json", folder); }
std::string arrangement_log(std::string_view folder) { return fmt::format("arrangement/{}/ops.jsonl", folder); }

// Bytes that do not parse, or that lack an entries array, give an empty set rather than an error,
// so check_media then has nothing to object to. Values that are not well-formed blob paths under
// stems/ are skipped as silently, and a path named twice counts once.
std::set<std::string> media_stem_paths(std::string_view bytes) {
  std::set<std::string> out;
  auto v = qor_json::parse(bytes);
  if (!v) return out;
  const Value* entries = v->find("entries");
  if (entries == nullptr || !entries->is_array()) return out;
  auto take = [&](const Value* x) {
    if (x == nullptr) return;
    auto s = x->get_string();
    if (!s || s->size() < 6 || !s->starts_with("stems/") || !check_rel(*s) || !is_blob_path(*s)) return;
    out.emplace(*s);
  };
  for (const Value& e : entries->as_array()) {
    if (const Value* roles = e.find("roles"))
      for (const char* k : {"cyclic", "cold", "tail"}) take(roles->find(k));
    take(e.find("file"));
  }
  return out;
}

// Creates an op log and returns its folder name. logs_ gains the entry last, after the file has
// been written, synced and loaded back, so a failure on the way leaves logs_ as it was.
Result<std::string> Package::write_arrangement_log(std::string_view id, std::string_view bytes) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  const std::string folder = dir_of(id);
  const std::string lp = arrangement_log(folder);
  if (logs_.contains(lp))
    return std::unexpected(PackageError{error::InUse{
        lp, fmt::format("the package holds an arrangement in this directory (the id {}, or one sharing its name)",
                        error::quoted(id))}});
  const std::string dir = parent_rel(lp);
  if (auto m = io_.mkdir_all(dir_, dir); !m) return std::unexpected(m.error());
  // mkdir_all may have created folders, and a new name is durable only once the folder holding it
  // is synced. For arrangement/ab/ops.jsonl the set becomes arrangement/ab, arrangement and the
  // empty string, which is the package folder.
  std::set<std::string> sync;
  for (std::string d = dir;; d = parent_rel(d)) {
    sync.insert(d);
    if (d.empty()) break;
  }
  // An op log on disk that the package does not hold was made (and maybe
  // appended to) after the last commit, which then never came: only this
  // file has those lines. Unless the new log is the same bytes, they are
  // saved into trash/ as an uncommitted tail before the new log takes the path.
  if (auto st = io::lstat(dir_, lp); st && *st && (*st)->is_file && (*st)->size > 0) {
    auto old = io::read(dir_, lp);
    if (!old) return std::unexpected(error::io("read " + lp, old.error()));
    if (*old != bytes) {
      // The load only supplies sequence numbers for the label. A file that does not load, or has
      // no entries, is labelled with 0 and 0, as in ops.jsonl.tail-0-0, and its bytes are saved
      // all the same.
      auto held = log::Log::load_as(dir_, lp, std::nullopt, false, false, io_);
      const std::uint64_t first = held ? held->first_seq().value_or(0) : 0;
      const std::uint64_t last = held ? held->last_seq().value_or(0) : 0;
      auto copy = save_aside(*old, 0, fmt::format("{}.tail-{}-{}", lp, first, last));
      if (!copy) return std::unexpected(copy.error());
      notices_.push_back(fmt::format("{}: an op log that no commit lists held {} bytes; saved as {} before it was replaced",
                                     lp, old->size(), *copy));
    }
  }
  // The bytes are synced under a temporary name before the rename, so lp names either the old file
  // or the whole new one, even after a crash. The folder syncs then make the rename itself
  // durable.
  const std::string tmp = fsx::temp_beside_rel(lp);
  if (auto w = io_.write_new(dir_, tmp, bytes); !w) return std::unexpected(w.error());
  if (auto f = io_.fsync(dir_, tmp); !f) return std::unexpected(f.error());
  if (auto r = io_.rename(dir_, tmp, lp); !r) return std::unexpected(r.error());
  for (const auto& d : sync)
    if (auto f = io_.fsync(dir_, d); !f) return std::unexpected(f.error());
  // Reading the file back catches bytes that are not a whole op log. The file is already at lp by
  // then; a later call with different bytes saves it aside before replacing it.
  auto l = log::Log::load_as(dir_, lp, std::nullopt, true, false, io_);
  if (!l) return std::unexpected(l.error());
  if (l->tail_error() || l->torn_bytes() != 0) return std::unexpected(error::log(lp, "the written log does not parse whole"));
  logs_.emplace(lp, std::move(*l));
  return folder;
}

// Writes back only the log half. The document half is still read and checked, so a journal whose
// document blob is damaged restores nothing.
Result<std::string> Package::restore_arrangement_log(std::string_view id, const ArrangementJournal& journal) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  auto halves = read_arrangement_journal(journal);
  if (!halves) return std::unexpected(halves.error());
  return write_arrangement_log(id, halves->second);
}

// Copies an arrangement's document and op log into the blob store; logs_ and the manifest stay
// unchanged. The head passed in must equal the log's last sequence number (0 for an empty log), so
// a document taken at an older head is not paired with newer lines.
Result<ArrangementJournal> Package::journal_arrangement(std::string_view folder, const Value& doc, std::uint64_t head) {
  if (auto w = writable(); !w) return std::unexpected(w.error());
  const std::string lp = arrangement_log(folder);
  if (auto r = refused_log(lp); !r) return std::unexpected(r.error());
  auto it = logs_.find(lp);
  if (it == logs_.end()) return std::unexpected(error::log(lp, "not an arrangement the package holds"));
  const log::Log& l = it->second;
  if (l.rewrite_pending()) return std::unexpected(error::log(lp, "a compaction is pending: commit it first"));
  const std::uint64_t at = l.last_seq().value_or(0);
  if (at != head)
    return std::unexpected(error::log(lp, fmt::format("the journal is taken at the head, seq {}, not {}", at, head)));
  auto entry = l.entry_at(head);
  if (!entry) return std::unexpected(error::log(lp, entry.error()));
  if (auto s = fsx::refuse_symlink(dir_, lp); !s) return std::unexpected(s.error());
  auto bytes = io::read(dir_, lp);
  if (!bytes) return std::unexpected(error::io("read " + lp, bytes.error()));
  // Just the first entry->size bytes are hashed and kept. With a size of 100, a file of 120 bytes
  // is checked and cut to its first 100, while one of 90 is Corrupt.
  if (bytes->size() < entry->size ||
      hash::sha256(std::string_view(*bytes).substr(0, entry->size)) != entry->sha256)
    return std::unexpected(PackageError{error::Corrupt{lp}});
  bytes->resize(entry->size);

  // The id is checked on the parsed canonical text, the same text that is stored, and not on the
  // caller's value. Both checks come before the first put_blob, so a refused document leaves no
  // blob behind.
  auto text = canon::contract_json(doc);
  if (!text) return std::unexpected(PackageError{error::Canon{text.error().text}});
  auto parsed = canon::contract_parse(*text);
  if (!parsed)
    return std::unexpected(
        PackageError{error::Canon{fmt::format("{} at {}", parsed.error().message, error::quoted(parsed.error().path))}});
  const Value* id = parsed->find("id");
  auto id_text = id ? id->get_string() : std::nullopt;
  if (!id_text || dir_of(*id_text) != folder)
    return std::unexpected(
        error::not_a_package(lp, fmt::format("the document's id {} is not this directory's", debug_value(id))));

  auto doc_blob = put_blob(BlobDir::IntentData, *text, "json");
  if (!doc_blob) return std::unexpected(doc_blob.error());
  auto log_blob = put_blob(BlobDir::IntentData, *bytes, "jsonl");
  if (!log_blob) return std::unexpected(log_blob.error());
  return ArrangementJournal{std::move(*doc_blob), std::move(*log_blob)};
}

// The name is checked before the disk is touched, which also makes the cut at 12, the length of
// intent-data/, valid below. A failed read is reported as Missing whatever its cause, and bytes
// that do not match the digest in the name as Corrupt.
Result<std::string> Package::read_journal_blob_(std::string_view rel, std::string_view ext) const {
  if (!journal_blob_name(rel, ext))
    return std::unexpected(
        error::not_a_package(std::string(rel), fmt::format("not an intent-data/<sha>.{} journal blob", ext)));
  const std::string key(rel);
  if (auto s = fsx::refuse_symlink(dir_, key); !s) return std::unexpected(s.error());
  if (guard_)
    if (auto g = guard_->check(root_ / key); !g) return std::unexpected(PackageError{error::Guard{g.error()}});
  auto bytes = io::read(dir_, key);
  if (!bytes) return std::unexpected(PackageError{error::Missing{key}});
  if (hash::sha256(*bytes) != rel.substr(12, 64)) return std::unexpected(PackageError{error::Corrupt{key}});
  return std::move(*bytes);
}

Result<std::pair<std::string, std::string>> Package::read_arrangement_journal(const ArrangementJournal& journal) const {
  auto doc = read_journal_blob_(journal.doc_blob, "json");
  if (!doc) return std::unexpected(doc.error());
  auto log = read_journal_blob_(journal.log_blob, "jsonl");
  if (!log) return std::unexpected(log.error());
  return std::pair{std::move(*doc), std::move(*log)};
}

// left_out_arrangements takes these two labels apart again, so a change to either format has to be
// made there too.
std::string left_out_label(std::string_view folder) { return fmt::format("{}.left-out", arrangement_log(folder)); }
std::string not_copied_label(std::string_view folder) { return fmt::format("arrangement/{}.not-copied", folder); }

// Maps a folder to its entry in trash/. A trash folder that cannot be listed gives an empty map,
// and when several entries name one folder the last in listing order wins.
std::map<std::string, std::string> Package::left_out_arrangements() const {
  std::map<std::string, std::string> out;
  auto names = io::list(dir_, "trash");
  if (!names) return out;
  constexpr std::string_view kHead = "arrangement/";
  for (const auto& n : *names) {
    auto parsed = trash_parse(n);
    if (!parsed) continue;
    std::string_view label = parsed->first;
    // A label with neither ending falls to .not-copied and fails the ends_with test that follows.
    // In arrangement/ab/ops.jsonl.left-out, 33 characters, the head takes 12 and the tail 19,
    // which leaves ab. The strict size test rules out an empty folder name.
    const std::string_view tail = label.ends_with("/ops.jsonl.left-out") ? "/ops.jsonl.left-out" : ".not-copied";
    if (!label.starts_with(kHead) || !label.ends_with(tail) || label.size() <= kHead.size() + tail.size()) continue;
    const std::string folder(label.substr(kHead.size(), label.size() - kHead.size() - tail.size()));
    if (folder.find('/') != std::string::npos || manifest_.arrangements.contains(folder)) continue;
    out.insert_or_assign(folder, "trash/" + n);
  }
  return out;
}

// Kept in memory only. From here on check_arrangements fails a commit that does not carry this
// folder; a second refusal replaces the reason.
Result<void> Package::refuse_arrangement(std::string_view folder, std::string reason) {
  const std::string key(folder);
  if (!manifest_.arrangements.contains(key))
    return std::unexpected(error::not_a_package(key, "not an arrangement the manifest lists"));
  refused_arrangements_[key] = std::move(reason);
  return {};
}

std::expected<void, CommitError> Package::check_arrangements(const TruthFiles& t) const {
  auto shape = [](PackageError e) { return refuse(RefusalCode::ArrangementShape, std::move(e)); };
  // 1. A refused arrangement is carried by every commit.
  for (const auto& [folder, why] : refused_arrangements_)
    if (!t.carried.contains(folder))
      return refuse(RefusalCode::ArrangementReadOnly,
                    error::read_only(fmt::format("the arrangement in {} is read-only: its doc.json was refused ({}); "
                                                 "every commit carries it unchanged, and it cannot be removed",
                                                 folder, why)));
  // 2, 3. A carried arrangement is listed alike by both and keeps its listed document.
  for (const auto& folder : t.carried) {
    auto cur = manifest_.arrangements.find(folder);
    auto next = t.arrangements.find(folder);
    if (cur == manifest_.arrangements.end() || next == t.arrangements.end() || cur->second != next->second)
      return shape(error::not_a_package(folder, "carried, but not listed with the same id by the manifest and the commit"));
    const std::string doc = arrangement_doc(folder);
    auto listed = manifest_.files.find(doc);
    auto written = t.bytes.find(doc);
    // With no document in the manifest, the commit must bring none either. That case passes here
    // and is refused by the doc.json rule below, since the folder is known to be in
    // t.arrangements.
    const bool same = listed == manifest_.files.end()
                          ? written == t.bytes.end()
                          : written != t.bytes.end() && hash::sha256(written->second) == listed->second.sha256;
    if (!same) return shape(error::not_a_package(doc, "carried, but not the bytes the manifest lists"));
  }
  // 4-6. Each listing names its own folder, once, with its document.
  std::map<std::string, std::string> first_folder;
  for (const auto& [folder, id] : t.arrangements) {
    if (dir_of(id) != folder)
      return shape(error::not_a_package(folder, fmt::format("not the directory of the arrangement {}", error::quoted(id))));
    if (!first_folder.emplace(id, folder).second)
      return shape(error::not_a_package(folder, fmt::format("the arrangement {} is under two directories", error::quoted(id))));
    if (!t.bytes.contains(arrangement_doc(folder)))
      return shape(error::not_a_package(folder, "a listed arrangement without its doc.json"));
  }
  // 7. Nothing else under arrangement/.
  auto allowed = [&](const std::string& p) {
    // With ab listed, arrangement/ab/doc.json is allowed and arrangement/ab/ops.jsonl is not, so
    // op logs must not be passed among the commit's files.
    if (!p.starts_with("arrangement/") || p == kMediaIndex) return true;
    for (const auto& [folder, id] : t.arrangements)
      if (p == arrangement_doc(folder)) return true;
    return false;
  };
  // Only the paths under arrangement/ can fail, and they sort together.
  for (auto it = t.bytes.lower_bound("arrangement/"); it != t.bytes.end() && it->first.starts_with("arrangement/"); ++it)
    if (!allowed(it->first))
      return shape(error::not_a_package(it->first, "under arrangement/ but not a listed arrangement's doc.json"));
  for (auto it = t.blobs.lower_bound("arrangement/"); it != t.blobs.end() && it->starts_with("arrangement/"); ++it)
    if (!allowed(*it)) return shape(error::not_a_package(*it, "under arrangement/ but not a listed arrangement's doc.json"));
  return {};
}

// A stem named by the media index but absent from the same commit's blobs would leave the index
// pointing at a file the commit does not list. Without a media index there is nothing to check.
Result<void> Package::check_media(const TruthFiles& t) const {
  auto it = t.bytes.find(std::string(kMediaIndex));
  if (it == t.bytes.end()) return {};
  for (const auto& stem : media_stem_paths(it->second))
    if (!t.blobs.contains(stem))
      return std::unexpected(error::not_a_package(
          std::string(kMediaIndex), fmt::format("it names {}, which is not one of the commit's blobs", stem)));
  return {};
}

}  // namespace qor_package::package
