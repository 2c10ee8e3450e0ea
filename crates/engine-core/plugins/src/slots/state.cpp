// Slot states. A modelled built-in effect answers and takes its state as
// the base64 state text of its settings; an external slot answers its
// plugin's state in the older forms, read and written by `ext_plugins`.
// Every other position refuses: its settings have methods of their own.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/persistence/fx_state.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_ffi/console.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::slots {

namespace {

using facade::internal;
using facade::p_str;
using qor_json::Object;

// Serves both get_state and set_state, for positions that are neither a modelled effect nor an
// external slot. The name goes into the message and also into the data.
RpcError state_not_served(const Position& p) {
  const std::string name = name_of(p);
  return RpcError::typed(
      "NOT_AVAILABLE",
      fmt::format("The state of '{}' is not available as Tracktion XML on this engine: its settings are set through "
                  "its own methods",
                  name),
      Value(Object{{"plugin", Value(name)}, {"what", Value("pluginState")}}));
}

/// "host" of a raw state write: the values given, or the refusal.
using HostMix = ext_plugins::RawSet::Host;
// A missing or null host gives an empty optional, meaning no mix was sent. That differs from an
// error, which covers a host that is no object, an unknown key or a value out of range.
Or<std::optional<HostMix>> host_of(const Value& params) {
  const Value* h = facade::param(params, "host");
  if (h == nullptr || h->is_null()) return std::nullopt;
  if (!h->is_object()) return std::unexpected(internal("host must be an object {dry?, wet?}"));
  std::vector<std::string_view> keys;
  for (const auto& m : h->as_object()) keys.push_back(m.key);
  // Sorting makes the reported error independent of the order of the keys: {"wet": 2, "dry": "x"}
  // complains about dry, whichever was written first.
  std::sort(keys.begin(), keys.end());
  HostMix mix;
  for (const auto key : keys) {
    // Accepted and ignored, so its value is not checked and it does not count as an unknown key.
    if (key == "automated") continue;
    if (key != "dry" && key != "wet")
      return std::unexpected(internal(fmt::format("host.{} is not a host setting (dry, wet)", key)));
    const Value& v = *h->find(key);
    const double x = v.is_number() ? v.as_number().to_double() : -1;
    // The range test is negated so that NaN fails it as well. Both ends are allowed: 0 and 1 pass,
    // 1.2 is refused.
    if (!v.is_number() || !(x >= 0 && x <= 1))
      return std::unexpected(internal(fmt::format("host.{} must be a number in [0, 1]", key)));
    (key == "dry" ? mix.dry : mix.wet) = static_cast<float>(x);
  }
  // An empty object still returns a filled optional with neither side set here, so set_raw_state
  // counts it as a host that was given.
  return mix;
}

// Anything that is not Au is treated as Vst3, so a further format added to the enum would need its
// own case here.
ext_plugins::SlotFormat format_of(const types::External& x) {
  return x.format == types::PluginFormat::Au ? ext_plugins::SlotFormat::Au : ext_plugins::SlotFormat::Vst3;
}

}  // namespace

fx_state::Element value_tree_node(const types::Slot& s, const types::External& x) {
  fx_state::Element node{"PLUGIN", {}, {}};
  auto& a = node.attributes;
  a.emplace_back("type", "vst");
  // Without a description the five identifying attributes are left out together, and the node
  // still carries the slot's own settings.
  if (const auto found = describe(x)) {
    // The cast to unsigned makes a negative id print as its 32-bit pattern: -1 becomes ffffffff.
    // There is no padding, so 10 is written as a.
    a.emplace_back("uniqueId", fmt::format("{:x}", static_cast<std::uint32_t>(found->unique_id)));
    a.emplace_back("uid", fmt::format("{:x}", static_cast<std::uint32_t>(found->deprecated_uid)));
    a.emplace_back("filename", found->file);
    a.emplace_back("name", found->name);
    a.emplace_back("manufacturer", found->manufacturer);
  }
  a.emplace_back("windowLocked", "1");
  a.emplace_back("id", s.id.str());
  a.emplace_back("enabled", s.enabled ? "1" : "0");
  a.emplace_back("programNum", "0");
  // Dry is written only when it differs from 0 and wet only when it differs from 1; whoever reads
  // the node has to assume those values when an attribute is missing.
  if (x.dry != 0) a.emplace_back("dry", fx_state::serialise_double(x.dry));
  if (x.wet != 1) a.emplace_back("wet", fx_state::serialise_double(x.wet));
  return node;
}

Result get_state(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  auto i = ids(c.params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  // An empty position answers an empty text, while an occupied one without a state text is refused
  // at the end.
  if (!pos) return Value("");
  // The kind is tested first because the lines inside read pos->slot.
  if (pos->kind == Position::Kind::Slot) {
    if (const auto* t = std::get_if<types::Tracktion>(&pos->slot->kind))
      return Value(fx_state::get_state(*pos->slot, *t));
    if (std::holds_alternative<types::External>(pos->slot->kind))
      return ext_plugins::get_value_tree_state(s, d, cx, c, *pos->slot);
  }
  return std::unexpected(state_not_served(*pos));
}

Result set_state(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value& params = c.params;
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  auto text = p_str(params, "state", "");
  if (!text) return std::unexpected(text.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto pos = row_at(s, i->owner, i->plugin);
  if (!pos) return facade::success(false);
  if (pos->slot_type() == "external") {
    // std::get throws if the variant holds something else, so this relies on slot_type saying
    // "external" for no kind but External.
    const auto& x = std::get<types::External>(pos->slot->kind);
    // The text is moved away here, which is fine because this branch returns. No host mix goes
    // along with this older form.
    return ext_plugins::enqueue(s, d, cx, c, pos->slot->id, std::move(*text), ext_plugins::TextKind::ValueTree,
                                format_of(x), std::nullopt);
  }
  const auto* t = pos->kind == Position::Kind::Slot ? std::get_if<types::Tracktion>(&pos->slot->kind) : nullptr;
  if (t == nullptr) return std::unexpected(state_not_served(*pos));
  // The text is read against the slot's current settings, and nothing is written until that
  // succeeds. Text that cannot be read answers success false.
  auto read = fx_state::read_state(*t, *text);
  if (!read) return facade::success(false);
  // A state equal to the stored one succeeds without submitting a command.
  if (read->params == t->params && read->settings == t->settings) return facade::success(true);
  // Settings and values travel in one command, so the document takes or refuses them together.
  auto r = facade::run(s, cx, c.rq, "slot.setParams",
                       Value(Object{{"params", Value(Object{{"settings", types::fx_settings(t->fx, read->settings)},
                                                            {"values", types::fx_values(read->params)}})},
                                    {"slotId", Value(pos->slot->id.str())}}));
  // The model's refusal counts as a state that did not apply and answers false; other failures
  // stay errors.
  if (!r && model_refusal(r.error())) return facade::success(false);
  if (!r) return std::unexpected(r.error());
  return facade::success(true);
}

Result get_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  auto i = ids(c.params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto slot = slot_at(s, i->owner, i->plugin);
  // An empty position and a slot that is not external get the same answer, with both keys present
  // and an empty state.
  if (!slot || !std::holds_alternative<types::External>(slot->kind))
    return Value(Object{{"host", Value()}, {"state", Value("")}});
  return ext_plugins::get_raw_state(s, d, cx, c, *slot);
}

Result set_raw_state(Session& s, PluginDesk& d, Cx& cx, Call& c) {
  const Value& params = c.params;
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  const Value* state = facade::param(params, "state");
  if (state && !state->is_string()) return std::unexpected(facade::type_mismatch("string", *state));
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  auto host = host_of(params);
  if (!host) return std::unexpected(host.error());
  // Presence decides, not content: an empty string counts as a state and is sent as Raw, while a
  // request with only a host is sent as None with a filler text.
  const bool has_state = state != nullptr;
  // Asks whether a host was sent, not whether it holds values, so {"host": {}} passes.
  if (!has_state && !*host) return std::unexpected(internal("state (or host) is required"));
  const auto slot = slot_at(s, i->owner, i->plugin);
  const auto* x = slot ? std::get_if<types::External>(&slot->kind) : nullptr;
  // Comes after all the checks on the request, so a malformed state or host is an error even when
  // no external slot is there; a well-formed one answers success false.
  if (x == nullptr) return facade::success(false);
  return ext_plugins::enqueue(s, d, cx, c, slot->id, has_state ? std::string(state->as_string()) : std::string(),
                              has_state ? ext_plugins::TextKind::Raw : ext_plugins::TextKind::None, format_of(*x),
                              *host);
}

}  // namespace qor_engine_core::slots
