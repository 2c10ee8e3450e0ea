#pragma once
// Freezing a track: its audio clips give way to one clip of a file made
// beforehand, every enabled slot of its chain is switched off and the track
// goes dormant, all in one undoable batch. Unfreezing takes the clip away
// and switches the slots and the track back on. What was frozen is the
// front-end's record under the track's "app.freeze", written through the
// requests' "meta" and read back here when a copied track is thawed.
//
// "track.freezeSwap" needs its file in the package: this module parses it,
// the import machinery parks it, and the stored file comes back here.
// Control thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor_engine_core/import/aclip.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Session;
}
namespace qor_engine_core::request {
struct Context;
}

namespace qor_engine_core::freeze {

using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using Result = std::expected<Value, RpcError>;

/// A checked "track.freezeSwap", parked while its file is imported.
struct FreezeRequest {
  /// The clip of the frozen sound, target track first.
  aclip::ClipAddRequest add;
  /// The "meta.patch" params the request's "meta" became; none without one.
  std::optional<Value> meta;
};

/// Control thread: "track.freezeSwap" against the open project (or none);
/// every refusal comes before anything is imported.
std::expected<FreezeRequest, RpcError> freeze_request(const control::Session& e, const Value& params);
/// Control thread: the parked freeze, once its file's blob is adopted.
Result swap_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                       const FreezeRequest& request, const aclip::Outcome& outcome);
/// Control thread: "track.unfreezeSwap".
Result unfreeze_swap(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
/// The slots of the track that stay switched off when it is thawed; nothing
/// when its "app.freeze" cannot be read.
std::optional<std::vector<Uuid>> restore_on(const qor_model::types::Track& track);

// Building blocks.

/// The request's "meta" checked as one "meta.patch" of the track: its params,
/// or none when "meta" is absent or null.
std::expected<std::optional<Value>, RpcError> meta_of(const Uuid& track, const Value& params);
/// {"target": the track, "set": `set` or {}, "remove": `remove` or []}.
Value meta_params(const Uuid& track, const Value* set, const Value* remove);
/// A "track.setDormant" member.
Value set_dormant(const Uuid& track, bool dormant);
/// A "slot.setEnabled" member.
Value set_enabled(const Uuid& slot, bool enabled);
/// An "audioClip.remove" member for every clip of the track, the last first.
std::vector<Value> removals(const qor_model::types::Track& track);
/// The id of the first audio clip the commands inserted (nested batches
/// searched); empty when none did.
std::string inserted(const std::vector<qor_model::command::Command>& ran);
/// Control thread: the members as one "intent.batch"; the commands it ran.
std::expected<std::vector<qor_model::command::Command>, RpcError> submit(control::Session& e, qor_wire::service::Cx& cx,
                                                                         request::Context& rq,
                                                                         std::vector<Value> members);

}  // namespace qor_engine_core::freeze
