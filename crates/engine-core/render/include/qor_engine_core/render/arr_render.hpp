#pragma once
// Arrangement renders: the running job's shared cells, the completions of
// the last finished jobs and the render lock. The cancel, the status and the
// tick are the desk's (arr_render_serve.hpp); the start and the lock are the
// engine control's (src/arr_render/). Control thread only, except the
// three atomic cells a running job shares with the render worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

namespace qor_engine_core::arr_render {

/// The job a render worker runs; the control thread reads its cells.
struct Running {
  std::optional<std::string> plugins_job;
  std::string job_id;
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point last_progress{};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<float>> progress = std::make_shared<std::atomic<float>>(0.0f);
  std::shared_ptr<std::atomic<std::uint32_t>> output = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::uint64_t render_number = 0;
  std::uint32_t outputs = 0;
};

struct ArrRender {
  static constexpr std::size_t kRemembered = 8;

  std::optional<Running> running;
  /// (job id, completion), oldest first.
  std::vector<std::pair<std::string, qor_json::Value>> finished;
  /// Holders by kind; a kind is present only while it has one.
  std::map<std::string, std::int64_t> locks;
  std::uint64_t job_counter = 0;

  /// The holders of every kind together.
  std::int64_t holders() const;
  /// Adds a holder of `kind`.
  void hold(const std::string& kind);
  /// Removes a holder of `kind`, or of the first kind held when `kind` holds none.
  void release(const std::string& kind);
  /// Keeps a finished job's completion, dropping the oldest past 8.
  void remember(std::string_view job_id, const qor_json::Value& completion);
  /// The remembered completion of a job.
  const qor_json::Value* completion(std::string_view job_id) const;
  /// Null, or {"jobId", "output", "outputs", "progress"} of the running job.
  qor_json::Value render_json() const;
  /// {"held", "holders", "kinds"}.
  qor_json::Value lock_json() const;
};

}  // namespace qor_engine_core::arr_render
