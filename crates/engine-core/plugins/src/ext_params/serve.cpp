// The parameter requests of external slots: the waiters' view of the
// document and the live host, and their replies.
#include <algorithm>
#include <cmath>

#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_engine_core/session/edit.hpp"

namespace qor_engine_core::ext_params {

namespace {

using control::Session;
using qor_json::Object;

/// The session and the desk as the waiters see them, for one turn of the control.
class WaiterEnv final : public Env {
 public:
  WaiterEnv(Session& s, PluginDesk& d, control::Cx& cx) : s_(s), d_(d), cx_(cx) {}

  Clock::time_point now() const override { return s_.now(); }
  Mix mix(const Uuid& slot) const override {
    if (!s_.proj) return {};
    const auto s = s_.proj->document.project->slot(slot);
    const auto* x = s ? std::get_if<qor_model::types::External>(&s->kind) : nullptr;
    return x ? Mix{x->dry, x->wet} : Mix{};
  }
  // A host given up serves the slots as no host does, until a project is opened again.
  bool has_bridge() const override { return d_.live_host.bridge.has_value() && !d_.live_host.exhausted; }
  bool running() const override { return has_bridge() && d_.live_host.bridge->running(); }
  bool hello_known() const override {
    const auto& b = d_.live_host.bridge;
    return b && b->bridge && b->bridge->counters().child_protocol.load(std::memory_order_relaxed) != 0;
  }
  bool not_hosted(const Uuid& slot) const override { return live_chains::not_hosted(d_.composition_chains, slot); }
  std::optional<Place> live(const Uuid& slot) const override {
    // The chain that replaces another plays on after it: a set goes there
    // once it is loaded. Until then the chain it replaces takes the set
    // only when the new chain carries that slot's sets on from it; one
    // planned while the old chain was not hosted yet loads the stored
    // state, so a set on the old chain would go with it.
    for (const bool replaced : {false, true})
      for (const auto& en : d_.composition_chains.entries) {
        if (en.unresolved || en.stale || !en.link || en.phase != 2 || en.replaced_by.has_value() != replaced) continue;
        const auto p = en.position_of(slot);
        if (p && (!replaced || carried_on(en, *p))) return Place{en.key, *p};
      }
    return std::nullopt;
  }
  std::vector<Place> instances(const Uuid& slot, const Uuid& track) const override {
    std::vector<Place> out;
    for (const auto* chains : {&d_.composition_chains, &d_.arrangement_chains})
      for (const auto& [key, pos] : chains->instances_of(slot, track)) out.push_back(Place{key, pos});
    return out;
  }
  bool plays_on(Place at) const override {
    const auto* en = live_chains::table(d_, live_chains::set_of(at.key)).find(at.key);
    return en != nullptr && at.pos < en->slots.size() && en->reps().empty();
  }
  bool dormant(const Uuid& track) const override {
    if (!s_.proj) return false;
    const auto t = s_.proj->document.project->track(track);
    return t && t->dormant;
  }
  void materialize(const Uuid& track) override { (void)live_chains::materialize(s_, d_, track); }
  bool send(sv::Command c) override { return has_bridge() && !d_.live_host.bridge->send(std::move(c)); }
  void host_param_set(std::uint64_t key, std::uint32_t slot, std::uint64_t generation) override {
    plugin_capture::host_param_set(s_, d_, key, slot, generation);
  }
  void param_confirmed(const Uuid& slot, std::uint64_t index, float value) override {
    if (!s_.proj || index < 2 || index - 2 > 0xFFFFFF) return;
    const auto s = s_.proj->document.project->slot(slot);
    const auto* x = s ? std::get_if<qor_model::types::External>(&s->kind) : nullptr;
    if (x == nullptr) return;
    const std::optional<std::string> state = x->state_ref ? std::optional(x->state_ref->str()) : std::nullopt;
    auto& held = d_.host_params[slot];
    // Sets over another stored state belong to it, which has them (or not) already.
    if (held.state != state) held = {state, {}};
    held.values.insert_or_assign(static_cast<std::uint32_t>(index - 2), value);
  }
  void answer(std::uint64_t ticket, Result r) override {
    auto& replies = d_.param_waits.replies;
    const auto it = replies.find(ticket);
    if (it == replies.end()) return;
    cx_.answer(std::move(it->second), std::move(r));
    replies.erase(it);
  }

 private:
  /// A chain that replaces `en` carries the sets of its slot `pos` on.
  bool carried_on(const live_chains::Entry& en, std::uint32_t pos) const {
    for (const auto key : en.reps())
      if (const auto* n = d_.composition_chains.find(key))
        for (const auto& c : n->carried)
          if (c.from_key == en.key && c.from_slot == pos) return true;
    return false;
  }

  Session& s_;
  PluginDesk& d_;
  control::Cx& cx_;
};

control::Result begin(Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, Kind kind, float value,
                      std::uint64_t index, const Uuid& slot, const Uuid& track) {
  // Without a reply to keep (a notification) nothing waits.
  if (!c.reply) return Value();
  auto& w = d.param_waits;
  const std::uint64_t ticket = w.next_ticket++;
  w.replies.emplace(ticket, std::move(*c.reply));
  c.reply.reset();
  WaiterEnv env(s, d, cx);
  w.params.start(env, kind, value, index, slot, track, ticket);
  return Value();
}

}  // namespace

control::Result list(Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot,
                     const Uuid& track) {
  return begin(s, d, cx, c, Kind::List, 0, 0, slot, track);
}

control::Result get(Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot, const Uuid& track,
                    std::uint64_t index) {
  return begin(s, d, cx, c, Kind::Get, 0, index, slot, track);
}

control::Result set(Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot, const Uuid& track,
                    std::uint64_t index, double value) {
  const float v = std::isnan(value) ? 0.0f : std::clamp(static_cast<float>(value), 0.0f, 1.0f);
  if (index >= 2) return begin(s, d, cx, c, Kind::Set, v, index, slot, track);
  WaiterEnv env(s, d, cx);
  const Mix mix = env.mix(slot);
  if ((index == 0 ? mix.dry : mix.wet) == v) return Value(Object{{"success", Value(true)}});
  auto r = facade::run(s, cx, c.rq, "slot.setParams",
                       Value(Object{{"params", Value(Object{{index == 0 ? "dry" : "wet", Value(v)}})},
                                    {"slotId", Value(slot.str())}}));
  if (!r) return std::unexpected(set_failed());
  return Value(Object{{"success", Value(true)}});
}

void tick(Session& s, PluginDesk& d, control::Cx& cx) {
  if (!d.param_waits.params.waiting()) return;
  WaiterEnv env(s, d, cx);
  d.param_waits.params.tick(env);
}

void on_event(Session& s, PluginDesk& d, control::Cx& cx, const sv::Event& ev) {
  WaiterEnv env(s, d, cx);
  d.param_waits.params.on_event(env, ev);
}

bool waiting(const PluginDesk& d) { return d.param_waits.params.waiting(); }

}  // namespace qor_engine_core::ext_params
