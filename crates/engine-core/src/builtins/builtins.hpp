#pragma once
// The Sidechain Ducker and the Motion Filter: the built-in effects with no
// plugin behind them. Their set requests place the settings in the first slot
// of the kind in the owner's chain (or append one) through one document
// command; their reads answer from a panel bus's chain. Requests speak in
// quarter notes, the document stores ticks (48,000 to the quarter note).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qor_engine_core/reads.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::builtins {

using facade::Or;
using facade::Result;
using qor_json::Value;

/// The four set methods, sorted.
inline constexpr std::string_view kSetMethods[] = {"panelBus.setMotion", "panelBus.setSidechain", "plugin.setMotion",
                                                   "plugin.setSidechain"};

/// Control thread: a set request, or nothing when the method is none of the four.
std::optional<Result> call(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, std::string_view method,
                           const Value& params);
/// Any thread: "panelBus.getSidechain" or "panelBus.getMotion" on the document
/// (null when no project is open); nothing inside for any other method.
reads::Answer read(const qor_model::types::Project* p, std::string_view method, const Value& params);

/// The ducker settings of a request; an empty object gives the defaults.
Or<qor_model::types::Ducker> ducker_of(const Value& params);
/// The motion settings of a request; an empty object gives the defaults.
Or<qor_model::types::Motion> motion_of(const Value& params);
/// A new enabled slot of the kind in the document's slot form, without "id".
Value slot_json(const qor_model::types::SlotKind& kind);
/// An optional list of numbers (non-numbers dropped); a value of another
/// type (null too, unless allowed) is INTERNAL_ERROR with the message.
Or<std::optional<std::vector<double>>> qn_list(const Value& params, std::string_view key, std::string_view message,
                                               bool null_allowed);

/// x to six decimals, halves away from zero, -0 as 0.
double round6(double x);
/// Quarter notes to ticks, halves away from zero, at most 2^32 - 1.
std::uint32_t ticks(double q);

}  // namespace qor_engine_core::builtins
