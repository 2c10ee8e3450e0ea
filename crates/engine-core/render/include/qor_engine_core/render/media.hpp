#pragma once
// Render basis objects and their keys: the SHA-256 of a canonical JSON object
// that holds everything a scene render's sound depends on and nothing else
// (no names, mute or solo state, or metadata). A stored render whose basis
// differs from the one computed now is stale.
//
// Pure computations over an immutable project snapshot; the memo belongs to
// the one thread that computes with it (the render worker, the basis thread)
// and takes no lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qor_engine_core/render/render_options.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/media.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::media {

/// Per-track and per-bus keys by record identity. Holding the record keeps
/// its address from being reused while it is in the memo.
class BasisMemo {
 public:
  /// The key of the track's chain value (memoised), none when it has none.
  std::optional<std::string> track_key(const qor_model::types::TrackPtr& t);
  std::optional<std::string> bus_key(const qor_model::types::BusPtr& b);
  /// Drops every entry whose record nobody but the memo still holds.
  void prune_unshared();
  std::size_t tracks() const noexcept { return tracks_.size(); }
  std::size_t buses() const noexcept { return buses_.size(); }

 private:
  template <class Ptr>
  struct Entry {
    Ptr record;
    std::string key;
  };
  std::unordered_map<const void*, Entry<qor_model::types::TrackPtr>> tracks_;
  std::unordered_map<const void*, Entry<qor_model::types::BusPtr>> buses_;
};

/// The canonical compact bytes' SHA-256 in lower-case hex; none when the
/// canonical writer refuses the value (a non-finite number).
std::optional<std::string> sha_hex(const qor_json::Value& v);

/// The track's JSON form without "name", "meta", "data", "soloed", "muted",
/// its audio clips without "meta", and with its MIDI clip as "clip".
qor_json::Value chain_value(const qor_model::types::Track& t);
/// The bus's JSON form without "muted" and "soloed".
qor_json::Value bus_basis_value(const qor_model::types::Bus& b);

/// 1, 2 or 3 by how the enabled hosted plugins of the tracks and buses relate to the clock.
std::uint64_t render_law(const std::vector<qor_model::types::TrackPtr>& tracks,
                         const std::vector<qor_model::types::BusPtr>& buses);

/// True when a clock-reading slot sits after an enabled hosted plugin's output
/// (in a chain, or through volume automation or the track's bus).
bool clock_read_after_external(const std::vector<qor_model::types::TrackPtr>& tracks,
                               const std::vector<qor_model::types::BusPtr>& buses);

/// The law of the tracks and buses the options select; none when the options
/// do not read or select nothing.
std::optional<std::uint64_t> scene_law(const qor_model::types::Scene& scene, const qor_json::Value& options);

/// The scene basis object; none when the scene is in neither deck or a value has no key.
std::optional<qor_json::Value> scene_basis_object(BasisMemo& memo, const qor_model::types::Project& project,
                                                  const qor_model::types::Scene& scene, const qor_json::Value& options);
/// The scene render's basis key for the options value, or none.
std::optional<std::string> scene_basis(BasisMemo& memo, const qor_model::types::Project& project,
                                       const qor_model::types::Scene& scene, const qor_json::Value& options);
/// The same for a scene named by its id or name; none when it names no scene.
std::optional<std::string> scene_basis_of(BasisMemo& memo, const qor_model::types::Project& project,
                                          std::string_view scene, const qor_json::Value& options);

/// The track as a render of `track` inside `scene` sees it, or none.
std::optional<qor_model::types::TrackPtr> rendered_track(const qor_model::types::Scene& scene,
                                                         const qor_model::types::TrackPtr& track,
                                                         const qor_json::Value& options);
/// The law of one track with its own bus of `scene`.
std::uint64_t stem_law(const qor_model::types::Scene& scene, const qor_model::types::Track& track);
std::optional<std::uint64_t> stem_law_of(const qor_model::types::Scene& scene, const qor_model::types::TrackPtr& track,
                                         const qor_json::Value& options);
/// The stem basis object of `track` (already as rendered) in `scene`.
qor_json::Value basis_object(const qor_model::types::Project& project, const qor_model::types::Scene& scene,
                             const qor_model::types::Track& track, std::string_view recipe,
                             const qor_json::Value& options);
/// The stem's basis key; none when the options do not select the track.
std::optional<std::string> stem_basis(const qor_model::types::Project& project, const qor_model::types::Scene& scene,
                                      const qor_model::types::TrackPtr& track, std::string_view recipe,
                                      const qor_json::Value& options);
/// An edge render's key over the basis of the stem it was rendered beside.
std::optional<std::string> edge_basis(std::string_view edge_key, std::string_view stem_basis);

/// The basis a media entry would have if rendered from `project` now; an
/// edge's is built on its stem's stored basis, which `stored` looks up.
using StoredBasis = std::function<std::optional<std::string>(const qor_model::media::MediaKey&)>;
std::optional<std::string> basis_now(const qor_model::types::Project& project, const qor_model::media::MediaKey& key,
                                     const std::optional<qor_json::Value>& options, const StoredBasis& stored);

}  // namespace qor_engine_core::media

namespace qor_engine_core::media {

/// A 32-bit float option as the JSON number of its shortest decimal text
/// (-0.3f is -0.3, not -0.30000001192092896).
qor_json::Value f32v(float x);

/// The options value that names a render and enters its basis and record:
/// every option that names its file, at the render's rate.
qor_json::Value options_value(const render::RenderOptions& options, double rate);

/// The same from a request's "options" (null counts as {}), at `rate` when
/// given (else the options' own sampleRate); a member of the wrong type is
/// refused as the render options reader refuses it.
std::expected<qor_json::Value, qor_wire::codes::RpcError> options_value(const qor_json::Value& options,
                                                                        std::optional<double> rate);

/// A render asked to stand as a layer's stem or an edge render of it.
struct Register {
  bool edge = false;
  qor_model::uuid::Uuid scene;
  qor_model::uuid::Uuid track;
  /// The media key with the ids in their one text form; key "" for a stem.
  qor_model::media::MediaKey key;
};

/// Reads a request's "register" value strictly.
std::expected<Register, qor_wire::codes::RpcError> parse_register(const qor_json::Value& value);

/// The registered track of the rendered scene, when the render renders that
/// one layer alone.
std::expected<qor_model::types::TrackPtr, qor_wire::codes::RpcError> check_target(const Register& reg,
                                                                                  const qor_model::types::Scene& scene,
                                                                                  const render::RenderOptions& options);

}  // namespace qor_engine_core::media
