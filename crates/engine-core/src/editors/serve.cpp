// The editor tables' view of the engine.
#include "qor_engine_core/plugins/described.hpp"
#include "editors/serve.hpp"

#include "slots/slots.hpp"

namespace qor_engine_core::editors {

namespace {

using control::Engine;

// Gives the editor tables their access to the engine for one call. It holds plain references, so
// it must not outlive the call that builds it.
class EngineEnv final : public Env {
 public:
  EngineEnv(Engine& e, control::Cx* cx) : e_(e), cx_(cx) {}

  // The last field tells whether an editor can open, and it needs all three conditions: a loaded
  // plugin with an editor that is quarantined still gives false.
  std::optional<Hosting> hosting(const Uuid& slot, bool arrangement) const override {
    const auto h =
        live_chains::hosting_in(arrangement ? e_.plugins.arrangement_chains : e_.plugins.composition_chains, slot);
    if (!h) return std::nullopt;
    return Hosting{h->key, h->position, h->slot_name, h->resolve_mark != 0,
                   h->loaded && !h->quarantined && h->has_editor};
  }
  bool running() const override { return e_.plugins.live_host.bridge && e_.plugins.live_host.bridge->running(); }
  // The bridge's result is negated, so true means the command was handed over. running() comes
  // first because it also guards against an empty bridge.
  bool send(sv::Command c) override { return running() && !e_.plugins.live_host.bridge->send(std::move(c)); }
  // Finds the slot's current place in its owner's chain. No project, an unknown owner or a slot no
  // longer in the chain gives none, while a slot that is not external gives its position with an
  // empty name.
  std::optional<std::pair<std::uint64_t, std::string>> locate(const Open& o) const override {
    if (!e_.proj) return std::nullopt;
    const auto owned = slots::chain_of(*e_.proj->document.project, o.owner);
    if (!owned) return std::nullopt;
    const auto& chain = *owned->chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (chain[i]->id != o.slot_id) continue;
      const bool external = std::holds_alternative<qor_model::types::External>(chain[i]->kind);
      return std::pair{static_cast<std::uint64_t>(i), external ? plugins::name_in(*chain[i]) : std::string()};
    }
    return std::nullopt;
  }
  void publish(std::string_view event, Value params) override {
    // Without a Cx the event is dropped, which is the case in the functions below that pass
    // nullptr.
    if (cx_ != nullptr) cx_->publish(event, std::move(params));
  }

 private:
  Engine& e_;
  control::Cx* cx_;
};

}  // namespace

// Looks at the composition chains alone and applies the same three conditions as
// EngineEnv::hosting.
bool can_show(const Engine& e, const Uuid& slot) {
  const auto h = live_chains::hosting_in(e.plugins.composition_chains, slot);
  return h && h->loaded && !h->quarantined && h->has_editor;
}

bool show(Engine& e, const Uuid& owner, const Uuid& slot, std::optional<bool> guard_reset) {
  EngineEnv env(e, nullptr);
  return editors::show(env, e.plugins.editor_tables, owner, slot, guard_reset);
}

bool show_arr(Engine& e, const Uuid& owner, const Uuid& slot) {
  EngineEnv env(e, nullptr);
  return editors::show_arr(env, e.plugins.editor_tables, owner, slot);
}

bool hide_arr(Engine& e, const Uuid& slot) {
  EngineEnv env(e, nullptr);
  return editors::hide_arr(env, e.plugins.editor_tables, slot);
}

// Hides first and publishes after, so that what is published reflects the tables as the hide left
// them, within the same call.
void hide(Engine& e, control::Cx& cx, const Uuid& slot) {
  EngineEnv env(e, &cx);
  editors::hide(env, e.plugins.editor_tables, slot);
  editors::publish(env, e.plugins.editor_tables);
}

std::uint64_t close_all(Engine& e, control::Cx& cx) {
  EngineEnv env(e, &cx);
  return editors::close_all(env, e.plugins.editor_tables);
}

void publish(Engine& e, control::Cx& cx) {
  EngineEnv env(e, &cx);
  editors::publish(env, e.plugins.editor_tables);
}

void on_event(Engine& e, const sv::Event& ev) {
  EngineEnv env(e, nullptr);
  editors::on_event(env, e.plugins.editor_tables, ev);
}

void on_arr_event(Engine& e, const sv::Event& ev) {
  EngineEnv env(e, nullptr);
  editors::on_arr_event(env, e.plugins.editor_tables, ev);
}

void close_superseded(Engine& e, const std::vector<std::uint64_t>& keys) {
  EngineEnv env(e, nullptr);
  editors::close_superseded(env, e.plugins.editor_tables, keys);
}

}  // namespace qor_engine_core::editors
