// What the slot requests ask of a plugin host: editor windows and loading
// an external plugin. No live host runs here, so no slot is hosted (no
// editor can open and none is open to close), and no scan record is loaded,
// so no plugin id resolves: every load is refused as before the first scan.
#include <fmt/core.h>

#include "qor_ffi/console.hpp"
#include "qor_json/write.hpp"
#include "slots/slots.hpp"

namespace qor_engine_core::slots {

namespace {

using control::Cx;
using control::Engine;
using facade::internal;
using facade::p_bool;
using facade::p_i64;
using facade::p_str;
using qor_json::Object;

/// The trackId and pluginIndex of an editor request, both required.
Or<Ids> editor_ids(const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  return i;
}

/// Whether the live host was asked to open the slot's editor: it needs a
/// hosted, loaded slot with an editor, and nothing is hosted here.
bool show(const Engine&, const Uuid&, const Uuid&, std::optional<bool>) { return false; }

/// Why a load failed: a refusal of ours, or an error passed through.
struct Refusal {
  std::string code, reason;
  bool retryable = false;
};

Or<std::int64_t> insert_external(const Engine& e, std::string_view owner, std::string_view, std::int64_t,
                                 std::optional<Refusal>& refused) {
  if (!e.proj) {
    refused = Refusal{"PLUGIN_LOAD_FAILED", "no project is open", false};
    return -1;
  }
  const auto id = Uuid::parse(owner);
  if (!id || !chain_of(*e.proj->document.project, *id)) {
    refused = Refusal{"PLUGIN_LOAD_FAILED", "no track or bus has that id", false};
    return -1;
  }
  // No family of the machine's scan is ready: nothing resolves.
  refused = Refusal{"SCAN_NOT_READY",
                    "no plugin scan has finished on this machine yet (plugin.scan lists the plugins first)", true};
  return -1;
}

RpcError load_error(std::string_view method, std::string_view owner, std::string_view plugin, std::string message,
                    const Refusal& r) {
  qor_ffi::console::err("qor-core: warn: {} {} on {} failed: {}: {}", method, qor_json::compact(Value(plugin)), owner,
                        r.code, r.reason);
  return RpcError::typed(r.code, std::move(message),
                         Value(Object{{"owner", Value(owner)},
                                      {"pluginId", Value(plugin)},
                                      {"reason", Value(r.reason)},
                                      {"retryable", Value(r.retryable)}}));
}

}  // namespace

Result has_editor(Engine& e, const Value& params) {
  auto ids = editor_ids(params);
  if (!ids) return std::unexpected(ids.error());
  (void)e;
  return Value(Object{{"hasEditor", Value(false)}});
}

Result show_editor(Engine& e, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  std::optional<bool> guard;
  if (facade::param(params, "guardEditorReset")) {
    auto g = p_bool(params, "guardEditorReset", false);
    if (!g) return std::unexpected(g.error());
    guard = *g;
  }
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(e, i->owner, i->plugin);
  const bool asked = pos && pos->slot_type() == "external" && show(e, pos->owner, pos->slot->id, guard);
  return facade::success(asked);
}

Result hide_editor(Engine& e, const Value& params) {
  auto ids = editor_ids(params);
  if (!ids) return std::unexpected(ids.error());
  // No slot is hosted, so no editor is open to close and nothing is announced.
  (void)e;
  return facade::success(true);
}

Result bus_show_fx_editor(Engine& e, const Value& params) {
  auto index = p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("pluginIndex is required"));
  auto bus = facade::resolve_bus(e, params);
  if (!bus) return std::unexpected(bus.error());
  const auto pos = row_at(e, bus->str(), *index);
  if (pos && pos->slot_type() == "external" && show(e, *bus, pos->slot->id, false)) return facade::success(true);
  return std::unexpected(internal("Failed to open FX editor on bus"));
}

Result close_all_editors(Engine&) { return Value(Object{{"closed", Value(0)}}); }

Result load_external(Engine& e, Cx&, const Value& params, bool panel_bus) {
  auto owner = p_str(params, panel_bus ? "panelBusId" : "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  auto plugin = p_str(params, "pluginId", "");
  if (!plugin) return std::unexpected(plugin.error());
  auto index = p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (!panel_bus && owner->empty()) return std::unexpected(internal("trackId is required"));
  if (plugin->empty()) return std::unexpected(internal("pluginId is required"));
  std::string owner_id = *owner;
  if (panel_bus) {
    auto bus = facade::resolve_bus(e, params);
    if (!bus) return std::unexpected(bus.error());
    owner_id = bus->str();
  }
  std::optional<Refusal> refused;
  auto at = insert_external(e, owner_id, *plugin, *index, refused);
  if (!at) return std::unexpected(at.error());
  if (refused) {
    if (panel_bus)
      return std::unexpected(
          load_error("panelBus.loadFx", *owner, *plugin,
                     fmt::format("Failed to load FX '{}' onto bus {} (instruments are rejected on buses)", *plugin,
                                 *owner),
                     *refused));
    return std::unexpected(
        load_error("plugin.load", *owner, *plugin, fmt::format("Failed to load plugin: {}", *plugin), *refused));
  }
  const std::int64_t answer = *index >= 0 ? *index : *at;
  if (panel_bus) return Value(Object{{"index", Value(answer)}});
  return Value(answer);
}

}  // namespace qor_engine_core::slots
