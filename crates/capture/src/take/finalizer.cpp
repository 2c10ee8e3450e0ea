/*
 * Turns finished chunks into final files on one thread and hashes them on a second, posting the
 * results as events. Jobs reach FinalizeLoop through the JobQueue; a finished take is posted first
 * and then put into the HashLane, where hash_loop picks it up. The Finalizer owns both threads and
 * ends the finalising thread before it closes the lane. finish waits for outstanding hashes, while
 * shutdown reports them as failed and lets the hash thread go.
 */
#include "qor_capture/finalizer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qor_capture/sync.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/digest.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"
#include "take/job_queue.hpp"

namespace qor_capture::take {

namespace {

constexpr int kAttempts = 4;
// Doubles after each failed attempt: the four attempts are separated by waits of 50, 100 and 200
// ms, 350 ms in all.
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr unsigned kNameRetries = 999;
constexpr std::size_t kHashRead = 1 << 20;
constexpr std::string_view kSuperseded = "superseded: a newer capture thread recovers it";

struct HashJob {
  Path path;
  std::uint64_t frames = 0;
  TakeId take_id = 0;
};

// The hash thread's queue.
struct HashLane {
  std::mutex m;
  std::condition_variable wake;
  std::deque<HashJob> queue;
  // A copy of the job being hashed. Whoever clears it under the lock, hash_loop or shutdown, posts
  // its receipt, so a job is never reported twice.
  std::optional<HashJob> current;
  // Tells hash_loop to end once the queue is empty; jobs still queued are hashed first.
  bool closing = false;
  // Interrupts a running hash before its next read; atomic because it is read without the lock.
  std::atomic<bool> abandon{false};
};

HashReceipt failed_receipt(const HashJob& j, std::string error) {
  HashReceipt r;
  r.path = j.path;
  r.frames = j.frames;
  r.take_id = j.take_id;
  r.error = std::move(error);
  return r;
}

std::string hex(const qor_ffi::digest::Sha256::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

void hash_loop(const std::shared_ptr<HashLane>& lane, const EventPoster& poster) {
  for (;;) {
    HashJob job;
    {
      std::unique_lock l(lane->m);
      lane->wake.wait(l, [&] { return !lane->queue.empty() || lane->closing; });
      if (lane->queue.empty()) return;
      job = std::move(lane->queue.front());
      lane->queue.pop_front();
      lane->current = job;
    }
    // Starts out as an error, so that an exception during the hash still ends in a "readFailed"
    // receipt.
    IoResult<HashReceipt> r = std::unexpected(IoError::named(IoKind::Other, "panicked"));
    try {
      r = hash_receipt_until(job.path, job.frames, lane->abandon);
    } catch (...) {
      qor_ffi::crash_log::caught("qor-audio-hash");
    }
    std::optional<HashReceipt> receipt;
    {
      std::lock_guard l(lane->m);
      // A shutdown that took the job out has reported it already.
      if (!lane->current) continue;
      lane->current.reset();
    }
    if (r) {
      r->take_id = job.take_id;
      receipt = std::move(*r);
    } else {
      receipt = failed_receipt(job, "readFailed");
    }
    // Posted outside the lane's lock so that a slow poster never holds up a shutdown.
    poster(Hashed{std::move(*receipt)}, std::nullopt);
  }
}

class FinalizeLoop {
 public:
  FinalizeLoop(std::shared_ptr<JobQueue> q, EventPoster poster, std::shared_ptr<HashLane> lane, inflight::GateRef gate,
               std::shared_ptr<std::atomic<std::uint32_t>> backlog)
      : q_(std::move(q)),
        poster_(std::move(poster)),
        lane_(std::move(lane)),
        gate_(std::move(gate)),
        backlog_(std::move(backlog)) {}

  void run() {
    while (auto job = q_->pop()) {
      std::visit([this](auto& j) { handle(j); }, *job);
    }
  }

 private:
  void handle(Relay& r) { poster_(std::move(r.event), std::nullopt); }
  void handle(Post& p) {
    try {
      if (p.run) p.run();
    } catch (...) {
      qor_ffi::crash_log::caught("qor-audio-finalize");
    }
  }
  void handle(SyncDir& s) {
    // The scope is entered before the gate is checked, so the gate can't close unnoticed between
    // the check and the work.
    inflight::GateScope scope(gate_);
    if (gate_ && gate_->closed()) return;
    if (!sync::dir(s.folder) && s.failed) s.failed->store(true, std::memory_order_release);
  }
  void handle(Prune& p) {
    inflight::GateScope scope(gate_);
    if (gate_ && gate_->closed()) return;
    (void)inflight::journal_prune_told(p.journal);
  }
  void handle(Finish& f) {
    // Set once an event is out, so that an exception after that point doesn't post a second
    // outcome for the same take.
    bool posted = false;
    try {
      inflight::GateScope scope(gate_);
      finish(f, posted);
    } catch (...) {
      qor_ffi::crash_log::caught("qor-audio-finalize");
      if (!posted) poster_(left(f, "the finalizer panicked"), std::nullopt);
    }
    // Reached after success, failure and exception alike, so that the backlog doesn't keep
    // counting a job that is over.
    backlog_->fetch_sub(1, std::memory_order_acq_rel);
    f.chunk.reset();
  }

  Event left(const Finish& f, std::string reason) const {
    return Left{f.take_id, f.chunk_index, f.chunk ? f.chunk->tmp : Path(), std::move(reason), f.last, f.end_reason};
  }

  // Picks the name (recording it in the journal when it is not the wanted
  // one) and finalises; an existing name is picked again at once.
  IoResult<Path> attempt(Chunk& c) {
    for (unsigned again = 0;; ++again) {
      Path name;
      // A writer that has already linked its file keeps that name on a retry; a fresh one would
      // leave the take with a second name.
      if (c.writer.linked()) {
        name = *c.writer.linked();
      } else {
        auto free = wav::free_name(c.wanted, c.wanted, c.tmp);
        if (!free) return std::unexpected(free.error());
        name = *free;
        // The journal gets the differing name before the file does, so that recovery after a crash
        // looks in the right place.
        if (name != c.wanted) {
          auto noted = inflight::set_final(c.journal.folder, c.journal.gate, c.tmp.string(), name.string());
          if (!noted) return std::unexpected(noted.error());
        }
      }
      auto done = c.writer.finalize_with(name, true);
      // EEXIST means another file took the name after free_name chose it, so a new one is picked
      // without a wait. Other errors go back to finish, which waits and retries.
      if (done || !done.error().is(EEXIST) || c.writer.failed() || again >= kNameRetries) return done;
    }
  }

  void finish(Finish& f, bool& posted) {
    Chunk& c = *f.chunk;
    // Posts Left without touching the file, which a newer thread may already be recovering.
    if (gate_ && gate_->closed()) {
      poster_(left(f, std::string(kSuperseded)), std::nullopt);
      posted = true;
      return;
    }
    auto backoff = kFirstBackoff;
    IoResult<Path> done = std::unexpected(IoError::named(IoKind::Other, "not finalised"));
    for (int n = 1; n <= kAttempts; ++n) {
      done = attempt(c);
      // A failed writer can't succeed on another try, so the waits are skipped.
      if (done || n == kAttempts || c.writer.failed()) break;
      std::this_thread::sleep_for(backoff);
      backoff *= 2;
    }
    if (!done) {
      poster_(left(f, done.error().text()), std::nullopt);
      posted = true;
      return;
    }
    inflight::Tell tell(c.told, gate_, c.sidecar);
    Finished ev{f.take_id,
                f.chunk_index,
                *done,
                f.rate,
                f.channels,
                f.start_frame,
                f.end_frame,
                f.duration_ms,
                f.opening_boundary,
                f.closing_boundary,
                f.late_frames,
                f.end_reason,
                f.last,
                f.bounds_unknown};
    const bool sent = poster_(std::move(ev), tell);
    posted = true;
    // Sent but passed on to nobody who will fire it: the outcome is out, so let the entry go.
    if (sent && !tell.is_fired() && !tell.handed_over()) tell.written();
    // Queued after the Finished event was posted, so the take's Hashed event follows it. The
    // length is a difference: frames 48000 to 144000 make 96000.
    queue_hash(HashJob{*done, f.end_frame - f.start_frame, f.take_id});
  }

  void queue_hash(HashJob j) {
    {
      std::lock_guard l(lane_->m);
      if (!lane_->closing) {
        lane_->queue.push_back(std::move(j));
        lane_->wake.notify_one();
        return;
      }
    }
    // A closing lane takes no more jobs, so the take gets a failed receipt instead of none. It is
    // posted after the lock is released.
    poster_(Hashed{failed_receipt(j, "shutdown")}, std::nullopt);
  }

  std::shared_ptr<JobQueue> q_;
  EventPoster poster_;
  std::shared_ptr<HashLane> lane_;
  inflight::GateRef gate_;
  std::shared_ptr<std::atomic<std::uint32_t>> backlog_;
};

// The poster's sender; empty once the finaliser is finished. Shared with
// every poster function, which may outlive the finaliser.
struct PostSlot {
  std::mutex m;
  std::optional<JobSender> sender;
};

}  // namespace

// The shared parts are held by shared_ptr because the threads, handles and poster functions keep
// their own references and may outlive this object.
struct Finalizer::Inner {
  std::shared_ptr<JobQueue> queue = std::make_shared<JobQueue>();
  JobSender own;
  std::shared_ptr<PostSlot> slot = std::make_shared<PostSlot>();
  std::shared_ptr<std::atomic<std::uint32_t>> backlog = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<HashLane> lane = std::make_shared<HashLane>();
  EventPoster poster;
  std::thread finalize_thread;
  std::thread hash_thread;

  // Closes this side of the channel and waits for the finaliser thread.
  void drain() {
    // Both senders held here must go, or the queue would still count a sender and the join could
    // wait for ever. Handles given out carry senders too.
    own.reset();
    {
      // The lock is released before the join, because a running job may call the poster function,
      // which takes the same mutex.
      std::lock_guard l(slot->m);
      slot->sender.reset();
    }
    if (finalize_thread.joinable()) finalize_thread.join();
  }
};

// Reads the file in 1 MiB pieces and checks stop before each read, so an interrupted hash gives an
// error and no partial digest. The frame count is copied from the caller, and take_id is left for
// the caller to fill in.
IoResult<HashReceipt> hash_receipt_until(const Path& path, std::uint64_t frames, const std::atomic<bool>& stop) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(IoError::last());
  qor_ffi::Fd fd(raw);
  qor_ffi::digest::Sha256 sha;
  std::vector<std::uint8_t> buf(kHashRead);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return std::unexpected(IoError::named(IoKind::Other, "interrupted"));
    const auto n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  HashReceipt r;
  r.path = path;
  r.sha256 = hex(std::move(sha).finalize());
  r.device = static_cast<std::int64_t>(st.st_dev);
  r.inode = st.st_ino;
  r.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds joined into one number: 2 s and 5 ns become 2000000005.
  r.mtime_ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  r.ctime_ns =
      static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  r.frames = frames;
  return r;
}

Finalizer::Finalizer(std::unique_ptr<Inner> in) : in_(std::move(in)) {}
Finalizer::Finalizer(Finalizer&&) noexcept = default;
Finalizer& Finalizer::operator=(Finalizer&& o) noexcept {
  if (this != &o) {
    // Completes the work of the finaliser being replaced before taking over the other, so the
    // assignment can block.
    if (in_) std::move(*this).finish();
    in_ = std::move(o.in_);
  }
  return *this;
}
// Blocks like finish, pending hashes included, unless the object was moved from or already ended.
Finalizer::~Finalizer() {
  if (in_) std::move(*this).finish();
}

IoResult<Finalizer> Finalizer::start(EventPoster poster, inflight::GateRef gate) {
  auto in = std::make_unique<Inner>();
  in->own = JobSender(in->queue);
  in->slot->sender.emplace(in->queue);
  in->poster = poster;
  try {
    in->finalize_thread =
        qor_ffi::os::start_thread("qor-audio-finalize", [loop = FinalizeLoop(in->queue, poster, in->lane,
                                                                             std::move(gate), in->backlog)]() mutable {
          (void)qor_ffi::os::set_thread_qos_user_initiated();
          loop.run();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code().value()));
  }
  try {
    in->hash_thread = qor_ffi::os::start_thread("qor-audio-hash", [lane = in->lane, poster]() {
      (void)qor_ffi::os::set_thread_qos_utility();
      hash_loop(lane, poster);
    });
  } catch (const std::system_error& e) {
    // The first thread is already running and must be joined; destroying a joinable std::thread
    // ends the process.
    in->drain();
    return std::unexpected(IoError::os(e.code().value()));
  }
  return Finalizer(std::move(in));
}

FinalizerHandle Finalizer::handle() const { return FinalizerHandle{in_->own, in_->backlog, in_->poster}; }

std::function<bool(std::function<void()>)> Finalizer::poster() const {
  // Captures just the slot, so the function stays callable after the Finalizer is gone. It then
  // runs the work on the caller's thread and returns false; true means that it was queued.
  return [slot = in_->slot](std::function<void()> run) {
    std::unique_lock l(slot->m);
    if (!slot->sender) {
      // Unlocked before the call, because run may use this poster again and would block on the
      // same mutex.
      l.unlock();
      if (run) run();
      return false;
    }
    return slot->sender->send(Post{std::move(run)});
  };
}

void Finalizer::finish() && {
  auto in = std::move(in_);
  // The finalising thread ends first, so that its last takes are in the lane before closing is set
  // and are still hashed.
  in->drain();
  {
    std::lock_guard l(in->lane->m);
    in->lane->closing = true;
  }
  in->lane->wake.notify_all();
  if (in->hash_thread.joinable()) in->hash_thread.join();
}

// Still finalises the queued chunks, but doesn't wait for their hashes: each outstanding one gets
// a "shutdown" receipt.
void Finalizer::shutdown() && {
  auto in = std::move(in_);
  in->drain();
  std::vector<HashJob> gone;
  {
    std::lock_guard l(in->lane->m);
    in->lane->closing = true;
    in->lane->abandon.store(true, std::memory_order_release);
    // Taking the current job out tells hash_loop that its receipt is dealt with, so it posts
    // nothing when the interrupted hash returns.
    if (in->lane->current) gone.push_back(std::move(*in->lane->current));
    in->lane->current.reset();
    for (auto& j : in->lane->queue) gone.push_back(std::move(j));
    in->lane->queue.clear();
  }
  in->lane->wake.notify_all();
  // Posted after the lock is released, so a slow poster doesn't hold up the hash thread.
  for (const auto& j : gone) in->poster(Hashed{failed_receipt(j, "shutdown")}, std::nullopt);
  // It stops at its next read; it holds its own references to the lane and the poster.
  if (in->hash_thread.joinable()) in->hash_thread.detach();
}

}  // namespace qor_capture::take
