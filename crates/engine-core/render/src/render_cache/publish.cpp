/*
 * Keeps a folder of rendered WAVs and their JSON records in step. record_publish writes the record
 * of a WAV that already stands under its final name, then evicts files until the folder fits the
 * cap. run hands a RecordJob to Runner, which loads, marks, deletes or masters entries with the
 * help of load, write_record_at and delete_entry. A record speaks for a WAV while the file's
 * identity (device, inode, size, time) equals the one stored in it. The folder itself is the
 * shared state, so the order of writes and removals matters.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_ffi/utf8.hpp"
#include "qor_log/record.hpp"

namespace fs = std::filesystem;

namespace qor_engine_core::render_cache {

namespace {

// A clock set before 1970 gives 0; a negative count cast to unsigned would turn into a huge time
// and sort as the newest render.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Takes the partly filled result by value, so a basis that was already worked out goes back
// together with the error.
Published failed(Published p, std::string why) {
  p.error = std::move(why);
  return p;
}

struct Unrecorded {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The cache's WAVs that no record of any document names (left by a process
// that died between its file and its record), oldest first. Temporaries
// never end in ".wav", so a live writer's are not among them.
std::vector<Unrecorded> unrecorded_wavs(const fs::path& folder, std::string_view except) {
  std::vector<Unrecorded> out;
  std::error_code ec;
  // The record directories of all documents are gathered once. A WAV has to be missing from every
  // one of them to count as unnamed, or another document's render would be taken.
  std::vector<fs::path> record_dirs;
  for (fs::directory_iterator d(folder / "records", ec); !ec && d != fs::directory_iterator(); d.increment(ec))
    record_dirs.push_back(d->path());
  ec.clear();
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == except || !plain_wav(name) || !qor_ffi::os::detail::valid_utf8(name)) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link with a WAV's name is neither counted nor
    // removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool named = std::any_of(record_dirs.begin(), record_dirs.end(), [&](const fs::path& dir) {
      std::error_code e2;
      // A record is named after the whole file name: a.wav is recorded in a.wav.json.
      return fs::exists(dir / (name + ".json"), e2);
    });
    if (named) continue;
    out.push_back({it->path(), static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  // The path settles equal times, so the order of removal does not hang on the order in which the
  // directory was read.
  std::sort(out.begin(), out.end(), [](const Unrecorded& a, const Unrecorded& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
  });
  return out;
}

// Returns 0 both for a failed removal and for an empty file; a caller that has to tell them apart
// looks at u.size too.
std::uint64_t remove_wav(const Unrecorded& u) {
  std::error_code ec;
  return fs::remove(u.path, ec) ? u.size : 0;
}

// The stale flag is tested first because it spares working out the scene's basis. A scene that
// yields no basis counts as not live.
bool live(media::BasisMemo& memo, const qor_model::types::Project& project, const Record& r) {
  if (r.stale) return false;
  auto key = media::scene_basis_of(memo, project, r.scene_id, r.options);
  return key && *key == r.basis;
}

}  // namespace

Published record_publish(const RecordSpec& spec, const fs::path& wav, media::BasisMemo& memo, double duration) {
  Published out;
  // Stops before a record is written and so leaves a WAV that no record names, the case
  // unrecorded_wavs looks for.
  if (spec.fault == Fault::AfterPublishRename) return failed(std::move(out), "fault injected after the publish rename");
  const auto scene = spec.project ? spec.project->scene(spec.scene) : nullptr;
  if (!scene) return failed(std::move(out), "the scene is not in the request's snapshot");
  out.basis = media::scene_basis(memo, *spec.project, *scene, spec.options);
  if (!out.basis) return failed(std::move(out), "the scene's basis");
  const std::string file = wav.filename().string();
  if (file.empty() || !qor_ffi::os::detail::valid_utf8(file))
    return failed(std::move(out), "the published file has no name");
  // Size and identity are read from the file on disk, not from what the renderer reported, because
  // holds later compares against the same source.
  auto id = Identity::of(wav);
  if (!id) return failed(std::move(out), "the published file: " + id.error());

  Record r;
  r.basis = *out.basis;
  r.document_id = spec.document_id;
  r.duration_seconds = duration;
  r.file = file;
  r.file_size_bytes = id->size;
  r.identity = *id;
  r.options = spec.options;
  r.recipe = "scene";
  r.render_law = media::scene_law(*scene, spec.options).value_or(1);
  r.rendered_at_ms = now_ms();
  r.scene_id = spec.scene.str();
  // The record is written before the eviction starts. If this fails nothing is evicted, and the
  // WAV stays behind without a record of this render.
  if (auto w = write_record_at(spec.folder, r, spec.fault); !w)
    return failed(std::move(out), "the record: " + w.error());

  if (spec.records) {
    std::vector<Weighed> weighed;
    std::uint64_t recorded = 0;
    // An older record of the same file name has just been replaced on disk; weighing it too would
    // count that file twice.
    for (const auto& old : *spec.records)
      if (old.file != r.file) weighed.push_back({old, live(memo, *spec.project, old)});
    weighed.push_back({r, true});
    // This sum and loose_bytes are both held to UINT64_MAX / 2, so adding them below cannot wrap.
    for (const auto& w : weighed) recorded = std::min(recorded + w.record.file_size_bytes, UINT64_MAX / 2);
    // WAVs without a record count against the cap and go first.
    auto loose = unrecorded_wavs(spec.folder, r.file);
    std::uint64_t loose_bytes = 0;
    for (const auto& u : loose) loose_bytes = std::min(loose_bytes + u.size, UINT64_MAX / 2);
    for (const auto& u : loose) {
      // With a cap of 100, 70 recorded bytes and loose files of 20 and 30, the total is 120.
      // Removing the 20 brings it to 100, which fits, so the 30 stays.
      if (recorded + loose_bytes <= spec.cap) break;
      out.freed += remove_wav(u);
      loose_bytes -= u.size;
      out.evicted.push_back(u.path.filename().string());
    }
    // Loose files that stay use up part of the cap: in the example above 30 of 100 are taken,
    // which leaves the records 70.
    const std::uint64_t left = spec.cap > loose_bytes ? spec.cap - loose_bytes : 0;
    for (const auto& name : over_cap(weighed, r.file, left)) {
      auto it = std::find_if(weighed.begin(), weighed.end(), [&](const Weighed& w) { return w.record.file == name; });
      if (it == weighed.end()) continue;
      out.freed += delete_entry(spec.folder, it->record);
      out.evicted.push_back(name);
    }
    if (!out.evicted.empty()) log_eviction(spec.document_id, out.evicted.size(), out.freed, "cap");
  }
  memo.prune_unshared();
  out.record = std::move(r);
  return out;
}

// Picks the names to delete, in order, and deletes nothing itself. The new file counts in the sum
// but is never picked, so the result can still be over the cap when that file alone exceeds it.
std::vector<std::string> over_cap(const std::vector<Weighed>& weighed, std::string_view new_file, std::uint64_t cap) {
  std::uint64_t sum = 0;
  // The sum stops at the maximum instead of wrapping, since a wrapped sum could look small enough
  // to fit.
  for (const auto& w : weighed)
    sum = sum > UINT64_MAX - w.record.file_size_bytes ? UINT64_MAX : sum + w.record.file_size_bytes;
  std::vector<std::string> out;
  if (sum <= cap) return out;
  std::vector<const Weighed*> order;
  for (const auto& w : weighed)
    if (w.record.file != new_file) order.push_back(&w);
  // Records that are not live go first, then the oldest. With a cap of 100, a new file of 40, a
  // live one of 30 from time 1 and a dead one of 50 from time 9, the sum is 120; the dead one goes
  // although it is newer, and 70 fits.
  std::stable_sort(order.begin(), order.end(), [](const Weighed* a, const Weighed* b) {
    if (a->live != b->live) return !a->live;
    return a->record.rendered_at_ms < b->record.rendered_at_ms;
  });
  for (const Weighed* w : order) {
    if (sum <= cap) break;
    out.push_back(w->record.file);
    sum -= std::min(sum, w->record.file_size_bytes);
  }
  return out;
}

void log_eviction(std::string_view document_id, std::uint64_t deleted, std::uint64_t freed, std::string_view reason) {
  QOR_LOG_EMIT(qor_log::Area::Control, qor_log::Level::Info, "render.cacheEviction",
               {{"document_id", qor_log::Value(std::string(document_id))},
                {"deleted_count", qor_log::Value(deleted)},
                {"freed_bytes", qor_log::Value(freed)},
                {"reason", qor_log::Value(std::string(reason))}});
}

namespace {

// The type is checked before opening, since opening a FIFO could block. The size is checked again
// after reading because the file may have grown in between.
std::optional<std::string> read_small(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kRecordMaxBytes))
    return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > kRecordMaxBytes) return std::nullopt;
  return bytes;
}

}  // namespace

// Reads one document's records and deletes those that fail a check, so loading changes the disk. A
// missing directory gives an empty result, not an error.
Loaded load(const fs::path& folder, std::string_view document_id) {
  Loaded out;
  const fs::path dir = record_dir(folder, document_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!qor_ffi::os::detail::valid_utf8(name)) continue;
    std::error_code rec;
    if (name.find(".json.tmp.") != std::string::npos) {
      fs::remove(it->path(), rec);  // whoever wrote it: a record temporary never outlives its job
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto bytes = read_small(it->path());
    auto r = bytes ? Record::decode(*bytes) : std::nullopt;
    // The record must decode, sit under its own file's name, belong to this document and match the
    // WAV on disk. A record copied from another document's directory fails here.
    if (r && r->file + ".json" == name && r->document_id == document_id && holds(folder, *r)) {
      out.records.push_back(std::move(*r));
      continue;
    }
    // Takes away the record alone; a WAV of that name stays, and freed does not grow.
    fs::remove(it->path(), rec);
    ++out.removed;
  }
  // Beyond kRecordsKept the oldest entries go, and here their WAVs go with them.
  if (out.records.size() > kRecordsKept) {
    std::stable_sort(out.records.begin(), out.records.end(),
                     [](const Record& a, const Record& b) { return a.rendered_at_ms > b.rendered_at_ms; });
    for (std::size_t i = kRecordsKept; i < out.records.size(); ++i) {
      out.freed += delete_entry(folder, out.records[i]);
      ++out.removed;
    }
    out.records.resize(kRecordsKept);
  }
  return out;
}

namespace {

// One overload for each kind of work; std::visit does not compile if a kind has none. It refers to
// the job, which must outlive the call.
struct Runner {
  const RecordJob& job;
  const PathGuard* guard;

  RecordResult operator()(const work::Load&) const { return result::Records{load(job.folder, job.document_id)}; }
  RecordResult operator()(const work::Mark& m) const {
    result::Marked out;
    for (const auto& r : m.records) {
      // A WAV that was replaced or is gone makes its record worthless, so the record is removed
      // instead of marked. The result lists just the records that were rewritten, and the
      // requester's count comes from it.
      if (!holds(job.folder, r)) {
        remove_record(job.folder, r.document_id, r.file);
        continue;
      }
      Record marked = r;
      marked.stale = true;
      if (write_record_at(job.folder, marked, Fault::None)) out.records.push_back(std::move(marked));
    }
    return out;
  }
  RecordResult operator()(const work::Delete& d) const {
    result::Removed out;
    for (const auto& r : d.records) {
      out.freed += delete_entry(job.folder, r);
      out.names.push_back(r.file);
    }
    // A clean-up also takes the WAVs that no record names.
    if (d.reason == "cleanupStale")
      for (const auto& u : unrecorded_wavs(job.folder, "")) {
        const std::uint64_t freed = remove_wav(u);
        // Nothing freed from a file that had bytes means the removal failed, so it is not reported
        // as deleted. An empty file passes.
        if (freed == 0 && u.size != 0) continue;
        out.freed += freed;
        out.names.push_back(u.path.filename().string());
      }
    if (!out.names.empty()) log_eviction(job.document_id, out.names.size(), out.freed, d.reason);
    return out;
  }
  RecordResult operator()(const work::Master& m) const {
    return result::Mastered{set_mastering(job.folder, guard, m.record, m.part, m.token, m.mastering, job.fault),
                            m.name};
  }
};

}  // namespace

// The ask number goes back unchanged, so that the receiver can match the result to the job it has
// in flight.
RecordDone run(const RecordJob& job, const PathGuard* guard) {
  return RecordDone{job.document_id, std::visit(Runner{job, guard}, job.work), job.ask};
}

}  // namespace qor_engine_core::render_cache
