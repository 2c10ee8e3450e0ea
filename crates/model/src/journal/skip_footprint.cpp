// What a command reads and writes, for judging later lines against set-aside ones.
#include <type_traits>

#include "qor_model/journal/skip.hpp"

namespace qor_model::skip {

namespace {

using namespace command;

/// The track whose MIDI clip is `clip`, walking decks, scenes and tracks in order.
std::optional<uuid::Uuid> clip_owner(const types::Project& p, const uuid::Uuid& clip) {
  // The first match in document order is returned. A track without a MIDI clip is passed over
  // before its id is read.
  for (const auto& d : p.decks) {
    for (const auto& s : d->scenes) {
      for (const auto& t : s->tracks) {
        if (t->clip && t->clip->id == clip) return t->id;
      }
    }
  }
  return std::nullopt;
}

/// The track or bus whose chain holds the slot: each scene's tracks, then its buses.
std::optional<uuid::Uuid> slot_owner(const types::Project& p, const uuid::Uuid& slot) {
  // Chains of tracks and buses have the same type, so one linear search serves both.
  auto in = [&](const types::Chain& c) {
    for (const auto& s : c) {
      if (s->id == slot) return true;
    }
    return false;
  };
  for (const auto& d : p.decks) {
    for (const auto& s : d->scenes) {
      for (const auto& t : s->tracks) {
        if (in(t->chain)) return t->id;
      }
      for (const auto& b : s->buses) {
        if (in(b->chain)) return b->id;
      }
    }
  }
  // Reached when the document does not hold the slot, for instance because the line that inserts
  // it was set aside.
  return std::nullopt;
}

/// The track whose audio clips hold the clip.
std::optional<uuid::Uuid> audio_clip_owner(const types::Project& p, const uuid::Uuid& clip) {
  for (const auto& d : p.decks) {
    for (const auto& s : d->scenes) {
      for (const auto& t : s->tracks) {
        for (const auto& a : t->audio_clips) {
          if (a->id == clip) return t->id;
        }
      }
    }
  }
  return std::nullopt;
}

// A missing owner adds nothing. The edited entity's own id is still in the footprint, so a lost
// entity can be recognised without its owner.
void with_owner(Footprint& f, const std::optional<uuid::Uuid>& owner) {
  if (owner) f.ids.push_back(owner->str());
}

// An empty optional means "cannot be judged" and it is absorbing: once either side is empty, the
// sum is empty and stays so. Otherwise both lists are appended, duplicates included, which does no
// harm because judge gathers seqs in a set.
void add_into(std::optional<Footprint>& acc, const std::optional<Footprint>& more) {
  if (!acc || !more) {
    acc.reset();
    return;
  }
  acc->ids.insert(acc->ids.end(), more->ids.begin(), more->ids.end());
  acc->keys.insert(acc->keys.end(), more->keys.begin(), more->keys.end());
}

// The result is engaged on every path, which the state commands below rely on when they
// dereference it unchecked.
std::optional<Footprint> slot_print(const types::Project& doc, const uuid::Uuid& slot) {
  Footprint f{{slot.str()}, {}};
  with_owner(f, slot_owner(doc, slot));
  return f;
}

}  // namespace

// Two outcomes look alike but differ: an empty Footprint says the command touches nothing that can
// be lost, so judge answers Independent, while nullopt makes it answer CannotJudge. The document
// is read as it stands before the command.
std::optional<Footprint> footprint(const Command& c, const types::Project& doc) {
  return std::visit(
      [&](const auto& p) -> std::optional<Footprint> {
        using P = std::decay_t<decltype(p)>;
        // Tempo and meter belong to the project as a whole and depend on no entity that could be
        // set aside.
        if constexpr (std::is_same_v<P, ProjectSetTempo> || std::is_same_v<P, ProjectSetMeter>) {
          return Footprint{};
        } else if constexpr (std::is_same_v<P, TrackRename> || std::is_same_v<P, TrackSetDormant> ||
                             std::is_same_v<P, TrackSetAltGroup>) {
          return Footprint{{p.track_id.str()}, {}};
        } else if constexpr (std::is_same_v<P, MixSetPan> || std::is_same_v<P, MixSetMute> ||
                             std::is_same_v<P, MixSetSolo> || std::is_same_v<P, MixSetVolumeAutomation>) {
          return Footprint{{p.strip.str()}, {}};
        } else if constexpr (std::is_same_v<P, MixSetLevel>) {
          // A strip can be a deck, which has a word instead of a UUID; canonical_id leaves such a
          // word as it is.
          if (const auto* deck = std::get_if<types::DeckId>(&p.strip)) return Footprint{{std::string(deck->word())}, {}};
          return Footprint{{std::get<uuid::Uuid>(p.strip).str()}, {}};
        } else if constexpr (std::is_same_v<P, SceneSetLength> || std::is_same_v<P, SceneRename> ||
                             std::is_same_v<P, SceneSetMeter> || std::is_same_v<P, SceneSetChords> ||
                             std::is_same_v<P, SceneSetKey> || std::is_same_v<P, SceneSetKind>) {
          return Footprint{{p.scene_id.str()}, {}};
        } else if constexpr (std::is_same_v<P, MetaPatch>) {
          // A patch without a target id addresses the project itself, so the project's id stands
          // in.
          if (p.target.id) return Footprint{{p.target.id->str()}, {}};
          return Footprint{{doc.id.str()}, {}};
        } else if constexpr (std::is_same_v<P, ClipEditNotes>) {
          // Names the track as well as the clip, because the notes are also lost when the line
          // that brought the track was set aside.
          Footprint f{{p.clip_id.str()}, {}};
          with_owner(f, clip_owner(doc, p.clip_id));
          return f;
        } else if constexpr (std::is_same_v<P, SlotSetEnabled> || std::is_same_v<P, SlotSetParams>) {
          return slot_print(doc, p.slot_id);
        } else if constexpr (std::is_same_v<P, PluginSetStateRef> || std::is_same_v<P, PluginFoldStateRef>) {
          // The inverse holds the state before: what a set-aside state line set.
          auto f = slot_print(doc, p.slot_id);
          // The slot id appears both as an id and in a key: the id matches a lost slot, the key a
          // lost state line of a slot that still exists.
          f->keys.emplace_back(p.slot_id.str(), kStateKey);
          return f;
        } else if constexpr (std::is_same_v<P, AudioClipInsert>) {
          // The new clip's own id is not listed, as nothing earlier can have lost it. The track
          // must exist, and the key ties this insert to set-aside lines that touched the same clip
          // list.
          const std::string t = p.track_id.str();
          return Footprint{{t}, {{t, "audioClips"}}};
        } else if constexpr (std::is_same_v<P, AudioClipRemove>) {
          Footprint f{{p.clip_id.str()}, {}};
          // The owner goes into the key only, not into the ids. If the clip is not in the
          // document, the clip's id alone is left to match.
          if (auto owner = audio_clip_owner(doc, p.clip_id)) f.keys.emplace_back(owner->str(), "audioClips");
          return f;
        } else if constexpr (std::is_same_v<P, Batch>) {
          // Starts engaged and empty, so a batch with no members counts as touching nothing.
          // Members are all read against the same document, without the effect of the members
          // before them.
          std::optional<Footprint> acc = Footprint{};
          for (const auto& m : p.intents) {
            add_into(acc, footprint(m, doc));
            // One member that cannot be judged settles the whole batch, so the rest need not be
            // read.
            if (!acc) break;
          }
          return acc;
        } else {
          // Structural edits (inserts, removes, moves, zones, arrangements,
          // the effect strip, entity data) cannot be judged.
          return std::nullopt;
        }
      },
      c.alt());
}

// Lists the ids that a command brings into being, in order. Only the inserted entity itself is
// named: a track's clip or the slots in its chain are not reported. Commands that insert none of
// these kinds give an empty list.
std::vector<std::string> created_ids(const Command& c) {
  std::vector<std::string> out;
  if (const auto* t = c.as<TrackInsert>()) {
    out.push_back(t->track->id.str());
  } else if (const auto* s = c.as<SceneInsert>()) {
    out.push_back(s->scene->id.str());
  } else if (const auto* b = c.as<BusInsert>()) {
    out.push_back(b->bus->id.str());
  } else if (const auto* sl = c.as<SlotInsert>()) {
    out.push_back(sl->slot->id.str());
  } else if (const auto* a = c.as<AudioClipInsert>()) {
    out.push_back(a->clip->id.str());
  } else if (const auto* batch = c.as<Batch>()) {
    // Recursion flattens nested batches into one list and keeps the order of their members.
    for (const auto& m : batch->intents) {
      auto more = created_ids(m);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return out;
}

}  // namespace qor_model::skip
