/*
 * Stores, reads and collects the content of an open package: plugin states, entity data, audio,
 * stems, arrangement documents and cache files. Where a Target is passed, its package must be
 * present and take writes before anything is stored. Entity data that is put or confirmed is noted
 * in Holds under the request's ticket, and gc spares the blobs of the tickets it is given and
 * forgets the others. A Done pairs the answer with a second text that is set when a package write
 * itself failed, so a caller can tell that from a plain refusal.
 */
#include "qor_engine_core/persistence/package_ops.hpp"

#include "qor_engine_core/persistence/fx_state.hpp"

#include <fmt/core.h>

#include <limits>

#include "qor_ffi/console.hpp"
#include "qor_json/read.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_package/arrangement.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/io.hpp"


namespace qor_engine_core::package_ops {

namespace io = qor_package::io;
using qor_json::Value;
using qor_package::PackageError;
using qor_package::package::BlobDir;

namespace {

DataResult read_only(std::string why) { return DataFail{DataFail::ReadOnly{std::move(why)}}; }
DataResult missing(std::string path) { return DataFail{DataFail::MissingBlob{std::move(path)}}; }

/// The system error's text of a package failure (its whole sentence for other kinds).
std::string system_text(const PackageError& e) {
  if (const auto* x = e.get<qor_package::error::Io>()) return x->err.text();
  return e.message();
}

// Joins without checking the key, so cache_read and cache_write run check_cache_key before they
// call it.
std::string cache_rel(std::string_view key) { return fmt::format("{}/{}", kCacheDir, key); }

/// The stored bytes when they are exactly the canonical compact form of their JSON.
bool canonical(std::string_view bytes) {
  // Parses and encodes again, then compares byte for byte. Text that is valid JSON but spaced or
  // ordered differently from the encoder's output is refused, as is text that does not parse.
  auto v = qor_json::parse(bytes);
  if (!v) return false;
  auto c = qor_package::canon::compact(*v);
  return c && *c == bytes;
}

// Reads the length from the shared bytes and not from s.bytes, which put_data and put_data_all
// have already moved out.
DataDone done_of(std::string path, qor_model::entity_data::Scanned s, Bytes bytes) {
  DataDone d;
  d.path = std::move(path);
  // The pointers are filled before s.blobs is moved below. A blob with no matching entry in
  // first_pointers gets an empty pointer.
  for (std::size_t i = 0; i < s.blobs.size(); ++i) {
    d.pointers.emplace(s.blobs[i], i < s.first_pointers.size() ? s.first_pointers[i] : std::string());
  }
  d.blobs = std::move(s.blobs);
  d.ids = std::move(s.ids);
  d.warnings = std::move(s.notices);
  d.len = bytes ? bytes->size() : 0;
  d.bytes = std::move(bytes);
  return d;
}

}  // namespace

// ---- plugin states ----

std::expected<void, std::string> put_state_blobs(Target t, const std::vector<StateBlob>& blobs, bool barrier,
                                                 bool* fault) {
  // The flag works once: it is cleared as it fires, so the next call goes through. It is tested
  // ahead of the target, so it also fires for an empty list.
  if (fault && *fault) {
    *fault = false;
    return std::unexpected("the plugin-state put was refused (fault)");
  }
  // Having nowhere to write or nothing to write counts as success here, unlike the data functions,
  // which answer with a refusal. The barrier is skipped too.
  if (t.pkg == nullptr || !t.takes_writes || blobs.empty()) return {};
  for (const auto& b : blobs) {
    // Null bytes are stored as an empty blob. The loop stops at the first error, and blobs put
    // before it are not taken back.
    auto path = t.pkg->put_blob(BlobDir::PluginState, b.bytes ? std::string_view(*b.bytes) : std::string_view(), "bin");
    if (!path) return std::unexpected(path.error().message());
    // The caller already refers to the state by b.path, so a blob that lands under another path
    // would leave that reference without its content.
    if (*path != b.path) return std::unexpected(fmt::format("a plugin state hashed to {}, not {}", *path, b.path));
  }
  // One barrier after the loop covers the whole list, so the cost is not paid for each blob.
  if (barrier) {
    if (auto ok = t.pkg->barrier(); !ok) return std::unexpected(ok.error().message());
  }
  return {};
}

// Gives one answer for each path, in the order of paths, so callers can match them by index. A
// failure becomes a text in its own slot and does not stop the rest. With read false only the
// file's presence and size are looked up; with read true the content comes back as base64.
std::vector<std::variant<ext_plugins::StateItem, std::string>> plugin_states(const qor_package::package::Package* pkg,
                                                                             const std::vector<std::string>& paths,
                                                                             bool read) {
  using ext_plugins::StateItem;
  std::vector<std::variant<StateItem, std::string>> out;
  out.reserve(paths.size());
  std::optional<io::Root> root;
  for (const auto& path : paths) {
    if (pkg == nullptr) {
      out.emplace_back(std::string("no package"));
      continue;
    }
    if (!qor_model::types::BlobRef::parse(path, "plugin-state")) {
      out.emplace_back(fmt::format("{}: not a plugin-state blob", path));
      continue;
    }
    if (!read) {
      // The root is opened for the first path that needs it and then reused. If opening fails,
      // root stays empty and the next path tries again.
      if (!root) {
        auto r = io::Root::open(pkg->root());
        if (!r) {
          out.emplace_back(fmt::format("{}: {}", path, system_text(r.error())));
          continue;
        }
        root = std::move(*r);
      }
      auto st = io::lstat(*root, path);
      // Three failures are told apart: the lookup itself failed, it worked but found nothing
      // (worded with the system's ENOENT text), or the entry is not a plain file.
      if (!st) out.emplace_back(fmt::format("{}: {}", path, st.error().text()));
      else if (!*st) out.emplace_back(fmt::format("{}: {}", path, qor_ffi::os::Error::os(ENOENT).text()));
      else if (!(*st)->is_file) out.emplace_back(fmt::format("{}: not a file", path));
      else out.emplace_back(std::in_place_type<StateItem>, StateItem::Checked{(*st)->size});
      continue;
    }
    // The blob is read whole before its size is compared with the cap, and a state of exactly
    // kStateCap bytes passes. The size reported is that of the raw bytes, not of the longer base64
    // text.
    auto bytes = pkg->read(path);
    if (!bytes) out.emplace_back(bytes.error().message());
    else if (bytes->size() > kStateCap) out.emplace_back(fmt::format("{}: over the state cap", path));
    else out.emplace_back(std::in_place_type<StateItem>, StateItem::Read{fx_state::to_base64(*bytes), bytes->size()});
  }
  return out;
}

// ---- entity data ----

Done<DataResult> put_data(Target t, Holds& holds, Ticket ticket, const Value& value) {
  // The value is checked before the target, so an invalid value is answered with its model error
  // even when the package takes no writes.
  auto scanned = qor_model::entity_data::check_value(value);
  if (!scanned) return {DataFail{DataFail::Model{std::move(scanned.error())}}, std::nullopt};
  if (t.pkg == nullptr || !t.takes_writes) return {read_only(std::string(kNoWrites)), std::nullopt};
  auto path = t.pkg->put_blob(BlobDir::Data, scanned->bytes, "json");
  if (!path) {
    // The cause goes out twice: inside the refusal for the requester, and alone as the write
    // failure for the caller.
    const std::string cause = path.error().message();
    return {read_only(fmt::format("a write failed: {}", cause)), cause};
  }
  // Held until a collection no longer names the ticket: the control side has its answer by then.
  holds[ticket].push_back(*path);
  // The move has to come after put_blob, which reads scanned->bytes. From here the answer shares
  // one buffer and the text is not copied.
  auto bytes = std::make_shared<const std::string>(std::move(scanned->bytes));
  return {done_of(std::move(*path), std::move(*scanned), std::move(bytes)), std::nullopt};
}

std::vector<Done<DataResult>> put_data_all(Target t, Holds& holds, std::span<const PutValue> values) {
  // Each slot starts as the no-writes refusal, so a value that is never stored, for want of a
  // package or after an earlier failed write, already has its answer.
  std::vector<Done<DataResult>> out(values.size(), Done<DataResult>{read_only(std::string(kNoWrites)), std::nullopt});
  std::vector<qor_model::entity_data::Scanned> scanned;
  // Maps a position in scanned back to its position in values. With three values of which the
  // second is invalid, scanned holds two entries and at is {0, 2}, so paths[1] answers out[2].
  std::vector<std::size_t> at;
  scanned.reserve(values.size());
  at.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto s = qor_model::entity_data::check_value(*values[i].value);
    if (!s) out[i].result = DataFail{DataFail::Model{std::move(s.error())}};
    else if (t.pkg != nullptr && t.takes_writes) {
      scanned.push_back(std::move(*s));
      at.push_back(i);
    }
  }
  // Entries reach scanned only when the target has a package, so passing this test also means
  // t.pkg is not null for put_blobs.
  if (scanned.empty()) return out;
  // These views point into the strings of scanned, so that vector must stay untouched until
  // put_blobs returns. Its bytes are moved out only in the loop after it.
  std::vector<std::string_view> bytes;
  bytes.reserve(scanned.size());
  for (const auto& s : scanned) bytes.emplace_back(s.bytes);
  auto paths = t.pkg->put_blobs(BlobDir::Data, bytes, "json");
  for (std::size_t k = 0; k < scanned.size(); ++k) {
    auto& answer = out[at[k]];
    if (!paths[k]) continue;  // after a failed write: the package takes no writes
    // An empty paths[k] means the write was not tried; an error inside it means this is the write
    // that failed. Only the second sets the write failure, so the cause is reported on the value
    // that met it.
    if (!*paths[k]) {
      const std::string cause = paths[k]->error().message();
      answer = {read_only(fmt::format("a write failed: {}", cause)), cause};
      continue;
    }
    std::string path = std::move(**paths[k]);
    // The hold goes under this value's own ticket, since one batch may carry values of several
    // requests.
    holds[values[at[k]].ticket].push_back(path);
    auto shared = std::make_shared<const std::string>(std::move(scanned[k].bytes));
    answer.result = done_of(std::move(path), std::move(scanned[k]), std::move(shared));
  }
  return out;
}

// Returns an entry for each path, in order. The bytes are null when there is no package, the path
// is not a data reference, the read fails or the content is not canonical; the caller cannot tell
// these apart.
std::vector<std::pair<std::string, Bytes>> read_data(const qor_package::package::Package* pkg,
                                                     const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, Bytes>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    Bytes b;
    if (pkg != nullptr && qor_model::entity_data::parse_data_ref(path)) {
      auto bytes = pkg->read(path);
      if (bytes && canonical(*bytes)) b = std::make_shared<const std::string>(std::move(*bytes));
    }
    out.emplace_back(path, std::move(b));
  }
  return out;
}

// Takes an already stored data blob into use again without writing it. Content that cannot be
// read, parsed or validated is answered as missing, just like an absent file, so the caller has a
// single case to handle.
DataResult confirm_data(Target t, Holds& holds, Ticket ticket, const std::string& path) {
  if (!qor_model::entity_data::parse_data_ref(path)) return missing(path);
  if (t.pkg == nullptr || !t.takes_writes) return read_only(std::string(kNoWrites));
  if (!t.pkg->confirm_blob(path)) return missing(path);
  auto bytes = t.pkg->read(path);
  if (!bytes) return missing(path);
  auto value = qor_json::parse(*bytes);
  if (!value) return missing(path);
  auto scanned = qor_model::entity_data::check_value(*value);
  // The checked form must equal the stored bytes. Otherwise the blobs and ids in the answer would
  // describe a text other than the one the path names.
  if (!scanned || scanned->bytes != *bytes) return missing(path);
  // The hold is added only after the last check, so a refused path does not keep anything from
  // collection.
  holds[ticket].push_back(path);
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  return done_of(path, std::move(*scanned), std::move(shared));
}

Done<std::expected<std::vector<DataDone>, DataFail>> remap_data(
    Target t, Holds& holds, Ticket ticket,
    const std::vector<std::pair<std::string, std::shared_ptr<const std::map<std::string, std::string>>>>& refs) {
  std::vector<DataDone> out;
  for (const auto& [path, map] : refs) {
    // These failures carry no write failure, because they come before put_data and nothing has
    // been written for this entry.
    auto fail = [&]() -> Done<std::expected<std::vector<DataDone>, DataFail>> {
      return {std::unexpected(DataFail{DataFail::MissingBlob{path}}), std::nullopt};
    };
    if (t.pkg == nullptr || !qor_model::entity_data::parse_data_ref(path)) return fail();
    auto bytes = t.pkg->read(path);
    if (!bytes) return fail();
    auto value = qor_json::parse(*bytes);
    if (!value) return fail();
    std::map<qor_model::uuid::Uuid, qor_model::uuid::Uuid> ids;
    // A null map leaves ids empty, and the value still passes through put_data, which validates it
    // and holds the result.
    if (map) {
      for (const auto& [from, to] : *map) {
        auto a = qor_model::uuid::Uuid::parse(from);
        auto b = qor_model::uuid::Uuid::parse(to);
        // A pair is skipped when either side is not a UUID. If two keys parse to the same UUID,
        // the first in map order wins.
        if (a && b) ids.emplace(*a, *b);
      }
    }
    auto put = put_data(t, holds, ticket, qor_model::entity_data::remap_value(*value, ids));
    // The first failure ends the whole call and drops the answers gathered so far. Blobs stored
    // for earlier entries stay held under the ticket until a collection no longer names it.
    if (auto* f = std::get_if<DataFail>(&put.result)) return {std::unexpected(std::move(*f)), put.write_failure};
    out.push_back(std::get<DataDone>(std::move(put.result)));
  }
  return {std::move(out), std::nullopt};
}

// Takes the sizes from the manifest, so no file is opened. Paths under intent-data/ do not count,
// because the prefix is matched from the start of the path.
std::map<std::string, std::uint64_t> data_sizes(const qor_package::manifest::Manifest& m) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [path, entry] : m.files) {
    if (path.starts_with("data/")) out.emplace(path, entry.size);
  }
  return out;
}

bool is_store_path(std::string_view path) {
  // The closing slash is part of each match: data/x.json is a store path, database.json is not.
  // For the same reason intent-data/ needs its own entry beside data/.
  for (std::string_view f : {"plugin-state/", "audio/", "freezes/", "intent-data/", "data/", "stems/"}) {
    if (path.starts_with(f)) return true;
  }
  return false;
}

// ---- cache files ----

std::expected<void, std::string> check_cache_key(std::string_view key) {
  if (!qor_package::package::is_plain_rel(key)) return std::unexpected("not a relative path of plain names");
  return {};
}

// Treats each problem as a miss and returns null: a bad key, an absent or oversized file, a failed
// read, or text that is not canonical JSON.
Bytes cache_read(const qor_package::package::Package* pkg, std::string_view key) {
  if (pkg == nullptr || !check_cache_key(key)) return nullptr;
  auto root = io::Root::open(pkg->root());
  if (!root) return nullptr;
  const std::string rel = cache_rel(key);
  auto st = io::lstat(*root, rel);
  // Looking at the size first avoids loading a file over the cap. lstat describes the entry
  // itself, so a symbolic link does not pass as a file.
  if (!st || !*st || !(*st)->is_file || (*st)->size > kCacheFileCap) return nullptr;
  auto bytes = io::read(*root, rel);
  // The size is tested again because the file may have grown between the lookup and the read.
  if (!bytes || bytes->size() > kCacheFileCap || !canonical(*bytes)) return nullptr;
  return std::make_shared<const std::string>(std::move(*bytes));
}

// Returns nothing: a failure is printed to the console and the entry is simply not updated. Null
// bytes ask for the entry to be removed.
void cache_write(Target t, std::string_view key, const Bytes& bytes) {
  if (t.pkg == nullptr || !t.takes_writes) return;
  auto say = [key](std::string_view why) { qor_ffi::console::err("qor-core: writer: cache {}: {}", key, why); };
  if (auto ok = check_cache_key(key); !ok) return say(ok.error());
  auto root = io::Root::open(t.pkg->root());
  if (!root) return say(system_text(root.error()));
  const auto& fio = t.pkg->io();
  const std::string rel = cache_rel(key);
  if (!bytes) {
    if (auto r = fio.remove(*root, rel); !r) say(system_text(r.error()));
    return;
  }
  // The temporary file sits beside its target, so the rename stays in one folder: a/b.json is
  // written as a/b.json.tmp. The extension is replaced and not appended, so a/b gives the same
  // temporary name.
  const std::string tmp = std::filesystem::path(rel).replace_extension("json.tmp").string();
  const std::string parent = std::filesystem::path(rel).parent_path().string();
  if (auto r = fio.mkdir_all(*root, parent); !r) return say(system_text(r.error()));
  if (auto r = fio.write_private(*root, tmp, *bytes); !r) return say(system_text(r.error()));
  // The rename comes last, so the final name does not point at a half-written file. If an earlier
  // step fails, the previous entry stays in place.
  if (auto r = fio.rename(*root, tmp, rel); !r) return say(system_text(r.error()));
}

// ---- adoption and media ----

Done<std::optional<std::string>> adopt_blob(Target t, std::string_view sha, std::string_view ext,
                                            const std::optional<qor_package::chunk_index::BlobPart>& part) {
  // The first member is the error text here, so an empty optional means success.
  if (t.pkg == nullptr || !t.takes_writes) return {std::string(kNoWrites), std::nullopt};
  // A staged part is adopted into the package. Without one, the blob is expected to be there
  // already under sha and ext, and is only confirmed.
  if (part) {
    if (auto r = t.pkg->adopt_blob(BlobDir::Audio, *part, ext); !r) {
      const std::string cause = r.error().message();
      // A part staged in the package a save as left is refused before
      // anything is written: that import fails, this package is unharmed.
      if (r.error().get<qor_package::error::NotAPackage>()) return {cause, std::nullopt};
      return {cause, cause};
    }
    return {std::nullopt, std::nullopt};
  }
  // A blob that cannot be confirmed fails this request alone: no write failure is set, unlike a
  // failed adoption above.
  if (auto r = t.pkg->confirm_blob(fmt::format("audio/{}.{}", sha, ext)); !r) return {r.error().message(), std::nullopt};
  return {std::nullopt, std::nullopt};
}

Done<std::expected<std::string, std::string>> register_media(Target t, const qor_package::chunk_index::BlobPart& part,
                                                             const std::set<std::string>& paths) {
  if (t.pkg == nullptr || !t.takes_writes) return {std::unexpected(std::string(kNoWrites)), std::nullopt};
  auto adopted = t.pkg->adopt_blob(BlobDir::Stems, part, "wav");
  if (!adopted) {
    const std::string cause = adopted.error().message();
    return {std::unexpected(cause), cause};
  }
  // The adoption has already succeeded at this point, so a path the index lacks is an ordinary
  // error without a write failure.
  if (!paths.contains(*adopted)) {
    return {std::unexpected(fmt::format("the index does not name the adopted {}", *adopted)), std::nullopt};
  }
  return {std::move(*adopted), std::nullopt};
}

// ---- arrangements ----

std::expected<qor_model::types::BlobRef, AddFail> put_add(qor_package::package::Package& pkg, std::string_view id,
                                                          const Value& doc) {
  using Kind = AddFail::Kind;
  // The document is encoded and then decoded again for this id before anything is stored, so an
  // Invalid answer leaves the package unchanged.
  auto bytes = qor_package::canon::contract_json(doc);
  if (!bytes) return std::unexpected(AddFail{Kind::Invalid, PackageError{qor_package::error::Canon{bytes.error().text}}.message()});
  const std::string folder = qor_package::package::dir_of(id);
  if (auto d = qor_model::arrangement::decode_document(qor_package::package::arrangement_doc(folder), *bytes, id); !d) {
    return std::unexpected(AddFail{Kind::Invalid, d.error().text()});
  }
  auto stored = pkg.put_blob(BlobDir::IntentData, *bytes, "json");
  if (!stored) return std::unexpected(AddFail{Kind::WriteFailure, stored.error().message()});
  // Comes after the blob is stored, so a failure here leaves that blob in the package. InUse is
  // told apart so that the caller sees a taken folder and not a broken write.
  if (auto a = pkg.add_arrangement(id); !a) {
    if (const auto* in_use = a.error().get<qor_package::error::InUse>()) {
      return std::unexpected(AddFail{Kind::FolderExists, in_use->why});
    }
    return std::unexpected(AddFail{Kind::WriteFailure, a.error().message()});
  }
  auto ref = qor_model::types::BlobRef::parse_ext(*stored, "intent-data", "json");
  if (!ref) return std::unexpected(AddFail{Kind::WriteFailure, fmt::format("the add put {}", *stored)});
  return *ref;
}

// ---- collection ----

std::pair<bool, bool> line_keeps(const Value& line, std::uint64_t cut_seq, std::uint64_t journal_floor) {
  // A line without a readable seq counts as the newest possible, so it stays above the cut and
  // above the journal floor.
  std::uint64_t seq = std::numeric_limits<std::uint64_t>::max();
  if (const Value* s = line.find("seq")) {
    if (auto u = s->get_u64()) seq = *u;
  }
  if (const Value* a = line.find("actor"); a && a->is_string()) {
    const auto actor = a->as_string();
    // The floor is inclusive: with a floor of 5, an autosave line at seq 5 gives {false, false},
    // while one at seq 6 goes on to the checks below.
    if ((actor == "core:autosave" || actor == "core:autosave:self") && seq <= journal_floor) return {false, false};
  }
  if (const Value* c = line.find("command"); c && c->is_string() && c->as_string() == "entity.setData") {
    const Value* p = line.find("params");
    const Value* undo = p ? p->find("undo") : nullptr;
    // Applies only when undo is present and false. With a cut of 10, a line at seq 12 gives {true,
    // false} and one at seq 10 gives {false, false}. A missing undo falls through to {true, true}.
    if (undo && undo->get_bool() == false) return {cut_seq < seq, false};
  }
  return {true, true};
}

GcDone gc(Target t, Holds& holds, const std::set<std::string>* media_paths, const GcRequest& req,
          std::chrono::system_clock::time_point now) {
  std::set<std::string> keep = req.keep;
  // A set, so a ticket named twice counts once and the erase below can look tickets up quickly.
  std::set<std::uint64_t> named(req.holds.begin(), req.holds.end());
  for (auto id : named) {
    if (auto it = holds.find(id); it != holds.end()) keep.insert(it->second.begin(), it->second.end());
  }
  // Must follow the loop above, which copies the named holds into keep. It runs before the target
  // is tested, so tickets no longer named are released even when the collection is then refused.
  std::erase_if(holds, [&](const auto& h) { return !named.contains(h.first); });
  if (media_paths) keep.insert(media_paths->begin(), media_paths->end());

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Without a budget there is no deadline, and only cancel can stop the run. The steady clock is
  // used so that a change of the system time does not alter the budget.
  if (req.budget) deadline = start + *req.budget;
  auto ms_since = [&] {
    const auto d = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(d).count();
  };
  if (t.pkg == nullptr || !t.takes_writes) return GcDone{std::unexpected(std::string(kNoWrites)), ms_since()};
  auto cancel = req.cancel;
  // Polled during the collection. A budget of zero makes it true at the first poll, since the
  // deadline then equals the start.
  auto stop = [cancel, deadline] {
    if (cancel && cancel->load(std::memory_order_acquire)) return true;
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  };
  const std::uint64_t floor = req.journal_floor;
  auto classify = [floor](const Value& line, std::uint64_t cut) { return line_keeps(line, cut, floor); };
  auto report = t.pkg->gc_until_with(keep, now, stop, classify);
  if (!report) return GcDone{std::unexpected(report.error().message()), ms_since()};
  return GcDone{std::move(*report), ms_since()};
}

}  // namespace qor_engine_core::package_ops
