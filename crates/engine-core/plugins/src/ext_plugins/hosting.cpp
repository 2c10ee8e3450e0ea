// Where the live chains host a slot, for the state reads and the digests.
#include "qor_engine_core/plugins/ext_plugins.hpp"

namespace qor_engine_core::ext_plugins {

// Looks a slot up in the composition chains before the arrangement chains, so a slot present in
// both resolves to its composition place; hosted_at then narrows that result to a place read_state
// can ask for state.
std::optional<live_chains::Hosting> hosting_of(const PluginDesk& d, const qor_model::uuid::Uuid& slot) {
  if (auto h = live_chains::hosting_in(d.composition_chains, slot)) return h;
  return live_chains::hosting_in(d.arrangement_chains, slot);
}

std::optional<Location> hosted_at(const PluginDesk& d, const qor_model::uuid::Uuid& slot) {
  const auto h = hosting_of(d, slot);
  // A slot counts as hosted only when both it and its whole chain have loaded.
  if (!h || !h->chain_loaded || !h->loaded) return std::nullopt;
  return Location{h->key, h->position};
}

// A true result makes read_state skip the live host.
bool capture_reading(const PluginDesk& d, const Location& at, const std::optional<std::string>& state_ref) {
  std::optional<qor_model::types::BlobRef> stored;
  if (state_ref) stored = qor_model::types::BlobRef::parse(*state_ref, "plugin-state");
  return d.capture.in_flight(at.key, at.slot, stored);
}

void seed_live(PluginDesk& d, const qor_model::types::BlobRef& ref, const SharedBytes& bytes) {
  d.live_process.seed(ref, bytes);
}

}  // namespace qor_engine_core::ext_plugins
