#pragma once
// The plugin chains of a render: which runs of external slots a scene needs,
// the notices about single slots, and an opened render job's side on the
// render worker: the wait until its chains are loaded, the offline links the
// compiled graph exchanges its blocks through, the fresh prepares after a
// warm-up and the relink of chains whose latency moved.
//
// Control thread (planning and opening, in the engine control) and render
// worker (the job's wait and prepares). The worker reaches the live host
// only through the job's port: messages to the control thread, and the
// job's own event channel back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_bridge/render.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_compile/compile.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_package/blob.hpp"

namespace qor_engine_core::render_job {

namespace sv = qor_bridge::supervisor;
using qor_model::uuid::Uuid;

/// A notice about one slot of a render.
struct SlotNotice {
  std::optional<qor_model::uuid::Uuid> slot, owner;
  std::string code, reason;
  /// {"slotId", "ownerId", "code", "reason"}.
  qor_json::Value json() const;
};

/// One chain to host: the owner's run of enabled external slots.
struct ChainPlan {
  qor_model::uuid::Uuid owner;
  std::vector<std::pair<qor_model::uuid::Uuid, qor_model::types::SlotPtr>> entries;
  bool instrument = false;
};
inline constexpr std::size_t kChainMax = 32;
/// Every render chain's geometry: blocks of at most this many frames.
inline constexpr std::uint32_t kRenderBlockMax = 512;

/// Appends the runs of one chain.
void runs(const qor_model::uuid::Uuid& owner, const qor_model::types::Chain& slots, bool is_track,
          std::vector<ChainPlan>& plans);
/// Every track's chain, then every bus's.
std::vector<ChainPlan> plan(const qor_model::types::Scene& scene);

/// Why a render's plugins are not ready.
struct NotReady {
  enum class Kind : std::uint8_t { Load, Failed, Cancelled };
  Kind kind = Kind::Load;
  std::string text;
  std::string message() const;
};

/// The chains to load, each with the states it is restored from.
struct RenderLoad {
  std::uint64_t job = 0;
  std::vector<std::uint64_t> keys;
  std::vector<sv::ChainSpec> chains;
};
/// One chain to prepare fresh.
struct RenderPrepareFresh {
  std::uint64_t job = 0, key = 0;
};
/// The job is over: its chains go.
struct RenderRelease {
  std::uint64_t job = 0;
};
using ToControl = std::variant<RenderLoad, RenderPrepareFresh, RenderRelease>;

/// What the job's channel carries: a host event of one of its chains, or why
/// the host let the job go.
using JobEvent = std::variant<sv::Event, std::string>;

/// The worker's end of an opened job.
class JobPort {
 public:
  virtual ~JobPort() = default;
  /// The next event within `wait`; none on a time-out or once closed and empty.
  virtual std::optional<JobEvent> recv_for(std::chrono::nanoseconds wait) = 0;
  /// The host side is gone: nothing more will come.
  virtual bool closed() const = 0;
  /// Posts a message to the control thread and wakes it.
  virtual void post(ToControl message) = 0;
};

/// One opened chain of a job.
struct JobChain {
  sv::ChainSpec spec;
  std::vector<Uuid> slots;
  Uuid owner;
  /// (slot index, stateRef) of the slots restored from a stored state.
  std::vector<std::pair<std::uint32_t, std::string>> states;
  /// Parameter values sent with the first block of every pass: (target,
  /// normalised value), the target the slot index << 24 | the plugin's
  /// parameter index, in the order of the chain spec's targets.
  std::vector<std::pair<std::uint32_t, float>> params;
};

using Bytes = std::shared_ptr<const std::vector<std::byte>>;

/// The ready render set.
struct Ready {
  qor_compile::Bridges bridges;
  std::vector<std::shared_ptr<qor_bridge::rt::ChainLink>> links;
  std::vector<std::shared_ptr<qor_bridge::render::RenderJob>> jobs;
  /// The graph's links, one per chain, in chain order.
  std::vector<std::shared_ptr<qor_graph::bridge::ChainLink>> graph_links;
  std::vector<std::uint32_t> latencies;
  std::vector<std::vector<Uuid>> chain_slots;
  std::vector<SlotNotice> notices;

  /// The first fault of a chain, worded; none while every chain runs.
  std::optional<qor_bridge::render::RenderError> fault() const;
};

/// The result of one fresh prepare.
struct Reprepared {
  std::vector<Uuid> slots;
  std::vector<SlotNotice> notices;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> latency_moved;
  double ms = 0;
  /// {"slotId", "ms", "latencyMoved"}.
  qor_json::Value json() const;
};

/// A fresh prepare's failure: the host did not confirm, or the render was
/// cancelled. `subject`: the chain and the detail the message names.
struct PrepareError {
  bool cancelled = false;
  std::string message;
  std::string subject;
};

/// The text of a fresh prepare the host did not confirm, with what the render
/// wrote before it: "nothing was rendered" when it wrote nothing.
std::string unconfirmed_text(std::string_view subject, std::string_view written);
/// What a render of `outputs` outputs wrote when the first `written` were
/// written and kept: "nothing was rendered" for none, else the outputs
/// written and those not, by their index in the results.
std::string written_text(std::size_t written, std::size_t outputs);

/// An opened render job.
struct JobPlugins {
  std::unique_ptr<JobPort> port;
  std::uint64_t job = 0;
  std::vector<std::uint64_t> keys;
  std::vector<JobChain> chains;
  /// The engine's plugin-state blobs in memory: reference text and bytes.
  std::vector<std::pair<std::string, Bytes>> blobs;
  std::vector<SlotNotice> notices;
  std::optional<std::filesystem::path> package;
  qor_bridge::render::RenderConfig config;
  bool warmup = true;
  std::optional<std::string> failed;
  /// The host let the whole job go (it told why, or the channel closed).
  bool host_gone = false;
  /// The chains whose down event came and that no verdict took yet.
  std::set<std::size_t> downed;

  JobPlugins() = default;
  JobPlugins(JobPlugins&&) noexcept = default;
  JobPlugins& operator=(JobPlugins&&) noexcept;
  JobPlugins(const JobPlugins&) = delete;
  JobPlugins& operator=(const JobPlugins&) = delete;
  /// Releases the job's chains on the host.
  ~JobPlugins();

  /// Render worker: loads every chain and waits until each is ready.
  std::expected<Ready, NotReady> wait_ready(std::chrono::nanoseconds timeout,
                                            const std::shared_ptr<std::atomic<bool>>& cancel);
  /// Render worker: why the host let the job go while it ran (its chain went
  /// down, the host stopped), from what the job's channel holds; none while
  /// nothing says so. The first reason is kept.
  std::optional<std::string> host_failure();
  /// Render worker: which chains the host let go, from what the job's
  /// channel holds: every chain once the host let the job go, else those
  /// whose down event came since the last call.
  std::vector<bool> gone_chains();
  /// Render worker: a fresh prepare of every chain (or of those `only`
  /// marks), one optional result each (none for a chain not prepared).
  std::expected<std::vector<std::optional<Reprepared>>, PrepareError> prepare_fresh_all(
      const std::atomic<bool>& cancel, const Ready& ready, const std::vector<bool>* only = nullptr);

 private:
  /// Takes every event the channel holds without waiting.
  void drain();
};

/// Replaces the notices of re-prepared slots.
void apply_notices(Ready& ready, const std::vector<std::optional<Reprepared>>& reprepared);
/// Each re-prepared chain whose latency moved gets a new graph link with the
/// new latency in every Bridge node of `g` that used the old one; the count.
std::size_t relink_moved(Ready& ready, qor_graph::desc::GraphDesc& g,
                         const std::vector<std::optional<Reprepared>>& reprepared);

/// The message for a notice code the plugin host reported.
std::string child_notice_reason(const std::string& code);
/// `QOR_RENDER_WARMUP` as the warm-up flag: off only when it is exactly "0".
bool warmup_from(const char* value);

/// A stored state's bytes: at most 64 MiB, and the ones its name's digest names.
std::expected<Bytes, std::string> read_state(const std::filesystem::path& package, const std::string& state_ref);
using qor_package::package::kStateCap;

}  // namespace qor_engine_core::render_job
