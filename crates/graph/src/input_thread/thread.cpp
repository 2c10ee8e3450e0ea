// The input device thread's loop and its command handlers.

#include "qor_graph/input_thread.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qor_ffi/thread.hpp"

namespace qor_graph::input_thread {

namespace {

using Clock = std::chrono::steady_clock;
using input::InputDevice;
// Spacing of the health and silence checks, and the longest the loop sleeps when idle.
constexpr auto kCheckEvery = std::chrono::milliseconds(50);
// Used while the loop waits for something no command will announce, such as an acknowledgement or
// a stopped device coming back.
constexpr auto kQuickWait = std::chrono::milliseconds(1);
// The end of a take shows only as a changed request word, so the loop looks more often while one
// runs.
constexpr auto kTakeWait = std::chrono::milliseconds(5);

// Owns the device and works on it from the thread that runs run(). The outside reaches it through
// the channels and the two shared atomics, so the plain fields need no lock.
class Worker {
 public:
  Worker(HalFactory f, chan::Receiver<Command> c, chan::Sender<Reply> r, chan::Sender<Done> d,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint32_t>> published)
      : factory_(std::move(f)),
        commands_(std::move(c)),
        replies_(std::move(r)),
        done_(std::move(d)),
        stop_(std::move(stop)),
        published_(std::move(published)) {}

  void run();

 private:
  // The result can be dropped: spawn gives the reply channel a limit that is never reached in
  // practice, so a failure means that nobody is left to read.
  void send(Reply r) { (void)replies_.try_send(r); }
  /// Handles one command; true when the loop is to be left.
  bool handle(Command& c);
  void on_list();
  void on_open(command::Open& o);
  void on_close();
  void on_restart();
  void on_start_take(std::uint32_t epoch);
  void on_fresh_rings();
  void health_check();
  void silence_check();
  void replace_rings();
  void observe();
  void settle();
  void report_take(bool read_slots);
  void send_held();
  void close_device(bool part_of_open, std::unique_ptr<input::InputPublish>* publisher);
  void leave();
  bool take_running() const { return dev_ && (dev_->capture()->requested() & 1) != 0; }
  // The worker's own reason wins over the device's and is taken out as it is read, so it cannot
  // stick to a later take.
  std::optional<std::string> take_reason() {
    if (stop_reason_) return std::exchange(stop_reason_, std::nullopt);
    if (const char* r = dev_ ? dev_->take_stop_reason() : nullptr) return std::string(r);
    return std::nullopt;
  }

  HalFactory factory_;
  chan::Receiver<Command> commands_;
  chan::Sender<Reply> replies_;
  chan::Sender<Done> done_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint32_t>> published_;
  // Made by the first List that succeeds in creating it and reused by later ones; on_open makes a
  // separate one, which goes to the device.
  std::unique_ptr<ca::InputHal> list_hal_;
  std::unique_ptr<InputDevice> dev_;
  // True from a successful start until observe sees the word move on.
  bool started_ = false;
  std::uint32_t started_epoch_ = 0;
  // Outlives the take, so that on_start_take can tell a take that ran and ended from one that was
  // stopped before it began.
  std::optional<std::uint32_t> last_started_;
  std::optional<std::string> stop_reason_;
  struct Report {
    std::uint32_t word;  ///< the even word that ended the take
    std::optional<std::string> reason;
  };
  std::optional<Report> report_;
  // A DeviceLost waiting for settle, which sends the take's report first when that is ready.
  std::optional<Reply> held_;
  bool rings_pending_ = false, restart_pending_ = false, shutting_down_ = false, silence_reported_ = false;
  // Last request word of the closed device with the low bit cleared (7 is kept as 6), handed to
  // the next device so that its epochs continue from there.
  std::uint32_t previous_last_ = 0;
  Clock::time_point last_check_ = Clock::now();
};

// One turn waits for a command or a deadline, drains the queue, moves a stopping device along,
// runs the timed checks, then settles and replaces rings. Closing the command channel ends the
// loop just as Shutdown does.
void Worker::run() {
  for (;;) {
    const auto now = Clock::now();
    Clock::duration wait;
    if (report_ || rings_pending_ || restart_pending_ || (dev_ && !dev_->running() && !dev_->held())) {
      wait = kQuickWait;
    } else {
      const auto due = last_check_ + kCheckEvery;
      wait = due > now ? due - now : Clock::duration::zero();
      if (started_ && wait > kTakeWait) wait = kTakeWait;
    }
    // The flag is tested as well as the queue because a Shutdown command may not have fitted into
    // a full queue.
    if (stop_->load(std::memory_order_acquire)) break;
    std::optional<Command> c;
    const auto st = commands_.recv_until(c, now + wait);
    bool leaving = st == chan::RecvStatus::Closed;
    if (st == chan::RecvStatus::Got) {
      leaving = handle(*c);
      while (!leaving) {
        if (stop_->load(std::memory_order_acquire)) {
          leaving = true;
          break;
        }
        c.reset();
        if (commands_.try_recv(c) != chan::RecvStatus::Got) break;
        leaving = handle(*c);
      }
    }
    if (leaving || stop_->load(std::memory_order_acquire)) break;
    if (dev_) {
      // A stopped device may still have its state out with the audio callback; reclaim is tried
      // each turn until held() says it is back.
      if (!dev_->running() && !dev_->held()) (void)dev_->reclaim();
      if (restart_pending_ && dev_->held()) {
        restart_pending_ = false;
        // The old take must be reported before the restart, while the device is held and its slots
        // stand still.
        settle();
        auto r = dev_->start();
        send(reply::Restarted{r ? std::expected<void, DevError>() : std::unexpected(DevError::refused(r.error()))});
      }
    }
    if (Clock::now() - last_check_ >= kCheckEvery) {
      last_check_ = Clock::now();
      if (dev_ && dev_->running()) health_check();
      silence_check();
    }
    // This order matters: replace_rings does nothing while a report is waiting, so settling first
    // can let it go ahead in the same turn.
    settle();
    replace_rings();
  }
  leave();
}

// A command type without a branch of its own falls into the last else and ends the loop, so a new
// command needs a branch here. Settling after each command sends what is due before the next one
// is handled.
bool Worker::handle(Command& c) {
  bool leaving = false;
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, command::List>) on_list();
        else if constexpr (std::is_same_v<T, command::Open>) on_open(cmd);
        else if constexpr (std::is_same_v<T, command::Close>) on_close();
        else if constexpr (std::is_same_v<T, command::Restart>) on_restart();
        else if constexpr (std::is_same_v<T, command::StartTake>) on_start_take(cmd.epoch);
        else if constexpr (std::is_same_v<T, command::FreshRings>) on_fresh_rings();
        else leaving = true;
      },
      c);
  if (!leaving) settle();
  return leaving;
}

// ---- settle --------------------------------------------------------------------------

void Worker::observe() {
  if (!dev_) return;
  const std::uint32_t w = dev_->capture()->requested();
  published_->store(w, std::memory_order_release);
  if (started_ && w != started_epoch_) {
    started_ = false;
    report_ = Report{started_epoch_ + 1, take_reason()};
  }
}

// Needs report_ to be set, and an open device when read_slots is true. The positions count as
// known only if both slots still hold this epoch. When the slots cannot be read, the reason
// becomes deviceLost whatever it was before.
void Worker::report_take(bool read_slots) {
  const std::uint32_t epoch = report_->word - 1;
  reply::TakeEnded e;
  e.epoch = epoch;
  e.reason = std::move(report_->reason);
  if (read_slots) {
    const auto head = dev_->capture()->take_head(epoch);
    const auto end = dev_->capture()->take_end(epoch);
    e.head = head.stamp;
    e.end = end.stamp;
    e.known = head.holds && end.holds;
  } else {
    e.reason = "deviceLost";
  }
  report_.reset();
  send(std::move(e));
}

void Worker::send_held() {
  if (held_) send(std::move(*std::exchange(held_, std::nullopt)));
}

// A report waits until the callback has acknowledged the ending word or the device is held; before
// that, the callback could still move the take's end slot.
void Worker::settle() {
  observe();
  if (report_ && dev_ && (dev_->capture()->acked_at_least(report_->word) || dev_->held())) report_take(true);
  send_held();
}

// ---- the turn's own work -------------------------------------------------------------

void Worker::health_check() {
  auto r = dev_->check();
  if (r) return;
  const hal::Refusal& why = r.error();
  const bool changed = why.kind == hal::Refusal::Kind::Changed;
  if (changed && why.what == "implausible input sample time") {
    send(reply::ClockReset{why});
    return;
  }
  std::string reason = !changed ? "deviceLost" : why.what == "nominal sample rate" ? "rateChanged" : "deviceChanged";
  const bool ended = dev_->request_end();
  // Stored only when a take was really ended here, and before settle, which hands it to the
  // report.
  if (ended) stop_reason_ = reason;
  (void)dev_->stop();
  // Held rather than sent, so that the take's end can go out ahead of the loss that caused it.
  held_ = reply::DeviceLost{dev_->config().uid, why, ended ? std::optional<std::string>(reason) : std::nullopt};
  settle();
}

// Reports once per opened device, after about a second of blocks holding nothing but zeros: at
// 48000 and 512 frames that is 93.75, rounded up to 94 blocks. A last block length of 0 is taken
// as 1 to keep the division valid.
void Worker::silence_check() {
  if (!dev_ || silence_reported_) return;
  const auto& sh = dev_->shared();
  const std::uint64_t frames = std::max<std::uint64_t>(sh.last_frames.load(std::memory_order_relaxed), 1);
  const double rate = std::round(dev_->config().sample_rate);
  const auto blocks =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(rate / static_cast<double>(frames))), 1);
  if (sh.silent_run.load(std::memory_order_relaxed) < blocks) return;
  silence_reported_ = true;
  send(reply::InputSilent{dev_->config().uid});
}

void Worker::replace_rings() {
  if (!rings_pending_ || report_ || started_ || !dev_) return;
  // An empty success means the rings cannot be swapped yet; the request stays pending and the next
  // turn tries again.
  auto r = dev_->fresh_rings();
  if (!r) {
    rings_pending_ = false;
    send(reply::Rings{std::unexpected(DevError::refused(r.error()))});
  } else if (*r) {
    rings_pending_ = false;
    send(reply::Rings{reply::RingsReady{std::move(**r), dev_->capture()->control()}});
  }
}

// ---- commands ------------------------------------------------------------------------

void Worker::on_list() {
  if (!list_hal_) {
    auto h = factory_();
    if (!h) {
      send(reply::Devices{std::unexpected(hal::Refusal::of(h.error()))});
      return;
    }
    list_hal_ = std::move(*h);
  }
  auto def = list_hal_->default_input_device();
  if (!def) {
    send(reply::Devices{std::unexpected(hal::Refusal::of(def.error()))});
    return;
  }
  auto list = list_hal_->devices();
  if (!list) {
    send(reply::Devices{std::unexpected(hal::Refusal::of(list.error()))});
    return;
  }
  std::vector<InputDeviceInfo> rows;
  for (const ca::ObjectId d : *list) {
    auto streams = list_hal_->input_stream_channels(d);
    if (!streams) continue;
    // Added up in 64 bits and capped when the row is built, so the total cannot wrap.
    std::uint64_t sum = 0;
    for (const std::uint32_t c : *streams) sum += c;
    if (sum == 0) continue;
    auto uid = list_hal_->uid(d);
    if (!uid) continue;
    auto name = list_hal_->name(d);
    rows.push_back({std::move(*uid), name ? std::move(*name) : std::string(),
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xffffffffu)), d == *def});
  }
  send(reply::Devices{std::move(rows)});
}

void Worker::on_open(command::Open& o) {
  const std::uint32_t channels = std::clamp<std::uint32_t>(o.channels, 1, 2);
  std::unique_ptr<input::InputPublish> replaced;
  // A failed open gives back both publishers: the one that came with the command and the one taken
  // from a device closed on the way.
  auto failed = [&](DevError e) { send(reply::OpenFailed{std::move(e), std::move(o.publisher), std::move(replaced)}); };
  auto h = factory_();
  if (!h) return failed(DevError::refused(hal::Refusal::of(h.error())));
  auto id = input::select_input(**h, o.uid);
  if (!id) return failed(DevError::refused(id.error()));
  // Tells whether the chosen input is also the output device, by object id or by uid.
  const auto names = [&](const std::string& uid) {
    return o.output && (o.output->device == *id || o.output->uid == uid);
  };
  if (dev_) {
    const auto& cfg = dev_->config();
    // The same device, already running with the same channel count, is answered as it stands, even
    // during a take. The ring sizes in the command are not applied then, and its publisher goes
    // back unused.
    if (cfg.device == *id && dev_->channels() == channels && dev_->running()) {
      const bool differs =
          names(cfg.uid) && (o.output->sample_rate != cfg.sample_rate || o.output->buffer_frames != cfg.buffer_frames);
      if (!differs) {
        const bool is_output = names(cfg.uid);
        send(reply::DeviceOpened{cfg, dev_->view(), dev_->capture()->control(), dev_->capture()->requested(),
                                 dev_->take_consumer(), std::move(o.publisher), is_output});
        return;
      }
    }
    // Checked before anything is closed, so a refusal here leaves the recording untouched.
    if (take_running()) return failed(DevError::of(DevError::Kind::Recording));
    std::unique_ptr<input::InputPublish> old;
    close_device(true, &old);
    // With no publisher in the command, the closed device's one carries on; otherwise the old one
    // is returned in the reply.
    if (!o.publisher) o.publisher = std::move(old);
    else replaced = std::move(old);
  }
  auto cfg = input::probe_input(**h, *id);
  if (!cfg) return failed(DevError::refused(cfg.error()));
  bool is_output = false;
  if (names(cfg->uid)) {
    auto changed = [&](const char* what, double from, double to) {
      hal::Refusal r;
      r.kind = hal::Refusal::Kind::Changed;
      r.what = what;
      r.from = from;
      r.to = to;
      return DevError::refused(r);
    };
    // A device shared with the output has to match the rate and buffer size the output was set up
    // with. A mismatch is refused, and a device closed above stays closed.
    if (o.output->sample_rate != cfg->sample_rate)
      return failed(changed("nominal sample rate", o.output->sample_rate, cfg->sample_rate));
    if (o.output->buffer_frames != cfg->buffer_frames)
      return failed(changed("buffer frame size", o.output->buffer_frames, static_cast<double>(cfg->buffer_frames)));
    is_output = true;
  }
  auto opened =
      InputDevice::open_returning(std::move(*h), *cfg, {channels, o.ring_seconds, o.stamps}, std::move(o.publisher));
  if (!opened) {
    // open_returning took the publisher, so its error brings it back for the failure reply.
    o.publisher = std::move(opened.error().publisher);
    return failed(DevError::refused(opened.error().refusal));
  }
  std::unique_ptr<InputDevice> d = std::move(*opened);
  // Done before start, so that the callback never sees words from a restarted count.
  d->continue_epochs(previous_last_);
  if (auto s = d->start(); !s) {
    o.publisher = d->close_reporting().publisher;
    return failed(DevError::refused(s.error()));
  }
  dev_ = std::move(d);
  rings_pending_ = restart_pending_ = started_ = false;
  silence_reported_ = false;
  last_check_ = Clock::now();
  observe();
  send(reply::DeviceOpened{dev_->config(), dev_->view(), dev_->capture()->control(), dev_->capture()->requested(),
                           dev_->take_consumer(), std::move(replaced), is_output});
}

void Worker::on_close() {
  if (!dev_) return send(reply::Failed{"close", DevError::of(DevError::Kind::NoDevice)});
  if (take_running()) return send(reply::Failed{"close", DevError::of(DevError::Kind::Recording)});
  close_device(false, nullptr);
}

// Ends a running take with the reason clockReset, then stops and starts the device. If the
// callback has not yet given the state back, the request is left pending, and run() completes and
// answers it.
void Worker::on_restart() {
  if (!dev_) return send(reply::Restarted{std::unexpected(DevError::of(DevError::Kind::NoDevice))});
  if (dev_->request_end()) stop_reason_ = "clockReset";
  if (dev_->running()) {
    if (auto r = dev_->stop(); !r) return send(reply::Restarted{std::unexpected(DevError::refused(r.error()))});
  }
  if (!dev_->held()) {
    restart_pending_ = true;
    return;
  }
  settle();
  auto r = dev_->start();
  send(reply::Restarted{r ? std::expected<void, DevError>() : std::unexpected(DevError::refused(r.error()))});
}

void Worker::on_start_take(std::uint32_t epoch) {
  auto answer = [&](std::optional<DevError> e) {
    send(reply::TakeStarted{e ? std::expected<void, DevError>(std::unexpected(std::move(*e)))
                              : std::expected<void, DevError>(),
                            epoch});
  };
  // The word already past a take this thread never started: the control thread stopped it first.
  auto late_tests = [&]() -> std::optional<DevError> {
    const std::uint32_t n = dev_->capture()->requested();
    if (n == epoch + 1 && last_started_ != epoch) return DevError::of(DevError::Kind::StoppedBeforeStart);
    if (!dev_->running() || restart_pending_) return DevError::of(DevError::Kind::NotRunning);
    if (epoch != n + 1) return DevError{DevError::Kind::EpochNotNext, std::nullopt, epoch, n + 1};
    return std::nullopt;
  };
  if (shutting_down_) return answer(DevError::of(DevError::Kind::ShuttingDown));
  if (report_) return answer(DevError::of(DevError::Kind::StillStopping));
  if (rings_pending_) return answer(DevError::of(DevError::Kind::RingsReplacing));
  if (started_ || take_running()) return answer(DevError::of(DevError::Kind::Recording));
  if (!dev_) return answer(DevError::of(DevError::Kind::NoDevice));
  if (auto e = late_tests()) return answer(std::move(e));
  const auto s = dev_->try_start_take();
  if (!s.started) {
    if (auto e = late_tests()) return answer(std::move(e));
    return answer(DevError::of(DevError::Kind::Recording));
  }
  started_ = true;
  started_epoch_ = s.epoch;
  last_started_ = s.epoch;
  // Drops a reason left over from earlier, which would otherwise be given for this take.
  stop_reason_.reset();
  // Published before the answer, so whoever reads TakeStarted finds the new word in place.
  published_->store(dev_->capture()->requested(), std::memory_order_release);
  answer(std::nullopt);
}

// Ends a running take and only marks the request. replace_rings answers it later, once the take
// has been reported; until then on_start_take refuses new takes.
void Worker::on_fresh_rings() {
  if (!dev_) return send(reply::Rings{std::unexpected(DevError::of(DevError::Kind::NoDevice))});
  if (rings_pending_) return send(reply::Rings{std::unexpected(DevError::of(DevError::Kind::RingsReplacing))});
  if (dev_->request_end()) stop_reason_ = "captureRestart";
  rings_pending_ = true;
}

// ---- closing and leaving -------------------------------------------------------------

void Worker::close_device(bool part_of_open, std::unique_ptr<input::InputPublish>* publisher) {
  observe();
  auto rep = dev_->close_reporting();
  previous_last_ = rep.last_request & ~1u;
  // The slots can be read only if the close got the state back; otherwise the take is reported as
  // lost.
  if (report_) report_take(rep.held);
  send_held();
  reply::Closed closed{dev_->config().uid, nullptr, rep.destroyed, part_of_open};
  if (part_of_open && publisher != nullptr) *publisher = std::move(rep.publisher);
  else closed.publisher = std::move(rep.publisher);
  send(std::move(closed));
  dev_.reset();
  if (rings_pending_) {
    rings_pending_ = false;
    send(reply::Rings{std::unexpected(DevError::of(DevError::Kind::Cancelled))});
  }
  if (restart_pending_) {
    restart_pending_ = false;
    send(reply::Restarted{std::unexpected(DevError::of(DevError::Kind::Cancelled))});
  }
  published_->store(rep.last_request, std::memory_order_release);
}

// Refuses what is still queued, handing the publisher of a queued Open back, then closes the
// device. Done goes out last, which lets join treat it as the end of the replies.
void Worker::leave() {
  shutting_down_ = true;
  const auto gone = [] { return DevError::of(DevError::Kind::ShuttingDown); };
  // Closed and emptied in one step: a command sent from here on is refused
  // (Gone) rather than left in a queue nobody reads.
  for (auto& queued : commands_.close_and_take()) {
    std::visit(
        [&](auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, command::List>) send(reply::Failed{"list", gone()});
          else if constexpr (std::is_same_v<T, command::Open>)
            send(reply::OpenFailed{gone(), std::move(cmd.publisher), nullptr});
          else if constexpr (std::is_same_v<T, command::Restart>) send(reply::Restarted{std::unexpected(gone())});
          else if constexpr (std::is_same_v<T, command::StartTake>)
            send(reply::TakeStarted{std::unexpected(gone()), cmd.epoch});
          else if constexpr (std::is_same_v<T, command::FreshRings>) send(reply::Rings{std::unexpected(gone())});
        },
        queued);
  }
  // Ending the take first lets close_device see the changed word and report the take.
  if (dev_) {
    (void)dev_->request_end();
    close_device(false, nullptr);
  }
  (void)done_.try_send(Done{});
}

}  // namespace

std::string DevError::message() const {
  switch (kind) {
    case Kind::Refused: return refusal ? refusal->message() : std::string("audio device refused");
    case Kind::NoDevice: return "no input device is open";
    case Kind::Recording: return "Cannot switch input device during a recording session";
    case Kind::StillStopping: return "the previous take is still stopping";
    case Kind::RingsReplacing: return "the capture rings are being replaced";
    case Kind::Cancelled: return "cancelled by a close of the input device";
    // The one message that uses asked and next, as on_start_take fills them in for this kind.
    case Kind::EpochNotNext: return fmt::format("take epoch {} is not the next one ({})", asked, next);
    case Kind::NotRunning: return "the input device is not running";
    case Kind::ShuttingDown: return "the input device thread is shutting down";
    case Kind::StoppedBeforeStart: return "the take was stopped before it started";
  }
  return "input device error";
}

// ---- the handle ----------------------------------------------------------------------

std::expected<DeviceThread, std::string> spawn(HalFactory make_hal) {
  // Commands are limited, so a sender can be told Full. The other two channels are as good as
  // unlimited, so the worker's replies are not dropped for lack of room.
  auto [cs, cr] = chan::bounded<Command>(DeviceThread::kCommands);
  auto [rs, rr] = chan::bounded<Reply>(std::numeric_limits<std::size_t>::max());
  auto [ds, dr] = chan::bounded<Done>(std::numeric_limits<std::size_t>::max());
  DeviceThread t;
  t.commands_ = std::move(cs);
  t.replies_ = std::move(rr);
  t.done_ = std::move(dr);
  t.stop_ = std::make_shared<std::atomic<bool>>(false);
  t.published_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto worker =
      std::make_shared<Worker>(std::move(make_hal), std::move(cr), std::move(rs), std::move(ds), t.stop_, t.published_);
  try {
    t.thread_ = qor_ffi::os::start_thread("qor-audio-device", [worker]() mutable {
      worker->run();
      // The thread gives up its reference as soon as run() returns, not when the callable is
      // destroyed.
      worker.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

// Does nothing after a join. Otherwise it may block for up to five seconds, and the replies
// collected meanwhile are discarded.
DeviceThread::~DeviceThread() {
  if (thread_.joinable()) (void)join(std::chrono::seconds(5));
}

DeviceThread::SendResult DeviceThread::send(Command& c) {
  switch (commands_.try_send(c)) {
    case chan::SendResult::Sent: return SendResult::Sent;
    case chan::SendResult::Full: return SendResult::Full;
    case chan::SendResult::Closed: return SendResult::Gone;
  }
  return SendResult::Gone;
}

std::optional<Reply> DeviceThread::try_recv() {
  std::optional<Reply> r;
  if (replies_.try_recv(r) != chan::RecvStatus::Got) return std::nullopt;
  return r;
}

// Done can be received only once, so the result is remembered. A closed channel counts too: it
// means the worker's end is gone.
bool DeviceThread::finished() {
  if (done_seen_) return true;
  std::optional<Done> d;
  const auto st = done_.try_recv(d);
  done_seen_ = st == chan::RecvStatus::Got || st == chan::RecvStatus::Closed;
  return done_seen_;
}

DeviceThread::Joined DeviceThread::join(std::chrono::milliseconds timeout) {
  Joined out;
  // A handle with no stop flag, such as a moved-from one, has no thread to wait for and gives an
  // empty result.
  if (!stop_) return out;
  // The flag does the stopping; the command below just wakes a worker asleep on its queue. If the
  // queue is full the worker has commands to wake for, and it sees the flag between them.
  stop_->store(true, std::memory_order_release);
  Command shutdown = command::Shutdown{};
  (void)commands_.try_send(shutdown);
  const auto deadline = Clock::now() + timeout;
  auto take_replies = [&] {
    while (auto r = try_recv()) out.replies.push_back(std::move(*r));
  };
  for (;;) {
    take_replies();
    if (finished()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::optional<Done> d;
    // Waits in slices of at most 5 ms so that replies keep being collected until Done or the
    // deadline.
    const auto st = done_.recv_until(d, std::min(deadline, now + std::chrono::milliseconds(5)));
    if (st == chan::RecvStatus::Got || st == chan::RecvStatus::Closed) done_seen_ = true;
  }
  // Picks up replies sent between the last drain and Done.
  take_replies();
  out.done = done_seen_;
  if (thread_.joinable()) {
    // Joined only after Done, when little is left for the thread to do. Past the deadline it is
    // detached instead, and it can go on running because it shares ownership of the atomics it
    // uses.
    if (out.done) thread_.join();
    else thread_.detach();
  }
  return out;
}

}  // namespace qor_graph::input_thread
