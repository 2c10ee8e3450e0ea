// The recording lifecycle on the control thread: starting the recording
// side, the queue of operations, both threads' replies, chunk and recovery
// notices, the stop, giving up and the shutdown.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "qor_capture/panics.hpp"
#include "qor_ffi/machine.hpp"
#include "rec.hpp"

namespace qor_engine_core::recording {

namespace {

using qor_json::Object;
namespace take = qor_capture::take;
namespace inflight = qor_capture::inflight;
namespace outcome = qor_capture::inflight::outcome;

// shutdown passes this bound to the capture join and then to the device join, so two full waits
// add up to ten seconds.
constexpr auto kJoin = std::chrono::seconds(5);

std::string ms_text(std::chrono::milliseconds d) { return fmt::format("{}", d.count()); }

// rec.config is set only at the end of a successful start, so before that, or after a failed one,
// the ten second default applies.
std::chrono::milliseconds answer_timeout(const Rec& rec) {
  return rec.config ? rec.config->answer_timeout : std::chrono::milliseconds(10000);
}
std::chrono::milliseconds stop_timeout(const Rec& rec) {
  return rec.config ? rec.config->stop_timeout : std::chrono::milliseconds(10000);
}

// Ids land in this list when the capture side has opened a take that the device could not be told
// to start. on_event swallows what such a take still reports and drops the id at its Ended.
bool abandoned(const Rec& rec, std::uint32_t id) {
  return std::find(rec.abandoned.begin(), rec.abandoned.end(), id) != rec.abandoned.end();
}

// An unknown token gives nullopt, which makes on_event keep the event in rec.held until flush_held
// finds a client for that token.
std::optional<std::uint64_t> client_of(const Rec& rec, std::uint64_t token) {
  for (const auto& [t, c] : rec.clients) {
    if (t == token) return c;
  }
  return std::nullopt;
}

// Every stop waiting on the current take gets the same result. The list is emptied before the
// first answer goes out, so nothing reached from cx.answer can see a half-answered list or answer
// a stop twice.
void answer_stops(Rec& rec, Cx& cx, const Result& r) {
  if (!rec.take) return;
  auto stops = std::move(rec.take->stops);
  rec.take->stops.clear();
  for (auto& s : stops) cx.answer(std::move(s), r);
}

// The engine control's publish carries no acknowledgement; a tell goes with it through the flush callback.
std::function<void()> ack(inflight::Tell t) {
  // The tell is captured by value, since the callback may run long after the caller's own copy has
  // gone.
  return [t = std::move(t)] { t.written(); };
}

// Turns one event from the capture side into client events, stop answers and take state. An event
// may belong to an abandoned take, to the current one, or to neither; only the current one may
// touch rec.take or answer stops.
void on_event(Rec& rec, Cx& cx, take::Event ev, std::optional<inflight::Tell> tell) {
  const std::uint32_t id = std::visit(
      [](const auto& e) -> std::uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, take::Hashed>) {
          return e.receipt.take_id;
        } else {
          return e.take_id;
        }
      },
      ev);
  if (abandoned(rec, id)) {
    // Ended is the last event that needs filtering, so the id leaves the list here; earlier events
    // must leave it in place.
    if (std::holds_alternative<take::Ended>(ev)) std::erase(rec.abandoned, id);
    return;
  }
  const bool active = rec.take && rec.take->id == id;
  if (auto* f = std::get_if<take::Finished>(&ev)) {
    std::optional<std::string> reason = f->end_reason;
    // A chunk's own end reason wins. The take's interruption fills in only for the last chunk of
    // the current take, so earlier chunks are not reported as interrupted.
    if (!reason && f->last && active) reason = rec.take->interrupted;
    Value params = chunk_params(*f, reason);
    if (!tell || !active) {
      cx.publish("recording.chunkFinalized", params);
    } else if (rec.owed.size() + rec.held.size() > kMaxNotices - 1) {
      cx.publish("recording.chunkFinalized", params);
    } else {
      const auto client = client_of(rec, rec.take->token);
      // The held event takes copies of params and the tell before publishing, because it must
      // outlive this call. In rec.owed it waits for the tell to fire; in rec.held it waits to be
      // sent by flush_held.
      HeldEvent h{rec.take->token, "recording.chunkFinalized", params, *tell};
      if (client && cx.publish_acked("recording.chunkFinalized", params, ack(*tell), *client)) {
        rec.owed.push_back(Owed{std::move(h), *client});
      } else {
        if (!client) cx.publish("recording.chunkFinalized", params);
        rec.held.push_back(std::move(h));
      }
    }
    if (f->last && active) {
      // From here stop_recording answers with an empty stop, and a new start may queue behind this
      // take. rec.take itself stays until Ended arrives.
      rec.take->final_chunk = true;
      // The stop answer is the chunk's own parameters with filePath renamed to finalChunkPath.
      // This guts params, so it has to come after the publishing above.
      Object stop = std::move(*params.get_object());
      if (auto p = stop.take("filePath")) stop.insert_or_assign("finalChunkPath", std::move(*p));
      answer_stops(rec, cx, Value(std::move(stop)));
    }
    return;
  }
  if (std::holds_alternative<take::Hashed>(ev)) return;
  if (auto* l = std::get_if<take::Left>(&ev)) {
    // A take that ended on its own says so with its last chunk, whether that
    // chunk was finalised or left behind.
    std::optional<std::string> reason = l->end_reason;
    if (!reason && l->last && active) reason = rec.take->interrupted;
    Object notice{{"kind", Value("takeFinalizeFailed")},
                  {"tmpPath", Value(path_text(l->tmp))},
                  {"chunkIndex", Value(l->chunk_index)},
                  {"why", Value(l->reason)}};
    if (reason) notice.insert_or_assign("interrupted", Value(*reason));
    cx.publish("projectNotice", Value(std::move(notice)));
    // A last chunk that was left behind finishes the take for waiting stops too, but with an error
    // that carries the temporary path, so the client can still find the audio.
    if (l->last && active) {
      rec.take->final_chunk = true;
      answer_stops(rec, cx,
                   std::unexpected(RpcError::typed(
                       "RECORDING_FAILED", fmt::format("The final chunk could not be finalized: {}", l->reason),
                       Value(Object{{"why", Value("finalizeFailed")}, {"tmpPath", Value(path_text(l->tmp))}}))));
    }
    return;
  }
  if (std::holds_alternative<take::Ended>(ev) && active) {
    // A take the capture side ended on its own (a file it could not write)
    // still runs on the device: it is ended there too, and the next start
    // waits for the device to report it, so that it finds the device free.
    if (!rec.take->device_ended && rec.take->stopper &&
        rec.take->stopper->stop(rec.take->id) != qor_ffi::handoff::capture::StopResult::Refused)
      rec.ending = rec.take->id;
    // Stops still waiting here were not answered by a last chunk, so they get an empty result.
    answer_stops(rec, cx, empty_stop());
    // The head is released before rec.take is reset, because the wait is matched by the take's id.
    // Say a start waits on take 7: its wait is cleared, pump dispatches it again, and if
    // rec.ending is 7 it now waits for the device instead.
    if (head_waits(rec, capture_letting_go(rec.take->id))) rec.ops.front().wait = Wait{};
    rec.take.reset();
    pump(rec, cx);
  }
}

// The reply limit bounds the work of one tick; the rest waits for the next. rec.device is tested
// on each pass, so a handler that resets it ends the loop.
void drain_device(Rec& rec, Cx& cx) {
  for (std::size_t n = 0; n < kRepliesPerTick && rec.device; ++n) {
    auto r = rec.device->try_recv();
    if (!r) break;
    on_device(rec, cx, std::move(*r));
  }
}

void drain_capture(Rec& rec, Cx& cx) {
  for (std::size_t n = 0; n < kRepliesPerTick && rec.capture; ++n) {
    auto r = rec.capture->try_recv();
    if (!r) break;
    on_capture(rec, cx, std::move(*r));
  }
}

// One queued operation taken up; false when it now waits (put back at the head).
bool dispatch(Rec& rec, Cx& cx, Op& op) {
  // deadlines measures from this moment, not from when the operation was queued, so time spent
  // behind other operations does not count against the thread.
  op.handed = Clock::now();
  auto wait_dev = [&](std::expected<std::uint64_t, RpcError> t, DevOp k) {
    if (!t) {
      finish(op, cx, std::unexpected(t.error()));
      return true;
    }
    // The ticket ties the wait to one particular command, so a reply to an earlier command of the
    // same kind does not match it.
    op.wait = Wait{Wait::Who::Device, k, *t, 0};
    return false;
  };
  if (std::holds_alternative<kind::ListDevices>(op.kind))
    return wait_dev(send_dev(rec, dev::command::List{}, DevOp::List), DevOp::List);
  if (auto* s = std::get_if<kind::SetDevice>(&op.kind)) {
    const auto uid = resolve(rec, s->id);
    // Only a change to a different device is refused during a take. Choosing the device already
    // open, or an id that does not resolve, goes on to the device listing.
    if (rec.take && uid && (!rec.open || rec.open->uid != *uid)) {
      finish(op, cx, std::unexpected(internal(std::string(kSwitchRefused))));
      return true;
    }
    return wait_dev(send_dev(rec, dev::command::List{}, DevOp::List), DevOp::List);
  }
  if (auto* m = std::get_if<kind::StartMonitoring>(&op.kind)) {
    if (open_serves(rec, m->uid)) {
      finish(op, cx, Value(Object{{"success", Value(true)}}));
      return true;
    }
    if (rec.take) {
      finish(op, cx, std::unexpected(internal(std::string(kSwitchRefused))));
      return true;
    }
    // Monitoring opens one channel. A later recording that wants two channels therefore fails the
    // channel test in the start branch and opens the device again.
    return wait_dev(send_open(rec, m->uid, 1), DevOp::Open);
  }
  if (std::holds_alternative<kind::StopMonitoring>(op.kind)) {
    // While a take runs the answer is success but the device stays open, because the take still
    // reads from it.
    if (!rec.open || rec.take) {
      finish(op, cx, Value(Object{{"success", Value(true)}}));
      return true;
    }
    return wait_dev(send_dev(rec, dev::command::Close{}, DevOp::Close), DevOp::Close);
  }
  if (auto* s = std::get_if<kind::StartRecording>(&op.kind)) {
    StartReq& req = *s->req;
    req.uid = resolve(rec, req.device_id);
    // A take that is stopping, or whose last chunk has been told, is over: the start waits for its end.
    if (holds_recorder(rec)) {
      finish(op, cx, std::unexpected(internal(std::string(kAlreadyActive))));
      return true;
    }
    // The fault is tested before the waits below, so a start is refused at once rather than queued
    // for threads that may not be there.
    if (rec.fault) {
      finish(op, cx, std::unexpected(*rec.fault));
      return true;
    }
    if (rec.take) {
      op.wait = capture_letting_go(rec.take->id);
      return false;
    }
    if (rec.ending) {
      op.wait = device_letting_go(*rec.ending);
      return false;
    }
    // An open or close still under way means rec.open may be about to change, so the start is
    // turned away as retryable instead of trusting it.
    if (!rec.tickets[static_cast<std::size_t>(DevOp::Open)].empty() ||
        !rec.tickets[static_cast<std::size_t>(DevOp::Close)].empty()) {
      finish(op, cx,
             std::unexpected(RpcError::typed("RECORDING_FAILED", "The input device is being opened or closed; retry",
                                             Value(Object{{"why", Value("deviceBusy")}, {"retryable", Value(true)}}))));
      return true;
    }
    if (open_serves(rec, req.uid) && rec.open->channels == req.channels) {
      auto t = open_take(rec, req);
      if (!t) {
        finish(op, cx, std::unexpected(t.error()));
        return true;
      }
      // A capture wait is identified by the take id alone; DevOp::List and 0 are fillers.
      // on_capture builds the same four values and head_waits compares the whole Wait, so the
      // fillers must stay equal in both places.
      op.wait = Wait{Wait::Who::Capture, DevOp::List, 0, *t};
      return false;
    }
    return wait_dev(send_open(rec, req.uid, req.channels), DevOp::Open);
  }
  // A stop queued behind a start.
  if (op.reply) {
    Reply r = std::move(*op.reply);
    op.reply.reset();
    // The reply now belongs to stop_recording, which answers it or parks it on the take. Either
    // way the queue moves on without waiting for the take to finish.
    stop_recording(rec, cx, std::move(r));
  }
  return true;
}

// Two separate limits: one on the operation at the head of the queue, one on a take that has been
// asked to stop. Passing either ends recording through give_up.
void deadlines(Rec& rec, Cx& cx) {
  const auto now = Clock::now();
  const auto t = answer_timeout(rec);
  if (!rec.ops.empty() && rec.ops.front().wait.who != Wait::Who::Nothing) {
    Op& head = rec.ops.front();
    // With a limit of 10000 ms, the head is late 10 s after its current step was handed over, or
    // 20 s after its reply's handed_at. The second test caps an operation that goes through
    // several steps, each of which restarts the first clock.
    const bool late = now - head.handed >= t || (head.reply && now - head.reply->handed_at() >= 2 * t);
    if (late) {
      const std::string_view thread = head.wait.who == Wait::Who::Capture ? "qor-audio-capture" : "qor-audio-device";
      // The head is taken out of the queue first, so it is answered with the deadline error;
      // give_up then answers the remaining operations with the hung thread error.
      Op op = std::move(head);
      rec.ops.pop_front();
      finish(op, cx,
             std::unexpected(
                 failed("deadline", fmt::format("The {} thread did not answer within {} ms", thread, ms_text(t)))));
      give_up(rec, cx, failed("threadHung", fmt::format("Recording is unavailable: the {} thread is hung", thread)));
      return;
    }
  }
  // The clock runs from the first stop, and only while some stop is unanswered. Once the last
  // chunk has answered them, a slow Ended does not trip this limit.
  if (rec.take && rec.take->stop_began && !rec.take->stops.empty() &&
      now - *rec.take->stop_began >= stop_timeout(rec)) {
    // Answering before give_up gives these stops the deadline error; give_up then finds the list
    // empty.
    answer_stops(rec, cx,
                 std::unexpected(failed("deadline", fmt::format("The take did not finish within {} ms of the stop",
                                                                ms_text(stop_timeout(rec))))));
    // Read before give_up, which resets rec.take. If the device has already ended the take, only
    // the capture side can still be holding it up.
    const std::string_view thread = rec.take->device_ended ? "qor-audio-capture" : "qor-audio-device";
    give_up(rec, cx, failed("threadHung", fmt::format("Recording is unavailable: the {} thread is hung", thread)));
  }
}

}  // namespace

// ------------------------------------------------------------------ start

std::expected<void, std::string> RecordingConfig::lock_machine() {
  if (lock) return {};
  auto l = qor_capture::machine::CoreLock::acquire(machine_dir, std::chrono::milliseconds(0));
  if (!l) return std::unexpected(fmt::format("{}: held by {}", (machine_dir / "core.lock").string(), l.error().text()));
  lock = std::make_shared<const qor_capture::machine::CoreLock>(std::move(*l));
  return {};
}

void Rec::start(std::optional<RecordingConfig> config, std::unique_ptr<qor_graph::input::InputPublish> publisher) {
  Rec& rec = *this;
  rec.spare_publisher = std::move(publisher);
  // A fault is in place before anything can fail, so every early return leaves a reason that later
  // starts are refused with. It is cleared only once both threads are running.
  rec.fault = internal("no input device: this core has no input HAL");
  if (!config) return;
  if (auto l = config->lock_machine(); !l) {
    rec.fault = RpcError::typed("ENGINE_LOCKED", fmt::format("Recording is unavailable: {}", l.error()),
                                Value(Object{{"why", Value(l.error())}}));
    return;
  }
  auto d = dev::spawn(config->hal_factory);
  if (!d) {
    rec.fault = internal(fmt::format("cannot start qor-audio-device: {}", d.error()));
    return;
  }
  auto c = spawn_capture(*config, std::nullopt);
  if (!c) {
    rec.fault = internal(fmt::format("cannot start qor-audio-capture: {}", c.error()));
    return;
  }
  // Both threads are stored only after both have spawned, so a failed capture spawn never leaves
  // rec.device set without rec.capture.
  rec.device.emplace(std::move(*d));
  rec.capture.emplace(std::move(*c));
  rec.config = std::move(config);
  rec.fault.reset();
  return;
}

std::expected<cap_thread::CaptureThread, std::string> spawn_capture(
    const RecordingConfig& config, std::optional<qor_ffi::handoff::capture::CaptureConsumer> c) {
  if (!c) {
    // The thread must be given a consumer, so when there is none yet it gets one from rings of the
    // smallest size.
    auto rings = qor_ffi::handoff::capture::capture_rings(1, 1, 1);
    if (!rings) return std::unexpected(std::string("cannot make capture rings"));
    c = std::move(rings->consumer);
  }
  return cap_thread::spawn_with(std::move(*c), config.machine_dir, config.boot_session, true);
}

// ------------------------------------------------------------------ helpers

void finish(Op& op, Cx& cx, Result r) {
  if (!op.reply) return;
  Reply reply = std::move(*op.reply);
  op.reply.reset();
  cx.answer(std::move(reply), std::move(r));
}

bool head_waits(const Rec& rec, const Wait& w) { return !rec.ops.empty() && rec.ops.front().wait == w; }

// ------------------------------------------------------------------ the tick

void tick(Rec& rec, Cx& cx) {
  const bool dev_gone = rec.device && rec.device->finished();
  const bool cap_gone = rec.capture && rec.capture->finished();
  if (dev_gone || cap_gone) {
    // No return is needed: give_up resets both threads, so the flush and the drains below find
    // nothing to do.
    give_up(rec, cx,
            failed("threadGone", fmt::format("Recording is unavailable: the {} thread has exited",
                                             dev_gone ? "qor-audio-device" : "qor-audio-capture")));
  }
  flush_cap(rec);
  drain_device(rec, cx);
  drain_capture(rec, cx);
  deadlines(rec, cx);
  for (auto it = rec.owed.begin(); it != rec.owed.end();) {
    if (it->event.tell.is_fired()) {
      it = rec.owed.erase(it);
    } else if (cx.connected(it->client)) {
      ++it;
    } else {
      // The client left before the tell fired, so the event goes back to rec.held to be sent again
      // through flush_held.
      rec.held.push_back(std::move(it->event));
      it = rec.owed.erase(it);
    }
  }
  pump(rec, cx);
}

// Runs operations strictly in order, one at a time. The operation is out of the queue while it is
// dispatched, and goes back to the front if it must wait, which blocks everything behind it.
void pump(Rec& rec, Cx& cx) {
  while (!rec.ops.empty() && rec.ops.front().wait.who == Wait::Who::Nothing) {
    Op op = std::move(rec.ops.front());
    rec.ops.pop_front();
    if (!dispatch(rec, cx, op)) {
      rec.ops.push_front(std::move(op));
      break;
    }
  }
}

void flush_cap(Rec& rec) {
  if (!rec.capture) {
    rec.cap_out.clear();
    return;
  }
  while (!rec.cap_out.empty()) {
    const auto r = rec.capture->send(rec.cap_out.front());
    // The command stays at the front and is tried again on the next flush, which keeps the
    // commands in order; it is popped only after it has been accepted.
    if (r == qor_ffi::chan::SendResult::Full) return;
    if (r == qor_ffi::chan::SendResult::Closed) {
      rec.cap_out.clear();
      return;
    }
    rec.cap_out.pop_front();
  }
}

void flush_held(Rec& rec, Cx& cx, std::uint64_t client) {
  std::deque<HeldEvent> keep;
  while (!rec.held.empty()) {
    HeldEvent h = std::move(rec.held.front());
    rec.held.pop_front();
    // An event without a token may go to whichever client is being flushed. One with a token goes
    // only to the client that token now belongs to.
    const bool ours = !h.token || client_of(rec, *h.token) == client;
    if (ours && cx.send_acked_to(client, h.name, h.params, ack(h.tell))) {
      rec.owed.push_back(Owed{std::move(h), client});
    } else {
      keep.push_back(std::move(h));
    }
  }
  // Events not sent go back in their old order, ready for the next client.
  rec.held = std::move(keep);
}

void stop_recording(Rec& rec, Cx& cx, Reply reply) {
  if (!rec.take || rec.take->final_chunk) {
    cx.answer(std::move(reply), empty_stop());
    return;
  }
  // Only the first stop reaches the device and starts the clock. Later ones join the list and
  // share its answer, so repeated stops do not push the deadline back.
  if (!rec.take->stop_began) {
    rec.take->stop_began = Clock::now();
    if (rec.take->stopper) (void)rec.take->stopper->stop(rec.take->id);
  }
  rec.take->stops.push_back(std::move(reply));
}

void give_up(Rec& rec, Cx& cx, const RpcError& error) {
  if (rec.capture) {
    (void)std::move(*rec.capture).abandon();
    rec.capture.reset();
  }
  rec.device.reset();
  rec.cap_out.clear();
  for (auto& t : rec.tickets) t.clear();
  rec.open.reset();
  rec.ending.reset();
  rec.fault = error;
  if (rec.take) {
    answer_stops(rec, cx, std::unexpected(error));
    rec.take.reset();
  }
  // The queue is moved to a local first, so the loop does not walk a container that an answer
  // could change.
  auto ops = std::move(rec.ops);
  rec.ops.clear();
  for (auto& op : ops) finish(op, cx, std::unexpected(error));
}

void shutdown(Rec& rec) {
  if (rec.capture) {
    (void)std::move(*rec.capture).join(kJoin);
    rec.capture.reset();
  }
  if (rec.device) {
    auto joined = rec.device->join(kJoin);
    // A publisher lent to the device thread comes back inside OpenFailed or Closed. Replies that
    // were never drained are searched for it, so it returns to rec.spare_publisher instead of
    // being destroyed with them.
    for (auto& r : joined.replies) {
      if (auto* f = std::get_if<dev::reply::OpenFailed>(&r); f && f->publisher)
        rec.spare_publisher = std::move(f->publisher);
      if (auto* c = std::get_if<dev::reply::Closed>(&r); c && c->publisher)
        rec.spare_publisher = std::move(c->publisher);
    }
    rec.device.reset();
  }
}

// ------------------------------------------------------------------ capture replies

void on_capture(Rec& rec, Cx& cx, cap_thread::Reply reply) {
  if (auto* e = std::get_if<cap_thread::reply::Event>(&reply)) {
    on_event(rec, cx, std::move(e->event), std::nullopt);
    return;
  }
  if (auto* t = std::get_if<cap_thread::reply::Told>(&reply)) {
    if (auto* e = std::get_if<cap_thread::reply::Event>(&t->reply)) {
      on_event(rec, cx, std::move(e->event), t->tell);
    } else {
      on_recovery(rec, std::get<cap_thread::reply::Recovery>(t->reply).outcome, t->tell);
    }
    return;
  }
  if (auto* r = std::get_if<cap_thread::reply::Recovery>(&reply)) {
    on_recovery(rec, r->outcome, std::nullopt);
    return;
  }
  if (std::holds_alternative<cap_thread::reply::RecoveryDone>(reply)) {
    rec.recovered = true;
    return;
  }
  auto& o = std::get<cap_thread::reply::Opened>(reply);
  const Wait w{Wait::Who::Capture, DevOp::List, 0, o.id};
  // The start that asked for this take is no longer waiting at the head. If the id was abandoned
  // and the open succeeded, the capture side is told to stop it; a failed open left nothing to
  // stop.
  if (!head_waits(rec, w)) {
    if (!o.error && abandoned(rec, o.id)) {
      rec.cap_out.push_back(cap_thread::command::StopTake{});
      flush_cap(rec);
    }
    return;
  }
  Op op = std::move(rec.ops.front());
  rec.ops.pop_front();
  if (o.error) {
    // The prefix is 16 characters long, so the size test admits just the lengths that could match
    // it.
    if (o.error->size() > 15 && o.error->starts_with("RECOVERY_PENDING")) {
      finish(op, cx, std::unexpected(recovery_pending()));
    } else {
      finish(op, cx, std::unexpected(open_error(*o.error)));
    }
    pump(rec, cx);
    return;
  }
  auto t = send_dev(rec, dev::command::StartTake{o.id}, DevOp::StartTake);
  if (!t) {
    // The capture side already has the take open, so it is told to stop, and the id is listed
    // first so that its remaining events are swallowed instead of reaching clients.
    rec.abandoned.push_back(o.id);
    rec.cap_out.push_back(cap_thread::command::StopTake{});
    flush_cap(rec);
    finish(op, cx, std::unexpected(t.error()));
    pump(rec, cx);
    return;
  }
  // The start enters its second step, and the device gets a full time limit of its own.
  op.handed = Clock::now();
  op.wait = Wait{Wait::Who::Device, DevOp::StartTake, *t, 0};
  rec.ops.push_front(std::move(op));
}

void on_recovery(Rec& rec, const inflight::RecoveryOutcome& o, std::optional<inflight::Tell> tell) {
  if (rec.held.size() + rec.owed.size() >= kMaxNotices) return;
  Object n = std::visit(
      [&](const auto& x) -> Object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, outcome::Recovered>) {
          const auto& r = x.take->take;
          ++rec.recovered_takes;
          // For example, 96000 frames at a rate of 48000 give 2000 ms. A rate of zero gives 0
          // instead of a division by zero.
          const double ms = r.rate == 0 ? 0.0 : static_cast<double>(r.frames) * 1000.0 / r.rate;
          return Object{{"kind", Value("takeRecovered")},
                        {"filePath", Value(path_text(r.path))},
                        {"originalPath", Value(path_text(r.original))},
                        {"sha256", Value(x.take->hash.sha256)},
                        {"chunkIndex", Value(r.chunk_index)},
                        {"durationMs", Value(ms)},
                        {"sampleRate", Value(r.rate)},
                        {"channels", Value(r.channels)}};
        } else if constexpr (std::is_same_v<T, outcome::Unrecoverable>) {
          return Object{{"kind", Value("takeUnrecoverable")},
                        {"filePath", Value(path_text(x.path))},
                        {"why", Value(x.why)}};
        } else if constexpr (std::is_same_v<T, outcome::Lost>) {
          return Object{{"kind", Value("takeLost")}, {"filePath", Value(path_text(x.path))}};
        } else if constexpr (std::is_same_v<T, outcome::Unreachable>) {
          return Object{{"kind", Value("takeUnreachable")},
                        {"filePath", Value(path_text(x.path))},
                        {"why", Value(x.why)}};
        } else if constexpr (std::is_same_v<T, outcome::JournalUnreadable>) {
          return Object{{"kind", Value("takeJournalUnreadable")}, {"why", Value(x.why)}};
        } else if constexpr (std::is_same_v<T, outcome::JournalBadLine>) {
          return Object{{"kind", Value("takeJournalBadLine")}, {"line", Value(x.line)}};
        } else {
          return Object{{"kind", Value("takeRecoveryFailed")}, {"why", Value(x.why)}};
        }
      },
      o);
  if (!tell) {
    // HeldEvent always carries a tell, so a recovery that came without one gets a fresh tell,
    // marked as written at once.
    tell.emplace(inflight::new_told_flag(), nullptr, std::nullopt);
    tell->written();
  }
  // No token, because a recovered take belongs to no current client; flush_held may give it to
  // any.
  rec.held.push_back(HeldEvent{std::nullopt, "projectNotice", Value(std::move(n)), *tell});
}

// ------------------------------------------------------------------ opening takes

std::expected<std::uint64_t, RpcError> send_open(Rec& rec, const std::optional<std::string>& uid,
                                                 std::uint32_t channels) {
  dev::command::Open o;
  o.uid = uid;
  o.channels = channels;
  o.ring_seconds = rec.config ? rec.config->ring_seconds : 2.0;
  o.stamps = rec.config ? rec.config->stamps : 4096;
  // The publisher is moved into the command, so rec.spare_publisher is empty until a reply brings
  // it back.
  o.publisher = std::move(rec.spare_publisher);
  return send_dev(rec, std::move(o), DevOp::Open);
}

std::expected<std::uint32_t, RpcError> open_take(Rec& rec, StartReq& req) {
  if (!rec.open || !rec.config || !rec.word) return std::unexpected(internal("no input device is open"));
  if (!rec.capture) return std::unexpected(rec.fault ? *rec.fault : internal("no capture thread"));
  const qor_graph::input::TakeStopper stopper(rec.word);
  // Gives an odd number above the current epoch: epoch 4 gives 5, and epoch 5 gives 6, which
  // becomes 7. If the sum wraps to 0 the result is 1, so the id is never zero.
  req.request = (stopper.epoch() + 1) | 1u;
  // std::time returns -1 on failure, which is raised to 0 here.
  const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  const double rate = rec.open->config.sample_rate;
  DirCheck check{rec.config->confinement, rec.config->machine_dir, bytes_needed(rec.open->channels, req.sample, rate),
                 rec.config->free_bytes};
  take::TakeOptions o;
  o.output_dir = req.output_dir;
  o.created = qor_ffi::os::local_stamp(now);
  o.boot_session = rec.config->boot_session;
  o.timebase_num = rec.config->timebase_num;
  o.timebase_den = rec.config->timebase_den;
  o.prealloc_step = rec.config->prealloc_step;
  o.folder_check = [check = std::move(check)](const Path& p) { return check(p); };
  o.take_id = req.request;
  // A rate that is not finite or not positive becomes 0, since std::lround has no defined result
  // for NaN or infinity.
  o.rate = static_cast<std::uint32_t>(std::lround(std::isfinite(rate) && rate > 0 ? rate : 0));
  o.channels = static_cast<std::uint16_t>(rec.open->channels);
  o.sample = req.sample;
  // The id is returned before the file is open; the caller waits for the Opened reply that carries
  // it. If the channel is full, the command stays in rec.cap_out for a later tick.
  rec.cap_out.push_back(cap_thread::command::OpenTake{std::move(o), req.request});
  flush_cap(rec);
  return req.request;
}

}  // namespace qor_engine_core::recording
