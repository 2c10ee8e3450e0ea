/*
 * Checks writes that a request marks as derived, and keeps a marker on the tracks whose volume
 * lane such a write holds. Request params become a Mark first; its basis is then compared with the
 * document's stackSeq, and slot settings are compared field by field so that what the user set
 * stays put. For volume lanes the command itself is extended with metadata patches, so lane and
 * marker change in one batch. Nothing here edits the document: the functions hand back an error, a
 * verdict or a command for the caller to submit.
 */
#include "qor_engine_core/session/derived.hpp"

#include <fmt/core.h>

#include <array>
#include <map>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::derived {

namespace {

using qor_json::Object;
using qor_json::Value;
using qor_model::command::Command;
using qor_model::uuid::Uuid;
namespace cmd = qor_model::command;
namespace types = qor_model::types;

/// The first differing user field of two motion settings, in report order.
std::optional<std::string_view> motion_field(const types::Motion& a, const types::Motion& b) {
  // The order of the tests decides the answer when several fields differ: a change of both amount
  // and mode reports "amount". The strings are the names a client sees, so rate_ticks is reported
  // as rateQn.
  if (a.amount != b.amount) return "amount";
  if (a.target != b.target) return "target";
  if (a.mode != b.mode) return "mode";
  if (a.filter != b.filter) return "filter";
  if (a.shape != b.shape) return "shape";
  if (a.rate_ticks != b.rate_ticks) return "rateQn";
  if (a.pattern_ticks != b.pattern_ticks) return "patternQn";
  if (a.phase != b.phase) return "phase01";
  if (a.base_hz != b.base_hz) return "baseHz";
  if (a.depth_oct != b.depth_oct) return "depthOct";
  if (a.resonance != b.resonance) return "resonance01";
  if (a.sweep_from_hz != b.sweep_from_hz) return "sweepFromHz";
  if (a.sweep_to_hz != b.sweep_to_hz) return "sweepToHz";
  if (a.sweep_curve != b.sweep_curve) return "sweepCurve";
  return std::nullopt;
}

// Exact and order-sensitive; two empty lanes count as equal.
bool same_points(const std::vector<types::VolumePoint>& a, const std::vector<types::VolumePoint>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].time != b[i].time || a[i].db != b[i].db) return false;
  return true;
}

}  // namespace

// The detail's value goes into both the message and the error data. With reason
// derivedTouchesUserField and detail field/mode, the message reads "derived
// (derivedTouchesUserField: mode)" and details holds reason and field.
RpcError refuse(std::string_view reason, std::optional<std::pair<std::string_view, std::string>> detail) {
  auto err = RpcError::invalid_params(detail ? fmt::format("derived ({}: {})", reason, detail->second)
                                             : fmt::format("derived ({})", reason));
  Object details{{"reason", Value(reason)}};
  if (detail) details.insert_or_assign(std::string(detail->first), Value(detail->second));
  if (err.data && err.data->is_object()) err.data->as_object().insert_or_assign("details", Value(std::move(details)));
  return err;
}

// Has three outcomes: an error, nullopt for an ordinary write, or a Mark with an optional basis.
// Params that are not an object count as having neither field.
std::expected<std::optional<Mark>, RpcError> of(bool derivable, const Value& params) {
  const Value* d = params.is_object() ? params.find("derived") : nullptr;
  // An explicit null is a type error here, whereas a null derivedBasis below counts as absent.
  if (d != nullptr && !d->is_bool()) return std::unexpected(facade::type_mismatch("boolean", *d));
  const Value* b = params.is_object() ? params.find("derivedBasis") : nullptr;
  std::optional<std::uint64_t> basis;
  if (b != nullptr && !b->is_null()) {
    const auto n = b->get_number();
    if (!n || n->rep != qor_json::NumberRep::U64)
      return std::unexpected(RpcError::invalid_params("derivedBasis must be a non-negative integer"));
    basis = n->u;
  }
  const bool derived = d != nullptr && d->as_bool();
  // Must come before the early return, or a basis sent with derived false or missing would be
  // silently ignored.
  if (basis && !derived) return std::unexpected(refuse("derivedBasisWithoutDerived"));
  if (!derived) return std::nullopt;
  if (!derivable) return std::unexpected(refuse("derivedNotADerivedWrite"));
  return Mark{basis};
}

// Passes when there is nothing to compare: no mark, no basis or no open project. Otherwise only
// equality will do: basis 7 against stackSeq 8 is refused, and the error carries 8.
std::expected<void, RpcError> check_basis(const control::Session& e, const request::Context& rq) {
  if (!rq.derived || !rq.derived->basis || !e.proj) return {};
  const std::uint64_t basis = *rq.derived->basis;
  const std::uint64_t now = e.proj->document.history.stack_seq();
  if (basis == now) return {};
  return std::unexpected(
      RpcError::typed("DERIVED_STALE",
                      fmt::format("derivedBasis {} is not the document's stackSeq {}: derive again", basis, now),
                      Value(Object{{"stackSeq", Value(now)}})));
}

RpcError would_create(const Uuid& owner, std::string_view kind) {
  return RpcError::typed("DERIVED_WOULD_CREATE",
                         fmt::format("a derived write creates no slot: {} has no {}", owner.str(), kind),
                         Value(Object{{"owner", Value(owner.str())}}));
}

// Compares only two values of the same kind, Motion or Ducker; other pairs leave field empty and
// pass.
std::expected<void, RpcError> check_fields(const types::SlotKind& now, const types::SlotKind& next) {
  std::optional<std::string_view> field;
  if (const auto* a = std::get_if<types::Motion>(&now)) {
    if (const auto* b = std::get_if<types::Motion>(&next)) field = motion_field(*a, *b);
  } else if (const auto* a = std::get_if<types::Ducker>(&now)) {
    if (const auto* b = std::get_if<types::Ducker>(&next)) {
      if (a->amount != b->amount) field = "amount";
      else if (a->preset != b->preset) field = "presetId";
    }
  }
  if (!field) return {};
  return std::unexpected(refuse("derivedTouchesUserField", std::pair{std::string_view("field"), std::string(*field)}));
}

// The key's presence is the whole mark, since lane_key tests it with contains; clearing therefore
// removes the key instead of storing false.
Command key_patch(const Uuid& track, bool set) {
  cmd::MetaPatch patch;
  patch.target.kind = cmd::MetaTarget::Kind::Track;
  patch.target.id = track;
  if (set) patch.set.insert_or_assign(std::string(kLaneKey), Value(true));
  else patch.remove.emplace_back(kLaneKey);
  return Command(std::move(patch));
}

// Returns nullopt when no marker has to change, and the caller then submits its command as it was.
std::expected<std::optional<Command>, RpcError> lane_key(const types::Project& p, const Command& c,
                                                         bool derived_actor) {
  const auto* batch = c.as<cmd::Batch>();
  std::vector<const Command*> members;
  if (batch) {
    for (const auto& m : batch->intents) members.push_back(&m);
  } else {
    members.push_back(&c);
  }
  // Ascending track ids; a later entry of a track replaces an earlier one.
  std::map<Uuid, bool> changes;
  for (const Command* m : members) {
    const auto* lane = m->as<cmd::MixSetVolumeAutomation>();
    if (lane == nullptr) continue;
    const auto track = p.track(lane->strip);
    if (!track) continue;
    // Read from the project as it stands before the command, so each lane edit in a batch is
    // judged against that same state.
    const bool marked = track->meta.contains(kLaneKey);
    if (derived_actor) {
      const bool has = !lane->points.empty();
      // An unmarked lane with points is the user's, and one such track refuses the whole command.
      // An unmarked empty lane may be taken.
      if (!marked && !track->volume_automation.empty())
        return std::unexpected(
            RpcError::typed("DERIVED_LANE_OWNED",
                            fmt::format("a derived write leaves the user's volume lane on {} alone", lane->strip.str()),
                            Value(Object{{"trackId", Value(lane->strip.str())}})));
      // Writing points to an unmarked lane sets the key, and emptying a marked one removes it;
      // rewriting a marked lane with new points needs no patch.
      if (marked != has) changes.insert_or_assign(lane->strip, has);
    } else if (marked && !same_points(lane->points, track->volume_automation)) {
      // A user's write takes the lane over only if it really changes the points; sending the same
      // ones back keeps the marker.
      changes.insert_or_assign(lane->strip, false);
    }
  }
  if (changes.empty()) return std::nullopt;
  cmd::Batch out;
  // A batch is extended in place of being nested, so its members keep their order and the patches
  // follow them.
  if (batch) out.intents = batch->intents;
  else out.intents.push_back(c);
  for (const auto& [track, set] : changes) out.intents.push_back(key_patch(track, set));
  return Command(std::move(out));
}

}  // namespace qor_engine_core::derived
