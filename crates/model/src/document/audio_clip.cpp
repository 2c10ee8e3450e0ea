/*
 * Decodes, validates and writes audio clips. `de_audio_clips` bounds the list and hands each
 * element to `de_audio_clip`, which reads the members one by one and then runs `AudioClip::check`
 * on the finished record. The check repeats the ranges used while reading, so it also works for a
 * clip built in another way, and adds the rules that involve the file extension, two fields
 * together or number precision.
 */
#include "qor_model/document/audio_clip.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qor_json/number.hpp"

namespace qor_model::types {

// Returns the first fault, or nothing for a valid clip. The field in a fault is the JSON member
// name, which lets `de_audio_clip` point its error at that member.
std::optional<AudioClip::Fault> AudioClip::check() const {
  const auto ext = source.extension();
  if (!source.str().starts_with("audio/") || (ext != "wav" && ext != "aiff"))
    return Fault{"source", "expected audio/<sha256>.wav or .aiff"};
  if (rate < kMinClipRate || rate > kMaxClipRate)
    return Fault{"rate", fmt::format("{} is outside [{}, {}]", rate, kMinClipRate, kMaxClipRate)};
  if (start_frames > kFrames48) return Fault{"startFrames", fmt::format("{} is not below 2^48", start_frames)};
  if (offset_frames > kFrames48) return Fault{"offsetFrames", fmt::format("{} is not below 2^48", offset_frames)};
  if (length_frames == 0 || length_frames > kFrames48)
    return Fault{"lengthFrames", fmt::format("{} is outside [1, 2^48)", length_frames)};
  // Each term may be within its own limit while the sum is not: an offset of `kFrames48` with a
  // length of 1 passes the tests above and fails here. Those tests also keep the sum far from
  // overflowing.
  if (offset_frames + length_frames > kFrames48)
    return Fault{"lengthFrames", "offsetFrames + lengthFrames is not below 2^48"};
  // The finite test is needed for NaN, for which both range comparisons are false.
  if (!std::isfinite(gain_db) || gain_db < -100 || gain_db > 24)
    return Fault{"gainDb", fmt::format("{} is outside [-100, 24]", qor_json::plain_text(gain_db))};
  // A gain has to be exactly representable as a 32-bit float: 0.5 is, 0.1 is not.
  if (!qor_json::exact_f32(gain_db)) return Fault{"gainDb", fmt::format("{} is not an f32 value", qor_json::plain_text(gain_db))};
  return std::nullopt;
}

de::Decoded<AudioClip> de_audio_clip(const qor_json::Value& v, std::string_view path, Cx& cx) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return de::fail(std::move(o.error()));
  auto id = cx.id(*o);
  if (!id) return de::fail(std::move(id.error()));
  auto source = o->str("source");
  if (!source) return de::fail(std::move(source.error()));
  // `BlobRef::parse` accepts any extension of the right shape; limiting it to wav and aiff is left
  // to `check` below.
  auto ref = BlobRef::parse(*source, "audio");
  if (!ref) return de::fail(o->err("source", "expected audio/<sha256>.wav or .aiff"));
  auto rate = o->uint("rate", kMinClipRate, kMaxClipRate);
  if (!rate) return de::fail(std::move(rate.error()));
  auto start = o->uint("startFrames", 0, kFrames48);
  if (!start) return de::fail(std::move(start.error()));
  auto offset = o->uint("offsetFrames", 0, kFrames48);
  if (!offset) return de::fail(std::move(offset.error()));
  auto length = o->uint("lengthFrames", 1, kFrames48);
  if (!length) return de::fail(std::move(length.error()));
  auto gain = o->f64("gainDb", -100, 24);
  if (!gain) return de::fail(std::move(gain.error()));
  auto meta = app_data::take_meta(*o, cx.app_data);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  AudioClip c{*id, *std::move(ref), static_cast<std::uint32_t>(*rate), *start, *offset, *length, *gain, *std::move(meta)};
  // Runs on the complete record because the sum of offset and length cannot be judged while single
  // members are read.
  if (auto fault = c.check()) return de::fail(o->err(fault->field, std::move(fault->message)));
  return c;
}

de::Decoded<std::vector<AudioClipPtr>> de_audio_clips(de::Obj& track, Cx& cx) {
  auto a = track.arr("audioClips");
  if (!a) return de::fail(std::move(a.error()));
  // The count is tested before anything is reserved or decoded, so an oversized list costs no work
  // per clip.
  if ((*a)->size() > kMaxAudioClips)
    return de::fail(de::LimitExcess{de::ModelLimit::AudioClips, kMaxAudioClips, (*a)->size()});
  const std::string path = track.at("audioClips");
  std::vector<AudioClipPtr> out;
  out.reserve((*a)->size());
  for (std::size_t i = 0; i < (*a)->size(); ++i) {
    auto c = de_audio_clip((**a)[i], de::index(path, i), cx);
    // One bad clip fails the whole list; no partial result is returned.
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::make_shared<const AudioClip>(*std::move(c)));
  }
  return out;
}

// Each member is written, even an empty `meta`, and the names are listed in key order.
qor_json::Value audio_clip_value(const AudioClip& c) {
  using qor_json::Value;
  return Value(qor_json::Object{{"gainDb", Value::f64(c.gain_db)},
                                {"id", c.id.str()},
                                {"lengthFrames", Value::u64(c.length_frames)},
                                {"meta", c.meta.to_value()},
                                {"offsetFrames", Value::u64(c.offset_frames)},
                                {"rate", Value::u64(c.rate)},
                                {"source", c.source.str()},
                                {"startFrames", Value::u64(c.start_frames)}});
}

}  // namespace qor_model::types
