// The audio-clip requests: parsing the adds, the insert of an imported
// clip, the import's answer, clearing a track's clips and moving a clip.
#include "qor_engine_core/import/aclip.hpp"

#include <fmt/core.h>

#include <cmath>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/write.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::aclip {

namespace {

using qor_json::Array;
using qor_json::NumberRep;
using qor_json::Object;
using qor_model::error::ModelError;
using qor_model::uuid::Uuid;

// Opens both refusals in source_offset: sent as it stands for an integer of 2^63 or more, and
// followed by the offending value for anything else.
constexpr std::string_view kOffsetBase = "sourceOffsetSamples must be an integer >= 0 (frames of the clip file)";

// Invalid params whose message is the text alone.
RpcError bare_invalid(std::string text) {
  // The error is filled in field by field, so the message reaches the client exactly as given; the
  // error code travels in the data object.
  RpcError e;
  e.code = -32602;
  e.message = std::move(text);
  e.data = Value(Object{{"errorCode", Value("INVALID_PARAMS")}});
  return e;
}

// Requests here use this for missing arguments and unknown tracks too, so such refusals carry
// INTERNAL_ERROR and not INVALID_PARAMS.
RpcError internal(std::string m) { return RpcError::typed("INTERNAL_ERROR", std::move(m)); }

// No open project, text that is no uuid and an id the project lacks all end in the same refusal,
// which quotes the caller's text.
std::expected<Uuid, RpcError> track_of(const qor_model::types::Project* p, std::string_view text) {
  if (p)
    if (auto id = Uuid::parse(text); id && p->track(*id)) return *id;
  return std::unexpected(internal(fmt::format("Track not found: {}", text)));
}

}  // namespace

// Writes a number without an exponent for the range messages. Text that has no 'e' is returned
// untouched, which covers ordinary numbers as well as "inf" and "nan".
std::string plain_decimal(double s) {
  std::string t = fmt::format("{}", s);
  const auto e = t.find('e');
  if (e == std::string::npos) return t;
  // Shortest digits with the point moved by the exponent.
  const int exp = std::stoi(t.substr(e + 1));
  // The sign is taken off first so that the digits can be padded with zeros, and is put back at
  // the very end.
  std::string mant = t.substr(0, e);
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  // Counts the digits before the decimal point; together with the bare digit string this fixes the
  // value. "1.5" gives digits "15" and point 1.
  int point = 0;
  bool seen = false;
  for (char c : mant) {
    if (c == '.') {
      seen = true;
      continue;
    }
    digits += c;
    if (!seen) ++point;
  }
  // From here the point is a position in the digit string, and it may lie left of the first digit
  // or past the last one.
  point += exp;
  std::string out;
  // The value is below 1: "1e-07" has digits "1" and point 1 - 7 = -6, so six zeros follow "0."
  // and the result is 0.0000001.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // The point lies at or past the last digit: "1.5e+20" has digits "15" and point 21, so 19
    // zeros are appended.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

// An absent or null offset means 0. Only a number held as U64 is accepted; one held in another
// representation is refused, and so is a value that is no number.
std::expected<std::uint64_t, RpcError> source_offset(const Value& params) {
  const Value* v = params.find("sourceOffsetSamples");
  if (v == nullptr || v->is_null()) return 0;
  if (auto n = v->get_number(); n && n->rep == NumberRep::U64) {
    // Keeps the offset below 2^63, which also leaves room for insert_params to add the frames cut
    // off before 0 without wrapping.
    if (n->u < (std::uint64_t{1} << 63)) return n->u;
    return std::unexpected(bare_invalid(std::string(kOffsetBase)));
  }
  return std::unexpected(bare_invalid(fmt::format("{}, got {}", kOffsetBase, qor_json::compact(*v))));
}

// Checks run in a fixed order that decides which refusal a request with several faults gets: field
// types first, then empty texts, the offset, the track and last the path.
std::expected<ClipAddRequest, RpcError> add_clip_request(const qor_model::types::Project* project, const Value& params) {
  auto track = facade::p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  auto file = facade::p_str(params, "filePath", "");
  if (!file) return std::unexpected(file.error());
  auto pos = facade::p_f64(params, "position", 0);
  if (!pos) return std::unexpected(pos.error());
  auto gain = facade::p_f64(params, "gainDb", 0);
  if (!gain) return std::unexpected(gain.error());
  if (track->empty()) return std::unexpected(internal("trackId is required"));
  if (file->empty()) return std::unexpected(internal("filePath is required"));
  auto offset = source_offset(params);
  if (!offset) return std::unexpected(offset.error());
  auto id = track_of(project, *track);
  if (!id) return std::unexpected(id.error());
  if (auto refused = facade::not_absolute(*file)) return std::unexpected(std::move(*refused));
  // The position stays in seconds, because the rate needed to turn it into frames is known only
  // once the file is imported; insert_params converts it then.
  return ClipAddRequest{*id, Seconds{*pos}, std::move(*file), *gain, *offset};
}

// The same request with the position given as a sample count at a stated rate. That rate is the
// caller's and may differ from the file's.
std::expected<ClipAddRequest, RpcError> add_clip_at_sample_request(const qor_model::types::Project* project,
                                                                   const Value& params) {
  auto track = facade::p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  auto file = facade::p_str(params, "filePath", "");
  if (!file) return std::unexpected(file.error());
  const Value* sp = params.find("samplePosition");
  auto n = sp ? sp->get_number() : std::nullopt;
  // A missing position, a non-number and a number held as F64 get the same refusal, even if the
  // float is whole. There is no default, unlike the gain in add_clip_request.
  if (!n || n->rep == NumberRep::F64) return std::unexpected(internal("samplePosition (integer) is required"));
  // Beyond 2^63 - 1 the two's-complement value is taken.
  const std::int64_t sample = n->rep == NumberRep::I64 ? n->i : static_cast<std::int64_t>(n->u);
  auto rate = facade::p_f64(params, "sampleRate", 0);
  if (!rate) return std::unexpected(rate.error());
  if (track->empty()) return std::unexpected(internal("trackId is required"));
  if (file->empty()) return std::unexpected(internal("filePath is required"));
  // Written as a negated comparison so that NaN is refused along with zero and negative rates;
  // insert_params divides by this value.
  if (!(*rate > 0)) return std::unexpected(internal("sampleRate (positive) is required"));
  auto offset = source_offset(params);
  if (!offset) return std::unexpected(offset.error());
  auto id = track_of(project, *track);
  if (!id) return std::unexpected(id.error());
  if (auto refused = facade::not_absolute(*file)) return std::unexpected(std::move(*refused));
  // This form takes no gain from the request, so the clip is added at 0 dB.
  return ClipAddRequest{*id, AtSample{sample, *rate}, std::move(*file), 0, *offset};
}

// A plain import needs neither a project nor a track, so the path is the only thing checked and
// returned.
std::expected<std::string, RpcError> import_request(const Value& params) {
  auto file = facade::p_str(params, "filePath", "");
  if (!file) return std::unexpected(file.error());
  if (file->empty()) return std::unexpected(internal("filePath is required"));
  if (auto refused = facade::not_absolute(*file)) return std::unexpected(std::move(*refused));
  return std::move(*file);
}

// Turns a checked request and the imported file's facts into the parameters of "audioClip.insert".
// The position is converted to frames at the file's own rate, and whatever would lie before 0 is
// cut from the front of the clip.
std::expected<Value, RpcError> insert_params(const ClipAddRequest& rq, const Outcome& out, std::uint64_t index) {
  const std::uint64_t frames = out.frames;
  // Has to precede the offset check: with 0 frames any offset would be too large, and the caller
  // would be told about the offset instead of the file.
  if (frames == 0) return std::unexpected(internal(fmt::format("Could not determine audio file duration: {}", rq.file)));
  if (rq.offset >= frames)
    return std::unexpected(bare_invalid(fmt::format("sourceOffsetSamples ({}) must be less than the clip file's length ({} frames)",
                                                    rq.offset, frames)));
  const bool seconds_form = std::holds_alternative<Seconds>(rq.position);
  const double s = seconds_form ? std::get<Seconds>(rq.position).s
                                : static_cast<double>(std::get<AtSample>(rq.position).sample) / std::get<AtSample>(rq.position).rate;
  // Range errors point at the field the caller really sent, though both forms are calculated in
  // seconds.
  const std::string_view path = seconds_form ? "/position" : "/samplePosition";
  const double rate = static_cast<double>(out.rate);
  const double bound = static_cast<double>(kFrameBound);
  std::uint64_t start = 0;
  std::uint64_t offset = rq.offset;
  // NaN fails this test and goes to the other branch, where the bound check refuses it.
  if (s >= 0) {
    // Rounds to the nearest frame: 1.00001 s at 48000 Hz is 48000.48, plus 0.5 is 48000.98, so the
    // clip starts at frame 48000.
    const double x = s * rate + 0.5;
    // Must come before the cast, since converting a double that is too large for the integer type
    // is undefined. The negated form also stops infinity and NaN.
    if (!(x < bound))
      return std::unexpected(control::model_rpc(
          ModelError::params(path, fmt::format("{} s at {} Hz reaches 2^48 frames (clip-range)", plain_decimal(s), out.rate))));
    start = static_cast<std::uint64_t>(std::floor(x));
  } else {
    // The distance before 0, rounded the same way: -0.5 s at 48000 Hz gives 24000.5 and so 24000
    // frames. A position less than half a frame before 0 gives 0 and cuts nothing.
    const double y = 0.5 - s * rate;
    if (!(y < bound))
      return std::unexpected(control::model_rpc(
          ModelError::params(path, fmt::format("{} s is 2^48 frames or more before 0", plain_decimal(s)))));
    const auto before = static_cast<std::uint64_t>(std::floor(y));
    // The clip starts at 0 and skips the part before it. With a 96000-frame file, no source offset
    // and 24000 frames before 0, it gets offset 24000 and length 72000.
    offset = rq.offset + before;
    // Guarantees that at least one frame remains, so the length subtraction below cannot wrap.
    if (offset >= frames)
      return std::unexpected(control::model_rpc(ModelError::params(
          path, fmt::format("the clip lies wholly before 0: {} frames before 0 and a source offset of {}, the file holds {} "
                            "(clip-before-zero)",
                            before, rq.offset, frames))));
  }
  // The length is not part of the request: the clip runs from its offset to the end of the file.
  Object clip{{"gainDb", Value(rq.gain_db)},
              {"lengthFrames", Value(frames - offset)},
              {"offsetFrames", Value(offset)},
              {"rate", Value(out.rate)},
              {"source", Value(out.source)},
              {"startFrames", Value(start)}};
  return Value(Object{{"clip", Value(std::move(clip))}, {"index", Value(index)}, {"trackId", Value(rq.track.str())}});
}

// Second half of an add, run once the file is stored. The project and the track are looked up
// again here because the request holds only the track's id.
Result add_on_receipt(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const ClipAddRequest& req,
                      const Outcome& out) {
  if (!e.proj) return std::unexpected(control::no_project());
  const auto track = e.proj->document.project->track(req.track);
  if (!track) return std::unexpected(internal(fmt::format("Track not found: {}", req.track.str())));
  // The current clip count as index puts the new clip at the end of the track's list.
  auto params = insert_params(req, out, track->audio_clips.size());
  if (!params) return std::unexpected(params.error());
  auto ran = facade::run(e, cx, rq, "audioClip.insert", *params);
  if (!ran) return std::unexpected(ran.error());
  // The clip's id is read from the commands that were run, since the parameters sent carry none.
  // It stays empty if no insert is among them.
  std::string clip_id;
  for (const auto& c : *ran)
    if (const auto* ins = c.as<qor_model::command::AudioClipInsert>()) {
      clip_id = ins->clip->id.str();
      break;
    }
  // The offset reported is the one requested; frames cut off before 0 are not included in it.
  return Value(
      Object{{"clipId", Value(clip_id)}, {"sourceOffsetSamples", Value(req.offset)}, {"success", Value(true)}});
}

Value import_reply(const Outcome& out) {
  return Value(Object{{"channels", Value(out.channels)},
                      {"frames", Value(out.frames)},
                      {"rate", Value(out.rate)},
                      {"source", Value(out.source)},
                      {"success", Value(true)}});
}

// A missing trackId is an error, but a track that cannot be found is not: the answer is then a
// success with -1 deleted, which sets it apart from a track that had no clips and reports 0.
Result clear_clips(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params) {
  auto track = facade::p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  if (track->empty()) return std::unexpected(internal("trackId is required"));
  const Value none(Object{{"deleted", Value(-1)}, {"success", Value(true)}});
  if (!e.proj) return none;
  auto id = Uuid::parse(*track);
  if (!id) return none;
  const auto t = e.proj->document.project->track(*id);
  if (!t) return none;
  const auto count = t->audio_clips.size();
  // Returns early so that an empty track causes no edit.
  if (count == 0) return Value(Object{{"deleted", Value(0)}, {"success", Value(true)}});
  // Removes from the last clip to the first, so no removal shifts the position of a clip still to
  // be removed.
  Array members;
  for (auto it = t->audio_clips.rbegin(); it != t->audio_clips.rend(); ++it)
    members.push_back(qor_model::create::member("audioClip.remove", Value(Object{{"clipId", Value((*it)->id.str())}})));
  // One batch for all removals, so the track is cleared by a single edit however many clips it
  // has.
  auto ran = facade::run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}));
  if (!ran) return std::unexpected(ran.error());
  return Value(Object{{"deleted", Value(count)}, {"success", Value(true)}});
}

namespace {

// One placement field: absent or null keeps the clip's value.
std::expected<std::optional<std::uint64_t>, RpcError> placement_field(const Value& params, std::string_view name,
                                                                      std::uint64_t minimum) {
  // Three results are possible: an error, an empty optional for "leave as it is", or a new value.
  const Value* v = params.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The lower limit is inclusive and the upper one exclusive. The length uses a minimum of 1, so a
  // clip cannot be set to zero frames.
  if (auto n = v->get_number(); n && n->rep == NumberRep::U64 && n->u >= minimum && n->u < kFrameBound) return n->u;
  return std::unexpected(control::model_rpc(ModelError::params(
      fmt::format("/{}", name), fmt::format("expected an integer in [{}, 2^48), got {}", minimum, qor_json::compact(*v)))));
}

}  // namespace

// Moves or trims a clip by replacing it with an altered copy. The fields are checked before the
// project and the clip are looked up, so a malformed field is reported even when the clip does not
// exist.
Result set_placement(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq, const Value& params) {
  const Value* idv = params.find("clipId");
  auto id_text = idv ? idv->get_string() : std::nullopt;
  if (!id_text || id_text->empty())
    return std::unexpected(control::model_rpc(ModelError::params("/clipId", "a clip uuid is required")));
  const std::string given(*id_text);
  auto start = placement_field(params, "startFrames", 0);
  if (!start) return std::unexpected(start.error());
  auto offset = placement_field(params, "offsetFrames", 0);
  if (!offset) return std::unexpected(offset.error());
  auto length = placement_field(params, "lengthFrames", 1);
  if (!length) return std::unexpected(length.error());
  if (!e.proj) return std::unexpected(control::no_project());
  const auto& project = *e.proj->document.project;
  auto id = Uuid::parse(given);
  // Text that is no uuid and an id without a clip lead to the same not-found error.
  auto found = id ? project.audio_clip(*id) : std::nullopt;
  if (!found) return std::unexpected(control::model_rpc(ModelError::not_found("audioClip", std::string_view(given))));
  const auto& [track, clip] = *found;
  // The edits go to a copy; the document's clip stays as it is until the batch runs.
  qor_model::types::AudioClip copy = *clip;
  // The first star opens the checked result, the second the optional inside it.
  if (*start) copy.start_frames = **start;
  if (*offset) copy.offset_frames = **offset;
  if (*length) copy.length_frames = **length;
  // Reports the full placement after the request, including fields the caller left out.
  auto answer = [&](bool changed) {
    return Value(Object{{"changed", Value(changed)},
                        {"clipId", Value(given)},
                        {"lengthFrames", Value(copy.length_frames)},
                        {"offsetFrames", Value(copy.offset_frames)},
                        {"startFrames", Value(copy.start_frames)},
                        {"success", Value(true)}});
  };
  // A request that changes nothing succeeds without an edit, and the clip is not checked again.
  if (copy == *clip) return answer(false);
  // Runs after all three fields are applied, so the placement is judged as a whole and not by its
  // intermediate states.
  if (auto fault = copy.check())
    return std::unexpected(control::model_rpc(ModelError::params(fmt::format("/{}", fault->field), fault->message)));
  // Keeps the clip's place in the list. For clips A, B, C and a change to B the index is 1; once B
  // is removed A, C remain, and inserting at 1 restores the order.
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < track->audio_clips.size(); ++i)
    if (track->audio_clips[i]->id == clip->id) index = i;
  // The copy keeps the clip's id, so the removal must come before the insert or two clips would
  // share one id. Both go in one batch.
  Array members;
  members.push_back(qor_model::create::member("audioClip.remove", Value(Object{{"clipId", Value(given)}})));
  members.push_back(qor_model::create::member(
      "audioClip.insert", Value(Object{{"clip", qor_model::types::audio_clip_value(copy)},
                                       {"index", Value(index)},
                                       {"trackId", Value(track->id.str())}})));
  auto ran = facade::run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}));
  if (!ran) return std::unexpected(ran.error());
  return answer(true);
}

}  // namespace qor_engine_core::aclip
