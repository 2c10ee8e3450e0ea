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

#include "qor_engine_core/surface/reads.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::builtins {

using facade::Or;
using facade::Result;
using qor_json::Value;

/// Control thread: the set requests, placing the settings on a track's chain
/// ("trackId") or a panel bus's ("panelBusId").
Result plugin_set_sidechain(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
Result bus_set_sidechain(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
Result plugin_set_motion(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
Result bus_set_motion(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
/// Any thread: a panel bus's ducker or motion settings, from the view's
/// document (none open: the bus is not found).
reads::Read bus_sidechain(const reads::View* view, const Value& params);
reads::Read bus_motion(const reads::View* view, const Value& params);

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
