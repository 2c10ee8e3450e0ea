// The cued arrangement's bus effects in the live child: whether its own copy
// of an effect is hosted, why not, and the requests that find a hosted one
// for its editor and its state.
#include <fmt/core.h>

#include <limits>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/render/desk.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Object;
using qor_model::uuid::Uuid;
namespace fx = qor_compile::arrangement::fx;

// Shared by the index check, the not-hosted and still-loading answers and not_loaded, so a client
// sees one error type and tells the cases apart by the message.
RpcError fx_not_found(std::string message) { return RpcError::typed("ARRANGEMENT_FX_NOT_FOUND", std::move(message)); }

std::expected<std::string, RpcError> bus_key_param(const Value& params) {
  const Value* v = params.find("busKey");
  // Missing, not a string and empty get the same answer; past this point a key is never empty.
  if (!v || !v->is_string() || v->as_string().empty())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "busKey is required"));
  return std::string(v->as_string());
}

/// An integer "fxIndex" (unsigned values past the signed range count as the
/// largest), clamped to the 32-bit range.
std::expected<std::int64_t, RpcError> fx_index_param(const Value& params) {
  const Value* v = params.find("fxIndex");
  std::optional<std::int64_t> i;
  if (v) {
    i = v->get_i64();
    // A value such as 2^63 is a valid integer that get_i64 cannot give, so it becomes the largest
    // index. It then fails as an effect that is not found, not as a bad parameter.
    if (!i && v->get_u64()) i = std::numeric_limits<std::int64_t>::max();
  }
  if (!i) return std::unexpected(RpcError::typed("INVALID_PARAMS", "fxIndex is required (integer)"));
  // 3000000000 becomes 2147483647, and that is the number a not-found message shows. Negative
  // values pass through here; bus_fx_target refuses them.
  return std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

// Looks through both forms that carry a plugin. Any other effect gives null, which the caller
// answers as not loaded. The pointer points into the effect passed in, so it must not outlive it.
const fx::Plugin* plugin_of(const qor_compile::arrangement::ArrFx& f) {
  if (const auto* p = std::get_if<fx::Plugin>(&f)) return p;
  if (const auto* h = std::get_if<fx::Hosted>(&f)) return &h->plugin;
  return nullptr;
}

/// The slot with that id in the open project: tracks' chains before buses'.
qor_model::types::SlotPtr project_slot(const Session& e, const Uuid& id) {
  if (!e.proj || !e.proj->document.project) return nullptr;
  for (const auto& deck : e.proj->document.project->decks) {
    if (!deck) continue;
    for (const auto& s : deck->scenes) {
      for (const auto& t : s->tracks)
        for (const auto& sl : t->chain)
          if (sl->id == id) return sl;
      for (const auto& b : s->buses)
        for (const auto& sl : b->chain)
          if (sl->id == id) return sl;
    }
  }
  return nullptr;
}

}  // namespace

// True only when an entry that has not been replaced holds a plugin at this slot's position. An
// effect without a slot id cannot be matched to an entry, so it counts as not hosted.
bool hosted(const PlayersDesk& d, const qor_compile::arrangement::fx::Plugin& fx) {
  if (!fx.slot) return false;
  const auto& t = d.plugins->arrangement_chains;
  // A copy the memory admission refused is not hosted, whatever else holds it.
  if (t.refused_slots.contains(*fx.slot)) return false;
  for (const auto& en : t.entries) {
    if (en.replaced_by) continue;
    // Knowing the slot's position is not enough: the plugin list may be shorter or hold nothing
    // there, and either case means not hosted.
    const auto at = en.position_of(*fx.slot);
    if (at && *at < en.plugins.size() && en.plugins[*at]) return true;
  }
  return false;
}

// Picks the wording only and does not test whether the effect is hosted; bus_fx_notices asks for
// it after that test failed. A memory refusal comes first, since it is the more exact cause
// whatever the effect's kind.
std::string unhosted_reason(const PlayersDesk& d, const qor_compile::arrangement::fx::Plugin& fx) {
  if (fx.slot)
    if (const auto r = d.plugins->arrangement_chains.refused_slots.find(*fx.slot);
        r != d.plugins->arrangement_chains.refused_slots.end())
      return fmt::format(
          "not enough memory for the arrangement's own copy of this effect ({}); the live bus plays without it",
          r->second);
  if (fx.kind == "tracktion") return "this built-in bus effect is not played in arrangements; the bus plays without it";
  return "this bus effect is not played in live arrangement playback by the new engine yet (arrangement renders "
         "include it); the live bus plays without it";
}

// Finds a hosted effect of the cued arrangement from "busKey" and "fxIndex". Checks run from the
// parameters to the render, the bus, the index and the hosting, and the first failure is the
// answer. The editor flag adds just the refusal during a render, so state reads still work then.
std::expected<FxTarget, RpcError> bus_fx_target(const PlayersDesk& d, const Value& params, bool editor) {
  auto key = bus_key_param(params);
  if (!key) return std::unexpected(key.error());
  auto index = fx_index_param(params);
  if (!index) return std::unexpected(index.error());
  if (editor && d.render->arr_render.running)
    return std::unexpected(RpcError::typed("RENDER_IN_PROGRESS", "editors are refused while the arrangement renders"));
  const auto& c = d.play->arr_play.cued;
  std::optional<std::size_t> at;
  // The two plans describe the same buses at the same positions: the string key is matched in one
  // and the effects are read from the other. Stopping at the shorter list keeps the position valid
  // in both. Without a cue nothing matches, so any key is answered as an unknown bus, and a match
  // implies that c is set.
  if (c)
    for (std::size_t i = 0; i < c->plan.buses.size() && i < c->arr_plan.buses.size() && !at; ++i)
      if (c->plan.buses[i].key == *key) at = i;
  if (!at)
    return std::unexpected(RpcError::typed("ARRANGEMENT_BUS_NOT_FOUND", fmt::format("No arrangement bus '{}'", *key)));
  const auto& bus = c->arr_plan.buses[*at];
  const auto effects = bus.user_fx();
  // With two effects, 0 and 1 pass while 2 and -1 are refused. The sign is tested before the cast
  // to unsigned.
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= effects.size())
    return std::unexpected(fx_not_found(fmt::format("No FX {} on bus '{}'", *index, *key)));
  const fx::Plugin* p = plugin_of(effects[static_cast<std::size_t>(*index)]);
  // A true answer from hosted also proves that the slot id is set, which the dereferences below
  // rely on.
  if (!p || !hosted(d, *p))
    return std::unexpected(fx_not_found(fmt::format("FX {} on bus '{}' is not loaded", *index, *key)));
  const auto h = live_chains::hosting_in(d.plugins->arrangement_chains, *p->slot);
  // A plugin can be in the table before its chain has finished loading; that gets its own message
  // so the client can ask again.
  if (!h || !h->chain_loaded)
    return std::unexpected(fx_not_found(fmt::format("FX {} on bus '{}' is still loading", *index, *key)));
  return FxTarget{bus.key.bus, *p->slot};
}

// Rebuilds the message from the raw parameters. It is used after bus_fx_target accepted them, so
// the defaults of 0 and an empty key are mere fallbacks.
RpcError not_loaded(const Value& params) {
  std::int64_t index = 0;
  if (const Value* v = params.find("fxIndex"))
    if (const auto i = v->get_i64()) index = *i;
  std::string key;
  if (const Value* v = params.find("busKey"); v && v->is_string()) key = std::string(v->as_string());
  return fx_not_found(fmt::format("FX {} on bus '{}' is not loaded", index, key));
}

Result bus_fx_state(Session& e, PlayersDesk& d, Cx& cx, control::Call& c) {
  auto target = bus_fx_target(d, c.params, false);
  if (!target) return std::unexpected(target.error());
  const auto h = live_chains::hosting_in(d.plugins->arrangement_chains, target->slot);
  const auto slot = project_slot(e, target->slot);
  // The hosting gives the place to read from and the project gives the slot. The cue's plan may
  // still name a slot that an edit has removed from the document, so both are needed.
  if (!h || !slot) return std::unexpected(not_loaded(c.params));
  return ext_plugins::read_bus_fx_state(e, *d.plugins, cx, c, *slot, ext_plugins::Location{h->key, h->position});
}

Result show_bus_fx_editor(Session& e, PlayersDesk& d, Cx&, control::Call& c) {
  auto target = bus_fx_target(d, c.params, true);
  if (!target) return std::unexpected(target.error());
  if (!editors::show_arr(e, *d.plugins, target->bus, target->slot))
    return std::unexpected(RpcError::typed("PLUGIN_LOAD_FAILED", "the plugin host could not open the editor"));
  return Value(Object{{"hosting", Value("sandbox")}, {"ok", Value(true)}});
}

Result hide_bus_fx_editor(Session& e, PlayersDesk& d, Cx&, control::Call& c) {
  // Its own param checks first; a bus effect it cannot find closes nothing.
  if (auto key = bus_key_param(c.params); !key) return std::unexpected(key.error());
  if (auto index = fx_index_param(c.params); !index) return std::unexpected(index.error());
  bool closed = false;
  // A failed lookup is dropped, not returned: the request still answers ok, with closed false. As
  // an editor lookup it also fails while the arrangement renders.
  if (auto target = bus_fx_target(d, c.params, true)) closed = editors::hide_arr(e, *d.plugins, target->slot);
  return Value(Object{{"closed", Value(closed)}, {"ok", Value(true)}});
}

// Searches by slot id alone, whatever key the open editor is filed under.
bool editor_open(const PlayersDesk& d, const qor_model::uuid::Uuid& slot) {
  for (const auto& [at, open] : d.plugins->editor_tables.arr.open)
    if (open.slot_id == slot) return true;
  return false;
}

}  // namespace qor_engine_core::arr_play
