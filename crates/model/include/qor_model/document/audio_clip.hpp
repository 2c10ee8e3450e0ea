// Audio clips: a window of a stored audio file placed on a track's timeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::types {

inline constexpr std::size_t kMaxAudioClips = 64;
inline constexpr std::uint64_t kFrames48 = (std::uint64_t{1} << 48) - 1;
/// A clip's own rate: that of its stored file, not the stream's.
inline constexpr std::uint32_t kDefaultClipRate = 48000;
inline constexpr std::uint32_t kMinClipRate = 1000;
inline constexpr std::uint32_t kMaxClipRate = 768000;

struct AudioClip {
  uuid::Uuid id;
  BlobRef source;  // audio/<sha256>.wav or .aiff
  std::uint32_t rate = kDefaultClipRate;
  std::uint64_t start_frames = 0;
  std::uint64_t offset_frames = 0;
  std::uint64_t length_frames = 1;
  double gain_db = 0;  // an exact f32 value
  app_data::Meta meta;

  /// A field that breaks a rule, with why.
  struct Fault {
    std::string_view field;
    std::string message;
  };
  /// The placement rules; callers that change a clip run it again.
  std::optional<Fault> check() const;

  friend bool operator==(const AudioClip&, const AudioClip&) = default;
};

using AudioClipPtr = std::shared_ptr<const AudioClip>;

de::Decoded<AudioClip> de_audio_clip(const qor_json::Value& v, std::string_view path, Cx& cx);
/// The track's "audioClips", at most 64.
de::Decoded<std::vector<AudioClipPtr>> de_audio_clips(de::Obj& track, Cx& cx);
qor_json::Value audio_clip_value(const AudioClip& c);

}  // namespace qor_model::types
