#pragma once
// Derived writes: values a front-end generator computed from the document
// (a ducker's onsets, a motion filter's settings, a volume lane) rather than
// values the user chose. A derived write must be computed from the current
// document, may not create a generator slot nor change a field the user
// owns, and may not take over a volume lane the user drew; the lane marker
// "app.qorLaneDerived" says whose lane it is. Control thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_json/value.hpp"
#include "qor_model/document/slot.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::control {
struct Session;
}
namespace qor_engine_core::request {
struct Context;
}

namespace qor_engine_core::derived {

using qor_wire::codes::RpcError;

/// The app-data key of a track whose volume lane a generator wrote last.
inline constexpr std::string_view kLaneKey = "app.qorLaneDerived";

/// A derived write, with the stackSeq it was computed from when given.
struct Mark {
  std::optional<std::uint64_t> basis;
  friend bool operator==(const Mark&, const Mark&) = default;
};

/// Reads "derived" and "derivedBasis": none for an ordinary write, the mark,
/// or the refusal ("derivedNotADerivedWrite" unless the method is `derivable`).
std::expected<std::optional<Mark>, RpcError> of(bool derivable, const qor_json::Value& params);

/// Control thread: DERIVED_STALE when the request's basis is not the open
/// document's stackSeq.
std::expected<void, RpcError> check_basis(const control::Session& e, const request::Context& rq);

/// DERIVED_WOULD_CREATE for an owner without a slot of the kind ("ducker" or "motion").
RpcError would_create(const qor_model::uuid::Uuid& owner, std::string_view kind);

/// The refusal naming the first user field the new settings change; two
/// settings of other or different kinds pass.
std::expected<void, RpcError> check_fields(const qor_model::types::SlotKind& now,
                                           const qor_model::types::SlotKind& next);

/// The command to submit instead (the marker patches appended), none when it
/// stays as it is, or DERIVED_LANE_OWNED.
std::expected<std::optional<qor_model::command::Command>, RpcError> lane_key(const qor_model::types::Project& p,
                                                                             const qor_model::command::Command& c,
                                                                             bool derived_actor);

/// One "meta.patch" of the track: sets the marker to true, or removes it.
qor_model::command::Command key_patch(const qor_model::uuid::Uuid& track, bool set);

/// INVALID_PARAMS "derived ({reason})" or "derived ({reason}: {value})",
/// details {"reason", name: value}.
RpcError refuse(std::string_view reason, std::optional<std::pair<std::string_view, std::string>> detail = std::nullopt);

}  // namespace qor_engine_core::derived
