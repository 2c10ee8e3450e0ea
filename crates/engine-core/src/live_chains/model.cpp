// The live-chain tables of the control's record.
#include "control/state.hpp"
#include "qor_engine_core/live_chains.hpp"

namespace qor_engine_core::live_chains {

LiveChains& table(control::Engine& e, SetId set) {
  return set == SetId::Arrangement ? e.plugins.arrangement_chains : e.plugins.composition_chains;
}

}  // namespace qor_engine_core::live_chains
