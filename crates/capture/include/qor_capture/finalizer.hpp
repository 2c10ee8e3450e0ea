#pragma once
// The finaliser: "qor-audio-finalize" turns closed take chunks into finished
// files under free final names, "qor-audio-hash" computes the SHA-256 of each
// finished file, so full flushes, hard links, folder syncs and hashing never
// run on the capture thread.
//
// Threads. Take writers (capture thread) send jobs through one unbounded
// channel; the finaliser thread handles them strictly in the order received
// and posts events through the capture thread's poster in that order. The
// hash lane has its own mutex and condition variable; its abandon flag is an
// atomic the hash thread reads between reads. Every finish, folder sync and
// prune runs inside the capture generation's gate, so a newer generation can
// wait for it before taking the journal over. Both threads catch whatever a
// job throws, note it in the crash log and go on with the next job.

#include <atomic>
#include <functional>
#include <memory>

#include "qor_capture/io.hpp"
#include "qor_capture/take_events.hpp"

namespace qor_capture::take {

/// Reads the file into SHA-256 1 MiB at a time, checking `stop` before each
/// read ("interrupted" when set). Any thread.
[[nodiscard]] IoResult<HashReceipt> hash_receipt_until(const Path& path, std::uint64_t frames,
                                                       const std::atomic<bool>& stop);

class Finalizer {
 public:
  /// Capture thread: starts both threads; the error of one that did not start.
  [[nodiscard]] static IoResult<Finalizer> start(EventPoster poster, inflight::GateRef gate);
  Finalizer(Finalizer&&) noexcept;
  Finalizer& operator=(Finalizer&&) noexcept;
  /// `finish` when not finished or shut down yet.
  ~Finalizer();

  /// What take writers clone.
  FinalizerHandle handle() const;
  /// A function that runs a closure on the finaliser thread after the jobs
  /// queued so far (true); once the finaliser is finished it runs the
  /// closure at once on the caller's thread (false); a failed send drops it
  /// (false). Any thread.
  std::function<bool(std::function<void()>)> poster() const;
  /// Closes the channel, waits for every queued job, then for the hash
  /// thread to hash everything still queued.
  void finish() &&;
  /// Closes the channel and waits for the finaliser thread, then reports the
  /// hashing not done yet as "shutdown" without waiting for the hash thread.
  void shutdown() &&;

 private:
  struct Inner;
  explicit Finalizer(std::unique_ptr<Inner> in);
  std::unique_ptr<Inner> in_;
};

}  // namespace qor_capture::take
