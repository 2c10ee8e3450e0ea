// The chain edits: inserting a built-in slot, removing, moving and enabling
// a slot of a track's or panel bus's chain, and the panel-bus forms. Each
// submits one intent; a track's inserts and moves pass the instrument rule.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/plugins/builtins.hpp"
#include "qor_engine_core/plugins/slots.hpp"

namespace qor_engine_core::slots {

namespace {

using facade::internal;
using facade::p_bool;
using facade::p_i64;
using facade::p_str;
using qor_json::Object;

/// Built-in types this engine does not model.
constexpr std::string_view kUnmodelled[] = {"auxsend",        "lowpass",      "level",  "patchbay",
                                            "midipatchbay",   "pitchShifter", "rack",   "vca",
                                            "toneGenerator",  "ReWire",       "volume", "auxreturn",
                                            "impulseResponse"};

/// The slot a built-in name makes, or the answer that refuses it.
Or<types::SlotKind> builtin_kind(std::string_view name, bool track) {
  const auto failed = [&] {
    return std::unexpected(internal(fmt::format("Failed to load built-in plugin: {}", name)));
  };
  // Buses refuse these two with the general failure. On a track, "sampler" is made below and
  // "4osc" gets the NOT_AVAILABLE answer.
  if (!track && (name == "4osc" || name == "sampler")) return failed();
  if (name == "sampler") return types::SlotKind(types::Sampler{});
  if (name == "qorDucker") {
    // An empty object asks for the type's default settings; qorMotionFilter does the same.
    auto d = builtins::ducker_of(Value(Object{}));
    if (!d) return std::unexpected(d.error());
    return types::SlotKind(std::move(*d));
  }
  if (name == "qorMotionFilter") {
    auto m = builtins::motion_of(Value(Object{}));
    if (!m) return std::unexpected(m.error());
    return types::SlotKind(std::move(*m));
  }
  // The equaliser is requested as "4bandEq". Its internal name "eq4" is turned away here, before
  // `parse` could see it, and ends in the general failure.
  const auto fx = name == "4bandEq" ? std::optional(types::TracktionFx(types::TracktionFx::Eq4))
                  : name == "eq4"   ? std::nullopt
                                    : types::TracktionFx::parse(name);
  if (fx) return types::SlotKind(types::Tracktion::fresh(*fx));
  // Known names without a model answer NOT_AVAILABLE, so a caller can tell them from a misspelt
  // name, which gets the general failure. `parse` is tried first, so a name it accepts does not
  // get here.
  if (name == "4osc" || name.starts_with("airwindows_") ||
      std::find(std::begin(kUnmodelled), std::end(kUnmodelled), name) != std::end(kUnmodelled))
    return std::unexpected(
        RpcError::typed("NOT_AVAILABLE",
                        fmt::format("The built-in plugin '{}' is not available on this engine yet", name)));
  return failed();
}

Value slot_ref(const types::Slot& s) { return Value(s.id.str()); }

// The command's own result is dropped; callers learn just that it succeeded, or get its error
// unchanged.
Result submit(Session& s, Cx& cx, request::Context& rq, std::string_view command, Value params) {
  auto r = facade::run(s, cx, rq, command, params);
  if (!r) return std::unexpected(r.error());
  return facade::success(true);
}

/// A slot id's "slot.move" to `target`.
Value move_params(const types::Slot& s, std::int64_t target) {
  // The slot is named by id and the target is its index once it has been taken out, which is how
  // `move_slot` works out the roles it checks.
  return Value(Object{{"index", Value(target)}, {"slotId", slot_ref(s)}});
}

}  // namespace

Result load_builtin(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto owner = p_str(params, "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  auto name = p_str(params, "builtInName", "");
  if (!name) return std::unexpected(name.error());
  auto index = p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  // Emptiness is checked after all three params have been read, so a param of the wrong type is
  // reported before a missing one.
  if (owner->empty()) return std::unexpected(internal("trackId is required"));
  if (name->empty()) return std::unexpected(internal("builtInName is required"));
  const auto load_failed = [&] {
    return std::unexpected(internal(fmt::format("Failed to load built-in plugin: {}", *name)));
  };
  const auto id = s.proj ? Uuid::parse(*owner) : std::nullopt;
  const auto owned = id ? chain_of(*s.proj->document.project, *id) : std::nullopt;
  if (!owned) return load_failed();
  auto kind = builtin_kind(*name, owned->track);
  if (!kind) return std::unexpected(kind.error());
  const auto n = static_cast<std::int64_t>(owned->chain->size());
  // A negative index appends and one past the end is pulled back to the end: on a chain of three,
  // -1 and 9 both give 3 and 1 stays 1. The role insert below needs `at` to lie within 0 to n.
  const std::int64_t at = *index < 0 ? n : std::min(*index, n);
  // The rule applies to tracks; on a bus `builtin_kind` has already refused the sampler.
  if (owned->track) {
    auto roles = roles_of(*owned->chain);
    // Kind 1 is the sampler and other built-in slots count as effects. An effect can still be
    // refused: put at 0 before an instrument, it makes Effect, Instrument and raises the
    // violations from 0 to 1.
    roles.insert(roles.begin() + at, kind->index() == 1 ? Role::Sampler : Role::Effect);
    if (auto refused = rule_in(owned->id, *owned->chain, roles)) return std::unexpected(std::move(*refused));
  }
  auto r = facade::run(
      s, cx, rq, "slot.insert",
      Value(Object{{"index", Value(at)}, {"owner", Value(owned->id.str())}, {"slot", builtins::slot_json(*kind)}}));
  if (!r) {
    // A refusal of the params, by code or by the model's word, becomes the general load failure.
    // Other errors keep their own text.
    if (r.error().code == qor_wire::codes::kInvalidParams || model_refusal(r.error())) return load_failed();
    return std::unexpected(r.error());
  }
  // The index is echoed as asked, not as clamped: 9 on a chain of three answers 9 while the
  // command inserted at 3. A negative index answers the old length, which is where the slot went.
  return Value(Object{{"builtInName", Value(*name)},
                      {"index", Value(*index >= 0 ? *index : n)},
                      {"success", Value(true)},
                      {"trackId", Value(*owner)}});
}

Result remove(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto slot = slot_at(s, i->owner, i->plugin);
  // A missing slot is a success of false and not an error. The fader and the meter end here too,
  // as they have no slot to remove.
  if (!slot) return facade::success(false);
  return submit(s, cx, rq, "slot.remove", Value(Object{{"slotId", slot_ref(*slot)}}));
}

Result set_enabled(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto i = ids(params, false);
  if (!i) return std::unexpected(i.error());
  auto enabled = p_bool(params, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  if (auto bad = required_ids(*i, false)) return std::unexpected(std::move(*bad));
  const auto slot = slot_at(s, i->owner, i->plugin);
  if (!slot) return facade::success(false);
  // Nothing is submitted when the flag already has the wanted value, so no command runs for an
  // edit without effect.
  if (slot->enabled == *enabled) return facade::success(true);
  return submit(s, cx, rq, "slot.setEnabled", Value(Object{{"enabled", Value(*enabled)}, {"slotId", slot_ref(*slot)}}));
}

Result move_slot(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto owner = p_str(params, "trackId", "");
  if (!owner) return std::unexpected(owner.error());
  auto from = p_i64(params, "fromIndex", -1);
  if (!from) return std::unexpected(from.error());
  auto to = p_i64(params, "toIndex", -1);
  if (!to) return std::unexpected(to.error());
  if (owner->empty()) return std::unexpected(internal("trackId is required"));
  if (*from < 0 || *to < 0) return std::unexpected(internal("fromIndex and toIndex are required"));
  const auto failed = [&] {
    return std::unexpected(
        internal(fmt::format("Failed to move plugin on track {} (index out of range or track not found)", *owner)));
  };
  const auto id = s.proj ? Uuid::parse(*owner) : std::nullopt;
  const auto owned = id ? chain_of(*s.proj->document.project, *id) : std::nullopt;
  if (!owned) return failed();
  const auto n = static_cast<std::int64_t>(owned->chain->size());
  // The fader at n and the meter at n + 1 are accepted as positions here, because callers count
  // them in the listing.
  if (*from > n + 1 || *to > n + 1) return failed();
  // Tested before the next line, so "moving" the fader or the meter onto itself succeeds, while
  // moving either elsewhere fails.
  if (*from == *to) return facade::success(true);
  if (*from >= n) return failed();
  // A target on the fader or the meter means the last slot. With three slots, 0 to 4 becomes 0 to
  // 2, and 2 to 3 becomes 2 to 2, which the next line answers without a command. `n` is at least 1
  // here, since 0 <= from < n.
  const std::int64_t target = std::min(*to, n - 1);
  if (target == *from) return facade::success(true);
  if (owned->track) {
    // Builds the order the chain would have after the move, taking the role out first and then
    // inserting it at the target. Moving 0 to 1 in Instrument, Effect gives Effect, Instrument,
    // which is refused.
    auto roles = roles_of(*owned->chain);
    const Role moved = roles[static_cast<std::size_t>(*from)];
    roles.erase(roles.begin() + *from);
    roles.insert(roles.begin() + target, moved);
    if (auto refused = rule_in(owned->id, *owned->chain, roles)) return std::unexpected(std::move(*refused));
  }
  auto r = facade::run(s, cx, rq, "slot.move", move_params(*(*owned->chain)[static_cast<std::size_t>(*from)], target));
  // The model's own refusals take the same text as a bad index; other errors pass through.
  if (!r) return model_refusal(r.error()) ? failed() : std::unexpected(r.error());
  return facade::success(true);
}

// ------------------------------------------------------------ panel bus ----

Result bus_list_fx(Session& s, PluginDesk&, const Value& params) {
  auto bus = facade::resolve_bus(s, params);
  if (!bus) return std::unexpected(bus.error());
  return list_rows(s, bus->str());
}

// The bus form of `remove`. It differs in that a missing slot is an error and a successful removal
// is announced by a bus event.
Result bus_remove_fx(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = p_str(params, "panelBusId", "");
  // Kept as the caller wrote it for the error text and the event, while `resolve_bus` reads the
  // params itself to find the bus.
  if (!text) return std::unexpected(text.error());
  auto index = p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("pluginIndex is required"));
  auto bus = facade::resolve_bus(s, params);
  if (!bus) return std::unexpected(bus.error());
  const auto slot = slot_at(s, bus->str(), *index);
  if (!slot)
    return std::unexpected(internal(fmt::format("Failed to remove FX at index {} from bus {}", *index, *text)));
  // The event below must follow a successful command, so a failure returns before it.
  if (auto r = facade::run(s, cx, rq, "slot.remove", Value(Object{{"slotId", slot_ref(*slot)}})); !r)
    return std::unexpected(r.error());
  facade::bus_event(cx, *text, "removeFx");
  return facade::success(true);
}

Result bus_reorder_fx(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  auto from = p_i64(params, "fromIndex", -1);
  if (!from) return std::unexpected(from.error());
  auto to = p_i64(params, "toIndex", -1);
  if (!to) return std::unexpected(to.error());
  if (*from < 0 || *to < 0) return std::unexpected(internal("fromIndex and toIndex are required"));
  auto bus = facade::resolve_bus(s, params);
  if (!bus) return std::unexpected(bus.error());
  const auto failed = [&] { return std::unexpected(internal(fmt::format("Failed to reorder FX on bus {}", *text))); };
  // `owned` is read without a test, so `resolve_bus` must have returned a bus of the open project.
  const auto owned = chain_of(*s.proj->document.project, *bus);
  const auto n = static_cast<std::int64_t>(owned->chain->size());
  if (*from > n + 1 || *to > n + 1) return failed();
  // Unlike `move_slot`, moving the fader or the meter is not a failure: it changes nothing, yet
  // the event is sent and success answered. The same holds for a move onto itself. No instrument
  // rule is applied, as that concerns tracks.
  if (*from != *to && *from < n) {
    const std::int64_t target = std::min(*to, n - 1);
    if (target != *from) {
      auto r =
          facade::run(s, cx, rq, "slot.move", move_params(*(*owned->chain)[static_cast<std::size_t>(*from)], target));
      if (!r) return model_refusal(r.error()) ? failed() : std::unexpected(r.error());
    }
  }
  facade::bus_event(cx, *text, "reorderFx");
  return facade::success(true);
}

Result bus_set_fx_enabled(Session& s, PluginDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  auto index = p_i64(params, "pluginIndex", -1);
  if (!index) return std::unexpected(index.error());
  auto enabled = p_bool(params, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  if (*index < 0) return std::unexpected(internal("pluginIndex is required"));
  auto bus = facade::resolve_bus(s, params);
  if (!bus) return std::unexpected(bus.error());
  const auto owned = chain_of(*s.proj->document.project, *bus);
  const auto n = static_cast<std::int64_t>(owned->chain->size());
  if (*index < n) {
    const auto& slot = (*owned->chain)[static_cast<std::size_t>(*index)];
    // A flag that already matches runs no command, but the event below is still sent.
    if (slot->enabled != *enabled)
      if (auto r = facade::run(s, cx, rq, "slot.setEnabled",
                               Value(Object{{"enabled", Value(*enabled)}, {"slotId", slot_ref(*slot)}}));
          !r)
        return std::unexpected(r.error());
  } else if (*index > n + 1 || (*index == n && !*enabled)) {
    // Past the slots there is nothing to store. The fader at n accepts being enabled and fails
    // when disabled, the meter at n + 1 accepts either value without change, and higher indices
    // fail.
    return std::unexpected(internal(fmt::format("Failed to set FX enabled on bus {}", *text)));
  }
  facade::bus_event(cx, *text, "setFxEnabled");
  return facade::success(true);
}

}  // namespace qor_engine_core::slots
