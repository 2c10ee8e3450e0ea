// The intent commands: every edit of the song document is one of 41 commands,
// named by a fixed word and carrying its parameters decoded.
//
// A command is decoded strictly from its name and params object (every key
// checked, the first failure in reading order reported with its JSON pointer
// and sentence, unknown keys refused after every named key was valid), and
// written back as a params object with sorted keys that decodes again, in the
// logged form, to an equal command. Decoding reads only the JSON it is given,
// never the document: whether an id names an entity is for application to
// decide.
//
// Records a command carries (tracks, scenes, buses, slots, audio clips) are
// the document's own shared immutable records, so applying an insert shares
// them with the new document. Copying a command shares them too; equality
// compares their contents, never their identity.
//
// Everything here is pure computation on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/document/clip.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/sampler.hpp"
#include "qor_model/document/slot.hpp"
#include "qor_model/document/slot_params.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::command {

/// The commands in their fixed order, one row each: the `Kind` enumerator,
/// the parameters (the alternative of `Command::Alt`) and the name. `Kind`,
/// `Command::Alt`, `kCommandCount` and the names are all made from this one
/// table, so that they cannot drift apart; the decoder's and the
/// application's switches over `Kind` name every enumerator (-Wswitch).
#define QOR_MODEL_COMMANDS(X)                                                     \
  X(TrackInsert, TrackInsert, "track.insert")                                     \
  X(TrackRemove, TrackRemove, "track.remove")                                     \
  X(TrackRename, TrackRename, "track.rename")                                     \
  X(TrackSetDormant, TrackSetDormant, "track.setDormant")                         \
  X(TrackSetAltGroup, TrackSetAltGroup, "track.setAltGroup")                      \
  X(TrackMove, TrackMove, "track.move")                                           \
  X(MixSetLevel, MixSetLevel, "mix.setLevel")                                     \
  X(MixSetPan, MixSetPan, "mix.setPan")                                           \
  X(MixSetMute, MixSetMute, "mix.setMute")                                        \
  X(MixSetSolo, MixSetSolo, "mix.setSolo")                                        \
  X(MixSetVolumeAutomation, MixSetVolumeAutomation, "mix.setVolumeAutomation")    \
  X(ClipEditNotes, ClipEditNotes, "clip.editNotes")                               \
  X(ProjectSetTempo, ProjectSetTempo, "project.setTempo")                         \
  X(ProjectSetMeter, ProjectSetMeter, "project.setMeter")                         \
  X(SceneSetLength, SceneSetLength, "scene.setLength")                            \
  X(SceneRename, SceneRename, "scene.rename")                                     \
  X(SceneSetMeter, SceneSetMeter, "scene.setMeter")                               \
  X(SceneInsert, SceneInsert, "scene.insert")                                     \
  X(SceneRemove, SceneRemove, "scene.remove")                                     \
  X(SceneMove, SceneMove, "scene.move")                                           \
  X(BusInsert, BusInsert, "bus.insert")                                           \
  X(BusRemove, BusRemove, "bus.remove")                                           \
  X(SlotInsert, SlotInsert, "slot.insert")                                        \
  X(SlotRemove, SlotRemove, "slot.remove")                                        \
  X(SlotMove, SlotMove, "slot.move")                                              \
  X(SlotSetEnabled, SlotSetEnabled, "slot.setEnabled")                            \
  X(SlotSetParams, SlotSetParams, "slot.setParams")                               \
  X(SamplerSetZones, SamplerSetZones, "sampler.setZones")                         \
  X(PluginSetStateRef, PluginSetStateRef, "plugin.setStateRef")                   \
  X(PluginFoldStateRef, PluginFoldStateRef, "plugin.foldStateRef")                \
  X(IntentBatch, Batch, "intent.batch")                                           \
  X(ArrangementInsert, ArrangementInsert, "arrangement.insert")                   \
  X(ArrangementRemove, ArrangementRemove, "arrangement.remove")                   \
  X(AudioClipInsert, AudioClipInsert, "audioClip.insert")                         \
  X(AudioClipRemove, AudioClipRemove, "audioClip.remove")                         \
  X(ProjectStripBuiltInFx, ProjectStripBuiltInFx, "project.stripBuiltInFx")       \
  X(MetaPatch, MetaPatch, "meta.patch")                                           \
  X(SceneSetChords, SceneSetChords, "scene.setChords")                            \
  X(SceneSetKey, SceneSetKey, "scene.setKey")                                     \
  X(SceneSetKind, SceneSetKind, "scene.setKind")                                  \
  X(EntitySetData, EntitySetData, "entity.setData")

// The naming check reads names made by a macro with the top-level settings,
// not the model's, which still allow lower_case enumerators.
// NOLINTBEGIN(readability-identifier-naming)
enum class Kind : std::uint8_t {
#define QOR_MODEL_COMMAND_KIND(kind, type, name) kind,
  QOR_MODEL_COMMANDS(QOR_MODEL_COMMAND_KIND)
#undef QOR_MODEL_COMMAND_KIND
};
// NOLINTEND(readability-identifier-naming)

#define QOR_MODEL_COMMAND_ONE(kind, type, name) +1
inline constexpr std::size_t kCommandCount = 0 QOR_MODEL_COMMANDS(QOR_MODEL_COMMAND_ONE);
#undef QOR_MODEL_COMMAND_ONE

/// The command's name ("track.insert", ...).
std::string_view name_of(Kind kind) noexcept;
/// The command of an exact name (case-sensitive, no trimming), else none.
std::optional<Kind> kind_of(std::string_view name) noexcept;

/// Largest "index" any command takes (2^20).
inline constexpr std::uint64_t kMaxIndex = 1048576;

class Command;

// ---- parameters, one struct per command ----

// Track commands.

/// "track.insert": the track (with its MIDI clip in place) at a scene position.
struct TrackInsert {
  uuid::Uuid scene_id;
  std::uint64_t index = 0;
  types::TrackPtr track;  // never null once decoded; track->clip is the params' "clip"
  friend bool operator==(const TrackInsert& a, const TrackInsert& b) noexcept;
};
/// "track.remove"
struct TrackRemove {
  uuid::Uuid track_id;
  friend bool operator==(const TrackRemove&, const TrackRemove&) = default;
};
/// "track.rename"
struct TrackRename {
  uuid::Uuid track_id;
  std::string name;
  friend bool operator==(const TrackRename&, const TrackRename&) = default;
};
/// "track.setDormant"
struct TrackSetDormant {
  uuid::Uuid track_id;
  bool dormant = false;
  friend bool operator==(const TrackSetDormant&, const TrackSetDormant&) = default;
};
/// "track.setAltGroup": a group with the track's order in it, or none (leave every group).
struct TrackSetAltGroup {
  uuid::Uuid track_id;
  std::optional<types::AltGroup> group;
  friend bool operator==(const TrackSetAltGroup&, const TrackSetAltGroup&) = default;
};
/// "track.move": to a scene position, routed to a bus or to none.
struct TrackMove {
  uuid::Uuid track_id;
  uuid::Uuid scene_id;
  std::uint64_t index = 0;
  std::optional<uuid::Uuid> bus_id;
  friend bool operator==(const TrackMove&, const TrackMove&) = default;
};

// Mix commands.

/// What "mix.setLevel" targets: a deck's level or a strip (a track or a bus) by id.
using LevelStrip = std::variant<types::DeckId, uuid::Uuid>;

/// "mix.setLevel"
struct MixSetLevel {
  LevelStrip strip;
  double level_db = 0;  // in [-60, 6]
  friend bool operator==(const MixSetLevel&, const MixSetLevel&) = default;
};
/// "mix.setPan"
struct MixSetPan {
  uuid::Uuid strip;
  double pan = 0;  // in [-1, 1]
  friend bool operator==(const MixSetPan&, const MixSetPan&) = default;
};
/// "mix.setMute"
struct MixSetMute {
  uuid::Uuid strip;
  bool muted = false;
  friend bool operator==(const MixSetMute&, const MixSetMute&) = default;
};
/// "mix.setSolo"
struct MixSetSolo {
  uuid::Uuid strip;
  bool soloed = false;
  friend bool operator==(const MixSetSolo&, const MixSetSolo&) = default;
};
/// "mix.setVolumeAutomation": the whole lane (empty clears it).
struct MixSetVolumeAutomation {
  uuid::Uuid strip;
  std::vector<types::VolumePoint> points;
  friend bool operator==(const MixSetVolumeAutomation&, const MixSetVolumeAutomation&) = default;
};

// Clip and project commands.

/// "clip.editNotes": both lists held sorted by (start, pitch, dur, vel).
struct ClipEditNotes {
  uuid::Uuid clip_id;
  std::vector<types::Note> remove;
  std::vector<types::Note> add;
  friend bool operator==(const ClipEditNotes&, const ClipEditNotes&) = default;
};
/// "project.setTempo"
struct ProjectSetTempo {
  double bpm = 120;  // in [20, 300]
  friend bool operator==(const ProjectSetTempo&, const ProjectSetTempo&) = default;
};
/// "project.setMeter"
struct ProjectSetMeter {
  types::Meter meter;
  friend bool operator==(const ProjectSetMeter&, const ProjectSetMeter&) = default;
};

// Scene commands.

/// "scene.setLength"
struct SceneSetLength {
  uuid::Uuid scene_id;
  std::uint16_t bars = 1;  // in [1, 256]
  friend bool operator==(const SceneSetLength&, const SceneSetLength&) = default;
};
/// "scene.rename"
struct SceneRename {
  uuid::Uuid scene_id;
  std::string name;
  friend bool operator==(const SceneRename&, const SceneRename&) = default;
};
/// "scene.setMeter"
struct SceneSetMeter {
  uuid::Uuid scene_id;
  types::Meter meter;
  friend bool operator==(const SceneSetMeter&, const SceneSetMeter&) = default;
};
/// "scene.insert": the scene (each track with its clip in place) at a deck position.
struct SceneInsert {
  types::DeckId deck_id;
  std::uint64_t index = 0;
  types::ScenePtr scene;  // never null once decoded
  friend bool operator==(const SceneInsert& a, const SceneInsert& b) noexcept;
};
/// "scene.remove"
struct SceneRemove {
  uuid::Uuid scene_id;
  friend bool operator==(const SceneRemove&, const SceneRemove&) = default;
};
/// "scene.move": to a position on a deck.
struct SceneMove {
  uuid::Uuid scene_id;
  types::DeckId deck_id;
  std::uint64_t index = 0;
  friend bool operator==(const SceneMove&, const SceneMove&) = default;
};
/// "scene.setChords": the whole chord track, touching equal segments merged.
struct SceneSetChords {
  uuid::Uuid scene_id;
  app_data::Chords chords;
  friend bool operator==(const SceneSetChords&, const SceneSetChords&) = default;
};
/// "scene.setKey": a key or none.
struct SceneSetKey {
  uuid::Uuid scene_id;
  std::optional<app_data::Key> key;
  friend bool operator==(const SceneSetKey&, const SceneSetKey&) = default;
};
/// "scene.setKind"
struct SceneSetKind {
  uuid::Uuid scene_id;
  app_data::SceneKind kind;
  friend bool operator==(const SceneSetKind&, const SceneSetKind&) = default;
};

// Bus commands.

/// "bus.insert"
struct BusInsert {
  uuid::Uuid scene_id;
  std::uint64_t index = 0;
  types::BusPtr bus;  // never null once decoded
  friend bool operator==(const BusInsert& a, const BusInsert& b) noexcept;
};
/// "bus.remove"
struct BusRemove {
  uuid::Uuid bus_id;
  friend bool operator==(const BusRemove&, const BusRemove&) = default;
};

// Slot, sampler and plugin-state commands.

/// "slot.insert": a slot into the chain of its owner (a track or a bus).
struct SlotInsert {
  uuid::Uuid owner;
  std::uint64_t index = 0;
  types::SlotPtr slot;  // never null once decoded
  friend bool operator==(const SlotInsert& a, const SlotInsert& b) noexcept;
};
/// "slot.remove"
struct SlotRemove {
  uuid::Uuid slot_id;
  friend bool operator==(const SlotRemove&, const SlotRemove&) = default;
};
/// "slot.move": to a position in its chain.
struct SlotMove {
  uuid::Uuid slot_id;
  std::uint64_t index = 0;
  friend bool operator==(const SlotMove&, const SlotMove&) = default;
};
/// "slot.setEnabled"
struct SlotSetEnabled {
  uuid::Uuid slot_id;
  bool enabled = true;
  friend bool operator==(const SlotSetEnabled&, const SlotSetEnabled&) = default;
};
/// "slot.setParams"
struct SlotSetParams {
  uuid::Uuid slot_id;
  slot_params::SlotParams params;
  /// The settings object is compared with numbers by value (1 and 1.0 are one value).
  friend bool operator==(const SlotSetParams& a, const SlotSetParams& b) noexcept;
};
/// "sampler.setZones": 1 to 128 zones (an inverse may restore an empty list).
struct SamplerSetZones {
  uuid::Uuid slot_id;
  std::vector<types::Zone> zones;
  friend bool operator==(const SamplerSetZones&, const SamplerSetZones&) = default;
};
/// "plugin.setStateRef": a "plugin-state" store path, or none.
struct PluginSetStateRef {
  uuid::Uuid slot_id;
  std::optional<types::BlobRef> state_ref;
  friend bool operator==(const PluginSetStateRef&, const PluginSetStateRef&) = default;
};
/// "plugin.foldStateRef": the same parameters; the core's own (a capture's fold).
struct PluginFoldStateRef {
  uuid::Uuid slot_id;
  std::optional<types::BlobRef> state_ref;
  friend bool operator==(const PluginFoldStateRef&, const PluginFoldStateRef&) = default;
};

// Batch.

/// "intent.batch": at least one member, never a batch, never "entity.setData".
struct Batch {
  std::vector<Command> intents;
  friend bool operator==(const Batch& a, const Batch& b) noexcept;
};

// Arrangement commands.

/// "arrangement.insert": the arrangement id with its two journals
/// ("intent-data/<sha>.json", and optionally "intent-data/<sha>.jsonl").
struct ArrangementInsert {
  std::string arrangement_id;
  types::BlobRef doc;
  std::optional<types::BlobRef> log;
  friend bool operator==(const ArrangementInsert&, const ArrangementInsert&) = default;
};
/// "arrangement.remove"
struct ArrangementRemove {
  std::string arrangement_id;
  friend bool operator==(const ArrangementRemove&, const ArrangementRemove&) = default;
};

// Audio-clip commands.

/// "audioClip.insert"
struct AudioClipInsert {
  uuid::Uuid track_id;
  std::uint64_t index = 0;
  types::AudioClipPtr clip;  // never null once decoded
  friend bool operator==(const AudioClipInsert& a, const AudioClipInsert& b) noexcept;
};
/// "audioClip.remove"
struct AudioClipRemove {
  uuid::Uuid clip_id;
  friend bool operator==(const AudioClipRemove&, const AudioClipRemove&) = default;
};

// Effect strip.

/// "project.stripBuiltInFx": the slots, in the given order (repeats kept).
struct ProjectStripBuiltInFx {
  std::vector<uuid::Uuid> slot_ids;
  friend bool operator==(const ProjectStripBuiltInFx&, const ProjectStripBuiltInFx&) = default;
};

// App-data patch.

/// The entity whose app-data a "meta.patch" changes.
struct MetaTarget {
  enum class Kind : std::uint8_t { Project, Scene, Track, AudioClip };
  Kind kind = Kind::Project;
  /// Optional for the project, always present for the other three.
  std::optional<uuid::Uuid> id;
  /// "project", "scene", "track" or "audioClip".
  std::string_view word() const noexcept;
  friend bool operator==(const MetaTarget&, const MetaTarget&) = default;
};

/// "meta.patch": keys to write (values normalised) and keys to delete.
struct MetaPatch {
  MetaTarget target;
  qor_json::Object set;             // sorted by key
  std::vector<std::string> remove;  // sorted, unique, disjoint from `set`
  /// Values compared with numbers by value.
  friend bool operator==(const MetaPatch& a, const MetaPatch& b) noexcept;
};

// Entity data.

/// "entity.setData": one key of one entity's data set (or deleted when
/// `set.entry` is empty), with the key's undo flag.
struct EntitySetData {
  entity_data::DataTarget target;
  std::string key;
  entity_data::SetRequest set;
  friend bool operator==(const EntitySetData&, const EntitySetData&) = default;
};

// ---- the command ----

/// Which form an intent is read in: as submitted (a track's "audioClips" is
/// required) or as read back from the journal (it may be absent).
enum class Form : std::uint8_t { Submitted, Logged };

/// The options of the core decoder.
struct Options {
  /// Decoding a member of an "intent.batch" (a nested batch is refused).
  bool in_batch = false;
  Form form = Form::Submitted;
  /// An element of a journal line's inverse list decoded on its own: lets
  /// "sampler.setZones" carry an empty zone list. Never passed to batch members.
  bool inverse = false;
};

namespace detail {
// std::variant of every type but the first: the command table's rows each
// begin with a comma.
template <class First, class... Rest>
struct VariantOfRestT {
  using Type = std::variant<Rest...>;
};
template <class... Ts>
using VariantOfRest = typename VariantOfRestT<Ts...>::Type;
}  // namespace detail

/// One decoded intent.
class Command {
 public:
  /// The alternatives, in the order of `Kind`.
  using Alt = detail::VariantOfRest<void
#define QOR_MODEL_COMMAND_TYPE(kind, type, name) , type
                                    QOR_MODEL_COMMANDS(QOR_MODEL_COMMAND_TYPE)
#undef QOR_MODEL_COMMAND_TYPE
                                    >;

  /// Builds a command from one alternative's parameters (no checks: callers
  /// that build commands themselves build valid ones).
  template <class P>
    requires(!std::is_same_v<std::remove_cvref_t<P>, Command> && std::is_constructible_v<Alt, P &&>)
  Command(P&& p) : alt_(std::forward<P>(p)) {}

  // Out of line: copying, moving, destroying and comparing the variant
  // instantiate a visitor over every alternative, which is compiled once in
  // command.cpp instead of in every file that holds a command.
  Command(const Command& o);
  Command(Command&& o) noexcept;
  Command& operator=(const Command& o);
  Command& operator=(Command&& o) noexcept;
  ~Command();

  Kind kind() const noexcept { return static_cast<Kind>(alt_.index()); }
  /// The command's name.
  std::string_view name() const noexcept { return name_of(kind()); }
  const Alt& alt() const noexcept { return alt_; }
  /// The parameters when the command is of type `P`, else nullptr.
  template <class P>
  const P* as() const noexcept { return std::get_if<P>(&alt_); }
  template <class P>
  bool is() const noexcept { return std::holds_alternative<P>(alt_); }

  /// A submitted intent (the params at the empty pointer).
  static std::expected<Command, error::ModelError> decode(std::string_view name, const qor_json::Value& params);
  /// An intent read back from a journal line (a track's "audioClips" may be absent).
  static std::expected<Command, error::ModelError> decode_logged(std::string_view name, const qor_json::Value& params);
  /// One {"command", "params"} member of a journal line's inverse list, in the
  /// logged form with the inverse allowance; failures below "/params".
  static std::expected<Command, error::ModelError> decode_value_logged(const qor_json::Value& member);

  /// The params object, keys sorted; decodes again (logged form) to an equal command.
  qor_json::Value params() const;
  /// {"command": name, "params": params()}: a batch member or an inverse element.
  qor_json::Value to_value() const;

  /// Adds the store paths of the blobs the command refers to (a batch: of
  /// every member). Removals add nothing.
  void blob_refs(std::set<std::string>& out) const;

  /// Structural equality: same kind, every parameter equal by value, records
  /// by their contents.
  friend bool operator==(const Command& a, const Command& b) noexcept;

 private:
  Alt alt_;
};

/// Any decode failure: a positional one or the zone-count excess.
using Failure = de::DecodeFailure;

/// The core decoder: the params value at `path` under the options.
std::expected<Command, Failure> de_command(std::string_view name, const qor_json::Value& params, std::string_view path,
                                           const Options& options);
/// One member object {"command": text, "params": value} at `path`; the
/// params are decoded at path + "/params" under the options.
std::expected<Command, Failure> de_member(const qor_json::Value& value, std::string_view path, const Options& options);

// Shared field decoders of the params tables.

/// "index": an integer in [0, 2^20].
de::De<std::uint64_t> de_index(de::Obj& o);
/// "strip" of "mix.setPan", "mix.setMute", "mix.setSolo" and
/// "mix.setVolumeAutomation": a strip id; a deck is refused with `deck_refusal`
/// and any other text with "expected a uuid".
de::De<uuid::Uuid> de_entity_strip(de::Obj& o, std::string_view deck_refusal);
/// "altGroupId" and "altOrder" of "track.setAltGroup": both null (none) or a
/// group id with an order in [0, 1023].
de::De<std::optional<types::AltGroup>> de_alt_group_params(de::Obj& o);

/// JSON values equal with numbers compared by value: integers exactly, any
/// other pair of numbers as doubles (so 1, 1.0 and 1e0 are one value, and -0
/// equals 0); everything else as `qor_json::Value` compares.
bool same_json(const qor_json::Value& a, const qor_json::Value& b) noexcept;

// ---- format floors ----

/// The package format version the command needs: the version of the
/// "track-alt-group" step when it uses alternate groups, else of
/// "track-dormant" when it uses dormancy, else 0.
std::uint32_t lazy_floor(const Command& c) noexcept;
/// "track.setDormant", an insert of a dormant track, or a batch holding one.
bool uses_dormant(const Command& c) noexcept;
/// "track.setAltGroup", an insert of a grouped track, or a batch holding one.
bool uses_alt_group(const Command& c) noexcept;

}  // namespace qor_model::command

namespace qor_model::journal {

/// A slot's state reference (none: no state).
using StateRef = std::optional<types::BlobRef>;

/// Each slot's state as "plugin.setStateRef" commands of the list (batches
/// walked) set it, a later command winning: what a capture line's inverse
/// says the states were before the capture.
std::map<uuid::Uuid, StateRef> capture_priors(const std::vector<command::Command>& commands);
/// The (slot, state) pairs of a capture command: a lone "plugin.setStateRef",
/// or a non-empty batch made only of them (member order); else none.
std::optional<std::vector<std::pair<uuid::Uuid, StateRef>>> capture_members(const command::Command& c);
/// "track.insert" or "scene.insert", or a batch holding one at any depth.
bool has_entity_insert(const command::Command& c) noexcept;
/// "arrangement.insert", or a batch holding one at any depth.
bool has_arrangement_insert(const command::Command& c) noexcept;

}  // namespace qor_model::journal

namespace qor_model::arrangement {

/// The journals of every top-level "arrangement.insert" of the list that
/// carries both paths (a document and an op-log journal), by arrangement id; a
/// later command for the same id replaces an earlier one. Members of an
/// "intent.batch" are not looked at. Never fails.
JournalMap journals_in(const std::vector<command::Command>& commands);

}  // namespace qor_model::arrangement
