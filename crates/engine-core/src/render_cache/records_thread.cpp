// The thread that runs the render cache's records jobs one at a time and
// posts each `RecordDone` through the waker. It stands where the render
// worker's records work belongs: one queue of 2, never waited on.
#include <atomic>
#include <system_error>
#include <thread>

#include "qor_engine_core/import.hpp"
#include "qor_ffi/thread_name.hpp"
#include "qor_guard/path.hpp"
#include "render_cache/records_thread.hpp"

namespace qor_engine_core::render_cache {

struct RecordsThread::Shared {
  import::Channel<RecordJob> queue{kQueue};
};

RecordsThread::~RecordsThread() {
  if (shared_) shared_->queue.close();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::shared_ptr<RecordsThread>, std::string> RecordsThread::spawn(qor_wire::service::Waker waker) {
  std::shared_ptr<RecordsThread> t(new RecordsThread());
  t->shared_ = std::make_shared<Shared>();
  try {
    t->thread_ = std::thread([shared = t->shared_, waker = std::move(waker)]() mutable {
      qor_ffi::os::set_thread_name("qor-scene-render");
      std::optional<PathGuard> guard;
      if (auto g = qor_guard::path::LivePathGuard::make()) {
        guard = [live = std::move(*g)](const std::filesystem::path& p) -> std::optional<std::string> {
          auto ok = live.check(p);
          return ok ? std::nullopt : std::optional<std::string>(ok.error().message());
        };
      }
      while (auto job = shared->queue.recv()) {
        try {
          (void)waker.wake(run(*job, guard ? &*guard : nullptr));
        } catch (...) {
          // A job that throws answers nothing; the control's in-flight slot
          // stays until the project changes, as for a job that never ran.
        }
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

bool RecordsThread::offer(RecordJob& job) {
  return shared_->queue.offer_back(job) == import::Channel<RecordJob>::Offer::Sent;
}

}  // namespace qor_engine_core::render_cache
