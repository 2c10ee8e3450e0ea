// The import desk's side of audio imports: starting and sending import jobs,
// the import thread's reports, the writer's adoption receipts, the
// completion of parked adds, the tick's deadlines and stall notice, the
// project change, and the holding of requests behind pending imports.
#include "qor_engine_core/import/imports.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/import/aclip.hpp"
#include "qor_engine_core/import/freeze.hpp"
#include "qor_engine_core/import/sampler.hpp"
#include "qor_model/base/error.hpp"
#include "qor_package/chunk_index.hpp"

namespace qor_engine_core::import {

namespace {

using control::engine_busy;
using control::model_rpc;
using control::no_project;
using control::read_only;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Request;
using Offer = Channel<ToImport>::Offer;

// The most requests hold_request keeps waiting; further ones are answered as busy at once.
constexpr std::size_t kHeldMax = 512;
// 1 GiB: the least free space a job asks for beyond the size of its file.
constexpr std::uint64_t kMinMargin = 1073741824;

// A `now` before `from` gives 0; cast to unsigned, the negative difference would become an
// enormous time.
std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::string blob_ref(std::string_view sha, std::string_view ext) { return fmt::format("audio/{}.{}", sha, ext); }

// True while some waiting add will edit the project. A plain import only brings a file into the
// package, so it holds no other request back.
bool pending_non_import(const ImportDesk& d) {
  return std::any_of(d.adds.begin(), d.adds.end(), [](const auto& kv) { return !kv.second.purpose.plain_import(); });
}

void answer_add(Cx& cx, park::Add& add, std::expected<Value, RpcError> r) { add.answer(cx, std::move(r)); }

// A missing parameter and one that is not a string both give empty text, so callers cannot tell
// the two apart.
std::string param_text(const Value& params, std::string_view key) {
  const Value* v = params.find(key);
  auto s = v ? v->get_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// Hands the blob to the writer. With `receipt` set, `number` is the ticket under which
// blob_adopted finds the waiting requests again.
std::expected<void, RpcError> enqueue_adopt(Session& s, ImportDesk& d, bool receipt, std::uint64_t number,
                                            const Imported& im) {
  if (!s.proj) return std::unexpected(no_project());
  if (auto why = s.proj->read_only()) return std::unexpected(read_only(*why));
  auto sent = control::send(s, writer::msg::AdoptBlob{receipt, number, im.sha, im.ext, im.part});
  if (!sent) return sent;
  // The blob counts as known once the message is sent, before the writer confirms it. blob_adopted
  // takes the entry back when a reused blob turns out to be missing.
  s.proj->known_blobs.insert(blob_ref(im.sha, im.ext));
  d.latest_puts.insert_or_assign(im.sha, ++d.puts);
  return {};
}

// A staged part that will not be adopted: deleted only where the writer
// will not adopt it any more (a read-only project); otherwise left in
// .cache/tmp, which the package sweeps.
void drop_part(const Session& s, ImportDesk& d, const Imported& im) {
  if (im.part && s.proj && s.proj->read_only()) d.send(msg::DropPart{im.part->path});
}

// Runs the handler of the add's family as the request it resumes.
void complete(Session& s, ImportDesk& d, Cx& cx, park::Add add, const Imported& im) {
  const auto now = s.now();
  // The deadline is tested again because waiting for the writer took time. A late request gets a
  // timeout although its blob is in the package, where a retry can reuse it.
  if (now >= add.deadline) {
    answer_add(cx, add, std::unexpected(park::timeout_rpc(add.purpose.file_path(), ms_since(add.received, now))));
    return;
  }
  // Loading the blob later skips reading its header again.
  if (im.header)
    if (const auto hash = qor_package::chunk_index::sha_from_hex(im.sha)) s.importing.note_header(*hash, *im.header);
  const aclip::Outcome out{blob_ref(im.sha, im.ext), im.frames, im.rate, im.channels};
  // This error stays as the answer only if no branch below matches the purpose.
  std::expected<Value, RpcError> r = std::unexpected(RpcError::internal());
  if (const auto* c = std::get_if<park::purpose::ClipAdd>(&add.purpose.v)) {
    r = aclip::add_on_receipt(s, cx, add.rq, c->request, out);
  } else if (std::holds_alternative<park::purpose::Import>(add.purpose.v)) {
    r = aclip::import_reply(out);
  } else if (auto* snd = std::get_if<park::purpose::SamplerSound>(&add.purpose.v)) {
    auto done = plugins::sound_on_receipt(s, cx, add.rq, snd->request, out.source);
    // An empty result means the sound needs another file. With three zones the index goes from 0
    // to 1 to 2 and each file passes through send_add as a job of its own; the client gets one
    // answer, after the last file or at the first failure.
    if (!done) {
      // The next zone's file, under the same deadline.
      ++snd->index;
      send_add(s, d, cx, std::move(add));
      return;
    }
    r = std::move(*done);
  } else if (const auto* f = std::get_if<park::purpose::FreezeSwap>(&add.purpose.v)) {
    r = freeze::swap_on_receipt(s, cx, add.rq, f->request, out);
  }
  answer_add(cx, add, std::move(r));
}

void answer_adds(Session& s, ImportDesk& d, Cx& cx, std::vector<park::Add> adds, const Imported& im) {
  for (auto& a : adds) complete(s, d, cx, std::move(a), im);
}

}  // namespace

// ------------------------------------------------------------ handlers ----

namespace {

// Null when no project is open; the request parsers are handed that null.
const qor_model::types::Project* project_of(const Session& s) {
  return s.proj ? s.proj->document.project.get() : nullptr;
}

// A parsed add waits for its file.
Result park_clip(Session& s, ImportDesk& d, Cx& cx, Call& c, std::expected<aclip::ClipAddRequest, RpcError> rq) {
  if (!rq) return std::unexpected(rq.error());
  // start_import takes the reply object out of `c`, so the empty value returned below is not the
  // client's answer; that follows when the import is done, fails or times out. A request that does
  // not parse never gets here and is refused at once.
  start_import(s, d, cx, c, park::Purpose{park::purpose::ClipAdd{std::move(*rq)}});
  return Value();
}

Result park_sound(Session& s, ImportDesk& d, Cx& cx, Call& c, std::expected<plugins::SoundRequest, RpcError> rq) {
  if (!rq) return std::unexpected(rq.error());
  // The index starts at 0, the first file; complete() moves it on.
  start_import(s, d, cx, c, park::Purpose{park::purpose::SamplerSound{std::move(*rq), 0}});
  return Value();
}

}  // namespace

// Brings a file into the package without placing it in the project. An open project is still
// required, but send_add checks that, not this parser.
Result import_audio(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  auto path = aclip::import_request(c.params);
  if (!path) return std::unexpected(path.error());
  start_import(s, d, cx, c, park::Purpose{park::purpose::Import{std::move(*path)}});
  return Value();
}

Result add_clip(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  return park_clip(s, d, cx, c, aclip::add_clip_request(project_of(s), c.params));
}

Result add_clip_at_sample(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  return park_clip(s, d, cx, c, aclip::add_clip_at_sample_request(project_of(s), c.params));
}

Result set_single_sound(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  return park_sound(s, d, cx, c, plugins::single_sound_request(project_of(s), c.params));
}

Result set_multi_zone(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  return park_sound(s, d, cx, c, plugins::multi_zone_request(project_of(s), c.params));
}

Result freeze_swap(Session& s, ImportDesk& d, Cx& cx, Call& c) {
  auto rq = freeze::freeze_request(s, c.params);
  if (!rq) return std::unexpected(rq.error());
  start_import(s, d, cx, c, park::Purpose{park::purpose::FreezeSwap{std::move(*rq)}});
  return Value();
}

// This handler and the three after it need no file, so they finish at once and leave the desk
// alone.
Result unfreeze_swap(Session& s, ImportDesk&, Cx& cx, Call& c) { return freeze::unfreeze_swap(s, cx, c.rq, c.params); }

Result set_sound_chain(Session& s, ImportDesk&, Cx& cx, Call& c) {
  return plugins::set_sound_chain_enabled(s, cx, c.rq, c.params);
}

Result clear_clips(Session& s, ImportDesk&, Cx& cx, Call& c) { return aclip::clear_clips(s, cx, c.rq, c.params); }

Result set_placement(Session& s, ImportDesk&, Cx& cx, Call& c) { return aclip::set_placement(s, cx, c.rq, c.params); }

// ------------------------------------------------------------- imports ----

void start_import(Session& s, ImportDesk& d, Cx& cx, Call& c, park::Purpose purpose) {
  // With no reply left there is nobody to answer, and nothing is started.
  if (!c.reply) return;
  park::Add add;
  // The scene is found now and kept on the add, where import_parks and probe_of compare against
  // it. This must come before the purpose is moved below, as it asks the purpose for its track.
  if (s.proj)
    if (auto track = purpose.track())
      if (auto home = facade::track_home(*s.proj->document.project, *track)) add.scene = home->second->id;
  add.purpose = std::move(purpose);
  // The time runs from when the request was read, not from now, so time spent held counts. Read at
  // 2 s with a wait of 30 s, it is due at 32 s even if the import starts at 9 s. The instant must
  // be fetched before the reply is moved away.
  add.received = c.reply->read_instant();
  add.deadline = add.received + d.wait;
  add.rq.actor = c.rq.actor;
  add.rq.group = c.rq.group;
  add.reply.emplace(std::move(*c.reply));
  c.reply.reset();
  send_add(s, d, cx, std::move(add));
}

// Sends one file of an add to the import thread; used for the first file and for each later zone.
// A refusal is answered here, so callers have nothing to check. On success the add is stored under
// the job's id until a result, the deadline or a project change takes it out.
void send_add(Session& s, ImportDesk& d, Cx& cx, park::Add add) {
  const std::string path = add.purpose.file_path();
  const auto now = s.now();
  // Works on `add` by reference, so it may be called only until `add` is moved into the desk in
  // the last line.
  auto refuse = [&](RpcError err) { answer_add(cx, add, std::unexpected(std::move(err))); };
  if (d.closing) return refuse(park::failed_rpc(path, "projectClosed"));
  if (!s.proj) return refuse(no_project());
  if (auto why = s.proj->read_only()) return refuse(read_only(*why));
  if (!s.proj->path) return refuse(read_only("an audio clip needs a package: its blob lives in audio/"));
  if (now >= add.deadline) return refuse(park::timeout_rpc(path, ms_since(add.received, now)));
  // Held jobs count too, as they are entered in in_flight like sent ones.
  if (d.in_flight.size() >= park::kMaxInFlight)
    return refuse(engine_busy(fmt::format("{} imports are queued; retry", park::kMaxInFlight)));
  // Four times the last commit, but never below the minimum: a commit of 500 MiB asks for 2000
  // MiB, one of 10 MiB for the full 1 GiB. Dividing the limit by 4 before comparing keeps the
  // multiplication from wrapping.
  const std::uint64_t margin =
      std::max<std::uint64_t>(kMinMargin, s.last_commit_bytes > UINT64_MAX / 4 ? UINT64_MAX : 4 * s.last_commit_bytes);
  import::Job job{path, *s.proj->path, add.deadline, d.last_job + 1, d.epoch, margin};
  s.gc_sched.touch();
  if (s.gc_sched.running) {
    // The collection is asked to stop; its receipt sends the job.
    s.gc_sched.cancel_running();
    d.held_jobs.push_back(job);
  } else {
    if (!d.channel) return refuse(park::failed_rpc(path, "the import thread is gone"));
    const Offer o = d.offer(job);
    if (o == Offer::Full) return refuse(engine_busy("The import queue is full; retry"));
    if (o == Offer::Closed) return refuse(park::failed_rpc(path, "the import thread is gone"));
  }
  // Advanced only now, so a job that was refused uses up no number.
  d.last_job = job.id;
  // Kept apart from `adds` because the two end at different times: a timed-out request leaves
  // `adds` at once, while its job stays here until the thread reports it.
  d.in_flight.emplace(job.id, path);
  d.adds.emplace(job.id, std::move(add));
}

// Handles one report of the import thread. Its ids leave in_flight whatever the outcome; after
// that an old epoch, a failure and a success each take their own way. A success does not answer
// the requests yet: they wait for the writer's receipt in blob_adopted.
void import_done(Session& s, ImportDesk& d, Cx& cx, ImportDone done) {
  s.gc_sched.touch();
  for (auto id : done.ids) {
    d.in_flight.erase(id);
    if (d.stalled == id) d.stalled.reset();
  }
  d.recheck = true;
  // The job belongs to a project closed or replaced since. cancel_imports has already answered its
  // requests, so only a staged part is left to delete.
  if (done.epoch != d.epoch) {
    if (const auto* ok = std::get_if<import::Imported>(&done.outcome); ok && ok->part)
      d.send(import::msg::DropPart{ok->part->path});
    unpark_imports(s, d, cx);
    return;
  }
  if (const auto* f = std::get_if<import::Fail>(&done.outcome)) {
    // Jobs that joined one copy share its failure, and each request is answered with its own path.
    for (auto& add : park::take(d.adds, done.ids))
      answer_add(cx, add, std::unexpected(park::fail_rpc(*f, add.purpose.file_path())));
    unpark_imports(s, d, cx);
    return;
  }
  auto& ok = std::get<import::Imported>(done.outcome);
  // Requests that timed out meanwhile have left `adds`. If ids 4 and 7 shared the copy and 4 is
  // gone, only 7 waits for the receipt.
  std::vector<std::uint64_t> waiting;
  for (auto id : done.ids)
    if (d.adds.contains(id)) waiting.push_back(id);
  if (!waiting.empty()) {
    const std::uint64_t number = ++d.adoptions;
    if (auto sent = enqueue_adopt(s, d, true, number, ok); sent) {
      // The ids and the result are moved only once the message was sent; the other branch still
      // needs both.
      d.adopting.emplace(number, std::pair{std::move(waiting), std::move(ok)});
    } else {
      for (auto& add : park::take(d.adds, waiting)) answer_add(cx, add, std::unexpected(sent.error()));
      drop_part(s, d, ok);
    }
  } else if (ok.part) {
    // Nobody waits any more, but the blob still enters the package, so that
    // a retried request reuses it.
    if (!enqueue_adopt(s, d, false, 0, ok)) drop_part(s, d, ok);
  }
  unpark_imports(s, d, cx);
}

// Finishes the requests behind one adoption. Success runs their handlers; an error without a part
// means a reused blob was gone; an error with a part means the writer refused the new one.
void blob_adopted(Session& s, ImportDesk& d, Cx& cx, writer::rc::BlobAdopted r) {
  auto it = d.adopting.find(r.ticket);
  // A receipt for a ticket cleared by cancel_imports is ignored, its requests being answered
  // already.
  if (it == d.adopting.end()) return;
  // Moved out before the erase, which destroys the entry.
  auto [ids, imported] = std::move(it->second);
  d.adopting.erase(it);
  s.gc_sched.touch();
  d.recheck = true;
  auto adds = park::take(d.adds, ids);
  if (!r.error) {
    answer_adds(s, d, cx, std::move(adds), imported);
  } else if (!imported.part) {
    // The index named a blob the package no longer holds: the next import
    // copies the file again.
    const std::string ref = blob_ref(imported.sha, imported.ext);
    if (s.proj) {
      s.proj->known_blobs.erase(ref);
      if (s.proj->path) d.send(import::msg::Forget{*s.proj->path, {imported.sha}});
    }
    const auto err = model_rpc(qor_model::error::ModelError(qor_model::error::BlobMissing{ref}));
    for (auto& add : adds) answer_add(cx, add, std::unexpected(err));
  } else {
    // A refusal that left the project writable fails this import alone.
    const bool writable = s.proj && !s.proj->read_only();
    for (auto& add : adds)
      answer_add(cx, add,
                 std::unexpected(writable ? park::failed_rpc(add.purpose.file_path(), *r.error) : read_only(*r.error)));
  }
  unpark_imports(s, d, cx);
}

// Times out waiting requests, reports a stalled copy and looks at the held requests again when
// asked. It does not stop a copy: the import thread applies the deadlines on its side.
void import_tick(Session& s, ImportDesk& d, Cx& cx) {
  const auto now = s.now();
  // The ids are gathered first, because taking adds out while walking the map would disturb the
  // loop.
  std::vector<std::uint64_t> late;
  for (const auto& [id, add] : d.adds)
    if (now >= add.deadline) late.push_back(id);
  if (!late.empty()) {
    d.recheck = true;
    for (auto& add : park::take(d.adds, late))
      answer_add(cx, add, std::unexpected(park::timeout_rpc(add.purpose.file_path(), ms_since(add.received, now))));
  }
  const std::uint64_t job = d.stats->current.load(std::memory_order_relaxed);
  // Remembering the job in `stalled` limits the notice to one per stall; import_done clears it
  // when the job reports after all.
  if (job != 0 && d.stalled != job) {
    const std::uint64_t beat = d.stats->heartbeat.load(std::memory_order_relaxed);
    const std::uint64_t up = ms_since(d.started, Clock::now());
    // The thread may have stamped a moment later than `up` was measured; the subtraction then
    // gives 0 instead of wrapping.
    const std::uint64_t quiet = up > beat ? up - beat : 0;
    // Silence of twice the import wait counts as a stall. With a wait of 30000 ms, `up` at 70000
    // and the last beat at 5000, the silence is 65000 ms, which passes the limit of 60000.
    if (quiet >= 2 * static_cast<std::uint64_t>(d.wait.count())) {
      d.stalled = job;
      auto path = d.in_flight.find(job);
      cx.publish("projectNotice",
                 Value(Object{{"kind", Value("importStalled")},
                              {"path", Value(path != d.in_flight.end() ? path->second : std::string())}}));
    }
  }
  // The flag is cleared before the call, since unpark_imports sets it again when the project is
  // busy; clearing it afterwards would lose that request for another look.
  if (std::exchange(d.recheck, false)) unpark_imports(s, d, cx);
}

// Ends everything tied to the old project. Waiting imports are answered as closed, then the held
// requests get one last run, and those still waiting after it are refused as retryable.
void cancel_imports(Session& s, ImportDesk& d, Cx& cx) {
  // Raised first, so that reports still on their way from the thread no longer match and are
  // dropped by import_done.
  ++d.epoch;
  // These jobs never reached the thread, so no report will come to clear them from in_flight.
  for (const auto& job : d.held_jobs) d.in_flight.erase(job.id);
  d.held_jobs.clear();
  // Read before end_copies, after which the hold can no longer be relied on to show that there was
  // one.
  const bool copy_held = s.importing.copy_hold() != nullptr;
  if (copy_held)
    if (const auto still = s.importing.end_copies(cx))
      answer_held_by(s, d, cx, *still,
                     RpcError::typed("PROJECT_CHANGED_WHILE_WAITING",
                                     "The project was closed or replaced while this request waited behind a plugin "
                                     "state; nothing was applied",
                                     Value(Object{{"retryable", Value(true)}})));
  const bool pending = !d.adds.empty() || !d.in_flight.empty() || !d.adopting.empty();
  if (pending) {
    // Names the epoch just left. Going from 3 to 4 cancels everything up to 3, and a job sent
    // later under 4 runs normally.
    d.send(import::msg::Cancel{d.epoch - 1});
    d.adopting.clear();
    std::vector<std::uint64_t> all;
    for (const auto& [id, add] : d.adds) all.push_back(id);
    for (auto& add : park::take(d.adds, all))
      answer_add(cx, add, std::unexpected(park::failed_rpc(add.purpose.file_path(), "projectClosed")));
  }
  if (pending || copy_held || !d.held.empty()) {
    // While this is set, nothing parks, a busy project does not delay the pass, and send_add
    // refuses with projectClosed, so the requests run below cannot start a new import.
    d.closing = true;
    unpark_imports(s, d, cx);
    d.closing = false;
    auto held = std::move(d.held);
    d.held.clear();
    for (auto& rq : held)
      cx.answer(std::move(rq.reply),
                std::unexpected(
                    RpcError::typed("PROJECT_CHANGED_WHILE_WAITING",
                                    "The project was closed or replaced while this request waited; nothing was applied",
                                    Value(Object{{"retryable", Value(true)}}))));
  }
}

// Sends the jobs that send_add kept back while a collection was running. One that cannot be sent
// has its request answered here.
void send_held_jobs(Session& s, ImportDesk& d, Cx& cx) {
  auto jobs = std::move(d.held_jobs);
  d.held_jobs.clear();
  bool answered = false;
  for (auto& job : jobs) {
    // Nobody waits for a job whose add was answered meanwhile.
    if (!d.adds.contains(job.id)) {
      d.in_flight.erase(job.id);
      continue;
    }
    // Id and path are copied because the job is moved into the offer, and both are needed if it
    // fails.
    const std::uint64_t id = job.id;
    const std::string path = job.path;
    const Offer o = d.channel ? d.offer(std::move(job)) : Offer::Closed;
    if (o == Offer::Sent) continue;
    const RpcError err = o == Offer::Full ? engine_busy("The import queue is full; retry")
                                          : park::failed_rpc(path, "the import thread is gone");
    d.in_flight.erase(id);
    for (auto& add : park::take(d.adds, {id})) answer_add(cx, add, std::unexpected(err));
    answered = true;
  }
  if (answered) {
    d.recheck = true;
    unpark_imports(s, d, cx);
  }
}

// ------------------------------------------------------------- holding ----

bool import_parks(const Session& s, const ImportDesk& d, const Request& rq, bool held, bool earlier_waits) {
  using method::Held;
  // Decides whether a request must wait. `held` says it comes from the held queue and is being
  // looked at again; `earlier_waits` says that one before it still waits.
  const auto [mutating, kind] = s.importing.rules_of(rq.method);
  // A new edit queues behind the requests already held, so edits are applied in the order they
  // came. A request from the queue itself skips this test, or it would block on its own kind.
  if (!held && !d.held.empty() && !d.closing && mutating) return true;
  const bool pending = pending_non_import(d);
  auto holds_scene = [&](std::string_view key) {
    const auto scene = qor_model::uuid::Uuid::parse(param_text(rq.params, key));
    if (!scene) return false;
    return std::any_of(d.adds.begin(), d.adds.end(), [&](const auto& kv) { return kv.second.scene == scene; });
  };
  // Tested before the `mutating` check, so a scene render can wait even if its method changes
  // nothing. It waits behind an earlier waiting request or while an add into its scene is pending.
  if (kind == Held::RenderScene) {
    if (earlier_waits) return true;
    if (!pending || !s.proj) return false;
    const auto scene = facade::scene_of(*s.proj->document.project, param_text(rq.params, "sceneId"));
    if (!scene) return false;
    return std::any_of(d.adds.begin(), d.adds.end(), [&](const auto& kv) { return kv.second.scene == scene; });
  }
  if (!mutating) return false;
  // Keeps the order among edits: one that touches a free track still waits when an earlier request
  // does.
  if (earlier_waits) return true;
  // An effect copy waiting for plugin states holds its two tracks and every undo.
  if (const auto* copy = d.closing ? nullptr : s.importing.copy_hold()) {
    const auto track = qor_model::uuid::Uuid::parse(param_text(rq.params, "trackId"));
    if (kind == Held::Always || (track && copy->contains(*track))) {
      s.importing.behind_copy();
      return true;
    }
  }
  if (!pending) return false;
  switch (kind) {
    case Held::Always: return true;
    case Held::Track: {
      const auto track = qor_model::uuid::Uuid::parse(param_text(rq.params, "trackId"));
      if (!track) return false;
      // `track` is known to hold a value here, so an add without a track never matches.
      return std::any_of(d.adds.begin(), d.adds.end(),
                         [&](const auto& kv) { return kv.second.purpose.track() == track; });
    }
    case Held::Scene: return holds_scene("sceneId");
    case Held::None:
    case Held::RenderScene: return false;
  }
  return false;
}

// Lists what is held as "track:", "clip:", "slot:" and "scene:" names, or gives nothing when
// neither an editing add nor a plugin state copy is pending.
std::optional<request::Hold> probe_of(const Session& s, const ImportDesk& d) {
  const bool pending = pending_non_import(d);
  const auto* copy = s.importing.copy_hold();
  if (!pending && copy == nullptr) return std::nullopt;
  // Sets, so that two adds to the same track list it once.
  std::set<qor_model::uuid::Uuid> tracks, scenes;
  if (pending)
    for (const auto& [id, add] : d.adds) {
      if (auto t = add.purpose.track()) tracks.insert(*t);
      if (add.scene) scenes.insert(*add.scene);
    }
  if (copy != nullptr) tracks.insert(copy->begin(), copy->end());
  request::Hold p;
  const auto* project = s.proj ? s.proj->document.project.get() : nullptr;
  for (const auto& t : tracks) {
    p.held.push_back(fmt::format("track:{}", t.str()));
    // Without a project the track's own name is all that can be listed; its clip and slots come
    // from the document.
    if (!project) continue;
    if (const auto track = project->track(t)) {
      if (track->clip) p.held.push_back(fmt::format("clip:{}", track->clip->id.str()));
      for (const auto& slot : track->chain) p.held.push_back(fmt::format("slot:{}", slot->id.str()));
    }
  }
  for (const auto& scene : scenes) p.scenes.push_back(fmt::format("scene:{}", scene.str()));
  return p;
}

// The way in for a request that has not waited yet, hence both flags are false.
void dispatch_or_hold(Session& s, ImportDesk& d, Cx& cx, Request rq) {
  if (import_parks(s, d, rq, false, false)) return hold_request(d, cx, std::move(rq));
  s.redispatch(cx, std::move(rq));
}

void hold_request(ImportDesk& d, Cx& cx, Request rq) {
  if (d.held.size() >= kHeldMax) {
    cx.answer(std::move(rq.reply), std::unexpected(engine_busy("Requests are waiting for an audio import; retry")));
    return;
  }
  d.held.push_back(std::move(rq));
}

// Refuses the held requests that depended on the given ids: those held by everything, and edits
// naming one of the ids in a track parameter. The rest keep their order.
void answer_held_by(const Session& s, ImportDesk& d, Cx& cx, const std::set<qor_model::uuid::Uuid>& ids,
                    const RpcError& error) {
  const auto names = [&](const Request& rq) {
    for (const char* key : {"trackId", "sourceTrackId", "panelBusId"})
      if (const auto id = qor_model::uuid::Uuid::parse(param_text(rq.params, key)); id && ids.contains(*id))
        return true;
    return false;
  };
  std::deque<Request> kept;
  for (auto& rq : d.held) {
    const auto [mutating, kind] = s.importing.rules_of(rq.method);
    if (kind == method::Held::Always || (mutating && names(rq))) cx.answer(std::move(rq.reply), std::unexpected(error));
    else kept.push_back(std::move(rq));
  }
  d.held = std::move(kept);
}

// Makes one pass over the held requests, running those that are free. Once one stays, `earlier`
// makes every later edit stay too, even on an unrelated track, while requests that change nothing
// may still pass.
void unpark_imports(Session& s, ImportDesk& d, Cx& cx) {
  if (d.held.empty()) return;
  // A project operation in flight holds every request; the tick looks again.
  if (s.busy && !d.closing) {
    d.recheck = true;
    return;
  }
  // The queue is moved out first, so anything found in d.held during the pass was put there by the
  // request just run.
  auto queue = std::move(d.held);
  d.held.clear();
  std::deque<Request> kept;
  bool earlier = false;
  while (!queue.empty()) {
    Request rq = std::move(queue.front());
    queue.pop_front();
    if (!d.closing && import_parks(s, d, rq, true, earlier)) {
      earlier = true;
      kept.push_back(std::move(rq));
      continue;
    }
    // A request its handler hands back lands in `held`: it keeps its
    // place, and as it still waits, the edits behind it wait too.
    s.redispatch(cx, std::move(rq));
    while (!d.held.empty()) {
      earlier = true;
      kept.push_back(std::move(d.held.front()));
      d.held.pop_front();
    }
  }
  // d.held is empty at this point, as the inner loop drained it after each request, so nothing is
  // overwritten.
  d.held = std::move(kept);
}

bool stop_imports(ImportDesk& d) { return d.stop(std::chrono::seconds(2)); }

}  // namespace qor_engine_core::import
