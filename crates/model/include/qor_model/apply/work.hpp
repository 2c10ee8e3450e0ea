// The working state of one application (`run`, apply/apply.hpp) and the operations
// the per-command application uses: lookups by id, with and without the
// lookup index; reads at a location and copy-on-write writes; id claims and
// releases; scope keys; blob checks; the chain, audio-clip, alternate-group
// and note-order rules; deck clones, chord and scene-kind clean-ups; and the
// arrangement bookkeeping.
//
// A Work lives for one call of `run`, on the calling thread. Lookups never
// fail: the calling command raises NOT_FOUND with its own kind word. Every
// other refusal is a ModelError value. Positions in locations count from 0.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qor_model/apply/apply.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::apply {

/// The inverse of one command: the commands that restore the document, in
/// the order they run; empty when the command changed nothing.
using Inv = std::vector<command::Command>;
/// What `Work::exec` gives: the inverse, or the first refusal.
using Done = std::expected<Inv, error::ModelError>;
/// A check that passes or refuses.
using Check = std::expected<void, error::ModelError>;

/// The kinds of entity the lookup index covers; the number is the mask bit.
enum class Kind : std::uint8_t { Scene = 0, Bus = 1, Track = 2, Clip = 3, Slot = 4, AudioClip = 5 };
inline constexpr std::uint8_t bit(Kind k) noexcept { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }
inline constexpr std::uint8_t kAllKinds = 0x3F;

/// Where an indexed entity hangs: a deck (scenes) or an owner id (the scene
/// of a bus or track, the track of a clip or audio clip, the track or bus of a slot).
struct Parent {
  bool is_deck = false;
  std::uint8_t deck = 0;
  uuid::Uuid owner;
  static Parent of_deck(std::uint8_t d) noexcept { return Parent{true, d, {}}; }
  static Parent of_owner(const uuid::Uuid& id) noexcept { return Parent{false, 0, id}; }
  friend bool operator==(const Parent&, const Parent&) = default;
};

/// One index entry: (id, kind, parent).
struct IndexEntry {
  uuid::Uuid id;
  Kind kind = Kind::Scene;
  Parent parent;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

/// The id index of heavy intents: each covered entity with its parent (not
/// its position: a lookup finds the parent and scans its short list).
class Index {
 public:
  /// Walks "loop-a" then "loop-b" and indexes the kinds of `mask`.
  static Index build(const types::Deck& a, const types::Deck& b, std::uint8_t mask);

  /// Whether every bit of `bits` is covered.
  bool covers(std::uint8_t bits) const noexcept { return (mask_ & bits) == bits; }
  std::uint8_t mask() const noexcept { return mask_; }
  /// The entry of `id`, or nullptr.
  const IndexEntry* find(const uuid::Uuid& id) const noexcept;
  /// Writes the entry when its kind is covered (replacing one with the same id).
  void put(const IndexEntry& e);
  void erase(const uuid::Uuid& id) { map_.erase(id); }
  /// Gives a covered entity a new parent (a move).
  void reparent(const uuid::Uuid& id, const Parent& p);
  std::size_t size() const noexcept { return map_.size(); }

 private:
  std::map<uuid::Uuid, IndexEntry> map_;
  std::uint8_t mask_ = 0;
};

/// Appends the entries of a scene (with its buses, their slots and its
/// tracks), a track (with its clip, slots and audio clips) or a bus (with its
/// slots), filtered by `mask`.
void push_scene(std::vector<IndexEntry>& out, const types::Scene& s, std::uint8_t deck, std::uint8_t mask);
void push_track(std::vector<IndexEntry>& out, const types::Track& t, const uuid::Uuid& scene, std::uint8_t mask);
void push_bus(std::vector<IndexEntry>& out, const types::Bus& b, const uuid::Uuid& scene, std::uint8_t mask);

// ---- locations ----

struct SceneLoc {
  std::uint8_t deck = 0;
  std::size_t scene = 0;
  friend bool operator==(const SceneLoc&, const SceneLoc&) = default;
};
struct TrackLoc {
  std::uint8_t deck = 0;
  std::size_t scene = 0, track = 0;
  SceneLoc scene_loc() const noexcept { return {deck, scene}; }
  friend bool operator==(const TrackLoc&, const TrackLoc&) = default;
};
struct BusLoc {
  std::uint8_t deck = 0;
  std::size_t scene = 0, bus = 0;
  SceneLoc scene_loc() const noexcept { return {deck, scene}; }
  friend bool operator==(const BusLoc&, const BusLoc&) = default;
};
/// The track or bus that holds a chain.
using OwnerLoc = std::variant<TrackLoc, BusLoc>;
/// A mixing strip: a scene, a bus or a track.
using StripLoc = std::variant<SceneLoc, BusLoc, TrackLoc>;
struct SlotLoc {
  OwnerLoc owner;
  std::size_t slot = 0;
  friend bool operator==(const SlotLoc&, const SlotLoc&) = default;
};
/// A MIDI clip is found by the track that holds it.
using ClipLoc = TrackLoc;
struct AudioClipLoc {
  TrackLoc track;
  std::size_t clip = 0;
  friend bool operator==(const AudioClipLoc&, const AudioClipLoc&) = default;
};

/// One part of a scope key: an id (its 36 characters) or a word.
class KeyPart {
 public:
  KeyPart(const uuid::Uuid& id) : id_(id) {}
  KeyPart(std::string_view word) : word_(word), is_word_(true) {}
  KeyPart(types::DeckId d) : word_(d.word()), is_word_(true) {}
  /// Appends the part's text, no separator.
  void push_to(std::string& out) const;

 private:
  uuid::Uuid id_;
  std::string_view word_;
  bool is_word_ = false;
};

// ---- rules that need no work ----

/// A group's id and order are well formed; errors at prefix + "/altGroupId"
/// or prefix + "/altOrder". No group passes.
Check check_alt(const std::optional<types::AltGroup>& group, std::string_view prefix);
/// Every note is not before the one before it (equal notes are in order).
bool is_sorted(std::span<const types::Note> notes) noexcept;
/// A sampler (a set flag) stands at most at position 0, and there only when
/// the first position is allowed.
bool sampler_rule(std::span<const bool> samplers, bool first_allowed) noexcept;
/// The text in double quotes with JSON escapes (ids and keys in messages).
std::string quoted(std::string_view text);

/// The working copy of one application and the operations on it.
struct Work {
  Work(const types::Project& input, const KnownBlobs& known, const arrangement::HeldMap& held,
       const arrangement::JournalMap& journals, bool listed);

  /// The working copy; becomes the result's project.
  types::Project project;
  const KnownBlobs& known;
  const arrangement::HeldMap& held;
  const arrangement::JournalMap& journals;
  /// Every entity id in use; present only for heavy intents that insert.
  std::optional<std::set<uuid::Uuid>> ids;
  /// The lookup index; present only for heavy intents.
  std::optional<Index> index;
  /// Totals of the project, filled on first need and kept current.
  std::optional<types::Counts> cached_counts;
  std::vector<arrangement::ArrEffect> arrangements;
  /// Scope keys in the order pushed.
  std::vector<std::string> scope;
  /// Scratch lists of `release` and `claim`, reused.
  std::vector<IndexEntry> entries;
  std::vector<uuid::Uuid> claimed;
  std::set<std::string, std::less<>> touched_arrangements;
  std::set<uuid::Uuid> removed_scenes, removed_tracks, skipped_folds;
  /// The deck of each scene before its first cross-deck move.
  std::map<uuid::Uuid, std::uint8_t> scene_origins;
  /// The scene of each track before its first move to another scene.
  std::map<uuid::Uuid, uuid::Uuid> track_origins;
  bool reshaped = false;
  /// The intent was given as a list (inverse-only forms are accepted).
  bool listed = false;

  // ---- running commands ----

  /// Applies one command and gives its inverse.
  Done exec(const command::Command& c);
  /// Runs the commands in order; stops at the first refusal. With a prefix
  /// ("/intents") an INVALID_PARAMS of member i moves under
  /// prefix/i/params. The inverse runs the last command's inverse first.
  Done exec_list(std::span<const command::Command> commands, std::optional<std::string_view> prefix);
  /// The app-data patch of one entity.
  Done meta_patch(const command::MetaPatch& p);

  /// The totals, computed on first need.
  types::Counts& counts();

  // ---- effects ----

  std::vector<std::pair<uuid::Uuid, types::DeckId>> moved_scenes() const;
  std::vector<uuid::Uuid> moved_tracks() const;

  // ---- lookups ----

  std::optional<SceneLoc> find_scene(const uuid::Uuid& id) const;
  std::optional<TrackLoc> find_track(const uuid::Uuid& id) const;
  std::optional<BusLoc> find_bus(const uuid::Uuid& id) const;
  std::optional<OwnerLoc> find_owner(const uuid::Uuid& id) const;
  std::optional<StripLoc> find_strip(const uuid::Uuid& id) const;
  std::optional<SlotLoc> find_slot(const uuid::Uuid& id) const;
  std::optional<ClipLoc> find_clip(const uuid::Uuid& id) const;
  std::optional<AudioClipLoc> find_audio_clip(const uuid::Uuid& id) const;

  // ---- reads at a location (a position outside its list is a fault) ----

  const types::Deck& deck(std::uint8_t d) const;
  const types::Scene& scene(std::uint8_t d, std::size_t pos) const;
  const types::Scene& scene(const SceneLoc& l) const { return scene(l.deck, l.scene); }
  const types::Track& track(const TrackLoc& l) const;
  const types::Bus& bus(const BusLoc& l) const;
  const types::Chain& chain(const OwnerLoc& l) const;
  const types::Slot& slot(const SlotLoc& l) const;
  const types::AudioClip& audio_clip(const AudioClipLoc& l) const;
  uuid::Uuid owner_id(const OwnerLoc& l) const;

  // ---- copy-on-write writes: the path from the project down is made unshared ----

  types::Deck& deck_mut(std::uint8_t d);
  types::Scene& scene_mut(std::uint8_t d, std::size_t pos);
  types::Scene& scene_mut(const SceneLoc& l) { return scene_mut(l.deck, l.scene); }
  types::Track& track_mut(const TrackLoc& l);
  types::Bus& bus_mut(const BusLoc& l);
  types::Chain& chain_mut(const OwnerLoc& l);
  types::Slot& slot_mut(const SlotLoc& l);
  types::AudioClip& audio_clip_mut(const AudioClipLoc& l);

  // ---- ids ----

  /// Claims the ids of new entities: ID_IN_USE for one in use or claimed
  /// twice; indexes the entries the index covers.
  Check claim(std::span<const IndexEntry> news);
  /// Frees the ids of a removed entity and everything in it (id set only).
  void release(const types::Scene& s);
  void release(const types::Track& t);
  void release(const types::Bus& b);
  void release(const types::Slot& s);
  void release(const types::AudioClip& c);
  /// Drops an id from the index, when there is one.
  void unindex(const uuid::Uuid& id);

  // ---- scope ----

  /// Pushes kind ":" part, and ":" field when a field is given.
  void key(std::string_view kind, KeyPart part, std::string_view field = {});

  // ---- blobs ----

  Check check_blobs(std::span<const types::BlobRef> refs) const;
  /// Each audio clip's source, then the blobs of the track's entity data.
  Check audio_blobs(const types::Track& t) const;
  /// Plugin states and sampler zone samples, slot by slot.
  Check chain_blobs(const types::Chain& c) const;

  // ---- rules and limits ----

  /// At most 32 slots; a sampler only at position 0 of a track's chain.
  Check check_chain(const types::Chain& c, bool is_track) const;
  /// At most 64 clips, each passing its placement check (errors under `prefix`).
  Check check_audio_clips(const std::vector<types::AudioClipPtr>& clips, std::string_view prefix) const;
  /// The scene's audio clips plus `adding` stay at most 512.
  Check scene_clip_room(std::uint8_t d, std::size_t scene_pos, std::uint64_t adding) const;
  /// The scene's distinct group ids (without `leave_out`) plus `group` stay at most 32.
  Check alt_room(std::uint8_t d, std::size_t scene_pos, const std::optional<uuid::Uuid>& leave_out,
                 const std::optional<types::AltGroup>& group) const;

  // ---- deck clones, chords, scene kinds ----

  /// The number of leading deck-clone scenes of the deck.
  std::size_t clone_front(std::uint8_t d) const;
  /// With `clear` and chords present: empties them and gives
  /// [inverse, "scene.setChords" back]; else [inverse].
  Inv clear_chords(std::uint8_t d, std::size_t pos, const uuid::Uuid& id, bool clear, command::Command inverse);
  /// Clears the transitions' references to a scene; one "scene.setKind"
  /// restoring each changed scene, in walk order.
  Inv null_kind_refs(const uuid::Uuid& scene_id);

  // ---- arrangements ----

  /// One intent adds or removes an arrangement at most once.
  Check touch_arrangement(std::string_view id);
  const arrangement::Holder* arrangement_holder(std::string_view id) const;

  /// Makes the record behind `p` this work's own: changed in place when the
  /// work made it and holds the only reference, else replaced by a shallow
  /// copy (sharing its children). `p` must be a slot of a path already made
  /// unshared (or a record the command holds apart from the document).
  template <class T>
  T& own(std::shared_ptr<const T>& p);

 private:
  // Records this work made; only these may change in place.
  std::unordered_set<const void*> fresh_;
  // Weak references keep the memory of made records (one block with their
  // count) until the work ends, so no other record can take an address in
  // `fresh_`.
  std::vector<std::weak_ptr<const void>> pinned_;
};

template <class T>
T& Work::own(std::shared_ptr<const T>& p) {
  if (!p) throw std::logic_error("a record is missing");
  if (p.use_count() == 1 && fresh_.contains(p.get())) return const_cast<T&>(*p);
  auto copy = std::make_shared<T>(*p);
  T& ref = *copy;
  fresh_.insert(copy.get());
  pinned_.emplace_back(copy);
  p = std::move(copy);
  return ref;
}

}  // namespace qor_model::apply
