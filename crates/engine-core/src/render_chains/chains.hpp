#pragma once
// The one road by which a render opens hosted plugin chains on the live
// host: each slot of the planned chains resolved to one install through the
// machine's scan record (the choices a resolution makes kept), the render set
// admitted against the machine's memory, the job opened through the render
// jobs' router, and a port through which the render worker loads, prepares
// and releases its chains. Scene renders and arrangement renders both open
// their chains here.
//
// Control thread: `open_plans`, `open_for`, `wake`, `pump`. The port's
// messages come from the render worker.
#include <any>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qor_engine_core/plugins/scan_record/index.hpp"
#include "qor_engine_core/render/render_job.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::render_chains {

/// A job, nothing to open (no chains, or no plugin host configured), or why
/// the render cannot open its chains.
using Opened = std::variant<std::monostate, render_job::JobPlugins, std::string>;

/// The render jobs' messages on their way to the control thread.
struct Mailbox {
  std::mutex m;
  std::deque<render_job::ToControl> q;
};

inline constexpr std::string_view kHostNotRunning =
    "the plugin host is not running; the render's plugins cannot be rendered";

/// Opens the chains of `plans` as one render job on the live host.
Opened open_plans(control::Engine& e, const std::vector<render_job::ChainPlan>& plans,
                  const std::shared_ptr<std::atomic<bool>>& cancel,
                  const std::optional<std::filesystem::path>& package);
/// A track whose audio clips a render does not hear: its instrument (slot
/// 0, hosted) takes no audio input and its dry signal is not heard.
struct Unheard {
  qor_model::uuid::Uuid slot, track;
  std::uint16_t count = 0;  ///< the track's audio clips, at most 65535
};
/// The tracks among `tracks` whose clips go unheard, by the scanned
/// descriptions of `view`: `instruments` are the hosted instrument slots,
/// `singles` the slots hosted as a chain of their own.
std::vector<Unheard> clips_unheard(const scan_record::index::MachineView& view,
                                   const std::set<qor_model::uuid::Uuid>& singles,
                                   const std::set<qor_model::uuid::Uuid>& instruments,
                                   const std::vector<qor_model::types::TrackPtr>& tracks);
/// The chains of a scene: every track's, then every bus's; a job carries a
/// "clipsDropped" notice for every track whose audio clips it will not hear.
Opened open_for(control::Engine& e, const qor_model::types::Scene& scene,
                const std::shared_ptr<std::atomic<bool>>& cancel, const std::optional<std::filesystem::path>& package);

/// Takes the render jobs' messages a wake-up carries; false for any other value.
bool wake(control::Engine& e, const std::any& value);
/// Hands the render jobs' queued messages to the live host.
void pump(control::Engine& e);

}  // namespace qor_engine_core::render_chains
