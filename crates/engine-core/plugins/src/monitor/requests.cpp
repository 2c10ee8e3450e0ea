// The "masterMonitor." requests over the model.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_legacy_state/state.hpp"

namespace qor_engine_core::monitor {

using facade::internal;
using facade::success;
using qor_json::Array;
using qor_json::Object;

namespace {

// The limit handed to the base64 decoder in set_state, 64 MiB (64 * 1024 * 1024 bytes).
constexpr std::uint64_t kMaxStateBytes = 67108864;

// Checks the request, then hands rebuild a chain with the new slot in it. As in the other handlers
// that take a ticket, nullopt means the answer comes later under that ticket, while a value or an
// error is the answer itself.
std::optional<Result> load_fx(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto id = facade::p_str(params, "pluginId", "");
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::unexpected(internal("pluginId is required"));
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  // Busy and the slot limit are tested before find, because the engine's find can record a newly
  // resolved install choice; a request refused here leaves no such trace.
  if (auto b = busy(m, env)) return std::unexpected(std::move(*b));
  if (m.slots.size() >= kMaxSlots)
    return std::unexpected(
        internal(fmt::format("Failed to load {}: the master monitor chain holds at most {} plugins", *id, kMaxSlots)));
  auto found = env.find(*id);
  if (!found) return std::unexpected(internal(fmt::format("Plugin not found: {}", *id)));
  // Tested before the ref, so an instrument is refused as an instrument even when its class could
  // not be resolved either.
  if (found->instrument)
    return std::unexpected(internal(fmt::format("Instruments cannot be loaded on the master monitor chain: {}", *id)));
  if (!found->ref)
    return std::unexpected(internal(fmt::format("Failed to instantiate {}: {}", *id, found->ref.error())));
  MSlot s;
  s.plugin = std::move(*found->ref);
  s.plugin_id = *id;
  s.name = found->name;
  // The serial names the slot independently of its index: hosted_at looks a slot up by it, and the
  // rebuild below gets the same number as its last argument.
  s.serial = ++m.serial_counter;
  s.format = found->format;
  const auto n = static_cast<std::int64_t>(m.slots.size());
  // An index outside the chain appends. With three slots, 1 inserts before the second slot, while
  // -1, 3 and 9 all give 3, the end. The answer carries this resolved position, not the requested
  // one.
  const std::int64_t p = *index >= 0 && *index < n ? *index : n;
  // The edit is made on a copy, so m.slots still describes the old chain when rebuild is called
  // with the new one.
  auto slots = m.slots;
  slots.insert(slots.begin() + p, std::move(s));
  rebuild(m, env, std::move(slots), "loadFx", reply, Value(Object{{"index", Value(p)}}), m.serial_counter);
  return std::nullopt;
}

std::optional<Result> remove_fx(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  // A missing index defaults to -1 and is refused here together with negative ones.
  if (*index < 0) return std::unexpected(internal("index is required"));
  if (*index >= static_cast<std::int64_t>(m.slots.size()))
    return std::unexpected(internal(fmt::format("No master monitor FX at index {}", *index)));
  // Comes after the index checks, so a bad index gets its own error even while the monitor is
  // busy.
  if (auto b = busy(m, env)) return std::unexpected(std::move(*b));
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
  // Nothing moves, so there is no rebuild: the change is still published and the request is
  // answered at once, even while the monitor is busy.
  if (*from == *to) {
    env.publish("masterMonitorChanged", changed("moveFx"));
    return success(true);
  }
  if (auto b = busy(m, env)) return std::unexpected(std::move(*b));
  auto slots = m.slots;
  MSlot s = std::move(slots[static_cast<std::size_t>(*from)]);
  slots.erase(slots.begin() + *from);
  // The target counts in the list after the removal, so the slot ends up exactly at toIndex.
  // Moving 0 to 2 in A B C D leaves B C D, then gives B C A D. The last index is valid too: it
  // equals the shortened list's size and appends.
  slots.insert(slots.begin() + *to, std::move(s));
  rebuild(m, env, std::move(slots), "moveFx", reply, success(true), std::nullopt);
  return std::nullopt;
}

Result clear(Monitor& m, Env& env) {
  if (auto b = busy(m, env)) return std::unexpected(std::move(*b));
  empty_chain(m, env, "clear");
  return success(true);
}

Result set_enabled(Monitor& m, Env& env, const Value& params) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  // Without this check a missing flag would fall back to p_bool's default and enable the slot.
  if (facade::param(params, "enabled") == nullptr) return std::unexpected(internal("enabled is required"));
  auto enabled = facade::p_bool(params, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  if (*index >= static_cast<std::int64_t>(m.slots.size()))
    return std::unexpected(internal(fmt::format("No master monitor FX at index {}", *index)));
  MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  // Changed in place without a rebuild or a busy check. The slot keeps the flag whatever the send
  // below returns, since that result is discarded.
  s.enabled = *enabled;
  if (const auto k = hosted_at(m, s.serial)) (void)env.send(sv::cmd::SetSlotEnabled{m.playing->key, *k, *enabled});
  env.publish("masterMonitorChanged", changed("setFxEnabled"));
  return success(true);
}

std::optional<Result> get_state(Monitor& m, Env& env, const Value& params, const Ticket& reply) {
  auto index = facade::p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  if (*index < 0) return std::unexpected(internal("index is required"));
  // An index past the end reads as an empty state rather than an error, unlike a negative one.
  if (*index >= static_cast<std::int64_t>(m.slots.size())) return Value(Object{{"state", Value("")}});
  const MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  // A hosted slot is read from the host, addressed by its place in the playing chain instead of
  // the request's index. If it is not hosted, the chain is down or the send fails, the stored
  // state is answered instead.
  if (const auto k = hosted_at(m, s.serial); k && !m.down && env.send(sv::cmd::GetState{m.playing->key, *k})) {
    // Parks the ticket with a deadline of kHostWait from now; the answer is given later.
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
  // Text that does not decode, or decodes to nothing, is answered with false; bytes that decode
  // but cannot be converted get the typed error below.
  if (!bytes || bytes->empty()) return success(false);
  MSlot& s = m.slots[static_cast<std::size_t>(*index)];
  // Format 0 is VST3 and anything else AU, matching the values find fills in.
  auto converted = ls::from_state_bytes(s.format == 0 ? ls::SlotFormat::Vst3 : ls::SlotFormat::Au, std::move(*bytes));
  if (!converted) {
    const std::string word(converted.error().word());
    return std::unexpected(
        RpcError::typed("STATE_FORMAT_UNSUPPORTED",
                        fmt::format("The master monitor FX at index {} cannot take this state: {}", *index, word),
                        Value(Object{{"index", Value(*index)}, {"reason", Value(word)}})));
  }
  // Stored before anything is sent, so the slot keeps the new state even if the send fails. Slot
  // and command share one immutable buffer; a later call swaps the pointer and leaves those bytes
  // alone.
  s.state = std::make_shared<const std::vector<std::byte>>(std::move(converted->container));
  // A chain that is down takes the stored states again when the host
  // reloads it; one not hosted takes it with its next load.
  const auto k = hosted_at(m, s.serial);
  if (!k || m.down) return success(true);
  // A fresh number for each send, kept in both the command and the waiting Apply entry.
  const std::uint64_t generation = ++m.state_generation;
  if (!env.send(sv::cmd::SetState{m.playing->key, sv::StateBlob{s.state, generation, *k}})) return success(false);
  m.applies.push_back(Apply{reply, env.now() + kHostWait, m.playing->key, generation, *k});
  return std::nullopt;
}

// Success means the open command was sent. An index past the end, a chain that is down, a slot not
// hosted or without an editor, and a failed send all give the same error.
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

// Changes nothing in the model: it only accepts the pair 0/1, which is also the default when both
// are missing. A request for 2/3 gets UNSUPPORTED with both numbers echoed.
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

// Each index is the slot's current position, so it shifts after a load, removal or move.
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

// Only handlers that may answer later receive the ticket; the others always return their result
// directly.
std::optional<Result> serve(Monitor& m, Env& env, Request r, const Value& params, Ticket reply) {
  switch (r) {
    case Request::GetStatus:
      // A latency that is not known is reported as 0.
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
  // Every case above returns, so a new Request value needs its own case: reaching this line is
  // undefined behaviour.
  std::unreachable();
}

}  // namespace qor_engine_core::monitor
