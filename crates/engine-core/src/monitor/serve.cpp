// The engine's side of the master monitor's model: its environment, the
// requests over the control's record, the pump's hand-over, the tick and the
// stamps after a publish.
#include <algorithm>
#include <utility>

#include "control/state.hpp"
#include "live_chains/internal.hpp"
#include "monitor/monitor.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/scan_record/resolve.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "service/service.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::monitor {

// ---- the engine's side ----

namespace {

/// The engine as the model sees it.
class EngineEnv final : public Env {
 public:
  EngineEnv(control::Engine& e, qor_wire::service::Cx* cx) : e_(e), cx_(cx) {}

  Clock::time_point now() const override { return e_.now(); }
  // True only when a bridge exists and its send hands back no value; a value in the result counts
  // as a refusal, just as a missing bridge does.
  bool send(sv::Command c) override {
    auto& b = e_.plugins.live_host.bridge;
    return b && !b->send(std::move(c)).has_value();
  }
  std::uint32_t block_frames() const override {
    return e_.playback.owner ? static_cast<std::uint32_t>(e_.playback.owner->block_frames()) : kNoOwnerFrames;
  }
  void recompile() override { control::recompile(e_); }
  void publish(std::string_view event, Value data) override {
    if (cx_ != nullptr) cx_->publish(event, std::move(data));
  }
  // Extracting the entry before answering makes a ticket good for one answer: a second call with
  // the same ticket finds nothing and returns. An empty ticket, from a request that came without a
  // reply, is ignored.
  void answer(const Ticket& reply, Result r) override {
    if (!reply) return;
    auto& waiting = e_.plugins.monitor.waiting;
    auto it = waiting.find(*reply);
    if (it == waiting.end()) return;
    auto node = waiting.extract(it);
    if (cx_ != nullptr) cx_->answer(std::move(node.mapped()), std::move(r));
  }
  bool playback() const override { return e_.playback.owner != nullptr; }
  // A start that is still pending counts as running, so this can be true before the device has
  // started.
  bool output_running() const override {
    return e_.playback.owner && (e_.playback.owner->device_started() || e_.playback.owner->start_pending());
  }
  std::uint64_t frame() const override {
    return e_.playback.owner ? e_.playback.owner->graph().counters()->cursor.get() : 0;
  }
  bool plan_holds(std::uint64_t key) const override { return live_chains::names_chain(e_, key); }
  // Two kinds of failure are kept apart. An id the scan view does not know gives nothing at all,
  // while a known plugin that cannot be resolved still gives its name, format and instrument flag,
  // with the reason as the error in `ref`.
  std::optional<Found> find(std::string_view plugin_id) const override {
    const auto& view = e_.plugins.scan.view;
    auto hit = plugins::resolve_app_id(view, plugin_id);
    if (!hit) return std::nullopt;
    namespace rs = scan_record::resolve;
    const bool vst3 = hit->format == qor_model::types::PluginFormat::Vst3;
    const auto home = e_.config.host ? e_.config.host->real_home : std::nullopt;
    auto got = rs::resolve(vst3 ? view.vst3 : view.au, *view.choices,
                           vst3 ? qor_bridge::codec::ScanFormat::Vst3 : qor_bridge::codec::ScanFormat::Au,
                           hit->identifier, home);
    Found f;
    f.name = hit->name;
    // 0 stands for VST3 and 1 for the other case, which is looked up in the `au` records above;
    // the choice must agree with the one made for the resolve call.
    f.format = vst3 ? 0 : 1;
    f.instrument = hit->instrument;
    if (!got) f.ref = std::unexpected(got.error().message);
    else if (!got->ref) f.ref = std::unexpected(std::string("the scan record holds no loadable class for it"));
    else f.ref = std::move(*got->ref);
    return f;
  }

 private:
  control::Engine& e_;
  qor_wire::service::Cx* cx_;
};

}  // namespace

// The reply is parked in `waiting` under a new ticket before the model runs, because the model
// answers by ticket through the environment, possibly later and from another entry point. With
// `tickets` at 4, the request parks under 5. Resetting `reply` leaves the caller's optional empty
// while the model holds the request.
std::expected<Value, RpcError> request(control::Engine& e, qor_wire::service::Cx& cx, Request r, const Value& params,
                                       std::optional<qor_wire::service::Reply>& reply) {
  EngineEnv env(e, &cx);
  auto& m = e.plugins.monitor;
  Ticket ticket;
  if (reply) {
    ticket = ++m.tickets;
    m.waiting.emplace(*ticket, std::move(*reply));
    reply.reset();
  }
  auto now = serve(m, env, r, params, ticket);
  // No result means the model keeps the request: `reply` stays empty, the value returned here is
  // only a filler, and the parked entry waits for `answer` with its ticket.
  if (!now) return Value();
  // Answered at once: the reply goes back to the dispatch.
  if (ticket)
    if (auto node = m.waiting.extract(*ticket); !node.empty()) reply.emplace(std::move(node.mapped()));
  return std::move(*now);
}

bool on_event(control::Engine& e, qor_wire::service::Cx& cx, const sv::Event& event) {
  EngineEnv env(e, &cx);
  return on_event(e.plugins.monitor, env, event);
}

void tick(control::Engine& e, qor_wire::service::Cx& cx) {
  EngineEnv env(e, &cx);
  tick(e.plugins.monitor, env);
}

// Without a playback owner there is no cursor to read, so no stamp is made.
void after_publish(control::Engine& e) {
  if (!e.playback.owner) return;
  stamp(e.plugins.monitor, e.playback.owner->graph().counters()->cursor.get());
}

std::optional<std::uint32_t> output_term(const control::Engine& e, std::uint32_t block) {
  return latency(e.plugins.monitor, block);
}

}  // namespace qor_engine_core::monitor
