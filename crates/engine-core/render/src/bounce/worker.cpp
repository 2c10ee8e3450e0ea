// The render and file-load workers: one thread each, one job at a time from a
// queue of 2, every job under a panic catch, results posted through the waker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "qor_audio/decode/header.hpp"
#include "qor_engine_core/render/bounce.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/crash_log.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/files.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_guard/content.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::bounce {

namespace {
// Runs jobs of four kinds on a named thread: renders, records work, general tasks and file loads.
// send puts work on a small queue, worker_loop takes it off, runs it and hands the result to the
// waker, and stop ends the thread and waits a limited time for it. Handle and thread each own a
// share of the same state, so either can go first. stage_file and load do the file work for two of
// those kinds, and LoadFail turns a refused load into its JSON reply.
constexpr std::size_t kQueue = 2;
}  // namespace

// The mutex guards queue, closed and ended.
struct Spawned::Shared {
  Shared(std::string n, qor_wire::service::Waker w) : name(std::move(n)), waker(std::move(w)) {}
  std::string name;
  qor_wire::service::Waker waker;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Work> queue;
  /// The sender is gone (stop or drop): the worker leaves once idle.
  bool closed = false;
  // Atomic because the worker also reads it after a job, without the lock.
  std::atomic<bool> stop{false};
  // Set by the worker as its last act under the lock; stop waits for it.
  bool ended = false;
};

namespace {

// Both callables must give the same type. The fallback runs outside the try, so an exception from
// it would leave this function.
template <class F, class Fallback>
auto caught(std::string_view label, F&& f, Fallback&& fallback) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    qor_ffi::crash_log::caught(label);
    return fallback();
  }
}

}  // namespace

// Copies the file into a new part in the package, 1 MiB at a time, and returns the finished part.
// Each failure comes back as text.
std::expected<qor_package::chunk_index::BlobPart, std::string> stage_file(const std::filesystem::path& file,
                                                                          const std::filesystem::path& package) {
  using qor_package::chunk_index::PartWriter;
  auto part = PartWriter::create(package);
  if (!part) return std::unexpected(fmt::format("staging the rendered file: {}", part.error().message()));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("staging the rendered file: {}", std::strerror(errno)));
  // Takes over the descriptor, so every return below closes it.
  const qor_ffi::Fd owned(fd);
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("staging the rendered file: {}", std::strerror(errno)));
    if (n == 0) break;
    if (auto w = part->write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))); !w)
      return std::unexpected(fmt::format("staging the rendered file: {}", w.error().message()));
  }
  auto done = std::move(*part).finish();
  if (!done) return std::unexpected(fmt::format("staging the rendered file: {}", done.error().message()));
  return std::move(*done);
}

namespace {

void worker_loop(const std::shared_ptr<Spawned::Shared>& s) {
  (void)qor_ffi::os::set_thread_qos_utility();
  // Made once for the thread's life. If that fails, g stays null and is passed on as such: run and
  // load then refuse their jobs.
  auto made = qor_guard::path::LivePathGuard::make();
  std::optional<qor_guard::path::LivePathGuard> guard;
  if (made) guard.emplace(std::move(*made));
  const auto* g = guard ? &*guard : nullptr;
  // The records work checks its mastering parts through the same guard.
  const render_cache::PathGuard check = [g](const std::filesystem::path& p) -> std::optional<std::string> {
    // g is used here without a test, so this function may be handed on only when g is set; the
    // records branch passes null otherwise.
    auto ok = g->check(p);
    return ok ? std::nullopt : std::optional<std::string>(ok.error().message());
  };
  // These two live across jobs: swept keeps run from sweeping a folder again, and memo is shared
  // by the record publishes.
  std::set<std::filesystem::path> swept;
  media::BasisMemo memo;
  for (;;) {
    Work w;
    {
      std::unique_lock lock(s->m);
      s->cv.wait(lock, [&] { return !s->queue.empty() || s->closed; });
      // Once stop is set, work still queued is not started. A closed queue without stop would be
      // worked off first.
      if (s->queue.empty() || s->stop.load()) break;
      // Taken out under the lock but run without it, so send doesn't wait for a job. One job can
      // run while two wait; a further send is refused.
      w = std::move(s->queue.front());
      s->queue.pop_front();
    }
    std::any result;
    if (auto* job = std::get_if<std::unique_ptr<Job>>(&w.what)) {
      // Number, record and staging folder are taken out first, because the job itself is moved
      // into run.
      const std::uint64_t number = (*job)->number;
      auto spec = std::move((*job)->record);
      const auto stage_into = std::move((*job)->stage_into);
      Outcome o = caught(
          "bounce.render", [&] { return run(std::move(**job), g, swept); },
          [] { return Outcome::failed("", "Render exception: internal error"); });
      // The emptied job is freed before the staging and record work starts.
      job->reset();
      // Staged before publishing: an eviction may take the cache's file.
      std::optional<std::expected<qor_package::chunk_index::BlobPart, std::string>> staged;
      if (o.success && stage_into)
        staged = caught(
            "bounce.stage", [&] { return stage_file(o.output_path, *stage_into); },
            []() -> std::expected<qor_package::chunk_index::BlobPart, std::string> {
              return std::unexpected("staging the rendered file: internal error");
            });
      std::optional<render_cache::Published> published;
      // A failed render is neither staged nor recorded. A failure in either step travels beside
      // the outcome and leaves its success as it was.
      if (o.success && spec)
        published = caught(
            "bounce.record",
            [&] { return render_cache::record_publish(*spec, o.output_path, memo, o.duration_seconds); },
            [] {
              render_cache::Published p;
              p.error = "the record: internal error";
              return p;
            });
      result = RenderDone{number, std::move(o), std::move(published), std::move(staged)};
    } else if (auto* records = std::get_if<render_cache::RecordJob>(&w.what)) {
      try {
        result = render_cache::run(*records, g ? &check : nullptr);
      } catch (...) {
        // The records work that failed answers nothing; its request stays in flight until the project changes.
        qor_ffi::crash_log::caught("bounce.records");
        continue;
      }
    } else if (auto* task = std::get_if<Task>(&w.what)) {
      // The task supplies its own failure result, so an exception is still answered.
      result = caught("bounce.task", [&] { return task->run(g); }, [&] { return task->failed(); });
    } else {
      const auto& lj = std::get<LoadJob>(w.what);
      auto r = caught(
          "bounce.load", [&] { return load(lj, g); },
          []() -> std::expected<Loaded, LoadFail> { return std::unexpected(LoadFail("internal error")); });
      result = LoadDone{lj.number, std::move(r)};
    }
    // After a stop the finished result is dropped, not posted.
    if (s->stop.load()) break;
    (void)s->waker.wake(std::move(result));
  }
  std::lock_guard lock(s->m);
  // Frees the work that was not started, then reports the end under the lock, so that stop can't
  // miss the wake-up.
  s->queue.clear();
  s->ended = true;
  s->cv.notify_all();
}

}  // namespace

std::expected<Spawned, std::string> spawn_named(qor_wire::service::Waker waker, std::string name) {
  Spawned out;
  out.shared_ = std::make_shared<Spawned::Shared>(name, std::move(waker));
  try {
    // The thread holds its own share of the state, so it stays valid even if the handle lets go of
    // a thread that is still busy.
    out.thread_.emplace(qor_ffi::os::start_thread(name, [s = out.shared_] { worker_loop(s); }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

// Returns false at once when the queue is full or the worker is gone; the work is then destroyed
// with the parameter. It doesn't wait for room.
bool Spawned::send(Work work) {
  if (!shared_) return false;
  std::lock_guard lock(shared_->m);
  if (shared_->closed || shared_->ended || shared_->queue.size() >= kQueue) return false;
  shared_->queue.push_back(std::move(work));
  shared_->cv.notify_all();
  return true;
}

const std::string& Spawned::name() const {
  // Gives the returned reference something lasting to point at when there is no state, as after
  // stop.
  static const std::string none;
  return shared_ ? shared_->name : none;
}

// A second call, or one on a handle whose state has been moved away, returns at once.
void Spawned::stop() {
  if (!shared_) return;
  std::unique_lock lock(shared_->m);
  shared_->stop.store(true);
  shared_->closed = true;
  shared_->cv.notify_all();
  // The wait gives up the mutex, which the worker needs in order to set ended. A job longer than 5
  // s runs out the wait.
  const bool ended = shared_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->ended; });
  lock.unlock();
  if (thread_) {
    if (ended) {
      thread_->join();
    } else {
      qor_ffi::console::err("qor-core: qor-scene-render did not stop within 5 s; not joined");
      // The detached worker can finish its job on its own share of the state; its result is
      // dropped because stop is set.
      thread_->detach();
    }
    thread_.reset();
  }
  shared_.reset();
}

Spawned::~Spawned() { stop(); }

// Too-long and database refusals get a code and a reason. Other failures share one general
// message, so their detail doesn't reach the reply.
qor_json::Value LoadFail::reply() const {
  using qor_json::Object;
  using qor_json::Value;
  if (const auto* t = std::get_if<TooLong>(&why))
    return Value(
        Object{{"decodedBytes", Value::u64(t->decoded)},
               {"errorCode", Value("FILE_TOO_LONG_FOR_PREVIEW")},
               {"errorMessage",
                Value(fmt::format("File too long for the player: {} bytes decoded, the limit is {} (about {} s "
                                  "of stereo at 44.1 kHz)",
                                  t->decoded, t->limit, t->limit / 352800))},
               {"limit", Value::u64(t->limit)},
               {"success", Value(false)}});
  if (std::holds_alternative<Database>(why))
    return Value(
        Object{{"errorCode", Value("DATABASE_FILE_REFUSED")},
               {"errorMessage", Value("Failed to load file: it is a database file (SQLite), never loaded as audio")},
               {"success", Value(false)}});
  return Value(Object{{"errorMessage", Value("Failed to load file")}, {"success", Value(false)}});
}

// Checks that the file can be loaded and returns its path and SHA-256; no audio is decoded here.
// The cheap refusals come first, the read of the whole file last.
std::expected<Loaded, LoadFail> load(const LoadJob& job, const qor_guard::path::LivePathGuard* guard) {
  if (!guard) return std::unexpected(LoadFail("the live-path guard is unavailable"));
  if (auto ok = guard->check(job.path); !ok) return std::unexpected(LoadFail(ok.error().message()));
  // Opened non-blocking so that a named pipe can't hang the worker before the file type is known.
  auto fd = qor_ffi::os::open_read_nonblocking(job.path);
  if (!fd) return std::unexpected(LoadFail(fd.error().text()));
  struct stat sb{};
  // Asked of the open descriptor, so type and size belong to the file being read even if the path
  // changes meanwhile.
  if (::fstat(fd->get(), &sb) != 0) return std::unexpected(LoadFail(std::string(std::strerror(errno))));
  if (!S_ISREG(sb.st_mode)) return std::unexpected(LoadFail("not a regular file"));
  if (auto db = qor_guard::content::refuse_sqlite_file(fd->get(), job.path); !db)
    return std::unexpected(LoadFail(LoadFail::Database{}));
  // Back to blocking reads now that it is known to be a regular file.
  if (const int fl = ::fcntl(fd->get(), F_GETFL); fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(LoadFail(std::string(std::strerror(errno))));
  qor_audio::decode::PrefixFileSource src(fd->get(), {}, static_cast<std::uint64_t>(sb.st_size));
  auto header = qor_audio::decode::parse_header(src);
  if (!header) return std::unexpected(LoadFail(header.error().debug()));
  // The size as decoded to two channels, not the size on disk: a small compressed file can still
  // be over the limit.
  const auto decoded = header->decoded_bytes(2);
  if (!decoded) return std::unexpected(LoadFail("the decoded size is unknown"));
  if (*decoded == 0) return std::unexpected(LoadFail("no frames"));
  // Refused before the hash, so a file that is too long isn't read to its end.
  if (*decoded > kLoadLimit) return std::unexpected(LoadFail(LoadFail::TooLong{*decoded, kLoadLimit}));
  qor_package::hash::Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (off_t at = 0;;) {
    // Reads at its own offset, so the hash starts at byte 0 wherever the header parsing left the
    // file position.
    const ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LoadFail(std::string(std::strerror(errno))));
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return Loaded{job.path, sha.finalize()};
}

}  // namespace qor_engine_core::bounce
