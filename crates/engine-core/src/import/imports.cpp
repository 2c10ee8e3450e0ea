// The engine control's side of audio imports: starting and sending import
// jobs, the import thread's reports, the writer's adoption receipts, the
// completion of parked adds, the tick's deadlines and stall notice, the
// project change, and the holding of requests behind pending imports.
#include "import/imports.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "qor_engine_core/aclip.hpp"
#include "qor_engine_core/freeze.hpp"
#include "qor_engine_core/plugins.hpp"
#include "qor_audio/store/store.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_model/base/error.hpp"
#include "service/service.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::control {

void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);

namespace {

using qor_json::Object;
using qor_wire::service::Request;
using Offer = import::Channel<import::ToImport>::Offer;

constexpr std::size_t kHeldMax = 512;
// Lower bound of the margin that send_add puts into each job. Four times the last commit's size
// replaces it once that is larger.
constexpr std::uint64_t kMinMargin = 1073741824;

std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
  // A start later than now counts as zero; cast unchanged, the negative difference would become a
  // huge unsigned number.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::string blob_ref(std::string_view sha, std::string_view ext) { return fmt::format("audio/{}.{}", sha, ext); }

// True while at least one waiting add will change the document when its blob arrives. Plain
// imports only return a result, so they do not make edits wait.
bool pending_non_import(const Engine& e) {
  return std::any_of(e.imports.adds.begin(), e.imports.adds.end(),
                     [](const auto& kv) { return !kv.second.purpose.plain_import(); });
}

void answer_add(Cx& cx, park::Add& add, std::expected<Value, RpcError> r) { add.answer(cx, std::move(r)); }

// A missing key and a value that is not a string both give an empty text, so callers handle one
// case instead of three.
std::string param_text(const Value& params, std::string_view key) {
  const Value* v = params.find(key);
  auto s = v ? v->get_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// Asks the writer to take the imported blob into the package. With receipt set, number is the
// ticket under which blob_adopted later finds the waiting adds; without it nobody waits and the
// callers pass 0.
std::expected<void, RpcError> enqueue_adopt(Engine& e, bool receipt, std::uint64_t number, const import::Imported& im) {
  if (!e.proj) return std::unexpected(no_project());
  if (auto why = e.proj->read_only()) return std::unexpected(read_only(*why));
  auto sent = send(e, writer::msg::AdoptBlob{receipt, number, im.sha, im.ext, im.part});
  if (!sent) return sent;
  // Recorded only after the message was sent, so a failed send leaves no blob marked as known. If
  // the writer later reports the blob missing, blob_adopted takes the name out again.
  e.proj->known_blobs.insert(blob_ref(im.sha, im.ext));
  e.imports.latest_puts.insert_or_assign(im.sha, ++e.imports.puts);
  return {};
}

// A staged part that will not be adopted: deleted only where the writer
// will not adopt it any more (a read-only project); otherwise left in
// .cache/tmp, which the package sweeps.
void drop_part(Engine& e, const import::Imported& im) {
  if (im.part && e.proj && e.proj->read_only()) e.imports.send(import::msg::DropPart{im.part->path});
}

// Runs the handler of the add's family as the request it resumes.
void complete(Engine& e, Cx& cx, park::Add add, const import::Imported& im) {
  const auto now = e.now();
  // The deadline is tested again because the add may have expired between the last tick and this
  // receipt. An expired add is answered with a timeout and its edit is not run.
  if (now >= add.deadline) {
    answer_add(cx, add, std::unexpected(park::timeout_rpc(add.purpose.file_path(), ms_since(add.received, now))));
    return;
  }
  // Loading the blob later skips reading its header again.
  if (im.header && e.owner)
    if (auto* store = e.owner->store())
      if (const auto hash = qor_package::chunk_index::sha_from_hex(im.sha)) store->note_header(*hash, *im.header);
  const aclip::Outcome out{blob_ref(im.sha, im.ext), im.frames, im.rate, im.channels};
  // Stays in place if no branch below matches, so that a purpose without a handler still gets an
  // answer.
  std::expected<Value, RpcError> r = std::unexpected(RpcError::internal());
  if (const auto* c = std::get_if<park::purpose::ClipAdd>(&add.purpose.v)) {
    r = aclip::add_on_receipt(e, cx, add.rq, c->request, out);
  } else if (std::holds_alternative<park::purpose::Import>(add.purpose.v)) {
    r = aclip::import_reply(out);
  } else if (auto* s = std::get_if<park::purpose::SamplerSound>(&add.purpose.v)) {
    auto done = plugins::sound_on_receipt(e, cx, add.rq, s->request, out.source);
    if (!done) {
      // The next zone's file, under the same deadline.
      ++s->index;
      send_add(e, cx, std::move(add));
      return;
    }
    r = std::move(*done);
  } else if (const auto* f = std::get_if<park::purpose::FreezeSwap>(&add.purpose.v)) {
    r = freeze::swap_on_receipt(e, cx, add.rq, f->request, out);
  }
  answer_add(cx, add, std::move(r));
}

void answer_adds(Engine& e, Cx& cx, std::vector<park::Add> adds, const import::Imported& im) {
  for (auto& a : adds) complete(e, cx, std::move(a), im);
}

}  // namespace

// ------------------------------------------------------------ handlers ----

Result import_audio(Engine& e, Cx& cx, Call& c) {
  // Bad parameters are answered at once. Otherwise start_import takes the reply out of the call,
  // and the empty Value returned here is not the import's result.
  auto path = aclip::import_request(c.params);
  if (!path) return std::unexpected(path.error());
  start_import(e, cx, c, park::Purpose{park::purpose::Import{std::move(*path)}});
  return Value();
}

Result add_clip(Engine& e, Cx& cx, Call& c) {
  // The project may be null at this point: the request builders accept that, and send_add refuses
  // the import when no project is open.
  const auto* project = e.proj ? e.proj->document.project.get() : nullptr;
  auto rq = c.method == "audio.addClipAtSample" ? aclip::add_clip_at_sample_request(project, c.params)
                                                 : aclip::add_clip_request(project, c.params);
  if (!rq) return std::unexpected(rq.error());
  start_import(e, cx, c, park::Purpose{park::purpose::ClipAdd{std::move(*rq)}});
  return Value();
}

Result set_sound(Engine& e, Cx& cx, Call& c) {
  const auto* project = e.proj ? e.proj->document.project.get() : nullptr;
  auto rq = c.method == "sampler.setMultiZone" ? plugins::multi_zone_request(project, c.params)
                                                : plugins::single_sound_request(project, c.params);
  if (!rq) return std::unexpected(rq.error());
  // Zone files are imported one after the other, starting at index 0; complete advances the index.
  start_import(e, cx, c, park::Purpose{park::purpose::SamplerSound{std::move(*rq), 0}});
  return Value();
}

Result freeze_swap(Engine& e, Cx& cx, Call& c) {
  auto rq = freeze::freeze_request(e, c.params);
  if (!rq) return std::unexpected(rq.error());
  start_import(e, cx, c, park::Purpose{park::purpose::FreezeSwap{std::move(*rq)}});
  return Value();
}

Result unfreeze_swap(Engine& e, Cx& cx, Call& c) { return freeze::unfreeze_swap(e, cx, c.rq, c.params); }

Result set_sound_chain(Engine& e, Cx& cx, Call& c) { return plugins::set_sound_chain_enabled(e, cx, c.rq, c.params); }

Result clear_clips(Engine& e, Cx& cx, Call& c) { return aclip::clear_clips(e, cx, c.rq, c.params); }

Result set_placement(Engine& e, Cx& cx, Call& c) { return aclip::set_placement(e, cx, c.rq, c.params); }

// ------------------------------------------------------------- imports ----

void start_import(Engine& e, Cx& cx, Call& c, park::Purpose purpose) {
  // Without a reply to keep, no import is started at all.
  if (!c.reply) return;
  park::Add add;
  // Notes the scene of the target track now, while the request is being taken in. import_parks and
  // probe_of compare against this stored scene rather than looking the track up again.
  if (e.proj)
    if (auto track = purpose.track())
      if (auto home = facade::track_home(*e.proj->document.project, *track)) add.scene = home->second->id;
  add.purpose = std::move(purpose);
  add.received = c.reply->read_instant();
  // The wait counts from the moment the request was read, not from when its job is sent, so time
  // spent queued uses it up.
  add.deadline = add.received + e.imports.wait;
  add.rq.actor = c.rq.actor;
  add.rq.group = c.rq.group;
  add.reply.emplace(std::move(*c.reply));
  c.reply.reset();
  send_add(e, cx, std::move(add));
}

// Checks that an import can run now and queues its job, or answers the add with the reason it
// cannot. An add is registered only at the end, so a refusal leaves no entry behind and uses up no
// job number. Also called by complete for each further zone of a sampler sound.
void send_add(Engine& e, Cx& cx, park::Add add) {
  auto& im = e.imports;
  const std::string path = add.purpose.file_path();
  const auto now = e.now();
  auto refuse = [&](RpcError err) { answer_add(cx, add, std::unexpected(std::move(err))); };
  // Set only while cancel_imports releases held requests: an import such a request tries to start
  // is refused instead of landing in the project that is going away.
  if (im.closing) return refuse(park::failed_rpc(path, "projectClosed"));
  if (!e.proj) return refuse(no_project());
  if (auto why = e.proj->read_only()) return refuse(read_only(*why));
  if (!e.proj->path) return refuse(read_only("an audio clip needs a package: its blob lives in audio/"));
  if (now >= add.deadline) return refuse(park::timeout_rpc(path, ms_since(add.received, now)));
  if (im.in_flight.size() >= park::kMaxInFlight)
    return refuse(engine_busy(fmt::format("{} imports are queued; retry", park::kMaxInFlight)));
  // Four times the last commit, with a floor: 100,000,000 bytes give 1,073,741,824, while
  // 300,000,000 give 1,200,000,000. The test against a quarter of the maximum makes a huge commit
  // saturate instead of wrapping to a small margin.
  const std::uint64_t margin = std::max<std::uint64_t>(kMinMargin, e.last_commit_bytes > UINT64_MAX / 4 ? UINT64_MAX : 4 * e.last_commit_bytes);
  import::Job job{path, *e.proj->path, add.deadline, im.last_job + 1, im.epoch, margin};
  e.gc_sched.touch();
  if (e.gc_sched.running) {
    // The collection is asked to stop; its receipt sends the job.
    e.gc_sched.cancel_running();
    // A held job counts as in flight and its add is registered below just like a sent one, so its
    // deadline runs while it waits for send_held_jobs.
    im.held_jobs.push_back(job);
  } else {
    if (!im.channel) return refuse(park::failed_rpc(path, "the import thread is gone"));
    const Offer o = im.offer(job);
    if (o == Offer::Full) return refuse(engine_busy("The import queue is full; retry"));
    if (o == Offer::Closed) return refuse(park::failed_rpc(path, "the import thread is gone"));
  }
  // From here the job is accepted. The three records share its id: import_done removes the
  // in-flight entry, and the add stays until it is answered.
  im.last_job = job.id;
  im.in_flight.emplace(job.id, path);
  im.adds.emplace(job.id, std::move(add));
}

// Handles the import thread's report on one or more jobs. A failure answers their adds, while a
// success asks the writer to adopt the blob and leaves the adds waiting for blob_adopted. Every
// path ends by looking at the held requests again.
void import_done(Engine& e, Cx& cx, import::ImportDone d) {
  auto& im = e.imports;
  e.gc_sched.touch();
  for (auto id : d.ids) {
    im.in_flight.erase(id);
    // Clears the stall mark when its job reports.
    if (im.stalled == id) im.stalled.reset();
  }
  e.import_recheck = true;
  // The report belongs to imports cancelled since. Their adds were answered by cancel_imports, so
  // only the staged part remains to be dropped, and it must not be adopted into the present
  // project.
  if (d.epoch != im.epoch) {
    if (const auto* ok = std::get_if<import::Imported>(&d.outcome); ok && ok->part)
      im.send(import::msg::DropPart{ok->part->path});
    unpark_imports(e, cx);
    return;
  }
  if (const auto* f = std::get_if<import::Fail>(&d.outcome)) {
    for (auto& add : park::take(im.adds, d.ids)) answer_add(cx, add, std::unexpected(park::fail_rpc(*f, add.purpose.file_path())));
    unpark_imports(e, cx);
    return;
  }
  auto& ok = std::get<import::Imported>(d.outcome);
  // Some adds may have run into their deadline since the job was sent, so only ids still
  // registered are tied to the adoption.
  std::vector<std::uint64_t> waiting;
  for (auto id : d.ids)
    if (im.adds.contains(id)) waiting.push_back(id);
  if (!waiting.empty()) {
    const std::uint64_t number = ++e.adoptions;
    if (auto s = enqueue_adopt(e, true, number, ok); s) {
      // Several adds can wait on one adoption. The blob's details are kept with them, since the
      // receipt is matched by its ticket alone.
      im.adopting.emplace(number, std::pair{std::move(waiting), std::move(ok)});
    } else {
      for (auto& add : park::take(im.adds, waiting)) answer_add(cx, add, std::unexpected(s.error()));
      drop_part(e, ok);
    }
  } else if (ok.part) {
    // Nobody waits any more, but the blob still enters the package, so that
    // a retried request reuses it.
    if (!enqueue_adopt(e, false, 0, ok)) drop_part(e, ok);
  }
  unpark_imports(e, cx);
}

// Finishes the adds whose blob the writer has handled, by running their edits or by answering them
// with the error.
void blob_adopted(Engine& e, Cx& cx, writer::rc::BlobAdopted r) {
  auto& im = e.imports;
  auto it = im.adopting.find(r.ticket);
  // cancel_imports clears this table, so a receipt that comes after a cancel finds no entry and
  // changes nothing.
  if (it == im.adopting.end()) return;
  // Moved out and erased before the adds complete, because completing one may start further
  // imports that change these tables.
  auto [ids, imported] = std::move(it->second);
  im.adopting.erase(it);
  e.gc_sched.touch();
  e.import_recheck = true;
  // The adds leave the table before their handlers run, so they no longer count as pending when
  // held requests are examined below.
  auto adds = park::take(im.adds, ids);
  if (!r.error) {
    answer_adds(e, cx, std::move(adds), imported);
  } else if (!imported.part) {
    // The index named a blob the package no longer holds: the next import
    // copies the file again.
    const std::string ref = blob_ref(imported.sha, imported.ext);
    if (e.proj) {
      e.proj->known_blobs.erase(ref);
      if (e.proj->path) im.send(import::msg::Forget{*e.proj->path, {imported.sha}});
    }
    const auto err = model_rpc(qor_model::error::ModelError(qor_model::error::BlobMissing{ref}));
    for (auto& add : adds) answer_add(cx, add, std::unexpected(err));
  } else {
    // A refusal that left the project writable fails this import alone.
    const bool writable = e.proj && !e.proj->read_only();
    for (auto& add : adds)
      answer_add(cx, add,
                 std::unexpected(writable ? park::failed_rpc(add.purpose.file_path(), *r.error) : read_only(*r.error)));
  }
  unpark_imports(e, cx);
}

// Periodic step: times out adds, reports a stalled import thread and retries held requests when
// something changed.
void import_tick(Engine& e, Cx& cx) {
  auto& im = e.imports;
  const auto now = e.now();
  // Ids are collected first and the adds taken afterwards, since removing entries from the map
  // inside this loop would invalidate its iterator. A timed-out job stays in flight: if it still
  // succeeds, import_done has its blob adopted with nobody waiting.
  std::vector<std::uint64_t> late;
  for (const auto& [id, add] : im.adds)
    if (now >= add.deadline) late.push_back(id);
  if (!late.empty()) {
    e.import_recheck = true;
    for (auto& add : park::take(im.adds, late))
      answer_add(cx, add, std::unexpected(park::timeout_rpc(add.purpose.file_path(), ms_since(add.received, now))));
  }
  const std::uint64_t job = im.stats->current.load(std::memory_order_relaxed);
  // One notice per job: once marked as stalled, it is not reported again while it remains the
  // current one.
  if (job != 0 && im.stalled != job) {
    const std::uint64_t beat = im.stats->heartbeat.load(std::memory_order_relaxed);
    const std::uint64_t up = ms_since(im.started, Clock::now());
    // The heartbeat is on the scale of milliseconds since im.started. With up at 100,000 and the
    // last beat at 35,000, the thread has been quiet for 65,000, which is over the limit for a
    // wait of 30,000. A beat newer than up counts as zero.
    const std::uint64_t quiet = up > beat ? up - beat : 0;
    if (quiet >= 2 * static_cast<std::uint64_t>(im.wait.count())) {
      im.stalled = job;
      auto path = im.in_flight.find(job);
      cx.publish("projectNotice", Value(Object{{"kind", Value("importStalled")},
                                               {"path", Value(path != im.in_flight.end() ? path->second : std::string())}}));
    }
  }
  // The flag is cleared before the call, so that a recheck requested by unpark_imports itself
  // survives until the next tick.
  if (std::exchange(e.import_recheck, false)) unpark_imports(e, cx);
}

// Ends every import of the present project when it is closed or replaced. The epoch goes up first,
// so reports already under way are recognised as old; then the adds are answered and the held
// requests released.
void cancel_imports(Engine& e, Cx& cx) {
  auto& im = e.imports;
  ++im.epoch;
  // Held jobs were not sent, so no report will remove their in-flight entries. Entries of sent
  // jobs stay until import_done sees their report.
  for (const auto& job : im.held_jobs) im.in_flight.erase(job.id);
  im.held_jobs.clear();
  const bool pending = !im.adds.empty() || !im.in_flight.empty() || !im.adopting.empty();
  if (pending) {
    // Names the epoch that has just ended; new jobs carry the raised one.
    im.send(import::msg::Cancel{im.epoch - 1});
    im.adopting.clear();
    std::vector<std::uint64_t> all;
    for (const auto& [id, add] : im.adds) all.push_back(id);
    for (auto& add : park::take(im.adds, all))
      answer_add(cx, add, std::unexpected(park::failed_rpc(add.purpose.file_path(), "projectClosed")));
  }
  if (pending || !e.import_held.empty()) {
    // While this is set, import_parks is bypassed and send_add refuses, so each held request is
    // dispatched once and cannot wait on a new import. It must be reset afterwards, or later
    // imports would be refused as well.
    im.closing = true;
    unpark_imports(e, cx);
    im.closing = false;
    // What is left was handed back by its handler during the release. It is answered with a
    // retryable error, so that no request crosses over into the next project.
    auto held = std::move(e.import_held);
    e.import_held.clear();
    for (auto& rq : held)
      cx.answer(std::move(rq.reply),
                std::unexpected(RpcError::typed(
                    "PROJECT_CHANGED_WHILE_WAITING",
                    "The project was closed or replaced while this request waited; nothing was applied",
                    Value(Object{{"retryable", Value(true)}}))));
  }
}

// Sends the jobs that send_add held back during a collection. A job that cannot be queued now
// fails its add, since it is no longer in the held list and nothing would send it later.
void send_held_jobs(Engine& e, Cx& cx) {
  auto& im = e.imports;
  auto jobs = std::move(im.held_jobs);
  im.held_jobs.clear();
  bool answered = false;
  for (auto& job : jobs) {
    // Nobody waits for a job whose add was answered meanwhile.
    if (!im.adds.contains(job.id)) {
      im.in_flight.erase(job.id);
      continue;
    }
    // Id and path are copied first because the job is moved into the offer, and both are needed if
    // it is refused.
    const std::uint64_t id = job.id;
    const std::string path = job.path;
    const Offer o = im.channel ? im.offer(std::move(job)) : Offer::Closed;
    if (o == Offer::Sent) continue;
    const RpcError err = o == Offer::Full ? engine_busy("The import queue is full; retry")
                                          : park::failed_rpc(path, "the import thread is gone");
    im.in_flight.erase(id);
    for (auto& add : park::take(im.adds, {id})) answer_add(cx, add, std::unexpected(err));
    answered = true;
  }
  // An answered add may have been what held requests were waiting for, so they are looked at
  // again. The flag also keeps the next tick looking.
  if (answered) {
    e.import_recheck = true;
    unpark_imports(e, cx);
  }
}

// ------------------------------------------------------------- holding ----

bool import_parks(const Engine& e, const Request& rq, bool held, bool earlier_waits) {
  using method::Held;
  const auto& im = e.imports;
  const MethodRow* row = row_of(rq.method);
  const bool mutating = row && row->has(method::Edit);
  // A new edit queues behind those already waiting, so that edits keep their order even if this
  // one touches another track. Requests taken from the queue pass held as true and are judged by
  // the rules below instead.
  if (!held && !e.import_held.empty() && !im.closing && mutating) return true;
  const bool pending = pending_non_import(e);
  const Held kind = row ? row->held : Held::None;
  auto holds_scene = [&](std::string_view key) {
    const auto scene = qor_model::uuid::Uuid::parse(param_text(rq.params, key));
    // Without this return an id that does not parse would be an empty optional, which equals the
    // empty scene of an add that has none.
    if (!scene) return false;
    return std::any_of(im.adds.begin(), im.adds.end(), [&](const auto& kv) { return kv.second.scene == scene; });
  };
  // Rendering a scene is held although it need not be an edit: it waits behind earlier held
  // requests, or while an add for its scene is pending, so that it does not run before that add's
  // change.
  if (kind == Held::RenderScene) {
    if (earlier_waits) return true;
    if (!pending || !e.proj) return false;
    const auto scene = facade::scene_of(*e.proj->document.project, param_text(rq.params, "sceneId"));
    if (!scene) return false;
    return std::any_of(im.adds.begin(), im.adds.end(), [&](const auto& kv) { return kv.second.scene == scene; });
  }
  if (!mutating) return false;
  // Within one pass over the queue, once one request keeps waiting, the edits after it wait too.
  if (earlier_waits) return true;
  // No effect copy holds tracks yet.
  if (!pending) return false;
  // The method's table row decides how far a pending add reaches: all edits, those naming the
  // add's track, those naming its scene, or none.
  switch (kind) {
    case Held::Always: return true;
    case Held::Track: {
      const auto track = qor_model::uuid::Uuid::parse(param_text(rq.params, "trackId"));
      if (!track) return false;
      return std::any_of(im.adds.begin(), im.adds.end(),
                         [&](const auto& kv) { return kv.second.purpose.track() == track; });
    }
    case Held::Scene: return holds_scene("sceneId");
    case Held::None:
    case Held::RenderScene: return false;
  }
  return false;
}

// Lists what pending adds hold, as prefixed ids, or gives none when only plain imports are
// waiting. A held track also brings in its clip and each slot of its chain, so a request that
// names one of those can be matched as well.
std::optional<request::Hold> probe_of(const Engine& e) {
  if (!pending_non_import(e)) return std::nullopt;
  // Sets, because several adds may target one track or scene, and each should be listed once.
  std::set<qor_model::uuid::Uuid> tracks, scenes;
  for (const auto& [id, add] : e.imports.adds) {
    if (auto t = add.purpose.track()) tracks.insert(*t);
    if (add.scene) scenes.insert(*add.scene);
  }
  request::Hold p;
  const auto* project = e.proj ? e.proj->document.project.get() : nullptr;
  for (const auto& t : tracks) {
    p.held.push_back(fmt::format("track:{}", t.str()));
    // Without a project the track id is still listed; only its clip and slots cannot be looked up.
    if (!project) continue;
    if (const auto track = project->track(t)) {
      if (track->clip) p.held.push_back(fmt::format("clip:{}", track->clip->id.str()));
      for (const auto& slot : track->chain) p.held.push_back(fmt::format("slot:{}", slot->id.str()));
    }
  }
  for (const auto& s : scenes) p.scenes.push_back(fmt::format("scene:{}", s.str()));
  return p;
}

void dispatch_or_hold(Engine& e, Cx& cx, Request rq) {
  if (import_parks(e, rq, false, false)) return hold_request(e, cx, std::move(rq));
  dispatch(e, cx, std::move(rq));
}

void hold_request(Engine& e, Cx& cx, Request rq) {
  // Bounds the queue: with 512 requests waiting, the next one is answered as busy and can be
  // retried.
  if (e.import_held.size() >= kHeldMax) {
    cx.answer(std::move(rq.reply), std::unexpected(engine_busy("Requests are waiting for an audio import; retry")));
    return;
  }
  e.import_held.push_back(std::move(rq));
}

// Goes through the held requests in order, dispatching those that no longer need to wait and
// keeping the rest in their old order.
void unpark_imports(Engine& e, Cx& cx) {
  if (e.import_held.empty()) return;
  // A project operation in flight holds every request; the tick looks again.
  if (e.busy && !e.imports.closing) {
    e.import_recheck = true;
    return;
  }
  // The queue is moved out first, so that whatever appears in import_held during the loop was put
  // there by a dispatch.
  auto queue = std::move(e.import_held);
  e.import_held.clear();
  std::deque<Request> kept;
  bool earlier = false;
  while (!queue.empty()) {
    Request rq = std::move(queue.front());
    queue.pop_front();
    if (!e.imports.closing && import_parks(e, rq, true, earlier)) {
      // For held edits A, B and C where only A's track is pending, A sets this flag, and B and C
      // are then kept as well, so neither overtakes A.
      earlier = true;
      kept.push_back(std::move(rq));
      continue;
    }
    // A request its handler hands back lands in `import_held`: it keeps its
    // place, and as it still waits, the edits behind it wait too.
    dispatch(e, cx, std::move(rq));
    while (!e.import_held.empty()) {
      earlier = true;
      kept.push_back(std::move(e.import_held.front()));
      e.import_held.pop_front();
    }
  }
  // The inner loop has emptied import_held after each dispatch, so this assignment loses no
  // request.
  e.import_held = std::move(kept);
}

// Passes the import side a limit of two seconds for stopping and returns its verdict.
bool stop_imports(Engine& e) { return e.imports.stop(std::chrono::seconds(2)); }

}  // namespace qor_engine_core::control

namespace qor_engine_core::park {

// A method without a table row counts as not mutating, the same reading import_parks uses.
bool is_mutating(std::string_view method) {
  const control::MethodRow* r = control::row_of(method);
  return r && r->has(method::Edit);
}

}  // namespace qor_engine_core::park
