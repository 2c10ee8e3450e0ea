/*
 * Reads and writes clips and their notes. Clips arrive in two ways: `de_clip_params` takes notes
 * in any order and sorts them, while `decode_clip` reads a stored file and demands the schema, the
 * expected id and notes already in order. Both share `de_notes`, whose `sort` flag makes the
 * difference. Writing goes through `clip_value`, and `Clip::to_json_bytes` adds the schema for the
 * file form.
 */
#include "qor_model/document/clip.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor_model/base/cx.hpp"
#include "qor_package/canon.hpp"

#include "document/json_build.hpp"

namespace qor_model::types {

std::string clip_path(const uuid::Uuid& id) { return fmt::format("clips/{}.json", id); }

std::string Clip::path() const { return clip_path(id); }

qor_json::Value note_value(const Note& n) {
  // Members already in key order: dur, pitch, start, vel.
  std::vector<qor_json::Member> m;
  m.reserve(4);
  m.push_back({"dur", qor_json::Value::u64(n.dur)});
  m.push_back({"pitch", qor_json::Value::u64(n.pitch)});
  m.push_back({"start", qor_json::Value::u64(n.start)});
  m.push_back({"vel", qor_json::Value::u64(n.vel)});
  return qor_json::Value(qor_json::Object::from_members(std::move(m)));
}

qor_json::Value clip_value(const Clip& c) {
  qor_json::Array notes;
  notes.reserve(c.size());
  // A null `notes` pointer is written as an empty array, the same as an empty list.
  if (c.notes)
    for (const auto& n : *c.notes) notes.push_back(note_value(n));
  return qor_json::Value(json_build::object_of(
      json_build::member("id", c.id.str()),
      json_build::member("notes", qor_json::Value(std::move(notes)))));
}

qor_json::Value Clip::to_value() const { return clip_value(*this); }

std::expected<std::string, error::ModelError> Clip::to_json_bytes() const {
  qor_json::Value v = to_value();
  // The schema belongs to the file form only. It is set on a local value, so `to_value` stays
  // without it.
  v.as_object().insert_or_assign("schema", kClipSchema);
  static constexpr std::string_view kLines[] = {"notes"};
  auto bytes = qor_package::canon::to_bytes_with_line_arrays(v, kLines);
  if (!bytes) return std::unexpected(error::ModelError::internal(bytes.error().message()));
  return *std::move(bytes);
}

// Each element takes a quick path when it has the usual shape and otherwise the member-by-member
// path, which is the one that produces errors. The ranges must stay the same in both, or a note's
// acceptance would depend on the order of its members.
de::Decoded<std::vector<Note>> de_notes(const qor_json::Value& v, std::string_view path, bool sort) {
  const auto* a = v.get_array();
  if (!a) return de::fail(de::DeErr::at(path, "expected an array"));
  if (a->size() > kMaxNotes) return de::fail(de::LimitExcess{de::ModelLimit::Notes, kMaxNotes, a->size()});
  std::vector<Note> notes;
  notes.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto* o = (*a)[i].get_object();
    // The common case: exactly the four members, each an integer in range.
    if (o && o->size() == 4) {
      const auto& m = o->members();
      // The quick path relies on the members being in key order. Any mismatch is no error here, it
      // only leads to the slower path.
      if (m[0].key == "dur" && m[1].key == "pitch" && m[2].key == "start" && m[3].key == "vel") {
        const auto dur = m[0].value.get_u64(), pitch = m[1].value.get_u64(), start = m[2].value.get_u64(),
                   vel = m[3].value.get_u64();
        if (start && *start <= 4294967295u && dur && *dur >= 1 && *dur <= 4294967295u && pitch && *pitch <= 127 &&
            vel && *vel >= 1 && *vel <= 127) {
          notes.push_back(Note{static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*dur),
                               static_cast<std::uint8_t>(*pitch), static_cast<std::uint8_t>(*vel)});
          // The block skipped by this jump has its own braces, because a `goto` may not enter the
          // scope of an initialised variable by jumping over it.
          goto check_order;
        }
      }
    }
    {
      auto no = de::Obj::open((*a)[i], de::index(path, i));
      if (!no) return de::fail(std::move(no.error()));
      auto start = no->uint("start", 0, 4294967295u);
      if (!start) return de::fail(std::move(start.error()));
      auto dur = no->uint("dur", 1, 4294967295u);
      if (!dur) return de::fail(std::move(dur.error()));
      auto pitch = no->uint("pitch", 0, 127);
      if (!pitch) return de::fail(std::move(pitch.error()));
      auto vel = no->uint("vel", 1, 127);
      if (!vel) return de::fail(std::move(vel.error()));
      if (auto f = no->finish(); !f) return de::fail(std::move(f.error()));
      notes.push_back(Note{static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*dur),
                           static_cast<std::uint8_t>(*pitch), static_cast<std::uint8_t>(*vel)});
    }
  check_order:
    // Each turn adds exactly one note, so `notes[i]` is the current element. Equal neighbours are
    // allowed; only a step backwards is refused.
    if (!sort && i > 0 && notes[i] < notes[i - 1])
      return de::fail(de::DeErr{de::index(path, i), "notes are sorted by (start, pitch, dur, vel)"});
  }
  if (sort) std::stable_sort(notes.begin(), notes.end());
  return notes;
}

de::Decoded<ClipParams> de_clip_params(const qor_json::Value& v, std::string_view path) {
  auto o = de::Obj::open(v, std::string(path));
  if (!o) return de::fail(std::move(o.error()));
  auto id = o->uuid("id");
  if (!id) return de::fail(std::move(id.error()));
  auto nv = o->get("notes");
  if (!nv) return de::fail(std::move(nv.error()));
  // Sorting is requested here, so the caller may send notes in any order.
  auto notes = de_notes(**nv, o->at("notes"), true);
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (auto f = o->finish(); !f) return de::fail(std::move(f.error()));
  return ClipParams{*id, *std::move(notes)};
}

// Every failure is reported against the path derived from `expected`, which is built first for
// that reason.
std::expected<Clip, error::ModelError> decode_clip(std::string_view bytes, const uuid::Uuid& expected) {
  const std::string file = clip_path(expected);
  auto v = parse_json(bytes, file);
  if (!v) return std::unexpected(std::move(v.error()));
  auto o = de::Obj::open(*v, "");
  if (!o) return std::unexpected(file_err(file, o.error()));
  if (auto s = check_schema(*o, file, kClipSchema); !s) return std::unexpected(std::move(s.error()));
  auto id = o->uuid("id");
  if (!id) return std::unexpected(file_err(file, id.error()));
  // Guards against a file stored under the name of another clip: its content may be valid and
  // still belong elsewhere.
  if (*id != expected)
    return std::unexpected(
        error::ModelError::project_invalid(file, "/id", fmt::format("the clip's id is {}, its track names {}", *id, expected)));
  auto nv = o->get("notes");
  if (!nv) return std::unexpected(file_err(file, nv.error()));
  auto notes = de_notes(**nv, "/notes", false);
  if (!notes) return std::unexpected(file_err(file, notes.error()));
  if (auto f = o->finish(); !f) return std::unexpected(file_err(file, f.error()));
  return Clip{*id, std::make_shared<const std::vector<Note>>(*std::move(notes))};
}

}  // namespace qor_model::types
