// The arrangement render requests: cancel and status of a job, the render
// lock, and the running job's progress events.

#include <fmt/core.h>

#include "arr_play/arr_play.hpp"
#include "arr_render/arr_render.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/render/arr_render_job.hpp"

namespace qor_engine_core::arr_render {

namespace {

using control::Result;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

std::expected<std::string, RpcError> job_id_of(const Value& params) {
  const Value* v = facade::param(params, "jobId");
  if (!v || !v->is_string() || v->as_string().empty())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "jobId is required"));
  return std::string(v->as_string());
}

RpcError not_found(std::string_view id) {
  return RpcError::typed("JOB_NOT_FOUND", fmt::format("No render job '{}'", id));
}

Result cancel(ArrRender& r, const Value& params) {
  auto id = job_id_of(params);
  if (!id) return std::unexpected(id.error());
  if (r.running && r.running->job_id == *id) {
    r.running->cancel->store(true);
    return Value(Object{{"cancelling", Value(true)}, {"jobId", Value(*id)}});
  }
  if (const Value* c = r.completion(*id)) {
    const Value* status = c->find("status");
    return Value(Object{{"cancelling", Value(false)}, {"jobId", Value(*id)}, {"status", status ? *status : Value()}});
  }
  return std::unexpected(not_found(*id));
}

Result status(const ArrRender& r, const Value& params) {
  auto id = job_id_of(params);
  if (!id) return std::unexpected(id.error());
  if (r.running && r.running->job_id == *id) {
    Value v = r.render_json();
    v.as_object().insert_or_assign("status", Value("running"));
    return v;
  }
  if (const Value* c = r.completion(*id)) return *c;
  return std::unexpected(not_found(*id));
}

Result set_lock(control::Engine& e, qor_wire::service::Cx& cx, const Value& params) {
  const Value* held = facade::param(params, "held");
  if (!held || !held->is_bool())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "held (boolean) is required"));
  auto kind = facade::p_str(params, "kind", "");
  if (!kind) return std::unexpected(kind.error());
  if (kind->empty()) *kind = "unspecified";
  auto& r = e.render.arr_render;
  bool stopped = false;
  if (held->as_bool()) {
    r.hold(*kind);
    arr_play::cancel_held(e, cx, "a render lock was acquired");
    stopped = arr_play::stop_playback(e, cx);
  } else {
    r.release(*kind);
  }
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
Result cancel_request(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  return cancel(e.render.arr_render, c.params);
}
Result status_request(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  return status(e.render.arr_render, c.params);
}
Result lock_request(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  return set_lock(e, cx, c.params);
}

void tick(control::Engine& e, qor_wire::service::Cx& cx) {
  auto& run = e.render.arr_render.running;
  if (!run) return;
  const auto now = e.now();
  if (!progress_due(run->last_progress, now)) return;
  run->last_progress = now;
  cx.publish("arrangementRenderProgress", e.render.arr_render.render_json());
}

}  // namespace qor_engine_core::arr_render
