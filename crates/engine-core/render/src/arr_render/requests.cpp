// The arrangement render's start row and the render lock, which stops the
// arrangement's playback through the desk's hook.

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"

namespace qor_engine_core::arr_render {

namespace {

using control::Result;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

// Takes or releases a hold under the given kind; an empty or absent kind counts as "unspecified",
// so a hold taken without one is released without one. The state event goes out on both paths,
// even if the number of holders is unchanged.
Result set_lock(render::RenderDesk& desk, qor_wire::service::Cx& cx, const Value& params) {
  const Value* held = facade::param(params, "held");
  if (!held || !held->is_bool())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "held (boolean) is required"));
  auto kind = facade::p_str(params, "kind", "");
  if (!kind) return std::unexpected(kind.error());
  if (kind->empty()) *kind = "unspecified";
  auto& r = desk.arr_render;
  bool stopped = false;
  if (held->as_bool()) {
    // The hold is recorded before playback is stopped, so there is no moment when playback has
    // ended but the lock isn't yet in place.
    r.hold(*kind);
    stopped = desk.hooks.stop_arrangement(cx, "a render lock was acquired");
  } else {
    r.release(*kind);
  }
  // Read after the change: a release that leaves other holders still publishes value true.
  const auto total = r.holders();
  cx.publish("arrangementStateChanged", Value(Object{{"holders", Value(total)},
                                                     {"kind", Value(*kind)},
                                                     {"property", Value("renderLock")},
                                                     {"value", Value(total > 0)}}));
  Value answer = r.lock_json();
  // Stays false on a release, since only taking a hold calls the stop hook.
  answer.as_object().insert_or_assign("stoppedPlayback", Value(stopped));
  return answer;
}

}  // namespace

Result start_request(control::Session& session, render::RenderDesk& desk, qor_wire::service::Cx& cx, control::Call& c) {
  return render_start(session, desk, cx, c.params);
}
Result lock_request(control::Session&, render::RenderDesk& desk, qor_wire::service::Cx& cx, control::Call& c) {
  return set_lock(desk, cx, c.params);
}

}  // namespace qor_engine_core::arr_render
