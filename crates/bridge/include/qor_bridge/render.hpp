#pragma once
// Offline render jobs: a render runs the live child's render chains (regions
// with the render-set flags, 3) block by block on the render worker, each
// block exchanged through the chain's region and waited for within a block
// budget, since an offline render must not lose output.
//
// Threads: the render worker alone calls `render_visit` and `block` for a
// job; any thread reads `fault` and `stats`. Every shared field is atomic:
// the first fault wins a seq_cst swap and its payload is stored with release
// ordering. `render_visit` allocates nothing (its staging lives on its
// stack) and builds no text; texts are made when a fault is read.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "qor_bridge/rt/exchange.hpp"

namespace qor_bridge::region {
class Region;
}

namespace qor_bridge::render {

using Duration = std::chrono::nanoseconds;

struct RenderConfig {
  Duration block_budget = std::chrono::seconds(30);
  Duration wait_slice = std::chrono::milliseconds(250);
  /// Any thread: the budget from `block_budget_from_env`, a 250 ms slice.
  static RenderConfig from_env();
};

/// The block budget of QOR_SANDBOX_OFFLINE_BLOCK_BUDGET_MS: 30 s when unset,
/// empty or not all digits, or 0 or above 30000; 250 ms below 250.
Duration block_budget_from_env();
/// The same rule on a given value (none: unset).
Duration block_budget_from(const char* value);

// ---- admission ----

struct Admission {
  std::uint64_t host_bytes = 0, free_bytes = 0;
  std::uint32_t live_chains = 0, render_chains = 0;
  bool operator==(const Admission&) const = default;
};

struct MemoryReadings {
  std::uint64_t host_bytes = 0;  ///< the larger of the host's resident size and footprint
  std::uint64_t free_bytes = 0;
  std::uint32_t live_chains = 0, render_chains = 0;
};

/// Control side: whether a render set of `render_chains` may open beside
/// the child's `live_chains`, from the memory now; a refusal is its text.
std::expected<Admission, std::string> admit_render_set_now(std::uint32_t child_pid, std::uint32_t live_chains,
                                                           std::uint32_t render_chains);
/// The decision on given readings (`pressure`: the level when it was read).
std::expected<Admission, std::string> admit_render_set_at(const MemoryReadings& m, std::optional<int> pressure);

// ---- faults ----

enum class Fault : std::uint32_t {
  NotRenderSet,
  Frames,
  Midi,
  Params,
  ShortBuffer,
  SplitBlock,
  Cancelled,
  Timeout,
  Abandoned,
  Skipped,
  PluginFailed,
  Inputs
};

/// What a failed job reports.
struct RenderError {
  struct NotRenderSet {
    std::uint32_t flags = 0;
  };
  struct Refused {
    std::string text;
  };
  struct Cancelled {
    std::uint64_t block = 0;
  };
  struct Timeout {
    std::uint64_t block = 0;
    Duration budget{};
  };
  struct Abandoned {};
  struct Skipped {
    std::uint32_t status = 0;
    std::uint64_t block = 0;
  };
  struct PluginFailed {
    std::uint32_t status = 0;
    std::uint64_t block = 0;
  };
  std::variant<NotRenderSet, Refused, Cancelled, Timeout, Abandoned, Skipped, PluginFailed> v;
  std::string message() const;
};

/// The fault and its payload word worded, with the job's block budget.
RenderError worded(Fault f, std::uint64_t payload, Duration budget);

// ---- the job ----

/// One block as the visit stages it (on its stack).
struct StagedBlock {
  static constexpr std::uint32_t kFrames = 512, kMidi = 1024, kParams = 64;
  struct Midi {
    std::uint32_t offset = 0;
    std::array<std::uint8_t, 3> bytes{};
  };
  struct Param {
    std::uint32_t target = 0;
    float value = 0;
  };
  std::array<std::array<float, kFrames>, 2> input;
  std::array<Midi, kMidi> midi;
  std::array<Param, kParams> params;
  std::uint32_t midi_count = 0, param_count = 0;
  std::uint32_t frames = 0;
  double beats = 0, tempo = 120, seconds = 0;
  std::uint64_t sample_pos = 0;
  double loop_start = 0, loop_end = 0, bar_start = 0;
  std::uint32_t flags = 0, time_sig = 0;
};

struct Stats {
  std::uint64_t blocks = 0, slow_waits = 0, non_finite = 0;
  bool operator==(const Stats&) const = default;
};

/// One render chain's job, shared by the render worker and the control side.
class RenderJob {
 public:
  RenderJob(RenderConfig config, std::shared_ptr<std::atomic<bool>> cancel, std::uint32_t param_count);
  static std::shared_ptr<RenderJob> create(RenderConfig config, std::shared_ptr<std::atomic<bool>> cancel,
                                           std::uint32_t param_count) {
    return std::make_shared<RenderJob>(config, std::move(cancel), param_count);
  }

  /// Render worker: exchanges one staged block; false (and the first fault
  /// kept) when it failed. `left` and `right` receive the output.
  bool block(const rt::ChainLink& link, const StagedBlock& staged, std::span<float> left,
             std::span<float> right) noexcept;
  /// Render worker: the first half of `block`: posts `staged`, its input
  /// read from `left` and `right`, and returns without waiting; false (and
  /// the first fault kept) when it was refused.
  bool post(const rt::ChainLink& link, const StagedBlock& staged, std::span<const float> left,
            std::span<const float> right) noexcept;
  /// Render worker: the second half: waits for the block `post` left and
  /// writes its output into `left` and `right`; false (the first fault
  /// kept) when it failed or nothing was posted.
  bool collect(const rt::ChainLink& link, std::span<float> left, std::span<float> right) noexcept;
  /// Whether a posted block waits for `collect`.
  bool posted() const noexcept { return waiting_ != 0; }
  /// Any thread: the first fault, worded.
  std::optional<RenderError> fault() const;
  Stats stats() const noexcept;
  /// Render worker, between passes: the next block sends every parameter
  /// value again, changed or not.
  void resend_params() noexcept;
  const RenderConfig& config() const noexcept { return config_; }

 private:
  friend bool render_post(RenderJob&, const rt::ChainLink&, const rt::BlockContext&, std::span<float>, std::span<float>,
                          std::span<const rt::MidiEvent>, std::span<const double>) noexcept;
  friend bool render_visit(RenderJob&, const rt::ChainLink&, const rt::BlockContext&, std::span<float>,
                           std::span<float>, std::span<const rt::MidiEvent>, std::span<const double>) noexcept;
  void record(Fault f, std::uint64_t payload) noexcept;
  bool post_into(const rt::ChainLink& link, const StagedBlock& staged, std::span<const float> left,
                 std::span<const float> right, std::size_t out_room) noexcept;

  std::vector<std::atomic<std::uint32_t>> last_;
  std::uint64_t next_ = 0;
  /// The block `post` left for `collect` (0: none), its frames and when it went.
  std::uint64_t waiting_ = 0;
  std::uint32_t waiting_frames_ = 0;
  std::chrono::steady_clock::time_point posted_at_{};
  std::atomic<std::uint64_t> payload_{0};
  std::atomic<std::uint64_t> blocks_{0}, slow_{0}, non_finite_{0};
  std::shared_ptr<std::atomic<bool>> cancel_;
  RenderConfig config_;
  std::atomic<std::uint32_t> code_{0};
};

/// Render worker: one block of one render chain. The buffers hold the input
/// and receive the output; true when they hold the chain's output, false
/// when they were cleared to silence.
bool render_visit(RenderJob& job, const rt::ChainLink& link, const rt::BlockContext& cx, std::span<float> left,
                  std::span<float> right, std::span<const rt::MidiEvent> events,
                  std::span<const double> params) noexcept;
/// Render worker: `render_visit` up to the post, so that a render's other
/// chains can post their blocks before it waits for any: true when the
/// block was posted (`RenderJob::collect` with the same buffers then
/// finishes it), false when the buffers were cleared to silence.
bool render_post(RenderJob& job, const rt::ChainLink& link, const rt::BlockContext& cx, std::span<float> left,
                 std::span<float> right, std::span<const rt::MidiEvent> events,
                 std::span<const double> params) noexcept;

/// One offline exchange's outcome.
struct Exchanged {
  std::uint32_t status = 0;
  std::uint64_t non_finite = 0, timeouts = 0, sequence = 0;
};
struct ExchangeFault {
  Fault fault = Fault::NotRenderSet;
  std::uint64_t payload = 0;
  std::uint64_t timeouts = 0;
};

/// Render worker: checks `staged` against the region and posts it as block
/// `sequence`, its input planes read from `left` and `right`, the output to
/// come into buffers of `out_room` samples; no wait.
std::expected<void, ExchangeFault> post_block(const region::Region& region, std::uint64_t sequence,
                                              const StagedBlock& staged, std::span<const float> left,
                                              std::span<const float> right, std::size_t out_room,
                                              const std::atomic<bool>& cancel) noexcept;
/// Render worker: waits for the result of block `sequence` of `frames`,
/// posted at `started`, within the budget, in slices, watching `cancel`,
/// and copies its output.
std::expected<Exchanged, ExchangeFault> collect_block(const region::Region& region, const RenderConfig& config,
                                                      std::uint64_t sequence, std::uint32_t frames,
                                                      std::chrono::steady_clock::time_point started,
                                                      std::span<float> left, std::span<float> right,
                                                      const std::atomic<bool>& cancel) noexcept;

/// Render worker: posts `staged` as block `sequence` and waits for its
/// result within the budget, in slices, watching `cancel`.
std::expected<Exchanged, ExchangeFault> exchange(const region::Region& region, const RenderConfig& config,
                                                 std::uint64_t sequence, const StagedBlock& staged,
                                                 std::span<float> left, std::span<float> right,
                                                 const std::atomic<bool>& cancel) noexcept;

}  // namespace qor_bridge::render
