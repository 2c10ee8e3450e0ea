/*
 * Answers cancel and status calls for a render job by its id, and publishes the running job's
 * progress. Both calls look at the running job first and then at the remembered completions, and
 * answer JOB_NOT_FOUND when neither has the id. They share desk.arr_render with render_start,
 * which fills its running job, and with done, which clears it and remembers the result. Progress
 * goes out only as tick is called.
 */
#include "qor_engine_core/render/arr_render_serve.hpp"

#include <fmt/core.h>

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
    // Only raises the flag the job was given. The job stays in running until done clears it, so a
    // status call right after this still answers "running".
    r.running->cancel->store(true);
    return Value(Object{{"cancelling", Value(true)}, {"jobId", Value(*id)}});
  }
  // Cancelling a finished job is no error: the answer says cancelling false and how the job ended.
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

}  // namespace

Result cancel_request(control::Session&, render::RenderDesk& d, qor_wire::service::Cx&, control::Call& c) {
  return cancel(d.arr_render, c.params);
}
Result status_request(control::Session&, render::RenderDesk& d, qor_wire::service::Cx&, control::Call& c) {
  return status(d.arr_render, c.params);
}

void tick(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx) {
  auto& run = d.arr_render.running;
  if (!run) return;
  const auto now = s.now();
  if (!progress_due(run->last_progress, now)) return;
  // Moved only when an event goes out, so the wait is measured from the last one published;
  // render_start sets the first value.
  run->last_progress = now;
  cx.publish("arrangementRenderProgress", d.arr_render.render_json());
}

}  // namespace qor_engine_core::arr_render
