#pragma once
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "qor_engine_core/render_cache.hpp"
#include "render_cache/state.hpp"

namespace qor_engine_core::render_cache {

/// Any thread may offer; the thread runs one records job at a time.
class RecordsThread {
 public:
  static constexpr std::size_t kQueue = 2;
  static std::expected<std::shared_ptr<RecordsThread>, std::string> spawn(qor_wire::service::Waker waker);
  /// Closes the queue and waits for the queued jobs.
  ~RecordsThread();
  /// Never waits: false when the queue is full.
  bool offer(RecordJob& job);

 private:
  struct Shared;
  RecordsThread() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qor_engine_core::render_cache
