#pragma once
// The render desk: what the control keeps for rendering. The scene renders
// waiting for the render worker, the render cache's record, the render
// jobs' mailbox to the control thread and the arrangement render. The
// control composes one beside the session. Control thread only.

#include <memory>

#include "qor_engine_core/arrangement/desk.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/render/arr_render.hpp"
#include "qor_engine_core/render/render_cache_state.hpp"
#include "qor_engine_core/render/render_chains.hpp"
#include "qor_engine_core/render/renders.hpp"

namespace qor_engine_core::render {

struct RenderDesk {
  /// The scene renders waiting for the render worker, and the cancels that
  /// named none of them yet.
  Renders renders;
  /// The render cache's index, basis asks and records jobs (src/render_cache/).
  render_cache::RcState rc;
  /// What render workers ask of the live host, drained by the pump.
  std::shared_ptr<render_chains::Mailbox> render_mail = std::make_shared<render_chains::Mailbox>();
  /// The arrangement render job, its remembered completions and the render lock.
  arr_render::ArrRender arr_render;
  /// The desks beside it (set by the control): the playback a render may
  /// stop or read, the hosting its chains open in, the arrangements it renders.
  playback::PlayDesk* play = nullptr;
  plugins::PluginDesk* plugins = nullptr;
  arrangement::ArrDesk* arr = nullptr;
};

}  // namespace qor_engine_core::render
