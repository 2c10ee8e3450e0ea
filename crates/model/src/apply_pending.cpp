// Families whose application is not built yet: each refuses with an
// internal error, so an intent that reaches one applies nothing.
#include "apply_exec.hpp"

namespace qor_model::apply {

namespace {
Done not_built() { return std::unexpected(error::ModelError::internal("not built")); }
}  // namespace

Done exec_scene(Work&, const command::Command&) { return not_built(); }
Done exec_bus(Work&, const command::Command&) { return not_built(); }
Done exec_slot(Work&, const command::Command&) { return not_built(); }
Done exec_sampler(Work&, const command::Command&) { return not_built(); }
Done exec_plugin(Work&, const command::Command&) { return not_built(); }
Done exec_batch(Work&, const command::Command&) { return not_built(); }
Done exec_arrangement(Work&, const command::Command&) { return not_built(); }
Done exec_audio_clip(Work&, const command::Command&) { return not_built(); }
Done exec_strip(Work&, const command::Command&) { return not_built(); }
Done exec_meta(Work&, const command::Command&) { return not_built(); }
Done exec_entity_data(Work&, const command::Command&) { return not_built(); }
Done Work::meta_patch(const command::MetaPatch&) { return not_built(); }

}  // namespace qor_model::apply
