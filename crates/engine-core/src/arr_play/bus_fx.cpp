// The cued arrangement's bus effects in the live child: whether its own copy
// of an effect is hosted, why not, and the requests that find a hosted one
// for its editor and its state.
#include <fmt/core.h>

#include "arr_play/arr_play.hpp"

namespace qor_engine_core::arr_play {

bool hosted(const Engine& e, const qor_compile::arrangement::fx::Plugin& fx) {
  if (!fx.slot) return false;
  const auto& t = e.arrangement_chains;
  // A copy the memory admission refused is not hosted, whatever else holds it.
  if (t.refused_slots.contains(*fx.slot)) return false;
  for (const auto& en : t.entries) {
    if (en.replaced_by) continue;
    const auto at = en.position_of(*fx.slot);
    if (at && *at < en.plugins.size() && en.plugins[*at]) return true;
  }
  return false;
}

std::string unhosted_reason(const Engine& e, const qor_compile::arrangement::fx::Plugin& fx) {
  if (fx.slot)
    if (const auto r = e.arrangement_chains.refused_slots.find(*fx.slot); r != e.arrangement_chains.refused_slots.end())
      return fmt::format(
          "not enough memory for the arrangement's own copy of this effect ({}); the live bus plays without it",
          r->second);
  if (fx.kind == "tracktion") return "this built-in bus effect is not played in arrangements; the bus plays without it";
  return "this bus effect is not played in live arrangement playback by the new engine yet (arrangement renders "
         "include it); the live bus plays without it";
}

}  // namespace qor_engine_core::arr_play
