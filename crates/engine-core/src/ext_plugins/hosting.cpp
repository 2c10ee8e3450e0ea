// Where the live chains host a slot, for the state reads. The live chain
// model holds no chain yet: no slot is hosted, no capture reads, and a state
// blob just written is loaded from the package when a chain comes.
#include "ext_plugins/ext_plugins.hpp"

namespace qor_engine_core::ext_plugins {

std::optional<Location> hosted_at(const Engine& e, const qor_model::uuid::Uuid& slot) {
  (void)e;
  (void)slot;
  return std::nullopt;
}

bool capture_reading(const Engine& e, const Location& at, const std::optional<std::string>& state_ref) {
  (void)e;
  (void)at;
  (void)state_ref;
  return false;
}

void seed_live(Engine& e, const qor_model::types::BlobRef& ref, const std::shared_ptr<const std::string>& bytes) {
  (void)e;
  (void)ref;
  (void)bytes;
}

}  // namespace qor_engine_core::ext_plugins
