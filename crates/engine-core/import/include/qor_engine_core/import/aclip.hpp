#pragma once
// The audio-clip requests: "audio.addClip", "audio.addClipAtSample",
// "audio.import", "audio.clearClips" and "audioClip.setPlacement".
//
// The two adds and the import need their file in the package first: this
// module only parses them; the import machinery parks the request until the
// blob is adopted and then calls back here, which turns the outcome into the
// clip's "audioClip.insert" or the import's answer. A clip's frames are
// counted at its own file's rate; a new clip always goes last on its track.
// Control thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "qor_json/value.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Session;
}
namespace qor_engine_core::request {
struct Context;
}

namespace qor_engine_core::aclip {

using qor_json::Value;
using qor_wire::codes::RpcError;
using Result = std::expected<Value, RpcError>;

/// The largest frame value bound: starts, offsets and ends stay below 2^48.
inline constexpr std::uint64_t kFrameBound = std::uint64_t{1} << 48;

/// A start in seconds ("position").
struct Seconds {
  double s = 0;
};
/// A start in samples counted at a rate ("samplePosition", "sampleRate").
struct AtSample {
  std::int64_t sample = 0;
  double rate = 0;
};

/// One parsed add.
struct ClipAddRequest {
  qor_model::uuid::Uuid track;
  std::variant<Seconds, AtSample> position;
  std::string file;
  double gain_db = 0;
  std::uint64_t offset = 0;
};

/// What the import gave: "audio/{sha}.{ext}", frames, rate and channels.
struct Outcome {
  std::string source;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

/// Control thread: "audio.addClip" against the open project (or none).
std::expected<ClipAddRequest, RpcError> add_clip_request(const qor_model::types::Project* project, const Value& params);
/// Control thread: "audio.addClipAtSample".
std::expected<ClipAddRequest, RpcError> add_clip_at_sample_request(const qor_model::types::Project* project,
                                                                   const Value& params);
/// "audio.import": its file path.
std::expected<std::string, RpcError> import_request(const Value& params);
/// The params of one "audioClip.insert" of the outcome at `index`.
std::expected<Value, RpcError> insert_params(const ClipAddRequest& request, const Outcome& outcome, std::uint64_t index);
/// Control thread: the parked add's insert, once its blob is adopted.
Result add_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                      const ClipAddRequest& request, const Outcome& outcome);
/// {"success": true, "source", "rate", "frames", "channels"}.
Value import_reply(const Outcome& outcome);
/// Control thread: "audio.clearClips".
Result clear_clips(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);
/// Control thread: "audioClip.setPlacement".
Result set_placement(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params);

/// The "sourceOffsetSamples" reader: absent or null is 0.
std::expected<std::uint64_t, RpcError> source_offset(const Value& params);
/// `s` in plain decimal notation, without an exponent.
std::string plain_decimal(double s);

}  // namespace qor_engine_core::aclip
