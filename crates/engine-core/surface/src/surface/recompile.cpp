// The recompile after a document or session change, over the playback desk.
#include "qor_engine_core/surface/recompile.hpp"

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"

namespace qor_engine_core::control {

void recompile(Session& e, surface::SurfaceDesk& d) {
  if (e.proj) {
    // A loop range given in seconds does not survive a tempo change.
    const double tempo = e.proj->document.project->tempo;
    auto& range = e.proj->session.transport_loop;
    if (range && tempo != d.loop_tempo) {
      range.reset();
      session_changed(e);
    }
    d.loop_tempo = tempo;
  }
  play_recompile(e, *d.play);
}

}  // namespace qor_engine_core::control
