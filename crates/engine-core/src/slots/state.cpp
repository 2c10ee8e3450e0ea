// Slot states. A modelled built-in effect answers and takes its state as
// the base64 state text of its settings; an external slot answers its
// description and host mix, and its plugin's own state in the older forms
// only once those forms can be converted (until then it is answered as a
// slot without a state, with a line on standard error). Every other
// position refuses: its settings have methods of their own.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_ffi/console.hpp"
#include "qor_model/intent/create.hpp"
#include "slots/slots.hpp"

namespace qor_engine_core::slots {

namespace {

using control::Cx;
using control::Engine;
using facade::internal;
using facade::p_str;
using qor_json::Object;

RpcError state_not_served(const Position& p) {
  const std::string name = name_of(p);
  return RpcError::typed(
      "NOT_AVAILABLE",
      fmt::format("The state of '{}' is not available as Tracktion XML on this engine: its settings are set through "
                  "its own methods",
                  name),
      Value(Object{{"plugin", Value(name)}, {"what", Value("pluginState")}}));
}

/// A stored plugin state is answered without its bytes: the older state
/// forms are not converted on this engine yet.
void stored_not_converted(std::string_view method, const types::Slot& s) {
  qor_ffi::console::err(
      "qor-core: {}: the stored state of slot {} is not converted on this engine: answered without it", method,
      s.id.str());
}

/// The value-tree answer of an external slot: its description and host mix.
std::string value_tree(const types::Slot& s, const types::External& x) {
  fx_state::Element node{"PLUGIN", {}, {}};
  auto& a = node.attributes;
  a.emplace_back("type", "vst");
  if (const auto found = describe(x)) {
    a.emplace_back("name", found->name);
    a.emplace_back("manufacturer", found->manufacturer);
  }
  a.emplace_back("windowLocked", "1");
  a.emplace_back("id", s.id.str());
  a.emplace_back("enabled", s.enabled ? "1" : "0");
  a.emplace_back("programNum", "0");
  if (x.dry != 0) a.emplace_back("dry", fx_state::serialise_double(x.dry));
  if (x.wet != 1) a.emplace_back("wet", fx_state::serialise_double(x.wet));
  if (x.state_ref) stored_not_converted("plugin.getState", s);
  return fx_state::to_base64(fx_state::write_xml(node));
}

Value host_json(const types::External& x) {
  return Value(Object{{"automated", Value(Object{{"dry", Value(false)}, {"wet", Value(false)}})},
                      {"dry", Value(x.dry)},
                      {"wet", Value(x.wet)}});
}

/// "host" of a raw state write: the values given, or the refusal.
struct HostMix {
  std::optional<float> dry, wet;
};
Or<std::optional<HostMix>> host_of(const Value& params) {
  const Value* h = facade::param(params, "host");
  if (h == nullptr || h->is_null()) return std::nullopt;
  if (!h->is_object()) return std::unexpected(internal("host must be an object {dry?, wet?}"));
  std::vector<std::string_view> keys;
  for (const auto& m : h->as_object()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  HostMix mix;
  for (const auto key : keys) {
    if (key == "automated") continue;
    if (key != "dry" && key != "wet")
      return std::unexpected(internal(fmt::format("host.{} is not a host setting (dry, wet)", key)));
    const Value& v = *h->find(key);
    const double x = v.is_number() ? v.as_number().to_double() : -1;
    if (!v.is_number() || !(x >= 0 && x <= 1))
      return std::unexpected(internal(fmt::format("host.{} must be a number in [0, 1]", key)));
    (key == "dry" ? mix.dry : mix.wet) = static_cast<float>(x);
  }
  return mix;
}

}  // namespace

Result get_state(Engine& e, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(e, i->owner, i->plugin);
  if (!pos) return Value("");
  if (pos->kind == Position::Kind::Slot) {
    if (const auto* t = std::get_if<types::Tracktion>(&pos->slot->kind))
      return Value(fx_state::get_state(*pos->slot, *t));
    if (const auto* x = std::get_if<types::External>(&pos->slot->kind)) return Value(value_tree(*pos->slot, *x));
  }
  return std::unexpected(state_not_served(*pos));
}

Result set_state(Engine& e, Cx& cx, request::Context& rq, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  auto text = p_str(params, "state", "");
  if (!text) return std::unexpected(text.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(e, i->owner, i->plugin);
  if (!pos) return facade::success(false);
  if (pos->slot_type() == "external") {
    // Nothing to decode the older state forms with yet: the state is not applied.
    if (!text->empty())
      qor_ffi::console::err(
          "qor-core: plugin.setState: the state is refused: its form is not converted on this engine");
    return facade::success(false);
  }
  const auto* t = pos->kind == Position::Kind::Slot ? std::get_if<types::Tracktion>(&pos->slot->kind) : nullptr;
  if (t == nullptr) return std::unexpected(state_not_served(*pos));
  auto read = fx_state::read_state(*t, *text);
  if (!read) return facade::success(false);
  if (read->params == t->params && read->settings == t->settings) return facade::success(true);
  auto r = facade::run(e, cx, rq, "slot.setParams",
                       Value(Object{{"params", Value(Object{{"settings", types::fx_settings(t->fx, read->settings)},
                                                            {"values", types::fx_values(read->params)}})},
                                    {"slotId", Value(pos->slot->id.str())}}));
  if (!r && model_refusal(r.error())) return facade::success(false);
  if (!r) return std::unexpected(r.error());
  return facade::success(true);
}

Result get_raw_state(Engine& e, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto slot = slot_at(e, i->owner, i->plugin);
  const auto* x = slot ? std::get_if<types::External>(&slot->kind) : nullptr;
  if (x == nullptr) return Value(Object{{"host", Value()}, {"state", Value("")}});
  if (x->state_ref) stored_not_converted("plugin.getRawState", *slot);
  return Value(Object{{"host", host_json(*x)}, {"state", Value("")}});
}

Result set_raw_state(Engine& e, Cx& cx, request::Context& rq, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  const Value* state = facade::param(params, "state");
  if (state && !state->is_string()) return std::unexpected(facade::type_mismatch("string", *state));
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  auto host = host_of(params);
  if (!host) return std::unexpected(host.error());
  const bool has_state = state != nullptr;
  if (!has_state && !*host) return std::unexpected(internal("state (or host) is required"));
  const auto slot = slot_at(e, i->owner, i->plugin);
  const auto* x = slot ? std::get_if<types::External>(&slot->kind) : nullptr;
  if (x == nullptr) return facade::success(false);
  if (has_state) {
    // The older forms are not decoded on this engine yet: neither the state
    // nor the host values of this write are applied.
    qor_ffi::console::err(
        "qor-core: plugin.setRawState: the state is refused: its form is not converted on this engine");
    return facade::success(false);
  }
  Object changed;
  if ((*host)->dry && *(*host)->dry != x->dry) changed.insert_or_assign("dry", Value(*(*host)->dry));
  if ((*host)->wet && *(*host)->wet != x->wet) changed.insert_or_assign("wet", Value(*(*host)->wet));
  if (changed.empty()) return facade::success(true);
  const Value member = qor_model::create::member("slot.setParams", Value(Object{{"params", Value(std::move(changed))},
                                                                                {"slotId", Value(slot->id.str())}}));
  auto r = facade::run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(qor_json::Array{member})}}));
  if (r) return facade::success(true);
  if (r.error().code == qor_wire::codes::kInvalidParams || model_refusal(r.error())) {
    qor_ffi::console::err("qor-core: plugin.setRawState: the host is refused: {}", r.error().message);
    return facade::success(false);
  }
  return std::unexpected(r.error());
}

}  // namespace qor_engine_core::slots
