/*
 * Keeps the job queue's count of senders in step with the JobSender objects that refer to it, so
 * copying adds one and reset drops one.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qor_capture/take_events.hpp"
#include "take/job_queue.hpp"

namespace qor_capture::take {

Path sidecar_path(const Path& tmp) { return Path(tmp.string() + ".json"); }

JobSender::JobSender(std::shared_ptr<JobQueue> q) : q_(std::move(q)) {
  if (q_) q_->add_sender();
}
JobSender::JobSender(const JobSender& o) : q_(o.q_) {
  if (q_) q_->add_sender();
}
// The count stays as it is, because the moved-from sender is left empty.
JobSender::JobSender(JobSender&& o) noexcept : q_(std::move(o.q_)) {}
JobSender& JobSender::operator=(JobSender o) noexcept {
  std::swap(q_, o.q_);
  return *this;
}
JobSender::~JobSender() { reset(); }

void JobSender::reset() {
  if (!q_) return;
  q_->drop_sender();
  q_.reset();
}

bool JobSender::send(Job job) const {
  if (!q_) return false;
  q_->push(std::move(job));
  return true;
}

}  // namespace qor_capture::take
