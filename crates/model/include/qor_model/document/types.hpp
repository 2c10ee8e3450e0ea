// The song document: a project of two decks, each an ordered list of scenes;
// a scene holds buses and tracks; a track holds its MIDI clip, chain, audio
// clips, volume lane, app-data and entity data.
//
// Every record is immutable and shared by reference count: an edit copies
// only the records on the path from the project to the changed one, so a new
// version shares every untouched record with the previous one. Counts are
// atomic, so any thread may read a version it holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/document/audio_clip.hpp"
#include "qor_model/document/clip.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/sampler.hpp"
#include "qor_model/document/slot.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::types {

inline constexpr std::string_view kProjectSchema = "qor-project/1";
inline constexpr std::string_view kProjectFile = "project.json";

/// One of the two decks; the value is the deck's position in the project.
struct DeckId {
  enum Value : std::uint8_t { LoopA = 0, LoopB = 1 } value = LoopA;
  /// "loop-a" or "loop-b" exactly; nothing for any other text.
  static std::optional<DeckId> parse(std::string_view text) noexcept;
  std::string_view word() const noexcept { return value == LoopA ? "loop-a" : "loop-b"; }
  friend bool operator==(DeckId, DeckId) = default;
};

struct Meter {
  std::uint8_t num = 4;
  std::uint8_t den = 4;
  friend bool operator==(const Meter&, const Meter&) = default;
};

struct Track {
  uuid::Uuid id;
  std::string name;
  std::optional<std::string> role;
  std::optional<uuid::Uuid> bus_id;
  double level_db = 0;
  double pan = 0;
  bool muted = false;
  bool soloed = false;
  std::shared_ptr<const Clip> clip;
  Chain chain;
  std::vector<AudioClipPtr> audio_clips;
  std::vector<VolumePoint> volume_automation;
  bool dormant = false;
  std::optional<AltGroup> alt_group;
  app_data::Meta meta;
  entity_data::EntityData data;

  qor_json::Value to_value() const;
  friend bool operator==(const Track& a, const Track& b) noexcept;
};

struct Bus {
  uuid::Uuid id;
  std::string generator_type;
  double level_db = 0;
  bool muted = false;
  bool soloed = false;
  Chain chain;

  qor_json::Value to_value() const;
  friend bool operator==(const Bus& a, const Bus& b) noexcept;
};

using TrackPtr = std::shared_ptr<const Track>;
using BusPtr = std::shared_ptr<const Bus>;

struct Scene {
  uuid::Uuid id;
  std::string name;
  std::uint16_t length_bars = 1;
  Meter meter;
  double level_db = 0;
  bool muted = false;
  std::vector<BusPtr> buses;
  std::vector<TrackPtr> tracks;
  app_data::Meta meta;
  app_data::Chords chords;
  std::optional<app_data::Key> key;
  app_data::SceneKind kind;
  entity_data::EntityData data;

  /// The scene's app-data holds "app.qorDeckClone", whatever its value.
  bool is_deck_clone() const noexcept { return meta.contains("app.qorDeckClone"); }
  friend bool operator==(const Scene& a, const Scene& b) noexcept;
};

using ScenePtr = std::shared_ptr<const Scene>;

struct Deck {
  DeckId id;
  double vca_db = 0;
  std::vector<ScenePtr> scenes;  // deck clones first, then user scenes
  friend bool operator==(const Deck& a, const Deck& b) noexcept;
};

using DeckPtr = std::shared_ptr<const Deck>;

/// The graph nodes a scene is charged: 3, plus 3 and the chain per bus, plus
/// 3, the chain and the audio clips per track.
std::uint64_t scene_nodes(const Scene& s) noexcept;

/// Entity totals of a document.
struct Counts {
  std::uint64_t tracks = 0, buses = 0, scenes = 0, nodes = 5;
  void add_scene(const Scene& s) noexcept;
  void sub_scene(const Scene& s) noexcept;
  friend bool operator==(const Counts&, const Counts&) = default;
};

/// Model limits of a stored document.
namespace limits {
inline constexpr std::uint64_t kTracks = 512, kBuses = 128, kScenes = 128, kNodes = 8192, kMeta = 1048576,
                               kChords = 16384, kData = 8192;
}

struct Project {
  uuid::Uuid id;
  std::string name;
  double tempo = 120;
  Meter meter;
  std::array<DeckPtr, 2> decks;  // loop-a, loop-b
  app_data::Meta meta;
  entity_data::EntityData data;

  /// Every (deck, scene): loop-a's scenes in order, then loop-b's.
  std::vector<std::pair<DeckId, ScenePtr>> scenes() const;
  /// Every track, scene by scene.
  std::vector<TrackPtr> tracks() const;
  std::vector<std::shared_ptr<const Clip>> clips() const;
  std::vector<std::pair<TrackPtr, AudioClipPtr>> audio_clips() const;
  /// The project's data map first, then every scene's and track's.
  std::vector<const entity_data::EntityData*> data_maps() const;
  bool any_dormant() const noexcept;
  bool any_alt_group() const noexcept;

  ScenePtr scene(const uuid::Uuid& id) const;
  TrackPtr track(const uuid::Uuid& id) const;
  BusPtr bus(const uuid::Uuid& id) const;
  /// Tracks' chains before buses' chains, scene by scene.
  SlotPtr slot(const uuid::Uuid& id) const;
  std::optional<std::pair<TrackPtr, AudioClipPtr>> audio_clip(const uuid::Uuid& id) const;
  std::shared_ptr<const Clip> clip(const uuid::Uuid& id) const;

  Counts counts() const noexcept;
  /// The lowest format the song needs for its lazily taken steps: the
  /// alternate-group step when a track is in a group, else the dormant step
  /// when a track is dormant, else 0.
  std::uint32_t lazy_floor() const noexcept;

  qor_json::Value to_value() const;
  /// The bytes of project.json.
  std::expected<std::string, error::ModelError> to_json_bytes() const;

  friend bool operator==(const Project& a, const Project& b) noexcept;
};

using ProjectPtr = std::shared_ptr<const Project>;

/// Gives the track's clip for a clip id (with the path of "clipId"), or why not.
using ClipLoader = std::function<de::De<std::shared_ptr<const Clip>>(const uuid::Uuid&, std::string_view)>;
/// The bytes of clips/<id>.json, or nothing when the file is missing.
using ClipReader = std::function<std::optional<std::string>(const uuid::Uuid&)>;

de::De<Meter> de_meter_value(const qor_json::Value& v, std::string_view path);
de::De<Meter> de_meter(de::Obj& o);
qor_json::Value meter_value(const Meter& m);

de::Decoded<BusPtr> de_bus(const qor_json::Value& v, std::string_view path, Cx& cx);
/// With a bus list, "busId" must name one of them.
de::Decoded<TrackPtr> de_track(const qor_json::Value& v, std::string_view path, Cx& cx,
                               const std::vector<uuid::Uuid>* buses, const ClipLoader& clips);
de::Decoded<ScenePtr> de_scene(const qor_json::Value& v, std::string_view path, Cx& cx, const ClipLoader& clips);

qor_json::Value track_value(const Track& t);
qor_json::Value bus_value(const Bus& b);
qor_json::Value scene_value(const Scene& s);
qor_json::Value deck_value(const Deck& d);
qor_json::Value project_value(const Project& p);

/// Decodes project.json of a package at `format`, reading each track's clip
/// document through `reader`.
std::expected<Project, error::ModelError> decode_project_at(std::string_view bytes, std::uint32_t format,
                                                            const ClipReader& reader);

}  // namespace qor_model::types
