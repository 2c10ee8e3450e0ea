// Request intake: the methods answered at once, the holding of requests while
// a project operation holds the engine, and the follow-up after each request.
#include <algorithm>
#include <array>

#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_wire::service::Request;

// The limit on parked requests: with 512 waiting, the next one is refused as busy instead of
// queued.
constexpr std::size_t kParkedMax = 512;

// All four fields are constants; no engine state is read for this answer.
Value system_ping() {
  return Value(Object{{"messageThreadStallMs", Value(0)},
                      {"pendingRequests", Value(0)},
                      {"pong", Value(true)},
                      {"runningMethod", Value()}});
}

Value system_version(const Engine& e) {
  // The optional keys appear only when there is something to tell: openFiles when the configured
  // limits are an object, startupNotices when at least one notice was given.
  Value v = version(e.config.version);
  if (e.config.fd_limits.is_object()) v.as_object().insert_or_assign("openFiles", e.config.fd_limits);
  if (!e.config.start_notices.empty())
    v.as_object().insert_or_assign("startupNotices",
                                   Value(Array(e.config.start_notices.begin(), e.config.start_notices.end())));
  return v;
}

Value system_methods(const Engine& e) {
  // A copy, because methods() returns a shared list that must not change. The wire's names may
  // repeat ones from the table; std::unique drops only neighbours, so the sort has to come first.
  std::vector<std::string> all = methods();
  all.insert(all.end(), e.config.wire_methods.begin(), e.config.wire_methods.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> early = early_methods();
  // Without a plugin host a scan is answered early (it finds nothing to scan with).
  if (!e.config.host) {
    for (const auto& r : method_table().rows())
      if (r.has(method::EarlyWithoutHost)) early.emplace_back(r.name);
    std::sort(early.begin(), early.end());
  }
  auto list = [](const std::vector<std::string>& names) {
    Array a;
    for (const auto& n : names) a.emplace_back(n);
    return Value(std::move(a));
  };
  Object o{{"early", list(early)}, {"methods", list(all)}};
  const auto& wire = e.config.wire_methods;
  Array socket_only;
  // A socket-only method is named here only when the wire says it serves it. "telemetry.attach",
  // for one, has a row in the table but shows up only if wire_methods lists it, and the key is
  // left out when none qualifies.
  for (const auto& r : method_table().rows())
    if (r.has(method::SocketOnly) && std::find(wire.begin(), wire.end(), r.name) != wire.end())
      socket_only.emplace_back(r.name);
  if (!socket_only.empty()) o.insert_or_assign("udsOnly", Value(std::move(socket_only)));
  return Value(std::move(o));
}

// The intake's own answers.
Result ping(Engine&, Cx&, Call&) { return Value("pong"); }
Result ping_system(Engine&, Cx&, Call&) { return system_ping(); }
Result version_system(Engine& e, Cx&, Call&) { return system_version(e); }
Result methods_system(Engine& e, Cx&, Call&) { return system_methods(e); }
// A cancel is answered at once and ahead of every hold: it must reach a render
// that the held requests wait behind.
Result cancel_render(Engine& e, Cx& cx, Call& c) {
  // Without a reply there is nobody to answer, and the cancel is not passed on.
  if (!c.reply) return Value();
  Request rq{Value(), std::string(c.method), c.params, std::nullopt, std::nullopt, std::move(*c.reply)};
  // Moving the reply out leaves the optional engaged. Without this reset serve would still see a
  // reply and answer a second time, with an emptied one; after it, the Value returned below is
  // ignored.
  c.reply.reset();
  render::render_cancel(e, e.render, cx, rq);
  return Value();
}

constexpr MethodRow kIntakeRows[] = {
    {.name = "ping", .handler = &ping, .intake = true},
    {.name = "scene.renderCancel", .handler = &cancel_render, .intake = true},
    {.name = "system.methods", .handler = &methods_system, .admit = method::Quiet, .intake = true},
    {.name = "system.ping", .handler = &ping_system, .intake = true},
    {.name = "system.version", .handler = &version_system, .admit = method::Quiet, .intake = true},
};

// Lets holds keep one client's requests in order while those of other clients go through.
bool same_client_parked(const Engine& e, std::uint64_t client) {
  return std::any_of(e.parked.begin(), e.parked.end(),
                     [&](const Request& r) { return r.reply.client_number() == client; });
}

// Whether the request must wait for the engine to be free.
bool holds(const Engine& e, const Request& rq) {
  // Requests held behind a save-point burst keep the ones behind them waiting.
  if (!e.busy && !e.plugins.capture.held_requests.empty()) return true;
  // With the engine free there are two reasons to wait: a handoff hold is running, and then
  // everything queues behind it, or this method is for the side that the open handoff blocks.
  if (!e.busy) return e.playback.handoff_hold || handoff_parks(e, rq.method);
  // A method that may pass a save-as still waits when its client has a request parked. If client 4
  // has one waiting, its next read queues behind it, while client 5 with none is served now.
  if (e.busy->kind == Busy::Kind::SavingAs && save_as_passes(rq.method))
    return same_client_parked(e, rq.reply.client_number());
  return true;
}

void park(Engine& e, Cx& cx, Request rq) {
  const bool for_handoff = handoff_parks(e, rq.method);
  if (e.parked.size() >= kParkedMax) {
    // The refusal names the handoff only when no project operation is in flight; otherwise
    // held_refusal picks the text.
    cx.answer(std::move(rq.reply), std::unexpected(!e.busy && (e.playback.handoff_hold || for_handoff)
                                                       ? engine_busy("A playback handoff is under way; retry")
                                                       : held_refusal(e)));
    return;
  }
  // Only the first request parked for a handoff starts the clock. Restarting it for later ones
  // would let a steady stream push the two-second limit of settle_handoff_hold away for good.
  if (for_handoff && !e.playback.handoff_hold) e.playback.handoff_hold = e.now();
  e.parked.push_back(std::move(rq));
}

}  // namespace

// The rows stay private to this file; build_table adds them to the table through this span.
std::span<const MethodRow> intake_rows() { return kIntakeRows; }

// While a save-as runs, a row with PackageWrite is refused and one with PassSaveAs may go on;
// other methods are parked, apart from those the intake answers itself. A name without a row gives
// false.
bool save_as_refuses(std::string_view m) {
  const MethodRow* r = row_of(m);
  return r && r->has(method::PackageWrite);
}

bool save_as_passes(std::string_view m) {
  const MethodRow* r = row_of(m);
  return r && r->has(method::PassSaveAs);
}

bool answered_here(std::string_view m) {
  const MethodRow* r = row_of(m);
  return r && r->intake;
}

std::string_view busy_message(Busy::Kind k) {
  switch (k) {
    case Busy::Kind::Opening: return "A project is being opened; retry";
    case Busy::Kind::Creating: return "A project is being created; retry";
    case Busy::Kind::Closing: return "A project is being closed; retry";
    case Busy::Kind::SavingAs: return "A save-as is copying the project; retry";
    case Busy::Kind::ResolvingIdentity: return "The project's identity is being resolved; retry";
    case Busy::Kind::EmptyingTrash: return "The project's trash is being emptied; retry";
  }
  // Reached only by a kind that no case above names.
  return "A project operation is in flight; retry";
}

RpcError held_refusal(const Engine& e) {
  // A project operation takes precedence over a plugin state capture when both are under way.
  if (e.busy) return engine_busy(std::string(busy_message(e.busy->kind)));
  return engine_busy("A save is reading the plugin states; retry");
}

void publish_notices(Engine& e, Cx& cx) {
  auto notices = std::move(e.notices);
  // A moved-from container is valid but not sure to be empty, so it is cleared explicitly.
  e.notices.clear();
  for (auto& n : notices) cx.publish("projectNotice", std::move(n));
  for (auto& n : std::exchange(e.plugins.capture.notices, {})) cx.publish("projectNotice", std::move(n));
  play_follow(e, e.playback, cx);
  publish_play(e, e.playback, cx);
}

// The order of the tests matters: intake methods are answered even while the engine is held, then
// package writes are refused during a save-as, then requests that must wait are parked, and the
// rest are dispatched. Returns false for a Quiet method, which publishes no notices.
bool serve(Engine& e, Cx& cx, Request rq) {
  const MethodRow* row = row_of(rq.method);
  const bool quiet = row && row->has(method::Quiet);
  if (row && row->intake) {
    // Wrapped in an optional so that a handler can take the reply and answer later, as
    // cancel_render does.
    std::optional<Reply> reply;
    reply.emplace(std::move(rq.reply));
    request::Context context;
    Call call{rq.method, rq.params, reply, context, rq.digest, rq.text};
    Result r = row->handler(e, cx, call);
    // Answered only if the handler left the reply in place; otherwise the result is dropped.
    if (reply) cx.answer(std::move(*reply), std::move(r));
  } else if (e.busy && e.busy->kind == Busy::Kind::SavingAs && row && row->has(method::PackageWrite)) {
    // This must be tested before holds, which would park the write instead of telling the client
    // to retry.
    cx.answer(std::move(rq.reply), std::unexpected(engine_busy("A save-as is copying the project; retry the data write")));
  } else if (holds(e, rq)) {
    park(e, cx, std::move(rq));
  } else {
    import::dispatch_or_hold(e, e.imports, cx, std::move(rq));
  }
  if (!quiet) publish_notices(e, cx);
  return !quiet;
}

// Each pass checks the conditions again, because the request just dispatched may have made the
// engine busy or begun a capture.
void unpark(Engine& e, Cx& cx) {
  // A released request may start another project operation: the ones
  // behind it wait for that one in turn, still in arrival order. One that
  // waits for an open playback handoff holds the rest behind it.
  while (!e.busy && !e.playback.handoff_hold && e.plugins.capture.held_requests.empty() && !e.parked.empty()) {
    if (handoff_parks(e, e.parked.front().method)) {
      // The hold starts now, not when the request was parked, so a request that reaches the front
      // during an open handoff gets the full hold time.
      e.playback.handoff_hold = e.now();
      return;
    }
    Request rq = std::move(e.parked.front());
    // Taken off the queue before the dispatch, so that anything which looks at e.parked meanwhile
    // does not meet it again.
    e.parked.pop_front();
    import::dispatch_or_hold(e, e.imports, cx, std::move(rq));
  }
}

}  // namespace qor_engine_core::control
