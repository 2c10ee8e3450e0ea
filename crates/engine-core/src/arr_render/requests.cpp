// The arrangement render's requests that read the control: the start's row
// and the render lock, which stops the arrangement's playback.

#include "arr_play/arr_play.hpp"
#include "arr_render/arr_render.hpp"
#include "qor_engine_core/base/params.hpp"

namespace qor_engine_core::arr_render {

namespace {

using control::Result;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

Result set_lock(control::Engine& e, qor_wire::service::Cx& cx, const Value& params) {
  const Value* held = facade::param(params, "held");
  // A missing or non-boolean value is refused before any lock, playback or event is touched.
  if (!held || !held->is_bool())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "held (boolean) is required"));
  auto kind = facade::p_str(params, "kind", "");
  if (!kind) return std::unexpected(kind.error());
  // An empty kind gets a fixed name, so a hold and a release that both leave it empty refer to the
  // same kind.
  if (kind->empty()) *kind = "unspecified";
  auto& r = e.render.arr_render;
  bool stopped = false;
  if (held->as_bool()) {
    r.hold(*kind);
    // The lock is already held at this point, so new plays are refused. The waiting play is
    // cancelled before playback stops, so its caller is told about the lock.
    arr_play::cancel_held(e, cx, "a render lock was acquired");
    stopped = arr_play::stop_playback(e, cx);
  } else {
    r.release(*kind);
  }
  // Counted after the change. If a release leaves one other holder, the event carries holders 1
  // and value true, so a release alone does not mean unlocked.
  const auto total = r.holders();
  cx.publish("arrangementStateChanged", Value(Object{{"holders", Value(total)},
                                                     {"kind", Value(*kind)},
                                                     {"property", Value("renderLock")},
                                                     {"value", Value(total > 0)}}));
  Value answer = r.lock_json();
  answer.as_object().insert_or_assign("stoppedPlayback", Value(stopped));
  return answer;
}

}  // namespace

Result start_request(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  return render_start(e, cx, c.params);
}
Result lock_request(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  return set_lock(e, cx, c.params);
}

}  // namespace qor_engine_core::arr_render
