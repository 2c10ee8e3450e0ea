#pragma once
// The sampler's sound requests: "sampler.setSingleSound" gives a sampler
// slot one sample over the whole keyboard, "sampler.setMultiZone" a list of
// key zones with a sample file each.
//
// Both name files on disk, so they run in two halves: this module checks a
// request against the open project (every refusal comes before anything is
// imported), the import machinery parks it and imports its files one after
// another in zone order, and each stored file comes back here; once every
// zone has its blob, the zones are written with one "sampler.setZones".
// Beside them, "track.setSoundChainEnabled" switches a whole chain at once.
// Control thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Session;
}
namespace qor_engine_core::request {
struct Context;
}

namespace qor_engine_core::plugins {

using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using Result = std::expected<Value, RpcError>;

/// More zones than this are refused before anything is imported.
inline constexpr std::size_t kMaxRequestZones = 64;

/// One zone of a request; keys 0 to 127.
struct ZoneFile {
  std::string path;
  bool open_ended = false;
  std::uint8_t root = 60, low = 0, high = 127;
};

/// A checked sound request, parked while its files are imported.
struct SoundRequest {
  /// A multi-zone request; otherwise one sound whose path and flag are its zone's.
  bool multi = false;
  /// As the request gave them.
  std::string track_text;
  std::int64_t plugin_index = 0;
  /// Found when the request was checked.
  Uuid track, slot;
  /// In request order; one for a single sound.
  std::vector<ZoneFile> zones;
  /// The package references of the samples stored so far, in zone order.
  std::vector<std::string> refs;

  /// "Failed to set sampler multi-zone" or "Failed to set sampler sound".
  std::string failure() const;
};

/// The track's id and its sampler slot's id at `index`.
struct SamplerAt {
  Uuid track, slot;
};

/// Control thread: "sampler.setSingleSound" against the open project (or none).
std::expected<SoundRequest, RpcError> single_sound_request(const qor_model::types::Project* project, const Value& params);
/// Control thread: "sampler.setMultiZone" against the open project (or none).
std::expected<SoundRequest, RpcError> multi_zone_request(const qor_model::types::Project* project, const Value& params);
/// The ids when the text names a track whose chain holds a sampler at the
/// index; otherwise INTERNAL_ERROR with `message`.
std::expected<SamplerAt, RpcError> sampler_at(const qor_model::types::Project* project, std::string_view track_text,
                                              std::int64_t plugin_index, std::string_view message);
/// The "zones" of "sampler.setZones": each zone paired with its reference.
Value sound_intent(const SoundRequest& request);
/// Control thread: "track.setSoundChainEnabled": every slot of a track's (or
/// bus's) chain switched on or off in one edit.
Result set_sound_chain_enabled(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                               const Value& params);
/// Control thread: one stored sample of the request. Nothing while zones
/// still want their file (the caller imports the next); then the answer.
std::optional<Result> sound_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                                       SoundRequest& request, std::string blob_ref);

}  // namespace qor_engine_core::plugins
