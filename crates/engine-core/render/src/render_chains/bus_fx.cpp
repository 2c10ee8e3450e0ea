// The hosted bus effects of an arrangement render, opened as one render job
// on the live host through `open_plans`.
#include "qor_engine_core/render/bus_fx.hpp"

#include <algorithm>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/render/open_chains.hpp"

namespace qor_engine_core::render_chains {

namespace arr = qor_compile::arrangement;
namespace rj = render_job;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

// A slot that is not in `hosted` still gets an entry, filled from a default-built HostedFx, so a
// skipped slot is reported even when it was not found among the effects of its bus.
Value skipped_entry(const arr_render::HostedMap& hosted, const qor_model::uuid::Uuid& slot, std::string code,
                    std::string reason) {
  const auto it = hosted.find(slot);
  const arr_render::HostedFx none;
  // Both arms are const lvalues of one type, so `at` refers to the map's entry or to `none`
  // without a copy; `none` must therefore be declared before it and live as long.
  const auto& at = it == hosted.end() ? none : it->second;
  return Value(Object{{"busKey", Value(at.bus_key)},
                      {"code", Value(std::move(code))},
                      {"fxIndex", Value::u64(at.fx_index)},
                      {"pluginId", Value(at.plugin_id)},
                      {"reason", Value(std::move(reason))},
                      {"slot", Value(slot.str())}});
}

// A running outer bridge that holds no inner bridge counts as up, as there are no counters to ask.
// With an inner one, the state must be Up and the pid non-zero, the same test `open_plans` makes.
bool host_up(const render::RenderDesk& d) {
  const auto& live = d.plugins->live_host;
  if (!live.bridge || !live.bridge->running()) return false;
  if (!live.bridge->bridge) return true;
  const auto& c = live.bridge->bridge->counters();
  return c.host_state.load() == static_cast<std::uint32_t>(qor_bridge::supervisor::HostState::Up) && c.pid.load() != 0;
}

}  // namespace

// The key is the scene id, a "|" and the bus's panel name; a bus with no panel, or an empty one,
// falls back to its own id, so the part after the bar is not left blank.
std::string bus_key_of(const qor_model::types::Scene& scene, const qor_model::uuid::Uuid& bus) {
  const auto panels = arr_ops::bus_panels(scene);
  const auto it = panels.find(bus);
  return scene.id.str() + "|" + (it != panels.end() && !it->second.empty() ? it->second : bus.str());
}

// Plans runs for the buses that at least one output uses, then opens them as one job. `plugins`
// stays empty when there is nothing to host, when the host is down and when `open_plans` gives
// monostate; a missing project or a reason from `open_plans` is an error.
std::expected<BusFxOpen, RpcError> open_bus_fx(control::Session& s, render::RenderDesk& d,
                                               const qor_model::types::Project& project,
                                               std::span<const arr::ArrBus> buses,
                                               std::span<const arr::ArrPlan> outputs,
                                               const std::shared_ptr<std::atomic<bool>>& cancel) {
  BusFxOpen out;
  std::vector<rj::ChainPlan> plans;
  std::vector<arr::BusKey> handled;
  for (const auto& b : buses) {
    const bool needed = std::any_of(outputs.begin(), outputs.end(), [&](const arr::ArrPlan& p) {
      return std::any_of(p.buses.begin(), p.buses.end(), [&](const arr::ArrBus& o) { return o.key == b.key; });
    });
    if (!needed || std::find(handled.begin(), handled.end(), b.key) != handled.end()) continue;
    // Recorded before the lookups below, so a key that matches no scene or bus is not tried again
    // when it comes up a second time.
    handled.push_back(b.key);
    const auto scene = project.scene(b.key.scene);
    if (!scene) continue;
    const auto bus =
        std::find_if(scene->buses.begin(), scene->buses.end(), [&](const auto& x) { return x->id == b.key.bus; });
    if (bus == scene->buses.end()) continue;
    const std::string key = bus_key_of(*scene, b.key.bus);
    std::uint32_t index = 0;
    // Plugin and Hosted entries share one count, and an entry without a slot still takes its
    // number: plugin, ducker, hosted gives 0 and 1, not 0 and 2.
    for (const auto& fx : b.fx) {
      const arr::fx::Plugin* p = std::get_if<arr::fx::Plugin>(&fx);
      if (const auto* h = std::get_if<arr::fx::Hosted>(&fx)) p = &h->plugin;
      if (!p) continue;  // the ducker and motion entries take no index
      if (p->slot) out.hosted.insert_or_assign(*p->slot, arr_render::HostedFx{key, index, p->plugin_id});
      ++index;
    }
    // The runs come from the project bus's own chain, not from `b.fx`; `false` means no bus run is
    // marked as an instrument.
    rj::runs(b.key.bus, (*bus)->chain, false, plans);
  }
  if (plans.empty()) return out;
  // A host that is down does not fail the render here: each planned slot is listed as skipped and
  // the result is returned without plugins.
  if (!host_up(d)) {
    for (const auto& p : plans)
      for (const auto& [slot, entry] : p.entries)
        out.skipped.push_back(skipped_entry(out.hosted, slot, "pluginHostDown", "the plugin host is not running"));
    return out;
  }
  if (!s.proj) return std::unexpected(RpcError::typed("NO_PROJECT", "No project is open"));
  auto opened = open_plans(s, d, plans, cancel, s.proj->path);
  if (auto* why = std::get_if<std::string>(&opened)) return std::unexpected(RpcError::typed("RENDER_FAILED", *why));
  auto* job = std::get_if<rj::JobPlugins>(&opened);
  if (!job) return out;
  // The notices must be read before the job is moved out below. Those without a slot have no
  // effect to point at and are passed over.
  for (const auto& n : job->notices)
    if (n.slot) out.skipped.push_back(skipped_entry(out.hosted, *n.slot, n.code, n.reason));
  out.plugins.emplace(std::move(*job));
  return out;
}

}  // namespace qor_engine_core::render_chains
