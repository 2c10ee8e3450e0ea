// The parameter requests of external slots on the engine: the waiters'
// view of the document and the live host, and their replies.
#include "ext_params/serve.hpp"

#include <algorithm>
#include <cmath>

#include "slots/slots.hpp"

namespace qor_engine_core::ext_params {

namespace {

using control::Engine;
using qor_json::Object;

/// The engine as the waiters see it, for one turn of the control.
class EngineEnv final : public Env {
 public:
  EngineEnv(Engine& e, control::Cx& cx) : e_(e), cx_(cx) {}

  Clock::time_point now() const override { return e_.now(); }
  // A closed project, an unknown slot or one that is not external gives a default Mix, so callers
  // need no check of their own.
  Mix mix(const Uuid& slot) const override {
    if (!e_.proj) return {};
    const auto s = e_.proj->document.project->slot(slot);
    const auto* x = s ? std::get_if<qor_model::types::External>(&s->kind) : nullptr;
    return x ? Mix{x->dry, x->wet} : Mix{};
  }
  bool has_bridge() const override { return e_.plugins.live_host.bridge.has_value(); }
  bool running() const override { return has_bridge() && e_.plugins.live_host.bridge->running(); }
  // True once the child's protocol counter is nonzero. The inner bridge pointer is tested too,
  // since the outer optional can be set while it is null.
  bool hello_known() const override {
    const auto& b = e_.plugins.live_host.bridge;
    return b && b->bridge && b->bridge->counters().child_protocol.load(std::memory_order_relaxed) != 0;
  }
  bool not_hosted(const Uuid& slot) const override {
    for (const auto& en : e_.plugins.composition_chains.entries)
      if (en.unresolved && en.position_of(slot)) return true;
    return false;
  }
  // Takes the first entry that is resolved, not stale, linked and in phase 2. An entry that fails
  // one of these is passed over even if it holds the slot, so a later entry can still match.
  std::optional<Place> live(const Uuid& slot) const override {
    for (const auto& en : e_.plugins.composition_chains.entries) {
      if (en.unresolved || en.stale || !en.link || en.phase != 2) continue;
      if (const auto p = en.position_of(slot)) return Place{en.key, *p};
    }
    return std::nullopt;
  }
  // Collects places from the composition and the arrangement chains, in that order, so one slot
  // can yield several.
  std::vector<Place> instances(const Uuid& slot, const Uuid& track) const override {
    std::vector<Place> out;
    for (const auto* chains : {&e_.plugins.composition_chains, &e_.plugins.arrangement_chains})
      for (const auto& [key, pos] : chains->instances_of(slot, track)) out.push_back(Place{key, pos});
    return out;
  }
  bool dormant(const Uuid& track) const override {
    if (!e_.proj) return false;
    const auto t = e_.proj->document.project->track(track);
    return t && t->dormant;
  }
  void materialize(const Uuid& track) override { (void)live_chains::materialize(e_, e_.plugins, track); }
  bool send(sv::Command c) override { return has_bridge() && !e_.plugins.live_host.bridge->send(std::move(c)); }
  void host_param_set(std::uint64_t key, std::uint32_t slot) override {
    plugin_capture::host_param_set(e_, e_.plugins, key, slot);
  }
  void param_confirmed(const Uuid& slot, std::uint64_t index, float value) override {
    // Indexes 0 and 1 are the dry and wet mix, not plugin parameters, so stored numbers are
    // shifted by two: index 5 is kept as 3. The second test also keeps the narrowing cast below
    // lossless.
    if (!e_.proj || index < 2 || index - 2 > 0xFFFFFF) return;
    const auto s = e_.proj->document.project->slot(slot);
    const auto* x = s ? std::get_if<qor_model::types::External>(&s->kind) : nullptr;
    if (x == nullptr) return;
    const std::optional<std::string> state = x->state_ref ? std::optional(x->state_ref->str()) : std::nullopt;
    auto& held = e_.plugins.host_params[slot];
    // Sets over another stored state belong to it, which has them (or not) already.
    if (held.state != state) held = {state, {}};
    held.values.insert_or_assign(static_cast<std::uint32_t>(index - 2), value);
  }
  void answer(std::uint64_t ticket, Result r) override {
    auto& replies = e_.plugins.param_waits.replies;
    const auto it = replies.find(ticket);
    // A ticket is erased once answered, so a second answer for it ends here and each reply is used
    // at most once.
    if (it == replies.end()) return;
    cx_.answer(std::move(it->second), std::move(r));
    replies.erase(it);
  }

 private:
  Engine& e_;
  control::Cx& cx_;
};

// Parks the request's reply under a new ticket and starts the waiter. The empty Value returned is
// not the answer: that goes out through EngineEnv::answer, which finds the reply by its ticket.
control::Result begin(Engine& e, control::Cx& cx, control::Call& c, Kind kind, float value, std::uint64_t index,
                      const Uuid& slot, const Uuid& track) {
  // Without a reply to keep (a notification) nothing waits.
  if (!c.reply) return Value();
  auto& w = e.plugins.param_waits;
  const std::uint64_t ticket = w.next_ticket++;
  // The reply must be stored before start runs: if start answers at once, EngineEnv::answer has to
  // find the ticket already.
  w.replies.emplace(ticket, std::move(*c.reply));
  c.reply.reset();
  EngineEnv env(e, cx);
  w.params.start(env, kind, value, index, slot, track, ticket);
  return Value();
}

}  // namespace

control::Result list(Engine& e, control::Cx& cx, control::Call& c, const Uuid& slot, const Uuid& track) {
  return begin(e, cx, c, Kind::List, 0, 0, slot, track);
}

control::Result get(Engine& e, control::Cx& cx, control::Call& c, const Uuid& slot, const Uuid& track,
                    std::uint64_t index) {
  return begin(e, cx, c, Kind::Get, 0, index, slot, track);
}

control::Result set(Engine& e, control::Cx& cx, control::Call& c, const Uuid& slot, const Uuid& track,
                    std::uint64_t index, double value) {
  // NaN needs its own case because clamp would pass it through. Other values are limited to the
  // range: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  const float v = std::isnan(value) ? 0.0f : std::clamp(static_cast<float>(value), 0.0f, 1.0f);
  // From index 2 on, the value goes to the hosted plugin and the reply waits. Indexes 0 and 1 are
  // the document's dry and wet values and are answered in this call.
  if (index >= 2) return begin(e, cx, c, Kind::Set, v, index, slot, track);
  EngineEnv env(e, cx);
  const Mix mix = env.mix(slot);
  // An unchanged value succeeds without running an edit. The comparison is exact, on the clamped
  // float.
  if ((index == 0 ? mix.dry : mix.wet) == v) return Value(Object{{"success", Value(true)}});
  // The mix changes through the ordinary slot edit, under the caller's request context. Whatever
  // error that edit returns, the caller gets set_failed instead.
  auto r = facade::run(e, cx, c.rq, "slot.setParams",
                       Value(Object{{"params", Value(Object{{index == 0 ? "dry" : "wet", Value(v)}})},
                                    {"slotId", Value(slot.str())}}));
  if (!r) return std::unexpected(set_failed());
  return Value(Object{{"success", Value(true)}});
}

void tick(Engine& e, control::Cx& cx) {
  // With no waiter there is nothing to time out or resend, so the tick costs one check.
  if (!e.plugins.param_waits.params.waiting()) return;
  EngineEnv env(e, cx);
  e.plugins.param_waits.params.tick(env);
}

void on_event(Engine& e, control::Cx& cx, const sv::Event& ev) {
  EngineEnv env(e, cx);
  e.plugins.param_waits.params.on_event(env, ev);
}

bool waiting(const Engine& e) { return e.plugins.param_waits.params.waiting(); }

}  // namespace qor_engine_core::ext_params
