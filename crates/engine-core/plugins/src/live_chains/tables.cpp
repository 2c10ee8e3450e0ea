// The live-chain tables of the plugins desk.
#include "qor_engine_core/plugins/live_chains_serve.hpp"

namespace qor_engine_core::live_chains {

LiveChains& table(plugins::PluginDesk& d, SetId set) {
  return set == SetId::Arrangement ? d.arrangement_chains : d.composition_chains;
}

}  // namespace qor_engine_core::live_chains
