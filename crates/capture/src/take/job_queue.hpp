#pragma once
// The finaliser's unbounded job channel: many senders, one receiver; the
// receiver sees it closed once every sender is gone and nothing is left.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "qor_capture/take_events.hpp"

namespace qor_capture::take {

struct JobQueue {
  std::mutex m;
  std::condition_variable readable;
  std::deque<Job> jobs;
  std::size_t senders = 0;

  void add_sender() {
    std::lock_guard l(m);
    ++senders;
  }
  void drop_sender() {
    {
      std::lock_guard l(m);
      --senders;
    }
    readable.notify_all();
  }
  void push(Job j) {
    {
      std::lock_guard l(m);
      jobs.push_back(std::move(j));
    }
    readable.notify_one();
  }
  /// Finaliser thread: the next job, or none once closed and drained.
  std::optional<Job> pop() {
    std::unique_lock l(m);
    readable.wait(l, [&] { return !jobs.empty() || senders == 0; });
    if (jobs.empty()) return std::nullopt;
    Job j = std::move(jobs.front());
    jobs.pop_front();
    return j;
  }
};

}  // namespace qor_capture::take
