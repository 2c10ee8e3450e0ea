// The control thread's side of the input device thread: commands with their
// tickets, and every reply: lists, opens, closes, take starts and ends, new
// rings, lost devices and silent inputs.
#include <algorithm>

#include "rec.hpp"

namespace qor_engine_core::recording {

namespace {

using qor_json::Object;

// The enum's value is the index into `tickets`, which has four queues; a new `DevOp` needs a
// larger array.
std::deque<std::uint64_t>& pending(Rec& rec, DevOp op) { return rec.tickets[static_cast<std::size_t>(op)]; }

// The oldest ticket of the kind; true with the head operation taken off when it waited on it.
std::optional<Op> match(Rec& rec, DevOp op) {
  auto& q = pending(rec, op);
  if (q.empty()) return std::nullopt;
  const std::uint64_t t = q.front();
  // The ticket goes even when no operation waits for it, which keeps later replies in step. With
  // tickets 7 and 9 queued and the head waiting for 9, the first reply takes 7 and gives none, the
  // second takes 9 and gives the operation.
  q.pop_front();
  if (!head_waits(rec, Wait{Wait::Who::Device, op, t, 0})) return std::nullopt;
  Op o = std::move(rec.ops.front());
  rec.ops.pop_front();
  return o;
}

bool is_recording_error(const dev::DevError& e) { return e.kind == dev::DevError::Kind::Recording; }

Value device_rows(const std::vector<dev::InputDeviceInfo>& list) {
  qor_json::Array rows;
  for (const auto& d : list) {
    rows.push_back(Value(Object{{"deviceId", Value(d.uid)},
                                {"label", Value(d.name)},
                                {"isDefault", Value(d.is_default)},
                                {"channelCount", Value(d.channels)}}));
  }
  return Value(std::move(rows));
}

void keep_publisher(Rec& rec, std::unique_ptr<qor_graph::input::InputPublish>& p) {
  // A reply without a publisher must not clear the spare one already kept.
  if (p) rec.spare_publisher = std::move(p);
}

void drop_open(Rec& rec) {
  if (!rec.open) return;
  // The view's count is added before the view goes. With a base of 3 and 2 overloads in the view,
  // the total grows by 5.
  rec.overload_total += rec.open->overload_base + rec.open->view.hal_overloads();
  rec.open.reset();
}

// Tells the capture side to stop its take; an empty `at` means that the stop point is not known.
void stop_take_cmd(Rec& rec, std::optional<qor_capture::take::StopPoint> at) {
  rec.cap_out.push_back(cap_thread::command::StopTake{at});
  flush_cap(rec);
}

void devices(Rec& rec, Cx& cx, dev::reply::Devices& r) {
  // A good list is kept even when no operation waits for it, and a failed one leaves the last list
  // in place.
  if (r.devices) rec.devices = *r.devices;
  auto op = match(rec, DevOp::List);
  if (!op) return;
  if (std::holds_alternative<kind::ListDevices>(op->kind)) {
    if (r.devices) {
      finish(*op, cx, Value(Object{{"devices", device_rows(*r.devices)}}));
    } else {
      // A failed listing is still answered as a result: no devices, with the reason in "refused".
      finish(*op, cx,
             Value(Object{{"devices", Value(qor_json::Array{})}, {"refused", Value(r.devices.error().message())}}));
    }
  } else if (auto* s = std::get_if<kind::SetDevice>(&op->kind)) {
    // An empty id needs no lookup. Other ids match by uid, or by name when exactly one device has
    // it: two devices with the same name leave `known` false. An unknown id is still stored as the
    // choice, and the client learns of it through "known".
    bool known = s->id.empty();
    if (!known && r.devices) {
      const auto& l = *r.devices;
      known = std::any_of(l.begin(), l.end(), [&](const auto& d) { return d.uid == s->id; }) ||
              std::count_if(l.begin(), l.end(), [&](const auto& d) { return d.name == s->id; }) == 1;
    }
    const auto uid = resolve(rec, s->id);
    // Tested before `chosen` is set, so a refused switch leaves the earlier choice in place.
    if (take_switch_refused(rec, uid)) {
      finish(*op, cx, std::unexpected(internal(std::string(kSwitchRefused))));
    } else {
      rec.chosen = s->id;
      // The device is reopened at once only when one is open, no take is active and the open one
      // does not already serve the choice. The client's answer does not wait for that open.
      if (!rec.take && rec.open && !s->id.empty() && known && !open_serves(rec, uid)) {
        (void)send_open(rec, uid, rec.open->channels);
      }
      finish(*op, cx, Value(Object{{"success", Value(true)}, {"known", Value(known)}}));
    }
  } else {
    finish(*op, cx, std::unexpected(internal("unexpected device list")));
  }
  pump(rec, cx);
}

// Takes over the newly opened device, then goes on with the operation that waited for it. The
// state is updated even when no operation waits, because the device is open either way.
void opened(Rec& rec, Cx& cx, dev::reply::DeviceOpened& r) {
  auto op = match(rec, DevOp::Open);
  rec.word = r.take_word;
  keep_publisher(rec, r.replaced_publisher);
  // The take's channel count is the rings'.
  const std::uint32_t channels =
      r.consumer && r.consumer->shared() ? r.consumer->shared()->channels() : (rec.open ? rec.open->channels : 1u);
  // The consumer is moved to the capture side here, so its channel count had to be read before.
  if (r.consumer) {
    rec.cap_out.push_back(cap_thread::command::Rebind{std::move(*r.consumer)});
    flush_cap(rec);
  }
  std::uint64_t base = 0;
  // Carries the overload count over to the new device and must run before the reset: an old base
  // of 3 and 2 in the old view make a new base of 5. `overload_total` is left alone here, so
  // nothing is counted twice.
  if (rec.open) base = rec.open->overload_base + rec.open->view.hal_overloads();
  rec.open.reset();
  r.view.set_gain_db(rec.gain_db);
  rec.open = Open{r.config.uid, r.config, r.view, channels, r.is_output, base};
  if (!op) return;
  if (auto* s = std::get_if<kind::StartRecording>(&op->kind)) {
    // For a start, opening the device is only the first stage: the capture side must open the take
    // next.
    auto t = open_take(rec, *s->req);
    if (!t) {
      finish(*op, cx, std::unexpected(t.error()));
      pump(rec, cx);
      return;
    }
    op->handed = Clock::now();
    // A capture wait is told apart by its take, so the operation kind and the ticket are only
    // fillers. The operation goes back to the head of the queue, and `pump` is not called because
    // the head is waiting again.
    op->wait = Wait{Wait::Who::Capture, DevOp::List, 0, *t};
    rec.ops.push_front(std::move(*op));
    return;
  }
  finish(*op, cx, Value(Object{{"success", Value(true)}}));
  pump(rec, cx);
}

// Ends the wait of a start. Only a good result with an operation still waiting makes the take
// active and gives the client its token.
void take_started(Rec& rec, Cx& cx, dev::reply::TakeStarted& r) {
  auto op = match(rec, DevOp::StartTake);
  if (!op) {
    if (r.result) {
      // The take runs but nobody waits for it any more, so it is stopped at once. Its epoch is
      // noted so that `take_ended` recognises the end and has the capture side stop too.
      rec.started_for_nobody.push_back(r.epoch);
      if (rec.word) (void)qor_graph::input::TakeStopper(rec.word).stop(r.epoch);
    }
    return;
  }
  if (!r.result) {
    rec.started_for_nobody.push_back(r.epoch);
    // The device side refused the start, so there is no stop point to pass on to the capture side.
    stop_take_cmd(rec, std::nullopt);
    finish(*op, cx,
           std::unexpected(internal(is_recording_error(r.result.error()) ? std::string(kAlreadyActive)
                                                                         : r.result.error().message())));
    pump(rec, cx);
    return;
  }
  const std::uint64_t token = new_token();
  // The list of token and client pairs is bounded; when it is full the oldest pair makes room.
  if (rec.clients.size() >= kMaxClients) rec.clients.pop_front();
  rec.clients.emplace_back(token, op->client);
  Take t;
  t.token = token;
  t.id = r.epoch;
  if (rec.word) t.stopper.emplace(rec.word);
  // The take is set before the answer and before `pump`, so the next operation already sees an
  // active recording.
  rec.take = std::move(t);
  finish(*op, cx, Value(Object{{"success", Value(true)}, {"takeToken", Value(token_text(token))}}));
  pump(rec, cx);
}

// Sorts the end of a take by its epoch: one the capture side ended first, the active one, or one
// started for nobody. An epoch that fits none of these is ignored.
void take_ended(Rec& rec, Cx& cx, dev::reply::TakeEnded& r) {
  std::optional<qor_capture::take::StopPoint> at;
  if (r.known) at = qor_capture::take::StopPoint{r.head, r.end};
  if (rec.ending == r.epoch) {
    // The capture side ended it first; its writer is only let go of.
    rec.ending.reset();
    stop_take_cmd(rec, at);
    // A start may be waiting for just this report. Clearing its wait lets `pump` run it now.
    if (head_waits(rec, device_letting_go(r.epoch))) {
      rec.ops.front().wait = Wait{};
      pump(rec, cx);
    }
    return;
  }
  if (rec.take && rec.take->id == r.epoch) {
    // When the take ended without a stop request, the stop begins here; an earlier time is kept,
    // so this report does not restart it.
    if (!rec.take->stop_began) rec.take->stop_began = Clock::now();
    rec.take->device_ended = true;
    // Set only when there is a reason, so an earlier one is not wiped out.
    if (r.reason) rec.take->interrupted = r.reason;
    stop_take_cmd(rec, at);
    return;
  }
  if (std::find(rec.started_for_nobody.begin(), rec.started_for_nobody.end(), r.epoch) !=
      rec.started_for_nobody.end()) {
    std::erase(rec.started_for_nobody, r.epoch);
    stop_take_cmd(rec, at);
  }
}

// New rings need a new capture thread, since the old one holds the consumer of the old rings. The
// take word is renewed first, even when there is no config to start a thread with.
void rings(Rec& rec, Cx& cx, dev::reply::Rings& r) {
  if (!r.result) return;
  rec.word = r.result->take_word;
  if (!rec.config) return;
  if (rec.capture) {
    auto left = std::move(*rec.capture).abandon();
    rec.capture.reset();
    // Replies the old thread left behind are handled before the new one starts; dropped, they
    // would leave their operations waiting.
    for (auto& x : left) on_capture(rec, cx, std::move(x));
  }
  auto c = spawn_capture(*rec.config, std::move(r.result->consumer));
  if (!c) {
    // Without a capture thread recording cannot go on, so the fault is kept and `rec.capture`
    // stays empty.
    rec.fault = internal(fmt::format("cannot restart qor-audio-capture: {}", c.error()));
    return;
  }
  rec.capture.emplace(std::move(*c));
}

// Maps the operation word of a `Failed` reply to its ticket queue; for an unknown word `on_device`
// leaves the tickets alone.
std::optional<DevOp> op_of(std::string_view word) {
  if (word == "list") return DevOp::List;
  if (word == "open") return DevOp::Open;
  if (word == "close") return DevOp::Close;
  if (word == "startTake") return DevOp::StartTake;
  return std::nullopt;
}

}  // namespace

// Sends a command and returns the ticket under which `match` will find its reply. Each command
// sent must go through here, because replies are matched by the order of the tickets.
std::expected<std::uint64_t, RpcError> send_dev(Rec& rec, dev::Command c, DevOp op) {
  if (!rec.device)
    return std::unexpected(rec.fault ? *rec.fault : internal("no input device: this core has no input HAL"));
  const std::uint64_t t = ++rec.ticket_seq;
  pending(rec, op).push_back(t);
  switch (rec.device->send(c)) {
    case dev::DeviceThread::SendResult::Sent: return t;
    case dev::DeviceThread::SendResult::Gone: return std::unexpected(internal("no input device thread"));
    case dev::DeviceThread::SendResult::Full: break;
  }
  // A full queue did not take the command, so no reply will come: the ticket just added is taken
  // back, and the publisher inside an open command is saved for the next one.
  pending(rec, op).pop_back();
  if (auto* o = std::get_if<dev::command::Open>(&c); o && o->publisher) rec.spare_publisher = std::move(o->publisher);
  return std::unexpected(busy("The input device thread's queue is full"));
}

void on_device(Rec& rec, Cx& cx, dev::Reply reply) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, dev::reply::Devices>) {
          devices(rec, cx, r);
        } else if constexpr (std::is_same_v<T, dev::reply::DeviceOpened>) {
          opened(rec, cx, r);
        } else if constexpr (std::is_same_v<T, dev::reply::OpenFailed>) {
          auto op = match(rec, DevOp::Open);
          keep_publisher(rec, r.publisher);
          keep_publisher(rec, r.replaced_publisher);
          if (op) {
            finish(*op, cx,
                   std::unexpected(internal(is_recording_error(r.error)
                                                ? std::string(kSwitchRefused)
                                                : fmt::format("Failed to open input device: {}", r.error.message()))));
            pump(rec, cx);
          }
        } else if constexpr (std::is_same_v<T, dev::reply::Closed>) {
          // A close that is part of an open had no close command of its own; matching it would use
          // up the ticket of another operation.
          std::optional<Op> op = r.part_of_open ? std::nullopt : match(rec, DevOp::Close);
          keep_publisher(rec, r.publisher);
          drop_open(rec);
          // The second half of a reopen set up by `DeviceLost`. The request is cleared before the
          // open is sent, so it is tried once.
          if (!r.part_of_open && rec.reopen) {
            auto again = *rec.reopen;
            rec.reopen.reset();
            (void)send_open(rec, again.first, again.second);
          }
          if (op) {
            finish(*op, cx, Value(Object{{"success", Value(true)}}));
            pump(rec, cx);
          }
        } else if constexpr (std::is_same_v<T, dev::reply::TakeStarted>) {
          take_started(rec, cx, r);
        } else if constexpr (std::is_same_v<T, dev::reply::TakeEnded>) {
          take_ended(rec, cx, r);
        } else if constexpr (std::is_same_v<T, dev::reply::Rings>) {
          rings(rec, cx, r);
        } else if constexpr (std::is_same_v<T, dev::reply::DeviceLost>) {
          // The uid and channel count are noted before the close, because `drop_open` clears the
          // open device when `Closed` arrives. Only a changed device is reopened; any other loss
          // just closes it.
          if (r.refusal.kind == qor_graph::hal::Refusal::Kind::Changed)
            rec.reopen = std::make_pair(r.uid, rec.open ? rec.open->channels : 1u);
          (void)send_dev(rec, dev::command::Close{}, DevOp::Close);
          cx.publish("audioDevicesChanged",
                     Value(Object{{"deviceId", Value(r.uid)}, {"reason", Value("inputDeviceLost")}}));
        } else if constexpr (std::is_same_v<T, dev::reply::InputSilent>) {
          cx.publish("inputSilent", Value(Object{{"deviceId", Value(r.uid)}, {"reason", Value("exactZeros")}}));
        } else if constexpr (std::is_same_v<T, dev::reply::Failed>) {
          const auto k = op_of(r.operation);
          if (!k) return;
          auto op = match(rec, *k);
          if (!op) return;
          // Stopping the monitoring counts as done when the device side reports no device or a
          // recording error; other operations get an error in the same case.
          const bool nothing = r.error.kind == dev::DevError::Kind::NoDevice || is_recording_error(r.error);
          if (std::holds_alternative<kind::StopMonitoring>(op->kind) && nothing) {
            finish(*op, cx, Value(Object{{"success", Value(true)}}));
          } else {
            finish(*op, cx,
                   std::unexpected(
                       internal(is_recording_error(r.error) ? std::string(kSwitchRefused) : r.error.message())));
          }
          pump(rec, cx);
        }
      },
      reply);
}

}  // namespace qor_engine_core::recording
