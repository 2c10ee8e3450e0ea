#pragma once
// An arrangement render job: built on the control thread, run on the render
// worker ("qor-scene-render"), and its completion back on the control
// thread. The worker owns the job; it shares only the cancel flag, the
// progress cell and the output-index cell with the running record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_engine_core/render/render_job.hpp"
#include "qor_graph/desc.hpp"
#include "qor_guard/path.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::arr_render {

/// Where a hosted bus effect sits, for the notices about its slot.
struct HostedFx {
  std::string bus_key;
  std::uint32_t fx_index = 0;
  std::string plugin_id;
};
using HostedMap = std::map<qor_model::uuid::Uuid, HostedFx>;

/// One arrangement render as the worker runs it.
struct Job {
  std::string job_id;
  /// (output path, the plan it renders), in request order.
  std::vector<std::pair<std::filesystem::path, qor_compile::arrangement::ArrPlan>> outputs;
  /// The whole cued plan (the warm-up's).
  qor_compile::arrangement::ArrPlan whole;
  qor_graph::desc::StemMap stems;
  qor_model::types::ProjectPtr project;
  double rate = 48000;
  std::int32_t bit_depth = 32;
  std::uint32_t block_frames = 512;
  std::uint64_t start_frame = 0, frames = 0;
  std::chrono::nanoseconds budget{};
  std::optional<std::chrono::nanoseconds> block_pause;
  std::uint64_t render_number = 0;
  std::optional<render_job::JobPlugins> plugins;
  HostedMap hosted;
  std::vector<qor_json::Value> skipped;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<float>> progress;
  std::shared_ptr<std::atomic<std::uint32_t>> output;
  /// The file the temporaries are noted in before they are made (swept at the next start).
  std::optional<std::filesystem::path> ledger;
};

/// A finished job, posted to the control thread.
struct Done {
  std::vector<qor_json::Value> results, skipped, notices;
  std::string status = "done";
  std::optional<std::string> error_code, error;
  std::optional<std::vector<qor_json::Value>> silenced;
  std::uint64_t render_number = 0;
};

/// Why a pass (or a verdict) stopped.
struct Fail {
  /// `Prepare` is a refresh of the hosted chains that the host did not confirm.
  enum class Kind : std::uint8_t { Cancelled, Deadline, Graph, Write, Silenced, Prepare };
  Kind kind = Kind::Cancelled;
  std::string text;
  std::vector<qor_json::Value> records;
};

/// The hosted chains of a running job: bound into each pass plan, prepared
/// fresh between outputs, judged after each pass.
struct Hosted {
  render_job::Ready ready;
  /// Each chain's rendered blocks when it was last prepared fresh.
  std::vector<std::uint64_t> counters;
  bool refreshed = false;

  /// The plan with its hosted bus effects bound to the current links.
  qor_compile::arrangement::ArrPlan plan(const qor_compile::arrangement::ArrPlan& p) const;
  /// Fresh prepares of the chains that rendered blocks since the last
  /// refresh (all of them the first time), their notices and latencies taken
  /// over. `written` of the render's `outputs` were written before it: a
  /// failure's text names them.
  std::expected<void, Fail> refresh(render_job::JobPlugins& plugins, const std::atomic<bool>& cancel,
                                    std::size_t written = 0, std::size_t outputs = 0);
  /// One record for each chain that faulted or that the host let go (every
  /// chain when the host let the job go, else those whose down event came
  /// since the last verdict): silenced; a chain's cancel: cancelled.
  std::expected<void, Fail> verdict(render_job::JobPlugins& plugins, const HostedMap& hosted, std::size_t output);
};

/// A failure's completion words: (status, error code, error). `write_path`
/// names the output a write failure is told for.
struct Words {
  std::string status, code, error;
};
Words failed_by(const Fail& f, std::string_view write_path);

/// Takes an interleaved stereo block.
using Sink = std::function<std::expected<void, Fail>(std::span<const float>)>;

/// One pass of `plan` over the job's range; only a written pass moves the progress cell.
std::expected<void, Fail> render_pass(const Job& job, const qor_compile::arrangement::ArrPlan& plan, const Sink& sink,
                                      bool written);

/// Render worker: the whole job to its completion.
Done run(Job job, const qor_guard::path::LivePathGuard* guard);

/// The output record of one written file.
qor_json::Value output_record(const std::string& path, std::uint64_t frames, double rate, std::int32_t bit_depth,
                              double peak_db, double rms_db, double render_ms);

/// The temporary an output is written as: "<path>.tmp.<pid>.<render number>".
std::filesystem::path temp_of(const std::filesystem::path& output, std::uint64_t render_number);
/// Notes a temporary in the ledger before it is made; false when it cannot be noted.
bool ledger_note(const std::filesystem::path& ledger, const std::filesystem::path& temp);
/// Removes the ledger's temporaries of processes that are gone (regular
/// files only, never a link's target), keeping the entries of live ones.
std::size_t ledger_sweep(const std::filesystem::path& ledger);

/// Whether a progress event is due at `now` after one at `last`.
bool progress_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);

}  // namespace qor_engine_core::arr_render
