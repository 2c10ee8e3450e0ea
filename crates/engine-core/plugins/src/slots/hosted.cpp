// What the slot requests ask of a plugin host: editor windows (through the
// editor tables, `editor_requests.hpp`), and loading an external plugin the
// machine's scan lists.
#include <fmt/core.h>

#include "qor_plugin_compat/identity.hpp"

#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::slots {

namespace {

using facade::internal;
using facade::p_bool;
using facade::p_i64;
using facade::p_str;
using qor_json::Object;

/// The trackId and pluginIndex of an editor request, both required.
Or<Ids> editor_ids(const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  // Runs after the parse, so an error from ids is answered ahead of the refusal for a missing id.
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  return i;
}

/// Whether the live host was asked to open the slot's editor.
bool show(Session& s, PluginDesk& d, const Uuid& owner, const Uuid& slot, std::optional<bool> guard) {
  return editors::show(s, d, owner, slot, guard);
}

/// Why a load failed: a refusal of ours, or an error passed through.
struct Refusal {
  // The code becomes the code of the typed error, while reason and retryable travel in its data;
  // load_error puts them there beside a message its caller words.
  std::string code, reason;
  bool retryable = false;
};

namespace index = scan_record::index;

}  // namespace

namespace {

/// Why nothing resolved, by the machine's view of its scan.
Refusal not_resolved(const PluginDesk& d) {
  const auto& v = d.scan.view;
  // A current index decides first: the unreadable record and the unfinished scan further down are
  // considered only when current() gives none.
  if (const auto* ix = v.current()) {
    if (ix->all().empty()) return Refusal{"SCAN_NOT_READY", "the plugin scan lists no plugin yet", true};
    // A miss is final only while no scan is running or queued. With one under way the same miss
    // becomes the retryable answer below, because the coming results may still list the plugin.
    if (!d.scan.scans.running && !d.scan.scans.queued)
      return Refusal{"PLUGIN_NOT_FOUND", "the plugin scan does not list it (its pluginId, or its name)", false};
    return Refusal{"SCAN_NOT_READY", "a plugin scan is running and does not list it yet", true};
  }
  if (const auto* bad = std::get_if<index::Unreadable>(&v.vst3))
    return Refusal{"SCAN_RECORD_INVALID",
                   fmt::format("the plugin scan record is unreadable ({}); plugin.scan {{rescan: true}} rebuilds it",
                               bad->text),
                   false};
  return Refusal{"SCAN_NOT_READY",
                 "no plugin scan has finished on this machine yet (plugin.scan lists the plugins first)", true};
}

// Ends in one of three ways: the position of the new slot, a filled refused together with -1, or
// an error the caller hands on as it is. The -1 arrives as a successful result, so a caller has to
// look at refused before it uses the number.
Or<std::int64_t> insert_external(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, std::string_view owner,
                                 std::string_view plugin, std::int64_t index, std::optional<Refusal>& refused) {
  if (!s.proj) {
    refused = Refusal{"PLUGIN_LOAD_FAILED", "no project is open", false};
    return -1;
  }
  // Text that does not parse as an id gets the same refusal as an id without a chain; chain_of is
  // not called for it.
  const auto id = Uuid::parse(owner);
  const auto owned = id ? chain_of(*s.proj->document.project, *id) : std::nullopt;
  if (!owned) {
    refused = Refusal{"PLUGIN_LOAD_FAILED", "no track or bus has that id", false};
    return -1;
  }
  const auto found = resolve_app_id(d.scan.view, plugin);
  if (!found) {
    refused = not_resolved(d);
    return -1;
  }
  if (found->instrument && !owned->track) {
    refused = Refusal{"PLUGIN_LOAD_FAILED", "an instrument cannot load on a panel bus", false};
    return -1;
  }
  const auto n = static_cast<std::int64_t>(owned->chain->size());
  // The position ends up in [0, n]. With three slots, -1 and 7 both become 3, which appends, while
  // 1 stays 1. The iterator arithmetic on roles below depends on this bound.
  const std::int64_t at = index < 0 || index > n ? n : index;
  if (owned->track) {
    // The rule judges the roles as they would stand after the insert, before the document is
    // touched. Its refusal leaves as an error and not through refused, so load_external does not
    // wrap it. A bus skips this step, its instruments having been turned away above.
    auto roles = roles_of(*owned->chain);
    roles.insert(roles.begin() + at, found->instrument ? Role::Instrument : Role::Effect);
    if (auto r = rule_in(owned->id, *owned->chain, roles)) return std::unexpected(std::move(*r));
  }
  // The enum's number indexes the word table, so the order of the two has to agree.
  const std::string_view format = types::words::kPluginFormat[static_cast<std::size_t>(found->format)];
  qor_ffi::console::err("qor-core: a plugin load resolved an app id to {} {}", format, found->identifier);
  Object slot{{"enabled", Value(true)},
              {"format", Value(format)},
              {"identifier", Value(found->identifier)},
              {"stateRef", Value(nullptr)},
              {"type", Value("external")}};
  // The owner is written from the resolved id, not from the request's text. The slot starts
  // enabled and with a null stateRef.
  auto r = facade::run(
      s, cx, rq, "slot.insert",
      Value(Object{{"index", Value(at)}, {"owner", Value(owned->id.str())}, {"slot", Value(std::move(slot))}}));
  if (!r) {
    // Invalid parameters and refusals by the model are reported as a failed load with the
    // document's own message inside the reason. Other errors keep their code and pass through.
    if (r.error().code == qor_wire::codes::kInvalidParams || model_refusal(r.error())) {
      refused = Refusal{"PLUGIN_LOAD_FAILED", "the document refused the slot: " + r.error().message, false};
      return -1;
    }
    return std::unexpected(r.error());
  }
  return at;
}

// Logs the failure as well as building the error. The plugin text is logged as a JSON string, so
// quotes and line breaks in it show up escaped.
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

Result has_editor(Session& s, PluginDesk& d, Cx&, Call& c) {
  auto ids = editor_ids(c.params);
  if (!ids) return std::unexpected(ids.error());
  const auto pos = row_at(s, ids->owner, ids->plugin);
  // A position that is empty or holds something other than an external slot is answered with
  // false, not with an error.
  if (!pos || pos->slot_type() != "external") return Value(Object{{"hasEditor", Value(false)}});
  return editors::has_editor(s, d, c, pos->slot->id);
}

Result show_editor(Session& s, PluginDesk& d, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  // Stays empty when the request leaves the parameter out, so editors::show can tell "not given"
  // from an explicit false.
  std::optional<bool> guard;
  if (facade::param(params, "guardEditorReset")) {
    auto g = p_bool(params, "guardEditorReset", false);
    if (!g) return std::unexpected(g.error());
    guard = *g;
  }
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  // The order of the tests matters: pos has to exist before its type is asked, and slot is read
  // only once the type is external. A failed test answers success false, not an error.
  const bool asked = pos && pos->slot_type() == "external" && show(s, d, pos->owner, pos->slot->id, guard);
  return facade::success(asked);
}

Result hide_editor(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  auto ids = editor_ids(c.params);
  if (!ids) return std::unexpected(ids.error());
  const auto pos = row_at(s, ids->owner, ids->plugin);
  // Hiding succeeds whenever the ids are valid, even if there was no external slot to act on.
  if (pos && pos->slot_type() == "external") editors::hide(s, d, cx, pos->slot->id);
  return facade::success(true);
}

Result bus_show_fx_editor(Session& s, PluginDesk& d, const Value& params) {
  auto index = p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  // The default of -1 stands for a missing index, so a negative one sent by the client gets the
  // same refusal.
  if (*index < 0) return std::unexpected(internal("pluginIndex is required"));
  auto bus = facade::resolve_bus(s, params);
  if (!bus) return std::unexpected(bus.error());
  const auto pos = row_at(s, bus->str(), *index);
  // Passes an explicit false as the guard, where show_editor may pass none. Failing to open is an
  // error here, not a success of false.
  if (pos && pos->slot_type() == "external" && show(s, d, *bus, pos->slot->id, false)) return facade::success(true);
  return std::unexpected(internal("Failed to open FX editor on bus"));
}

Result close_all_editors(Session& s, PluginDesk& d, Cx& cx, Call&) {
  return Value(Object{{"closed", Value(editors::close_all(s, d, cx))}});
}

Result load_external(Session& s, PluginDesk& d, Cx& cx, request::Context& rq, const Value& params, bool panel_bus) {
  auto owner = p_str(params, panel_bus ? "panelBusId" : "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  auto plugin = p_str(params, "pluginId", "");
  if (!plugin) return std::unexpected(plugin.error());
  auto index = p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  // Only the track form is checked for an empty owner at this point; the bus form leaves finding
  // its owner to resolve_bus, which reads params itself.
  if (!panel_bus && owner->empty()) return std::unexpected(internal("trackId is required"));
  if (plugin->empty()) return std::unexpected(internal("pluginId is required"));
  std::string owner_id = *owner;
  if (panel_bus) {
    auto bus = facade::resolve_bus(s, params);
    if (!bus) return std::unexpected(bus.error());
    owner_id = bus->str();
  }
  std::optional<Refusal> refused;
  auto at = insert_external(s, d, cx, rq, owner_id, *plugin, *index, refused);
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
  // A requested index of zero or more is echoed even if the insert was clamped: index 9 on a chain
  // of two inserts at 2 and answers 9, while -1 answers 2.
  const std::int64_t answer = *index >= 0 ? *index : *at;
  if (panel_bus) {
    // Published after the insert went through, with the panelBusId as the client sent it. The bus
    // form then answers an object, the track form a bare number.
    cx.publish("panelBusChanged", Value(Object{{"op", Value("loadFx")}, {"panelBus", Value(*owner)}}));
    return Value(Object{{"index", Value(answer)}});
  }
  return Value(answer);
}

}  // namespace qor_engine_core::slots
