// The engine's side of the master monitor's model: its environment, the
// requests over the session and the plugins desk, the pump's hand-over, the
// tick and the stamps after a publish.
#include "qor_engine_core/plugins/monitor_serve.hpp"

#include <algorithm>
#include <utility>

#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/scan_record/resolve.hpp"

namespace qor_engine_core::monitor {

// ---- the engine's side ----

namespace {

/// The engine as the model sees it: the session and the plugins desk.
class DeskEnv final : public Env {
 public:
  DeskEnv(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx* cx) : s_(s), d_(d), cx_(cx) {}

  Clock::time_point now() const override { return s_.now(); }
  bool send(sv::Command c) override {
    auto& b = d_.live_host.bridge;
    return b && !b->send(std::move(c)).has_value();
  }
  std::uint32_t block_frames() const override {
    return owner() ? static_cast<std::uint32_t>(owner()->block_frames()) : kNoOwnerFrames;
  }
  void recompile() override { s_.edit.recompile(); }
  void publish(std::string_view event, Value data) override {
    if (cx_ != nullptr) cx_->publish(event, std::move(data));
  }
  void answer(const Ticket& reply, Result r) override {
    if (!reply) return;
    auto& waiting = d_.monitor.waiting;
    auto it = waiting.find(*reply);
    if (it == waiting.end()) return;
    auto node = waiting.extract(it);
    if (cx_ != nullptr) cx_->answer(std::move(node.mapped()), std::move(r));
  }
  bool playback() const override { return owner() != nullptr; }
  bool output_running() const override { return owner() && (owner()->device_started() || owner()->start_pending()); }
  std::uint64_t frame() const override { return owner() ? owner()->graph().counters()->cursor.get() : 0; }
  bool plan_holds(std::uint64_t key, std::uint64_t ignored) const override {
    return live_chains::names_chain(d_, key, ignored);
  }
  std::optional<Found> find(std::string_view plugin_id) const override {
    const auto& view = d_.scan.view;
    auto hit = plugins::resolve_app_id(view, plugin_id);
    if (!hit) return std::nullopt;
    namespace rs = scan_record::resolve;
    const bool vst3 = hit->format == qor_model::types::PluginFormat::Vst3;
    const auto home = d_.host_config != nullptr && *d_.host_config ? (*d_.host_config)->real_home : std::nullopt;
    auto got = rs::resolve(vst3 ? view.vst3 : view.au, *view.choices,
                           vst3 ? qor_bridge::codec::ScanFormat::Vst3 : qor_bridge::codec::ScanFormat::Au,
                           hit->identifier, home);
    Found f;
    f.name = hit->name;
    f.format = vst3 ? 0 : 1;
    f.instrument = hit->instrument;
    if (!got) f.ref = std::unexpected(got.error().message);
    else if (!got->ref) f.ref = std::unexpected(std::string("the scan record holds no loadable class for it"));
    else f.ref = std::move(*got->ref);
    // An instrument is refused on the monitor: only a load settles an install.
    if (got && got->ref && got->new_choice && !f.instrument)
      plugin_scan::remember_choice(d_.scan,
                                   vst3 ? qor_bridge::codec::ScanFormat::Vst3 : qor_bridge::codec::ScanFormat::Au,
                                   hit->identifier, *got->new_choice);
    return f;
  }
  bool given_up() const override { return d_.live_host.exhausted; }

 private:
  /// The playback owner, none when it could not start.
  play::Play* owner() const { return d_.play != nullptr ? d_.play->owner.get() : nullptr; }

  control::Session& s_;
  plugins::PluginDesk& d_;
  qor_wire::service::Cx* cx_;
};

}  // namespace

std::expected<Value, RpcError> request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                                       Request r, const Value& params, std::optional<qor_wire::service::Reply>& reply) {
  DeskEnv env(s, d, &cx);
  auto& m = d.monitor;
  Ticket ticket;
  if (reply) {
    ticket = ++m.tickets;
    m.waiting.emplace(*ticket, std::move(*reply));
    reply.reset();
  }
  auto now = serve(m, env, r, params, ticket);
  if (!now) return Value();
  // Answered at once: the reply goes back to the dispatch.
  if (ticket)
    if (auto node = m.waiting.extract(*ticket); !node.empty()) reply.emplace(std::move(node.mapped()));
  return std::move(*now);
}

bool on_event(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx, const sv::Event& event) {
  DeskEnv env(s, d, &cx);
  return on_event(d.monitor, env, event);
}

void tick(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx) {
  DeskEnv env(s, d, &cx);
  tick(d.monitor, env);
}

void after_publish(control::Session&, plugins::PluginDesk& d) {
  if (d.play == nullptr || !d.play->owner) return;
  const auto& g = d.play->owner->graph();
  // The plan takes effect at its own due frame, one due at once at its
  // adoption (at the cursor or later), and settles after it.
  const std::optional<std::uint64_t> due = g.pending_due();
  const bool framed = due && *due != qor_graph::control::kAtOnce;
  const auto* schedule = g.pending() ? g.pending_schedule() : g.running_schedule();
  const std::uint64_t settle = schedule ? std::uint64_t{schedule->settle_frames} : 0;
  stamp(d.monitor, framed ? *due : g.counters()->cursor.get(), settle);
}

std::optional<std::uint32_t> output_term(const control::Session&, const plugins::PluginDesk& d, std::uint32_t block) {
  return latency(d.monitor, block);
}

}  // namespace qor_engine_core::monitor
