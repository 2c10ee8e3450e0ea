// The "masterMonitor." requests over the model, and the engine's side of
// the model: its environment, the pump's hand-over, the tick and the stamps
// after a publish.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "control/state.hpp"
#include "live_chains/internal.hpp"
#include "monitor/monitor.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/plugins/scan_record/resolve.hpp"
#include "qor_legacy_state/state.hpp"
#include "service/service.hpp"
#include "slots/slots.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::monitor {

using facade::internal;
using facade::success;
using qor_json::Array;
using qor_json::Object;

namespace {

constexpr std::uint64_t kMaxStateBytes = 67108864;

std::optional<Result> load_fx(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto id = facade::p_str(params, "pluginId", "");
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::unexpected(internal("pluginId is required"));
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (auto b = busy(m)) return std::unexpected(std::move(*b));
  if (m.slots.size() >= kMaxSlots)
    return std::unexpected(
        internal(fmt::format("Failed to load {}: the master monitor chain holds at most {} plugins", *id, kMaxSlots)));
  auto found = env.find(*id);
  if (!found) return std::unexpected(internal(fmt::format("Plugin not found: {}", *id)));
  if (found->instrument)
    return std::unexpected(internal(fmt::format("Instruments cannot be loaded on the master monitor chain: {}", *id)));
  if (!found->ref)
    return std::unexpected(internal(fmt::format("Failed to instantiate {}: {}", *id, found->ref.error())));
  MSlot s;
  s.plugin = std::move(*found->ref);
  s.plugin_id = *id;
  s.name = found->name;
  s.serial = ++m.serial_counter;
  s.format = found->format;
  const auto n = static_cast<std::int64_t>(m.slots.size());
  const std::int64_t p = *index >= 0 && *index < n ? *index : n;
  auto slots = m.slots;
  slots.insert(slots.begin() + p, std::move(s));
  rebuild(m, env, std::move(slots), "loadFx", reply, Value(Object{{"index", Value(p)}}), m.serial_counter);
  return std::nullopt;
}

std::optional<Result> remove_fx(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (*index >= static_cast<std::int64_t>(m.slots.size()))
    return std::unexpected(internal(fmt::format("No master monitor FX at index {}", *index)));
  if (auto b = busy(m)) return std::unexpected(std::move(*b));
  auto slots = m.slots;
  slots.erase(slots.begin() + *index);
  rebuild(m, env, std::move(slots), "removeFx", reply, success(true), std::nullopt);
  return std::nullopt;
}

std::optional<Result> move_fx(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto from = facade::p_i64(params, "fromIndex", -1);
  if (!from) return std::unexpected(from.error());
  auto to = facade::p_i64(params, "toIndex", -1);
  if (!to) return std::unexpected(to.error());
  if (*from < 0 || *to < 0) return std::unexpected(internal("fromIndex and toIndex are required"));
  const auto n = static_cast<std::int64_t>(m.slots.size());
  if (*from >= n || *to >= n) return std::unexpected(internal("Invalid master monitor FX indices"));
  if (*from == *to) {
    env.publish("masterMonitorChanged", changed("moveFx"));
    return success(true);
  }
  if (auto b = busy(m)) return std::unexpected(std::move(*b));
  auto slots = m.slots;
  MSlot s = std::move(slots[static_cast<std::size_t>(*from)]);
  slots.erase(slots.begin() + *from);
  slots.insert(slots.begin() + *to, std::move(s));
  rebuild(m, env, std::move(slots), "moveFx", reply, success(true), std::nullopt);
  return std::nullopt;
}

Result clear(Monitor& m, Env& env) {
  if (auto b = busy(m)) return std::unexpected(std::move(*b));
  empty_chain(m, env, "clear");
  return success(true);
}

Result set_enabled(Monitor& m, Env& env, const Value& params) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (facade::param(params, "enabled") == nullptr) return std::unexpected(internal("enabled is required"));
  auto enabled = facade::p_bool(params, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  if (*index >= static_cast<std::int64_t>(m.slots.size()))
    return std::unexpected(internal(fmt::format("No master monitor FX at index {}", *index)));
  MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  s.enabled = *enabled;
  if (const auto k = hosted_at(m, s.serial)) (void)env.send(sv::cmd::SetSlotEnabled{m.playing->key, *k, *enabled});
  env.publish("masterMonitorChanged", changed("setFxEnabled"));
  return success(true);
}

std::optional<Result> get_state(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (*index >= static_cast<std::int64_t>(m.slots.size())) return Value(Object{{"state", Value("")}});
  const MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  if (const auto k = hosted_at(m, s.serial); k && !m.down && env.send(sv::cmd::GetState{m.playing->key, *k})) {
    m.reads.push_back(Read{reply, env.now() + kHostWait, m.playing->key, *k, s.format});
    return std::nullopt;
  }
  return Value(Object{{"state", Value(legacy_b64(s.state, s.format).value_or(std::string()))}});
}

std::optional<Result> set_state(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  namespace ls = qor_legacy_state;
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  auto text = facade::p_str(params, "state", "");
  if (!text) return std::unexpected(text.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (text->empty()) return std::unexpected(internal("state is required"));
  if (*index >= static_cast<std::int64_t>(m.slots.size())) return success(false);
  auto bytes = ls::juce::from_base64(*text, kMaxStateBytes);
  if (!bytes || bytes->empty()) return success(false);
  MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  auto converted = ls::from_state_bytes(s.format == 0 ? ls::SlotFormat::Vst3 : ls::SlotFormat::Au, std::move(*bytes));
  if (!converted) {
    const std::string word(converted.error().word());
    return std::unexpected(
        RpcError::typed("STATE_FORMAT_UNSUPPORTED",
                        fmt::format("The master monitor FX at index {} cannot take this state: {}", *index, word),
                        Value(Object{{"index", Value(*index)}, {"reason", Value(word)}})));
  }
  s.state = std::make_shared<const std::vector<std::byte>>(std::move(converted->container));
  // A chain that is down takes the stored states again when the host
  // reloads it; one not hosted takes it with its next load.
  const auto k = hosted_at(m, s.serial);
  if (!k || m.down) return success(true);
  const std::uint64_t generation = ++m.state_generation;
  if (!env.send(sv::cmd::SetState{m.playing->key, sv::StateBlob{s.state, generation, *k}})) return success(false);
  m.applies.push_back(Apply{reply, env.now() + kHostWait, m.playing->key, generation, *k});
  return std::nullopt;
}

Result show_editor(Monitor& m, Env& env, const Value& params) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (*index < static_cast<std::int64_t>(m.slots.size()) && !m.down) {
    const MSlot& s = m.slots[static_cast<std::size_t>(*index)];
    if (const auto k = hosted_at(m, s.serial);
        k && s.has_editor && env.send(sv::cmd::OpenEditor{m.playing->key, *k, false}))
      return success(true);
  }
  return std::unexpected(internal(fmt::format("Could not open editor for master monitor FX {}", *index)));
}

Result channels(const Value& params) {
  auto left = facade::p_i64(params, "left", 0);
  if (!left) return std::unexpected(left.error());
  auto right = facade::p_i64(params, "right", 1);
  if (!right) return std::unexpected(right.error());
  if (*left < 0 || *right < 0) return std::unexpected(internal("left and right must be >= 0 (0-indexed channels)"));
  if (*left != 0 || *right != 1)
    return std::unexpected(RpcError::typed(
        "UNSUPPORTED",
        fmt::format("The core monitors one output pair (0-indexed 0/1); channels {}/{} are not supported", *left,
                    *right),
        Value(Object{{"left", Value(*left)}, {"right", Value(*right)}})));
  return success(true);
}

Value entries(const Monitor& m) {
  Array fx;
  for (std::size_t i = 0; i < m.slots.size(); ++i) {
    const auto& s = m.slots[i];
    fx.push_back(Value(Object{{"enabled", Value(s.enabled)},
                              {"index", Value(static_cast<std::uint64_t>(i))},
                              {"name", Value(s.name)},
                              {"pluginId", Value(s.plugin_id)}}));
  }
  return Value(Object{{"available", Value(true)}, {"fx", Value(std::move(fx))}});
}

}  // namespace

std::optional<Result> serve(Monitor& m, Env& env, Request r, const Value& params, Ticket reply) {
  switch (r) {
    case Request::GetStatus:
      return Value(Object{{"available", Value(true)},
                          {"fxCount", Value(static_cast<std::uint64_t>(m.slots.size()))},
                          {"latencySamples", Value(latency(m, env.block_frames()).value_or(0))}});
    case Request::ListFx: return entries(m);
    case Request::LoadFx: return load_fx(m, env, params, reply);
    case Request::RemoveFx: return remove_fx(m, env, params, reply);
    case Request::MoveFx: return move_fx(m, env, params, reply);
    case Request::SetFxEnabled: return set_enabled(m, env, params);
    case Request::GetFxState: return get_state(m, env, params, reply);
    case Request::SetFxState: return set_state(m, env, params, reply);
    case Request::ShowFxEditor: return show_editor(m, env, params);
    case Request::SetMonitorChannels: return channels(params);
    case Request::Clear: return clear(m, env);
  }
  std::unreachable();
}

// ---- the engine's side ----

namespace {

/// The engine as the model sees it.
class EngineEnv final : public Env {
 public:
  EngineEnv(control::Engine& e, qor_wire::service::Cx* cx) : e_(e), cx_(cx) {}

  Clock::time_point now() const override { return e_.now(); }
  bool send(sv::Command c) override {
    auto& b = e_.live_host.bridge;
    return b && !b->send(std::move(c)).has_value();
  }
  std::uint32_t block_frames() const override {
    return e_.playback.owner ? static_cast<std::uint32_t>(e_.playback.owner->block_frames()) : kNoOwnerFrames;
  }
  void recompile() override { control::recompile(e_); }
  void publish(std::string_view event, Value data) override {
    if (cx_ != nullptr) cx_->publish(event, std::move(data));
  }
  void answer(const Ticket& reply, Result r) override {
    if (!reply) return;
    auto& waiting = e_.monitor.waiting;
    auto it = waiting.find(*reply);
    if (it == waiting.end()) return;
    auto node = waiting.extract(it);
    if (cx_ != nullptr) cx_->answer(std::move(node.mapped()), std::move(r));
  }
  bool playback() const override { return e_.playback.owner != nullptr; }
  bool output_running() const override {
    return e_.playback.owner && (e_.playback.owner->device_started() || e_.playback.owner->start_pending());
  }
  std::uint64_t frame() const override {
    return e_.playback.owner ? e_.playback.owner->graph().counters()->cursor.get() : 0;
  }
  bool plan_holds(std::uint64_t key) const override { return live_chains::names_chain(e_, key); }
  std::optional<Found> find(std::string_view plugin_id) const override {
    const auto& view = e_.scan.view;
    auto hit = slots::resolve_app_id(view, plugin_id);
    if (!hit) return std::nullopt;
    namespace rs = scan_record::resolve;
    const bool vst3 = hit->format == qor_model::types::PluginFormat::Vst3;
    const auto home = e_.config.host ? e_.config.host->real_home : std::nullopt;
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
    return f;
  }

 private:
  control::Engine& e_;
  qor_wire::service::Cx* cx_;
};

}  // namespace

std::expected<Value, RpcError> request(control::Engine& e, qor_wire::service::Cx& cx, Request r, const Value& params,
                                       std::optional<qor_wire::service::Reply>& reply) {
  EngineEnv env(e, &cx);
  auto& m = e.monitor;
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

bool on_event(control::Engine& e, qor_wire::service::Cx& cx, const sv::Event& event) {
  EngineEnv env(e, &cx);
  return on_event(e.monitor, env, event);
}

void tick(control::Engine& e, qor_wire::service::Cx& cx) {
  EngineEnv env(e, &cx);
  tick(e.monitor, env);
}

void after_publish(control::Engine& e) {
  if (!e.playback.owner) return;
  stamp(e.monitor, e.playback.owner->graph().counters()->cursor.get());
}

std::optional<std::uint32_t> output_term(const control::Engine& e, std::uint32_t block) {
  return latency(e.monitor, block);
}

}  // namespace qor_engine_core::monitor
