// The basis thread: works out, off the control thread, whether cached
// renders still match their scenes. It reads only the shared snapshot of
// each job and its own memo; results go back only through the waker.
#include <atomic>
#include <system_error>

#include "qor_engine_core/base/channel.hpp"
#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/render/render_cache.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/thread.hpp"

namespace qor_engine_core::render_cache {

struct BasisWorker::Shared {
  Channel<BasisJob> queue{kQueue};
  std::atomic<bool> ended{false};
};

BasisDone compute_bases(media::BasisMemo& memo, const BasisJob& job) {
  BasisDone out;
  out.ask = job.ask;
  for (const auto& item : job.items) {
    out.names.push_back(job.project ? media::scene_basis_of(memo, *job.project, item.scene, item.options)
                                    : std::nullopt);
    std::uint64_t law = 1;
    if (job.project)
      if (const auto id = facade::scene_of(*job.project, item.scene))
        if (const auto scene = job.project->scene(*id)) law = media::scene_law(*scene, item.options).value_or(1);
    out.laws.push_back(law);
  }
  memo.prune_unshared();
  return out;
}

std::expected<std::unique_ptr<BasisWorker>, std::string> BasisWorker::spawn(qor_wire::service::Waker waker) {
  std::unique_ptr<BasisWorker> w(new BasisWorker());
  w->shared_ = std::make_shared<Shared>();
  try {
    w->thread_ =
        qor_ffi::os::start_thread("qor-render-basis", [shared = w->shared_, waker = std::move(waker)]() mutable {
          (void)qor_ffi::os::set_thread_qos_utility();
          try {
            media::BasisMemo memo;
            while (auto job = shared->queue.recv()) (void)waker.wake(compute_bases(memo, *job));
          } catch (...) {
            // A failure inside the thread ends it; later offers find the queue closed.
          }
          shared->queue.close();
          shared->ended.store(true, std::memory_order_release);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return w;
}

BasisWorker::~BasisWorker() {
  if (shared_) shared_->queue.close();
  if (thread_.joinable()) thread_.join();
}

bool BasisWorker::offer(BasisJob& job) {
  return shared_->queue.offer_back(job) == Channel<BasisJob>::Offer::Sent;
}

void BasisWorker::close() { shared_->queue.close(); }

bool BasisWorker::ended() const noexcept { return shared_->ended.load(std::memory_order_acquire); }

}  // namespace qor_engine_core::render_cache
