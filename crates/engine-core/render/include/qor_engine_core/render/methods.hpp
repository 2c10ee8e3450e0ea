#pragma once
// The render desk's rows of the method table: each method's handler beside
// the rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/render/arr_render_serve.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/render_cache_serve.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::render {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, RenderDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The desk's rows, one per method it serves (the arrangement render's
/// requests, the render cache's and the scene renders'); the control binds
/// each handler to the desk its record holds.
inline constexpr MethodRow kMethods[] = {
    {.name = "arrangement.renderCancel", .handler = &arr_render::cancel_request, .admit = method::Group},
    {.name = "arrangement.renderStart",
     .handler = &arr_render::start_request,
     .admit = method::Group,
     .capture = method::Capture::Render},
    {.name = "arrangement.renderStatus", .handler = &arr_render::status_request, .admit = method::Group},
    {.name = "arrangement.setRenderLock", .handler = &arr_render::lock_request, .admit = method::Group},
    {.name = "render.cleanupStale", .handler = &render_cache::cleanup_stale, .admit = method::Group},
    {.name = "render.list", .handler = &render_cache::list, .admit = method::Group},
    {.name = "render.markStale", .handler = &render_cache::mark_stale, .admit = method::Group},
    {.name = "render.setMastering", .handler = &render_cache::set_mastering, .admit = method::Group},
    {.name = "scene.renderBasis", .handler = &render_cache::scene_render_basis, .admit = method::Group},
    {.name = "scene.renderOnly",
     .handler = &render_only,
     .admit = method::Group,
     .held = method::Held::RenderScene,
     .capture = method::Capture::Render},
};

inline std::span<const MethodRow> methods() { return kMethods; }

}  // namespace qor_engine_core::render
