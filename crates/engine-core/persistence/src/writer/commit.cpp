// The package commit: the truth files of the open document, the package's
// commit, and its outcome told apart as committed, refused or failed.
#include <fmt/core.h>

#include <chrono>

#include "qor_contract/canonical.hpp"
#include "qor_contract/js.hpp"
#include "qor_engine_core/persistence/package_ops.hpp"
#include "qor_engine_core/persistence/writer/writer_state.hpp"
#include "qor_ffi/console.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"
#include "writer/ops.hpp"

namespace qor_engine_core::writer {

namespace pk = qor_package::package;
using qor_model::types::ProjectPtr;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

Refused unrepresentable(std::string text) { return Refused{"", std::move(text), "UNREPRESENTABLE"}; }

}  // namespace

bool is_store_path(std::string_view rel) { return package_ops::is_store_path(rel); }

// The map is ordered by path, so all keys beginning with "data/" lie together: lower_bound finds
// the first and the loop ends at the first key without the prefix. With "audio/a", "data/x" and
// "project.json" only "data/x" is visited. The output is filled in the same order, which makes the
// end a correct hint.
std::map<std::string, std::uint64_t> data_sizes(const std::map<std::string, qor_package::manifest::FileEntry>& files) {
  std::map<std::string, std::uint64_t> out;
  for (auto it = files.lower_bound("data/"); it != files.end() && it->first.starts_with("data/"); ++it)
    out.emplace_hint(out.end(), it->first, it->second.size);
  return out;
}

// Gathers the blob paths the document refers to from three places: the sources of its audio clips,
// its data maps, and the slots in the track and bus chains of its scenes. A blob used twice is
// listed once. truth() also uses the result to decide which audio rows of the manifest stay.
std::set<std::string> model_blobs(const qor_model::types::Project& doc) {
  std::set<std::string> out;
  for (const auto& [track, clip] : doc.audio_clips()) out.insert(clip->source.str());
  for (const auto* data : doc.data_maps()) {
    for (const auto& ref : data->blob_refs()) out.insert(ref.str());
  }
  std::vector<qor_model::types::BlobRef> refs;
  for (const auto& [deck, scene] : doc.scenes()) {
    auto slots = [&](const qor_model::types::Chain& chain) {
      for (const auto& slot : chain) {
        refs.clear();
        qor_model::types::slot_refs(slot->kind, refs);
        for (const auto& ref : refs) out.insert(ref.str());
      }
    };
    for (const auto& t : scene->tracks) slots(t->chain);
    for (const auto& b : scene->buses) slots(b->chain);
  }
  return out;
}

std::expected<pk::TruthFiles, Refused> Writer::truth(const ProjectPtr& doc, StaleMap stale,
                                                     const arrangements::Snapshot& arrs) {
  pk::TruthFiles t;
  t.intents_floor = pkg_.pending_horizon;
  // Side files go in first: a document written later under the same path replaces the side file.
  t.bytes = pkg_.side_files;
  // project.json and the clip documents, reused when the very same value was serialised before.
  std::string project_bytes;
  if (pkg_.cache.project && pkg_.cache.project == doc) {
    project_bytes = pkg_.cache.project_bytes;
  } else {
    auto b = doc->to_json_bytes();
    if (!b) return std::unexpected(unrepresentable(b.error().text()));
    project_bytes = std::move(*b);
  }
  // Built afresh instead of updated in place, so clips that have left the document also leave the
  // cache.
  decltype(pkg_.cache.clips) clips;
  for (const auto& clip : doc->clips()) {
    if (!clip) continue;
    const std::string id = clip->id.str();
    std::string bytes;
    if (auto it = pkg_.cache.clips.find(id); it != pkg_.cache.clips.end() && it->second.first == clip) {
      bytes = it->second.second;
    } else {
      auto b = clip->to_json_bytes();
      if (!b) return std::unexpected(unrepresentable(b.error().text()));
      bytes = std::move(*b);
    }
    // Copied here because the next line moves the string into the cache; in the other order the
    // package would get a moved-from string.
    t.bytes.insert_or_assign(clip->path(), bytes);
    clips.insert_or_assign(id, std::make_pair(clip, std::move(bytes)));
  }
  t.bytes.insert_or_assign(std::string(qor_model::types::kProjectFile), project_bytes);
  t.blobs = model_blobs(*doc);
  if (pkg_.package) {
    // A row of the last manifest is kept only while the document still refers to that exact name
    // and extension.
    for (const auto& [sha, row] : pkg_.package->manifest().audio)
      if (t.blobs.contains(fmt::format("audio/{}.{}", sha, row.ext))) t.audio.emplace(sha, row);
  }
  for (const auto& [track, clip] : doc->audio_clips()) {
    const std::string path = clip->source.str();
    if (!path.starts_with("audio/")) continue;
    // For "audio/ab12.wav" the rest is "ab12.wav", which gives the key "ab12" and the extension
    // "wav". The split is at the first dot, and a name without a dot gets no row.
    auto rest = std::string_view(path).substr(6);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    qor_package::manifest::AudioEntry row;
    row.ext = std::string(rest.substr(dot + 1));
    // emplace leaves an existing row alone, so the fuller row taken from the manifest wins over
    // this one, which has only its extension set.
    t.audio.emplace(std::string(rest.substr(0, dot)), std::move(row));
  }
  pkg_.cache = DocCache{doc, std::move(project_bytes), std::move(clips)};
  if (pkg_.media) {
    t.bytes.insert_or_assign(std::string(pk::kMediaIndex), pkg_.media->bytes);
    // model_blobs looks only at the document, so the paths the media index needs are added here.
    t.blobs.insert(pkg_.media->paths.begin(), pkg_.media->paths.end());
  }
  // Stale slots: only plugin-state blob paths go into the manifest.
  StaleMap left_out;
  for (auto& [slot, path] : stale) {
    if (qor_model::types::BlobRef::parse_ext(path, "plugin-state", "bin") || qor_model::types::BlobRef::parse(path, "plugin-state"))
      t.stale_state.emplace(slot, std::move(path));
    else
      left_out.emplace(slot, std::move(path));
  }
  if (kLabHooks && config_.faults.commit_lab) {
    std::lock_guard lk(config_.faults.commit_lab->first);
    const auto& lab = config_.faults.commit_lab->second;
    // Runs after the filter above, so the injected value reaches the manifest whatever its form.
    if (lab.stale_injected && !(lab.outside_save_as && pkg_.saving_as))
      t.stale_state.insert_or_assign("s574-injected", lab.stale_value);
  }
  // Counts each call, not each distinct slot: the same 2 slots left out in 3 calls add up to 6.
  stale_total_ += left_out.size();
  // Reported only when the set differs from the last one. An empty set prints nothing but is still
  // remembered, so slots that come back later are reported again.
  if (left_out != stale_left_out_) {
    if (!left_out.empty()) {
      std::string listed;
      std::size_t with_value = 0;
      // Only slots with a value are listed, the others are just counted: of 5 slots with 2 values,
      // 2 are listed and 3 are given as having no copy.
      for (const auto& [slot, value] : left_out) {
        if (value.empty()) continue;
        if (with_value++ > 0) listed += ", ";
        listed += qor_package::error::quoted(slot) + "=" + qor_package::error::quoted(value);
      }
      qor_ffi::console::err(
          "qor-core: writer: staleState: {} stale slot(s) left out of the manifest ({} with no last-known copy; not "
          "plugin-state blob paths: [{}]); {} left out this session",
          left_out.size(), left_out.size() - with_value, listed, stale_total_);
    }
    stale_left_out_ = std::move(left_out);
  }
  // The floor can only raise the version: a document content with 2 in a package whose floor is 3
  // is written as 3.
  t.format_version = std::max(doc->lazy_floor(), pkg_.format_floor);
  // Arrangements.
  std::map<std::string, ArrCached> cache;
  // A removed arrangement adds nothing, a carried one passes on the bytes already held, and an
  // open one is serialised or taken from the cache.
  for (const auto& [id, snap] : arrs) {
    if (std::holds_alternative<arrangements::ArrSnap::Removed>(snap.v)) continue;
    if (const auto* c = std::get_if<arrangements::ArrSnap::Carried>(&snap.v)) {
      // A copy made without a refused arrangement (its document was gone)
      // does not list it: there is nothing of it to carry.
      if (pkg_.package && !pkg_.package->manifest().arrangements.contains(c->folder)) continue;
      const std::string doc_path = pk::arrangement_doc(c->folder);
      // The manifest lists this arrangement but its bytes are not at hand. The whole commit is
      // refused, since going on would drop the arrangement from the package.
      auto held = pkg_.arr_docs.find(c->folder);
      if (held == pkg_.arr_docs.end())
        return std::unexpected(Refused{doc_path, fmt::format("{}: carried, but not opened", doc_path), "CARRIED_NOT_OPENED"});
      t.bytes.insert_or_assign(doc_path, held->second);
      t.arrangements.insert_or_assign(c->folder, id);
      t.carried.insert(c->folder);
      continue;
    }
    const auto& o = std::get<arrangements::ArrSnap::Open>(snap.v);
    const std::string doc_path = pk::arrangement_doc(o.folder);
    // Part of the cache key. With a contract, bytes made at seq 7 no longer match at seq 8;
    // without one the seq is ignored and the document pointer decides alone.
    std::optional<std::uint64_t> at = o.contract ? std::optional<std::uint64_t>(o.seq) : std::nullopt;
    std::string bytes;
    auto hit = pkg_.arr_cache.find(id);
    if (hit != pkg_.arr_cache.end() && hit->second.doc == o.doc && hit->second.seq == at) {
      bytes = hit->second.bytes;
    } else if (o.contract) {
      bytes = qor_contract::canonical::canonical_json(o.contract->to_json());
      if (kLabHooks && config_.faults.serialisations) config_.faults.serialisations->fetch_add(1);
    } else {
      if (!o.doc) return std::unexpected(Refused{"", fmt::format("the arrangement {} has no document", id), "UNREPRESENTABLE"});
      auto b = qor_package::canon::contract_json(*o.doc);
      if (!b) return std::unexpected(Refused{"", b.error().message(), "UNREPRESENTABLE"});
      bytes = std::move(*b);
      if (kLabHooks && config_.faults.serialisations) config_.faults.serialisations->fetch_add(1);
    }
    t.bytes.insert_or_assign(doc_path, bytes);
    t.arrangements.insert_or_assign(o.folder, id);
    if (pkg_.package && !pkg_.package->manifest().logs.contains(pk::arrangement_log(o.folder)))
      t.added_arrangements.insert(o.folder);
    cache.insert_or_assign(id, ArrCached{at, std::move(bytes), o.doc});
  }
  // Replaced whole, so entries of removed or carried arrangements do not linger.
  pkg_.arr_cache = std::move(cache);
  // Folders added earlier whose logs the manifest still does not list are declared again, whether
  // or not this snapshot holds them. commit_classified drops them from the set once a commit has
  // listed them.
  if (pkg_.package)
    for (const auto& folder : pkg_.unlisted_adds)
      if (!pkg_.package->manifest().logs.contains(pk::arrangement_log(folder))) t.added_arrangements.insert(folder);
  return t;
}

// Keeps the refusal in last_refusal and, when reporting, logs it.
CommitFail Writer::refusal(Refused r, bool report) {
  pkg_.last_refusal = r;
  if (report) {
    qor_ffi::console::err(
        "qor-core: writer: commit refused ({} {}): {}; the package keeps its last good commit and stays writable", r.code,
        qor_package::error::quoted(r.path), r.message);
    if (pkg_.package) {
      // No commit landed, so the logs are synced here on their own. If that fails the outcome is
      // no longer a refusal: fail() is called and the caller gets plain text instead of a Refused.
      if (auto ok = pkg_.package->sync_logs(); !ok) {
        auto text = ok.error().message();
        fail("logSync", text);
        return CommitFail(std::move(text));
      }
    }
  }
  return CommitFail(std::move(r));
}

// Runs truth() and then the package's commit. A CommitFail holding a Refused means the package
// stays writable; one holding text means a failure. With `report` false nothing is logged and
// fail() is not called, which save_as relies on when it tries a commit on the copy and may go back
// to the source.
CommitResult Writer::commit_classified(const ProjectPtr& doc, std::uint64_t seq, StaleMap stale,
                                       const arrangements::SnapshotPtr& arrs_ptr, bool report) {
  pkg_.last_refusal.reset();
  // Taken before any early return, so the request counts for one attempt only, whatever its
  // outcome.
  const bool new_generation = std::exchange(pkg_.new_generation, false);
  if (pkg_.failed) return std::unexpected(CommitFail(fmt::format("read-only after a write failure: {}", *pkg_.failed)));
  if (!pkg_.package) return std::unexpected(CommitFail(std::string("no package")));
  const auto& arrs = arrs_ptr ? *arrs_ptr : *arrangements::empty_snapshot();
  auto saved_cache = std::move(pkg_.cache);
  pkg_.cache = saved_cache;  // the truth step replaces it; a failure puts the old one back
  auto saved_arr = pkg_.arr_cache;
  // Moves the saved copies out, so it can run only once; both places that call it go on to return
  // a failure.
  auto restore = [&] {
    pkg_.cache = std::move(saved_cache);
    pkg_.arr_cache = std::move(saved_arr);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto truth_files = truth(doc, std::move(stale), arrs);
  if (!truth_files) {
    restore();
    return std::unexpected(refusal(std::move(truth_files.error()), report));
  }
  truth_files->new_generation = new_generation;
  auto& p = *pkg_.package;
  if (std::holds_alternative<pk::Reader>(p.mode()))
    return std::unexpected(CommitFail(std::string("reader mode: the package is read-only")));
  if (const auto* rec = std::get_if<pk::Recovery>(&p.mode()))
    return std::unexpected(CommitFail(fmt::format("recovery mode: {}", rec->why)));
  // Tells the package up to which seq the truth files cover each log. Open arrangements give their
  // own seq; carried ones keep the manifest's last seq, or 0 without a log row, as nothing was
  // added to them here. Carried folders the manifest does not list are passed over, as in truth().
  pk::Seqs seqs{{std::string(kJournal), seq}};
  for (const auto& [id, snap] : arrs) {
    if (const auto* o = std::get_if<arrangements::ArrSnap::Open>(&snap.v)) {
      seqs.insert_or_assign(pk::arrangement_log(o->folder), o->seq);
    } else if (const auto* c = std::get_if<arrangements::ArrSnap::Carried>(&snap.v);
               c && p.manifest().arrangements.contains(c->folder)) {
      auto it = p.manifest().logs.find(pk::arrangement_log(c->folder));
      seqs.insert_or_assign(pk::arrangement_log(c->folder), it == p.manifest().logs.end() ? 0 : it->second.last_seq);
    }
  }
  const double truth_ms = ms_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  auto out = p.try_commit_with_horizon(*truth_files, seqs, {});
  const double commit_ms = ms_since(t1);
  if (!out) {
    restore();
    if (auto* r = std::get_if<qor_package::Refusal>(&out.error())) {
      Refused refused{r->path, r->message, std::string(qor_package::error::code_word(r->code))};
      if (kLabHooks && config_.faults.commit_lab) {
        std::lock_guard lk(config_.faults.commit_lab->first);
        if (config_.faults.commit_lab->second.refusal_message) refused.message = *config_.faults.commit_lab->second.refusal_message;
      }
      return std::unexpected(refusal(std::move(refused), report));
    }
    auto text = std::get<qor_package::PackageError>(out.error()).message();
    if (report) fail("commit", text);
    return std::unexpected(CommitFail(std::move(text)));
  }
  std::erase_if(pkg_.unlisted_adds,
                [&](const std::string& folder) { return p.manifest().logs.contains(pk::arrangement_log(folder)); });
  Committed c;
  // When nothing needed writing, the generation is the one the manifest already has and `listed`
  // is false.
  c.generation = out->written ? out->written->generation : p.manifest().generation;
  c.seq = seq;
  c.truth_ms = truth_ms;
  c.commit_ms = commit_ms;
  c.listed = out->written.has_value() && !(kLabHooks && config_.faults.unlisted_commit);
  if (out->written) {
    for (const auto& path : out->written->changed) {
      // Changed paths with no bytes in the truth files add nothing to the total.
      if (auto it = truth_files->bytes.find(path); it != truth_files->bytes.end()) c.bytes += it->second.size();
    }
  }
  for (const auto& name : out->compacted) {
    if (name == kJournal) {
      // Seq 2500 gives 1500, and seq 400 gives 0 instead of wrapping round. A pending horizon of
      // 1200 would lower the 1500 to 1200, but a higher one changes nothing.
      std::uint64_t h = seq >= 1000 ? seq - 1000 : 0;
      if (pkg_.pending_horizon && *pkg_.pending_horizon < h) h = *pkg_.pending_horizon;
      c.horizon = h;
    } else if (name.starts_with("arrangement/") && name.ends_with("/ops.jsonl")) {
      const auto* log = p.log(name);
      if (!log) continue;
      // Cuts off "arrangement/" (12 characters) and "/ops.jsonl" (10):
      // "arrangement/intro/ops.jsonl" has 27, which leaves the 5 of "intro". Without a manifest
      // row the folder name itself serves as the id.
      std::string folder = name.substr(12, name.size() - 12 - 10);
      std::string id = folder;
      if (auto it = p.manifest().arrangements.find(folder); it != p.manifest().arrangements.end()) id = it->second;
      // The first seq the log still holds after compaction, or 0 if it has none.
      c.compacted.insert_or_assign(id, log->first_seq().value_or(0));
    }
  }
  return c;
}

std::expected<Committed, std::string> Writer::commit_with(const ProjectPtr& doc, std::uint64_t seq, StaleMap stale,
                                                          const arrangements::SnapshotPtr& arrs) {
  auto r = commit_classified(doc, seq, std::move(stale), arrs, false);
  if (!r) return std::unexpected(fail_text(r.error()));
  return std::move(*r);
}

namespace ops {

// The horizon is set for this one call and cleared right after, so it cannot affect a later
// commit. A failure is kept as text until a commit succeeds, and export_ refuses while it is
// there.
void commit(Writer& w, msg::Commit& m) {
  auto& s = w.pkg();
  s.pending_horizon = m.horizon;
  auto result = w.commit_classified(m.document, m.seq, std::move(m.stale), m.arrangements, true);
  s.pending_horizon.reset();
  if (result) s.last_commit_failure.reset();
  else s.last_commit_failure = fail_text(result.error());
  if (result && s.pending_tail && s.package && !s.package->rewrite_pending(kJournal)) (void)w.land_pending_tail();
  if (kLabHooks && result && w.faults().commit_tap) w.faults().commit_tap(*result);
  // Read before `result` is moved into the post below.
  const bool landed = result.has_value();
  const std::uint64_t generation = landed ? result->generation : 0;
  w.post(rc::Committed{m.ticket, std::move(result), std::move(m.epoch), m.marks});
  // Announced after the Committed message and only if the commit landed; otherwise the ids stay
  // staged for a later one.
  if (landed && !s.staged_side_ids.empty()) {
    auto ids = std::move(s.staged_side_ids);
    s.staged_side_ids.clear();
    w.post(rc::SidesCommitted{std::move(ids), generation});
  }
  m.arrangements.reset();
}

}  // namespace ops

}  // namespace qor_engine_core::writer
