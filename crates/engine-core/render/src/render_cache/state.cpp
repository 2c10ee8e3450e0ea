// The control's render-cache record: its basis workers are owned by pointer.
#include "qor_engine_core/render/render_cache_state.hpp"

namespace qor_engine_core::render_cache {

RcState::RcState() = default;
RcState::~RcState() = default;

}  // namespace qor_engine_core::render_cache
