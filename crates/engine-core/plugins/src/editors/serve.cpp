// The editor tables' view of the session and the plugins desk, and the
// editor questions that wait for a loading chain.
#include <algorithm>
#include <utility>

#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"

namespace qor_engine_core::editors {

namespace {

using control::Session;

// Built anew for each call and holding only references, it must not outlive that call. The editor
// functions reach the session, the chains and the bridge through it.
class EditorEnv final : public Env {
 public:
  EditorEnv(const Session& s, PluginDesk& d, control::Cx* cx) : s_(s), d_(d), cx_(cx) {}

  std::optional<Hosting> hosting(const Uuid& slot, bool arrangement) const override {
    const auto h = live_chains::hosting_in(arrangement ? d_.arrangement_chains : d_.composition_chains, slot);
    if (!h) return std::nullopt;
    // A nonzero resolve_mark becomes the guard default, which an explicit guard_reset passed to
    // show overrides.
    return Hosting{h->key, h->position, h->slot_name, h->resolve_mark != 0,
                   h->loaded && !h->quarantined && h->has_editor};
  }
  bool running() const override { return d_.live_host.bridge && d_.live_host.bridge->running(); }
  // The bridge's send returns a truthy value on failure, so it is negated here: true means the
  // command went out.
  bool send(sv::Command c) override { return running() && !d_.live_host.bridge->send(std::move(c)); }
  std::optional<std::pair<std::uint64_t, std::string>> locate(const Open& o) const override {
    if (!s_.proj) return std::nullopt;
    const auto owned = slots::chain_of(*s_.proj->document.project, o.owner);
    if (!owned) return std::nullopt;
    const auto& chain = *owned->chain;
    // The index is looked up in the document at the time of the notice, so it reflects moves made
    // since the editor was opened. Built-in slots get an empty fallback name.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (chain[i]->id != o.slot_id) continue;
      const bool external = std::holds_alternative<qor_model::types::External>(chain[i]->kind);
      return std::pair{static_cast<std::uint64_t>(i), external ? plugins::name_in(*chain[i]) : std::string()};
    }
    return std::nullopt;
  }
  void publish(std::string_view event, Value params) override {
    // Without a control context the event would be dropped, so the wrappers that pass null only
    // queue notices in the tables, and a later publish with a context sends them.
    if (cx_ != nullptr) cx_->publish(event, std::move(params));
  }

 private:
  const Session& s_;
  PluginDesk& d_;
  control::Cx* cx_;
};

}  // namespace

// The test matches the one in EditorEnv::hosting, so the answer to hasEditor agrees with what show
// accepts.
bool can_show(const PluginDesk& d, const Uuid& slot) {
  const auto h = live_chains::hosting_in(d.composition_chains, slot);
  return h && h->loaded && !h->quarantined && h->has_editor;
}

bool loading(const PluginDesk& d, const Uuid& slot) {
  // With no bridge, or a host given up, no chain will come up, so questions are answered at once
  // instead of waiting.
  if (!d.live_host.bridge || d.live_host.exhausted) return false;
  // A linked chain holds its ready record, which answers.
  if (live_chains::hosting_in(d.composition_chains, slot)) return false;
  const auto& entries = d.composition_chains.entries;
  // An unresolved entry does not count as loading, so a question about its slot is not kept
  // waiting.
  return std::any_of(entries.begin(), entries.end(),
                     [&](const live_chains::Entry& e) { return !e.unresolved && e.position_of(slot); });
}

control::Result has_editor(Session& s, PluginDesk& d, control::Call& c, const Uuid& slot) {
  // Without a reply to keep (a notification) nothing waits.
  if (!loading(d, slot) || !c.reply) return Value(qor_json::Object{{"hasEditor", Value(can_show(d, slot))}});
  // The reply moves into the ask together with its deadline, and the empty value returned below is
  // not the answer; tick_asks gives that later.
  d.editor_asks.push_back(Ask{slot, s.now() + kAskWait, std::move(*c.reply)});
  c.reply.reset();
  return Value();
}

void tick_asks(Session& s, PluginDesk& d, control::Cx& cx) {
  if (d.editor_asks.empty()) return;
  const auto now = s.now();
  std::vector<Ask> kept;
  // The list is taken out before replies are sent, and the asks that still wait are put back at
  // the end in their old order.
  for (auto& a : std::exchange(d.editor_asks, {})) {
    // An ask ends when its chain has stopped loading or its deadline is reached. At the deadline a
    // slot that is still loading has no hosting, so can_show answers false.
    if (loading(d, a.slot) && now < a.deadline) kept.push_back(std::move(a));
    else cx.answer(std::move(a.reply), Value(qor_json::Object{{"hasEditor", Value(can_show(d, a.slot))}}));
  }
  d.editor_asks = std::move(kept);
}

bool asking(const PluginDesk& d) { return !d.editor_asks.empty(); }

bool show(Session& s, PluginDesk& d, const Uuid& owner, const Uuid& slot, std::optional<bool> guard_reset) {
  EditorEnv env(s, d, nullptr);
  return editors::show(env, d.editor_tables, owner, slot, guard_reset);
}

bool show_arr(Session& s, PluginDesk& d, const Uuid& owner, const Uuid& slot) {
  EditorEnv env(s, d, nullptr);
  return editors::show_arr(env, d.editor_tables, owner, slot);
}

bool hide_arr(Session& s, PluginDesk& d, const Uuid& slot) {
  EditorEnv env(s, d, nullptr);
  return editors::hide_arr(env, d.editor_tables, slot);
}

// The hide notice is published in the same call, along with any notices queued earlier.
void hide(Session& s, PluginDesk& d, control::Cx& cx, const Uuid& slot) {
  EditorEnv env(s, d, &cx);
  editors::hide(env, d.editor_tables, slot);
  editors::publish(env, d.editor_tables);
}

// No publish is needed after this, because the inner close_all sends the queued notices itself,
// even when no editor was open.
std::uint64_t close_all(Session& s, PluginDesk& d, control::Cx& cx) {
  EditorEnv env(s, d, &cx);
  return editors::close_all(env, d.editor_tables);
}

void publish(Session& s, PluginDesk& d, control::Cx& cx) {
  EditorEnv env(s, d, &cx);
  editors::publish(env, d.editor_tables);
}

// Events of the child change the tables and queue notices here; the client sees them at the next
// publish.
void on_event(Session& s, PluginDesk& d, const sv::Event& ev) {
  EditorEnv env(s, d, nullptr);
  editors::on_event(env, d.editor_tables, ev);
}

void on_arr_event(Session& s, PluginDesk& d, const sv::Event& ev) {
  EditorEnv env(s, d, nullptr);
  editors::on_arr_event(env, d.editor_tables, ev);
}

// The chains given must still be hosted when this runs, since the close command is addressed to
// their keys and the notices take their names from the hosting.
void close_superseded(Session& s, PluginDesk& d, const std::vector<std::uint64_t>& keys) {
  EditorEnv env(s, d, nullptr);
  editors::close_superseded(env, d.editor_tables, keys);
}

}  // namespace qor_engine_core::editors
