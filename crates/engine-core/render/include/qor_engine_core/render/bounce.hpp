#pragma once
// Offline scene renders and file loads on the worker threads
// "qor-scene-render" and "qor-file-load": the render run (a written pass of
// raw floats, then the finals that normalise, limit, trim and encode into a
// WAV), the file check and hash of a load, and the worker loop that runs one
// job at a time from a queue of 2 and posts each result through the waker.
//
// Everything but `Spawned`'s calls runs on a worker thread; `Spawned` is the
// control thread's handle.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_engine_core/render/render_job.hpp"
#include "qor_engine_core/render/render_options.hpp"
#include "qor_graph/control.hpp"
#include "qor_guard/path.hpp"
#include "qor_model/document/types.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::bounce {

using render::Outcome;
using render::RenderOptions;

/// The 104-byte stereo header of a render file of `frames` frames.
std::vector<std::uint8_t> wav_header(std::int32_t bit_depth, std::uint64_t frames, double rate);
/// Appends one sample in the bit depth's encoding.
void encode(std::vector<std::uint8_t>& out, std::int32_t bit_depth, float x);
/// Removes what is at the path, then creates it exclusively (mode 0666); the
/// descriptor or the system's error text.
std::expected<int, std::string> create_fresh(const std::filesystem::path& p);

/// The written pass's figures.
struct PassStats {
  std::uint64_t frames = 0;
  double rms_sum = 0;
  std::uint64_t rms_count = 0;
  float peak = 0;
};

/// Why a pass or the finals stopped.
enum class PassStop : std::uint8_t { Cancelled = 0, Deadline = 1, File = 2, Preroll = 3 };
/// The outcome `run` makes of a stop code, with the temporary's path text.
Outcome stop_outcome(PassStop stop, const std::string& path);

using Cancel = std::shared_ptr<std::atomic<bool>>;
using Instant = std::chrono::steady_clock::time_point;

/// Reads the float temporary back once into the output temporary.
std::expected<Outcome, PassStop> finals(double rate, const RenderOptions& options, const PassStats& stats,
                                        const std::filesystem::path& floats, const std::filesystem::path& output,
                                        const std::atomic<bool>& cancel, Instant deadline);

/// One scene render, built on the control thread and owned by the worker.
struct Job {
  RenderOptions options;
  std::optional<render_job::JobPlugins> plugins;
  std::vector<render_job::SlotNotice> slot_notices;
  /// The scene as the render plays it, put into `project`.
  qor_model::types::ScenePtr scene;
  std::filesystem::path folder;
  std::filesystem::path output;
  qor_model::types::ProjectPtr project;
  Cancel cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t number = 0;
  render::RenderSamples samples;
  double rate = 48000;
  std::uint64_t frame_cap = 0;
  Instant deadline{};
  std::optional<std::chrono::nanoseconds> block_pause;
  /// The render-cache record a finished file is published as.
  std::optional<render_cache::RecordSpec> record;
  /// A registered render: the finished file is staged as a part inside this package.
  std::optional<std::filesystem::path> stage_into;
};

/// The two temporaries of a render: dropping removes the float one, and
/// the output one unless it was moved into place.
struct Temps {
  std::filesystem::path floats, output;
  bool moved = false;
  Temps() = default;
  Temps(const Temps&) = delete;
  Temps& operator=(const Temps&) = delete;
  ~Temps();
};

/// One block into `buf` (2 × block samples) as a device callback runs it:
/// the optional pause, the block inside the allocation guard (a busy cell
/// leaves it silent and counts a miss), then the control's tick.
void render_block(std::optional<std::chrono::nanoseconds> pause, qor_graph::control::Control& control,
                  qor_graph::control::RealtimeCell& cell, std::vector<float>& buf);

/// The path's bytes with the suffix appended.
std::filesystem::path suffixed(const std::filesystem::path& p, std::string_view suffix);

/// Runs one scene render to its outcome. `guard` is the worker's (none: refused).
Outcome run(Job job, const qor_guard::path::LivePathGuard* guard, std::set<std::filesystem::path>& swept);

// ---- file loads ----

struct LoadJob {
  std::string path;
  std::uint64_t number = 0;
};
/// A loaded file: its path and the SHA-256 of its bytes.
struct Loaded {
  std::string path;
  std::array<std::uint8_t, 32> digest{};
};
/// A failed load.
struct LoadFail {
  struct TooLong {
    std::uint64_t decoded = 0, limit = 0;
  };
  struct Database {};
  std::variant<TooLong, Database, std::string> why;
  LoadFail(std::string message) : why(std::move(message)) {}    // NOLINT: made from text
  LoadFail(const char* message) : why(std::string(message)) {}  // NOLINT
  explicit LoadFail(TooLong t) : why(t) {}
  explicit LoadFail(Database d) : why(d) {}
  /// The answer object of the failed load.
  qor_json::Value reply() const;
};
/// The decoded size a player may take.
inline constexpr std::uint64_t kLoadLimit = 33554432;
std::expected<Loaded, LoadFail> load(const LoadJob& job, const qor_guard::path::LivePathGuard* guard);

// ---- the worker ----

/// Work another subsystem builds whole: run on the worker with the
/// worker's live-path guard (none when it could not be made); what it
/// returns is posted through the waker, and `failed` is posted instead when
/// `run` throws.
struct Task {
  std::function<std::any(const qor_guard::path::LivePathGuard*)> run;
  std::function<std::any()> failed;
};

/// What a worker runs: a scene render, a file load, the render cache's records work or a task.
struct Work {
  std::variant<std::unique_ptr<Job>, LoadJob, render_cache::RecordJob, Task> what;
};
/// A finished scene render, posted through the waker.
struct RenderDone {
  std::uint64_t number = 0;
  Outcome outcome;
  std::optional<render_cache::Published> published;
  /// The staged part of a registered render's file, or why staging failed;
  /// none when nothing was staged.
  std::optional<std::expected<qor_package::chunk_index::BlobPart, std::string>> staged;
};

/// Copies a finished file into a new part of the package's ".cache/tmp".
std::expected<qor_package::chunk_index::BlobPart, std::string> stage_file(const std::filesystem::path& file,
                                                                          const std::filesystem::path& package);
/// A finished file load, posted through the waker.
struct LoadDone {
  std::uint64_t number = 0;
  std::expected<Loaded, LoadFail> result;
};

/// A started worker: its queue of 2, its stop flag and its thread.
class Spawned {
 public:
  Spawned() = default;
  Spawned(Spawned&&) = default;
  Spawned& operator=(Spawned&&) = default;
  ~Spawned();
  /// Offers a job without blocking; false (the job dropped) when the worker
  /// is stopping, its queue holds 2 jobs or it has ended.
  bool send(Work work);
  /// Stops the worker, waiting at most 5 s (then it is left running).
  void stop();
  const std::string& name() const;

  struct Shared;

 private:
  friend std::expected<Spawned, std::string> spawn_named(qor_wire::service::Waker waker, std::string name);
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

/// Starts the named worker; the system's error text when the thread does not start.
std::expected<Spawned, std::string> spawn_named(qor_wire::service::Waker waker, std::string name);

}  // namespace qor_engine_core::bounce
