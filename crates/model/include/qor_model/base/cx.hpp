// The decode context of one document (or of one intent's parameters): the
// identifiers registered so far and the format gates that say which members
// the document's format version allows; and the helpers shared by the
// decoders of whole package documents.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::types {

/// How a gated member is read: must be present, is not read (so it is
/// refused as unknown when present), or read only when present.
enum class Mode : std::uint8_t { Required, Absent, Optional };

struct Cx {
  std::set<uuid::Uuid> ids;
  Mode audio_clips = Mode::Required;
  Mode app_data = Mode::Required;
  Mode entity_data = Mode::Required;
  bool empty_samplers = true;
  bool builtin_effects = true;
  bool merge_chords = false;
  bool volume_automation = true;
  bool track_dormant = true;
  bool track_alt_group = true;
  bool host_mix = true;
  /// The scene decoder refuses a transition that names its own scene. Off for
  /// "scene.insert", whose application refuses it with the scene's id.
  bool own_scene_kind = true;

  /// The context of a package document at `format` (a format ledger version).
  static Cx for_format(std::uint32_t format);
  /// The context of intent parameters: app and entity data optional, every gate open.
  static Cx for_params();

  /// Reads "id" and registers it; "duplicate uuid {}" at its path when the
  /// document already holds it.
  de::De<uuid::Uuid> id(de::Obj& o) { return id_at(o, "id"); }
  /// The same for another member holding an id ("clipId").
  de::De<uuid::Uuid> id_at(de::Obj& o, std::string_view key);
  /// Registers an id read elsewhere; the sentence's error at `path` when taken.
  de::De<void> claim(const uuid::Uuid& id, std::string_view path);
};

/// Whether a package at `format` has taken the named ledger step (unknown
/// names count as not taken).
bool reached(std::uint32_t format, std::string_view step) noexcept;

/// One JSON value of a package file; PROJECT_INVALID "not JSON: {}" otherwise.
std::expected<qor_json::Value, error::ModelError> parse_json(std::string_view bytes, std::string_view file);

/// Reads and checks "schema" against `expected` ("qor-project/1").
std::expected<void, error::ModelError> check_schema(de::Obj& root, std::string_view file, std::string_view expected);

/// The PROJECT_INVALID error of a failure in the named package file.
error::ModelError file_err(std::string_view file, const de::DecodeFailure& f);

}  // namespace qor_model::types
