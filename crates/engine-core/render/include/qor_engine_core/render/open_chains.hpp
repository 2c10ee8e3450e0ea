#pragma once
// The one road by which a render opens hosted plugin chains on the live
// host: each slot of the planned chains resolved to one install through the
// machine's scan record (the choices a resolution makes kept), the render set
// admitted against the machine's memory, the job opened through the render
// jobs' router, and a port through which the render worker loads, prepares
// and releases its chains. Scene renders and arrangement renders both open
// their chains here.
//
// Control thread: `open_plans`, `open_for`, `wake`, `pump`, each over the
// session and the render desk (its mailbox, settings and the plugins desk
// beside it). The port's messages come from the render worker.
#include <any>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/render_chains.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::render_chains {

/// Opens the chains of `plans` as one render job on the live host.
Opened open_plans(control::Session& s, render::RenderDesk& d, const std::vector<render_job::ChainPlan>& plans,
                  const std::shared_ptr<std::atomic<bool>>& cancel,
                  const std::optional<std::filesystem::path>& package);
/// The chains of a scene: every track's, then every bus's; a job carries a
/// "clipsDropped" notice for every track whose audio clips it will not hear.
Opened open_for(control::Session& s, render::RenderDesk& d, const qor_model::types::Scene& scene,
                const std::shared_ptr<std::atomic<bool>>& cancel, const std::optional<std::filesystem::path>& package);

/// Takes the render jobs' messages a wake-up carries; false for any other value.
bool wake(control::Session& s, render::RenderDesk& d, const std::any& value);
/// Hands the render jobs' queued messages to the live host.
void pump(control::Session& s, render::RenderDesk& d);

}  // namespace qor_engine_core::render_chains
