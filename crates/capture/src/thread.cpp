/*
 * Runs the capture thread, which owns the rings and carries out take commands, and provides the
 * handle that controls it. spawn_with joins the two by channels for commands, replies and the
 * returned consumer. The body claims the journal, starts the finaliser, runs recovery, serves
 * commands while pumping the open take, then stops the take before shutting the finaliser down.
 * Replies leave through the Outbox, shared by the body, the finaliser's poster and the handle.
 * join and abandon close the gate first and the outbox second, then collect the replies still
 * queued.
 */
#include "qor_capture/thread.hpp"

#include <limits>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "qor_capture/finalizer.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"

namespace qor_capture::thread {

namespace {

constexpr auto kIdle = std::chrono::milliseconds(5);
constexpr std::uint64_t kSkipSamples = 1024;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Moved into the thread. The outbox, gate and stop flag are shared with the handle, so they
// outlive whichever side goes first.
struct Ctx {
  chan::Receiver<Command> commands;
  inflight::Path journal_folder;
  std::string boot_session;
  std::shared_ptr<Outbox> outbox;
  inflight::GateRef gate;
  std::shared_ptr<std::atomic<bool>> stop;
  bool interactive = false;
};

// Pending recovery and folder refusals already read as full messages; other errors get the prefix.
std::string open_error_text(const IoError& e) {
  if (inflight::is_recovery_pending(e)) return e.text();
  if (auto refused = take::DirRefused::of(e)) return *refused;
  return fmt::format("Failed to create output file: {}", e.text());
}

class Body {
 public:
  Body(Ctx ctx, cap::CaptureConsumer rings) : ctx_(std::move(ctx)), rings_(std::move(rings)) {}

  // Answers the consumer to hand back.
  cap::CaptureConsumer run() {
    if (ctx_.interactive) (void)qor_ffi::os::set_thread_qos_user_interactive();
    journal_ = inflight::claim(ctx_.gate, ctx_.journal_folder);
    auto fin = take::Finalizer::start(Outbox::poster(ctx_.outbox), ctx_.gate);
    if (!fin) {
      // The thread stays up without a finaliser so that opens get an answer, the rings keep
      // draining and the consumer can be handed back.
      refuse_all(fin.error().text());
      return std::move(rings_);
    }
    fin_.emplace(std::move(*fin));
    auto post = fin_->poster();
    // A told take leaves the journal as soon as it is told: a take's last
    // chunk is told after the take's own prune, and an entry left behind
    // would be judged again (and reported lost once its file is moved).
    ctx_.outbox->set_executor([post, journal = journal_](inflight::Tell::Job job) {
      (void)post([job = std::move(job), journal] {
        job();
        (void)inflight::journal_prune_told(journal);
      });
    });
    // Recovery finishes before any take can open. The last callback runs between its steps to keep
    // commands answered and the rings empty; false from it asks recovery to stop.
    inflight::recover_with(
        journal_.folder, ctx_.gate, ctx_.boot_session,
        [this](inflight::RecoveryOutcome o, std::optional<inflight::Tell> t) {
          return ctx_.outbox->send(reply::Recovery{std::move(o)}, std::move(t));
        },
        [this] { return poll_recovery(); });
    if (stopping_) {
      std::move(*fin_).shutdown();
      return std::move(rings_);
    }
    (void)ctx_.outbox->send(reply::RecoveryDone{}, std::nullopt);
    serve();
    // serve can return with a take still open. Its last chunk must be queued before the finaliser
    // shuts down.
    stop_take(std::nullopt);
    std::move(*fin_).shutdown();
    return std::move(rings_);
  }

 private:
  bool stop_flag() const { return ctx_.stop->load(std::memory_order_acquire); }

  void refuse_all(const std::string& why) {
    // Waits up to 5 ms for a command and empties the rings when none came. Marks and take stops
    // fall through, as there is no take they could concern.
    for (;;) {
      std::optional<Command> c;
      const auto st = ctx_.commands.recv_until(c, std::chrono::steady_clock::now() + kIdle);
      if (st == chan::RecvStatus::Closed || stop_flag()) return;
      if (st != chan::RecvStatus::Got) {
        drop_blocks(rings_);
        continue;
      }
      if (auto* o = std::get_if<command::OpenTake>(&*c)) {
        (void)ctx_.outbox->send(reply::Opened{o->id, fmt::format("no finalizer thread: {}", why)}, std::nullopt);
      } else if (auto* r = std::get_if<command::Rebind>(&*c)) {
        rings_ = std::move(r->consumer);
      } else if (std::holds_alternative<command::Shutdown>(*c)) {
        return;
      }
    }
  }

  // Handles the waiting commands without blocking. Shutdown sets the flag but does not leave the
  // loop, so an OpenTake queued behind it still gets its answer. False means stop, and run reads
  // stopping_ afterwards.
  bool poll_recovery() {
    drop_blocks(rings_);
    for (;;) {
      std::optional<Command> c;
      const auto st = ctx_.commands.try_recv(c);
      if (st == chan::RecvStatus::Closed) {
        stopping_ = true;
        break;
      }
      if (st != chan::RecvStatus::Got) break;
      if (auto* o = std::get_if<command::OpenTake>(&*c)) {
        (void)ctx_.outbox->send(reply::Opened{o->id, std::string(kRecoveryPendingText)}, std::nullopt);
      } else if (auto* r = std::get_if<command::Rebind>(&*c)) {
        rings_ = std::move(r->consumer);
      } else if (std::holds_alternative<command::Shutdown>(*c)) {
        stopping_ = true;
      }
    }
    if (stop_flag()) stopping_ = true;
    return !stopping_;
  }

  void serve() {
    for (;;) {
      std::optional<Command> c;
      // Rings that no producer holds any more (the placeholder of an engine
      // with no input open, or a closed device's) receive nothing: what they
      // hold is dropped and the next command is all there is to wait for (a
      // shutdown sends one too). The count cannot rise again: only this
      // thread holds the rings then.
      const bool idle = !take_ && (!rings_.shared() || rings_.shared().use_count() == 1);
      if (idle) drop_blocks(rings_);
      const auto st = idle ? ctx_.commands.recv(c) : ctx_.commands.try_recv(c);
      if (st != chan::RecvStatus::Got) {
        if (st == chan::RecvStatus::Closed || stop_flag()) return;
        // Reached when no command is waiting, so a queued command runs before the next pump.
        if (take_) {
          take_->pump(rings_, take::Clock::now());
        } else {
          drop_blocks(rings_);
        }
        std::this_thread::sleep_for(kIdle);
        continue;
      }
      // The flag is read after each command too, which ends the loop even when no Shutdown fitted
      // into the channel.
      if (!handle(*c) || stop_flag()) return;
    }
  }

  // False to leave the loop.
  bool handle(Command& c) {
    if (auto* o = std::get_if<command::OpenTake>(&c)) {
      // A new take replaces the open one, which ends with its bounds unknown. If the new one
      // cannot open, no take is left.
      stop_take(std::nullopt);
      auto w = take::TakeWriter::open_with(std::move(o->options), fin_->handle(), journal_);
      if (w) {
        take_.emplace(std::move(*w));
        (void)ctx_.outbox->send(reply::Opened{o->id, std::nullopt}, std::nullopt);
      } else {
        (void)ctx_.outbox->send(reply::Opened{o->id, open_error_text(w.error())}, std::nullopt);
      }
    } else if (auto* m = std::get_if<command::Mark>(&c)) {
      if (take_) take_->mark(m->value, m->host_ns);
    } else if (auto* s = std::get_if<command::StopTake>(&c)) {
      stop_take(s->at);
    } else if (auto* r = std::get_if<command::Rebind>(&c)) {
      // The take must stop first: stopping drains the old rings, which the next line replaces.
      stop_take(std::nullopt);
      rings_ = std::move(r->consumer);
    } else {
      return false;
    }
    return true;
  }

  // Does nothing without a take, so callers need not check. The result is ignored because the
  // writer sends its events itself.
  void stop_take(std::optional<take::StopPoint> at) {
    if (!take_) return;
    (void)take_->stop(rings_, take::Clock::now(), at);
    take_.reset();
  }

  Ctx ctx_;
  cap::CaptureConsumer rings_;
  inflight::Journal journal_;
  // Declared before take_, so if an exception unwinds the body the take and its job sender are
  // destroyed before the finaliser.
  std::optional<take::Finalizer> fin_;
  std::optional<take::TakeWriter> take_;
  bool stopping_ = false;
};

}  // namespace

// ------------------------------------------------------------------ outbox

Outbox::Outbox(chan::Sender<Reply> sender, bool deferred_tells)
    : sender_(std::move(sender)), deferred_(deferred_tells) {}

// Queues a reply and settles its tell. The lock is held throughout, so close cannot slip in
// halfway. Event and Recovery replies can carry a tell; others go out plain. In deferred mode the
// tell travels with the reply as Told. False means nothing was queued.
bool Outbox::send(Reply r, std::optional<inflight::Tell> tell) {
  std::lock_guard l(sender_m_);
  if (!sender_) return false;
  const bool carries = std::holds_alternative<reply::Event>(r) || std::holds_alternative<reply::Recovery>(r);
  if (!tell || !carries) return sender_->try_send(r) == chan::SendResult::Sent;
  if (deferred_) {
    // Copied under its own lock, so set_executor waits for the copy and not for the whole send.
    inflight::Tell::Executor ex;
    {
      std::lock_guard e(exec_m_);
      ex = exec_;
    }
    // With an executor the tell's work is routed through it; before one is set, the tell is marked
    // as handed over instead.
    inflight::Tell t = ex ? tell->defer_via(ex) : *tell;
    if (!ex) t.mark_handed_over();
    std::variant<reply::Event, reply::Recovery> inner =
        std::holds_alternative<reply::Event>(r)
            ? std::variant<reply::Event, reply::Recovery>(std::get<reply::Event>(std::move(r)))
            : std::variant<reply::Event, reply::Recovery>(std::get<reply::Recovery>(std::move(r)));
    Reply told = reply::Told{std::move(inner), t};
    return sender_->try_send(told) == chan::SendResult::Sent;
  }
  const bool sent = sender_->try_send(r) == chan::SendResult::Sent;
  // Marked after the reply was queued, so a failed send does not count as told.
  if (sent) tell->written();
  return sent;
}

// Once this returns, later sends answer false and no reply can be added, so the drain that follows
// in join or abandon gets everything.
void Outbox::close() {
  std::lock_guard l(sender_m_);
  sender_.reset();
}

void Outbox::set_executor(inflight::Tell::Executor ex) {
  std::lock_guard e(exec_m_);
  exec_ = std::move(ex);
}

take::EventPoster Outbox::poster(const std::shared_ptr<Outbox>& box) {
  // The captured pointer keeps the outbox alive for as long as the finaliser holds the poster.
  return [box](take::Event e, std::optional<inflight::Tell> t) {
    return box->send(reply::Event{std::move(e)}, std::move(t));
  };
}

// Pops each stamp and skips the frames it announces, so stamps and samples stay in step. In stereo
// a step is 512 frames: a block of 1200 goes as 512, 512 and 176.
void drop_blocks(cap::CaptureConsumer& rings) noexcept {
  if (!rings.shared()) return;
  const std::uint64_t step = std::max<std::uint64_t>(kSkipSamples / rings.shared()->channels(), 1);
  while (auto b = rings.pop_stamp()) {
    std::uint64_t left = static_cast<std::uint32_t>(b->words[3]);
    while (left > 0) {
      const std::uint64_t n = rings.skip(std::min(left, step));
      // Fewer frames are there than the stamp announced; without this the loop would not end.
      if (n == 0) break;
      left -= n;
    }
  }
}

// ------------------------------------------------------------------ handle

CaptureThread::~CaptureThread() {
  // stop_ is null after join, abandon, a move or a failed spawn, and then there is nothing to
  // halt. The destructor does not wait for the thread.
  if (stop_) halt();
}

// Both signals are needed. Shutdown wakes a thread blocked in recv; if the channel is full and it
// cannot be queued, the waiting commands wake the thread and it sees the flag after the first.
void CaptureThread::halt() {
  stop_->store(true, std::memory_order_release);
  Command c = command::Shutdown{};
  (void)commands_.try_send(c);
}

chan::SendResult CaptureThread::send(Command& c) { return commands_.try_send(c); }

std::optional<Reply> CaptureThread::try_recv() {
  std::optional<Reply> r;
  if (replies_.try_recv(r) != chan::RecvStatus::Got) return std::nullopt;
  return r;
}

// Waits in slices of at most 10 ms and collects replies in between; a timeout of 25 ms gives
// slices of about 10, 10 and 5. The consumer stays empty on a timeout or if the body threw.
CaptureThread::Joined CaptureThread::join(std::chrono::milliseconds timeout) && {
  Joined out;
  halt();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (auto r = try_recv()) out.replies.push_back(std::move(*r));
    std::optional<cap::CaptureConsumer> back;
    const auto wait = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    const auto st = returned_.recv_until(back, wait);
    if (st == chan::RecvStatus::Got) {
      out.consumer = std::move(back);
      break;
    }
    if (st == chan::RecvStatus::Closed || std::chrono::steady_clock::now() >= deadline) break;
  }
  // Matters most after a timeout: a thread still running finds the gate closed at its next pump
  // and abandons its take. The outbox is closed before the last drain so that nothing arrives
  // after it.
  gate_->close();
  outbox_->close();
  while (auto r = try_recv()) out.replies.push_back(std::move(*r));
  stop_.reset();
  return out;
}

// Like join but without waiting, so no consumer comes back.
std::vector<Reply> CaptureThread::abandon() && {
  halt();
  gate_->close();
  outbox_->close();
  std::vector<Reply> out;
  while (auto r = try_recv()) out.push_back(std::move(*r));
  stop_.reset();
  return out;
}

// Got and Closed both mean the body is over. The answer is cached because the consumer can be
// received just once.
bool CaptureThread::finished() {
  if (finished_) return true;
  std::optional<cap::CaptureConsumer> back;
  const auto st = returned_.try_recv(back);
  if (st == chan::RecvStatus::Got || st == chan::RecvStatus::Closed) finished_ = true;
  return finished_;
}

std::expected<CaptureThread, std::string> spawn_with(cap::CaptureConsumer consumer, inflight::Path journal_folder,
                                                     std::string boot_session, bool interactive) {
  CaptureThread h;
  auto [cmd_tx, cmd_rx] = chan::bounded<Command>(kCommands);
  // Unbounded, like the return channel, so the capture thread does not lose a reply to a full
  // queue. Commands are bounded, and send reports when they do not fit.
  auto [rep_tx, rep_rx] = chan::bounded<Reply>(kUnbounded);
  auto [ret_tx, ret_rx] = chan::bounded<cap::CaptureConsumer>(kUnbounded);
  h.gate_ = inflight::Gate::next();
  h.stop_ = std::make_shared<std::atomic<bool>>(false);
  h.outbox_ = std::make_shared<Outbox>(std::move(rep_tx), interactive);
  h.commands_ = std::move(cmd_tx);
  h.replies_ = std::move(rep_rx);
  h.returned_ = std::move(ret_rx);
  Ctx ctx{std::move(cmd_rx), std::move(journal_folder), std::move(boot_session), h.outbox_, h.gate_, h.stop_,
          interactive};
  try {
    std::thread t = qor_ffi::os::start_thread("qor-audio-capture", [ctx = std::move(ctx), rings = std::move(consumer),
                                                                    ret = std::move(ret_tx)]() mutable {
      try {
        Body body(std::move(ctx), std::move(rings));
        cap::CaptureConsumer back = body.run();
        (void)ret.try_send(back);
      } catch (...) {
        // The consumer is dropped with the body; the handle sees the return channel close.
        qor_ffi::crash_log::caught("qor-audio-capture");
      }
    });
    // No thread handle is kept; the end shows as a value on the return channel, or as its closing
    // when ret is destroyed.
    t.detach();
  } catch (const std::system_error& e) {
    // No thread is running, so h must not try to halt one when it is destroyed.
    h.stop_.reset();
    return std::unexpected(std::string(e.what()));
  }
  return h;
}

// The flag turns on both the raised thread priority and the deferred tells.
std::expected<CaptureThread, std::string> spawn_deferred(cap::CaptureConsumer consumer, inflight::Path journal_folder,
                                                         std::string boot_session) {
  return spawn_with(std::move(consumer), std::move(journal_folder), std::move(boot_session), true);
}

}  // namespace qor_capture::thread
