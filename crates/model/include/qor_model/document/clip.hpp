// A track's MIDI clip and its notes, stored as clips/<id>.json ("qor-clip/1").
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::types {

inline constexpr std::size_t kMaxNotes = 65536;
inline constexpr std::string_view kClipSchema = "qor-clip/1";
/// The grid of note and chord-segment times: ticks per quarter note, a count
/// of its own that happens to equal the usual stream rate.
inline constexpr std::uint32_t kTicksPerQuarter = 48000;

/// One note, in ticks from the clip's start. Ordered by start, pitch, dur, vel.
struct Note {
  std::uint32_t start = 0;
  std::uint32_t dur = 1;
  std::uint8_t pitch = 0;
  std::uint8_t vel = 1;

  friend bool operator==(const Note&, const Note&) = default;
  friend std::strong_ordering operator<=>(const Note& a, const Note& b) noexcept {
    if (auto c = a.start <=> b.start; c != 0) return c;
    if (auto c = a.pitch <=> b.pitch; c != 0) return c;
    if (auto c = a.dur <=> b.dur; c != 0) return c;
    return a.vel <=> b.vel;
  }
};

using Notes = std::shared_ptr<const std::vector<Note>>;

/// A MIDI clip: its id and its notes in note order (shared between versions).
struct Clip {
  uuid::Uuid id;
  Notes notes;  // never null once decoded or built

  std::size_t size() const noexcept { return notes ? notes->size() : 0; }
  /// "clips/<id>.json"
  std::string path() const;
  /// {"id", "notes"} without "schema".
  qor_json::Value to_value() const;
  /// The document bytes: canonical file form, notes one per line.
  std::expected<std::string, error::ModelError> to_json_bytes() const;

  friend bool operator==(const Clip& a, const Clip& b) noexcept {
    if (a.id != b.id) return false;
    if (a.notes == b.notes) return true;
    if (a.size() != b.size()) return false;
    return a.size() == 0 || *a.notes == *b.notes;
  }
};

/// "clips/<id>.json" of an id.
std::string clip_path(const uuid::Uuid& id);

qor_json::Value note_value(const Note& n);
qor_json::Value clip_value(const Clip& c);

/// A note list at `path`; with `sort` the notes are sorted, else they must be
/// in note order already.
de::Decoded<std::vector<Note>> de_notes(const qor_json::Value& v, std::string_view path, bool sort);

/// The parameters of "clip.editNotes": the id and the sorted notes.
struct ClipParams {
  uuid::Uuid id;
  std::vector<Note> notes;
};
de::Decoded<ClipParams> de_clip_params(const qor_json::Value& v, std::string_view path);

/// Decodes clips/<expected>.json.
std::expected<Clip, error::ModelError> decode_clip(std::string_view bytes, const uuid::Uuid& expected);

}  // namespace qor_model::types
