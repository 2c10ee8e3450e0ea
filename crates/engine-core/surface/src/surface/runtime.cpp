// The routing answer, "midi.panic" and the chain fallback.
#include "qor_engine_core/surface/runtime.hpp"

#include <fmt/core.h>

#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::runtime {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

// The request is checked before the device, so malformed parameters get their own error even
// without playback. Of the pairs that remain, only 1 and 2 succeeds.
Answer apply_routing_config(const Value& params, bool has_playback) {
  // Checked for its type only; the value does not affect the answer.
  if (auto id = facade::p_str(params, "outputDeviceId", ""); !id) return std::unexpected(id.error());
  Value fallback(Object{{"left", Value(1)}, {"right", Value(2)}});
  const Value* pair = facade::param(params, "outputPair");
  // outputPair wins when both are present. The last resort is the local pair, which has to live as
  // long as the pointer to it.
  if (pair == nullptr) pair = facade::param(params, "soloOutputPair");
  if (pair == nullptr) pair = &fallback;
  if (!pair->is_object()) return std::unexpected(facade::not_object(*pair));
  auto left = facade::p_i64(*pair, "left", 1);
  if (!left) return std::unexpected(left.error());
  auto right = facade::p_i64(*pair, "right", 2);
  if (!right) return std::unexpected(right.error());
  std::int64_t l = *left, r = *right;
  // One channel below 1 resets both: 0 and 4 become 1 and 2 and are accepted, while 3 and 4 stay
  // as they are and are refused.
  if (r < 1 || l < 1) l = 1, r = 2;
  if (!has_playback) return std::unexpected(facade::internal("No audio output device available"));
  if (l == 1 && r == 2) return Value(Object{{"success", Value(true)}});
  return std::unexpected(RpcError::typed(
      "NOT_AVAILABLE",
      fmt::format("Output channels {}-{} are not available: the core plays on channels {}-{} of its device", l, r, 1,
                  2),
      Value(
          Object{{"available", Value(qor_json::Array{Value(1), Value(2)})}, {"left", Value(l)}, {"right", Value(r)}})));
}

Value midi_panic() { return Value(Object{{"pluginsReset", Value(0)}, {"success", Value(true)}}); }

// Checks a chain and starts no work: success means the chain was found and holds no external
// plugin. The id may name a track or a bus, although the errors speak of a track.
Answer materialize_chain(const qor_model::types::Project* doc, const Value& params) {
  auto text = facade::p_str(params, "trackId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(facade::internal("trackId is required"));
  const auto id = qor_model::uuid::Uuid::parse(*text);
  const qor_model::types::Chain* chain = nullptr;
  if (doc && id) {
    // The track lookup goes first, and the bus lookup runs only when it finds nothing. If both
    // fail, chain stays null and the not-found error follows.
    if (auto t = doc->track(*id)) chain = &t->chain;
    else if (auto b = doc->bus(*id)) chain = &b->chain;
  }
  if (chain == nullptr) return std::unexpected(facade::internal(fmt::format("Track not found: {}", *text)));
  std::uint64_t externals = 0;
  // A slot may be empty, so it is tested before its kind is read.
  for (const auto& slot : *chain)
    if (slot && std::holds_alternative<qor_model::types::External>(slot->kind)) ++externals;
  if (externals > 0)
    return std::unexpected(RpcError::typed(
        "NOT_AVAILABLE",
        fmt::format("The chain of {} holds {} external plugin(s), which this engine does not host ({}): nothing can be "
                    "materialized",
                    *text, externals, "external hosting not available: bridge not started"),
        Value(Object{{"externals", Value(externals)}, {"trackId", Value(*text)}})));
  return Value(Object{{"deferredUntilStop", Value(false)},
                      {"materializing", Value(false)},
                      {"plugins", Value(0)},
                      {"success", Value(true)}});
}

// Both members carry the same flag, so a graph that is not ready is reported as success false and
// not as an error.
Value prepared(bool ready) { return Value(Object{{"graphReady", Value(ready)}, {"success", Value(ready)}}); }

}  // namespace qor_engine_core::runtime
