/*
 * Sets up the context a decode runs under and turns decode failures into errors that name a file.
 * The context says which fields a format requires, allows or lacks, and also gathers the ids seen
 * so far, so one Cx must serve everything whose ids have to differ from each other.
 */
#include "qor_model/base/cx.hpp"

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_package/ledger_steps.hpp"

namespace qor_model::types {

bool reached(std::uint32_t format, std::string_view step) noexcept {
  // A step the ledger does not know counts as not reached, whatever the format.
  const auto f = qor_package::ledger::step_format(step);
  return f && format >= *f;
}

Cx Cx::for_format(std::uint32_t format) {
  Cx cx;
  auto mode = [&](std::string_view step) { return reached(format, step) ? Mode::Required : Mode::Absent; };
  cx.audio_clips = mode("audio-clips");
  cx.app_data = mode("app-data");
  cx.entity_data = mode("entity-data");
  cx.empty_samplers = reached(format, "empty-samplers");
  cx.builtin_effects = reached(format, "tracktion-builtins");
  cx.merge_chords = false;
  cx.volume_automation = reached(format, "volume-automation");
  cx.track_dormant = reached(format, "track-dormant");
  cx.track_alt_group = reached(format, "track-alt-group");
  cx.host_mix = reached(format, "host-mix");
  return cx;
}

Cx Cx::for_params() {
  Cx cx;
  // Optional rather than Required or Absent, since no format number is at hand here to decide
  // between them.
  cx.audio_clips = Mode::Optional;
  cx.app_data = Mode::Optional;
  cx.entity_data = Mode::Optional;
  return cx;
}

de::De<uuid::Uuid> Cx::id_at(de::Obj& o, std::string_view key) {
  auto id = o.uuid(key);
  if (!id) return id;
  // The insert is both test and record: the first use of an id succeeds, and a second through here
  // or claim() fails.
  if (!ids.insert(*id).second) return std::unexpected(o.err(key, fmt::format("duplicate uuid {}", *id)));
  return id;
}

de::De<void> Cx::claim(const uuid::Uuid& id, std::string_view path) {
  if (!ids.insert(id).second) return std::unexpected(de::DeErr::at(path, fmt::format("duplicate uuid {}", id)));
  return {};
}

std::expected<qor_json::Value, error::ModelError> parse_json(std::string_view bytes, std::string_view file) {
  auto v = qor_json::parse(bytes);
  if (!v) return std::unexpected(error::ModelError::project_invalid(file, "", "not JSON: " + v.error().message()));
  return *std::move(v);
}

std::expected<void, error::ModelError> check_schema(de::Obj& root, std::string_view file, std::string_view expected) {
  auto s = root.str("schema");
  if (!s) return std::unexpected(file_err(file, s.error()));
  if (*s == expected) return {};
  const std::string_view kind = expected.substr(0, expected.find('/'));
  // The slash test keeps a longer kind from matching: against "a/3", "a/4" is unsupported but
  // "ab/3" is invalid.
  if (s->size() > kind.size() && s->substr(0, kind.size()) == kind && (*s)[kind.size()] == '/')
    return std::unexpected(error::SchemaUnsupported{std::string(file), std::string(*s), std::string(expected)});
  return std::unexpected(error::ModelError::project_invalid(file, "/schema", fmt::format("expected {}", expected)));
}

error::ModelError file_err(std::string_view file, const de::DecodeFailure& f) {
  if (const auto* e = std::get_if<de::DeErr>(&f)) return error::ModelError::project_invalid(file, e->path, e->message);
  // An excess keeps no code of its own here, only text: Tracks with count 9 and max 8 reads
  // "MODEL_LIMIT_EXCEEDED tracks: 9 > 8".
  const auto& l = std::get<de::LimitExcess>(f);
  return error::ModelError::project_invalid(
      file, "", fmt::format("MODEL_LIMIT_EXCEEDED {}: {} > {}", error::limit_word(l.kind), l.count, l.max));
}

}  // namespace qor_model::types
