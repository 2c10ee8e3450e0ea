#pragma once
// The players' desk: the file loads waiting for their file, the clock a held
// arrangement play is timed by, the setting it takes from the control's
// configuration, and the desks below it that the arrangement playback, the
// preview's loads and the performance deck read. The control composes one
// beside the session and sets its pointers. Control thread only.

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "qor_audio/store/store.hpp"
#include "qor_engine_core/persistence/gc.hpp"
#include "qor_engine_core/render/renders.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::playback {
struct PlayDesk;
}
namespace qor_engine_core::plugins {
struct PluginDesk;
}
namespace qor_engine_core::render {
struct RenderDesk;
}
namespace qor_engine_core::surface {
struct SurfaceDesk;
}

namespace qor_engine_core::players {

/// A file load waiting for its file: a "preview.loadFile", or one of the
/// performance deck's when `perf` is set.
struct PreviewWait {
  std::uint64_t token = 0;
  std::string path;
  std::optional<qor_audio::store::Hash> hash;
  qor_wire::service::Reply reply;
  std::optional<render::PerfLoad> perf;
};

/// What the desk reads of the control's configuration, set once at the start.
struct Settings {
  /// A held arrangement play does not wait for the arrangement's bus chains.
  bool skip_chain_wait = false;
};

struct PlayersDesk {
  Settings settings;
  /// Preview loads waiting for their file's hash or for the audio store.
  std::list<PreviewWait> preview_waits;
  /// The clock a held arrangement play is timed by (a lab build's may be moved on).
  gc::GcClock arr_clock;
  /// The desks below it (set by the control): the playback owner and its
  /// clocks, the arrangement's hosted bus effects, the file-load worker and
  /// the arrangement render, the surface's recompile.
  playback::PlayDesk* play = nullptr;
  plugins::PluginDesk* plugins = nullptr;
  render::RenderDesk* render = nullptr;
  surface::SurfaceDesk* surface = nullptr;
};

}  // namespace qor_engine_core::players
