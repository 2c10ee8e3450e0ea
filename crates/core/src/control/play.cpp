// The play answers that do not need the playback owner's work: whether the
// play graph is ready. No playback owner runs inside the engine control yet,
// so the graph is never ready and nothing waits for it.
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

// Ready needs an open project, no project operation in flight and a
// playback owner whose graph is built.
bool graph_ready(const Engine&) { return false; }

}  // namespace

Result transport_prepare(Engine& e, Cx&, Call&) {
  const bool ready = graph_ready(e);
  return Value(Object{{"graphReady", Value(ready)}, {"success", Value(ready)}});
}

Result transport_is_graph_ready(Engine& e, Cx&, Call&) { return Value(Object{{"graphReady", Value(graph_ready(e))}}); }

}  // namespace qor_engine_core::control
